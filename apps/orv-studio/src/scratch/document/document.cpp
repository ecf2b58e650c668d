#include "scratch/document/document.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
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
// The JSON text is parsed by nlohmann-json's event (SAX) parser; this layer decodes the events
// straight into the records above and gives every problem the document's own text, at the place
// it occurs ("missing field `y` at line 3 column 5"). Events arrive in text order, so the first
// problem in the text is the one reported, whether the library or this layer finds it.

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A value the library handed over whole.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String } type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;

  bool is_number() const { return type == Type::Unsigned || type == Type::Negative || type == Type::Float; }
  std::string describe() const {
    switch (type) {
      case Type::Null: return "null";
      case Type::Bool: return b ? "boolean `true`" : "boolean `false`";
      case Type::Unsigned: return fmt::format("integer `{}`", u);
      case Type::Negative: return fmt::format("integer `{}`", i);
      case Type::Float: return fmt::format("floating point `{}`", f);
      case Type::String: return fmt::format("string \"{}\"", s);
    }
    return {};
  }
};

/// What the value at the current place must be; the names are those the messages use.
enum class Slot : std::uint8_t { Document, U32, F32, Stacks, Blocks, Stack, Block, Kind, Unit, Fields, Field, Skip, Extra };

const char* expected_name(Slot slot) {
  switch (slot) {
    case Slot::Document: return "struct Document";
    case Slot::U32: return "u32";
    case Slot::F32: return "f32";
    case Slot::Stacks:
    case Slot::Blocks: return "a sequence";
    case Slot::Stack: return "struct StackDoc";
    case Slot::Block: return "struct BlockDoc";
    case Slot::Kind: return "enum BlockKind";
    case Slot::Unit: return "unit variant";
    case Slot::Fields: return "a map";
    case Slot::Field:
    case Slot::Skip:
    case Slot::Extra: break;
  }
  return "";
}

/// An open array or object.
struct Frame {
  enum class Kind : std::uint8_t {
    DocMap, DocTuple, StackMap, StackTuple, BlockMap, BlockTuple,  // records, as objects or arrays of values
    KindMap,                                                       // {"motion_start": null}
    Fields, Stacks, Blocks,
    Skip,      // a value of a key the format does not define
    BadField,  // an array or object given as a field value: read through, then refused
  } kind = Kind::Skip;
  bool is_map = false;
  std::size_t items = 0;  // values read (arrays); KindMap: 1 once its key is read
  unsigned seen = 0;      // records: bit k for the record's k-th key
  int key = -1;           // records: the current key's place in the record, -1 for an undefined one
  std::string field;      // Fields: the current field name
  StackDoc* stack = nullptr;
  BlockDoc* block = nullptr;
  std::vector<BlockDoc>* blocks = nullptr;
};

