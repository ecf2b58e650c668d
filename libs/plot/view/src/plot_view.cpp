#include "plot/plot_view.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QPainterPath>
#include <QSurfaceFormat>
#include <QTimer>

namespace plot {

namespace {

QColor qcolor(const Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

QFont font_of(float size) {
  QFont f;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return f;
}

void paint_box(QPainter& p, const Rect& r, const ContainerStyle& s) {
  if (!s.background && s.border_width <= 0) return;
  QRectF rect(r.x, r.y, r.w, r.h);
  QPainterPath path;
  path.addRoundedRect(rect.adjusted(s.border_width * 0.5, s.border_width * 0.5, -s.border_width * 0.5,
                                    -s.border_width * 0.5),
                      s.border_radius, s.border_radius);
  if (s.background) p.fillPath(path, qcolor(*s.background));
  if (s.border_width > 0) {
    p.setPen(QPen(qcolor(s.border_color), s.border_width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

void paint_items(QPainter& p, const std::vector<OverlayItem>& items) {
  using Role = OverlayItem::Role;
  for (const auto& it : items) {
    if (it.box) paint_box(p, it.rect, *it.box);
    if (it.role == Role::LegendSwatch) {
      p.fillRect(QRectF(it.rect.x, it.rect.y, it.rect.w, it.rect.h), qcolor(it.color));
      continue;
    }
    if (it.text.empty()) continue;
    p.setFont(font_of(it.text_size));
    p.setPen(qcolor(it.box && it.box->text ? *it.box->text : it.color));
    // Boxed texts sit inside their padding; plain texts fill their rectangle.
    const bool boxed = it.role == Role::ReadoutBox || it.role == Role::PointLabel || it.role == Role::HelpButton;
    const float pad = boxed ? 6 : 0;
    p.drawText(QRectF(it.rect.x + pad, it.rect.y + pad, it.rect.w - 2 * pad, it.rect.h - 2 * pad),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, QString::fromStdString(it.text));
  }
}

}  // namespace

PlotView::PlotView(QWidget* parent) : QOpenGLWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(64, 48);
}

PlotView::~PlotView() = default;

void PlotView::install_default_format() {
  QSurfaceFormat f;
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  f.setDepthBufferSize(0);
  f.setStencilBufferSize(8);  // QPainter's clipping on the GL surface
  QSurfaceFormat::setDefaultFormat(f);
}

void PlotView::sync(const PlotWidget* widget) {
  widget_ = widget;
  update();
}

void PlotView::set_theme(const Theme& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  update();
}

void PlotView::set_message_handler(MessageHandler handler) { handler_ = std::move(handler); }

void PlotView::emit_message(PlotMessage m) {
  // Queued: the owner's handler may sync() this view again, and must not run inside our handlers.
  QTimer::singleShot(0, this, [this, m = std::move(m)] {
    if (handler_) handler_(m);
  });
}

std::pair<float, float> PlotView::measure(const std::string& text, float size) const {
  QFontMetricsF fm(font_of(size));
  float w = 0;
  int lines = 0;
  for (const auto& line : QString::fromStdString(text).split('\n')) {
    w = std::max(w, static_cast<float>(fm.horizontalAdvance(line)));
    ++lines;
  }
  return {std::ceil(w), size * kLineHeight * static_cast<float>(lines)};
}

OverlayLayout PlotView::layout() const {
  if (!widget_) return {};
  return layout_overlay(*widget_, widget_->style(), static_cast<float>(width()), static_cast<float>(height()),
                        [this](const std::string& t, float s) { return measure(t, s); });
}

void PlotView::initializeGL() {
  auto* ctx = context();
  gl_ready_ = ctx && ctx->isValid() && !ctx->isOpenGLES() &&
              (ctx->format().majorVersion() > 3 ||
               (ctx->format().majorVersion() == 3 && ctx->format().minorVersion() >= 3));
}

void PlotView::resizeGL(int, int) {}

void PlotView::paintGL() {
  if (!widget_) {
    QPainter p(this);
    p.fillRect(rect(), qcolor(default_style(theme_).frame.background.value_or(Color{1, 1, 1, 1})));
    return;
  }
  // The style closures of the view refresh the cache with the theme of this paint.
  widget_->refresh_style(theme_);
  const OverlayLayout l = layout();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  paint_items(p, l.under);
  paint_items(p, l.over);
}

void PlotView::mousePressEvent(QMouseEvent* e) {
  const auto pos = e->position();
  if (auto hit = layout().hit(static_cast<float>(pos.x()), static_cast<float>(pos.y()))) {
    pressed_button_ = std::move(hit);
    e->accept();
    return;
  }
  pressed_button_.reset();
}

void PlotView::mouseReleaseEvent(QMouseEvent* e) {
  const auto pos = e->position();
  if (pressed_button_) {
    if (layout().hit(static_cast<float>(pos.x()), static_cast<float>(pos.y())) == pressed_button_)
      emit_message(*pressed_button_);
    pressed_button_.reset();
    e->accept();
    return;
  }
}

}  // namespace plot
