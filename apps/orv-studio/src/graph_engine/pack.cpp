/*
 * Turns a double set-point into the raw bits of an RPDO type and writes them into the 8-byte data,
 * lowest byte first. Integer types are clamped and truncated, F32 keeps the float's bit pattern,
 * and one byte loop serves both.
 */
#include "graph_engine/pack.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace graph_engine {

std::uint8_t size_of(RpdoValueType t) {
  switch (t) {
    case RpdoValueType::I8:
    case RpdoValueType::U8: return 1;
    case RpdoValueType::I16:
    case RpdoValueType::U16: return 2;
    case RpdoValueType::I32:
    case RpdoValueType::U32:
    case RpdoValueType::F32: return 4;
  }
  return 4;
}

namespace {

// Clamped first, so the conversion to an integer is always defined.
std::int64_t clamp_trunc(double v, double lo, double hi) {
  // fmax and fmin skip a NaN operand, so without this test NaN would come out as `lo`, for example
  // -128 for I8.
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::fmin(std::fmax(v, lo), hi)));
}

void put_le(std::array<std::uint8_t, 8>& data, std::uint8_t offset, std::uint64_t bits, std::uint8_t size) {
  // Bytes past the buffer are dropped: size 4 at offset 6 writes only bytes 6 and 7.
  for (std::uint8_t i = 0; i < size && offset + i < 8; ++i) data[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace

void pack_rpdo_value(std::array<std::uint8_t, 8>& data, RpdoValueType type, std::uint8_t offset, double v) {
  std::uint64_t bits = 0;
  switch (type) {
    // A negative result widens to 64 bits in two's complement and put_le() keeps its low bytes: -2
    // as I16 becomes FE FF.
    case RpdoValueType::I8: bits = static_cast<std::uint64_t>(clamp_trunc(v, -128, 127)); break;
    case RpdoValueType::U8: bits = static_cast<std::uint64_t>(clamp_trunc(v, 0, 255)); break;
    case RpdoValueType::I16: bits = static_cast<std::uint64_t>(clamp_trunc(v, -32768, 32767)); break;
    case RpdoValueType::U16: bits = static_cast<std::uint64_t>(clamp_trunc(v, 0, 65535)); break;
    case RpdoValueType::I32: bits = static_cast<std::uint64_t>(clamp_trunc(v, -2147483648.0, 2147483647.0)); break;
    case RpdoValueType::U32: bits = static_cast<std::uint64_t>(clamp_trunc(v, 0, 4294967295.0)); break;
    case RpdoValueType::F32: bits = std::bit_cast<std::uint32_t>(static_cast<float>(v)); break;
  }
  put_le(data, offset, bits, size_of(type));
}

}  // namespace graph_engine
