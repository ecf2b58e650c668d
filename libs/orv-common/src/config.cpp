#include "orv_common/config.hpp"

#include <mutex>
#include <set>
#include <cstdio>
#include <expected>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/core.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "orv_common/file_read.hpp"
#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "text_util.hpp"

// The host of the built-in release manifest; a reserved name until the real server is set at build time.
#ifndef ORV_FIRMWARE_HOST
#define ORV_FIRMWARE_HOST "downloads.brisalt.example"
#endif

namespace orv_common::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "config.toml";

// Both programs show these on standard error (the studio has no logger for them); one write per
// line keeps concurrent lines whole.
void warn(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Every setting reads the file again: a file that cannot be used is reported once per run, not
// on each of the reads at start-up.
// Marks `text` said; false when it was said before.
bool note_said(const std::string& text) {
  static std::mutex m;
  static std::set<std::string> said;
  std::lock_guard lk(m);
  return said.insert(text).second;
}


// Far above the six-line file this program writes.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Takes the known keys from a parsed document; the first key of a wrong type rejects it all.
Result<Config> from_table(const toml::table& t) {
  Config c;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    const toml::node* n = t.get(key);
    if (n == nullptr) return {};
    if (!n->is_string()) return fail(tr("settings.err.not_string", {{"key", key}}));
    out = n->as_string()->get();
    return {};
  };
  for (auto [key, field] : {std::pair{"theme", &c.theme}, std::pair{"locale", &c.locale},
                            std::pair{"firmware_url", &c.firmware_url},
                            std::pair{"skipped_update_version", &c.skipped_update_version}}) {
    if (auto r = text(key, *field); !r) return std::unexpected(r.error());
  }
  if (const toml::node* n = t.get("sync_period_us")) {
    const auto* v = n->as_integer();
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (v == nullptr || v->get() < 0 || v->get() > static_cast<std::int64_t>(kMax))
      return fail(tr("settings.err.sync_period_range", {{"max", std::to_string(kMax)}}));
    c.sync_period_us = static_cast<std::uint32_t>(v->get());
  }
  if (const toml::node* n = t.get("auto_check_update")) {
    if (!n->is_boolean()) return fail(tr("settings.err.not_boolean", {{"key", "auto_check_update"}}));
    c.auto_check_update = n->as_boolean()->get();
  }
  return c;
}

Result<std::string> serialize(const Config& c) {
  std::string out;
  auto line = [&](const char* key, auto value) {
    toml::table one;
    one.insert(key, value);
    std::ostringstream s;
    // Basic strings only: literal and multi-line forms are off.
    s << toml::toml_formatter(one, toml::format_flags::allow_unicode_strings);
    out += s.str();
    out += '\n';
  };
  for (auto [key, v] : {std::pair{"theme", &c.theme}, std::pair{"locale", &c.locale},
                        std::pair{"firmware_url", &c.firmware_url},
                        std::pair{"skipped_update_version", &c.skipped_update_version}}) {
    if (!detail::is_valid_utf8(*v)) return fail(fmt::format("invalid data: `{}` is not valid UTF-8", key));
  }
  line("theme", c.theme);
  line("locale", c.locale);
  line("firmware_url", c.firmware_url);
  line("sync_period_us", static_cast<std::int64_t>(c.sync_period_us));
  line("auto_check_update", c.auto_check_update);
  line("skipped_update_version", c.skipped_update_version);
  return out;
}

std::optional<fs::path> config_file() {
  auto dir = paths::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

}  // namespace

std::string default_firmware_url() { return "https://" ORV_FIRMWARE_HOST "/downloads/changelogs.json"; }

namespace {

// Why a file under the configuration's name cannot be used.
struct Unusable {
  bool unread = false;  ///< it could not be read at all (permissions, a folder, a FIFO)
  std::string text;
};

// What a file under the configuration's name holds: a record, nothing (no file), or the reason
// it cannot be used. Such a file is never written over: it may hold what the user wants back.
std::expected<std::optional<Config>, Unusable> read_config(const fs::path& path) {
  // Regular files only, without blocking (a FIFO under this name held the start-up).
  auto text = files::read_regular_file(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().kind == files::ReadFailure::Missing) return std::nullopt;
    return std::unexpected(Unusable{text.error().kind != files::ReadFailure::TooLarge, text.error().text});
  }
  if (!detail::is_valid_utf8(*text)) return std::unexpected(Unusable{false, "not UTF-8 text"});
  // The TOML reader recurses once per dotted part: a deep but valid file overflowed the stack.
  if (!files::toml_depth_within(*text, files::kMaxTomlDepth))
    return std::unexpected(Unusable{false, tr("maint.err.toml_too_deep", {{"n", std::to_string(files::kMaxTomlDepth)}})});
  Result<Config> parsed = [&]() -> Result<Config> {
    try {
      const toml::table t = toml::parse(std::string_view(*text), std::string_view(path.string()));
      return from_table(t);
    } catch (const toml::parse_error& e) {
      return fail(files::toml_error_text(e.description(), e.source().begin.line, e.source().begin.column));
    }
  }();
  if (!parsed) return std::unexpected(Unusable{false, parsed.error().to_string()});
  return *parsed;
}

}  // namespace

