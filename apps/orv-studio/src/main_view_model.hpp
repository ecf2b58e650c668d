#pragma once
// What the window's views show, worked out from App without Qt: the link flags, run readiness,
// the one dialog in front and what a press on its backdrop sends, the page header, the tab bars,
// the TX-FIFO indicator, the Settings selections and the LSS dialog's enabling.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"

namespace view {

// ---- link flags -----------------------------------------------------------------------------

struct LinkFlags {
  bool connected = false;
  bool target_on_link = false;                  ///< connected and a target set
  std::optional<data::NodeState> target_state;  ///< of the target's entry in App.nodes
  bool target_operational = false;
  bool target_reachable = false;                ///< on link, Operational or PreOperational
  bool scope_startable = false;                 ///< on link, neither Stopped nor PreOperational
  bool run_ready = false;
  bool operator==(const LinkFlags&) const = default;
};

/// The node a run script's hat binds: no "node" field gives 1; a value rounds half away from zero
/// and counts only when 1..127 (not-a-number gives none).
std::optional<std::uint8_t> bind_program_node(std::optional<double> node_field);
/// The nodes the block program uses, one per run script in stack order (an unbindable node adds
/// nothing): a program without scripts is never ready.
std::vector<std::uint8_t> program_nodes(const App& app);
/// Ready when `nodes` is not empty, each is Operational in App.nodes, the port is connected and
/// the bus is not busy.
bool run_ready(const App& app, std::span<const std::uint8_t> nodes);
LinkFlags link_flags(const App& app);
/// link_flags(app).scope_startable alone, for the scope's renders on every frame.
bool scope_startable(const App& app);

// ---- dialogs --------------------------------------------------------------------------------

enum class DialogKind : std::uint8_t { None, About, Settings, GatewayFirmware, Update, Lss, CloseConfirm };
/// The first open one of About, Settings, gateway firmware, update, LSS.
DialogKind shown_dialog(const App& app);
/// What a left press on the backdrop sends; none while the gateway dialog's job runs.
std::optional<Message> backdrop_message(const App& app, DialogKind kind);

// ---- tabs and page header -------------------------------------------------------------------

struct TabSpec {
  int id = 0;
  char32_t glyph = 0;
  std::string text;
  bool operator==(const TabSpec&) const = default;
};
/// "Control", "Scratch", "Maint" in the current language.
std::string main_tab_label(MainTab tab);
std::vector<TabSpec> main_tabs();
/// SCOPE, TPDO, RPDO, CALIB: fixed texts.
std::vector<TabSpec> drive_tabs();

struct PageHeader {
  char32_t glyph = 0;
  std::string title, subtitle;
  enum class Right : std::uint8_t { DriveTabs, ScratchToolbar, Empty } right = Right::Empty;
  bool operator==(const PageHeader&) const = default;
};
PageHeader page_header(MainTab tab, DrivePage page);

// ---- status bar -----------------------------------------------------------------------------

enum class Level : std::uint8_t { Faint, Muted, Warning };
/// 0 faint, 1..63 muted, 64 and above warning.
Level tx_fifo_level(std::uint32_t v);
struct TxFifoIndicator {
  Level level = Level::Faint;
  std::string text;  ///< "TX 3–12 pk 40" or "TX sampling…"
  std::string tip;   ///< the reset hint, then what the studio can know of lost frames
  bool operator==(const TxFifoIndicator&) const = default;
};
/// None while disconnected.
std::optional<TxFifoIndicator> tx_fifo_indicator(const App& app);

// ---- Settings -------------------------------------------------------------------------------

inline constexpr std::uint32_t kSyncOptionsMs[] = {1, 2, 5, 10};
/// The option for a period: period / 1000 ms, at least 1; -1 when no option has it.
int sync_option_index(std::uint32_t period_us);
std::string theme_choice_label(ThemeMode mode);

// ---- LSS dialog -----------------------------------------------------------------------------

struct LssDialogModel {
  bool has_target = false;
  std::string target_label;  ///< "None" or "#5"
  bool busy = false;
  bool node_id_running = false, global_running = false, fastscan_running = false;
  bool change_enabled = false, global_enabled = false, fastscan_enabled = false, stop_enabled = false;
  bool operator==(const LssDialogModel&) const = default;
};
LssDialogModel lss_dialog_model(const App& app);
/// The last ten lines, newest first.
std::vector<std::string> lss_log_shown(const std::vector<std::string>& log);

}  // namespace view
