#pragma once
// Style functions on the Qt side: palette in, Qt colour, palette or style-sheet fragment out. The
// records of theme/styles.hpp become style sheets here; what sheets cannot draw (shadows) becomes
// a graphics effect.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

#include "theme/styles.hpp"
#include "theme/theme.hpp"

class QWidget;

namespace ui {

QColor qcolor(const theme::Color& c);
/// "rgb(r, g, b)" or "rgba(r, g, b, a)" for style sheets.
QString css(const theme::Color& c);
/// The toolkit palette from a toolkit theme's six colours.
QPalette toolkit_palette(const theme::ToolkitTheme& t);
/// A container with the window background (entry 0) and no border.
QString window_background_style(const theme::StudioPalette& p);
/// Every scroll bar of the window: a thin rounded thumb in the theme's strong border colour on a
/// clear track, without arrow buttons.
QString scroll_bar_sheet(const theme::StudioPalette& p);
/// A flat button: no background unless hovered (entry 3), radius 4, given padding and text colour.
QString flat_button_style(const theme::StudioPalette& p, const theme::Color& text, int pad_v = 2, int pad_h = 6);

/// The declarations of a container record (fill, border, corners, text colour).
QString container_css(const theme::ContainerStyle& s);
/// `selector { container_css }`.
QString container_sheet(const QString& selector, const theme::ContainerStyle& s);

using ButtonStyleFn = std::function<theme::ButtonStyle(theme::ButtonStatus)>;
/// The four statuses of a button record as :hover, :pressed and :disabled rules, with padding.
QString button_sheet(const QString& selector, const ButtonStyleFn& style, int pad_v, int pad_h);

using InputStyleFn = std::function<theme::InputStyle(theme::InputStatus)>;
/// A line edit's rules for its statuses (hovered, focused, disabled) with padding.
QString input_sheet(const QString& selector, const InputStyleFn& style, int pad_v, int pad_h);
/// The colour of `w`'s placeholder text: style sheets leave it at the toolkit's grey, which is
/// unreadable on the dark grounds. Sets it only when it differs.
void set_placeholder_color(QWidget* w, const theme::Color& c);

/// A drop shadow effect for the record's shadow; none removes it.
void set_shadow(QWidget* w, const std::optional<theme::Shadow>& shadow);

/// A font of `px` pixels, in `family` when given.
QFont pixel_font(float px, const QString& family = {});
/// The one-character text of an icon code point. A Nerd Fonts code point that the installed
/// Font Awesome lacks becomes its stand-in (`icon_font::awesome_stand_in`), so the icon shows
/// instead of an empty box.
QString glyph_text(char32_t codepoint);
QString qstr(std::string_view s);
/// "FA-NerdFont-Regular" and "codicon".
QString awesome_family();
QString codicon_family();

}  // namespace ui
