/*
 * Tests the EDS reader, from bytes to records keyed by index and sub-index. Most tests hand a text
 * to parse_eds_text through parse(); those about missing files, folders and pipes write into a
 * TempDir and call parse_eds. Three outcomes are told apart throughout: the text is refused with
 * an error, it is read whole, or it is read with something left out, which then has to show in
 * gaps or objects_left_out. The last part covers the number and $NODEID parsers, compact arrays,
 * value checks, trimming and UTF-8.
 */
#include "eds/reader.hpp"
#include "eds/model.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "orv_common/i18n.hpp"

namespace fs = std::filesystem;

namespace {

// Owns a folder of its own for one test and removes it with its contents at the end of the scope,
// also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orv-eds-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code form does not throw, which matters in a destructor, where an exception would
    // end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Binary mode keeps broken UTF-8 and CR LF as given. The stream is closed before the path is
  // returned, so the file can be read at once.
  fs::path write(const std::string& name, std::string_view content) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// For texts that must be accepted. Tests that expect a refusal call parse_eds_text directly.
eds::EdsFile parse(std::string_view text) {
  auto r = eds::parse_eds_text(text);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : eds::EdsFile{};
}

// One text with many irregular forms: a key ahead of the first section, a repeated key, blanks
// around names and values, mixed case, one sub-object spread over two sections, headers that are
// almost an index, and names that point into [Comments]. A change here shifts the expected key
// list and the sub-object counts below.
const std::string kSample =
    "key=before any section\n"
    "[FileInfo]\n"
    "FileName=drive.eds\n"
    "FileName = drive2.eds \n"
    "[DeviceInfo]\n"
    "VendorName=ACME\n"
    "; a comment line\n"
    "  ProductName = Servo  \n"
    "[MandatoryObjects]\n"
    "SupportedObjects=1\n"
    "[1018]\n"
    "ParameterName=Identity object\n"
    "ObjectType=0x9\n"
    "[1018sub0]\n"
    "ParameterName=Number of entries\n"
    "DataType=0x0005\n"
    "AccessType=RO\n"
    "DefaultValue= 4 \n"
    "[1018sub1]\n"
    "ParameterName=Vendor-ID\n"
    "PDOMapping=0\n"
    "[1018SUB01]\n"
    "DataType=7\n"
    "AccessType=const\n"
    "[1018Sub2]\n"
    "ParameterName=Line 7\n"
    "PDOMapping=\n"
    "SubNumber=xyz\n"
    "[A000]\n"
    "ParameterName=Manufacturer area\n"
    "[Bad]\n"
    "ParameterName=no object\n"
    "[6040 ]\n"
    "ParameterName=space\n"
    "[0x6040]\n"
    "ParameterName=prefix\n"
    "[6041]\n"
    "ParameterName=Statusword\n"
    "LowLimit=0\n"
    "HighLimit=0xFFFF\n"
    "Denotation=kept out\n"
    "PDOMapping=1\n"
    "AccessType=CONST\n"  // a constant reads as code 5; a word that is no access type leaves the record out
    "[6042]\n"
    "SubNumber=xyz\n"
    "[6042sub3]\n"
    "ParameterName=Line1\n"
    "[Comments]\n"
    "Lines=2\n"
    "Line1=ignored\n"
    "7=Torque limit\n"
    "+8=eight\n";

}  // namespace

