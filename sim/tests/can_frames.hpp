#pragma once
// CAN frames for the drive simulator's tests: building one, and a readable dump of a list for
// failure messages.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/drive_sim.hpp"

namespace sim_test {

inline sim::drive::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> data) {
  return *sim::drive::CanFrame::classic(id, data);
}

/// One line per frame: "ID: B0 B1 …".
inline std::string dump(const std::vector<sim::drive::CanFrame>& frames) {
  std::string s;
  for (const auto& f : frames) {
    s += fmt::format("{:03X}:", f.id().value());
    for (auto b : f.data()) s += fmt::format(" {:02X}", b);
    s += "\n";
  }
  return s;
}

}  // namespace sim_test
