#pragma once
// The block-programming page: the canvas editor with its workspace, the interpreter, the
// preflight issues, the file state, the confirm dialog and load-failed notice, the drive
// monitor and the page's small animations. The page never touches the bus: what it wants done on
// a drive comes back as ScratchActions for the application to carry out in order.
//
//   ScratchPage page;                                    // the built-in sample program
//   auto actions = page.update(ScratchMessage::Run{});   // none: the first come from run_step
//   actions = page.run_step(feedback);
//
// GUI thread only.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/od.hpp"
#include "scratch/editor/editor.hpp"
#include "scratch/editor/preflight.hpp"
#include "scratch/frame_probe.hpp"
#include "scratch/interp/interpreter.hpp"
#include "scratch/scratch_message.hpp"

namespace scratch {

using editor::HighlightKind;
using editor::PreflightIssue;

/// The file dialog the page asks the application to open.
enum class FileDialogRequest : std::uint8_t { Save = 0, Load = 1 };
enum class ConfirmKind : std::uint8_t { Clear = 0, Load = 1 };
enum class FileStatus : std::uint8_t { Saved = 0, SaveFailed = 1, Loaded = 2, LoadFailed = 3 };

/// The block program's last SDO read, as the interpreter's feedback reads it.
struct SdoReadResult {
  std::uint8_t node = 0;
  std::uint8_t outcome = 0;  ///< 0 OK, 1 abort, 2 time-out
  std::uint32_t value = 0;
  bool operator==(const SdoReadResult&) const = default;
};

/// The outcome of a node's latest set-point, as the application records it for the program.
struct SetpointState {
  std::uint16_t object = 0;
  interp::SetpointOutcome outcome = interp::SetpointOutcome::Absent;
  std::string why;  ///< Failed: the device's refusal, when it refused
  bool operator==(const SetpointState&) const = default;
};

/// The one-node drive monitor.
struct MonitorState {
  static constexpr std::size_t kMaxLines = 5;
  std::vector<std::string> lines;          ///< oldest first
  std::optional<std::string> report_text;  ///< the program's last report
  bool node_present = false;
  std::uint8_t node = 0;
  std::uint16_t statusword = 0;            ///< valid while `feedback`
  std::int8_t mode_display = 0;            ///< valid while `mode_known`
  bool mode_known = false;                 ///< the feedback carried the mode display (0x6061 mapped)
  bool feedback = false;                   ///< a statusword has arrived for the node
  /// Set-points for the node sent during the run while the gateway's latest report said its TX
  /// FIFO was full: the gateway counts no lost frames, so these are the ones it may have dropped.
  std::uint64_t fifo_full = 0;
  bool operator==(const MonitorState&) const = default;
};

/// The inputs of the last preflight.
struct PreflightCacheKey {
  std::optional<std::uint32_t> supported_modes;
  std::uint64_t revision = 0;
  std::size_t entry_count = 0;
  std::uint64_t nodes_hash = 0;
  bool operator==(const PreflightCacheKey&) const = default;
};

/// FNV-1a style hash of the node id bytes in order.
std::uint64_t hash_node_ids(std::span<const std::uint8_t> ids);

struct ScratchPage {
  static constexpr float kFadeDim = 0.15f;

  ScratchPage();

  editor::Editor editor;
  interp::Interpreter interpreter;
  MonitorState monitor;
  std::vector<PreflightIssue> issues;
  std::optional<PreflightCacheKey> preflight_key;  ///< none: unset, equal to no real key
  std::optional<std::filesystem::path> file_path;
  std::optional<std::string> notice;               ///< the load-failed notice while shown
  std::map<std::uint8_t, SetpointState> setpoints; ///< filled by the application; the page only empties it
  std::optional<SdoReadResult> last_read;          ///< the read result; none: no result
  bool engine_flag = false;                        ///< the engine streams (from its events)
  editor::Modifiers modifiers;
  float phase = 0;                                 ///< highlight pulse phase in [0, 1)
  float fade = kFadeDim;                           ///< monitor overlay opacity
  bool modified = false;
  bool hover = false;                              ///< pointer over the monitor overlay
  std::optional<FileDialogRequest> dialog_request; ///< taken by the application after each message
  std::optional<ConfirmKind> confirm;
  std::optional<FileStatus> file_status;           ///< taken by the application for its status line
  std::optional<std::string> file_error;        ///< why the last save was refused, for the status line
  /// Frame timing of the canvas, shared with the canvas widget.
  std::shared_ptr<FrameProbe> frame_probe = std::make_shared<FrameProbe>();
  /// Where the page's save and load lines go (the application log); none drops them.
  std::function<void(std::string)> log_sink;

  bool running() const { return interpreter.running; }
  float fade_target() const { return hover ? 1.0f : kFadeDim; }
  /// The fade timer runs while the opacity is more than 0.005 away from its target.
  bool fading() const { return std::fabs(fade - fade_target()) > 0.005f; }
  /// An error-level issue blocks Run.
  bool has_errors() const;

  /// One page message; the actions the application is to carry out (only Stop and a confirmed
  /// Clear of a running program have any).
  std::vector<interp::ScratchAction> update(const ScratchMessage& message);
  /// One interpreter step while the program runs.
  std::vector<interp::ScratchAction> run_step(const interp::ScratchFeedback& feedback);
  /// Writes the workspace as a document at `path` through a new temporary file beside it.
  void save(const std::filesystem::path& path);
  /// Replaces the workspace with the document at `path`, or keeps it and shows the notice.
  void load(const std::filesystem::path& path);
  /// Recomputes the issues when the inputs changed.
  void refresh_preflight(std::span<const data::OdEntry> entries, std::optional<std::uint32_t> supported_modes,
                         std::span<const std::uint8_t> node_ids);
  /// Points the drive monitor at `node` (none: no node) and clears its feedback flag.
  void set_monitor_node(std::optional<std::uint8_t> node);
  /// Appends the monitored node's current line, unless it repeats the last one.
  void refresh_monitor();
  /// Run refused by the preflight: its first error, with the object it names, on the report line.
  void report_refusal();
  /// What the preflight found wrong with `block`, one issue a line as the refusal names it; none
  /// when nothing, or while a program runs (the marks are off then).
  std::optional<std::string> block_problems(editor::BlockId block) const;
  /// Advances the pulse and rebuilds the editor's highlight list.
  void update_highlights();
  /// Stops the interpreter without actions (before a gateway firmware update).
  void reset_run();

 private:
  std::vector<interp::ScratchAction> stop_run();
  void clear_workspace();
  void log(std::string line) const;
};

/// The notice text of a failed load: the file name in quotes and the reason.
std::string load_failed_notice(const std::filesystem::path& path, std::string_view reason);

/// The monitor's short state name of a statusword ("OP", "FLT", …; "?" for others).
std::string_view monitor_state_name(std::uint16_t statusword);

}  // namespace scratch
