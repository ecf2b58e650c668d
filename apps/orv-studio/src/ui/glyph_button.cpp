/*
 * Draws an icon button from a font glyph or, when the family lacks it, from lines and shapes.
 * set_glyph stores the look and settles the font question, and paintEvent only reads the stored
 * answer, so the icon fonts must be registered before the glyph is set.
 */
#include "ui/glyph_button.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include "ui/fonts.hpp"

namespace ui {

GlyphButton::GlyphButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void GlyphButton::set_glyph(char32_t codepoint, const QString& family, int pixel_size, const QColor& color,
                            const QColor& hover, Fallback fallback) {
  if (codepoint == glyph_ && family == family_ && pixel_size == pixel_size_ && color == color_ && hover == hover_)
    return;
  // The size hint depends on the pixel size alone, so other changes need a repaint but no new
  // layout.
  const bool resized = pixel_size != pixel_size_;
  glyph_ = codepoint;
  family_ = family;
  pixel_size_ = pixel_size;
  color_ = color;
  hover_ = hover;
  fallback_ = fallback;
  // Kept for paintEvent, which would otherwise search the font database on each repaint.
  font_has_glyph_ = has_glyph(family, codepoint);
  if (resized) updateGeometry();
  update();
}

QSize GlyphButton::sizeHint() const { return {pixel_size_ + 12, pixel_size_ + 4}; }

void GlyphButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(hover_);
    p.drawRoundedRect(rect(), 4, 4);
  }
  // QRect::center() is a whole pixel, and the added half gives the true middle of an odd width: at
  // width 25 and size 13 the centre is 12.5 and the box runs from 6 to 19.
  const QRectF box(rect().center().x() - pixel_size_ / 2.0 + 0.5, rect().center().y() - pixel_size_ / 2.0 + 0.5,
                   pixel_size_, pixel_size_);
  if (font_has_glyph_) {
    QFont f(family_);
    f.setPixelSize(pixel_size_);
    p.setFont(f);
    p.setPen(color_);
    const char32_t cp[] = {glyph_};
    p.drawText(rect(), Qt::AlignCenter, QString::fromUcs4(cp, 1));
    return;
  }
  const qreal s = box.width();
  // The stroke is a tenth of the size but at least 1.2, so 20 gives 2 and 10 still gives 1.2.
  p.setPen(QPen(color_, qMax<qreal>(1.2, s / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (fallback_) {
    case Fallback::Desktop:
      p.drawRoundedRect(QRectF(box.left(), box.top() + s * 0.1, s, s * 0.62), 1.5, 1.5);
      p.drawLine(QPointF(box.center().x(), box.top() + s * 0.72), QPointF(box.center().x(), box.bottom() - s * 0.08));
      p.drawLine(QPointF(box.left() + s * 0.25, box.bottom() - s * 0.05), QPointF(box.right() - s * 0.25, box.bottom() - s * 0.05));
      break;
    case Fallback::Sun: {
      p.setBrush(color_);
      p.drawEllipse(box.center(), s * 0.2, s * 0.2);
      // Eight rays 45 degrees apart start outside the disc's radius of 0.2 and end at 0.48, just
      // within the box's half width.
      for (int i = 0; i < 8; ++i) {
        const qreal a = i * M_PI / 4;
        p.drawLine(box.center() + QPointF(qCos(a), qSin(a)) * s * 0.34, box.center() + QPointF(qCos(a), qSin(a)) * s * 0.48);
      }
      break;
    }
    case Fallback::Moon: {
      QPainterPath disc, bite;
      disc.addEllipse(box.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
      // The bite is about as large as the disc but lies further right and up, so subtracting it
      // leaves a crescent at the lower left.
      bite.addEllipse(box.adjusted(s * 0.36, -s * 0.05, s * 0.2, -s * 0.25));
      p.setPen(Qt::NoPen);
      p.setBrush(color_);
      p.drawPath(disc.subtracted(bite));
      break;
    }
    case Fallback::Sidebar:
      p.drawRoundedRect(box.adjusted(0, s * 0.1, 0, -s * 0.1), 1.5, 1.5);
      p.drawLine(QPointF(box.left() + s * 0.35, box.top() + s * 0.1), QPointF(box.left() + s * 0.35, box.bottom() - s * 0.1));
      break;
  }
}

}  // namespace ui