constexpr const char* kDocKeys[] = {"version", "stacks"};
constexpr const char* kStackKeys[] = {"x", "y", "blocks"};
constexpr const char* kBlockKeys[] = {"kind", "fields", "body"};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<Document, std::string> read() {
    // The library skips a byte-order mark; the format has none.
    if (s_.starts_with("\xEF\xBB\xBF")) return std::unexpected(text_at(0, "expected value"));
    const bool ok = nlohmann::json::sax_parse(s_.begin(), s_.end(), this);
    if (ok) {
      // The library also ends the text at a NUL byte; whatever follows the document is refused.
      std::size_t p = cursor_;
      while (p < s_.size() && is_ws(s_[p])) ++p;
      if (p < s_.size()) fail_at(p, "trailing characters");
    }
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(doc_);
  }

  // --- the library's events ------------------------------------------------------------------

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.type = Scalar::Type::Bool;
    s.b = v;
    return scalar(std::move(s));
  }
  bool number_integer(std::int64_t v) {  // any number written with '-'
    Scalar s;
    s.type = Scalar::Type::Negative;
    s.i = v;
    return scalar(std::move(s));
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s;
    s.type = Scalar::Type::Unsigned;
    s.u = v;
    return scalar(std::move(s));
  }
  bool number_float(double v, const std::string&) {
    Scalar s;
    s.type = Scalar::Type::Float;
    s.f = v;
    return scalar(std::move(s));
  }
  bool string(std::string& v) {
    Scalar s;
    s.type = Scalar::Type::String;
    s.s = std::move(v);
    return scalar(std::move(s));
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // not in JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e);

 private:
  bool scalar(Scalar v);
  bool open(bool is_map);
  bool close();
  /// Checks owed before any value here: a repeated key, one value too many, the block cap.
  bool before_value(std::size_t at);
  /// After a value of the top frame (or the document) ended.
  void completed();
  Slot slot() const;
  bool kind_named(const std::string& n, std::size_t at, BlockKind& out);
  bool store(const Scalar& v, std::size_t at, std::size_t end);

  /// The start of the next token: whitespace and the separators the library has checked skipped.
  std::size_t token_start() const {
    std::size_t p = cursor_;
    for (;;) {
      while (p < s_.size() && is_ws(s_[p])) ++p;
      if (p < s_.size() && (s_[p] == ':' || s_[p] == ',')) {
        ++p;
        continue;
      }
      return p;
    }
  }
  /// The end of the well-formed token at `p`.
  std::size_t token_end(std::size_t p) const;
  std::size_t skip_ws(std::size_t p) const {
    while (p < s_.size() && is_ws(s_[p])) ++p;
    return p;
  }

  // Problems of the JSON text itself, named as the document's reader names them.
  bool key_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e);
  bool value_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e);
  bool string_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e);

  bool fail_at(std::size_t at, std::string_view message) {
    if (!error_) error_ = text_at(at, message);
    return false;
  }
  std::string text_at(std::size_t at, std::string_view message) const {
    at = std::min(at, s_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    const std::size_t column = at - line_start + (at < s_.size() ? 1 : 0);
    return fmt::format("{} at line {} column {}", message, line, column);
  }

  enum class Last : std::uint8_t { Nothing, Open, Key, Value };

  std::string_view s_;
  Document doc_;
  std::vector<Frame> frames_;
  std::size_t cursor_ = 0;  // just past the last token an event was for
  Last last_ = Last::Nothing;
  bool done_ = false;                   // the document's value has ended
  std::optional<std::string> pending_;  // a repeated key, reported at its value
  std::size_t pending_after_ = 0;       // the end of that key
  std::size_t blocks_ = 0;
  std::optional<std::string> error_;
};

