#pragma once
// A node's PDO list with what the studio last wrote to its RPDOs' communication (0x14xx:01) and
// mapping count (0x16xx:00), by any path (the sidebar, the PDO page, a plan): an RPDO disabled or
// emptied that way carries nothing, whatever the list read at the probe says. Logic file: no Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "data/pdo.hpp"

namespace drive {

/// `written(index, sub)`: the value last written there, if any.
using WrittenValue = std::function<std::optional<std::uint32_t>(std::uint16_t index, std::uint8_t sub)>;

std::vector<data::PdoConfig> with_rpdo_writes(std::vector<data::PdoConfig> pdos, const WrittenValue& written);

}  // namespace drive
