#pragma once
// The user-interface language and the system locale.

#include <cstdint>
#include <string_view>

namespace orv_common {

enum class UiLocale : std::uint8_t { En = 0, ZhCn = 1 };

namespace locale {
/// "en" or "zh-CN".
std::string_view code(UiLocale locale);
/// The language's name in the language list: "English" or "中文" (the same in both languages).
std::string_view language_display_name(UiLocale locale);
/// ZhCn when the language part of a POSIX locale name is "zh" in any case (zh_CN.UTF-8, ZH, zh-Hans,
/// zh@mod), else En.
UiLocale locale_from_code(std::string_view code);
/// Reads LC_ALL, LC_MESSAGES, LANG on every call; the first one set to valid UTF-8 that is not
/// blank decides; En when none does.
UiLocale detect_system_locale();
/// detect_system_locale(), once per process (safe against concurrent first calls).
UiLocale system_locale();
}  // namespace locale

}  // namespace orv_common
