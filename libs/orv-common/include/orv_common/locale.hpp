#pragma once
// The user-interface language and the system locale.

#include <cstdint>
#include <string_view>

namespace orv_common {

enum class UiLocale : std::uint8_t { En = 0, ZhCn = 1 };

namespace locale {
/// "en" or "zh-CN".
std::string_view code(UiLocale locale);
UiLocale locale_from_code(std::string_view code);
/// Reads LC_ALL, LC_MESSAGES, LANG on every call.
UiLocale detect_system_locale();
/// detect_system_locale(), once per process.
UiLocale system_locale();
}  // namespace locale

}  // namespace orv_common
