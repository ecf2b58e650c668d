/*
 * Checks that block workspaces survive the trip to JSON text and back, and that the reader refuses
 * bad input with exact messages. Most tests build a Workspace or a literal text, pass it through
 * to_pretty_json or from_json by way of the small helpers at the top, and compare text, fields or
 * links. Blocks get new ids in reading order when a text is loaded, so tests look them up by
 * number. Round trips are judged by writing the loaded workspace again and comparing the two
 * texts. The tests share no workspace; the integer test also goes through files in the temporary
 * directory.
 */
#include "scratch/document/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace scratch::document;

namespace {

// A failed write is recorded without stopping the test, and the empty string returned then lets
// the caller's comparison run instead of reaching into a missing value.
std::string write(const Workspace& ws) {
  auto t = to_pretty_json(ws);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// The error text is streamed only when the check fails, so error() is not asked of a result that
// holds a document. After a failure the caller goes on with a default LoadedDocument, and on
// success the workspace is moved out rather than copied.
LoadedDocument read(std::string_view text) {
  auto r = from_json(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) return {};
  return std::move(*r);
}

// The mirror of read: a text that loads by mistake is recorded as a failure with the text itself,
// and yields an empty string.
std::string read_error(std::string_view text) {
  auto r = from_json(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

/// A one-stack workspace holding a single block of `kind` with `fields` set over its defaults.
Workspace one_block(BlockKind kind, const Fields& fields) {
  Workspace ws;
  const BlockId id = ws.spawn_block(kind);
  // Indexing inserts names the kind does not have, so tests can plant fields that no palette
  // default would hold, such as one with a quote in its name.
  for (const auto& [k, v] : fields) ws.block_mut(id)->fields[k] = v;
  ws.add_stack(id, 0, 0);
  return ws;
}

/// The text of the "fields" object of the only block, one "name": value per entry, joined by " ".
std::string written_fields(const Workspace& ws) {
  // Works on the text line by line instead of parsing it, so that the exact spelling of a number
  // (2.0 against 2) stays visible. The 11 skipped characters are the length of "fields": { with
  // its quotes, and the first } after it ends the object, so a field name must not hold a closing
  // brace. Lines reading "target": 24831, and "value": 300.0 come out joined as "target": 24831
  // "value": 300.0.
  const std::string t = write(ws);
  const auto open = t.find("\"fields\": {");
  if (open == std::string::npos) return "";
  const auto close = t.find('}', open);
  std::string inner = t.substr(open + 11, close - open - 11), out;
  std::size_t i = 0;
  while (i < inner.size()) {
    const auto nl = inner.find('\n', i);
    // When no newline is left, nl is npos and the length becomes huge; substr cuts it to the end
    // of the text, and the break below ends the loop. A line of blanks is erased whole, because
    // find_first_not_of then gives npos as the count.
    std::string l = inner.substr(i, nl - i);
    l.erase(0, l.find_first_not_of(' '));
    if (!l.empty() && l.back() == ',') l.pop_back();
    if (!l.empty()) out += (out.empty() ? "" : " ") + l;
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return out;
}

// Balanced arrays, one inside the next: nested(3) is [[[]]].
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(DocumentWriter, EmptyWorkspace) {
  Workspace ws;
  // Pins the whole text, including the newline after the last brace and the stacks key, which is
  // written even when there is nothing in it.
  EXPECT_EQ(write(ws), "{\n  \"version\": 2,\n  \"stacks\": []\n}\n");
  const auto back = read(write(ws));
  EXPECT_TRUE(back.workspace.stacks().empty());
  EXPECT_EQ(back.version, 2u);
}

TEST(DocumentWriter, NumbersFollowTheDecimalRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    BlockKind kind;
    Fields fields;
    std::string want;
  };
  // Whether a number gets a decimal point depends on the field, and for "value" on the "target"
  // beside it: 24831 gives 300.0, while 24698 rounds 1234.6 to 1235. Integer fields round halves
  // away from zero (2.5 to 3, -2.5 to -3), turn NaN into 0 and stop at the largest 64-bit integer
  // for 1e30. Decimal fields have no such fallback: NaN and infinity become null, as JSON has no
  // spelling for them.
  const Case cases[] = {
      {BlockKind::ControlWait, {{"secs", 2}}, "\"secs\": 2.0"},
      {BlockKind::ControlWait, {{"secs", 0.1}}, "\"secs\": 0.1"},
      {BlockKind::MotionSetTarget, {{"target", 24831}, {"value", 2147483647}}, "\"target\": 24831 \"value\": 2147483647.0"},
      {BlockKind::ControlRepeat, {{"times", 10}}, "\"times\": 10"},
      {BlockKind::ControlRepeat, {{"times", 2.5f}}, "\"times\": 3"},
      {BlockKind::ControlRepeat, {{"times", -2.5f}}, "\"times\": -3"},
      {BlockKind::ControlRepeat, {{"times", nan}}, "\"times\": 0"},
      {BlockKind::ControlRepeat, {{"times", 1e30f}}, "\"times\": 9223372036854775807"},
      {BlockKind::MotionSetTarget, {{"target", 24831}, {"value", 300}}, "\"target\": 24831 \"value\": 300.0"},
      {BlockKind::MotionSetTarget, {{"target", 24698}, {"value", 1234.6f}}, "\"target\": 24698 \"value\": 1235"},
      {BlockKind::ControlWait, {{"secs", nan}}, "\"secs\": null"},
      {BlockKind::ControlWait, {{"secs", -std::numeric_limits<float>::infinity()}}, "\"secs\": null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(written_fields(one_block(c.kind, c.fields)), c.want);
  }
}

// A file holding 16777217 loaded as 16777216 (fields were floats): every integer a target object
// holds goes through a file and back exactly, in files of this writer and of the older one.
TEST(DocumentFile, IntegersKeepEveryDigitThroughAFile) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "scratch_document_integers";
  std::filesystem::create_directories(dir);
  const auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto spill = [](const std::filesystem::path& p, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement; a slurp
    // that follows sees the full text.
    std::ofstream(p) << text;
  };
  // The older writer's text: decimal fields always carry a point.
  spill(dir / "old.json", R"({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motion_set_target", "fields": {"target": 24698, "value": 16777217}},
    {"kind": "motion_set_target", "fields": {"target": 24698, "value": -2147483648}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 2147483647.0}},
    {"kind": "motion_set_target", "fields": {"target": 24831, "value": 0.5}},
    {"kind": "control_repeat", "fields": {"times": 2147483647}}]}]})");
  // In chain order, leaving out the flag block, whose kind the helper below passes over. 16777217
  // is 2^24 + 1, the first whole number a float cannot hold, and the other large values are the
  // ends of the signed 32-bit range.
  const std::vector<double> want = {16777217, -2147483648.0, 2147483647, 0.5, 2147483647};
  // Follows the first stack from its root and picks one number per block of interest, so the
  // result compares directly with the list above. at() throws if the field was lost on the way.
  const auto values = [](const Workspace& ws) {
    std::vector<double> out;
    std::vector<BlockId> ids;
    ws.collect_chain(ws.stacks().at(0).root, ids);
    for (const auto id : ids) {
      const Block* b = ws.find_block(id);
      if (b->kind == BlockKind::MotionSetTarget) out.push_back(b->fields.at("value"));
      if (b->kind == BlockKind::ControlRepeat) out.push_back(b->fields.at("times"));
    }
    return out;
  };
  const auto first = read(slurp(dir / "old.json"));
  EXPECT_EQ(values(first.workspace), want);
  spill(dir / "saved.json", write(first.workspace));
  const std::string saved = slurp(dir / "saved.json");
  // The newline in each needle matters: without it, "value": 16777217 would also be found inside
  // "value": 16777217.0, and a wrong decimal point would go unnoticed. It works because these
  // fields come last in their objects, with no comma after them.
  for (const char* text : {"\"value\": 16777217\n", "\"value\": -2147483648\n", "\"value\": 2147483647.0\n",
                           "\"value\": 0.5\n", "\"times\": 2147483647\n"})
    EXPECT_NE(saved.find(text), std::string::npos) << text << " in\n" << saved;
  const auto again = read(saved);
  EXPECT_EQ(values(again.workspace), want);
  EXPECT_EQ(write(again.workspace), saved);
}

