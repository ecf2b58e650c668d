#pragma once
// The icon fonts: where set-up installs them, and the family-name patch of the Font Awesome
// font, found through the font's table directory so that any build of the font can be read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace icon_font {

/// The family name the views select for Font Awesome glyphs.
inline constexpr std::string_view kAwesomeFamily = "FA-NerdFont-Regular";
inline constexpr std::string_view kCodiconFamily = "codicon";
inline constexpr std::string_view kBootstrapFamily = "bootstrap-icons";

/// Where scripts/setup.sh installs the icon fonts it fetches.
inline constexpr std::string_view kInstalledDir = "/usr/local/share/orv-studio/fonts";

/// One icon font and the files it may come from, first existing one wins.
struct FontSource {
  std::string_view role;                  ///< for diagnostics
  std::vector<std::string> candidates;    ///< absolute paths
  bool patch_family = false;              ///< font 1: patched to kAwesomeFamily
};

/// The four icon fonts in registration order (Font Awesome, Codicons, Bootstrap Icons, the
/// widgets' icon font): an installation's own copies in `res_fonts` (the resource folder's fonts/,
/// when given), the files set-up fetches into kInstalledDir, then Debian's packages.
std::vector<FontSource> icon_font_sources(const std::optional<std::string>& res_fonts = std::nullopt);

/// The glyph of the installed Font Awesome build (4.7, U+F000 to U+F2E0) that stands in for a
/// code point only the Nerd Fonts build of Font Awesome carries (U+ED00 to U+EFFF), for those
/// the views use: U+EDE3 globe, U+EE3D copies, U+EEB2 numbered list, U+EF70 cogs. None for any
/// other code point.
std::optional<char32_t> awesome_stand_in(char32_t codepoint);

/// A copy of `font` whose first qualifying name record (among the first 16: platform 3,
/// encoding 1 or 10, name ID 4, string of at least 38 bytes) carries kAwesomeFamily in UTF-16BE
/// as name ID 16, the rest of the old string zeroed. None when no record qualifies or the table
/// directory or name table does not hold together: the font is then registered unchanged.
std::optional<std::vector<std::uint8_t>> patch_family_name(std::span<const std::uint8_t> font);

}  // namespace icon_font
