#pragma once
// config.toml: the settings both programs share. Never cached: every reader loads the file again,
// and every change is a load, a change of its own keys and a save of the whole record.
//
//   auto cfg = orv_common::config::load();          // defaults when the file is missing or rejected
//   cfg.sync_period_us = 2000;
//   orv_common::config::save(cfg);                   // a failure is reported on standard error only

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "orv_common/error.hpp"
#include "orv_common/locale.hpp"

namespace orv_common::config {

/// The colour scheme setting (the `theme` key).
enum class ThemeMode : std::uint8_t { Light = 0, Dark = 1, System = 2 };
/// The language setting (the `locale` key); Auto follows the system locale.
enum class LocaleChoice : std::uint8_t { En = 0, ZhCn = 1, Auto = 2 };

/// The built-in release-manifest address.
std::string default_firmware_url();

struct Config {
  std::string theme = "system";                       ///< "light", "dark" or anything else (system)
  std::string locale = "system";                      ///< "en", "zh-CN" or anything else (system)
  std::string firmware_url = default_firmware_url();  ///< remote JSON release manifest
  std::uint32_t sync_period_us = 1000;                ///< not narrowed to the presets here
  bool auto_check_update = true;
  std::string skipped_update_version;                 ///< "" = none skipped

  static Config defaults() { return Config{}; }
  /// Nothing when there is no file (silent), or when it cannot be read, is no regular file, is not
  /// UTF-8, is not valid TOML or has a known key of the wrong type: then one warning on standard
  /// error with the reason, once per path and reason in a run. Unknown keys are ignored.
  static std::optional<Config> load_from(const std::filesystem::path& path);
  /// Writes the whole record, six lines in field order, creating missing parent folders. The text
  /// goes to a temporary file in the same folder that is flushed and renamed over the old file, so
  /// a failed save leaves the old file as it was. Errors name the failed step and its file, or
  /// start with "invalid data" when a text is not UTF-8 (then nothing is written).
  Result<void> save_to(const std::filesystem::path& path) const;

  /// "light" and "dark" exactly; anything else is System.
  ThemeMode theme_mode() const;
  /// "en" and "zh-CN" exactly; anything else is Auto.
  LocaleChoice locale_choice() const;

  bool operator==(const Config&) const = default;
};

/// config.toml in the configuration folder, or defaults (also when there is no such folder).
Config load();

/// Why a config.toml that exists could not be used.
struct LoadProblem {
  std::filesystem::path path;
  bool unread = false;  ///< it could not be read at all (permissions, a folder, a FIFO), else not parsed
  std::string reason;
  bool operator==(const LoadProblem&) const = default;
};
/// load() for a caller that says the problem itself (the studio, in its window and its language):
/// no warning on standard error, now or from the later reads of the same file in this run.
std::pair<Config, std::optional<LoadProblem>> load_reporting();
/// Saves to config.toml in the configuration folder; a failure is also a warning on standard error.
Result<void> save(const Config& config);
/// Trimmed of white space; empty becomes default_firmware_url().
std::string normalize_firmware_url(std::string_view url);
/// normalize_firmware_url(load().firmware_url)
std::string load_firmware_url();

/// "en" and "zh-CN" exactly (no trimming, case-sensitive); anything else is the system locale.
UiLocale normalize_locale(std::string_view code);
UiLocale load_locale();
/// Stores "en" or "zh-CN" in `locale`, keeping the other keys as the file held them.
Result<void> save_locale(UiLocale locale);

/// The SYNC period presets 1000, 2000, 5000, 10000 us pass; anything else becomes 1000.
std::uint32_t normalize_sync_period_us(std::uint32_t period_us);

// Setters of the studio's preferences: each loads the file, changes only its own keys and saves
// the whole record. A file that exists but cannot be read or parsed is left untouched and the
// setter fails; every failure is also a warning on standard error.

/// `theme` becomes "light", "dark" or "system"; `locale` becomes "en" or "zh-CN".
Result<void> save_ui_prefs(ThemeMode theme, UiLocale locale);
Result<void> save_update_prefs(bool auto_check_update, std::string_view skipped_update_version);
/// Stores normalize_sync_period_us(period_us).
Result<void> save_sync_period_us(std::uint32_t period_us);

/// "light", "dark" or "system".
std::string_view theme_code(ThemeMode mode);

}  // namespace orv_common::config
