#pragma once
// The shell's state in App: the status line, the application log and its test taps, the
// performance statistics, the language, the pages shown, the dialogs, the close sequence and the
// file dialogs asked for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_log.hpp"
#include "message.hpp"
#include "perf.hpp"

/// The four dialog flags; opening one does not close another.
struct Dialogs {
  bool about = false;
  bool settings = false;
  bool gateway_firmware = false;
  bool lss = false;
  bool close_confirm = false;  ///< a close request asks: wait for the firmware write, or abort it
  bool operator==(const Dialogs&) const = default;
};

/// The close sequence: requested (wait 80 ms), close now, or nothing pending.
struct CloseState {
  enum class Phase : std::uint8_t { Requested = 0, Now = 1, Idle = 2 };
  Phase phase = Phase::Idle;
  WindowId window = 0;
  bool operator==(const CloseState&) const = default;
};

/// File dialogs asked for by the dispatch, served one per update in this order.
struct FileDialogRequests {
  bool tpdo_log_save = false;
  bool eds_open = false;
  bool scratch_save = false;
  bool scratch_open = false;
  /// Where the last file of each kind was saved or loaded; its dialogs open there, else in the
  /// documents folder ("" = none yet).
  std::string scratch_folder, tpdo_log_folder, eds_folder;
  bool operator==(const FileDialogRequests&) const = default;
};

/// No operator==: the log and the taps are handles, not values.
struct ShellState {
  std::string status_text;
  /// The status line holds a refusal: the routine lines of later SDO answers (a read-back, the
  /// poll) leave it there until the user's next action.
  bool status_held = false;
  /// The last routine line shown (an SDO answer nobody waits on, such as the poll's): another one
  /// may replace it, but it never replaces a notice.
  std::string status_routine;
  /// When the status line last changed, and the last SDO answer's line: an answer replaces a
  /// notice that came while it was awaited only once that notice has been up kNoticeReadTime.
  Instant status_set_at{};
  static constexpr std::chrono::seconds kNoticeReadTime{1};
  std::string status_answer;
  /// The last lines the status line showed, newest last (routine lines left out).
  std::vector<std::string> status_history;
  static constexpr std::size_t kStatusHistory = 10;
  app_log::AppLog log;         ///< default: drops lines (App::create opens the real one)
  app_log::Repeats log_repeats;  ///< errors of one kind folded into one line per second
  /// Node events of one kind and node past kEventLinesPerSecond in a second: folded the same way
  /// (every heartbeat is logged; a peer's flood is counted).
  static constexpr std::uint64_t kEventLinesPerSecond = 50;
  app_log::Repeats event_repeats{std::chrono::seconds(1), kEventLinesPerSecond};
  bool perf_log = false;       ///< fixed for the run, from ORV_PERF_LOG
  PerfStats perf;
  bool lang_zh = false;        ///< the UI language is Simplified Chinese
  /// Why the last settings change could not be saved (the settings dialog shows it); none after
  /// a save that worked.
  std::optional<std::string> settings_save_error;
  MainTab top_page = MainTab::Control;
  DrivePage drive_page = DrivePage::Scope;  ///< the Control page's sub-tab
  Dialogs dialogs;
  CloseState close_state;
  /// The window closes once no firmware write runs any more (the user chose to wait or to abort).
  bool close_after_firmware = false;
  /// The close question: the drive write results already there when it was asked, and, once every
  /// write has ended while it is shown, how they ended (the card then says so instead of asking).
  std::size_t close_confirm_results_from = 0;
  std::optional<std::string> close_confirm_ended;
  FileDialogRequests file_dialog_requests;
  /// The last update changed nothing a view shows (an engine tick with no engine events): the
  /// shell leaves the window as it is, which on a software GL renderer saves a costly render.
  bool quiet_update = false;
  /// The last update changed the scopes alone (a window frame's or the animation timer's
  /// refresh): the shell renders the scope page and the status bar, not the whole window.
  bool scope_only_update = false;
  std::ostream* diagnostics = nullptr;    ///< standard error unless a test redirects it
  std::function<void(const std::string&)> log_tap;  ///< sees every log line (tests)
  std::function<void(std::string_view)> tick_trace;  ///< sees the ticks' steps and the tab switch's calls (tests)
};
