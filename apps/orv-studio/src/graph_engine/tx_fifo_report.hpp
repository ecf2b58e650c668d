#pragma once
// The gateway's TX-FIFO level as the GUI thread hands it to the engine: the latest report's level
// and how many reports came. A report that repeats the level (a FIFO that stays full on a stalled
// bus) is a new measurement all the same, which the level alone cannot show.

#include <atomic>
#include <cstdint>

namespace graph_engine {

class TxFifoReport {
 public:
  /// One report: the level, then the count, so that a reader who saw the count sees the level.
  void store(std::uint16_t level) {
    level_.store(level, std::memory_order_relaxed);
    reports_.fetch_add(1, std::memory_order_release);
  }
  std::uint16_t load() const { return level_.load(std::memory_order_relaxed); }
  /// Reports stored so far (wraps; only a change counts).
  std::uint32_t reports() const { return reports_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint16_t> level_{0};
  std::atomic<std::uint32_t> reports_{0};
};

}  // namespace graph_engine
