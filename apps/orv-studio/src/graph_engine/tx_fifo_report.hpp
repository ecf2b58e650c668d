#pragma once
// The gateway's TX-FIFO level as the GUI thread hands it to the engine: the latest report's level,
// how many reports came, and the link's stamp of it. A report that repeats the level (a FIFO that
// stays full on a stalled bus) is a new measurement all the same, which the level alone cannot show.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace graph_engine {

class TxFifoReport {
 public:
  /// When the link read the report and how many CAN frames it had written by then: the level holds
  /// none of the frames written later, however late the report reaches the engine.
  struct Stamp {
    std::uint64_t frames_written = 0;
    std::chrono::steady_clock::time_point read_at{};
    bool operator==(const Stamp&) const = default;
  };
  struct Snapshot {
    std::uint16_t level = 0;
    std::uint32_t reports = 0;  ///< reports stored so far (wraps; only a change counts)
    std::optional<Stamp> stamp;
  };

  /// One report; one without a stamp (a link that keeps no count) leaves the engine to its estimate.
  void store(std::uint16_t level, std::optional<Stamp> stamp = std::nullopt) {
    std::lock_guard l(m_);
    s_.level = level;
    ++s_.reports;
    s_.stamp = stamp;
  }
  std::uint16_t load() const { return snapshot().level; }
  std::uint32_t reports() const { return snapshot().reports; }
  /// Level, count and stamp of one report together.
  Snapshot snapshot() const {
    std::lock_guard l(m_);
    return s_;
  }

 private:
  mutable std::mutex m_;
  Snapshot s_;
};

}  // namespace graph_engine
