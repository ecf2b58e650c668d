#include "scratch/document/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "orv_common/i18n.hpp"

namespace scratch::document {

namespace {

// ---------------------------------------------------------------------------------------------
// Document records as the reader sees them.

struct FieldValue {
  bool is_int = false;
  std::int64_t i = 0;
  double f = 0;
};

struct BlockDoc {
  BlockKind kind{};
  std::map<std::string, FieldValue> fields;
  std::vector<BlockDoc> body;
};

struct StackDoc {
  float x = 0;
  float y = 0;
  std::vector<BlockDoc> blocks;
};

struct Document {
  std::uint32_t version = 0;
  std::vector<StackDoc> stacks;
};

// ---------------------------------------------------------------------------------------------
// A strict JSON reader that decodes straight into the records above, so that each problem is
// reported where it occurs, with the texts the format promises. Internal errors are thrown as
// ReadError and turned into the error text at the edge.

struct ReadError {
  std::string message;
};

struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::Float: return fmt::format("floating point `{}`", n.f);
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Document document() {
    Document d;
    skip_ws();
    const auto c = peek();
    if (c == '{') {
      bool have_version = false, have_stacks = false;
      map([&](const std::string& key) {
        if (key == "version") {
          if (have_version) fail("duplicate field `version`");
          have_version = true;
          d.version = u32();
        } else if (key == "stacks") {
          if (have_stacks) fail("duplicate field `stacks`");
          have_stacks = true;
          seq([&] { d.stacks.push_back(stack()); });
        } else {
          ignore_value();
        }
      });
      if (!have_version) fail("missing field `version`");
    } else if (c == '[') {
      tuple("Document", 2, 1, [&](std::size_t i) {
        if (i == 0) d.version = u32();
        else seq([&] { d.stacks.push_back(stack()); });
      });
    } else {
      invalid_type("struct Document");
    }
    skip_ws();
    if (pos_ < s_.size()) fail("trailing characters");
    return d;
  }

 private:
  StackDoc stack() {
    StackDoc st;
    skip_ws();
    const auto c = peek();
    if (c == '{') {
      bool hx = false, hy = false, hb = false;
      map([&](const std::string& key) {
        if (key == "x") {
          if (hx) fail("duplicate field `x`");
          hx = true;
          st.x = f32();
        } else if (key == "y") {
          if (hy) fail("duplicate field `y`");
          hy = true;
          st.y = f32();
        } else if (key == "blocks") {
          if (hb) fail("duplicate field `blocks`");
          hb = true;
          seq([&] { st.blocks.push_back(block()); });
        } else {
          ignore_value();
        }
      });
      if (!hx) fail("missing field `x`");
      if (!hy) fail("missing field `y`");
      if (!hb) fail("missing field `blocks`");
    } else if (c == '[') {
      tuple("StackDoc", 3, 3, [&](std::size_t i) {
        if (i == 0) st.x = f32();
        else if (i == 1) st.y = f32();
        else seq([&] { st.blocks.push_back(block()); });
      });
    } else {
      invalid_type("struct StackDoc");
    }
    return st;
  }

  BlockDoc block() {
    // Refused early: a document of hundreds of thousands of blocks would hold the window for
    // seconds in the reader alone, and far longer in the editor.
    if (++blocks_ > kMaxBlocks) fail(fmt::format("more than {} blocks", kMaxBlocks));
    BlockDoc b;
    skip_ws();
    const auto c = peek();
    if (c == '{') {
      bool hk = false, hf = false, hb = false;
      map([&](const std::string& key) {
        if (key == "kind") {
          if (hk) fail("duplicate field `kind`");
          hk = true;
          b.kind = kind();
        } else if (key == "fields") {
          if (hf) fail("duplicate field `fields`");
          hf = true;
          fields(b.fields);
        } else if (key == "body") {
          if (hb) fail("duplicate field `body`");
          hb = true;
          seq([&] { b.body.push_back(block()); });
        } else {
          ignore_value();
        }
      });
      if (!hk) fail("missing field `kind`");
    } else if (c == '[') {
      tuple("BlockDoc", 3, 1, [&](std::size_t i) {
        if (i == 0) b.kind = kind();
        else if (i == 1) fields(b.fields);
        else seq([&] { b.body.push_back(block()); });
      });
    } else {
      invalid_type("struct BlockDoc");
    }
    return b;
  }