TEST(ParseEds, SectionsKeysAndRecords) {
  const auto f = parse(kSample);
  // Of two equal keys the later wins, and the blanks around key and value are gone.
  EXPECT_EQ(f.file_info.at("FileName"), "drive2.eds");
  // A key that stands before the first header belongs to no section and is dropped.
  EXPECT_EQ(f.file_info.count("key"), 0u);
  EXPECT_EQ(f.device_info.at("ProductName"), "Servo");
  // Two keys, so the comment line between them was not stored.
  EXPECT_EQ(f.device_info.size(), 2u);

  std::vector<std::string> keys;
  // Keys are normalised to upper-case hex digits and a two-digit sub-index, so [1018sub1] and
  // [1018SUB01] meet in 1018sub01. [1018sub0] has no key of its own: it shares the record of
  // [1018].
  for (const auto& [k, o] : f.objects) keys.push_back(k);
  // [A000] was dropped before: only a name that began with a decimal digit was an object's.
  EXPECT_EQ(keys, (std::vector<std::string>{"0000", "1018", "1018sub01", "1018sub02", "6041", "6042", "6042sub03",
                                            "A000"}));
  EXPECT_EQ(f.objects.at("A000").index, 0xA000);
  EXPECT_EQ(f.objects.at("A000").name, "Manufacturer area");

  const auto& id = f.objects.at("1018");
  EXPECT_EQ(id.index, 0x1018);
  EXPECT_EQ(id.sub_index, 0);
  // Both sections write to this record: the name comes from [1018sub0], while the name from [1018]
  // is kept as object_name.
  EXPECT_EQ(id.name, "Number of entries");
  EXPECT_EQ(id.object_name, "Identity object");
  EXPECT_EQ(id.object_type, 9);
  EXPECT_EQ(id.data_type_code, 5);
  EXPECT_EQ(id.access_code, 0);
  EXPECT_EQ(id.default_value, "4");
  EXPECT_EQ(id.sub_number, 2);  // counted from its sub-objects

  const auto& vendor = f.objects.at("1018sub01");
  EXPECT_EQ(vendor.sub_index, 1);
  // Name and mapping come from [1018sub1], type and access from [1018SUB01]; the second section
  // adds to the record and does not replace it.
  EXPECT_EQ(vendor.name, "Vendor-ID");
  EXPECT_FALSE(vendor.object_name.has_value());
  EXPECT_FALSE(vendor.pdo_mapping);
  EXPECT_EQ(vendor.data_type_code, 7);
  EXPECT_EQ(vendor.access_code, 5);

  const auto& product = f.objects.at("1018sub02");
  EXPECT_EQ(product.name, "Torque limit");  // from [Comments] 7
  EXPECT_FALSE(product.pdo_mapping);        // an empty PDOMapping is no non-zero number
  // A SubNumber that is no number is the same as none. On an object without sub-objects it stays
  // empty, as there is nothing to count.
  EXPECT_FALSE(product.sub_number.has_value());

  // [6040 ] and [0x6040] share the record of index 0; the last name wins.
  EXPECT_EQ(f.objects.at("0000").name, "prefix");

  const auto& sw = f.objects.at("6041");
  EXPECT_EQ(sw.low_limit, "0");
  EXPECT_EQ(sw.high_limit, "0xFFFF");
  EXPECT_EQ(sw.access_code, 5);
  EXPECT_TRUE(sw.pdo_mapping);
  // Denotation is not taken for the unit.
  EXPECT_FALSE(sw.unit.has_value());
  // No DataType key leaves the code at 0. That differs from an explicit DataType=0x0000, which
  // leaves the record out.
  EXPECT_EQ(sw.data_type_code, 0);

  EXPECT_EQ(f.objects.at("6042").sub_number, 1);  // SubNumber=xyz, then counted
  // This name stays as written; [Comments] has no entry 1, as the key Line1 is no number.
  EXPECT_EQ(f.objects.at("6042sub03").name, "Line1");
  // Keys of [Comments] are read as numbers: +8 becomes 8, while Lines and Line1 are no numbers and
  // are passed over.
  EXPECT_EQ(f.comments, (std::map<std::uint32_t, std::string>{{7, "Torque limit"}, {8, "eight"}}));
}

TEST(ParseEds, CrlfReadsLikeLf) {
  // Built from the same sample, so a line added there is tested with both line ends.
  std::string crlf;
  for (char c : kSample) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto a = parse(kSample);
  const auto b = parse(crlf);
  EXPECT_EQ(a.objects, b.objects);
  EXPECT_EQ(a.device_info, b.device_info);
  EXPECT_EQ(a.comments, b.comments);
  // A UTF-8 byte-order mark does not hide the first header.
  const auto bom = parse("\xEF\xBB\xBF[DeviceInfo]\nVendorName=X\n");
  EXPECT_EQ(bom.device_info.at("VendorName"), "X");
}

