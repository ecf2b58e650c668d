#pragma once
// config.toml: the settings both programs share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orv_common/error.hpp"
#include "orv_common/locale.hpp"

namespace orv_common::config {

/// The built-in release-manifest address.
std::string default_firmware_url();

struct Config {
  std::string theme = "system";
  std::string locale = "system";
  std::string firmware_url = default_firmware_url();
  std::uint32_t sync_period_us = 1000;
  bool auto_check_update = true;
  std::string skipped_update_version;

  static Config defaults() { return Config{}; }
  /// Nothing when the file cannot be read or is rejected (a rejected file logs one warning).
  static std::optional<Config> load_from(const std::filesystem::path& path);
  /// Writes the whole record (through a temporary file renamed over the old one).
  Result<void> save_to(const std::filesystem::path& path) const;

  bool operator==(const Config&) const = default;
};

Config load();
void save(const Config& config);
std::string normalize_firmware_url(std::string_view url);
std::string load_firmware_url();

UiLocale normalize_locale(std::string_view code);
UiLocale load_locale();
void save_locale(UiLocale locale);

}  // namespace orv_common::config
