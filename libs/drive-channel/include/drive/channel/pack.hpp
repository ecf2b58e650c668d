#pragma once
// The one packer of RPDO frames: the channel's control frames, the panel's, and the block bridge's
// set-points all lay a PDO's fields out here, so that no two of them disagree on a frame's bytes.
//
//   const auto f = drive::channel::pack_rpdo(pdo, [&](const data::PdoMappingEntry& e, std::size_t) {
//     return e.index == 0x6040 ? std::optional<std::uint32_t>{0x010F} : std::nullopt;
//   });

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "data/pdo.hpp"

namespace drive::channel {

struct PackedField {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint32_t value = 0;
  bool known = false;  ///< the value came from the caller, not the 0 the frame carries otherwise
  bool operator==(const PackedField&) const = default;
};
struct PackedFrame {
  std::array<std::uint8_t, 8> data{};
  std::uint8_t dlc = 0;
  std::size_t mapped_bytes = 0;  ///< all the mapping asks for; over 8 the frame is cut at 8
  std::vector<PackedField> fields;
};
/// The raw value of a mapped entry at its byte offset; none: the frame carries 0 there.
using FieldValue = std::function<std::optional<std::uint32_t>(const data::PdoMappingEntry&, std::size_t offset)>;
/// Lays `pdo`'s mapping out little-endian in mapping order: entries under 8 bits take no byte, at
/// most 4 bytes of a value are written, none past byte 7.
PackedFrame pack_rpdo(const data::PdoConfig& pdo, const FieldValue& value);

}  // namespace drive::channel
