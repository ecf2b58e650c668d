/*
 * Turns theme records into what Qt draws with: colours, a palette, fonts, glyph text, style-sheet
 * text and a shadow effect. The small converters feed the larger ones: css writes a colour,
 * border_css and button_css write declarations, and the sheet functions wrap these in selectors.
 * Button and input sheets go through a cache that each of the two functions keeps for the life of
 * the program. These caches and the glyph table have no lock, so their callers belong on the GUI
 * thread.
 */
#include "ui/style.hpp"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "icon_font.hpp"
#include "ui/fonts.hpp"

namespace ui {

QColor qcolor(const theme::Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

// Alpha is written as a whole number from 0 to 255, rounded to the nearest: 0.5 gives 0.5 * 255 +
// 0.5 = 128. A colour with alpha 1 or more takes the shorter rgb form.
QString css(const theme::Color& c) {
  const auto b = c.bytes();
  if (c.a >= 1.0f) return QStringLiteral("rgb(%1, %2, %3)").arg(b[0]).arg(b[1]).arg(b[2]);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(b[0]).arg(b[1]).arg(b[2]).arg(static_cast<int>(c.a * 255 + 0.5f));
}

QPalette toolkit_palette(const theme::ToolkitTheme& t) {
  QPalette pal;
  const QColor bg = qcolor(t.background), text = qcolor(t.text), primary = qcolor(t.primary);
  // setColor without a colour group sets the active, inactive and disabled groups alike, so
  // disabled widgets get these same colours from the palette.
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase, QPalette::ToolTipBase})
    pal.setColor(role, bg);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
    pal.setColor(role, text);
  pal.setColor(QPalette::Highlight, primary);
  // Selected text takes the ground colour, since the selection behind it is filled with the
  // primary colour.
  pal.setColor(QPalette::HighlightedText, bg);
  pal.setColor(QPalette::Link, primary);
  pal.setColor(QPalette::BrightText, qcolor(t.danger));
  // Qt's own placeholder grey is made for light grounds (1.28:1 on the dark one): the text colour
  // dimmed only as far as it stays readable, with a margin for the surfaces around the ground.
  const float a = theme::readable_alpha(t.text, t.background, 6.5);
  // Blends text over ground into an opaque colour, so the result does not depend on what lies
  // behind the widget. With a = 0.7, a text channel of 0.9 and a ground channel of 0.1 give 0.63 +
  // 0.03 = 0.66.
  const auto mix = [a](float fg, float bg) { return fg * a + bg * (1 - a); };
  pal.setColor(QPalette::PlaceholderText,
               qcolor(theme::Color{mix(t.text.r, t.background.r), mix(t.text.g, t.background.g),
                                   mix(t.text.b, t.background.b), 1}));
  return pal;
}

// Bare declarations without a selector: set alone as a widget's style sheet, Qt applies them to
// its children too.
QString window_background_style(const theme::StudioPalette& p) {
  return QStringLiteral("background-color: %1; border: none;").arg(css(p.background));
}