// Neither kind has default fields and nothing is put into the loop's body, so both keys must be
// missing from the whole text. The last check also pins the indentation of a block that has
// nothing but a kind.
TEST(DocumentWriter, LeavesOutEmptyFieldsAndBodies) {
  Workspace ws = one_block(BlockKind::ControlForever, {});
  const BlockId start = ws.spawn_block(BlockKind::MotionStart);
  ws.insert_after(ws.stacks()[0].root, start);
  const std::string t = write(ws);
  EXPECT_EQ(t.find("\"fields\""), std::string::npos);
  EXPECT_EQ(t.find("\"body\""), std::string::npos);
  EXPECT_NE(t.find("{\n          \"kind\": \"motion_start\"\n        }"), std::string::npos) << t;
}

TEST(DocumentWriter, NonFiniteValuesBecomeNullAndTheFileFailsToRead) {
  Workspace ws = one_block(BlockKind::ControlWait, {{"secs", std::numeric_limits<float>::quiet_NaN()}});
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message, where the place stands, is left open.
  EXPECT_EQ(read_error(write(ws)).rfind("data did not match any variant of untagged enum FieldValue", 0), 0u);
  Workspace at_nan;
  // Stack positions go the same way as fields: the write succeeds with null, and the refusal comes
  // on reading, here with the message for a plain float.
  at_nan.add_stack(at_nan.spawn_block(BlockKind::MotionStart), std::numeric_limits<float>::quiet_NaN(), 0);
  EXPECT_NE(write(at_nan).find("\"x\": null"), std::string::npos);
  EXPECT_EQ(read_error(write(at_nan)).rfind("invalid type: null, expected f32", 0), 0u);
}

