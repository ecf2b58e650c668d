#pragma once
// Registers the icon fonts with Qt at start and tells the views which family serves a glyph.

#include <QString>

namespace ui {

/// Registers the four icon fonts (those found) in order; the Font Awesome font is patched to
/// "FA-NerdFont-Regular" when its name table allows, and otherwise that name is made a
/// substitute for the family it registered under.
void register_icon_fonts();
/// Whether the font registered as `family` (a name the views use) itself has a glyph for `codepoint`.
bool has_glyph(const QString& family, char32_t codepoint);

}  // namespace ui
