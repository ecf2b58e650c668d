#pragma once
// Text from files and devices on its way to a terminal or a list: control characters (C0, DEL,
// C1, U+2028, U+2029) and the bidirectional formatting characters (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) move the cursor, recolour the screen or reorder what follows.
//
//   println(out, orv_common::terminal_text::escaped(version));   // "1.2-\u202e" stays readable

#include <cstddef>
#include <string>
#include <string_view>

namespace orv_common::terminal_text {

/// Bytes of the unsafe character at `at` (1 for a byte that is no UTF-8), 0 when it is safe.
/// Tab and line feed count as unsafe unless `keep_lines`.
std::size_t unsafe_at(std::string_view text, std::size_t at, bool keep_lines = false);
/// Whether the text holds any unsafe character (tab and line feed included).
bool has_unsafe(std::string_view text);
/// The text with every unsafe character written as an escape: "\x1b", "\n", "\u202e", and a byte
/// that is no UTF-8 as "\xff". With `keep_lines`, tab and line feed stay as they are.
std::string escaped(std::string_view text, bool keep_lines = false);

}  // namespace orv_common::terminal_text
