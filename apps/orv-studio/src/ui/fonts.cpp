/*
 * Loads the icon fonts from their candidate files into Qt's font database and answers whether a
 * family itself has a glyph. Registration has to run first, because the lookup goes through the
 * substitution that registration may have added.
 */
#include "ui/fonts.hpp"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QRawFont>

#include <cstdio>

#include "icon_font.hpp"
#include "orv_common/paths.hpp"

namespace ui {

void register_icon_fonts() {
  std::optional<std::string> res_fonts;
  if (const auto res = orv_common::paths::resource_dir()) res_fonts = (*res / "fonts").string();
  for (const auto& src : icon_font::icon_font_sources(res_fonts)) {
    QByteArray data;
    // The first candidate that opens ends the search, even if it reads as empty; later paths are
    // not tried.
    for (const auto& path : src.candidates) {
      QFile f(QString::fromStdString(path));
      if (f.open(QIODevice::ReadOnly)) {
        data = f.readAll();
        break;
      }
    }
    if (data.isEmpty()) continue;  // glyphs of a missing font are drawn instead
    if (src.patch_family) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
      // When patching gives nothing, data keeps the original bytes and the font registers under
      // its own name, which the substitution below accounts for.
      if (auto patched = icon_font::patch_family_name({bytes, static_cast<std::size_t>(data.size())}))
        data = QByteArray(reinterpret_cast<const char*>(patched->data()), static_cast<qsizetype>(patched->size()));
    }
    const int id = QFontDatabase::addApplicationFontFromData(data);
    if (id < 0) {
      std::fprintf(stderr, "[font] %s: not registered\n", std::string(src.role).c_str());
      continue;
    }
    if (src.patch_family) {
      const auto families = QFontDatabase::applicationFontFamilies(id);
      const QString wanted = QString::fromUtf8(icon_font::kAwesomeFamily.data(),
                                               static_cast<qsizetype>(icon_font::kAwesomeFamily.size()));
      if (!families.isEmpty() && !families.contains(wanted)) QFont::insertSubstitution(wanted, families.front());
    }
  }
}

bool has_glyph(const QString& family, char32_t codepoint) {
  // substitute() returns the name itself when it has no substitute. A family the database does not
  // know is refused here, since Qt would otherwise resolve it to some other font and the glyph
  // test would answer for that one.
  const QString real = QFont::substitute(family);
  if (!QFontDatabase::families().contains(real)) return false;
  // The font itself: QFontMetrics would also count a fallback font that has the code point
  // (Debian's Font Awesome 4.7 shares most of them).
  const QRawFont raw = QRawFont::fromFont(QFont(real));
  return raw.isValid() && raw.supportsCharacter(codepoint);
}

}  // namespace ui
