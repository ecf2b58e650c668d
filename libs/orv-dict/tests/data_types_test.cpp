/*
 * Covers the value types of the dictionary and the conversions between raw device values and text.
 * Formatting turns a 32-bit raw value or a byte sequence into display text; parsing turns typed
 * text into a raw value plus its size in bytes, or into nothing if the text does not suit the
 * type. The last test joins both directions. Tables of rows drive most checks, so a new case is
 * usually one more row.
 */
#include "data/types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "orv_common/i18n.hpp"

using data::DataType;
using data::OperationMode;
using data::ValuePair;

namespace {

// Copies the characters as they are. A literal passed here ends at its first zero byte, so a test
// that needs an embedded zero has to append it separately.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(DataType, NamesSizesAndPdoWidths) {
  struct Row {
    DataType t;
    std::string_view name, short_name;
    std::uint16_t size;
    std::uint8_t bits;
  };
  // Size 0 marks the string types, whose length varies, and their PDO width of 0 keeps them out of
  // mappings. A BOOLEAN has a width of 8 because it is mapped as a whole byte.
  const Row rows[] = {
      {DataType::BOOLEAN, "BOOLEAN", "BOOL", 1, 8},         {DataType::UNSIGNED8, "UNSIGNED8", "U8", 1, 8},
      {DataType::UNSIGNED16, "UNSIGNED16", "U16", 2, 16},   {DataType::UNSIGNED32, "UNSIGNED32", "U32", 4, 32},
      {DataType::INTEGER8, "INTEGER8", "I8", 1, 8},         {DataType::INTEGER16, "INTEGER16", "I16", 2, 16},
      {DataType::INTEGER32, "INTEGER32", "I32", 4, 32},     {DataType::REAL32, "REAL32", "REAL", 4, 32},
      {DataType::VISIBLE_STRING, "VISIBLE_STRING", "VSTR", 0, 0},
      {DataType::OCTET_STRING, "OCTET_STRING", "OSTR", 0, 0},
      {DataType::UNICODE_STRING, "UNICODE_STRING", "USTR", 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.t.name(), r.name);
    EXPECT_EQ(r.t.short_name(), r.short_name);
    EXPECT_EQ(r.t.size(), r.size) << r.name;
    EXPECT_EQ(r.t.pdo_bits(), r.bits) << r.name;
    EXPECT_EQ(r.t.is_scalar(), r.t.code() <= 7) << r.name;
    EXPECT_EQ(DataType::from_code(r.t.code()), r.t);
  }
  // Codes can come from outside, so an unknown one gives no value instead of an invalid type.
  EXPECT_FALSE(DataType::from_code(11).has_value());
  EXPECT_EQ(sizeof(DataType), 1u);
}

TEST(OdCategory, FollowsTheIndex) {
  using data::OdCategory;
  EXPECT_EQ(data::category_of(0x1000), OdCategory::Communication);
  EXPECT_EQ(data::category_of(0x1FFF), OdCategory::Communication);
  // The checks sit on both sides of each border. Indices outside the communication and profile
  // ranges count as manufacturer objects, even below 0x1000 and from 0xA000 up.
  EXPECT_EQ(data::category_of(0x0FFF), OdCategory::Manufacturer);
  EXPECT_EQ(data::category_of(0x2000), OdCategory::Manufacturer);
  EXPECT_EQ(data::category_of(0x5FFF), OdCategory::Manufacturer);
  EXPECT_EQ(data::category_of(0x6000), OdCategory::DriveProfile);
  EXPECT_EQ(data::category_of(0x9FFF), OdCategory::DriveProfile);
  EXPECT_EQ(data::category_of(0xA000), OdCategory::Manufacturer);
}

TEST(OperationMode, FromNumberNamesAndLabels) {
  EXPECT_EQ(OperationMode::from_number(8), OperationMode::CSP);
  EXPECT_EQ(OperationMode::from_number(6), OperationMode::HM);
  // Numbers without a mode, such as 0, the gap at 5, negatives and large values, map to NONE
  // rather than failing.
  for (std::int64_t n : {0, 5, -1, 11, 255, 1 << 20}) EXPECT_EQ(OperationMode::from_number(n), OperationMode::NONE) << n;
  EXPECT_EQ(OperationMode(OperationMode::CST).short_name(), "CST");
  EXPECT_EQ(OperationMode(OperationMode::NONE).short_name(), "NONE");

  i18n::set_locale("en");
  EXPECT_EQ(OperationMode(OperationMode::NONE).label(), "No Mode");
  EXPECT_EQ(OperationMode(OperationMode::IP).label(), "Interpolated Position");
  i18n::set_locale("zh-CN");
  EXPECT_EQ(OperationMode(OperationMode::PT).label(), "轮廓转矩");
  // This test has no fixture, so English is put back by hand. The checks above do not abort on
  // failure, so this line is still reached.
  i18n::set_locale("en");
}

