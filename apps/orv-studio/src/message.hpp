#pragma once
// Message: the one message type of the studio's loop. Every widget callback, event filter, timer
// and one-shot task hands App::update exactly one Message; it is moved into the dispatch and
// dropped there. Variants are structs in Message's scope (Message::ToggleSidebar); page messages
// nest inside one variant each.
//
//   Message m = Message::SelectNode{NodeTarget::node(5)};
//   if (auto* s = m.get_if<Message::SelectNode>()) ...

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "data/types.hpp"
#include "drive/cia402.hpp"
#include "gateway/gateway_message.hpp"
#include "maint/maint_message.hpp"
#include "plot/plot_message.hpp"
#include "scratch/scratch_message.hpp"
#include "settings.hpp"
#include "update/update_state.hpp"

using ThemeMode = orv_common::config::ThemeMode;
using Instant = std::chrono::steady_clock::time_point;
/// The identifier of a window (the studio has one).
using WindowId = std::uint32_t;
inline constexpr WindowId kMainWindowId = 1;

/// The toolbar's target node. The node id of None is never used.
struct NodeTarget {
  enum class Kind : std::uint8_t { Node = 0, OnlineNode = 1, None = 2 };
  Kind kind = Kind::None;
  std::uint8_t node = 0;

  static constexpr NodeTarget none() { return {}; }
  static constexpr NodeTarget known(std::uint8_t id) { return {Kind::Node, id}; }
  static constexpr NodeTarget online(std::uint8_t id) { return {Kind::OnlineNode, id}; }
  constexpr bool is_none() const { return kind == Kind::None; }
  /// The node id, none for the None kind.
  constexpr std::optional<std::uint8_t> node_id() const {
    return is_none() ? std::nullopt : std::optional<std::uint8_t>(node);
  }
  bool operator==(const NodeTarget&) const = default;
};

/// NMT commands; the values are the CiA 301 command specifiers.
enum class NmtCommand : std::uint8_t { Start = 0x01, Stop = 0x02, EnterPreOp = 0x80, ResetComm = 0x82, ResetNode = 0x81 };
/// "Start", "Stop", "Pre-Op", "Reset Comm", "Reset Node".
std::string_view display_name(NmtCommand c);

using drive::Cia402Command;
using drive::controlword;
using drive::display_name;

enum class SidebarSection : std::uint8_t { OdList = 0, ModeParams = 1 };
/// Sub-tab of the Control page; the labels are "RPDO", "TPDO", "CALIB", "SCOPE".
enum class DrivePage : std::uint8_t { Rpdo = 0, Tpdo = 1, Calib = 2, Scope = 3 };
std::string_view label(DrivePage p);
/// The top tab bar.
enum class MainTab : std::uint8_t { Control = 0, Scratch = 1, Maint = 2 };

/// The desktop's colour scheme as the system-theme listener reports it; 2 is dark.
struct SystemColorScheme {
  std::uint32_t value = 0;
  constexpr bool dark() const { return value == 2; }
  bool operator==(const SystemColorScheme&) const = default;
};

/// A PDO table cell's field; its widget names are "cobid", "trans", "inhibit", "event", "sync".
enum class PdoField : std::uint8_t { CobId = 0, Trans = 1, Inhibit = 2, Event = 3, Sync = 4 };
std::string_view widget_name(PdoField f);
/// "pdo-edit-{pdo}-{field}": the input of a PDO table cell.
std::string pdo_cell_widget_id(std::size_t pdo, PdoField f);
/// "sdo-edit-{row}": the value editor of an OD row.
std::string value_editor_widget_id(std::size_t row);
inline constexpr std::string_view kOdListWidgetId = "sdo-od-list";

/// Payload of the mode buttons: set flag, button (0 start/new set-point, 1 Immediately,
/// 2 Relative, 3 Halt), mode of operation.
struct ModeButton {
  bool set = false;
  std::uint8_t button = 0;
  data::OperationMode mode;
  bool operator==(const ModeButton& o) const { return set == o.set && button == o.button && mode == o.mode; }
};