std::size_t Reader::token_end(std::size_t p) const {
  const char c = s_[p];
  if (c == '{' || c == '}' || c == '[' || c == ']') return p + 1;
  if (c == 't' || c == 'n') return p + 4;
  if (c == 'f') return p + 5;
  if (c == '"') {
    std::size_t i = p + 1;
    while (s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const auto digits = [&](std::size_t i) {
    while (i < s_.size() && is_digit(s_[i])) ++i;
    return i;
  };
  std::size_t i = p;
  if (s_[i] == '-') ++i;
  i = s_[i] == '0' ? i + 1 : digits(i);
  if (i < s_.size() && s_[i] == '.') i = digits(i + 1);
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
    i = digits(i);
  }
  return i;
}

Slot Reader::slot() const {
  if (frames_.empty()) return Slot::Document;
  const Frame& f = frames_.back();
  const auto by_place = [&](std::size_t place, std::initializer_list<Slot> slots, Slot beyond) {
    return place < slots.size() ? slots.begin()[place] : beyond;
  };
  const std::size_t key = f.key < 0 ? 99 : static_cast<std::size_t>(f.key);
  switch (f.kind) {
    case Frame::Kind::DocMap: return by_place(key, {Slot::U32, Slot::Stacks}, Slot::Skip);
    case Frame::Kind::DocTuple: return by_place(f.items, {Slot::U32, Slot::Stacks}, Slot::Extra);
    case Frame::Kind::StackMap: return by_place(key, {Slot::F32, Slot::F32, Slot::Blocks}, Slot::Skip);
    case Frame::Kind::StackTuple: return by_place(f.items, {Slot::F32, Slot::F32, Slot::Blocks}, Slot::Extra);
    case Frame::Kind::BlockMap: return by_place(key, {Slot::Kind, Slot::Fields, Slot::Blocks}, Slot::Skip);
    case Frame::Kind::BlockTuple: return by_place(f.items, {Slot::Kind, Slot::Fields, Slot::Blocks}, Slot::Extra);
    case Frame::Kind::KindMap: return Slot::Unit;
    case Frame::Kind::Fields: return Slot::Field;
    case Frame::Kind::Stacks: return Slot::Stack;
    case Frame::Kind::Blocks: return Slot::Block;
    case Frame::Kind::Skip:
    case Frame::Kind::BadField: return Slot::Skip;
  }
  return Slot::Skip;
}

bool Reader::before_value(std::size_t at) {
  if (pending_) {
    // Right after the key's colon, where the repeated key became known.
    return fail_at(skip_ws(pending_after_) + 1, *pending_);
  }
  const Slot here = slot();
  if (here == Slot::Extra) return fail_at(at, "trailing characters");
  // Refused early: a document of hundreds of thousands of blocks would hold the window for
  // seconds in the reader alone, and far longer in the editor.
  if (here == Slot::Block && ++blocks_ > kMaxBlocks) return fail_at(at, fmt::format("more than {} blocks", kMaxBlocks));
  return true;
}

void Reader::completed() {
  last_ = Last::Value;
  if (frames_.empty()) {
    done_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (f.is_map) {
    if (f.key >= 0) f.seen |= 1u << f.key;
  } else {
    ++f.items;
  }
}

bool Reader::kind_named(const std::string& n, std::size_t at, BlockKind& out) {
  if (const auto k = kind_from_name(n)) {
    out = *k;
    return true;
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kBlockKindCount; ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", name(static_cast<BlockKind>(i)));
  }
  return fail_at(at, fmt::format("unknown variant `{}`, expected {}", n, expected));
}

bool Reader::scalar(Scalar v) {
  const std::size_t at = token_start();
  const std::size_t end = token_end(at);
  cursor_ = end;
  if (!before_value(at)) return false;
  // "02": the library reads 0, then 2.
  if (v.is_number() && end < s_.size() && is_digit(s_[end])) return fail_at(end, "invalid number");
  if (!store(v, at, end)) return false;
  completed();
  return true;
}

bool Reader::store(const Scalar& v, std::size_t at, std::size_t end) {
  const Slot here = slot();
  const auto invalid_type = [&] {
    return fail_at(at, fmt::format("invalid type: {}, expected {}", v.describe(), expected_name(here)));
  };
  Frame* f = frames_.empty() ? nullptr : &frames_.back();
  switch (here) {
    case Slot::U32:
      if (v.type == Scalar::Type::Float) return invalid_type();
      if (v.type == Scalar::Type::Negative || (v.type == Scalar::Type::Unsigned && v.u > std::numeric_limits<std::uint32_t>::max()))
        return fail_at(at, fmt::format("invalid value: {}, expected u32", v.describe()));
      if (v.type != Scalar::Type::Unsigned) return invalid_type();
      doc_.version = static_cast<std::uint32_t>(v.u);
      return true;
    case Slot::F32: {
      if (!v.is_number()) return invalid_type();
      const float x = v.type == Scalar::Type::Unsigned   ? static_cast<float>(v.u)
                      : v.type == Scalar::Type::Negative ? static_cast<float>(v.i)
                                                         : static_cast<float>(v.f);
      const std::size_t place = f->is_map ? static_cast<std::size_t>(f->key) : f->items;
      (place == 0 ? f->stack->x : f->stack->y) = x;
      return true;
    }
    case Slot::Kind:
      if (v.type != Scalar::Type::String) return invalid_type();
      return kind_named(v.s, end, f->block->kind);
    case Slot::Unit:
      return v.type == Scalar::Type::Null || invalid_type();
    case Slot::Field: {
      if (!v.is_number()) return fail_at(end, "data did not match any variant of untagged enum FieldValue");
      FieldValue fv;
      if (v.type == Scalar::Type::Negative) {
        fv.is_int = true;
        fv.i = v.i;
      } else if (v.type == Scalar::Type::Unsigned && v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fv.is_int = true;
        fv.i = static_cast<std::int64_t>(v.u);
      } else {
        fv.f = v.type == Scalar::Type::Unsigned ? static_cast<double>(v.u) : v.f;
      }
      f->block->fields[f->field] = fv;  // a repeated field name: the later value wins
      return true;
    }
    case Slot::Skip: return true;
    case Slot::Document:
    case Slot::Stacks:
    case Slot::Blocks:
    case Slot::Stack:
    case Slot::Block:
    case Slot::Fields: return invalid_type();
    case Slot::Extra: break;  // refused in before_value
  }
  return false;
}

bool Reader::open(bool is_map) {
  const std::size_t at = token_start();
  cursor_ = at + 1;
  if (!before_value(at)) return false;
  const Slot here = slot();
  Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  Frame f;
  f.is_map = is_map;
  switch (here) {
    case Slot::Document: f.kind = is_map ? Frame::Kind::DocMap : Frame::Kind::DocTuple; break;
    case Slot::Stack:
      f.kind = is_map ? Frame::Kind::StackMap : Frame::Kind::StackTuple;
      f.stack = &doc_.stacks.emplace_back();
      break;
    case Slot::Block:
      f.kind = is_map ? Frame::Kind::BlockMap : Frame::Kind::BlockTuple;
      f.block = &parent->blocks->emplace_back();
      break;
    case Slot::Stacks: f.kind = Frame::Kind::Stacks; break;
    case Slot::Blocks:
      f.kind = Frame::Kind::Blocks;
      f.blocks = parent->stack ? &parent->stack->blocks : &parent->block->body;
      break;
    case Slot::Kind:
      f.kind = Frame::Kind::KindMap;
      f.block = parent->block;
      break;
    case Slot::Fields:
      f.kind = Frame::Kind::Fields;
      f.block = parent->block;
      break;
    case Slot::Field: f.kind = Frame::Kind::BadField; break;
    case Slot::Skip: f.kind = Frame::Kind::Skip; break;
    case Slot::U32:
    case Slot::F32:
    case Slot::Unit:
    case Slot::Extra: break;
  }
  const bool fits = here == Slot::Document || here == Slot::Stack || here == Slot::Block || here == Slot::Field ||
                    here == Slot::Skip || (is_map ? (here == Slot::Kind || here == Slot::Fields)
                                                  : (here == Slot::Stacks || here == Slot::Blocks));
  if (!fits)
    return fail_at(at, fmt::format("invalid type: {}, expected {}", is_map ? "map" : "sequence", expected_name(here)));
  if (frames_.size() + 1 > static_cast<std::size_t>(kMaxNesting)) return fail_at(at, "recursion limit exceeded");
  frames_.push_back(std::move(f));
  last_ = Last::Open;
  return true;
}

bool Reader::key(std::string& k) {
  const std::size_t before = cursor_;
  const std::size_t at = token_start();
  cursor_ = token_end(at);
  last_ = Last::Key;
  Frame& f = frames_.back();
  const auto record_key = [&](std::span<const char* const> names) {
    f.key = -1;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (k == names[i]) f.key = static_cast<int>(i);
    if (f.key >= 0 && (f.seen & (1u << f.key))) {
      pending_ = fmt::format("duplicate field `{}`", k);
      pending_after_ = cursor_;
    }
  };
  switch (f.kind) {
    case Frame::Kind::DocMap: record_key(kDocKeys); break;
    case Frame::Kind::StackMap: record_key(kStackKeys); break;
    case Frame::Kind::BlockMap: record_key(kBlockKeys); break;
    case Frame::Kind::KindMap:
      // One key only: a comma after its value is already wrong.
      if (f.items) return fail_at(skip_ws(before), "expected `}`");
      f.items = 1;
      return kind_named(k, cursor_, f.block->kind);
    case Frame::Kind::Fields: f.field = std::move(k); break;
    default: break;
  }
  return true;
}

bool Reader::close() {
  const std::size_t at = token_start();
  cursor_ = at + 1;
  const Frame& f = frames_.back();
  const auto missing = [&](std::span<const char* const> names, std::size_t required) {
    for (std::size_t i = 0; i < required; ++i)
      if (!(f.seen & (1u << i))) return fail_at(cursor_, fmt::format("missing field `{}`", names[i]));
    return true;
  };
  const auto length = [&](const char* what, std::size_t size, std::size_t required) {
    return f.items >= required ||
           fail_at(at, fmt::format("invalid length {}, expected struct {} with {} elements", f.items, what, size));
  };
  bool ok = true;
  switch (f.kind) {
    case Frame::Kind::DocMap: ok = missing(kDocKeys, 1); break;
    case Frame::Kind::StackMap: ok = missing(kStackKeys, 3); break;
    case Frame::Kind::BlockMap: ok = missing(kBlockKeys, 1); break;
    case Frame::Kind::DocTuple: ok = length("Document", 2, 1); break;
    case Frame::Kind::StackTuple: ok = length("StackDoc", 3, 3); break;
    case Frame::Kind::BlockTuple: ok = length("BlockDoc", 3, 1); break;
    case Frame::Kind::KindMap: ok = f.items || fail_at(at, "expected value"); break;
    case Frame::Kind::BadField: ok = fail_at(cursor_, "data did not match any variant of untagged enum FieldValue"); break;
    default: break;
  }
  if (!ok) return false;
  frames_.pop_back();
  completed();
  return true;
}

// --- problems of the text ----------------------------------------------------------------------

bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
  // The library counts the character it stopped at (the end of the text as one more).
  const std::size_t q = std::min(position > 0 ? position - 1 : 0, s_.size());
  const std::size_t n = s_.size();
  std::size_t p = skip_ws(cursor_);
  if (frames_.empty()) {
    if (done_) return fail_at(p, "trailing characters");
    return value_problem(p, q, e);
  }
  const Frame& f = frames_.back();
  if (last_ == Last::Open) {
    if (f.is_map) return key_problem(p, q, e);
    if (p == n) return fail_at(p, "EOF while parsing a list");
    return value_problem(p, q, e);
  }
  if (last_ == Last::Key) {
    if (p == n) return fail_at(p, "EOF while parsing an object");
    if (s_[p] != ':') return fail_at(p, "expected `:`");
    return value_problem(skip_ws(p + 1), q, e);
  }
  // After a value.
  if (f.is_map) {
    if (p == n) return fail_at(p, "EOF while parsing an object");
    if (f.kind == Frame::Kind::KindMap) return fail_at(p, "expected `}`");
    if (s_[p] != ',') return fail_at(p, "expected `,` or `}`");
    p = skip_ws(p + 1);
    if (p < n && s_[p] == '}') return fail_at(p, "trailing comma");
    return key_problem(p, q, e);
  }
  if (p == n) return fail_at(p, "EOF while parsing a list");
  if (s_[p] != ',') return fail_at(p, "expected `,` or `]`");
  p = skip_ws(p + 1);
  if (p == n) return fail_at(p, "EOF while parsing a list");
  if (s_[p] == ']') return fail_at(p, "trailing comma");
  return value_problem(p, q, e);
}

bool Reader::key_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e) {
  if (p == s_.size()) return fail_at(p, "EOF while parsing an object");
  if (s_[p] != '"') return fail_at(p, "key must be a string");
  return string_problem(p, q, e);
}