  BlockKind kind() {
    skip_ws();
    const auto c = peek();
    if (c == '"') return kind_named(string());
    if (c == '{') {
      // {"motion_start": null}: the unit variant as a one-key map.
      enter();
      ++pos_;
      skip_ws();
      if (!peek()) fail("EOF while parsing an object");
      if (peek() != '"') fail(peek() == '}' ? "expected value" : "key must be a string");
      const BlockKind k = kind_named(string());
      skip_ws();
      if (!peek()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`");
      ++pos_;
      skip_ws();
      if (peek() != 'n') invalid_type("unit variant");
      literal("null");
      skip_ws();
      if (!peek()) fail("EOF while parsing an object");
      if (peek() != '}') fail("expected `}`");
      ++pos_;
      leave();
      return k;
    }
    invalid_type("enum BlockKind");
  }

  BlockKind kind_named(const std::string& n) {
    if (const auto k = kind_from_name(n)) return *k;
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kBlockKindCount; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", name(static_cast<BlockKind>(i)));
    }
    fail(fmt::format("unknown variant `{}`, expected {}", n, expected));
  }

  void fields(std::map<std::string, FieldValue>& out) {
    skip_ws();
    if (peek() != '{') invalid_type("a map");
    map([&](const std::string& key) {
      skip_ws();
      const auto c = peek();
      FieldValue v;
      if (c == '-' || (c && *c >= '0' && *c <= '9')) {
        const JsonNumber n = number();
        switch (n.kind) {
          case JsonNumber::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              v.is_int = true;
              v.i = static_cast<std::int64_t>(n.u);
            } else {
              v.f = static_cast<double>(n.u);
            }
            break;
          case JsonNumber::Kind::Negative: v.is_int = true; v.i = n.i; break;
          case JsonNumber::Kind::Float: v.f = n.f; break;
        }
      } else {
        ignore_value();
        fail("data did not match any variant of untagged enum FieldValue");
      }
      out[key] = v;
    });
  }

  std::uint32_t u32() {
    skip_ws();
    const auto c = peek();
    if (!(c == '-' || (c && *c >= '0' && *c <= '9'))) invalid_type("u32");
    const std::size_t at = pos_;
    const JsonNumber n = number();
    if (n.kind == JsonNumber::Kind::Float) fail_at(at, fmt::format("invalid type: {}, expected u32", describe(n)));
    if (n.kind == JsonNumber::Kind::Negative || n.u > std::numeric_limits<std::uint32_t>::max())
      fail_at(at, fmt::format("invalid value: {}, expected u32", describe(n)));
    return static_cast<std::uint32_t>(n.u);
  }

  float f32() {
    skip_ws();
    const auto c = peek();
    if (!(c == '-' || (c && *c >= '0' && *c <= '9'))) invalid_type("f32");
    const JsonNumber n = number();
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: return static_cast<float>(n.u);
      case JsonNumber::Kind::Negative: return static_cast<float>(n.i);
      case JsonNumber::Kind::Float: return static_cast<float>(n.f);
    }
    return 0;
  }

  // --- structure ---------------------------------------------------------------------------

  void enter() {
    if (++depth_ > kMaxNesting) fail("recursion limit exceeded");
  }
  void leave() { --depth_; }

  /// An object; `on_key` reads (or skips) the value of each key.
  template <class F>
  void map(F&& on_key) {
    enter();
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      skip_ws();
      if (!peek()) fail("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string");
      const std::string key = string();
      skip_ws();
      if (!peek()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`");
      ++pos_;
      on_key(key);
      skip_ws();
      const auto c = peek();
      if (!c) fail("EOF while parsing an object");
      if (*c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') fail("trailing comma");
        continue;
      }
      if (*c == '}') {
        ++pos_;
        break;
      }
      fail("expected `,` or `}`");
    }
    leave();
  }

