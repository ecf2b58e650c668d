/*
 * Handles text as raw bytes that may or may not be valid UTF-8. decode_utf8 is the base: trimming,
 * word splitting, validation and lossy conversion step through the bytes by the length it returns,
 * which is at least 1 even for malformed input, so their loops move forward. The trimming
 * functions and first_word return views into the caller's buffer, which must outlive them.
 */
#include "data/text.hpp"

#include <cstdint>
#include <cstring>

namespace data::text {

// i must lie inside s. On malformed input ok is false and the length is the number of bytes to
// skip. E2 82 AC starts with 0x2, takes six bits from each following byte and gives U+20AC.
Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they fall
  // to the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + j]);
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
    // Reject overlongs, surrogates and values past U+10FFFF as soon as the second byte shows them,
    // so that the replacement covers the maximal invalid prefix only.
    if (j == 1 && need >= 2) {
      if (b0 == 0xE0 && b < 0xA0) break;
      if (b0 == 0xED && b > 0x9F) break;
      if (b0 == 0xF0 && b < 0x90) break;
      if (b0 == 0xF4 && b > 0x8F) break;
    }
  }
  // j counts the bytes accepted so far, lead included: E2 82 followed by a letter gives length 2,
  // and the letter is decoded afresh.
  if (j <= need) return {0, j, false};
  if (cp < min) return {0, 1, false};
  return {cp, need + 1, true};
}

namespace {

bool is_ascii_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// Length of the white-space code point that ends at `end` (exclusive), 0 when none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // A code point is at most four bytes long: try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    const Utf8Char d = decode_utf8(s, start);
    // Decoding sees all of s, not just the part before end, so the length must match for the
    // character to finish exactly there.
    if (d.ok && d.len == len && is_unicode_space(d.cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// ASCII bytes are whole code points: only a byte past 0x7F needs decoding to tell space from text.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      --end;
      continue;
    }
    const std::size_t len = space_before(s, end);
    // Malformed bytes also give 0, so trimming stops at them and keeps them as text.
    if (len == 0) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view trim_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto b = static_cast<unsigned char>(s[begin]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      ++begin;
      continue;
    }
    const Utf8Char d = decode_utf8(s, begin);
    if (!d.ok || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  return s.substr(begin);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Trimming first keeps leading space from producing an empty word: "  ab cd" gives "ab". Malformed
// bytes count as part of the word; blank input gives an empty view.
std::string_view first_word(std::string_view s) {
  s = trim(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char d = decode_utf8(s, i);
    if (d.ok && is_unicode_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(0, i);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time: most of a dictionary file.
    while (i + 8 <= s.size()) {
      // The copy avoids an unaligned read, and the mask tests the top bit of all eight bytes at
      // once, whatever the byte order.
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char d = decode_utf8(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

// Does not check cp: the caller must pass a valid code point, as surrogates would be encoded as
// they are.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each malformed run reported by decode_utf8 becomes one U+FFFD. That takes three bytes, so the
// result can outgrow the reserved size.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = decode_utf8(s, i);
    if (d.ok) {
      out.append(s.substr(i, d.len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.len;
  }
  return out;
}

// One leading plus is allowed; a minus, a space or a lone plus gives nullopt.
std::optional<std::uint32_t> parse_u32_digits(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so the 64-bit value cannot overflow: 4294967295 passes,
    // 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Bytes past 0x7F are left alone, so UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string grouped(std::uint64_t n) {
  const auto digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one before the 2
    // and one before the 5.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace data::text