TEST(ParseEds, SubIndexForms) {
  struct Row {
    const char* section;
    const char* key;
  };
  // The sub-index is hexadecimal: 0A is 10. If it is empty, no number or past 0xFF, as in sub,
  // subx and sub100, the section counts as the object itself. An index that is not four digits
  // long goes to the record of index 0.
  const Row rows[] = {{"1018", "1018"},          {"1018sub0", "1018"},      {"1018sub4", "1018sub04"},
                      {"1018sub0A", "1018sub0A"}, {"1018sUb1", "1018sub01"}, {"1018sub", "1018"},
                      {"1018sub100", "1018"},     {"12345", "0000"},         {"1018subx", "1018"}};
  for (const Row& r : rows) {
    const auto f = parse(std::string("[") + r.section + "]\nParameterName=x\n");
    ASSERT_EQ(f.objects.size(), 1u) << r.section;
    EXPECT_EQ(f.objects.begin()->first, r.key) << r.section;
  }
}

// Objects from 0xA000 up were dropped without a word, element names of a compact array there too.
TEST(ParseEds, IndexesThatBeginWithALetter) {
  // Feedback begins with the four hex digits F, e, e, d and is still no object, since what follows
  // them is not sub. ABC is one digit short, and DummyUsage is no index either.
  const auto f = parse(
      "[A000]\nParameterName=Area\nObjectType=0x8\nDataType=0x0007\nCompactSubObj=2\n"
      "[A000Name]\n1=First\n"
      "[FFFFsub0a]\nParameterName=Last\n"
      "[C1A0SUB1]\nParameterName=Mixed case\n"
      "[DummyUsage]\nDummy0001=0\n[Feedback]\nParameterName=x\n[ABC]\nParameterName=x\n");
  std::vector<std::string> keys;
  for (const auto& [k, o] : f.objects) keys.push_back(k);
  // A000sub01 and A000sub02 have no sections; they are built from CompactSubObj=2.
  EXPECT_EQ(keys, (std::vector<std::string>{"A000", "A000sub01", "A000sub02", "C1A0sub01", "FFFFsub0A"}));
  EXPECT_EQ(f.objects.at("A000sub01").name, "First");
  EXPECT_EQ(f.objects.at("FFFFsub0A").index, 0xFFFF);
  EXPECT_EQ(f.objects.at("FFFFsub0A").sub_index, 0x0A);
}

// A file cut short read as "[OK]": what its own object lists name is missing.
TEST(ParseEds, GapsAreWhatTheObjectListsNameButTheFileLacks) {
  // cut_in has a default, so the cases without a cut can leave it out.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::uint16_t> unlisted;
    std::size_t list_entries;
    std::optional<std::string> cut_in = {};
  };
  // A complete text to which the cases add their own defect. SubNumber=9 with a single sub-object
  // shows that this number is not used to find gaps.
  const std::string head = "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n[1018]\nSubNumber=9\n[1018sub1]\nDataType=7\n";
  // unlisted holds objects that a list names but no section describes, in ascending order and not
  // in list order. list_entries is how many entries a list falls short of its own count: 4
  // announced and 1 written give 3. A cut shows in a last line that has no line feed and ends
  // within a key or right after the equals sign; with a value behind it the line counts as whole.
  const Case cases[] = {
      {"whole (SubNumber is no list)", head, {}, 0},
      {"listed objects without a section",
       head + "[OptionalObjects]\nSupportedObjects=3\n1=0x1005\n2=0xA000\n3=0x1006\n[1005]\nDataType=7\n",
       {0x1006, 0xA000}, 0},
      {"a list cut after its first entry", "[OptionalObjects]\nSupportedObjects=4\n1=0x1005\n[1005]\nDataType=7\n", {}, 3},
      {"a section without keys is no object", head + "[ManufacturerObjects]\nSupportedObjects=1\n1=0x2000\n[2000]\n",
       {0x2000}, 0},
      {"cut inside a key", head + "[1018sub2]\nDataType=7\nPDOMapp", {}, 0, "1018sub02"},
      {"cut after a key's =", head + "[1018sub2]\nObjectType=", {}, 0, "1018sub02"},
      {"no line feed after a whole line", head + "[1018sub2]\nPDOMapping=0", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = parse(c.text);
    EXPECT_EQ(f.gaps.unlisted_objects, c.unlisted);
    EXPECT_EQ(f.gaps.list_entries, c.list_entries);
    EXPECT_EQ(f.gaps.cut_in, c.cut_in);
    // empty() has to agree with the three fields, so that a caller may ask it alone.
    EXPECT_EQ(f.gaps.empty(), c.unlisted.empty() && c.list_entries == 0 && !c.cut_in);
  }
}

