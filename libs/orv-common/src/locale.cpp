/*
 * Maps locale codes to the two interface languages and back, and reads the system's choice from
 * the environment once, with English as the answer when nothing names Chinese.
 */
#include "orv_common/locale.hpp"

#include <cstdlib>

#include "text_util.hpp"

namespace orv_common::locale {

std::string_view code(UiLocale locale) { return locale == UiLocale::ZhCn ? "zh-CN" : "en"; }

std::string_view language_display_name(UiLocale locale) { return locale == UiLocale::ZhCn ? "中文" : "English"; }

UiLocale locale_from_code(std::string_view code) {
  code = code.substr(0, code.find_first_of(".@"));
  // With the encoding or modifier already cut, "zh_CN.UTF-8" is "zh_CN" here and gives "zh"; the
  // region does not count, so "zh-TW" is Chinese too.
  const auto lang = code.substr(0, code.find_first_of("_-"));
  const bool zh = lang.size() == 2 && (lang[0] == 'z' || lang[0] == 'Z') && (lang[1] == 'h' || lang[1] == 'H');
  return zh ? UiLocale::ZhCn : UiLocale::En;
}

UiLocale detect_system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    const std::string_view value(v);
    // A blank or undecodable variable does not count and does not stop the search.
    if (!detail::is_valid_utf8(value) || detail::trim_unicode_space(value).empty()) continue;
    return locale_from_code(value);
  }
  return UiLocale::En;
}

UiLocale system_locale() {
  // Later changes to the environment go unseen.
  static const UiLocale cached = detect_system_locale();
  return cached;
}

}  // namespace orv_common::locale
