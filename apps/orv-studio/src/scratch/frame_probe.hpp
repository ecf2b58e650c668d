#pragma once
// The block canvas's frame-timing record, shared by the page and the canvas widget: every draw
// records its instant; the shell's Tick takes the counters with an atomic exchange.
//
//   auto probe = std::make_shared<FrameProbe>();
//   frame_probe::record_frame(*probe, std::chrono::steady_clock::now());   // each draw
//   auto s = probe->take();                                               // each Tick

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace scratch {

struct FrameProbe {
  using Clock = std::chrono::steady_clock;

  std::mutex lock;                          ///< guards `last`
  std::optional<Clock::time_point> last;    ///< instant of the last recorded frame
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> last_interval_us{0};
  std::atomic<std::uint64_t> total_interval_us{0};
  std::atomic<std::uint64_t> intervals{0};
  std::atomic<std::uint64_t> rebuilds{0};   ///< cached groups rebuilt in the last frame
  std::atomic<std::uint64_t> culled{0};     ///< blocks culled in the last frame

  /// What the Tick takes: the counters since the last take (reset to 0) and the last frame's
  /// interval and statistics.
  struct Sample {
    std::uint64_t calls = 0, total_interval_us = 0, intervals = 0, last_interval_us = 0, rebuilds = 0, culled = 0;
    bool operator==(const Sample&) const = default;
  };
  Sample take();
};

namespace frame_probe {
/// Counts a draw; with a previous instant, also the interval since it in whole microseconds.
void record_frame(FrameProbe& probe, FrameProbe::Clock::time_point now);
}  // namespace frame_probe

}  // namespace scratch