/// Payload of the calibration buttons: a submode selection, or 0x8000 and above for commands.
struct CalibCommand {
  std::int16_t value = 0;
  bool operator==(const CalibCommand&) const = default;
};

/// The PDO page's own messages. "pdo" is a position in the working PDO list, "entry" a row of
/// the working OD entries, "slot" a position in a PDO's mapping list.
struct PdoPageMessage {
  struct MapAdd { std::size_t pdo = 0; std::size_t entry = 0; bool operator==(const MapAdd&) const = default; };
  struct MapReplace {
    std::size_t pdo = 0; std::size_t slot = 0; std::size_t entry = 0;
    bool operator==(const MapReplace&) const = default;
  };
  struct MapRemove { std::size_t pdo = 0; std::size_t slot = 0; bool operator==(const MapRemove&) const = default; };
  struct SelectPdo { std::size_t pdo = 0; bool operator==(const SelectPdo&) const = default; };
  struct PdoRowHovered { std::size_t pdo = 0; bool entered = false; bool operator==(const PdoRowHovered&) const = default; };
  struct WriteConfig { bool operator==(const WriteConfig&) const = default; };
  struct ReadConfig { bool operator==(const ReadConfig&) const = default; };
  struct ResetConfig { bool operator==(const ResetConfig&) const = default; };
  struct StartEditCell { std::size_t pdo = 0; PdoField field{}; bool operator==(const StartEditCell&) const = default; };
  struct FocusCell { std::size_t pdo = 0; PdoField field{}; bool operator==(const FocusCell&) const = default; };
  struct EditText { std::string text; bool operator==(const EditText&) const = default; };
  struct CommitEdit { bool operator==(const CommitEdit&) const = default; };
  struct CancelEdit { bool operator==(const CancelEdit&) const = default; };
  struct SetEnabled { std::size_t pdo = 0; bool enabled = false; bool operator==(const SetEnabled&) const = default; };

  using Variant = std::variant<MapAdd, MapReplace, MapRemove, SelectPdo, PdoRowHovered, WriteConfig, ReadConfig,
                               ResetConfig, StartEditCell, FocusCell, EditText, CommitEdit, CancelEdit, SetEnabled>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  PdoPageMessage(T x) : v(std::move(x)) {}
  bool operator==(const PdoPageMessage&) const = default;
};

