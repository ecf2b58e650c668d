/*
 * Turns a PDO configuration into the ordered list of object writes that brings a device to it. The
 * order matters: the PDO is disabled and its mapping count zeroed before any entry changes, then
 * the count is restored, and the COB-ID comes last so that the PDO only goes live when complete.
 */
#include "data/pdo_write.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace data {

std::vector<PdoWriteStep> pdo_write_steps(const PdoConfig& p) {
  const std::string prefix = fmt::format("{}{}", to_string(p.kind), p.number);
  const std::uint16_t c = p.comm_index;
  const std::uint16_t m = p.mapping_index;
  // The count is written as one byte, so it is capped at what that can hold.
  const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(p.mappings.size(), 0xFF));
  std::vector<PdoWriteStep> steps;
  steps.reserve(n + 8u);

  steps.push_back({fmt::format("{}, {}", prefix, tr("data.pdo_disable")), c, 1, 4, p.cob_id | 0x80000000u});
  steps.push_back({fmt::format("{}, {}", prefix, tr("data.pdo_disable_map")), m, 0, 1, 0});
  steps.push_back({"Trans type", c, 2, 1, p.transmission_type});
  if (p.kind == PdoKind::TPDO) {
    // The device holds 16 bits of 100 µs units.
    const std::uint32_t units = std::min<std::uint32_t>(p.inhibit_time_us / 100u, 0xFFFFu);
    steps.push_back({fmt::format("Inhibit time {}us", p.inhibit_time_us), c, 3, 2, units});
    steps.push_back({"Sync start", c, 6, 1, p.sync_start});
  }
  steps.push_back({fmt::format("Event timer {}ms", p.event_timer_ms), c, 5, 2, p.event_timer_ms});
  for (std::size_t k = 0; k < n; ++k) {
    const PdoMappingEntry& e = p.mappings[k];
    // Object 0x6041, sub-index 0, 16 bits packs to 0x60410010.
    steps.push_back({fmt::format("0x{:04X}:{:02X} {}bit", e.index, e.sub_index, e.bit_length), m,
                     static_cast<std::uint8_t>(k + 1), 4,
                     (std::uint32_t{e.index} << 16) | (std::uint32_t{e.sub_index} << 8) | e.bit_length});
  }
  steps.push_back({fmt::format("{}, {} ×{}", prefix, tr("data.pdo_enable_map"), n), m, 0, 1, n});
  if (p.enabled) {
    steps.push_back({fmt::format("COB-ID, {}", tr("data.pdo_enable")), c, 1, 4, p.cob_id & 0x7FFFFFFFu});
  } else {
    steps.push_back({fmt::format("COB-ID, {}", tr("data.pdo_keep_disabled")), c, 1, 4, p.cob_id | 0x80000000u});
  }
  return steps;
}

}  // namespace data
