#pragma once
// The gateway firmware package offered for flashing: the newest valid gateway package of the
// firmware folder (a ZIP with info.toml naming product 0x4247 and a data.bin that passes the
// image check). Logic file: no Qt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace gateway {

/// The gateway's product code in info.toml.
inline constexpr std::uint32_t kGatewayProduct = 0x4247;

struct LocalFirmware {
  std::filesystem::path path;        ///< the package file
  std::vector<std::uint8_t> image;   ///< the whole data.bin
  std::uint32_t version = 0;         ///< image word at 0x4008
  bool operator==(const LocalFirmware&) const = default;
};

/// The product code of info.toml, read line by line (no TOML parser): the last line whose key,
/// trimmed, is exactly `product` decides; its value is trimmed, stripped of double quotes at both
/// ends and read as "0x"/"0X" hexadecimal or decimal, with one optional '+' before the digits.
/// None when there is no such line or the last one is not a 32-bit number.
std::optional<std::uint32_t> parse_product(std::string_view info_text);

/// The best gateway package of `dir` (one level, listing order; a later one wins only with a
/// strictly greater version word). None when the folder cannot be listed or holds none. Files that
/// are not gateway packages are skipped silently.
std::optional<LocalFirmware> find_local_firmware(const std::filesystem::path& dir);

}  // namespace gateway
