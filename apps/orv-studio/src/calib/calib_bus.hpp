#pragma once
// The calibration page's reads and re-reads in flight: App holds one `CalibBus` beside the page's
// `CalibState`, and only the calibration files change it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace calib {

/// The one calibration read outstanding.
struct CalibPoll {
  bool active = false;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const CalibPoll&) const = default;
};

struct CalibBus {
  using Instant = std::chrono::steady_clock::time_point;
  CalibPoll poll;                        ///< the one calibration read outstanding
  std::optional<Instant> running_since;  ///< when the running sub-mode entered Running
  Instant last_poll_at{};                ///< when the last calibration read was sent
  std::optional<Instant> restore_at;     ///< re-read the results after a factory restore
  std::uint32_t restore_retries = 0;     ///< postponements of that re-read (bus busy)
};

}  // namespace calib