TEST(DocumentWriter, ShortestFloatText) {
  // The text is the shortest that still identifies the float, not its exact value: 123456789 is
  // stored as 123456792, for which the digits 12345679 are enough, and a zero fills the last place
  // to give 123456790.0. The table also pins where exponents begin: 1e12 is written out and 1e13
  // is not; 0.000001 is written out and 1.5e-7 is not. Negative zero keeps its sign.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},           {0.5f, "0.5"},           {158.32031f, "158.32031"},
      {-2.0f, "-2.0"},         {0.0f, "0.0"},           {-0.0f, "-0.0"},
      {1e20f, "1e20"},         {123456789.0f, "123456790.0"}, {1e13f, "1e13"},
      {1e12f, "1000000000000.0"}, {0.001f, "0.001"},     {1e-6f, "0.000001"},
      {1.5e-7f, "1.5e-7"},     {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f32(v), want);
}

// Field names were written between quotes as they stood: one holding a quote made a file that did
// not open again.
TEST(DocumentWriter, NamesAreWrittenAsJsonStrings) {
  // The C++ literal stands for se"c\s, which needs one escape for the quote and one for the
  // backslash. The writer writes out the field although the kind has no such name; it is the
  // reader that drops it.
  const std::string t = write(one_block(BlockKind::ControlWait, {{"se\"c\\s", 1}, {"secs", 2}}));
  EXPECT_NE(t.find(R"("se\"c\\s": 1.0)"), std::string::npos) << t;
  const auto back = read(t);
  EXPECT_EQ(back.workspace.find_block(1)->fields, (Fields{{"secs", 2}}));  // the kind has no such field
}

TEST(DocumentReader, SampleRoundTripsByteForByte) {
  // The size guards the sample itself against accidental edits, since the other numbers here
  // depend on it. The sample has no final newline, which is why one is added before the comparison
  // at the end.
  EXPECT_EQ(kSampleDocument.size(), 1598u);
  const auto loaded = read(kSampleDocument);
  EXPECT_EQ(loaded.version, 2u);
  EXPECT_EQ(loaded.workspace.blocks().size(), 13u);
  ASSERT_EQ(loaded.workspace.stacks().size(), 1u);
  EXPECT_EQ(loaded.workspace.stacks()[0], (StackEntry{1, 158.32031f, 68.87891f}));
  const Block* forever = loaded.workspace.find_block(7);
  ASSERT_NE(forever, nullptr);
  EXPECT_EQ(forever->kind, BlockKind::ControlForever);
  EXPECT_EQ(forever->body, 8u);
  EXPECT_EQ(loaded.workspace.find_block(8)->fields, (Fields{{"target", 24698}, {"value", 150000}}));
  EXPECT_EQ(write(loaded.workspace), std::string(kSampleDocument) + "\n");
}

TEST(DocumentReader, FieldsAndIds) {
  // Ids follow the order of the text, a body before the block after it: the loop is 1, the block
  // in its body 2, the repeat 3 and the wait 4. That is why the loop's next is 3 and not 2. In a
  // chain the parent is the block just before, so 3 has parent 1. Unknown keys are skipped with
  // whatever they hold.
  const auto loaded = read(R"({"version": 1, "stacks": [{"x": 1, "y": -2.5, "blocks": [
      {"kind": "control_forever", "fields": {"secs": 4}, "body": [{"kind": "motion_start", "fields": {"value": 3}}]},
      {"kind": "control_repeat", "fields": {"times": 2.5, "times": 7.5}},
      {"kind": "control_wait", "fields": {"secs": 2}, "extra": {"deep": [1, {"x": null}]}}]}],
      "comment": "ignored"})");
  EXPECT_EQ(loaded.version, 1u);
  const Workspace& ws = loaded.workspace;
  EXPECT_EQ(ws.stacks(), (std::vector<StackEntry>{{1, 1.0f, -2.5f}}));
  EXPECT_EQ(ws.find_block(1)->kind, BlockKind::ControlForever);
  EXPECT_EQ(ws.find_block(1)->body, 2u);
  EXPECT_EQ(ws.find_block(1)->next, 3u);
  EXPECT_EQ(ws.find_block(2)->kind, BlockKind::MotionStart);
  EXPECT_EQ(ws.find_block(2)->link, LinkKind::Body);
  EXPECT_EQ(ws.find_block(3)->parent, 1u);
  EXPECT_TRUE(ws.find_block(1)->fields.empty());        // fields the kind lacks are dropped
  EXPECT_TRUE(ws.find_block(2)->fields.empty());
  EXPECT_EQ(ws.find_block(3)->fields.at("times"), 7.5f);  // the later value wins
  EXPECT_EQ(ws.find_block(4)->fields.at("secs"), 2.0f);
  EXPECT_EQ(ws.root_of(2), 1u);
}

