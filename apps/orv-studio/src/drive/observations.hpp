#pragma once
// What App observed of each node's drive on the bus, from the received TPDOs.

#include <cstdint>
#include <map>

namespace drive {

struct BusObservations {
  std::map<std::uint8_t, std::uint32_t> drive_feedback;  ///< statusword | mode display << 16 | 1 << 24 | 1 << 25 with a mode display
  std::map<std::uint8_t, bool> target_reached_bits;       ///< statusword bit 10 of the last feedback
  std::map<std::uint8_t, std::uint64_t> target_reached_counts;  ///< rising edges of bit 10
  std::map<std::uint8_t, std::uint64_t> feedback_counts;        ///< statuswords received; only grow
  std::map<std::uint8_t, std::uint64_t> tpdo_length_dropped;    ///< frames not of their mapping's length
  bool operator==(const BusObservations&) const = default;
};

}  // namespace drive
