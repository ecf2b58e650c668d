#pragma once
// A flat button that shows one icon-font glyph, or a drawn symbol when no registered font has it.

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace ui {

class GlyphButton : public QAbstractButton {
  Q_OBJECT

 public:
  /// Symbols drawn when the font lacks the glyph.
  enum class Fallback { Desktop, Sun, Moon, Sidebar };

  explicit GlyphButton(QWidget* parent = nullptr);
  /// Sets glyph, font family, pixel size, colours and the fallback; repaints only on a change.
  void set_glyph(char32_t codepoint, const QString& family, int pixel_size, const QColor& color, const QColor& hover,
                 Fallback fallback);
  char32_t glyph() const { return glyph_; }
  bool drawn() const { return !font_has_glyph_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  char32_t glyph_ = 0;
  QString family_;
  int pixel_size_ = 13;
  QColor color_, hover_;
  Fallback fallback_ = Fallback::Desktop;
  bool font_has_glyph_ = false;
};

}  // namespace ui
