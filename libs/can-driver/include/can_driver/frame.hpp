#pragma once
// The classic CAN data frame passed around the maintenance library.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>

#include "can_driver/error.hpp"

namespace can_driver::frame {

/// A standard (11-bit) or extended (29-bit) identifier.
class CanId {
 public:
  static constexpr std::uint32_t kStandardMask = 0x7FF;
  static constexpr std::uint32_t kExtendedMask = 0x1FFF'FFFF;
  static constexpr std::uint32_t kExtendedFlag = 0x8000'0000;

  /// The value is masked to 11 bits.
  static constexpr CanId standard(std::uint32_t value) { return CanId(false, value & kStandardMask); }
  /// The value is masked to 29 bits.
  static constexpr CanId extended(std::uint32_t value) { return CanId(true, value & kExtendedMask); }
  /// Raw notation: bit 31 marks an extended identifier; bits outside the identifier are ignored.
  static constexpr CanId from_raw(std::uint32_t raw) {
    return (raw & kExtendedFlag) ? extended(raw) : standard(raw);
  }

  constexpr bool is_extended() const { return extended_; }
  /// The numeric value whatever the width.
  constexpr std::uint32_t value() const { return value_; }
  /// Raw notation again: the value, with bit 31 set when extended.
  constexpr std::uint32_t raw() const { return extended_ ? (value_ | kExtendedFlag) : value_; }

  constexpr bool operator==(const CanId&) const = default;

 private:
  constexpr CanId(bool extended, std::uint32_t value) : extended_(extended), value_(value) {}
  bool extended_ = false;
  std::uint32_t value_ = 0;
};

/// One classic CAN data frame: an identifier and 0 to 8 data bytes. No remote or error frames.
class CanFrame {
 public:
  static constexpr std::size_t kMaxData = 8;

  /// Builds a frame from a raw identifier (bit 31 = extended, see `CanId::from_raw`).
  /// Fails with `InvalidDataLength` when `data` holds more than 8 bytes.
  static std::expected<CanFrame, error::CanError> classic(std::uint32_t raw_id, std::span<const std::uint8_t> data);
  static std::expected<CanFrame, error::CanError> classic(std::uint32_t raw_id,
                                                          std::initializer_list<std::uint8_t> data) {
    return classic(raw_id, std::span<const std::uint8_t>(data.begin(), data.size()));
  }
  /// Same with an identifier already built.
  static std::expected<CanFrame, error::CanError> with_id(CanId id, std::span<const std::uint8_t> data);

  CanFrame() = default;

  const CanId& id() const { return id_; }
  std::span<const std::uint8_t> data() const { return {data_.data(), len_}; }
  std::size_t size() const { return len_; }

  bool operator==(const CanFrame& other) const {
    return id_ == other.id_ && std::ranges::equal(data(), other.data());
  }

 private:
  CanId id_ = CanId::standard(0);
  std::array<std::uint8_t, kMaxData> data_{};
  std::uint8_t len_ = 0;
};

}  // namespace can_driver::frame

namespace can_driver {
using frame::CanFrame;
using frame::CanId;
using error::CanError;
}  // namespace can_driver