// The 10 px track less the 1 px margin on both sides leaves a thumb 8 px thick, so the 4 px radius
// makes its ends half circles. The 24 px minimum keeps the thumb large enough to grab when the
// content is very long.
QString scroll_bar_sheet(const theme::StudioPalette& p) {
  return QStringLiteral(
             "QScrollBar:vertical { width: 10px; margin: 0; background: transparent; border: none; }"
             "QScrollBar:horizontal { height: 10px; margin: 0; background: transparent; border: none; }"
             "QScrollBar::handle { background-color: %1; border-radius: 4px; margin: 1px; }"
             "QScrollBar::handle:vertical { min-height: 24px; }"
             "QScrollBar::handle:horizontal { min-width: 24px; }"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background-color: %2; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
      .arg(css(p.border_strong), css(p.text_faint));
}

QString flat_button_style(const theme::StudioPalette& p, const theme::Color& text, int pad_v, int pad_h) {
  return QStringLiteral(
             "QPushButton { background: transparent; border: none; border-radius: 4px; padding: %1px %2px; color: %3; }"
             "QPushButton:hover { background-color: %4; }")
      .arg(pad_v)
      .arg(pad_h)
      .arg(css(text), css(p.hover));
}

namespace {

// Style sheets take whole pixels; a 1.5 px border is drawn 2 px wide.
int px(float v) { return static_cast<int>(std::lround(v)); }

// The width is tested before rounding, so 0.4 still writes a solid border, but of 0 px. Corners
// are written with or without a border, because they also shape the background.
QString border_css(const theme::Border& b) {
  QString out;
  if (b.width > 0)
    out += QStringLiteral("border: %1px solid %2;").arg(px(b.width)).arg(css(b.color));
  else
    out += QStringLiteral("border: none;");
  const auto& r = b.radius;
  out += QStringLiteral("border-top-left-radius: %1px; border-top-right-radius: %2px;"
                        "border-bottom-right-radius: %3px; border-bottom-left-radius: %4px;")
             .arg(px(r.tl))
             .arg(px(r.tr))
             .arg(px(r.br))
             .arg(px(r.bl));
  return out;
}

QString button_css(const theme::ButtonStyle& s) {
  return QStringLiteral("background-color: %1; color: %2; %3")
      .arg(s.fill ? css(*s.fill) : QStringLiteral("transparent"), css(s.text), border_css(s.border));
}

}  // namespace

// A missing fill is written as transparent, while a missing text colour writes nothing and leaves
// the colour to other rules or the palette.
QString container_css(const theme::ContainerStyle& s) {
  QString out = QStringLiteral("background-color: %1;").arg(s.fill ? css(*s.fill) : QStringLiteral("transparent"));
  if (s.text) out += QStringLiteral("color: %1;").arg(css(*s.text));
  return out + border_css(s.border);
}

QString container_sheet(const QString& selector, const theme::ContainerStyle& s) {
  return selector + QStringLiteral(" { ") + container_css(s) + QStringLiteral(" }");
}

namespace {

// Views ask for their sheets on every render, and nearly always for one they had: the text is
// built once per selector, styles and padding and handed out again (Qt shares the string).
template <class Style>
struct SheetKey {
  QString selector;
  // The styles themselves are part of the key, so a theme change simply asks for another entry and
  // nothing has to be invalidated.
  std::array<Style, 4> styles;
  int pad_v = 0, pad_h = 0;
  bool operator==(const SheetKey&) const = default;
};

// A linear list that orders itself by use: a hit moves its entry one place forward, and when the
// list is full the last entry makes way for a new one.
template <class Style>
class SheetCache {
 public:
  template <class Build>
  QString get(SheetKey<Style> key, Build&& build) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) {
        if (i > 0) std::swap(entries_[i], entries_[i - 1]);  // the often asked move to the front
        // After the swap the entry sits one place lower: a hit at 3 is now at 2, and a hit at 0
        // has not moved.
        return entries_[i > 0 ? i - 1 : 0].second;
      }
    // The sheet is built before the key is moved into the list, as build still reads it.
    QString sheet = build(key);
    if (entries_.size() >= kMax) entries_.pop_back();
    entries_.emplace_back(std::move(key), sheet);
    return sheet;
  }

 private:
  static constexpr std::size_t kMax = 256;
  std::vector<std::pair<SheetKey<Style>, QString>> entries_;
};

}  // namespace

QString button_sheet(const QString& selector, const ButtonStyleFn& style, int pad_v, int pad_h) {
  using S = theme::ButtonStatus;
  static SheetCache<theme::ButtonStyle> cache;
  // The styles are later indexed by the status value, so their order here must be that of the
  // enum. The style function runs four times even on a hit; only the text building is saved.
  SheetKey<theme::ButtonStyle> key{selector, {style(S::Active), style(S::Hovered), style(S::Pressed), style(S::Disabled)},
                                   pad_v, pad_h};
  return cache.get(std::move(key), [](const SheetKey<theme::ButtonStyle>& k) {
    // A thicker border on hover would move the content: the padding shrinks by the difference.
    const auto rule = [&](const QString& state, S status) {
      const auto& st = k.styles[static_cast<std::size_t>(status)];
      // Widths are compared after rounding, as they are drawn. With padding 5 and 10, a border
      // growing from 1 to 1.5 px is drawn 2 px wide, so extra is 1 and the padding becomes 4 and
      // 9. A thinner border gives extra 0, and the padding never goes below 0.
      const int extra = std::max(0, px(st.border.width) - px(k.styles[0].border.width));
      return QStringLiteral("%1%2 { %3 padding: %4px %5px; }")
          .arg(k.selector, state, button_css(st))
          .arg(std::max(0, k.pad_v - extra))
          .arg(std::max(0, k.pad_h - extra));
    };
    // When several states hold, the later rule of equal weight wins: a pressed button is also
    // hovered, so :pressed must follow :hover.
    return rule(QString(), S::Active) + rule(QStringLiteral(":hover"), S::Hovered) +
           rule(QStringLiteral(":pressed"), S::Pressed) + rule(QStringLiteral(":disabled"), S::Disabled);
  });
}