// Files from the field were refused for one byte of DOS code page 850 in a [Comments] line.
TEST(ParseEds, CommentsMayHoldBytesThatAreNotUtf8) {
  // The literal is split before the e because a hex escape takes in every hex digit that follows;
  // in one piece the byte 0xE1 would run on into the letter.
  const auto f = eds::parse_eds_text(
      "[Comments]\r\nLines=1\r\n1=Gr\x94\xE1" "e\r\n[1000]\r\nParameterName=Line 1\r\n[1001]\r\nParameterName=x\r\n");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  // The two bad bytes become two U+FFFD characters, one for each byte.
  EXPECT_EQ(f->comments.at(1), "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
  EXPECT_EQ(f->objects.at("1000").name, f->comments.at(1));
  EXPECT_EQ(f->objects.at("1001").name, "x");

  // Anywhere else the file is still refused, also after a [Comments] section.
  for (const char* text : {"[DeviceInfo]\nVendorName=Gr\x94\n", "[Comments]\n1=ok\n[1000]\nParameterName=\x94\n",
                           "[Comments]\n1=ok\n[Comm\x94nts]\n1=x\n", "\x94\n[Comments]\n"}) {
    const auto bad = eds::parse_eds_text(text);
    // Ends at the first text that is accepted, since error() below needs a result without a value.
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().to_string(), "Cannot read the file: stream did not contain valid UTF-8");
  }
}

