#pragma once
// An RPDO configuration for the block-program bridge's tests: number, COB-ID and mappings, with
// the parameter and mapping indexes that belong to the number.

#include <cstdint>
#include <vector>

#include "data/pdo.hpp"

/// One mapped object; the mapping's name is never looked at.
struct RpdoMap {
  std::uint16_t index;
  std::uint8_t bits;
  data::DataType type = data::DataType::UNSIGNED32;
  std::uint8_t sub = 0;
};

inline data::PdoConfig rpdo(std::uint8_t number, std::uint32_t cob, std::vector<RpdoMap> maps, bool enabled = true,
                            std::uint8_t trans = 255) {
  data::PdoConfig p;
  p.kind = data::PdoKind::RPDO;
  p.number = number;
  p.cob_id = cob;
  p.enabled = enabled;
  p.transmission_type = trans;
  p.comm_index = static_cast<std::uint16_t>(0x1400 + number - 1);
  p.mapping_index = static_cast<std::uint16_t>(0x1600 + number - 1);
  for (const auto& m : maps) p.mappings.push_back({"x", m.index, m.sub, m.type, m.bits});
  return p;
}
