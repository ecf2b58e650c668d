#pragma once
// The merged gateway firmware image: a header at 0x4000, the application at 0x4800 and an optional
// candleLight section (a second image the bootloader writes beside the application) at 0x1A000.
//
//   if (auto img = parse_firmware_image(file_bytes)) upload(img->app, img->app_crc, img->candle_light, ...);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace canopen_gateway_sdk {

/// CRC-32/MPEG-2: polynomial 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final XOR
/// ("123456789" gives 0x0376E6E7). `crc` continues a running value.
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> data, std::uint32_t crc = 0xFFFF'FFFF) noexcept;

namespace image {
inline constexpr std::size_t kHeaderOffset = 0x4000;
inline constexpr std::size_t kAppOffset = 0x4800;
inline constexpr std::size_t kCandleLightOffset = 0x1A000;
inline constexpr std::size_t kMinSize = 0x18800;
inline constexpr std::uint32_t kMaxAppLen = 0x14000;  // 81920
inline constexpr std::uint32_t kMaxCandleLightLen = 0x6000;
inline constexpr std::uint32_t kMagic = 0x4252'4749;
inline constexpr std::uint32_t kTag = 0xB007'C0DE;
// Header words, as offsets into the file.
inline constexpr std::size_t kMagicAt = 0x4000;
inline constexpr std::size_t kVersionAt = 0x4008;
inline constexpr std::size_t kAppLenAt = 0x400C;
inline constexpr std::size_t kAppCrcAt = 0x4010;
inline constexpr std::size_t kExtraWordAt = 0x4014;
inline constexpr std::size_t kTagAt = 0x4018;
inline constexpr std::size_t kCandleLightLenAt = 0x401C;
inline constexpr std::size_t kCandleLightCrcAt = 0x4020;
}  // namespace image

/// A merged image that passed the check. Borrows the file's bytes: keep them alive while it is used.
struct FirmwareImage {
  std::span<const std::uint8_t> app;           ///< application, from 0x4800
  std::span<const std::uint8_t> candle_light;  ///< candleLight section from 0x1A000; empty when absent
  std::uint32_t version = 0;       ///< 0x4008: the version the gateway must report after the update
  std::uint32_t app_len = 0;       ///< 0x400C
  std::uint32_t app_crc = 0;       ///< 0x4010
  std::uint32_t extra_word = 0;    ///< 0x4014, carried, not used
  std::uint32_t candle_len = 0;    ///< 0x401C; 0 = no candleLight section
  std::uint32_t candle_crc = 0;    ///< 0x4020

  /// The layout check: size ≥ 0x18800, magic, tag, 1 ≤ L ≤ 81920 with L % 4 == 0 inside the file and
  /// matching its CRC, and the same for a candleLight section (≤ 0x6000) when its length is not 0.
  static std::optional<FirmwareImage> from_bytes(std::span<const std::uint8_t> file);
};

/// Same as FirmwareImage::from_bytes.
std::optional<FirmwareImage> parse_firmware_image(std::span<const std::uint8_t> file);

}  // namespace canopen_gateway_sdk
