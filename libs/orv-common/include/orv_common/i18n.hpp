#pragma once
// Translation lookup over the compiled-in English / Simplified Chinese catalogue.
//
//   i18n::set_locale("zh-CN");
//   tr("log.ready");                                   // "就绪"
//   tr("status.updating", {{"percent", "42"}});        // "42%"
//   tr("no.such.key");                                 // "no.such.key"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace i18n {

/// One placeholder value: `{"node", "5"}` fills "%{node}" (and "%{node:08X}": callers format the value).
using Arg = std::pair<std::string_view, std::string>;

/// The text of `key` in the current language, falling back to English, then to the key itself.
/// Placeholders not named in `args` stay as written. Safe from any thread.
std::string translate(std::string_view key, std::initializer_list<Arg> args = {});
std::string translate(std::string_view key, const std::vector<Arg>& args);

/// Replaces the process-wide language ("en" or "zh-CN"; anything else reads as English).
/// A lookup during the switch comes out wholly in one language or the other.
void set_locale(std::string_view code);
/// The current language code ("en" until set).
std::string locale();

namespace detail {

/// The packed catalogue texts: "<count>;" then "<key len>,<text len>;<key><text>" per entry, keys
/// in ascending byte order. Defined by the file that the build generates from locales/.
extern const std::string_view kPackedEn;
extern const std::string_view kPackedZhCn;

using Map = std::unordered_map<std::string_view, std::string_view>;

/// Views into `packed`, which must outlive the map. The packed texts are generated, so this trusts
/// their form; a truncated text just ends the map early.
Map unpack(std::string_view packed);

/// Languages by code, each a map of views into its packed text.
class Catalogue {
 public:
  /// (language code, packed text) pairs; the packed texts must outlive the catalogue.
  explicit Catalogue(std::initializer_list<std::pair<std::string_view, std::string_view>> packed);
  /// The text of `key` in `lang`, then in `lang` cut at each last "-", then in "en"; else `key`.
  std::string_view lookup(std::string_view lang, std::string_view key) const;

 private:
  const Map* language(std::string_view code) const;
  std::vector<std::pair<std::string_view, Map>> languages_;
};

/// The built-in catalogue, unpacked at the first call (concurrent first calls wait for one build).
const Catalogue& builtin();

/// Replaces every "%{name}" or "%{name:suffix}" whose name is in `args` by its value (first match);
/// other placeholders and a lone "%" are copied unchanged. Values are not scanned again.
std::string substitute(std::string_view text, std::span<const Arg> args);

}  // namespace detail

}  // namespace i18n

/// Shorthand used across the code base: tr("log.ready"), tr("status.updating", {{"percent", "42"}}).
inline std::string tr(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
  return i18n::translate(key, args);
}