TEST(FormatScalar, Table) {
  struct Row {
    DataType t;
    std::uint32_t raw;
    std::string want;
  };
  // The raw value is cut to the type's width before it is read. INTEGER16 keeps 0xFFFF of
  // 0x0001FFFF and shows -1; a BOOLEAN looks at its lowest bit, so 2 shows 0 and 3 shows 1. REAL32
  // has three decimals, and a NaN shows the same text whatever its sign bit.
  const Row rows[] = {
      {DataType::BOOLEAN, 2, "0"},
      {DataType::BOOLEAN, 3, "1"},
      {DataType::UNSIGNED8, 0x1FF, "255"},
      {DataType::UNSIGNED16, 0x0001FFFF, "65535"},
      {DataType::UNSIGNED32, 0, "0"},
      {DataType::UNSIGNED32, 0xFFFFFFFF, "4294967295"},
      {DataType::INTEGER8, 0x80, "-128"},
      {DataType::INTEGER16, 0x0001FFFF, "-1"},
      {DataType::INTEGER32, 0x80000000, "-2147483648"},
      {DataType::REAL32, 0x3FC00000, "1.500"},
      {DataType::REAL32, std::bit_cast<std::uint32_t>(-0.25f), "-0.250"},
      {DataType::REAL32, std::bit_cast<std::uint32_t>(3000.0f), "3000.000"},
      {DataType::REAL32, 0x7FC00000, "NaN"},
      {DataType::REAL32, 0xFFC00001, "NaN"},
      {DataType::REAL32, 0x7F800000, "inf"},
      {DataType::REAL32, 0xFF800000, "-inf"},
      // String types take the four bytes, least significant first.
      {DataType::VISIBLE_STRING, 0x00434241, "ABC"},
      {DataType::OCTET_STRING, 0xFF1B0A00, "00 0A 1B FF"},
  };
  for (const Row& r : rows) EXPECT_EQ(data::format_scalar(r.t, r.raw), r.want) << r.t.name() << " " << r.raw;
}

