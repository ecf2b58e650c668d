#pragma once
// Performance statistics of the studio's loop, reported once a second as a "[PERF] " line on the
// application log when ORV_PERF_LOG asks for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Whether ORV_PERF_LOG's value (none when unset) switches the report on: off when it is not
/// valid UTF-8 or, trimmed, empty, "0", "off" or "false" (the last two in any letter case).
bool perf_log_enabled(std::optional<std::string_view> value);
/// perf_log_enabled of the process's ORV_PERF_LOG.
bool perf_log_from_env();

/// Maximum and total of one kind of duration.
struct DurationPair {
  std::chrono::nanoseconds max{};
  std::chrono::nanoseconds total{};
  void add(std::chrono::nanoseconds d);
  bool operator==(const DurationPair&) const = default;
};

/// The statistics of the current report window. Counters saturate instead of wrapping.
struct PerfStats {
  using Clock = std::chrono::steady_clock;

  DurationPair serial_tick;   ///< interval between consecutive 50 ms ticks
  DurationPair sdo_rtt;       ///< serial link's last SDO request to an SDO response
  DurationPair block_step;    ///< one block-program step
  DurationPair frame;         ///< block-canvas frame time
  std::optional<Clock::time_point> report_start;  ///< absent until the first tick
  std::optional<Clock::time_point> last_tick;
  std::uint64_t queue_max = 0;    ///< most bus events taken at once
  std::uint64_t frame_count = 0;
  std::uint64_t rebuilds = 0;     ///< block-canvas scene rebuilds (copied on each tick)
  std::uint64_t culled = 0;       ///< block-canvas culled items (copied on each tick)
  std::uint32_t serial_tick_count = 0;
  std::uint32_t fast_tick_count = 0;
  std::uint32_t sdo_rtt_count = 0;
  std::uint32_t block_step_count = 0;
  float last_frame_ms = 0;

  /// Adds the interval since the previous tick; opens the window at the first tick.
  void note_tick(Clock::time_point now);
  /// Records one frame time in ms (negative or not a number: zero time); nothing when absent.
  void note_frame_sample(std::optional<float> ms);
  void note_fast_tick();
  void note_queue_depth(std::size_t events);
  void note_sdo_response(std::chrono::nanoseconds rtt);
  void note_block_step(std::chrono::nanoseconds took);

  /// The "[PERF] ..." line once at least one whole second has passed since the window opened;
  /// it then clears the figures (the previous tick stays) and opens the next window at `now`.
  std::optional<std::string> take_report(Clock::time_point now);

  bool operator==(const PerfStats&) const = default;
};
