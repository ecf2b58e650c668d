#pragma once
// Writing a set-point into RPDO data bytes. Logic file: no Qt.

#include <array>
#include <cstdint>

#include "graph_engine/graph.hpp"

namespace graph_engine {

/// Writes `value` little-endian at `offset`, clamped to the type's range and truncated toward zero
/// (F32: the nearest float; NaN: 0 for the integer types). The caller keeps offset + size within 8.
void pack_rpdo_value(std::array<std::uint8_t, 8>& data, RpdoValueType type, std::uint8_t offset, double value);

}  // namespace graph_engine