bool Reader::value_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e) {
  if (!before_value(p)) return false;
  if (p == s_.size()) return fail_at(p, "EOF while parsing a value");
  const char c = s_[p];
  if (c == '"') return string_problem(p, q, e);
  if (c == '-' || is_digit(c)) {
    if (e.id == 406) return fail_at(p, "number out of range");  // beyond a double
    return fail_at(q, q == s_.size() ? "EOF while parsing a value" : "invalid number");
  }
  if (c == 't' || c == 'f' || c == 'n') return fail_at(q, q == s_.size() ? "EOF while parsing a value" : "expected ident");
  return fail_at(p, "expected value");
}

bool Reader::string_problem(std::size_t p, std::size_t q, const nlohmann::json::exception& e) {
  // The library's own words come before the text it read, which may hold anything.
  std::string_view what = e.what();
  what = what.substr(0, what.find("; last read: '"));
  const bool eof = q == s_.size();
  if (what.find("control character") != std::string_view::npos)
    return fail_at(q, "control character (\\u0000-\\u001F) found while parsing a string");
  if (what.find("ill-formed UTF-8") != std::string_view::npos) {
    // The library stops at the byte that breaks the sequence; the sequence starts at its lead byte.
    std::size_t j = q;
    while (j > p + 1 && j + 3 > q && (static_cast<unsigned char>(s_[j - 1]) & 0xC0) == 0x80) --j;
    std::size_t lead = q;
    if (j > p + 1) {
      const auto c = static_cast<unsigned char>(s_[j - 1]);
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c >= 0xC2 && c <= 0xF4 && j - 1 + len > q) lead = j - 1;
    }
    return fail_at(lead, "invalid unicode code point");
  }
  if (what.find("must be followed by U+DC00") != std::string_view::npos) {
    // After "\uD8xx": no "\u" (at it), a backslash without u (at the backslash), or a second
    // escape outside the low surrogates (just after it).
    std::size_t at = q;
    if (q > 0 && s_[q - 1] == '\\') at = q - 1;
    else if (q >= 5 && s_[q - 5] == '\\' && s_[q - 4] == 'u') at = q + 1;
    return fail_at(at, "lone leading surrogate in hex escape");
  }
  if (what.find("must follow U+D800") != std::string_view::npos) return fail_at(q + 1, "invalid unicode code point");
  if (eof) return fail_at(q, "EOF while parsing a string");
  return fail_at(q, "invalid escape");  // a character after the backslash, or in the four hex digits
}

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
  auto doc = Reader(text).read();
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->version != 1 && doc->version != 2) return std::unexpected(tr("scratch.err.version", {{"version", std::to_string(doc->version)}}));
  LoadedDocument out;
  out.version = doc->version;
  for (const StackDoc& s : doc->stacks) {
    std::optional<BlockId> first;
    build_chain(out.workspace, s.blocks, std::nullopt, LinkKind::None, first);
    if (first) out.workspace.add_stack(*first, s.x, s.y);
  }
  return out;
}

}  // namespace scratch::document
