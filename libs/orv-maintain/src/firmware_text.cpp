/*
 * Turns untrusted text into checked values and printable messages. quote relies on is_utf8 to
 * decide which path bytes may appear as they are, and parse_prefixed_u32 picks the radix for
 * parse_u32. The number parsers return a translated reason on failure, so callers can wrap it in
 * their own context. Apart from the logger lookup, the functions keep no state.
 */
#include "firmware_text.hpp"

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace orv_maintain::firmware::detail {

// A POSIX path is plain bytes in no guaranteed encoding, so the result is made printable: an
// escape byte shows as \x1b, while valid multi-byte characters stay readable.
std::string quote(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  const bool utf8 = is_utf8(raw);  // otherwise bytes above 0x7F are escaped too
  std::string out = "\"";
  for (unsigned char c : raw) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8))
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Decodes each character to its code point, because the bit patterns alone would admit forbidden
// values. E2 82 AC gives 2, then 130, then 8364 (U+20AC) and passes; C0 80 gives 0, which is too
// small for two bytes. Empty text is valid.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and lead bytes from 0xF8 up end here.
      return false;
    }
    // Refuses a character cut off at the end, and keeps the loop below from reading past the
    // buffer.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

namespace {

/// Length of the Unicode white-space character that starts (or ends) `t`, 0 when there is none.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const auto is = [&](std::string_view seq) { return t.starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  return 0;
}

// Tries suffixes of one to three bytes and accepts one when it is exactly a single white-space
// character. For a text ending in C2 A0, A0 alone does not match, but both bytes do, giving 2.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (space_at_front(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// The result points into the caller's text and must not outlive it. Text of nothing but white
// space comes back empty.
std::string_view trim(std::string_view text) {
  while (const auto n = space_at_front(text)) text.remove_prefix(n);
  while (const auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

// A lone "+" counts as having no digits, and a minus sign is a bad digit.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view digits, int radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(tr("maint.err.number_no_digits"));
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      d = 99;
    // Covers both non-alphanumeric bytes, marked 99, and digits too large for the radix, such as
    // 'a' (10) in decimal.
    if (d >= radix) {
      // Unprintable bytes are reported in hexadecimal, so they never reach the message raw.
      const auto b = static_cast<unsigned char>(c);
      return std::unexpected(b >= 0x20 && b < 0x7F ? tr("maint.err.number_bad_digit", {{"c", std::string(1, c)}})
                                                   : tr("maint.err.number_bad_byte", {{"b", fmt::format("{:02X}", b)}}));
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Testing after each digit keeps the 64-bit value from overflowing: 4294967295 passes,
    // 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::unexpected(tr("maint.err.number_too_large"));
  }
  return static_cast<std::uint32_t>(value);
}

// A leading zero does not mean octal: "010" is 10. A bare "0x" fails for lack of digits, and
// "+0x10" fails at the 'x', since the sign sends it to the decimal branch.
std::expected<std::uint32_t, std::string> parse_prefixed_u32(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parse_u32(text.substr(2), 16);
  return parse_u32(text, 10);
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  // Looked up on each call, so a logger registered later is picked up by the next call.
  if (auto named = spdlog::get(target)) return named;
  return spdlog::default_logger();
}

}  // namespace orv_maintain::firmware::detail
