/*
 * Validates a merged firmware image held in memory and hands out views of its payloads. Header
 * words are read once the minimum size is known, then each payload's length is checked before it
 * is sliced and its checksum compared. The resulting spans point into the caller's buffer, which
 * must outlive the FirmwareImage.
 */
#include "canopen_gateway_sdk/firmware_image.hpp"

#include <array>

namespace canopen_gateway_sdk {
namespace {

// Entry i is the CRC of byte i worked from the top bit down; entry 1 shifts out one set bit and so
// equals the polynomial, 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000'0000u) ? (c << 1) ^ 0x04C1'1DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

// Little-endian: bytes 78 56 34 12 give 0x12345678. Nothing is bounds-checked here, so the caller
// must ensure four bytes from at.
std::uint32_t word_at(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
         (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

}  // namespace

// No final inversion is applied, so passing an earlier result as crc continues the checksum over
// the next piece.
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> data, std::uint32_t crc) noexcept {
  for (std::uint8_t b : data) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::optional<FirmwareImage> FirmwareImage::from_bytes(std::span<const std::uint8_t> file) {
  using namespace image;
  const std::size_t size = file.size();
  if (size < kMinSize) return std::nullopt;
  if (word_at(file, kMagicAt) != kMagic || word_at(file, kTagAt) != kTag) return std::nullopt;

  FirmwareImage img;
  img.version = word_at(file, kVersionAt);
  img.app_len = word_at(file, kAppLenAt);
  img.app_crc = word_at(file, kAppCrcAt);
  img.extra_word = word_at(file, kExtraWordAt);
  img.candle_len = word_at(file, kCandleLightLenAt);
  img.candle_crc = word_at(file, kCandleLightCrcAt);

  if (img.app_len < 1 || img.app_len > kMaxAppLen || img.app_len % 4 != 0) return std::nullopt;
  if (kAppOffset + img.app_len > size) return std::nullopt;
  img.app = file.subspan(kAppOffset, img.app_len);
  if (crc32_mpeg2(img.app) != img.app_crc) return std::nullopt;

  // A zero length means the image has no second payload: candle_light stays empty and its stored
  // checksum is not looked at.
  if (img.candle_len != 0) {
    if (img.candle_len > kMaxCandleLightLen || img.candle_len % 4 != 0) return std::nullopt;
    if (kCandleLightOffset + img.candle_len > size) return std::nullopt;
    img.candle_light = file.subspan(kCandleLightOffset, img.candle_len);
    if (crc32_mpeg2(img.candle_light) != img.candle_crc) return std::nullopt;
  }
  return img;
}

std::optional<FirmwareImage> parse_firmware_image(std::span<const std::uint8_t> file) {
  return FirmwareImage::from_bytes(file);
}

}  // namespace canopen_gateway_sdk
