#pragma once
// The gateway's TX-FIFO level as statistics: one-second windows, a trend of the last 60 windows
// that saw traffic, the all-time peak, and the status bar's sparkline as plain rectangles.
//
//   stats.record(level, now);   // every received-frame batch
//   stats.sample(now);          // every 50 ms tick
//   auto bars = tx_fifo_chart(stats.history, 120, 16);

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace serial {

struct TxFifoStats {
  using Instant = std::chrono::steady_clock::time_point;
  /// Levels seen since the last sample.
  struct Window {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    bool operator==(const Window&) const = default;
  };
  /// What the last completed interval with levels showed.
  struct Display {
    float average = 0;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    bool operator==(const Display&) const = default;
  };
  static constexpr std::size_t kHistory = 60;

  std::optional<Window> window;
  std::deque<std::uint16_t> history;  ///< the max of each past interval with levels, oldest first
  std::chrono::milliseconds interval{1000};
  std::optional<Instant> window_start;  ///< absent until the first level arrives
  std::optional<Display> display;
  std::uint16_t peak = 0;  ///< highest level since the last reset
  /// The gateway's TX-FIFO slots. It reports no lost frames: a level at this count is all that
  /// shows frames may have been dropped.
  static constexpr std::uint16_t kCapacity = 128;
  std::uint64_t full_reports = 0;  ///< levels of kCapacity and above since the last reset

  /// One level from a received-frame batch.
  void record(std::uint16_t level, Instant now);
  /// Closes the window once an interval has passed since it started; an empty interval adds nothing.
  void sample(Instant now);
  /// Back to the start: no window, no display, peak 0, empty history.
  void reset() { *this = TxFifoStats{}; }
  bool operator==(const TxFifoStats&) const = default;
};

/// One bar of the sparkline, in the drawing area's coordinates (y grows downward).
struct ChartRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const ChartRect&) const = default;
};

/// The sparkline of `history` in a width × height area: 60 slots, the newest value in the right-most
/// slot, bars scaled to the largest value (1 when that is 0 or 1) and at least 1 pixel high.
std::vector<ChartRect> tx_fifo_chart(const std::deque<std::uint16_t>& history, float width, float height);

}  // namespace serial
