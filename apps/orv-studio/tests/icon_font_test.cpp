/*
 * Checks that a font's full-name record is rewritten in place to a fixed new name, and that the
 * generated window icon has the expected pixels. The name tests assemble a small font in memory
 * with make_font, hand it to icon_font::patch_family_name and read the result back with
 * record_text. Builder and reader rely on the same table layout, so a change to one needs the same
 * change in the other. An empty result from the patcher means that the font is not patched.
 */
#include "icon_font.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "window_icon.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, the byte order of font files: 0x0409 becomes 04 09.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

struct NameRecord {
  std::uint16_t platform, encoding, name_id;
  std::u16string text;
};

// A font file with a 'head' stub and a name table after it, so the name table is not first in
// the directory and not at a fixed offset.
Bytes make_font(const std::vector<NameRecord>& records) {
  Bytes name;
  put16(name, 0);
  put16(name, static_cast<std::uint16_t>(records.size()));
  // Where the strings start, counted from the start of the name table: a 6-byte header plus 12
  // bytes per record, so 66 for five records.
  put16(name, static_cast<std::uint16_t>(6 + 12 * records.size()));
  Bytes storage;
  for (const auto& r : records) {
    put16(name, r.platform);
    put16(name, r.encoding);
    put16(name, 0x409);
    put16(name, r.name_id);
    put16(name, static_cast<std::uint16_t>(r.text.size() * 2));
    // Taken before the text is appended below, so it points at this record's first byte within the
    // storage.
    put16(name, static_cast<std::uint16_t>(storage.size()));
    for (char16_t c : r.text) put16(storage, c);
  }
  name.insert(name.end(), storage.begin(), storage.end());

  Bytes f;
  put32(f, 0x00010000);
  put16(f, 2);
  put16(f, 0), put16(f, 0), put16(f, 0);
  // The directory is a 12-byte header plus two 16-byte entries, so 'head' starts at 44 and, with
  // its 8 bytes, puts the name table at 52.
  const std::uint32_t head_at = 12 + 32, name_at = head_at + 8;
  put32(f, 0x68656164), put32(f, 0), put32(f, head_at), put32(f, 8);  // 'head'
  put32(f, 0x6E616D65), put32(f, 0), put32(f, name_at), put32(f, static_cast<std::uint32_t>(name.size()));
  f.resize(name_at, 0xAB);
  f.insert(f.end(), name.begin(), name.end());
  return f;
}

// Widens char by char, which gives the right text for ASCII input only.
std::u16string u16(std::string_view s) { return {s.begin(), s.end()}; }

// The record's string as ASCII, read back through the table the same way a font loader does.
std::string record_text(const Bytes& f, std::size_t record, std::uint16_t* name_id = nullptr) {
  const std::size_t name_at = 12 + 32 + 8;
  auto rd = [&](std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); };
  const std::size_t rec = name_at + 6 + 12 * record;
  if (name_id) *name_id = rd(rec + 6);
  const std::size_t str = name_at + rd(name_at + 4) + rd(rec + 10);
  std::string out;
  // Keeps the low byte of each big-endian unit; the high byte is dropped, so a non-ASCII character
  // would not show up as such.
  for (std::size_t i = 0; i < rd(rec + 8); i += 2) out += static_cast<char>(f[str + i + 1]);
  return out;
}

TEST(PatchFamilyName, RewritesTheFirstQualifyingFullNameRecord) {
  const std::string long_name = "Symbols Nerd Font Awesome Regular";  // 33 chars = 66 bytes
  const auto font = make_font({
      {1, 0, 4, u16(long_name)},        // Mac platform: skipped
      {3, 1, 1, u16(long_name)},        // family name, not the full name
      {3, 1, 4, u16("Short")},          // too short for 38 bytes
      {3, 10, 4, u16(long_name)},       // this one
      {3, 1, 4, u16(long_name)},        // a later one stays
  });
  const auto patched = icon_font::patch_family_name(font);
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->size(), font.size());
  std::uint16_t id = 0;
  // The new name has 19 characters, hence the 38 bytes a record needs to qualify. An exact match
  // also proves that the record's length was shortened, since leftover zeros would make the string
  // longer.
  EXPECT_EQ(record_text(*patched, 3, &id), "FA-NerdFont-Regular");
  EXPECT_EQ(id, 16);
  EXPECT_EQ(record_text(*patched, 4), long_name);
  // The old string's tail is zeroed, everything else is untouched.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < font.size(); ++i) changed += font[i] != (*patched)[i];
  // The expected edits add up to 35 bytes: 19 letters, 14 zeroed tail letters, the name ID and the
  // low byte of the length. The high bytes of ASCII text are zero before and after, so they don't
  // count.
  EXPECT_GT(changed, 30u);
  EXPECT_LT(changed, 66u + 4u);
}

TEST(PatchFamilyName, LeavesFontsItCannotReadOrPatchAlone) {
  const std::string long_name = "Symbols Nerd Font Awesome Regular";
  EXPECT_FALSE(icon_font::patch_family_name(make_font({{3, 1, 4, u16("FontAwesome")}}))) << "string shorter than 38";

  std::vector<NameRecord> late(16, NameRecord{3, 1, 1, u16("x")});
  late.push_back({3, 1, 4, u16(long_name)});
  EXPECT_FALSE(icon_font::patch_family_name(make_font(late))) << "only the first 16 records are examined";

  auto font = make_font({{3, 1, 4, u16(long_name)}});
  // The cuts end in the file header, in the first directory entry, in the name record (which spans
  // bytes 58 to 69) and in the string itself, so each one stops a different read.
  for (std::size_t cut : {std::size_t{3}, std::size_t{20}, std::size_t{60}, font.size() - 10}) {
    const Bytes truncated(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(icon_font::patch_family_name(truncated)) << "cut at " << cut;
  }
  auto bad_offset = font;
  // Skips the header, the 'head' entry and the tag and checksum of the second entry; the offset
  // 0x00000034 becomes 0x7F000034.
  bad_offset[12 + 16 + 8] = 0x7F;  // the name table's offset points far past the end
  EXPECT_FALSE(icon_font::patch_family_name(bad_offset));
}

TEST(PatchFamilyName, DebiansFontAwesomeIsRegisteredUnchanged) {
  const std::filesystem::path otf = "/usr/share/fonts/opentype/font-awesome/FontAwesome.otf";
  if (!std::filesystem::exists(otf)) GTEST_SKIP() << "fonts-font-awesome is not installed";
  std::ifstream in(otf, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(icon_font::patch_family_name(font)) << "its full name is too short for the new name";
}

TEST(WindowIcon, TransparentCornersAndAnOpaqueMark) {
  const auto px = window_icon_rgba();
  // Row-major pixels of four bytes, 256 to a row: (40, 128) starts at byte (128 * 256 + 40) * 4 =
  // 131232.
  auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * 256 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_EQ(at(255, 255)[3], 0);
  EXPECT_EQ(at(128, 128)[3], 255);
  EXPECT_EQ(at(128, 128)[0], 255) << "the white mark in the middle";
  EXPECT_EQ(at(40, 128)[3], 255);
  EXPECT_GT(at(40, 128)[0], 140) << "the accent tile";
  EXPECT_LT(at(40, 128)[2], 60);
}

}  // namespace