static std::string unusable_warning(const fs::path& path, const Unusable& u) {
  return tr(u.unread ? "settings.log.unreadable" : "settings.log.invalid", {{"path", path.string()}, {"err", u.text}});
}

// Said once per file and fault, whichever language the first saying was in.
static std::string unusable_key(const fs::path& path, const Unusable& u) {
  return fmt::format("{}\n{}\n{}", u.unread, path.string(), u.text);
}

std::optional<Config> Config::load_from(const fs::path& path) {
  auto r = read_config(path);
  if (!r) {
    if (note_said(unusable_key(path, r.error()))) warn(unusable_warning(path, r.error()));
    return std::nullopt;
  }
  return *r;
}

std::pair<Config, std::optional<LoadProblem>> load_reporting() {
  const auto file = config_file();
  if (!file) return {Config::defaults(), std::nullopt};
  auto r = read_config(*file);
  if (r) return {r->value_or(Config::defaults()), std::nullopt};
  note_said(unusable_key(*file, r.error()));
  return {Config::defaults(), LoadProblem{*file, r.error().unread, r.error().text}};
}

Result<void> Config::save_to(const fs::path& path) const {
  auto text = serialize(*this);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  if (const auto parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return fail(Error(ec.category() == std::generic_category() || ec.category() == std::system_category()
                            ? files::errno_message(ec.value())
                            : ec.message())
                      .context(tr("files.creating_folder", {{"path", parent.string()}})));
  }
  // Replace the file a link points to, not the link (dotfile managers link config files).
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    if (auto real = fs::canonical(path, ec); !ec) target = real;
  }
  return files::replace_file(target, *text);
}

ThemeMode Config::theme_mode() const {
  if (theme == "light") return ThemeMode::Light;
  if (theme == "dark") return ThemeMode::Dark;
  return ThemeMode::System;
}

LocaleChoice Config::locale_choice() const {
  if (locale == "en") return LocaleChoice::En;
  if (locale == "zh-CN") return LocaleChoice::ZhCn;
  return LocaleChoice::Auto;
}

Config load() {
  const auto file = config_file();
  if (!file) return Config::defaults();
  return Config::load_from(*file).value_or(Config::defaults());
}

Result<void> save(const Config& config) {
  const auto file = config_file();
  if (!file) {
    warn(tr("settings.log.no_dir"));
    return fail(tr("settings.no_config_dir"));
  }
  auto r = config.save_to(*file);
  if (!r) warn(tr("settings.log.save_failed", {{"path", file->string()}, {"err", r.error().to_string()}}));
  return r;
}

namespace {

// The setters' pattern: read the file, change their own keys, write the whole record back. A file
// that exists but cannot be used stays as it is, and the setter says why.
Result<void> change_file(const std::function<void(Config&)>& change) {
  const auto file = config_file();
  if (!file) {
    warn(tr("settings.log.no_dir"));
    return fail(tr("settings.no_config_dir"));
  }
  auto current = read_config(*file);
  if (!current) {
    auto e = Error(current.error().text).context(tr("settings.file_unreadable", {{"path", file->string()}}));
    warn(tr("settings.log.save_failed_plain", {{"err", e.to_string()}}));
    return std::unexpected(std::move(e));
  }
  Config c = current->value_or(Config::defaults());
  change(c);
  auto r = c.save_to(*file);
  if (!r) warn(tr("settings.log.save_failed", {{"path", file->string()}, {"err", r.error().to_string()}}));
  return r;
}

}  // namespace

std::string normalize_firmware_url(std::string_view url) {
  const auto trimmed = detail::trim_unicode_space(url);
  return trimmed.empty() ? default_firmware_url() : std::string(trimmed);
}

std::string load_firmware_url() { return normalize_firmware_url(load().firmware_url); }

UiLocale normalize_locale(std::string_view code) {
  if (code == "en") return UiLocale::En;
  if (code == "zh-CN") return UiLocale::ZhCn;
  return locale::system_locale();
}

UiLocale load_locale() { return normalize_locale(load().locale); }

Result<void> save_locale(UiLocale locale) {
  return change_file([&](Config& c) { c.locale = std::string(locale::code(locale)); });
}

std::uint32_t normalize_sync_period_us(std::uint32_t period_us) {
  switch (period_us) {
    case 1000:
    case 2000:
    case 5000:
    case 10000:
      return period_us;
    default:
      return 1000;
  }
}

std::string_view theme_code(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::Light:
      return "light";
    case ThemeMode::Dark:
      return "dark";
    case ThemeMode::System:
      break;
  }
  return "system";
}

Result<void> save_ui_prefs(ThemeMode theme, UiLocale locale) {
  return change_file([&](Config& c) {
    c.theme = std::string(theme_code(theme));
    c.locale = std::string(locale::code(locale));
  });
}

Result<void> save_update_prefs(bool auto_check_update, std::string_view skipped_update_version) {
  return change_file([&](Config& c) {
    c.auto_check_update = auto_check_update;
    c.skipped_update_version = std::string(skipped_update_version);
  });
}

Result<void> save_sync_period_us(std::uint32_t period_us) {
  return change_file([&](Config& c) { c.sync_period_us = normalize_sync_period_us(period_us); });
}

}  // namespace orv_common::config
