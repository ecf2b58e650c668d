/*
 * Wraps payloads in checksummed frames and finds such frames again in a byte stream. A frame is
 * two sync bytes, a 16-bit length, cmd, seq, the payload and a 16-bit CRC, both numbers low byte
 * first; the CRC covers everything between the sync bytes and itself. FrameDecoder gathers bytes
 * in buffer_ and hunts for a header while expected_ is zero. Once a plausible length sets
 * expected_, it waits for that many bytes, and take_frame checks them, removes them and returns to
 * hunting.
 */
#include "canopen_gateway_sdk_codec/frame.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace canopen_gateway_sdk_codec {
namespace {

// Slicing-by-8 tables: kCrc[k][i] is the CRC step of byte i followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;
// Builds table 0 bit by bit with the reflected Modbus polynomial 0xA001, then derives each further
// table by running the previous one through one more zero byte. Table 0 must therefore be complete
// first.
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : (c >> 1);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}
constexpr CrcTables kCrc = make_crc_tables();

// Room for two largest frames: one being collected and the start of the next.
constexpr std::size_t kBufferReserve = 2 * kMaxFrame;

}  // namespace

// The crc argument is the starting value. As there is no final inversion, the result of one call
// can be passed on to continue over the next piece of data.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // The byte-wise loop is a chain of dependent table loads; eight bytes per step cut it short.
  while (n >= 8) {
    // The running CRC is two bytes wide, so it mixes only into the first two of the eight bytes.
    // The first byte has seven more after it and so uses table 7, the last uses table 0.
    const std::uint16_t c = static_cast<std::uint16_t>(crc ^ (p[0] | (p[1] << 8)));
    crc = static_cast<std::uint16_t>(kCrc[7][c & 0xFF] ^ kCrc[6][c >> 8] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^
                                     kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc[0][(crc ^ *p++) & 0xFF]);
  return crc;
}

// Does not return, so callers need no path for continuing after it.
void programming_error(const std::string& message) noexcept {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

Bytes encode_frame(std::uint8_t cmd, std::uint8_t seq, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload)
    programming_error(fmt::format("Payload too long: {} > {}", payload.size(), kMaxPayload));
  const auto len = static_cast<std::uint16_t>(payload.size());
  Bytes out(payload.size() + kFrameOverhead);
  out[0] = kSync1;
  out[1] = kSync2;
  out[2] = static_cast<std::uint8_t>(len & 0xFF);
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = cmd;
  out[5] = seq;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  // The 4 counts the two length bytes, cmd and seq. All of them and the payload must be in place
  // before this runs.
  const std::uint16_t crc = crc16_modbus(std::span(out).subspan(2, 4 + payload.size()));
  out[kHeaderSize + len] = static_cast<std::uint8_t>(crc & 0xFF);
  out[kHeaderSize + len + 1] = static_cast<std::uint8_t>(crc >> 8);
  return out;
}

std::string debug_text(const DecodeError& e) {
  switch (e.kind) {
    case DecodeError::Kind::Incomplete: return "Incomplete";
    case DecodeError::Kind::NoHeader: return "NoHeader";
    case DecodeError::Kind::InvalidLength: return fmt::format("InvalidLength({})", e.length);
    case DecodeError::Kind::CrcMismatch:
      return fmt::format("CrcMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
    case DecodeError::Kind::BadPayload:
      return fmt::format("BadPayload {{ cmd: 0x{:02X}, length: {} }}", e.command, e.length);
    case DecodeError::Kind::OutOfRange:
      return fmt::format("OutOfRange {{ cmd: 0x{:02X}, value: {} }}", e.command, e.value);
  }
  return "Incomplete";
}

FrameDecoder::FrameDecoder() { buffer_.reserve(kBufferReserve); }

// Yields at most one result per byte: a frame, a checksum error, or nothing while more bytes are
// needed.
std::optional<DecodeResult> FrameDecoder::push_byte(std::uint8_t byte) {
  buffer_.push_back(byte);
  if (expected_ == 0) return hunt();
  if (buffer_.size() < expected_) return std::nullopt;
  return take_frame();
}

std::optional<DecodeResult> FrameDecoder::hunt() {
  for (;;) {
    if (buffer_.size() < 2) return std::nullopt;
    std::size_t i = 0;
    const std::size_t last = buffer_.size() - 1;
    while (i < last && !(buffer_[i] == kSync1 && buffer_[i + 1] == kSync2)) ++i;
    if (i == last) {
      // The last byte may be the 0xAA of a header still arriving.
      buffer_.erase(buffer_.begin(), buffer_.end() - 1);
      return std::nullopt;
    }
    if (i > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
    // Even an empty frame has this many bytes, so waiting for them loses nothing and guarantees
    // that both length bytes are present.
    if (buffer_.size() < kFrameOverhead) return std::nullopt;
    const std::size_t len = buffer_[2] | (static_cast<std::size_t>(buffer_[3]) << 8);
    if (len > kMaxPayload) {
      // A false header inside garbage costs its two sync bytes, not the whole buffer.
      buffer_.erase(buffer_.begin(), buffer_.begin() + 2);
      continue;
    }
    expected_ = len + kFrameOverhead;
    // An empty frame is already complete at this point and must be taken now, not on the next
    // byte.
    if (buffer_.size() < expected_) return std::nullopt;
    return take_frame();
  }
}

// Expects buffer_ to start at the sync bytes and to hold at least expected_ bytes.
DecodeResult FrameDecoder::take_frame() {
  const std::size_t total = expected_;
  const std::size_t len = total - kFrameOverhead;
  expected_ = 0;
  const std::uint16_t computed = crc16_modbus(std::span(buffer_).subspan(2, 4 + len));
  const std::uint16_t carried =
      static_cast<std::uint16_t>(buffer_[kHeaderSize + len] | (buffer_[kHeaderSize + len + 1] << 8));
  DecodeResult result = std::unexpected(DecodeError::crc_mismatch(computed, carried));
  if (computed == carried) {
    RawFrame f;
    f.cmd = buffer_[4];
    f.seq = buffer_[5];
    f.payload.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + len));
    result = std::move(f);
  }
  // The whole frame goes even when its checksum failed, so its bytes are not searched for another
  // header.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
  return result;
}

}  // namespace canopen_gateway_sdk_codec
