/*
 * Lays written values over a copy of the list; fields without one stay as listed.
 */
#include "drive/rpdo_writes.hpp"

namespace drive {

std::vector<data::PdoConfig> with_rpdo_writes(std::vector<data::PdoConfig> pdos, const WrittenValue& written) {
  for (auto& p : pdos) {
    if (p.kind != data::PdoKind::RPDO || p.number < 1) continue;
    if (const auto cob = written(static_cast<std::uint16_t>(p.comm_index), 1)) {
      // Bit 31 set means disabled: 0x80000201 gives enabled false and cob_id 0x201.
      p.enabled = (*cob & 0x8000'0000u) == 0;
      p.cob_id = *cob & 0x7FF;
    }
    // A nonzero count leaves the listed mappings as they are.
    if (const auto count = written(static_cast<std::uint16_t>(p.mapping_index), 0); count && *count == 0) p.mappings.clear();
  }
  return pdos;
}

}  // namespace drive