TEST(DocumentReader, RecordsAsArraysAndKindsAsMaps) {
  // Records may also be arrays with their members in fixed order: version and stacks, then x, y
  // and blocks, then kind, fields and body. A block may stop early, as ["motion_stop"] does, and a
  // kind may be a map from its name to null.
  const auto loaded = read(R"([2, [[10, 20, [["motor_set_mode", {"mode": 8}], {"kind": {"motion_start": null}},
      ["control_repeat", {}, [["motion_stop"]]]]], {"x": 0, "y": 0, "blocks": []}]])");
  const Workspace& ws = loaded.workspace;
  ASSERT_EQ(ws.stacks().size(), 1u);  // the empty stack is dropped
  EXPECT_EQ(ws.stacks()[0], (StackEntry{1, 10, 20}));
  EXPECT_EQ(ws.find_block(1)->fields.at("mode"), 8.0f);
  EXPECT_EQ(ws.find_block(2)->kind, BlockKind::MotionStart);
  EXPECT_EQ(ws.find_block(3)->fields.at("times"), 10.0f);  // default kept
  EXPECT_EQ(ws.find_block(4)->kind, BlockKind::MotionStop);
  EXPECT_EQ(ws.find_block(3)->body, 4u);
  EXPECT_TRUE(read(R"({"version": 2})").workspace.stacks().empty());
}