TEST(ParseEds, FileErrors) {
  TempDir dir;
  // 0xC3 opens a two-byte character, but 0x28 does not continue one.
  const auto bad = eds::parse_eds(dir.write("bad.eds", "[DeviceInfo]\nVendorName=\xC3\x28\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Cannot read the file: stream did not contain valid UTF-8");

  const auto missing = eds::parse_eds(dir.path() / "none.eds");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Cannot read the file: No such file or directory");

  fs::create_directory(dir.path() / "sub.eds");
  const auto folder = eds::parse_eds(dir.path() / "sub.eds");
  ASSERT_FALSE(folder.has_value());
  // Checks the start of the message alone and leaves the reason for a folder open.
  EXPECT_TRUE(folder.error().to_string().starts_with("Cannot read the file: ")) << folder.error().to_string();

  // The reasons the reader gives itself were English in a Chinese session.
  i18n::set_locale("zh-CN");
  // Reads the same bad.eds that the first lines of this test wrote.
  const auto zh_bad = eds::parse_eds(dir.path() / "bad.eds");
  const auto zh_missing = eds::parse_eds(dir.path() / "none.eds");
  // Goes back to English ahead of the checks, since a failed ASSERT would leave the test and the
  // later ones would run in Chinese. The messages below are still Chinese, so the text is settled
  // when the error is made and not in to_string().
  i18n::set_locale("en");
  ASSERT_FALSE(zh_bad || zh_missing);
  EXPECT_EQ(zh_bad.error().to_string(), "无法读取文件: 文本不是有效的 UTF-8");
  EXPECT_EQ(zh_missing.error().to_string(), "无法读取文件: 文件或文件夹不存在");

  // A good file after the failures shows that parse_eds reads from disk through to the record,
  // with CR LF line ends.
  const auto good = eds::parse_eds(dir.write("ok.eds", "[6041]\r\nParameterName=Statusword\r\n"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->objects.at("6041").name, "Statusword");
}

TEST(ParseEds, HostileInputStaysBounded) {
  // A few megabytes of distinct one-line sections: only the first kMaxObjects become records.
  std::string text;
  // Stops by size and not by count, so the text stays near 4 MiB however long the section names
  // grow.
  for (unsigned i = 0; text.size() < (4u << 20); ++i) {
    // The key A with no value is there because a section without keys makes no object.
    for (unsigned s = 0; s < 32; ++s) text += fmt::format("[{:X}sub{:X}]\nA=\n", i, s);
  }
  const auto f = eds::parse_eds_text(text);
  ASSERT_TRUE(f.has_value());
  // Reaching the limit is no error: the text is accepted and the map stops growing.
  EXPECT_EQ(f->objects.size(), eds::kMaxObjects);
  // Blanks alone hold nothing else to refuse, so it is the size, one byte past the limit, that
  // counts.
  EXPECT_FALSE(eds::parse_eds_text(std::string(eds::kMaxFileBytes + 1, ' ')).has_value());
}

// A file past the object limit was read in part without a word, and NUL bytes made sections
// disappear: 170 of 190 objects came out and the load said "[OK]".
TEST(ParseEds, WhatIsLeftOutIsCountedAndNulBytesAreRefused) {
  std::string text;
  for (std::size_t i = 0; i < eds::kMaxObjects + 5; ++i) {
    // Spreads i over index and sub-index, 256 to an index: i = 257 gives [2001sub1]. So the
    // sections are distinct and the last 5 lie past the limit.
    text += fmt::format("[{:X}sub{:X}]\nParameterName=x\nDataType=0x0007\n", 0x2000 + i / 256, i % 256);
    if (i == 3) text += "ParameterName=twice\n";  // a second key of a kept section is no object
  }
  text += "[2000sub0]\nParameterName=again\n";  // a kept section, written twice
  // Comes when the map is already full, so it is left out as well.
  text += "[7FFFsub1]\nParameterName=x\n";
  const auto f = eds::parse_eds_text(text);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->objects.size(), eds::kMaxObjects);
  // Sections are counted, not keys: those past the limit mostly have two keys and still add one
  // each. The repeated [2000sub0] is already in the map and adds nothing.
  EXPECT_EQ(f->objects_left_out, 6u) << "the 5 sections past the limit and 7FFFsub1, each once";

  // The length is given because a string_view made from a plain literal would end at the NUL; 57
  // is the number of bytes in the text.
  constexpr std::string_view with_nul("[1000]\nParameterName=Device type\n[1001]\0\nParameterName=x\n", 57);
  const auto nul = eds::parse_eds_text(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "Cannot read the file: the file holds NUL bytes");
  EXPECT_EQ(eds::parse_eds_text("[1000]\nParameterName=Device type\n")->objects_left_out, 0u);
}

TEST(ParseEdsInt, Table) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // Digits alone are read as decimal, so 10 is ten and 100000000 is not hex; letters or a 0x
  // prefix make it hex, so 1A is 26. A plus sign is taken even behind the prefix, a minus sign is
  // not. 4294967296 is one past the 32-bit range and gives no value instead of wrapping to 0.
  const Row rows[] = {
      {"10", 10},           {"1A", 26},      {"0x1A", 26},         {"0X1a", 26},     {" 0x+1A ", 26},
      {"+5", 5},            {"-5", {}},      {"0x", {}},           {"", {}},         {"  ", {}},
      {"4294967295", 0xFFFFFFFF}, {"4294967296", {}}, {"FFFFFFFF", 0xFFFFFFFF}, {"100000000", 100000000},
      {"$NODEID", {}},      {"+", {}},       {"-", {}},            {"0x1G", {}},     {"12 3", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(eds::parse_eds_int(r.text), r.want) << "'" << r.text << "'";
}

TEST(EvalNodeIdExpr, Table) {
  struct Row {
    const char* text;
    std::uint32_t want;
  };
  // With node 5, a sum wraps at 32 bits (5 + 0xFFFFFFFF is 4), while a difference stops at 0 (5 -
  // 10). If $NODEID comes first, a rest that cannot be read is ignored and 5 remains. If the
  // number comes first, plus is the one operator taken and both sides must be readable, or the
  // result is 0.
  const Row rows[] = {
      {"$NODEID+0x180", 0x185}, {"$NODEID-10", 0},        {"$NODEID", 5},         {"$NODEID*2", 5},
      {"$FOO", 0},              {"0x200", 0x200},         {"$nodeid+0x180", 0x185}, {" $NODEID + 0x80000200 ", 0x80000205},
      {"$NODEID+", 5},          {"$NODEID-x", 5},         {"$NODEID-3", 2},       {"0x180+$NODEID", 0x185},
      {"0x80000200+$NODEID", 0x80000205}, {" 1280 + $nodeid ", 1285}, {"+$NODEID", 0}, {"x+$NODEID", 0},
      {"0x180-$NODEID", 0},     {"0x180+$NODEIDX", 0},
      {"$NODEID+0xFFFFFFFF", 4}, {"abc", 0xABC},           {"xyz", 0},             {"$NODE", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(eds::eval_node_id_expr(r.text, 5), r.want) << "'" << r.text << "'";
}

// PDOMapping=0x0, 0x00 and false read as mappable before (only "0" was zero).
TEST(ParseEds, PdoMappingIsANumber) {
  // The value counts as a number, so the spelling of zero does not matter. The word true is taken
  // in either case shown, and other words give false.
  const std::pair<const char*, bool> rows[] = {{"0", false},    {"0x0", false}, {"0x00", false}, {"00", false},
                                               {"false", false}, {"FALSE", false}, {"", false},   {"no", false},
                                               {"1", true},      {"0x1", true},   {"true", true}, {"True", true}};
  for (const auto& [value, want] : rows) {
    const auto f = parse(std::string("[6041]\nPDOMapping=") + value + "\n");
    EXPECT_EQ(f.objects.at("6041").pdo_mapping, want) << "'" << value << "'";
  }
}

// CompactSubObj=N was ignored: sub 0 took the elements' type and access, elements 1..N were missing.
TEST(ParseEds, CompactSubObjectsAreBuilt) {
  // CompactSubObj stands before type, access and default, yet the elements must have them: they
  // depend on the whole section, not on the order of its keys.
  const auto f = parse(
      "[3004]\nCompactSubObj=3\nParameterName=Sensor Status\nObjectType=8\nDataType=0x0006\nAccessType=rw\n"
      "DefaultValue=7\nPDOMapping=1\n"
      "[3004Name]\nNrOfEntries=2\n1=First sensor\n3=Third sensor\n"
      "[3005]\nParameterName=Plain\nCompactSubObj=0\nDataType=0x0007\n");
  const auto& head = f.objects.at("3004");
  EXPECT_EQ(head.object_name, "Sensor Status");
  // Sub-index 0 becomes the element count: UNSIGNED8, read-only, value 3 and not mappable, in
  // place of the values written in the section.
  EXPECT_EQ(head.data_type_code, 5);
  EXPECT_EQ(head.access_code, 0);
  EXPECT_EQ(head.default_value, "3");
  EXPECT_FALSE(head.pdo_mapping);
  EXPECT_EQ(head.sub_number, 3);
  // [3004Name] names elements 1 and 3. Element 2 gets the object name with its number behind it.
  const char* names[] = {"First sensor", "Sensor Status2", "Third sensor"};
  for (std::uint8_t j = 1; j <= 3; ++j) {
    // The elements repeat what the section says about type, access, default and mapping.
    const auto& e = f.objects.at(eds::object_key(0x3004, j));
    EXPECT_EQ(e.sub_index, j);
    EXPECT_EQ(e.name, names[j - 1]);
    EXPECT_EQ(e.data_type_code, 6);
    EXPECT_EQ(e.access_code, 2);
    EXPECT_EQ(e.default_value, "7");
    EXPECT_TRUE(e.pdo_mapping);
    EXPECT_FALSE(e.object_name.has_value());
  }
  EXPECT_FALSE(f.objects.contains("3004sub04"));
  EXPECT_FALSE(f.objects.contains("0000"));  // the [3004Name] section is no object
  // A count of 0 makes an ordinary object that keeps its own type and has no elements.
  EXPECT_EQ(f.objects.at("3005").data_type_code, 7);
  EXPECT_FALSE(f.objects.contains("3005sub01"));
}

// A CompactSubObj outside 1..254 was taken modulo 256 (300 gave 44 elements, 256 none) and the
// load said "[OK]": the object is left out, and the gaps say so.
TEST(ParseEds, ACompactCountThatCannotBeReadLeavesTheObjectOutAndSaysSo) {
  struct Case {
    const char* count;
    std::size_t elements;  // of 0x3004, when kept
    bool kept;
  } cases[] = {{"254", 254, true}, {"1", 1, true}, {"0", 0, true},   {"255", 0, false},
               {"256", 0, false}, {"300", 0, false}, {"-1", 0, false}, {"many", 0, false}};
  // 254 is the last count accepted, and 0 keeps the object without elements. Past these bounds, or
  // for text that is no number, the object is left out and a gap names it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto f = parse(std::string("[3004]\nCompactSubObj=") + c.count +
                         "\nParameterName=Sensors\nObjectType=8\nDataType=0x0006\nAccessType=rw\n"
                         "[3005]\nParameterName=Plain\nDataType=0x0007\n");
    // The object that follows must not suffer from an unreadable neighbour.
    EXPECT_TRUE(f.objects.contains("3005"));
    EXPECT_EQ(f.objects.contains("3004"), c.kept);
    const auto elements = std::count_if(f.objects.begin(), f.objects.end(), [](const auto& o) {
      return o.second.index == 0x3004 && o.second.sub_index != 0;
    });
    // count_if gives a signed number; the cast avoids comparing signed with unsigned.
    EXPECT_EQ(static_cast<std::size_t>(elements), c.elements);
    EXPECT_EQ(f.gaps.unreadable_objects, c.kept ? std::vector<std::uint16_t>{} : std::vector<std::uint16_t>{0x3004});
    EXPECT_EQ(eds::describe_gaps(f).value_or(""), c.kept ? "" : "1 objects whose description cannot be read (0x3004)");
  }
}

// A DataType or AccessType naming none, a LowLimit above the HighLimit and a default past its type
// loaded silently (an unknown type as UNSIGNED32, 70000 as a UNSIGNED16 default): the record is
// left out, and the gaps say which and why.
TEST(ParseEds, ValuesThatAreNoneOfTheirKindLeaveTheRecordOutAndSaySo) {
  // The first six rows are kept, the others left out for one reason each. Signed types also take a
  // bit pattern: 0xFFFF fits INTEGER16 as -1. Limits are compared with the sign of the type, so 1
  // lies above -1 in INTEGER8, and equal limits are allowed. $NODEID in a default is no error, and
  // 1.5 is a value for REAL32.
  struct Case {
    const char* keys;  // of [2000sub01]
    const char* gap;   // what describe_gaps says, "" when the record is kept
  } cases[] = {
      {"DataType=0x0006\nAccessType=rw\nDefaultValue=65535", ""},
      {"DataType=0x0003\nDefaultValue=-32768\nLowLimit=-100\nHighLimit=0x7FFF", ""},
      {"DataType=0x0003\nDefaultValue=0xFFFF", ""},  // the bit pattern of -1
      {"DataType=0x0007\nDefaultValue=$NODEID+0x180\nLowLimit=5\nHighLimit=5", ""},
      {"DataType=0x0008\nDefaultValue=1.5", ""},
      {"DataType=0x000F\nAccessType=const", ""},
      {"DataType=0x9999", "1 objects whose DataType or AccessType names none (0x2000:01)"},
      {"DataType=0x0000", "1 objects whose DataType or AccessType names none (0x2000:01)"},
      {"DataType=word", "1 objects whose DataType or AccessType names none (0x2000:01)"},
      {"DataType=0x0006\nAccessType=readwrite", "1 objects whose DataType or AccessType names none (0x2000:01)"},
      {"DataType=0x0006\nLowLimit=10\nHighLimit=9", "1 objects whose LowLimit is above their HighLimit (0x2000:01)"},
      {"DataType=0x0002\nLowLimit=1\nHighLimit=-1", "1 objects whose LowLimit is above their HighLimit (0x2000:01)"},
      {"DataType=0x0006\nDefaultValue=70000", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
      {"DataType=0x0002\nDefaultValue=128", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
      {"DataType=0x0005\nDefaultValue=-1", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
      {"DataType=0x0001\nDefaultValue=2", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
      {"DataType=0x0007\nDefaultValue=0x100000000", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
      {"DataType=0x0006\nDefaultValue=fast", "1 objects whose DefaultValue is no value of their type (0x2000:01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto f = parse(std::string("[2000]\nParameterName=Table\nObjectType=0x8\nSubNumber=2\n[2000sub01]\nParameterName=One\n") +
                         c.keys + "\n[2000sub02]\nParameterName=Two\nDataType=0x0006\nDefaultValue=1\n");
    // An empty gap text and a kept record go together: a record is not dropped without a word, nor
    // reported and kept.
    EXPECT_EQ(f.objects.contains("2000sub01"), *c.gap == '\0');
    EXPECT_TRUE(f.objects.contains("2000sub02")) << "the rest of the object stays";
    EXPECT_EQ(eds::describe_gaps(f).value_or(""), c.gap);
  }
  // A compact object whose type names none has no elements either.
  const auto f = parse("[3004]\nCompactSubObj=3\nParameterName=Sensors\nObjectType=8\nDataType=0x7777\n");
  EXPECT_TRUE(std::none_of(f.objects.begin(), f.objects.end(), [](const auto& o) { return o.second.sub_index != 0; }));
  // The object itself is written without a sub-index, unlike 0x2000:01 above.
  EXPECT_EQ(f.gaps.bad_types, std::vector<std::string>{"0x3004"});
}

// A FIFO named *.eds blocked the reader for ever.
TEST(ParseEds, NonRegularFileIsRefused) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.eds";
  // Nobody opens the pipe for writing, so a plain open for reading would wait for ever. The kind
  // of file has to be checked before that, or this test hangs instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto r = eds::parse_eds(fifo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Cannot read the file: not a regular file");
}

TEST(ParseEds, TrimsAsciiAndUnicodeSpaceAlike) {
  struct Row {
    const char* line;
    const char* name;
  };
  // U+3000 ideographic space, U+00A0 no-break space, U+2009 thin space around and inside values.
  const Row rows[] = {
      {"ParameterName=Plain", "Plain"},
      {" \t ParameterName \t = \t Tabs and blanks \t\v\f ", "Tabs and blanks"},
      {"ParameterName=\xE3\x80\x80\xE9\x80\x9F\xE5\xBA\xA6\xE3\x80\x80", "\xE9\x80\x9F\xE5\xBA\xA6"},
      {"\xC2\xA0ParameterName\xC2\xA0=\xE2\x80\x89 a \xC2\xA0 b\xE2\x80\x89 \xC2\xA0", "a \xC2\xA0 b"},
      {"ParameterName=\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // not space: é stays on both ends
      {"ParameterName= \xE2\x80\x8B", "\xE2\x80\x8B"},             // a zero-width space is no White_Space
  };
  // The same trimming applies to key and value; blanks inside a value stay as they are, whichever
  // kind they are.
  for (const Row& r : rows) {
    const auto f = parse(std::string("[2000]\n") + r.line + "\n");
    // Ends the test if the section is missing, as at() below would throw.
    ASSERT_EQ(f.objects.count("2000"), 1u) << r.line;
    EXPECT_EQ(f.objects.at("2000").name, r.name) << r.line;
  }
}

TEST(ParseEds, InvalidUtf8AnywhereIsRefused) {
  // Invalid bytes after runs of ASCII of every length, so that each lands at another offset of
  // an eight-byte word, and at the very end.
  const char* bad[] = {"\xFF", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"};
  for (const char* b : bad)
    for (std::size_t lead = 0; lead < 17; ++lead) {
      // 17 lengths in a row put the bad byte at each of the eight offsets at least twice.
      const std::string text = "[2000]\nParameterName=" + std::string(lead, 'x') + b;
      EXPECT_FALSE(eds::parse_eds_text(text).has_value()) << lead << " " << b;
      // The counter-check: the header and key take 21 bytes, so the cut leaves them and the x run,
      // and a valid two-byte character at the same place is accepted.
      EXPECT_TRUE(eds::parse_eds_text(text.substr(0, 21 + lead) + "\xC3\xA9").has_value()) << lead;
    }
}
