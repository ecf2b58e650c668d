#pragma once
// The calibration record held by App. Only the fields that the port close, the node switch and
// the busy rule touch are here; the calibration page adds its run logic around them.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace calib {

/// One queued read of a calibration result object.
struct ResultRead {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const ResultRead&) const = default;
};

inline constexpr std::size_t kResultSlots = 20;  // slot 0: supported-submode mask (0x3000:03)
inline constexpr std::size_t kSubmodes = 9;
/// Per-sub-mode result values: 0 none, 1 running, 2 done, 3 failed, 4 unsupported.
inline constexpr std::uint8_t kSubmodeRunning = 1;

struct CalibState {
  std::deque<ResultRead> result_reads;          ///< result reads still to send
  std::deque<std::uint16_t> all_submodes_queue; ///< submodes left in an all-submodes run
  std::array<std::optional<std::uint32_t>, kResultSlots> results{};  ///< [0] = supported-submode mask
  std::int16_t selected_submode = 0;
  std::uint32_t last_status_3000_02 = 0;        ///< last polled 0x3000:02 (bit 0 done, bit 1 failed)
  std::uint16_t last_statusword = 0;            ///< last polled 0x6041
  bool active = false;                          ///< a calibration run is under way
  bool all_submodes = false;                    ///< the all-submodes sequence is under way
  bool factory_arming = false;
  std::array<std::uint8_t, kSubmodes> submode_results{};
  std::uint8_t phase = 0;
  std::uint8_t enable_step = 0;
  std::uint8_t bit4_step = 0;

  /// Back to idle: queues emptied, result slots after the mask cleared, polled values, flags,
  /// per-submode results, phase and step counters zero. The mask and the selection stay.
  void reset();

  std::optional<std::uint32_t>& supported_mask() { return results[0]; }
  const std::optional<std::uint32_t>& supported_mask() const { return results[0]; }

  bool operator==(const CalibState&) const = default;
};

/// With a known support mask: every sub-mode the mask leaves out whose result is still none
/// becomes unsupported. Filled by the calibration page.
void mark_unsupported_submodes(CalibState& state);
/// With a known support mask and an unsupported selection, selects the first supported sub-mode.
/// Filled by the calibration page.
void pick_supported_submode(CalibState& state);

}  // namespace calib