struct Message {
#define ORV_MSG0(Name) \
  struct Name { bool operator==(const Name&) const = default; }
  ORV_MSG0(SidebarDragStarted);
  ORV_MSG0(SidebarDragEnded);
  ORV_MSG0(SplitterHovered);
  ORV_MSG0(SplitterUnhovered);
  struct SidebarDragMoved { float x = 0; float y = 0; bool operator==(const SidebarDragMoved&) const = default; };
  ORV_MSG0(ToggleSidebar);
  struct SelectNode { NodeTarget target; bool operator==(const SelectNode&) const = default; };
  struct SendNmt { NmtCommand command{}; bool operator==(const SendNmt&) const = default; };
  ORV_MSG0(Noop);
  ORV_MSG0(OpenHelp);
  ORV_MSG0(ShowAbout);
  ORV_MSG0(CloseAbout);
  ORV_MSG0(ShowSettings);
  ORV_MSG0(CloseSettings);
  ORV_MSG0(OpenGatewayFirmware);
  ORV_MSG0(CloseGatewayFirmware);
  struct ThemeSelected { ThemeMode mode{}; bool operator==(const ThemeSelected&) const = default; };
  struct SyncPeriodChanged { std::uint32_t period_us = 0; bool operator==(const SyncPeriodChanged&) const = default; };
  ORV_MSG0(Tick);
  ORV_MSG0(FastTick);
  ORV_MSG0(ResetTxFifoStats);
  ORV_MSG0(OpenPort);
  ORV_MSG0(Disconnect);
  struct WindowCloseRequested {
    WindowId window = 0;
    std::optional<int> signal;  ///< the signal that asks the program to end; none: the window's close
    bool operator==(const WindowCloseRequested&) const = default;
  };
  /// The answer to the question a close request asks while a firmware write runs.
  struct CloseConfirm { bool abort = false; bool operator==(const CloseConfirm&) const = default; };
  /// The answer to the notice a close shows while a drive's halt is not confirmed.
  struct CloseHaltsAnswer { bool close_anyway = false; bool operator==(const CloseHaltsAnswer&) const = default; };
  struct CloseWindowNow { WindowId window = 0; bool operator==(const CloseWindowNow&) const = default; };
  ORV_MSG0(RefreshPorts);
  struct Connect { std::string port; bool operator==(const Connect&) const = default; };
  struct CanBitrateSelected { std::uint32_t bitrate = 0; bool operator==(const CanBitrateSelected&) const = default; };
  struct SendControlword { Cia402Command command{}; bool operator==(const SendControlword&) const = default; };
  ORV_MSG0(ReloadEds);
  struct LoadEdsFile { std::optional<std::string> path; bool operator==(const LoadEdsFile&) const = default; };
  struct EdsPickerHovered { bool entered = false; bool operator==(const EdsPickerHovered&) const = default; };
  struct ToggleOdGroup { std::uint8_t group = 0; bool operator==(const ToggleOdGroup&) const = default; };
  struct ToggleOdObject { std::uint16_t index = 0; bool operator==(const ToggleOdObject&) const = default; };
  struct SelectSidebarSection { SidebarSection section{}; bool operator==(const SelectSidebarSection&) const = default; };
  struct OdListScrolled { float offset = 0; float viewport = 0; bool operator==(const OdListScrolled&) const = default; };
  struct ModeParamsScrolled {
    float offset = 0; float viewport = 0;
    bool operator==(const ModeParamsScrolled&) const = default;
  };
  struct OdGroupHovered { bool entered = false; bool operator==(const OdGroupHovered&) const = default; };
  struct ValueEditorTextChanged {
    std::string text; std::size_t row = 0;
    bool operator==(const ValueEditorTextChanged&) const = default;
  };
  struct SelectOdEntry { std::size_t row = 0; bool operator==(const SelectOdEntry&) const = default; };
  struct ReadOdEntry { std::size_t row = 0; bool operator==(const ReadOdEntry&) const = default; };
  struct OdRowHovered { std::size_t row = 0; bool entered = false; bool operator==(const OdRowHovered&) const = default; };
  struct WriteOdValue { std::size_t row = 0; bool operator==(const WriteOdValue&) const = default; };
  ORV_MSG0(CancelEdit);
  ORV_MSG0(ClickOutside);
  struct ValueEditorFocusChanged {
    std::size_t row = 0; bool focused = false;
    bool operator==(const ValueEditorFocusChanged&) const = default;
  };
  struct SetOdFilterText { std::string text; bool operator==(const SetOdFilterText&) const = default; };
  struct SelectMode { data::OperationMode mode; bool operator==(const SelectMode& o) const { return mode == o.mode; } };
  ORV_MSG0(WriteMode);
  struct ModeCommand { ModeButton button; bool operator==(const ModeCommand&) const = default; };
  struct SelectDrivePage { DrivePage page{}; bool operator==(const SelectDrivePage&) const = default; };
  struct SelectPage { MainTab tab{}; bool operator==(const SelectPage&) const = default; };
  struct PdoPage { PdoPageMessage message; bool operator==(const PdoPage&) const = default; };
  struct CalibCommand { ::CalibCommand command; bool operator==(const CalibCommand&) const = default; };
  ORV_MSG0(PdoCellClickAway);
  struct PdoCellFocusChanged {
    std::size_t pdo = 0; PdoField field{}; bool focused = false;
    bool operator==(const PdoCellFocusChanged&) const = default;
  };
  ORV_MSG0(EngineTick);
  ORV_MSG0(ScopeStartStop);
  ORV_MSG0(ScopeClear);
  struct ScopeWindowChanged { std::uint8_t window = 0; bool operator==(const ScopeWindowChanged&) const = default; };
  struct ScopePlot { plot::PlotMessage message; bool operator==(const ScopePlot&) const = default; };
  struct AnimationFrame { Instant at{}; bool operator==(const AnimationFrame&) const = default; };
  ORV_MSG0(AnimationTick);
  ORV_MSG0(ToggleTpdoLog);
  struct StartTpdoLog { std::optional<std::string> path; bool operator==(const StartTpdoLog&) const = default; };
  ORV_MSG0(CycleTheme);
  struct SystemThemeChanged { SystemColorScheme scheme; bool operator==(const SystemThemeChanged&) const = default; };
  struct ToggleLanguage { bool zh = false; bool operator==(const ToggleLanguage&) const = default; };
  ORV_MSG0(ToggleLssDialog);
  ORV_MSG0(CloseLssDialog);
  struct LssNodeIdInput { std::string text; bool operator==(const LssNodeIdInput&) const = default; };
  struct LssFastscanBaseInput { std::string text; bool operator==(const LssFastscanBaseInput&) const = default; };
  struct LssGlobalIdInput { std::string text; bool operator==(const LssGlobalIdInput&) const = default; };
  ORV_MSG0(LssChangeNodeId);
  ORV_MSG0(LssGlobalSwitch);
  ORV_MSG0(LssFastscan);
  ORV_MSG0(LssStop);
  struct Maint { maint::MaintMessage message; bool operator==(const Maint&) const = default; };
  struct GatewayFirmware { gateway::GatewayFirmwareMessage message{}; bool operator==(const GatewayFirmware&) const = default; };
  struct Update { update::UpdateMessage message; bool operator==(const Update&) const = default; };
  struct Scratch { scratch::ScratchMessage message; bool operator==(const Scratch&) const = default; };
  ORV_MSG0(ScratchRunTick);
  struct ScratchSaveTo { std::optional<std::string> path; bool operator==(const ScratchSaveTo&) const = default; };
  struct ScratchLoadFrom { std::optional<std::string> path; bool operator==(const ScratchLoadFrom&) const = default; };
#undef ORV_MSG0

