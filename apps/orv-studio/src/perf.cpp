/*
 * Collects timing figures and turns them into one log line, at most once per second. The note
 * methods add to totals, maxima and counters in PerfStats, and take_report formats these and
 * clears them. The first tick opens the reporting window, so no report appears before it. The App
 * methods forward to shell.perf; the perf_log flag gates the reports but not the collecting.
 */
#include "perf.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app.hpp"
#include "data/text.hpp"

namespace {

// Stops at the type's maximum, since wrapping to 0 would falsify the averages.
template <typename T>
void bump(T& counter) {
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Anything not recognised as off turns the log on: "Off" and "0" disable it, while "no" enables
// it.
bool perf_log_enabled(std::optional<std::string_view> value) {
  if (!value || !data::text::is_valid_utf8(*value)) return false;
  const std::string_view v = data::text::trim(*value);
  return !(v.empty() || v == "0" || ascii_ieq(v, "off") || ascii_ieq(v, "false"));
}

bool perf_log_from_env() {
  const char* v = std::getenv("ORV_PERF_LOG");
  return perf_log_enabled(v ? std::optional<std::string_view>(v) : std::nullopt);
}

void DurationPair::add(std::chrono::nanoseconds d) {
  if (d > max) max = d;
  // Compares against the remaining room because computing the sum first could itself overflow.
  if (total.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() - d.count())
    total = std::chrono::nanoseconds::max();
  else
    total += d;
}

// The first tick only sets the starting point: ten ticks from a fresh start give nine intervals.
void PerfStats::note_tick(Clock::time_point now) {
  if (last_tick) {
    serial_tick.add(now - *last_tick);
    bump(serial_tick_count);
  }
  last_tick = now;
  if (!report_start) report_start = now;
}

void PerfStats::note_frame_sample(std::optional<float> ms_value) {
  if (!ms_value) return;
  // NaN, infinite and negative samples count as frames of 0 ms, so they lower the average; an
  // absent sample is not counted at all.
  const float v = std::isfinite(*ms_value) && *ms_value > 0 ? *ms_value : 0.0f;
  bump(frame_count);
  frame.add(std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(v) * 1e6)));
  last_frame_ms = v;
}

void PerfStats::note_fast_tick() { bump(fast_tick_count); }

void PerfStats::note_queue_depth(std::size_t events) {
  if (events > queue_max) queue_max = events;
}

void PerfStats::note_sdo_response(std::chrono::nanoseconds rtt) {
  sdo_rtt.add(rtt);
  bump(sdo_rtt_count);
}

void PerfStats::note_block_step(std::chrono::nanoseconds took) {
  block_step.add(took);
  bump(block_step_count);
}

std::optional<std::string> PerfStats::take_report(Clock::time_point now) {
  if (!report_start || now - *report_start < std::chrono::seconds(1)) return std::nullopt;
  auto avg = [](const DurationPair& p, std::uint64_t n) { return n == 0 ? 0.0 : ms(p.total) / static_cast<double>(n); };
  // With no interval yet, the divisor becomes 1 and the average prints as 0.0 instead of NaN.
  const double tick_avg = ms(serial_tick.total) / static_cast<double>(serial_tick_count == 0 ? 1 : serial_tick_count);
  std::string line = fmt::format(
      "[PERF] serial_tick: n={} max={:.1f}ms avg={:.1f}ms | fast_tick={} | queue_max={} | "
      "sdo_rtt: n={} max={:.1f}ms avg={:.1f}ms | frame: n={} max={:.1f}ms avg={:.1f}ms last={:.1f}ms | "
      "scratch: n={} max={:.1f}ms avg={:.1f}ms | rebuilds={} culled={}",
      serial_tick_count, ms(serial_tick.max), tick_avg, fast_tick_count, queue_max, sdo_rtt_count, ms(sdo_rtt.max),
      avg(sdo_rtt, sdo_rtt_count), frame_count, ms(frame.max), avg(frame, frame_count), last_frame_ms,
      block_step_count, ms(block_step.max), avg(block_step, block_step_count), rebuilds, culled);
  // Kept across the reset so that the interval spanning the report is counted in the next window.
  const auto keep_last_tick = last_tick;
  *this = PerfStats{};
  last_tick = keep_last_tick;
  // The next window starts at the actual report time, so a report taken after 1.4 s is not
  // followed by a shortened one.
  report_start = now;
  return line;
}

void App::note_tick(Clock::time_point now) { shell.perf.note_tick(now); }

void App::note_frame_sample(std::optional<float> ms_value) { shell.perf.note_frame_sample(ms_value); }

std::optional<std::string> App::take_perf_report(Clock::time_point now) {
  if (!shell.perf_log) return std::nullopt;
  return shell.perf.take_report(now);
}