TEST(DocumentReader, Errors) {
  std::string kinds;
  // Rebuilds the list of names as the message prints it, each in backquotes with commas between,
  // from all_kinds itself, so a new kind does not break the test.
  for (const BlockKind k : all_kinds()) kinds += (kinds.empty() ? "`" : ", `") + std::string(name(k)) + "`";
  struct Case {
    const char* text;
    std::string prefix;
  };
  // Messages are compared by their beginning, so the place after them is free here. 4294967298 is
  // 2^32 + 2: cut to 32 bits it would pass as the valid version 2, so it has to be refused as a
  // number. An unsupported version is reported only once the JSON has been read through.
  const Case cases[] = {
      {R"({"version": 3, "stacks": []})", "Unsupported file version: 3"},
      {R"({"version": 0})", "Unsupported file version: 0"},
      {R"({"stacks": []})", "missing field `version`"},
      {R"({"version": 2, "stacks": [{"x": 1, "blocks": []}]})", "missing field `y`"},
      {R"({"version": 2, "stacks": [{"x": 1, "y": 2, "blocks": [{"fields": {}}]}]})", "missing field `kind`"},
      {R"({"version": 2, "version": 2})", "duplicate field `version`"},
      {R"({"version": 2, "stacks": [{"x": 1, "y": 2, "blocks": [{"kind": "motion_jump"}]}]})",
       "unknown variant `motion_jump`, expected one of " + kinds},
      {R"({"version": 2, "stacks": [{"x": 1, "y": 2, "blocks": [{"kind": "control_wait", "fields": {"secs": null}}]}]})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"version": 2, "stacks": [{"x": 1, "y": 2, "blocks": [{"kind": "control_wait", "fields": {"secs": "2"}}]}]})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"version": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version": 4294967298})", "invalid value: integer `4294967298`, expected u32"},
      {R"({"version": 2, "stacks": [{"x": "a", "y": 2, "blocks": []}]})", "invalid type: string \"a\", expected f32"},
      {R"({"version": 2, "stacks": [[1, 2]]})", "invalid length 2, expected struct StackDoc with 3 elements"},
      {R"([])", "invalid length 0, expected struct Document with 2 elements"},
      {R"({"version": 2, "stacks": [{"x": 1e999, "y": 2, "blocks": []}]})", "number out of range"},
      // A malformed document of a wrong version reports the JSON problem.
      {R"({"version": 3, "stacks": [})", "expected value"},
      {R"({"version": 2} x)", "trailing characters"},
      {R"({"version": 2,})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {R"({"version": 2, "stacks": [)", "EOF while parsing a list"},
      {"{\"version\": 2, \"s\": \"\x01\"}", "control character"},
      {"{\"version\": 2, \"s\": \"\xC3\x28\"}", "invalid unicode code point"},
      {R"({"version": 02})", "invalid number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string e = read_error(c.text);
    // substr stops at the end of a shorter message, so a message that is too short shows up as a
    // difference rather than an exception.
    EXPECT_EQ(e.substr(0, c.prefix.size()), c.prefix) << e;
  }
  // Compared in full: an unsupported version is a fault of the content and carries no line or
  // column.
  EXPECT_EQ(read_error(R"({"version": 3})"), "Unsupported file version: 3");
  // JSON problems name their place.
  EXPECT_EQ(read_error("{\"version\": 2,\n \"stacks\": [{\"x\": 1,\n \"y\": true}]}"),
            "invalid type: boolean `true`, expected f32 at line 3 column 7");
}

// The JSON library reads the text and stops at the character after a fault, skips a byte-order
// mark and ends the text at a NUL byte: the document's reader keeps its own texts and places.
TEST(DocumentReader, ProblemsOfTheTextNameTheirPlace) {
  // Here the whole message counts, place included. Columns count bytes, and many faults point at
  // the first byte that does not fit: in 02 the 2 stands at column 14, in trux the x at column 24.
  // Others differ: a number out of range points at its start, and a stray low surrogate at the
  // byte after the escape. The text with the NUL needs its length of 17 given, as a plain literal
  // would end before the part being tested.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF{\"version\": 2}", "expected value at line 1 column 1"},
      {std::string("{\"version\": 2}\0 x", 17), "trailing characters at line 1 column 15"},
      {"{\"version\": 2 \"stacks\": []}", "expected `,` or `}` at line 1 column 15"},
      {"{\"version\": 2, \"version\" 2}", "expected `:` at line 1 column 26"},
      {"{\"version\": 2, \"version\": x}", "duplicate field `version` at line 1 column 26"},
      {"{\"version\": 02}", "invalid number at line 1 column 14"},
      {"{\"version\": 2, \"x\": trux}", "expected ident at line 1 column 24"},
      {"{\"version\": 2, \"stacks\": [{\"x\": -1e999, \"y\": 2, \"blocks\": []}]}", "number out of range at line 1 column 33"},
      {"{\"version\": 2,\n \"x\": \"ab\xE2\x82(\"}", "invalid unicode code point at line 2 column 10"},  // at the lead byte
      {R"({"version": 2, "x": "\uDC00"})", "invalid unicode code point at line 1 column 28"},
      {R"({"version": 2, "x": "\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 34"},
      {R"({"version": 2, "x": "\uD800\x"})", "lone leading surrogate in hex escape at line 1 column 28"},
      {R"({"version": 2, "stacks": [{"x": 1, "y": 2, "blocks": [{"kind": {"motion_start": null, "x": null}}]}]})",
       "expected `}` at line 1 column 85"},
      // The library's message quotes what it read: words of its own inside the text change nothing.
      {R"({"version": 2, "x": "must be followed by U+DC00)", "EOF while parsing a string at line 1 column 47"},
      {R"({"version": 2, "x": "control character\q"})", "invalid escape at line 1 column 40"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << text;
}

TEST(DocumentReader, NestingLimit) {
  // 127 levels are allowed anywhere, also in skipped values; the 128th is refused.
  EXPECT_TRUE(from_json("{\"version\": 2, \"skip\": " + nested(126) + "}"));
  EXPECT_EQ(read_error("{\"version\": 2, \"skip\": " + nested(127) + "}").rfind("recursion limit exceeded", 0), 0u);
  // Far past the limit the answer must be the same message; a reader that recursed without a bound
  // would run out of stack instead.
  EXPECT_EQ(read_error("{\"version\": 2, \"skip\": " + nested(100000) + "}").rfind("recursion limit exceeded", 0), 0u);
  // An array at the top is taken as the document record, so its first element must be the version.
  // The type error there comes before the depth matters.
  EXPECT_EQ(read_error(nested(1000)).rfind("invalid type: sequence, expected u32", 0), 0u);

  // The fuzz seed: C-blocks nested until the 128th level.
  std::ifstream seed(ORV_SOURCE_DIR "/fuzz/seeds/scratch_document/nest128.json", std::ios::binary);
  // Stops the test if the file is absent, since an empty text would fail below for an unrelated
  // reason.
  ASSERT_TRUE(seed);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string deep((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read_error(deep).rfind("recursion limit exceeded", 0), 0u);

  // A block inside 60 nested C-blocks, with its fields, still loads.
  std::string doc = R"({"version": 2, "stacks": [{"x": 0, "y": 0, "blocks": [)";
  for (int i = 0; i < 60; ++i) doc += R"({"kind": "control_forever", "body": [)";
  doc += R"({"kind": "control_wait", "fields": {"secs": 3}})";
  for (int i = 0; i < 60; ++i) doc += "]}";
  doc += "]}]}";
  const auto loaded = read(doc);
  EXPECT_EQ(loaded.workspace.blocks().size(), 61u);
  // The innermost block comes last in the text, after the 60 loops, so its id is 61.
  EXPECT_EQ(loaded.workspace.find_block(61)->fields.at("secs"), 3.0f);
  EXPECT_EQ(loaded.workspace.root_of(61), 1u);
  // Written back, it reads to the same text.
  const std::string text = write(loaded.workspace);
  EXPECT_EQ(write(read(text).workspace), text);
}

TEST(DocumentReader, WriteReadWriteIsStable) {
  // The blocks are spawned in the same order in which they are written, so the ids after loading
  // match those given here: 2 is the trajectory and 4 the block inside the repeat. The values have
  // no short exact binary form, which makes any loss of digits show.
  Workspace ws;
  const BlockId hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(hat, -12.75f, 3e10f);
  const BlockId traj = ws.spawn_block(BlockKind::MotionSetTrajectory);
  ws.block_mut(traj)->fields["frequency"] = 0.1f;
  ws.block_mut(traj)->fields["phase"] = -1e-9f;
  ws.insert_after(hat, traj);
  const BlockId rep = ws.spawn_block(BlockKind::ControlRepeat);
  ws.insert_after(traj, rep);
  const BlockId inner = ws.spawn_block(BlockKind::MotionSetTarget);
  ws.block_mut(inner)->fields["value"] = 1.0f / 3;
  ws.insert_into_body(rep, inner);
  ws.add_stack(ws.spawn_block(BlockKind::SensorReadStatus), 5, 6);
  ws.spawn_block(BlockKind::MotionStop);  // unregistered: not written
  // Two stacks hold four blocks and one; the sixth block belongs to no stack, hence the count of 5
  // after loading.
  const std::string once = write(ws);
  const auto back = read(once);
  EXPECT_EQ(back.workspace.blocks().size(), 5u);
  EXPECT_EQ(back.workspace.find_block(2)->fields.at("phase"), -1e-9f);
  EXPECT_EQ(back.workspace.find_block(4)->fields.at("value"), 1.0f / 3);
  EXPECT_EQ(write(back.workspace), once);
}

TEST(DocumentWriter, EndsOnCorruptedLinks) {
  Workspace ws;
  const BlockId a = ws.spawn_block(BlockKind::ControlRepeat);
  const BlockId b = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(a, 0, 0);
  ws.block_mut(a)->next = b;
  ws.block_mut(b)->next = a;  // a cycle no editing operation makes
  // Makes the block its own body, so both ways of descending, next and body, lead back to a block
  // already visited. The write has to end and still give a text that loads.
  ws.block_mut(a)->body = a;
  const std::string t = write(ws);
  EXPECT_EQ(read(t).workspace.blocks().size(), 2u);  // each block written once
}

// The writer's depth check counts arrays and objects, not brackets inside strings: text that holds
// "[" must not make a shallow program too deep to save, and text that holds "]" must not let one
// too deep for the reader through.
TEST(DocumentWriter, BracketsInsideTextDoNotCountAsNesting) {
  // Builds a tower of depth loops, each in the body of the one before, and puts the field on the
  // innermost, where its name meets the greatest depth.
  const auto nested_forevers = [](int depth, const std::string& field) {
    Workspace ws;
    BlockId outer = ws.spawn_block(BlockKind::ControlForever);
    ws.add_stack(outer, 0, 0);
    for (int i = 1; i < depth; ++i) {
      const BlockId inner = ws.spawn_block(BlockKind::ControlForever);
      ws.insert_into_body(outer, inner);
      outer = inner;
    }
    ws.block_mut(outer)->fields[field] = 1;
    return ws;
  };
  // The deepest program the writer takes, found with a plain field name.
  int deepest = 0;
  while (to_pretty_json(nested_forevers(deepest + 1, "secs"))) ++deepest;
  ASSERT_GT(deepest, 20);

  // 200 is more than the 127 levels the reader allows, so counting these brackets would change the
  // verdict in either direction.
  const std::string opens(200, '['), closes(200, ']');
  const auto shallow = to_pretty_json(nested_forevers(1, opens));
  ASSERT_TRUE(shallow) << shallow.error();
  EXPECT_TRUE(from_json(*shallow)) << "what is saved opens again";
  // At the very limit, even one bracket counted from the name would tip the program over, though
  // the name's own brackets balance.
  EXPECT_TRUE(to_pretty_json(nested_forevers(deepest, opens + closes)));
  // One level too deep: if the closing brackets in the name were subtracted, the count would drop
  // and the refusal would not come.
  const auto too_deep = to_pretty_json(nested_forevers(deepest + 1, closes));
  ASSERT_FALSE(too_deep) << "a document the reader refuses was written";
  EXPECT_NE(too_deep.error().find("nested too deeply"), std::string::npos) << too_deep.error();
}
