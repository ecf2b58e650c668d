/*
 * Lists the candidate files of each icon font and patches the family name in a copy of a font. The
 * patch follows offsets from the table directory to the name table, its records and the string
 * storage, with be16() and be32() returning nothing for a read past the end. The new name goes
 * into the old string's space, so no table moves and no size changes.
 */
#include "icon_font.hpp"

#include <algorithm>

namespace icon_font {

namespace {

std::optional<std::uint16_t> be16(std::span<const std::uint8_t> b, std::size_t at) {
  // The first test keeps the unsigned subtraction from wrapping when `at` lies past the end.
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::optional<std::uint32_t> be32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Has no bounds check: callers pass positions inside a record that has already been read.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<FontSource> icon_font_sources(const std::optional<std::string>& res_fonts) {
  const std::string dir(kInstalledDir);
  // The installation's copies, then the files set-up fetches; Debian's Font Awesome 4.7 stays the fallback.
  const auto fetched = [&](const std::string& name) {
    // The order is the priority: with res_fonts "/r", "/r/codicon.ttf" comes before the copy in
    // kInstalledDir.
    std::vector<std::string> out;
    if (res_fonts) out.push_back(*res_fonts + "/" + name);
    out.push_back(dir + "/" + name);
    return out;
  };
  auto awesome = fetched("fa-solid-900.ttf");
  awesome.push_back("/usr/share/fonts/opentype/font-awesome/FontAwesome.otf");
  awesome.push_back("/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf");
  return {
      {"Font Awesome", std::move(awesome), true},
      {"Codicons", fetched("codicon.ttf"), false},
      {"Bootstrap Icons", fetched("bootstrap-icons.woff"), false},
      {"widget icons", {"/usr/share/fonts/truetype/iced-aw/icons.ttf"}, false},
  };
}

std::optional<char32_t> awesome_stand_in(char32_t codepoint) {
  switch (codepoint) {
    case 0xEDE3: return 0xF0AC;  // LSS Global section: globe
    case 0xEE3D: return 0xF0C5;  // Update All, Save As: copies
    case 0xEEB2: return 0xF0CB;  // TX FIFO: numbered list
    case 0xEF70: return 0xF085;  // maintenance tab and page: cogs
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> patch_family_name(std::span<const std::uint8_t> font) {
  constexpr std::size_t kNewLen = kAwesomeFamily.size() * 2;  // 38 bytes of UTF-16BE
  const auto tables = be16(font, 4);
  if (!tables) return std::nullopt;
  std::optional<std::uint32_t> name_at, name_len;
  for (std::size_t i = 0; i < *tables; ++i) {
    // Directory records of 16 bytes follow the 12-byte header; the table's offset is at 8 and its
    // length at 12 within the record.
    const std::size_t rec = 12 + 16 * i;
    const auto tag = be32(font, rec);
    if (!tag) return std::nullopt;
    if (*tag == 0x6E616D65) {  // 'name'
      name_at = be32(font, rec + 8);
      name_len = be32(font, rec + 12);
      break;
    }
  }
  // Compares by subtraction because the sum of the two 32-bit values could wrap and pass the test.
  if (!name_at || !name_len || *name_at > font.size() || font.size() - *name_at < *name_len) return std::nullopt;
  const auto table = font.subspan(*name_at, *name_len);
  const auto count = be16(table, 2);
  const auto storage = be16(table, 4);
  if (!count || !storage || *storage > table.size()) return std::nullopt;

  for (std::size_t i = 0; i < std::min<std::size_t>(*count, 16); ++i) {
    const std::size_t rec = 6 + 12 * i;
    const auto platform = be16(table, rec), encoding = be16(table, rec + 2), name_id = be16(table, rec + 6),
               length = be16(table, rec + 8), offset = be16(table, rec + 10);
    // The offset is the record's last field, so once it is readable the fields before it are too
    // and can be dereferenced.
    if (!offset) return std::nullopt;
    // A string under 38 bytes is passed over, since the new name must fit into its space.
    if (*platform != 3 || (*encoding != 1 && *encoding != 10) || *name_id != 4 || *length < kNewLen) continue;
    const std::size_t str = std::size_t{*storage} + *offset;
    // A qualifying record whose string leaves the table ends the search; later records are not
    // tried.
    if (str > table.size() || table.size() - str < *length) return std::nullopt;

    std::vector<std::uint8_t> out(font.begin(), font.end());
    const std::size_t abs_str = *name_at + str;
    // Clearing first supplies the zero high bytes and wipes the tail: a 50-byte string ends in 12
    // zero bytes.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(abs_str), *length, std::uint8_t{0});
    for (std::size_t k = 0; k < kAwesomeFamily.size(); ++k)
      out[abs_str + 2 * k + 1] = static_cast<std::uint8_t>(kAwesomeFamily[k]);  // ASCII: high byte 0
    const std::size_t abs_rec = *name_at + rec;
    // Only the name ID and the length change. The record's string offset stays, because the new
    // text starts where the old one did.
    put16(out, abs_rec + 6, 16);
    put16(out, abs_rec + 8, static_cast<std::uint16_t>(kNewLen));
    return out;
  }
  return std::nullopt;
}

}  // namespace icon_font