  /// An array; `on_item` reads each element.
  template <class F>
  void seq(F&& on_item) {
    skip_ws();
    if (peek() != '[') invalid_type("a sequence");
    enter();
    ++pos_;
    skip_ws();
    if (!peek()) fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      on_item();
      skip_ws();
      const auto c = peek();
      if (!c) fail("EOF while parsing a list");
      if (*c == ',') {
        ++pos_;
        skip_ws();
        if (!peek()) fail("EOF while parsing a list");
        if (peek() == ']') fail("trailing comma");
        continue;
      }
      if (*c == ']') {
        ++pos_;
        break;
      }
      fail("expected `,` or `]`");
    }
    leave();
  }

  /// A record written as the array of its values: at least `required` of at most `size`.
  template <class F>
  void tuple(std::string_view what, std::size_t size, std::size_t required, F&& on_item) {
    enter();
    ++pos_;  // '['
    std::size_t n = 0;
    skip_ws();
    if (!peek()) fail("EOF while parsing a list");
    if (peek() != ']') {
      for (;;) {
        if (n == size) fail("trailing characters");
        on_item(n);
        ++n;
        skip_ws();
        const auto c = peek();
        if (!c) fail("EOF while parsing a list");
        if (*c == ',') {
          ++pos_;
          skip_ws();
          if (!peek()) fail("EOF while parsing a list");
          if (peek() == ']') fail("trailing comma");
          continue;
        }
        if (*c == ']') break;
        fail("expected `,` or `]`");
      }
    }
    if (n < required)
      fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, what, size));
    ++pos_;  // ']'
    leave();
  }

  /// Skips any value, nesting counted.
  void ignore_value() {
    skip_ws();
    const auto c = peek();
    if (!c) fail("EOF while parsing a value");
    switch (*c) {
      case '{': map([&](const std::string&) { ignore_value(); }); return;
      case '[': seq([&] { ignore_value(); }); return;
      case '"': (void)string(); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case 'n': literal("null"); return;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          (void)number();
          return;
        }
        fail("expected value");
    }
  }

  /// Fails with "invalid type: <what is here>, expected <expected>"; a malformed value reports
  /// its own syntax error instead.
  [[noreturn]] void invalid_type(std::string_view expected) {
    skip_ws();
    const std::size_t at = pos_;
    const auto c = peek();
    if (!c) fail("EOF while parsing a value");
    std::string what;
    switch (*c) {
      case '{': what = "map"; break;
      case '[': what = "sequence"; break;
      case '"': what = fmt::format("string \"{}\"", string()); break;
      case 't': literal("true"); what = "boolean `true`"; break;
      case 'f': literal("false"); what = "boolean `false`"; break;
      case 'n': literal("null"); what = "null"; break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          what = describe(number());
          break;
        }
        fail("expected value");
    }
    fail_at(at, fmt::format("invalid type: {}, expected {}", what, expected));
  }

  // --- tokens ------------------------------------------------------------------------------

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  std::optional<char> peek() const {
    if (pos_ >= s_.size()) return std::nullopt;
    return s_[pos_];
  }

  void literal(std::string_view word) {
    for (const char w : word) {
      if (pos_ >= s_.size()) fail("EOF while parsing a value");
      if (s_[pos_] != w) fail("expected ident");
      ++pos_;
    }
  }

  JsonNumber number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) fail("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    JsonNumber n;
    if (!is_float) {
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t u = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (r.ec == std::errc{}) {
        if (!negative) {
          n.kind = JsonNumber::Kind::Unsigned;
          n.u = u;
          return n;
        }
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = JsonNumber::Kind::Negative;
          n.i = static_cast<std::int64_t>(0 - u);
          return n;
        }
      }
      // Beyond the 64-bit integers: read as a float, like any other number.
    }
    n.kind = JsonNumber::Kind::Float;
    n.f = to_double(text, start);
    return n;
  }

  double to_double(std::string_view text, std::size_t at) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc{}) return d;
    // Out of range: tell overflow from underflow by the decimal magnitude of the text.
    const bool negative = text.front() == '-';
    long long magnitude = 0;  // position of the leading significant digit relative to the point
    bool seen_digit = false, after_point = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    std::size_t i = negative ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char ch = text[i];
      if (ch == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) {
        if (seen_digit || ch != '0') {
          seen_digit = true;
          ++int_digits;
        }
      } else if (!seen_digit) {
        if (ch == '0') ++leading_frac_zeros;
        else seen_digit = true;
      }
    }
    long long exp = 0;
    if (i < text.size()) {
      std::string_view e = text.substr(i + 1);
      const bool eneg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      for (const char ch : e) exp = std::min<long long>(exp * 10 + (ch - '0'), 1'000'000'000);
      if (eneg) exp = -exp;
    }
    magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
    if (seen_digit && magnitude > 0) fail_at(at, "number out of range");
    return negative ? -0.0 : 0.0;
  }

  std::string string() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      const auto ch = static_cast<unsigned char>(s_[pos_]);
      if (ch == '"') {
        ++pos_;
        return out;
      }
      if (ch == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail("EOF while parsing a string");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                fail("lone leading surrogate in hex escape");
              pos_ += 2;
              const std::uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("invalid unicode code point");
            }
            append_utf8(out, cp);
            break;
          }
          default: --pos_; fail("invalid escape");
        }
        continue;
      }
      if (ch < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (ch < 0x80) {
        out += static_cast<char>(ch);
        ++pos_;
        continue;
      }
      const std::size_t len = utf8_length(pos_);
      if (len == 0) fail("invalid unicode code point");
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      const char h = s_[pos_];
      int d = -1;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      if (d < 0) fail("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  /// Length of the well-formed UTF-8 sequence at `at`, 0 when it is not one.
  std::size_t utf8_length(std::size_t at) const {
    const auto b = [&](std::size_t k) -> unsigned { return at + k < s_.size() ? static_cast<unsigned char>(s_[at + k]) : 0u; };
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    const unsigned c0 = b(0);
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c0 == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c0 == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c0 == 0xF0 && b(1) < 0x90) return 0;
      if (c0 == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  [[noreturn]] void fail(std::string_view message) const { fail_at(pos_, message); }

  [[noreturn]] void fail_at(std::size_t at, std::string_view message) const {
    at = std::min(at, s_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    const std::size_t column = at - line_start + (at < s_.size() ? 1 : 0);
    throw ReadError{fmt::format("{} at line {} column {}", message, line, column)};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t blocks_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Building the workspace.

void build_chain(Workspace& ws, const std::vector<BlockDoc>& docs, std::optional<BlockId> parent, LinkKind link,
                 std::optional<BlockId>& first) {
  std::optional<BlockId> prev;
  for (const BlockDoc& d : docs) {
    const BlockId id = ws.spawn_block(d.kind);
    {
      Block& b = *ws.block_mut(id);
      for (const auto& [key, value] : d.fields) {
        const auto k = field_key(d.kind, key);
        if (!k) continue;
        b.fields.insert_or_assign(std::string(*k), value.is_int ? static_cast<double>(value.i) : value.f);
      }
      if (prev) {
        b.parent = *prev;
        b.link = LinkKind::Next;
      } else if (parent) {
        b.parent = *parent;
        b.link = link;
      } else {
        b.link = LinkKind::None;
      }
    }
    if (prev) ws.block_mut(*prev)->next = id;
    else first = id;
    std::optional<BlockId> body;
    build_chain(ws, d.body, id, LinkKind::Body, body);
    if (body) ws.block_mut(id)->body = body;
    prev = id;
  }
}

}  // namespace

std::expected<LoadedDocument, std::string> from_json(std::string_view text) {
  Document doc;
  try {
    doc = Reader(text).document();
  } catch (const ReadError& e) {
    return std::unexpected(e.message);
  }
  if (doc.version != 1 && doc.version != 2) return std::unexpected(tr("scratch.err.version", {{"version", std::to_string(doc.version)}}));
  LoadedDocument out;
  out.version = doc.version;
  for (const StackDoc& s : doc.stacks) {
    std::optional<BlockId> first;
    build_chain(out.workspace, s.blocks, std::nullopt, LinkKind::None, first);
    if (first) out.workspace.add_stack(*first, s.x, s.y);
  }
  return out;
}

}  // namespace scratch::document