TEST(FormatValueBytes, StringsAndScalars) {
  struct Row {
    DataType t;
    std::vector<std::uint8_t> b;
    std::string want;
  };
  // Builds "V1.0", two spaces, a zero byte and "xx". The text must end at the zero and then lose
  // its trailing spaces; doing it in the other order would leave the spaces in.
  std::vector<std::uint8_t> cut = bytes("V1.0  ");
  cut.push_back(0);
  cut.insert(cut.end(), {'x', 'x'});
  // Trailing white space is removed, leading is kept, and broken UTF-8 becomes the replacement
  // character. Unicode strings are read as little-endian 16-bit units: a leftover odd byte is
  // dropped, a zero unit ends the text, and a surrogate without its partner is replaced. Scalars
  // accept any length: missing bytes count as zero, so 34 12 is 0x1234 = 4660, and surplus bytes
  // are ignored.
  const Row rows[] = {
      {DataType::VISIBLE_STRING, cut, "V1.0"},
      {DataType::VISIBLE_STRING, bytes("  lead\t\n"), "  lead"},
      {DataType::VISIBLE_STRING, bytes("drive\xE3\x80\x80"), "drive"},  // ideographic space
      {DataType::VISIBLE_STRING, bytes("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
      {DataType::VISIBLE_STRING, bytes("\xE4\xB8"), "\xEF\xBF\xBD"},     // truncated sequence
      {DataType::VISIBLE_STRING, {}, ""},
      {DataType::OCTET_STRING, {0x0A, 0x1B, 0xFF}, "0A 1B FF"},
      {DataType::OCTET_STRING, {}, ""},
      {DataType::UNICODE_STRING, {0x41, 0x00, 0x42}, "A"},
      {DataType::UNICODE_STRING, {0x2D, 0x4E, 0x00, 0x00, 0x41, 0x00}, "中"},
      {DataType::UNICODE_STRING, {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // surrogate pair
      {DataType::UNICODE_STRING, {0x00, 0xD8, 0x41, 0x00}, "\xEF\xBF\xBD" "A"},   // unpaired
      {DataType::UNSIGNED32, {0x34, 0x12}, "4660"},
      {DataType::INTEGER16, {0xFF, 0xFF, 0x7F}, "-1"},
      {DataType::UNSIGNED32, {1, 0, 0, 0, 9}, "1"},
      {DataType::UNSIGNED8, {}, "0"},
  };
  for (const Row& r : rows) EXPECT_EQ(data::format_value_bytes(r.t, r.b), r.want) << r.t.name() << " -> " << r.want;
}

TEST(ParseValue, AcceptedTexts) {
  struct Row {
    std::string text;
    DataType t;
    ValuePair want;
  };
  // The wanted pair is raw value and size in bytes. Negative numbers are stored in two's
  // complement cut to the type's width, so -5 is 0xFFFB as INTEGER16 and 0xFFFFFFFB as INTEGER32.
  // Leading zeros do not count against the limit, which is why ten hexadecimal digits still fit
  // UNSIGNED32.
  const Row rows[] = {
      {"  0x1F  ", DataType::UNSIGNED8, {0x1F, 1}},
      {"0X1f", DataType::UNSIGNED8, {0x1F, 1}},
      {"0x0000000001", DataType::UNSIGNED32, {1, 4}},
      {"-5", DataType::INTEGER16, {0xFFFB, 2}},
      {"-5", DataType::INTEGER32, {0xFFFFFFFB, 4}},
      {"+12", DataType::UNSIGNED16, {12, 2}},
      {"\t007\n", DataType::UNSIGNED16, {7, 2}},
      {"1", DataType::BOOLEAN, {1, 1}},
      {"255", DataType::UNSIGNED8, {255, 1}},
      {"65535", DataType::UNSIGNED16, {65535, 2}},
      {"4294967295", DataType::UNSIGNED32, {0xFFFFFFFF, 4}},
      {"127", DataType::INTEGER8, {127, 1}},
      {"-128", DataType::INTEGER8, {0x80, 1}},
      {"-32768", DataType::INTEGER16, {0x8000, 2}},
      {"2147483647", DataType::INTEGER32, {0x7FFFFFFF, 4}},
      {"-2147483648", DataType::INTEGER32, {0x80000000, 4}},
      {"-0", DataType::INTEGER8, {0, 1}},
      {"0xFF", DataType::INTEGER8, {0xFF, 1}},  // hexadecimal is the raw pattern
      {"0xFFFFFFFF", DataType::INTEGER32, {0xFFFFFFFF, 4}},
      // REAL32: decimal texts are numbers, hexadecimal is the bit pattern.
      {"1.5", DataType::REAL32, {0x3FC00000, 4}},
      {"2.500", DataType::REAL32, {std::bit_cast<std::uint32_t>(2.5f), 4}},
      {"-2", DataType::REAL32, {std::bit_cast<std::uint32_t>(-2.0f), 4}},
      {"1e-3", DataType::REAL32, {std::bit_cast<std::uint32_t>(1e-3f), 4}},
      {"+.25", DataType::REAL32, {std::bit_cast<std::uint32_t>(0.25f), 4}},
      {"3.4e38", DataType::REAL32, {std::bit_cast<std::uint32_t>(3.4e38f), 4}},
      {"0x3FC00000", DataType::REAL32, {0x3FC00000, 4}},
  };
  for (const Row& r : rows) {
    // The check on the next line has to stop the test on failure, because the result is
    // dereferenced after it.
    const auto got = data::parse_value(r.text, r.t);
    ASSERT_TRUE(got.has_value()) << "'" << r.text << "' " << r.t.name();
    EXPECT_EQ(*got, r.want) << "'" << r.text << "' " << r.t.name();
  }
}

TEST(ParseValue, RefusedTexts) {
  const DataType scalars[] = {DataType::BOOLEAN,  DataType::UNSIGNED8, DataType::UNSIGNED16, DataType::UNSIGNED32,
                              DataType::INTEGER8, DataType::INTEGER16, DataType::INTEGER32,  DataType::REAL32};
  for (DataType t : scalars) {
    // Texts that each scalar type must refuse: nothing to read, a bare prefix or sign, a signed
    // hexadecimal, a 33-bit pattern, and trailing characters. The 33-bit pattern fails for REAL32
    // too, since hexadecimal there stands for the 32 raw bits.
    for (const char* text : {"", "   ", "0x", "-", "+", "-0x10", "0x100000000", "12abc", "1 2"}) {
      EXPECT_FALSE(data::parse_value(text, t).has_value()) << "'" << text << "' " << t.name();
    }
    // Past 32 bits for the integers; a REAL32 takes it as the number it is.
    EXPECT_EQ(data::parse_value("4294967296", t).has_value(), t == DataType::REAL32) << t.name();
  }
  // String types have no single raw value, so even a plain number is refused for them.
  for (DataType t : {DataType::VISIBLE_STRING, DataType::OCTET_STRING, DataType::UNICODE_STRING}) {
    EXPECT_FALSE(data::parse_value("5", t).has_value()) << t.name();
  }
  struct Row {
    const char* text;
    DataType t;
  };
  // Signs a type cannot carry and values outside its range would reach the drive changed.
  const Row rows[] = {
      {"1.5", DataType::INTEGER32},     {"1.5", DataType::UNSIGNED8},      {"-5", DataType::UNSIGNED16},
      {"-0", DataType::UNSIGNED8},      {"-1", DataType::BOOLEAN},         {"2", DataType::BOOLEAN},
      {"0x2", DataType::BOOLEAN},       {"256", DataType::UNSIGNED8},      {"0x100", DataType::UNSIGNED8},
      {"65536", DataType::UNSIGNED16},  {"128", DataType::INTEGER8},       {"-129", DataType::INTEGER8},
      {"200", DataType::INTEGER8},      {"0x100", DataType::INTEGER8},     {"32768", DataType::INTEGER16},
      {"-32769", DataType::INTEGER16},  {"2147483648", DataType::INTEGER32}, {"-2147483649", DataType::INTEGER32},
      {"nan", DataType::REAL32},        {"inf", DataType::REAL32},         {"-inf", DataType::REAL32},
      {"1e39", DataType::REAL32},       {"-3.5e38", DataType::REAL32},     {"1e-60", DataType::REAL32},
      {"1e", DataType::REAL32},         {".", DataType::REAL32},           {"0x1p3", DataType::REAL32},
      {"1,5", DataType::REAL32},
      // One form of number everywhere: a sign sits directly before decimal digits, none inside.
      {"- 5", DataType::INTEGER8},      {"-+5", DataType::INTEGER8},      {"0x+ff", DataType::UNSIGNED8},
      {"+-5", DataType::INTEGER8},      {"- 1.5", DataType::REAL32},      {"2.5", DataType::UNSIGNED16},
      {"1e3", DataType::UNSIGNED16},    {" 12 34", DataType::UNSIGNED16}, {"-1.5", DataType::INTEGER32},
      {"1e3", DataType::INTEGER32},     {"abc", DataType::INTEGER16},
  };
  // A decimal must fit the signed range, so 200 is refused for INTEGER8 although the pattern 0xFF
  // is accepted. For REAL32, 1e39 overflows and 1e-60 would shrink to zero; both are refused
  // instead of being changed quietly.
  for (const Row& r : rows) EXPECT_FALSE(data::parse_value(r.text, r.t).has_value()) << r.text << " " << r.t.name();
}

TEST(ParseValue, RoundTripsTheShownText) {
  // What the studio shows for a value must parse back to the same value.
  const std::uint32_t reals[] = {0x3FC00000, std::bit_cast<std::uint32_t>(-0.25f), std::bit_cast<std::uint32_t>(3000.0f)};
  for (std::uint32_t raw : reals) {
    const auto shown = data::format_scalar(DataType::REAL32, raw);
    EXPECT_EQ(data::parse_value(shown, DataType::REAL32), (ValuePair{raw, 4})) << shown;
  }
  // These are the two ends of the range and -1. 0xFF shows as "-1" and must come back as 0xFF with
  // size 1, not sign-extended to 32 bits.
  for (std::uint32_t raw : {0x80u, 0x7Fu, 0xFFu}) {
    const auto shown = data::format_scalar(DataType::INTEGER8, raw);
    EXPECT_EQ(data::parse_value(shown, DataType::INTEGER8), (ValuePair{raw, 1})) << shown;
  }
}
