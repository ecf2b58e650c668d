/*
 * Works out the scope page's texts and button states from a Scope, the log's state and the current
 * time, changing none of them. scope_page fills the whole page and takes its rate and total from
 * scope_fps_text and scope_total_text, so that a view renewing those two alone gets the same
 * wording.
 */
#include "scope/scope_page.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace scope {

// An index out of range reads as 1, "10s", the same fallback as Scope::window_s.
std::string window_choice_text(std::uint8_t index) { return fmt::format("{:.0f}s", kWindowsS[index < 4 ? index : 1]); }

ScopePage scope_page(const Scope& s, bool running, bool can_run, const tpdo_log::TpdoLogger& log, Instant now,
                     const std::optional<std::string>& stopped_by) {
  ScopePage p;
  p.running = running;
  p.run_glyph = running ? 0xF04C : 0xF04B;
  p.run_text = tr(running ? "scope.stop" : "scope.run");
  if (can_run) p.run = Message::ScopeStartStop{};
  p.clear_text = tr("scope.clear");
  p.logging = log.is_open();
  const auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
  // An open log wins over a recorded failure; the dereference relies on an open log having a path.
  if (p.logging)
    p.log_text = tr("scope.logging", {{"name", name(*log.path())}, {"lines", std::to_string(log.rows_written())}});
  else if (const auto& f = log.failure())
    p.log_text = tr("scope.log_failed", {{"name", name(f->path)}, {"lines", std::to_string(f->rows)}, {"err", f->error}});
  else
    p.log_text = tr("scope.log_to_file");
  p.window_label = tr("scope.window_label");
  p.window_index = s.window_index < 4 ? s.window_index : 1;
  p.has_plot = s.plot.has_value();
  p.init_failed = tr("scope.init_failed");
  // A rate is shown only while frames come: a silent gateway or a drive that stopped sending
  // reads as such, not as the last rate seen.
  const auto quiet = running && s.last_data_at && now - *s.last_data_at >= kQuietAfter
                         ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_data_at))
                         : std::nullopt;
  // Whole seconds, cut off: 3.9 s without a frame shows 3. quiet needs a running capture and the
  // stop cause a stopped one, so the two never compete.
  if (quiet)
    p.state_text = tr("scope.no_data", {{"s", std::to_string(quiet->count())}});
  else if (!running && stopped_by)
    p.state_text = tr("scope.stopped_by", {{"cause", *stopped_by}});
  else
    p.state_text = tr(running ? "scope.active" : "scope.idle");
  p.channels = tr("scope.channels", {{"n", std::to_string(s.channels.size())}});
  p.window = tr("scope.window", {{"s", fmt::format("{:.0f}", s.window_s())}});
  p.fps = scope_fps_text(s, running, quiet.has_value());
  p.total = scope_total_text(s);
  return p;
}

std::string scope_fps_text(const Scope& s, bool running, bool quiet) {
  // A stopped capture's rate is its last run's, and reads so.
  return running ? tr("scope.sample_rate", {{"r", fmt::format("{:.1f}", quiet ? 0.0 : s.fps)}})
                 : tr("scope.sample_rate_last", {{"r", fmt::format("{:.1f}", s.fps)}});
}

std::string scope_total_text(const Scope& s) { return tr("scope.total_frames", {{"n", std::to_string(s.total_frames)}}); }

}  // namespace scope
