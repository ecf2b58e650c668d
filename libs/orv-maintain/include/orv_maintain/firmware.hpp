#pragma once
// Drive firmware packages (ZIP archives holding info.toml and data.bin) and the catalogue of
// one firmware folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv_common/error.hpp"

namespace orv_maintain::firmware {

/// Flash address at which every image is taken to begin.
inline constexpr std::uint32_t kBaseAddress = 0x08000000;
/// Caps on what one package may expand to; beyond them the entry counts as unreadable.
inline constexpr std::size_t kMaxImageBytes = 64u << 20;
inline constexpr std::size_t kMaxInfoBytes = 1u << 20;
/// Cap on the package file itself, so a stray huge .bin in the folder is not read whole.
inline constexpr std::uintmax_t kMaxPackageFileBytes = 128u << 20;

struct FirmwareInfo {
  std::string version;  // exactly as written in info.toml
  std::uint64_t size = 0;
  std::uint32_t product = 0;
  std::uint32_t base_address = kBaseAddress;

  bool operator==(const FirmwareInfo&) const = default;
};

struct Firmware {
  FirmwareInfo info;
  std::vector<std::uint8_t> data;
  std::filesystem::path path;  // as passed to load

  /// Reads and validates the package at `path`.
  static orv_common::Result<Firmware> load(const std::filesystem::path& path);
  /// The same validation on bytes already in memory; `path` only names the package in messages.
  static orv_common::Result<Firmware> from_bytes(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& path);
};

/// The two entries of a package that matter, read whole and checked against the caps above.
struct PackageEntries {
  std::optional<std::string> info;                ///< info.toml as UTF-8 text; none when absent
  std::optional<std::vector<std::uint8_t>> data;  ///< data.bin; none when absent
};

/// A package file's bytes: a regular file (a folder or device fails) of at most kMaxPackageFileBytes.
orv_common::Result<std::vector<std::uint8_t>> read_package_file(const std::filesystem::path& path);
/// Opens `bytes` as a ZIP archive and reads info.toml and data.bin; every other entry must open too.
/// `path` only names the package in messages. Drive and gateway packages share this container.
orv_common::Result<PackageEntries> read_package_entries(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& path);

/// The packages of one folder, loaded whole. Read-only once built: share it as FirmwareLoaderHandle.
struct FirmwareLoader {
  std::filesystem::path dir;
  std::vector<Firmware> firmwares;  // in folder-listing order

  /// Loads every package of `dir`, which must exist. Bad packages are skipped with a warning.
  static orv_common::Result<FirmwareLoader> create(const std::filesystem::path& dir);
  /// Empties the list and loads the folder again.
  orv_common::Result<void> load_all();

  /// "major.minor" as (major << 16) | minor; a text without a dot as one number; 0 where unreadable.
  static std::uint32_t parse_version(std::string_view text);
  /// Widens a device's 16-bit version (major in the high byte) to the package scale.
  static std::uint32_t widen_device_version(std::uint16_t device_version);

  /// The highest version of `product` (the later one in the listing on a tie), or null.
  const Firmware* find_firmware(std::uint32_t product) const;
  /// find_firmware(product) when it is strictly newer than the device's version, else null.
  const Firmware* has_update(std::uint32_t product, std::uint16_t device_version) const;
};

/// Why a package's version text is refused, in the UI language; none when it is fine. Refused: a
/// control or bidirectional character anywhere, a major past 65535 or another numeric part past 32
/// bits (the comparison would take it as another version).
std::optional<std::string> version_problem(std::string_view text);

using FirmwareLoaderHandle = std::shared_ptr<const FirmwareLoader>;

/// The user's firmware folder, or the relative "firmwares" when the platform has no data folder.
std::filesystem::path default_firmware_dir();

}  // namespace orv_maintain::firmware
