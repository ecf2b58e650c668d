#pragma once
// What the scope page shows, worked out without Qt: the control row's buttons and the status
// row's texts for one scope.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "message.hpp"
#include "scope/scope.hpp"
#include "tpdo_log/tpdo_log.hpp"

namespace scope {

struct ScopePage {
  bool running = false;
  char32_t run_glyph = 0;          ///< pause while running, play while stopped
  std::string run_text;            ///< "Stop" / "Run"
  std::optional<Message> run;      ///< none: the button is disabled
  std::string clear_text;
  std::string log_text;            ///< "Log to file", or "Logging to a.csv · 12 lines"
  bool logging = false;
  std::string window_label;
  std::uint8_t window_index = 1;
  bool has_plot = false;
  std::string init_failed;         ///< shown in place of the plot without one
  std::string state_text;          ///< "Scope capturing" / "Scope stopped"
  std::string channels, window, fps, total;
  bool operator==(const ScopePage&) const = default;
};

/// A capture without a traced frame for this long says so instead of showing a frame rate.
inline constexpr std::chrono::seconds kQuietAfter{2};

/// The page for `s` at `now`: `running` is the node's capture flag, `can_run` enables Run/Stop,
/// `stopped_by` the cause when the capture was stopped by something other than the user.
ScopePage scope_page(const Scope& s, bool running, bool can_run, const tpdo_log::TpdoLogger& log, Instant now,
                     const std::optional<std::string>& stopped_by);
/// The page's two counts alone, as scope_page writes them: the rate and the frames taken.
std::string scope_fps_text(const Scope& s, bool running, bool quiet);
std::string scope_total_text(const Scope& s);
/// "5s", "10s", "20s", "30s".
std::string window_choice_text(std::uint8_t index);

}  // namespace scope