void set_placeholder_color(QWidget* w, const theme::Color& c) {
  const QColor want = qcolor(c);
  if (w->palette().color(QPalette::PlaceholderText) == want) return;
  // Changing a copy of the widget's own palette keeps its other roles as they are.
  QPalette pal = w->palette();
  pal.setColor(QPalette::PlaceholderText, want);
  w->setPalette(pal);
}

QString input_sheet(const QString& selector, const InputStyleFn& style, int pad_v, int pad_h) {
  using S = theme::InputStatus;
  static SheetCache<theme::InputStyle> cache;
  SheetKey<theme::InputStyle> key{selector, {style(S::Active), style(S::Hovered), style(S::Focused), style(S::Disabled)},
                                  pad_v, pad_h};
  return cache.get(std::move(key), [](const SheetKey<theme::InputStyle>& k) {
    // Unlike in button_sheet, the padding is the same in every status, so the text keeps its place
    // as long as the border widths round to the same pixel count.
    const auto rule = [&](const QString& state, S status) {
      const auto& st = k.styles[static_cast<std::size_t>(status)];
      return QStringLiteral("%1%2 { background-color: %3; color: %4; selection-background-color: %5; %6 "
                            "padding: %7px %8px; }")
          .arg(k.selector, state, css(st.fill), css(st.value), css(st.selection), border_css(st.border))
          .arg(k.pad_v)
          .arg(k.pad_h);
    };
    // :focus follows :hover so that a focused field under the mouse keeps its focused look.
    return rule(QString(), S::Active) + rule(QStringLiteral(":hover"), S::Hovered) +
           rule(QStringLiteral(":focus"), S::Focused) + rule(QStringLiteral(":disabled"), S::Disabled);
  });
}

void set_shadow(QWidget* w, const std::optional<theme::Shadow>& shadow) {
  if (!shadow) {
    // Qt deletes the installed effect here, whatever its kind.
    if (w->graphicsEffect()) w->setGraphicsEffect(nullptr);
    return;
  }
  // An existing shadow is reused and only gets new values. With no effect, or one of another kind,
  // the cast gives null and a new shadow is installed, which the widget then owns.
  auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(w->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsDropShadowEffect(w);
    w->setGraphicsEffect(effect);
  }
  effect->setColor(qcolor(shadow->color));
  effect->setOffset(shadow->dx, shadow->dy);
  effect->setBlurRadius(shadow->blur);
}

QFont pixel_font(float px_size, const QString& family) {
  QFont f;
  if (!family.isEmpty()) f.setFamily(family);
  // Qt accepts only pixel sizes above 0, so a size that rounds to 0, such as 0.3, becomes 1.
  f.setPixelSize(std::max(1, px(px_size)));
  return f;
}

QString glyph_text(char32_t codepoint) {
  if (const auto stand_in = icon_font::awesome_stand_in(codepoint)) {
    // Decided once per code point (GUI thread): the registered font does not change while running.
    static std::unordered_map<char32_t, char32_t> shown;
    auto it = shown.find(codepoint);
    if (it == shown.end())
      it = shown.emplace(codepoint, has_glyph(awesome_family(), codepoint) ? codepoint : *stand_in).first;
    codepoint = it->second;
  }
  // One code point can take two QChars: those above 0xFFFF become a surrogate pair, so the text's
  // size() is not always 1.
  const char32_t cp[] = {codepoint};
  return QString::fromUcs4(cp, 1);
}

// The size is passed along because a string_view need not end in a null character.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString awesome_family() { return qstr(icon_font::kAwesomeFamily); }
QString codicon_family() { return qstr(icon_font::kCodiconFamily); }

}  // namespace ui
