#include "ui/style.hpp"

namespace ui {

QColor qcolor(const theme::Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

QString css(const theme::Color& c) {
  const auto b = c.bytes();
  if (c.a >= 1.0f) return QStringLiteral("rgb(%1, %2, %3)").arg(b[0]).arg(b[1]).arg(b[2]);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(b[0]).arg(b[1]).arg(b[2]).arg(static_cast<int>(c.a * 255 + 0.5f));
}

QPalette toolkit_palette(const theme::ToolkitTheme& t) {
  QPalette pal;
  const QColor bg = qcolor(t.background), text = qcolor(t.text), primary = qcolor(t.primary);
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase, QPalette::ToolTipBase})
    pal.setColor(role, bg);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
    pal.setColor(role, text);
  pal.setColor(QPalette::Highlight, primary);
  pal.setColor(QPalette::HighlightedText, bg);
  pal.setColor(QPalette::Link, primary);
  pal.setColor(QPalette::BrightText, qcolor(t.danger));
  return pal;
}

QString window_background_style(const theme::StudioPalette& p) {
  return QStringLiteral("background-color: %1; border: none;").arg(css(p.background));
}

QString flat_button_style(const theme::StudioPalette& p, const theme::Color& text, int pad_v, int pad_h) {
  return QStringLiteral(
             "QPushButton { background: transparent; border: none; border-radius: 4px; padding: %1px %2px; color: %3; }"
             "QPushButton:hover { background-color: %4; }")
      .arg(pad_v)
      .arg(pad_h)
      .arg(css(text), css(p.hover));
}

}  // namespace ui
