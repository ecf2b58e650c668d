/*
 * Packs an RPDO's mapped values into little-endian frame bytes in mapping order, asking a callback
 * for each value.
 */
#include "drive/channel/pack.hpp"

#include <algorithm>

namespace drive::channel {

PackedFrame pack_rpdo(const data::PdoConfig& pdo, const FieldValue& value) {
  PackedFrame f;
  std::size_t offset = 0;
  for (const auto& m : pdo.mappings) {
    const std::size_t n = m.bit_length / 8;
    if (n == 0) continue;
    const auto known = value ? value(m, offset) : std::nullopt;
    const std::uint32_t v = known.value_or(0);
    // Capped at 4 because shifting a 32-bit value by 32 or more is undefined.
    for (std::size_t b = 0; b < std::min<std::size_t>(n, 4) && offset + b < 8; ++b)
      f.data[offset + b] = static_cast<std::uint8_t>(v >> (8 * b));
    f.fields.push_back({m.index, m.sub_index, v, known.has_value()});
    offset += n;
  }
  // Uncapped, unlike dlc: entries of 32, 32 and 16 bits give 10.
  f.mapped_bytes = offset;
  f.dlc = static_cast<std::uint8_t>(std::min<std::size_t>(offset, 8));
  return f;
}

}  // namespace drive::channel
