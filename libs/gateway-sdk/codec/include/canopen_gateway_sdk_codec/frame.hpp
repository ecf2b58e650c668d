#pragma once
// Gateway frame envelope: AA 55, payload length (16 bits LE), command, sequence, payload, CRC-16/MODBUS.
//
//   auto bytes = encode_frame(0x42, 0, {});          // AA 55 00 00 42 00 30 84
//   FrameDecoder dec;
//   for (auto b : bytes)
//     if (auto item = dec.push_byte(b)) { /* *item: RawFrame or DecodeError (CrcMismatch) */ }

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace canopen_gateway_sdk_codec {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxPayload = 480;
inline constexpr std::size_t kHeaderSize = 6;   // sync 1, sync 2, length (2), command, sequence
inline constexpr std::size_t kFrameOverhead = 8;  // header + CRC
inline constexpr std::size_t kMaxFrame = kMaxPayload + kFrameOverhead;
inline constexpr std::uint8_t kSync1 = 0xAA;
inline constexpr std::uint8_t kSync2 = 0x55;

/// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final XOR). `crc` continues a running value.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF) noexcept;

/// Stops the program with `message` on standard error. For callers' programming errors only.
[[noreturn]] void programming_error(const std::string& message) noexcept;

/// The complete frame for `payload`. A payload above 480 bytes is a programming error of the caller and
/// stops the program with "Payload too long: {} > {}".
Bytes encode_frame(std::uint8_t cmd, std::uint8_t seq, std::span<const std::uint8_t> payload);

/// One decoded frame.
struct RawFrame {
  Bytes payload;
  std::uint8_t cmd = 0;
  std::uint8_t seq = 0;
  bool operator==(const RawFrame&) const = default;
};

/// A frame-level receive error. The stream decoder produces only CrcMismatch; the client adds
/// BadPayload and OutOfRange for frames whose CRC holds but whose content is no gateway's.
struct DecodeError {
  enum class Kind : std::uint8_t { Incomplete, NoHeader, InvalidLength, CrcMismatch, BadPayload, OutOfRange };
  Kind kind = Kind::Incomplete;
  std::uint16_t length = 0;    ///< InvalidLength, BadPayload: the payload length
  std::uint16_t expected = 0;  ///< CrcMismatch: CRC computed over the received bytes
  std::uint16_t actual = 0;    ///< CrcMismatch: CRC carried in the frame
  std::uint8_t command = 0;    ///< BadPayload, OutOfRange: the frame's command
  std::uint32_t value = 0;     ///< OutOfRange: the number outside its range

  static DecodeError crc_mismatch(std::uint16_t expected, std::uint16_t actual) {
    return {Kind::CrcMismatch, 0, expected, actual};
  }
  static DecodeError invalid_length(std::uint16_t length) { return {Kind::InvalidLength, length, 0, 0}; }
  static DecodeError bad_payload(std::uint8_t command, std::uint16_t length) {
    return {Kind::BadPayload, length, 0, 0, command, 0};
  }
  static DecodeError out_of_range(std::uint8_t command, std::uint32_t value) {
    return {Kind::OutOfRange, 0, 0, 0, command, value};
  }
  bool operator==(const DecodeError&) const = default;
};

/// "Incomplete", "NoHeader", "InvalidLength(481)", "CrcMismatch { expected: 1, actual: 2 }",
/// "BadPayload { cmd: 0x11, length: 21 }", "OutOfRange { cmd: 0x21, value: 200 }".
std::string debug_text(const DecodeError& e);

using DecodeResult = std::expected<RawFrame, DecodeError>;

/// Cuts frames out of a byte stream and resynchronises after garbage. One per open port.
class FrameDecoder {
 public:
  FrameDecoder();

  /// Feeds one byte. Returns nothing until a frame is complete, then the frame or, when its CRC is
  /// wrong, CrcMismatch (the bad frame's bytes are consumed).
  std::optional<DecodeResult> push_byte(std::uint8_t byte);

  /// Feeds `data` in order and calls `on_item(DecodeResult&&)` for each item exactly where the
  /// byte-wise pushes would return it; faster on long runs of garbage and payload.
  template <typename F>
  void push(std::span<const std::uint8_t> data, F&& on_item);

  bool hunting() const { return expected_ == 0; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<DecodeResult> hunt();
  DecodeResult take_frame();

  std::size_t expected_ = 0;  // L + 8 of the accepted header; 0 while hunting
  Bytes buffer_;
};

template <typename F>
void FrameDecoder::push(std::span<const std::uint8_t> data, F&& on_item) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (expected_ != 0) {
      // Collecting: the bytes before the last one of the frame can only be appended.
      std::size_t n = std::min(expected_ - buffer_.size(), data.size() - i);
      if (n > 1) {
        buffer_.insert(buffer_.end(), data.begin() + i, data.begin() + i + n - 1);
        i += n - 1;
      }
    } else if (buffer_.size() <= 1 && (buffer_.empty() || buffer_[0] != kSync1)) {
      // Hunting with nothing that could start a header: skip straight to the next 0xAA.
      const void* p = std::memchr(data.data() + i, kSync1, data.size() - i);
      if (p == nullptr) {
        buffer_.assign(1, data.back());
        return;
      }
      std::size_t at = static_cast<const std::uint8_t*>(p) - data.data();
      buffer_.clear();
      i = at;
    }
    if (auto item = push_byte(data[i++])) on_item(std::move(*item));
  }
}

}  // namespace canopen_gateway_sdk_codec
