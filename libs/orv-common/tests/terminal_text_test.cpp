/*
 * Checks that control characters, bidirectional marks and undecodable bytes become visible escapes
 * while other text stays, using one table for both ways of treating line breaks.
 */
#include "orv_common/terminal_text.hpp"

#include <gtest/gtest.h>

namespace tt = orv_common::terminal_text;

TEST(TerminalText, ControlAndBidiCharactersAreEscapedTheRestStays) {
  struct Case {
    const char* in;
    const char* out;
    const char* kept_lines;  // with keep_lines
  } cases[] = {
      {"1.2.3", "1.2.3", "1.2.3"},
      {"固件 v1 é", "固件 v1 é", "固件 v1 é"},
      {"99999999999999999999.1.1-\u202E", "99999999999999999999.1.1-\\u202e", "99999999999999999999.1.1-\\u202e"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"two\nlines\tand\r", "two\\nlines\\tand\\r", "two\nlines\tand\\r"},
      {"\u2066x\u2069\u200F\u061C", "\\u2066x\\u2069\\u200f\\u061c", "\\u2066x\\u2069\\u200f\\u061c"},
      {"c1 \xC2\x9B x\x7F", "c1 \\u009b x\\x7f", "c1 \\u009b x\\x7f"},
      {"bad \xFF\xC0\x9B", "bad \\xff\\xc0\\x9b", "bad \\xff\\xc0\\x9b"},  // no UTF-8, an overlong ESC
      {"\u2028", "\\u2028", "\\u2028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tt::escaped(c.in), c.out);
    // Keeping lines spares the newline and the tab but not "\r", which could move the cursor back
    // over text already shown.
    EXPECT_EQ(tt::escaped(c.in, true), c.kept_lines);
    // Text is unsafe exactly when escaping changes it. The string_view makes this compare
    // characters, not two pointers.
    EXPECT_EQ(tt::has_unsafe(c.in), std::string_view(c.in) != c.out);
  }
}
