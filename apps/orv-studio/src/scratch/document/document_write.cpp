/*
 * Turns a workspace into indented JSON text, and numbers into their shortest round-trip decimals.
 * to_pretty_json builds a Writer for one call; document() takes the stacks in order, chain()
 * follows next links, and block() goes back into chain() for a body. They append to one string and
 * draw on one block budget. Size and nesting are checked once the text is complete, so the caller
 * gets either the whole text or a message.
 */
#include "scratch/document/document.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace scratch::document {

namespace {

/// A name as a JSON string: the library's escaping, which leaves the kinds' plain identifiers as
/// they are.
std::string json_string(std::string_view name) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3), turns NaN into 0 and clamps what
// int64 cannot hold.
std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // This is 2^63, one above the int64 maximum, which a double cannot hold exactly. Casting a value
  // outside the range would be undefined behaviour, so both ends are cut off first.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

class Writer {
 public:
  explicit Writer(const Workspace& ws) : ws_(ws), budget_(ws.blocks().size()) {}

  std::expected<std::string, std::string> document() {
    out_ += "{\n";
    line(1, "\"version\": " + std::to_string(kDocumentVersion) + ",\n");
    const auto& stacks = ws_.stacks();
    if (stacks.empty()) {
      line(1, "\"stacks\": []\n");
    } else {
      line(1, "\"stacks\": [\n");
      for (std::size_t i = 0; i < stacks.size(); ++i) {
        line(2, "{\n");
        line(3, "\"x\": " + f32_text(stacks[i].x) + ",\n");
        line(3, "\"y\": " + f32_text(stacks[i].y) + ",\n");
        out_ += indent(3) + "\"blocks\": ";
        chain(stacks[i].root, 3);
        out_ += "\n";
        line(2, i + 1 < stacks.size() ? "},\n" : "}\n");
      }
      line(1, "]\n");
    }
    out_ += "}\n";
    // The reader's limits, so that every saved document opens again.
    if (written_ > kMaxBlocks)
      return std::unexpected(fmt::format("the program has {} blocks; a document holds at most {}", written_, kMaxBlocks));
    // Each C-block inside another adds two levels, its body array and the block object in it.
    if (const int depth = nesting(out_); depth > kMaxNesting)
      return std::unexpected(fmt::format("C-blocks nested too deeply: the document would nest {} levels, at most {} "
                                         "open again",
                                         depth, kMaxNesting));
    return std::move(out_);
  }

 private:
  /// The deepest nesting of arrays and objects. Brackets inside strings are text, not nesting.
  static int nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        deepest = std::max(deepest, ++depth);
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    return deepest;
  }
  static std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }
  void line(int level, std::string_view text) {
    out_ += indent(level);
    out_ += text;
  }
  // JSON has no NaN or infinity, and shortest_text needs a finite value.
  static std::string f32_text(float v) { return std::isfinite(v) ? format_f32(v) : "null"; }
  static std::string f64_text(double v) { return std::isfinite(v) ? format_f64(v) : "null"; }

  /// The blocks of the chain from `first`, as an array whose opening bracket continues the
  /// current line; no line feed after the closing bracket.
  void chain(std::optional<BlockId> first, int level) {
    std::vector<const Block*> blocks;
    // A missing id ends the chain, and the shared budget ends a loop of next links. The blocks are
    // gathered first so that the last one is known and gets no comma.
    for (std::optional<BlockId> cur = first; cur && budget_ > 0;) {
      const Block* b = ws_.find_block(*cur);
      if (!b) break;
      --budget_;
      ++written_;
      blocks.push_back(b);
      cur = b->next;
    }
    if (blocks.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      block(*blocks[i], level + 1);
      out_ += i + 1 < blocks.size() ? ",\n" : "\n";
    }
    line(level, "]");
  }

  void block(const Block& b, int level) {
    line(level, "{\n");
    out_ += indent(level + 1) + "\"kind\": " + json_string(name(b.kind));
    if (!b.fields.empty()) {
      out_ += ",\n";
      line(level + 1, "\"fields\": {\n");
      std::size_t i = 0;
      for (const auto& [key, value] : b.fields) {
        out_ += indent(level + 2) + json_string(key) + ": ";
        // A decimal field keeps its fraction part, as in 1.0, while an integer field is rounded
        // and written as 1.
        out_ += field_is_decimal(b.kind, key, b.fields) ? f64_text(value) : std::to_string(round_i64(value));
        out_ += ++i < b.fields.size() ? ",\n" : "\n";
      }
      line(level + 1, "}");
    }
    if (b.body && ws_.find_block(*b.body)) {
      out_ += ",\n";
      out_ += indent(level + 1) + "\"body\": ";
      chain(b.body, level + 1);
    }
    out_ += "\n";
    line(level, "}");
  }

  const Workspace& ws_;
  std::size_t budget_;  // every block is written at most once, whatever its links say
  std::size_t written_ = 0;
  std::string out_;
};

/// The shortest text that reads back to the same value of the type (float or double).
template <class T>
std::string shortest_text(T v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly: 150000 becomes
  // 1.5e+05.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp10 = 0;
  // from_chars accepts no plus sign, so it is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // 150000 has digits 15, exp10 5, kk 6 and k 4: four zeros are added, giving 150000.0. From 10^13
  // on, kk is at least 14 and the exponent form is used.
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    // 158.32031 has kk 3, so the point goes after the third digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.05 has kk -1, so one zero follows the point. 0.000001 has kk -5 and is still written this
    // way; 1e-7 has kk -6 and is not.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Works on the float itself: 158.32031f widened to double would print as 158.3203125.
std::string format_f32(float v) { return shortest_text(v); }

std::string format_f64(double v) { return shortest_text(v); }

std::expected<std::string, std::string> to_pretty_json(const Workspace& workspace) {
  return Writer(workspace).document();
}

}  // namespace scratch::document
