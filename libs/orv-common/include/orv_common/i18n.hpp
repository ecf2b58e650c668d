#pragma once
// Translation lookup over the compiled-in English / Simplified Chinese catalogue.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i18n {

/// One placeholder value: `{"node", "5"}` fills "%{node}" (and "%{node:08X}": callers format the value).
using Arg = std::pair<std::string_view, std::string>;

/// The text of `key` in the current language, falling back to English, then to the key itself.
/// Placeholders not named in `args` stay as written.
std::string translate(std::string_view key, std::initializer_list<Arg> args = {});
std::string translate(std::string_view key, const std::vector<Arg>& args);

/// Replaces the process-wide language ("en" or "zh-CN"; anything else reads as English).
void set_locale(std::string_view code);
/// The current language code.
std::string locale();

}  // namespace i18n

/// Shorthand used across the code base: tr("log.ready"), tr("status.updating", {{"percent", "42"}}).
inline std::string tr(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
  return i18n::translate(key, args);
}