  using Variant = std::variant<
      SidebarDragStarted, SidebarDragEnded, SplitterHovered, SplitterUnhovered, SidebarDragMoved, ToggleSidebar,
      SelectNode, SendNmt, Noop, OpenHelp, ShowAbout, CloseAbout, ShowSettings, CloseSettings, OpenGatewayFirmware,
      CloseGatewayFirmware, ThemeSelected, SyncPeriodChanged, Tick, FastTick, ResetTxFifoStats, OpenPort, Disconnect,
      WindowCloseRequested, CloseConfirm, CloseHaltsAnswer, CloseWindowNow, RefreshPorts, Connect, CanBitrateSelected, SendControlword, ReloadEds,
      LoadEdsFile, EdsPickerHovered, ToggleOdGroup, ToggleOdObject, SelectSidebarSection, OdListScrolled,
      ModeParamsScrolled, OdGroupHovered, ValueEditorTextChanged, SelectOdEntry, ReadOdEntry, OdRowHovered,
      WriteOdValue, CancelEdit, ClickOutside, ValueEditorFocusChanged, SetOdFilterText, SelectMode, WriteMode,
      ModeCommand, SelectDrivePage, SelectPage, PdoPage, CalibCommand, PdoCellClickAway, PdoCellFocusChanged,
      EngineTick, ScopeStartStop, ScopeClear, ScopeWindowChanged, ScopePlot, AnimationFrame, AnimationTick,
      ToggleTpdoLog, StartTpdoLog, CycleTheme, SystemThemeChanged, ToggleLanguage, ToggleLssDialog, CloseLssDialog,
      LssNodeIdInput, LssFastscanBaseInput, LssGlobalIdInput, LssChangeNodeId, LssGlobalSwitch, LssFastscan, LssStop,
      Maint, GatewayFirmware, Update, Scratch, ScratchRunTick, ScratchSaveTo, ScratchLoadFrom>;
  static_assert(std::variant_size_v<Variant> == 86);

  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Message>)
  Message(T&& x) : v(std::forward<T>(x)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  /// The variant's position in the declaration order (0 = SidebarDragStarted).
  std::size_t index() const { return v.index(); }

  bool operator==(const Message&) const = default;
};
