#pragma once
// Small text checks shared by the configuration and locale code.

#include <string_view>

namespace orv_common::detail {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
/// The text without Unicode white space at either end (the input must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace orv_common::detail
