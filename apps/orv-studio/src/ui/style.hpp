#pragma once
// Style functions: palette in, Qt colour, palette or style-sheet fragment out.

#include <QColor>
#include <QPalette>
#include <QString>

#include "theme/theme.hpp"

namespace ui {

QColor qcolor(const theme::Color& c);
/// "rgb(r, g, b)" or "rgba(r, g, b, a)" for style sheets.
QString css(const theme::Color& c);
/// The toolkit palette from a toolkit theme's six colours.
QPalette toolkit_palette(const theme::ToolkitTheme& t);
/// A container with the window background (entry 0) and no border.
QString window_background_style(const theme::StudioPalette& p);
/// A flat button: no background unless hovered (entry 3), radius 4, given padding and text colour.
QString flat_button_style(const theme::StudioPalette& p, const theme::Color& text, int pad_v = 2, int pad_h = 6);

}  // namespace ui
