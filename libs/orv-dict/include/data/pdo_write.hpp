#pragma once
// The SDO downloads that write one PDO configuration into a drive (CiA-301 order: invalidate,
// clear the mapping, communication parameters, mapping entries, entry count, validate).

#include <cstdint>
#include <string>
#include <vector>

#include "data/pdo.hpp"

namespace data {

/// One SDO download.
struct PdoWriteStep {
  /// What the step does, for the transfer log (current language).
  std::string label;
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  /// 1, 2 or 4 bytes.
  std::uint8_t size = 0;
  std::uint32_t value = 0;

  bool operator==(const PdoWriteStep&) const = default;
};

/// The steps for `pdo`: N + 6 for an RPDO, N + 8 for a TPDO with N mapping entries.
std::vector<PdoWriteStep> pdo_write_steps(const PdoConfig& pdo);

}  // namespace data
