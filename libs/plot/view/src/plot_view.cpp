#include "plot/plot_view.hpp"

#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include "gl_renderer.hpp"
#include "raster_renderer.hpp"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOffscreenSurface>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QSurfaceFormat>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace plot {

namespace {

std::optional<MouseButton> button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return MouseButton::left();
    case Qt::RightButton: return MouseButton::right();
    case Qt::MiddleButton: return MouseButton::middle();
    case Qt::BackButton: return MouseButton{MouseButton::Kind::Back};
    case Qt::ForwardButton: return MouseButton{MouseButton::Kind::Forward};
    case Qt::NoButton: return std::nullopt;
    default: {
      // Qt numbers the extra buttons as bits; report their position.
      const auto bits = static_cast<unsigned>(b);
      std::uint16_t n = 0;
      while ((1u << n) < bits) ++n;
      return MouseButton::other(static_cast<std::uint16_t>(n + 1));
    }
  }
}

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  Modifiers out;
  if (m & Qt::ShiftModifier) out.bits |= Modifiers::kShift;
  if (m & Qt::ControlModifier) out.bits |= Modifiers::kCtrl;
  if (m & Qt::AltModifier) out.bits |= Modifiers::kAlt;
  if (m & Qt::MetaModifier) out.bits |= Modifiers::kLogo;
  return out;
}

bool is_modifier_key(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
         key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

Key key_of(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Escape: return Key::named("Escape");
    case Qt::Key_Left: return Key::named("ArrowLeft");
    case Qt::Key_Right: return Key::named("ArrowRight");
    case Qt::Key_Up: return Key::named("ArrowUp");
    case Qt::Key_Down: return Key::named("ArrowDown");
    case Qt::Key_Return:
    case Qt::Key_Enter: return Key::named("Enter");
    case Qt::Key_Tab: return Key::named("Tab");
    case Qt::Key_Backspace: return Key::named("Backspace");
    case Qt::Key_Delete: return Key::named("Delete");
    case Qt::Key_Home: return Key::named("Home");
    case Qt::Key_End: return Key::named("End");
    case Qt::Key_PageUp: return Key::named("PageUp");
    case Qt::Key_PageDown: return Key::named("PageDown");
    case Qt::Key_Space: return Key::named("Space");
    default: break;
  }
  if (!e.text().isEmpty() && e.text().at(0).isPrint()) return Key::character(e.text().toStdString());
  return Key::unidentified();
}

QColor qcolor(const Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

QFont font_of(float size) {
  QFont f;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return f;
}

QRectF fill_rect(const Rect& r, const ContainerStyle& s) {
  return QRectF(r.x, r.y, r.w, r.h)
      .adjusted(s.border_width * 0.5, s.border_width * 0.5, -s.border_width * 0.5, -s.border_width * 0.5);
}

// The whole pixels that `it`'s background covers opaquely, in logical coordinates, where the
// raster painter maps those onto whole device pixels: whatever lies under them is drawn over.
std::optional<QRect> covered(const QPainter& p, const OverlayItem& it) {
  if (!it.box || !it.box->background || it.box->border_radius > 0 || qcolor(*it.box->background).alpha() != 255)
    return std::nullopt;
  if (!p.paintEngine() || p.paintEngine()->type() != QPaintEngine::Raster) return std::nullopt;
  const QTransform t = p.combinedTransform();
  auto whole = [](qreal v) { return v == std::floor(v); };
  if (t.type() > QTransform::TxScale || t.m11() != t.m22() || t.m11() < 1 || !whole(t.m11()) || !whole(t.dx()) ||
      !whole(t.dy()) || !whole(p.device()->devicePixelRatioF()))
    return std::nullopt;
  const QRectF r = fill_rect(it.rect, *it.box);
  const int x0 = static_cast<int>(std::ceil(r.left())), y0 = static_cast<int>(std::ceil(r.top()));
  const int x1 = static_cast<int>(std::floor(r.right())), y1 = static_cast<int>(std::floor(r.bottom()));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return QRect(x0, y0, x1 - x0, y1 - y0);
}

// `hole`: pixels a later box covers; the background leaves them (the frame under the plot area,
// twice the window's pixels otherwise).
void paint_box(QPainter& p, const Rect& r, const ContainerStyle& s, std::optional<QRect> hole = std::nullopt) {
  if (!s.background && s.border_width <= 0) return;
  const QRectF rect = fill_rect(r, s);
  QPainterPath path;
  path.addRoundedRect(rect, s.border_radius, s.border_radius);
  if (s.background) {
    if (hole) {
      p.save();
      p.setClipRegion(QRegion(rect.toAlignedRect()).subtracted(QRegion(*hole)), Qt::IntersectClip);
      p.fillPath(path, qcolor(*s.background));
      p.restore();
    } else {
      p.fillPath(path, qcolor(*s.background));
    }
  }
  if (s.border_width > 0) {
    p.setPen(QPen(qcolor(s.border_color), s.border_width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

bool g_keep_shaped_text = true;

}  // namespace

// The overlay's texts shaped once: tick labels, titles and the legend stay the same over many
// frames, and shaping them again cost a fifth of the window thread's time in a running scope. Each
// is laid out and placed as QPainter::drawText lays out a left-aligned, vertically centred text in
// a rectangle without clipping, so that the picture is the same.
class ShapedTexts {
 public:
  void draw(QPainter& p, const QRectF& r, const std::string& text, float size) {
    if (!g_keep_shaped_text) {
      p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, QString::fromStdString(text));
      return;
    }
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const Key key{text, size, dpr, p.device() ? p.device()->logicalDpiY() : 96};
    auto it = kept_.find(key);
    if (it == kept_.end()) {
      if (kept_.size() >= kMax) kept_.clear();
      it = kept_.emplace(key, shape(p, text)).first;
    }
    const Shaped& s = it->second;
    if (!s.layout) return;  // nothing to draw: an empty text
    const QPointF at(r.x(), r.y() + (r.height() - s.height) / 2);
    // Its glyphs as placed once: drawing the lines again walks their items on every frame.
    for (const QGlyphRun& run : s.runs) p.drawGlyphRun(at, run);
  }
  void clear() { kept_.clear(); }

 private:
  struct Key {
    std::string text;
    float size;
    qreal dpr;
    int dpi;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.text) ^ (std::hash<float>{}(k.size) * 31) ^ (std::hash<qreal>{}(k.dpr) * 131) ^
             static_cast<std::size_t>(k.dpi);
    }
  };
  struct Shaped {
    std::unique_ptr<QTextLayout> layout;
    QList<QGlyphRun> runs;
    qreal height = 0;
  };
  static constexpr std::size_t kMax = 4096;  ///< tick labels of a long pan come and go

  static Shaped shape(QPainter& p, const std::string& text) {
    Shaped s;
    QString t = QString::fromStdString(text);
    if (t.isEmpty()) return s;
    // As drawText: carriage returns and tabs become spaces, new lines line separators.
    for (auto& ch : t) {
      if (ch == u'\r' || ch == u'\t') ch = u' ';
      else if (ch == u'\n') ch = QChar::LineSeparator;
    }
    const QFont font = p.font();
    const QFontMetricsF fm(font, p.device());
    s.layout = std::make_unique<QTextLayout>(t, font, p.device());
    QTextOption opt;
    opt.setTextDirection(p.layoutDirection());
    opt.setAlignment(Qt::AlignLeft);
    s.layout->setTextOption(opt);
    s.layout->setCacheEnabled(true);
    s.layout->beginLayout();
    const qreal leading = fm.leading();
    qreal height = -leading;
    for (QTextLine l = s.layout->createLine(); l.isValid(); l = s.layout->createLine()) {
      l.setLineWidth(0x01000000);
      height += leading;
      height = std::ceil(height);  // lines on whole pixels
      l.setPosition(QPointF(0, height));
      height += l.ascent() + l.descent();  // unrounded, as drawText adds it
    }
    s.layout->endLayout();
    s.height = height;
    s.runs = s.layout->glyphRuns();
    return s;
  }

  std::unordered_map<Key, Shaped, KeyHash> kept_;
};

namespace {

void paint_items(QPainter& p, const std::vector<OverlayItem>& items, ShapedTexts& texts) {
  using Role = OverlayItem::Role;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (it.box) paint_box(p, it.rect, *it.box, i + 1 < items.size() ? covered(p, items[i + 1]) : std::nullopt);
    if (it.role == Role::LegendSwatch) {
      // Hard edges: the GL widget's painter draws on a single-sample target, the raster one alike.
      const bool aa = p.testRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::Antialiasing, false);
      p.fillRect(QRectF(it.rect.x, it.rect.y, it.rect.w, it.rect.h), qcolor(it.color));
      p.setRenderHint(QPainter::Antialiasing, aa);
      continue;
    }
    if (it.text.empty()) continue;
    p.setFont(font_of(it.text_size));
    p.setPen(qcolor(it.box && it.box->text ? *it.box->text : it.color));
    // Boxed texts sit inside their padding; plain texts fill their rectangle.
    const bool boxed = it.role == Role::ReadoutBox || it.role == Role::PointLabel || it.role == Role::HelpButton;
    const float pad = boxed ? 6 : 0;
    texts.draw(p, QRectF(it.rect.x + pad, it.rect.y + pad, it.rect.w - 2 * pad, it.rect.h - 2 * pad), it.text,
               it.text_size);
  }
}

}  // namespace

// The GL path's drawing surface: it fills the view and leaves input, focus and layout to it.
class PlotView::Surface final : public QOpenGLWidget {
 public:
  explicit Surface(PlotView* view) : QOpenGLWidget(view), view_(view) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void initializeGL() override { view_->initialize_gl(); }
  void paintGL() override {
    QPainter p(this);
    view_->paint_plot(p);
  }

 private:
  PlotView* view_;
};

PlotView::Path PlotView::default_path() {
  static const Path path = [] {
    const QByteArray forced = qgetenv("ORV_PLOT_RENDERER").trimmed().toLower();
    if (forced == "gl") return Path::Gl;
    if (forced == "raster") return Path::Raster;
    // One throw-away context tells what the GL widgets would get.
    QOpenGLContext ctx;
    QOffscreenSurface surface;
    surface.create();
    if (!ctx.create() || !ctx.makeCurrent(&surface)) return Path::Raster;
    const auto f = ctx.format();
    const bool core33 = !ctx.isOpenGLES() && (f.majorVersion() > 3 || (f.majorVersion() == 3 && f.minorVersion() >= 3));
    const auto* r = reinterpret_cast<const char*>(ctx.functions()->glGetString(GL_RENDERER));
    const std::string renderer = r ? r : "";
    ctx.doneCurrent();
    return core33 && target_samples(renderer, 4) > 1 ? Path::Gl : Path::Raster;
  }();
  return path;
}

PlotView::PlotView(QWidget* parent) : PlotView(default_path(), parent) {}

int PlotView::default_frame_rate() {
  static const int fps = [] {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue("ORV_PLOT_FPS", &ok);
    return ok ? std::clamp(v, 1, 240) : kDefaultFrameRate;
  }();
  return fps;
}

PlotView::PlotView(Path path, QWidget* parent) : QWidget(parent), path_(path), max_fps_(default_frame_rate()) {
  clock_.start();
  frame_timer_.setSingleShot(true);
  frame_timer_.setTimerType(Qt::PreciseTimer);
  connect(&frame_timer_, &QTimer::timeout, this, [this] { request_paint(); });
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(64, 48);
  if (path_ == Path::Gl) {
    surface_ = new Surface(this);
    surface_->setMouseTracking(true);
  } else {
    raster_ = std::make_unique<RasterRenderer>();
  }
}

PlotView::~PlotView() {
  // The surface destroys its context after this body, when this is no PlotView any more.
  disconnect(gl_teardown_);
  release_gl();
  forget_instance();
  delete surface_;
}

QOpenGLWidget* PlotView::gl_surface() const { return surface_; }

bool PlotView::ready() const { return path_ == Path::Raster || (surface_ && surface_->isValid()); }

QImage PlotView::grab_picture() {
  if (surface_) {
    surface_->repaint();
    if (surface_->context() && surface_->context()->isValid()) return surface_->grabFramebuffer();
  }
  // Drawn into an image as the window's backing store is: the raster path writes dense bands
  // straight into such an image, and a pixmap would take the painter's way instead.
  const qreal dpr = devicePixelRatioF();
  QImage image((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  render(&image);
  return image;
}

void PlotView::request_paint() {
  // Frames are spaced from their requests: the paint follows a request by the platform's own
  // delay, which would otherwise lengthen every frame period by it. A frame asked for on time or
  // a little late keeps the cadence, so that timers firing late on a busy machine do not draw
  // fewer frames than the rate; one asked for early (input) or long after starts a new one.
  const qint64 now = clock_.nsecsElapsed(), period = 1'000'000'000 / max_fps_;
  if (now >= next_frame_ns_ && now - next_frame_ns_ < period)
    next_frame_ns_ += period;
  else
    next_frame_ns_ = now + period;
  if (surface_)
    surface_->update();
  else
    update();
}

void PlotView::request_data_paint() {
  if (frame_timer_.isActive()) return;  // the frame is already booked
  const qint64 wait_ns = next_frame_ns_ - clock_.nsecsElapsed();
  if (wait_ns <= 0)
    request_paint();
  else
    frame_timer_.start(static_cast<int>((wait_ns + 999'999) / 1'000'000));
}

void PlotView::set_max_frame_rate(int fps) { max_fps_ = std::clamp(fps, 1, 240); }

int PlotView::live_gl_objects() { return gl_live_objects(); }

int PlotView::samples() const { return renderer_ ? renderer_->samples() : path_ == Path::Raster ? 1 : 0; }

void PlotView::set_per_instance_lines(bool on) {
  per_instance_lines_ = on;
  if (renderer_) renderer_->set_per_instance_lines(on);
  request_paint();
}

std::size_t PlotView::drawn_line_segments() const {
  return renderer_ ? renderer_->drawn_line_segments() : raster_ ? raster_->drawn_line_segments() : 0;
}

std::size_t PlotView::banded_columns() const { return raster_ ? raster_->banded_columns() : 0; }

std::size_t PlotView::reused_columns() const {
  return renderer_ ? renderer_->reused_columns() : raster_ ? raster_->reused_columns() : 0;
}

void PlotView::release_gl() {
  if (!renderer_) return;
  // The renderer's objects live in the surface's context: free them there.
  if (surface_ && surface_->context() && surface_->context()->isValid()) {
    surface_->makeCurrent();
    renderer_.reset();
    surface_->doneCurrent();
  } else {
    renderer_.release();  // the context is gone and its objects with it
  }
}

void PlotView::forget_instance() {
  if (instance_) PickRegistry::global().remove(*instance_);
  instance_.reset();
}

void PlotView::set_keep_shaped_text(bool keep) { g_keep_shaped_text = keep; }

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
  if (widget && instance_ && *instance_ != widget->instance_id) forget_instance();
  const bool other = widget != widget_;
  widget_ = widget;
  // Qt sends no event for a change of the data: run the update cycle for it here. It asks for a
  // redraw when the plot area changed; the overlay (legend, titles, labels) is compared with the
  // one painted last. Anything else leaves the view alone: on a software renderer every repaint of
  // a window with a GL widget costs milliseconds.
  // Fed on every tick of its owner: what changed is drawn at the capped rate, not per tick.
  feed(Event::of(Event::Kind::Other), cursor_pos(), true);
  if (other || !painted_ || !same_layout(painted_layout_, synced_layout_)) request_data_paint();
}

std::optional<QPointF> PlotView::cursor_pos() const { return last_cursor_; }

void PlotView::feed(const Event& ev, std::optional<QPointF> cursor, bool data) {
  if (ev.kind != Event::Kind::Other && ev.kind != Event::Kind::KeyPressed && ev.kind != Event::Kind::KeyReleased &&
      ev.kind != Event::Kind::ModifiersChanged)
    last_cursor_ = cursor;
  if (!widget_) {
    synced_layout_.reset();
    return;
  }
  synced_layout_ = laid_out();
  const OverlayLayout& l = *synced_layout_;
  plot_bounds_ = l.plot_bounds;
  const Bounds b{l.plot_bounds.x, l.plot_bounds.y, l.plot_bounds.w, l.plot_bounds.h};
  const Cursor c = cursor ? Cursor::at(static_cast<float>(cursor->x()), static_cast<float>(cursor->y()))
                          : Cursor::unavailable();
  UpdateResult r = program::update(*widget_, state_, ev, b, c, std::chrono::steady_clock::now(),
                                   PickRegistry::global());
  if (r.publish) emit_message(std::move(*r.publish));
  if (r.redraw || r.publish) data ? request_data_paint() : request_paint();
}

void PlotView::feed_modifiers(Qt::KeyboardModifiers m, std::optional<QPointF> cursor) {
  // Qt knows the modifiers of every input event; pass a change on before the event itself, so
  // that Ctrl + wheel works without the plot holding the keyboard focus.
  const Modifiers mods = modifiers_of(m);
  if (mods == state_.modifiers) return;
  feed(Event::modifiers_changed(mods), cursor);
}

void PlotView::set_theme(const Theme& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  request_paint();
}

void PlotView::set_message_handler(MessageHandler handler) { handler_ = std::move(handler); }

void PlotView::emit_message(PlotMessage m) {
  // Queued: the owner's handler may sync() this view again, and must not run inside our handlers.
  QTimer::singleShot(0, this, [this, m = std::move(m)] {
    if (handler_) handler_(m);
  });
}

std::pair<float, float> PlotView::measure(const std::string& text, float size) const {
  // The labels are laid out on every update cycle but change seldom: each text is measured once
  // per size until the fonts change.
  auto& by_text = measured_[size];
  if (auto it = by_text.find(text); it != by_text.end()) return it->second;
  if (by_text.size() >= kMeasuredMax) by_text.clear();
  QFontMetricsF fm(font_of(size));
  float w = 0;
  int lines = 0;
  for (const auto& line : QString::fromStdString(text).split('\n')) {
    w = std::max(w, static_cast<float>(fm.horizontalAdvance(line)));
    ++lines;
  }
  const std::pair<float, float> out{std::ceil(w), size * kLineHeight * static_cast<float>(lines)};
  by_text.emplace(text, out);
  return out;
}

const std::string& PlotView::tick_label(const TickFormatter& formatter, const Tick& tick) const {
  auto by = std::find_if(tick_labels_.begin(), tick_labels_.end(),
                         [&](const TickLabels& l) { return l.formatter == formatter; });
  if (by == tick_labels_.end()) {
    if (tick_labels_.size() >= 4) tick_labels_.clear();  // formatters made anew for each widget
    by = tick_labels_.insert(tick_labels_.end(), TickLabels{formatter, {}});
  }
  if (by->texts.size() >= kMeasuredMax) by->texts.clear();
  const auto key = std::tuple{tick.value, tick.step, tick.level};
  auto it = by->texts.find(key);
  if (it == by->texts.end()) it = by->texts.emplace(key, (*formatter)(tick)).first;
  return it->second;
}

void PlotView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange || e->type() == QEvent::ApplicationFontChange) {
    measured_.clear();
    laid_out_.reset();
    if (shaped_) shaped_->clear();
  }
  QWidget::changeEvent(e);
}

OverlayLayout PlotView::layout() const {
  const auto l = laid_out();
  return l ? *l : OverlayLayout{};
}

bool PlotView::same_layout(const std::shared_ptr<const OverlayLayout>& a, const std::shared_ptr<const OverlayLayout>& b) {
  // The same layout unless laid out again; one laid out again may still come out the same.
  if (a == b) return true;
  static const OverlayLayout none;
  return (a ? *a : none) == (b ? *b : none);
}

std::shared_ptr<const OverlayLayout> PlotView::laid_out() const {
  if (!widget_) return nullptr;
  // Laid out on every update cycle, but changed seldom: formatting and measuring the texts again
  // only when something the layout reads changed.
  const PlotStyle style = widget_->style();
  auto key = overlay_key(*widget_, style, static_cast<float>(width()), static_cast<float>(height()));
  if (laid_out_ && laid_out_->first == key) return laid_out_->second;
  auto l = std::make_shared<const OverlayLayout>(layout_overlay(
      *widget_, style, static_cast<float>(width()), static_cast<float>(height()),
      [this](const std::string& t, float s) { return measure(t, s); },
      [this](const TickFormatter& f, const Tick& t) { return tick_label(f, t); }));
  laid_out_.emplace(std::move(key), l);
  ++layouts_made_;
  return l;
}

void PlotView::initialize_gl() {
  auto* ctx = surface_->context();
  gl_ready_ = ctx && ctx->isValid() && !ctx->isOpenGLES() &&
              (ctx->format().majorVersion() > 3 ||
               (ctx->format().majorVersion() == 3 && ctx->format().minorVersion() >= 3));
  if (!gl_ready_) return;
  auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(ctx);
  if (!gl || !gl->initializeOpenGLFunctions()) {
    gl_ready_ = false;
    return;
  }
  renderer_ = std::make_unique<GlRenderer>(*gl);
  renderer_->set_per_instance_lines(per_instance_lines_);
  disconnect(gl_teardown_);
  gl_teardown_ = connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] { release_gl(); }, Qt::DirectConnection);
}

void PlotView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (surface_) surface_->setGeometry(rect());
  feed(Event::of(Event::Kind::Other), cursor_pos());
}

void PlotView::paintEvent(QPaintEvent*) {
  // On the GL path the surface paints; this widget has nothing of its own to show.
  if (surface_) return;
  QPainter p(this);
  paint_plot(p);
}

void PlotView::paint_plot(QPainter& p) {
  if (!widget_) {
    painted_layout_.reset();
    painted_ = true;
    p.fillRect(rect(), qcolor(default_style(theme_).frame.background.value_or(Color{1, 1, 1, 1})));
    return;
  }
  // The style closures of the view refresh the cache with the theme of this paint.
  const PlotStyle style = widget_->refresh_style(theme_);
  // A frame that covers the whole view spares the widgets behind it a repaint with every frame.
  if (!surface_) {
    const auto& f = style.frame;
    setAttribute(Qt::WA_OpaquePaintEvent, f.background && f.background->a >= 1.0f && f.border_radius <= 0);
  }
  painted_layout_ = laid_out();
  painted_ = true;
  const OverlayLayout& l = *painted_layout_;
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  if (!shaped_) shaped_ = std::make_unique<ShapedTexts>();
  paint_items(p, l.under, *shaped_);
  const qreal dpr = devicePixelRatioF();
  const auto vw = static_cast<std::uint32_t>(std::lround(width() * dpr));
  const auto vh = static_cast<std::uint32_t>(std::lround(height() * dpr));
  if (renderer_) {
    instance_ = widget_->instance_id;
    p.beginNativePainting();
    renderer_->paint(program::draw(*widget_, state_), l.plot_bounds, vw, vh, static_cast<float>(dpr),
                     surface_->defaultFramebufferObject(), PickRegistry::global());
    p.endNativePainting();
  } else if (raster_) {
    instance_ = widget_->instance_id;
    raster_->paint(p, program::draw(*widget_, state_), l.plot_bounds, vw, vh, static_cast<float>(dpr),
                   PickRegistry::global());
  }
  paint_items(p, l.over, *shaped_);
  p.end();
  ++frames_drawn_;
  frame_timer_.stop();  // this paint shows the change it waited for
  // A pick answer waits in the registry until an update takes it; Qt sends none by itself.
  if (state_.pick_counter > state_.last_pick_taken)
    QTimer::singleShot(0, this, [this] { feed(Event::of(Event::Kind::Other), cursor_pos()); });
}

void PlotView::mousePressEvent(QMouseEvent* e) {
  const auto pos = e->position();
  if (auto hit = layout().hit(static_cast<float>(pos.x()), static_cast<float>(pos.y()))) {
    pressed_button_ = std::move(hit);
    e->accept();
    return;
  }
  pressed_button_.reset();
  auto b = button_of(e->button());
  if (!b) return;
  feed_modifiers(e->modifiers(), pos);
  feed(Event::press(*b), pos);
  e->accept();
}

void PlotView::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt turns the second press into a double-click event: it is that press.
  mousePressEvent(e);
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
  auto b = button_of(e->button());
  if (!b) return;
  feed(Event::release(*b), pos);
  e->accept();
}

void PlotView::mouseMoveEvent(QMouseEvent* e) {
  feed(Event::of(Event::Kind::CursorMoved), e->position());
  e->accept();
}

void PlotView::wheelEvent(QWheelEvent* e) {
  const auto pos = e->position();
  // A notch of 120 is one line; lines are taken as pixels. Touchpads report pixels themselves.
  const QPointF d = !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 120.0;
  feed_modifiers(e->modifiers(), pos);
  feed(Event::wheel(static_cast<float>(d.x()), static_cast<float>(d.y())), pos);
  e->accept();
}

void PlotView::keyPressEvent(QKeyEvent* e) {
  const auto cursor = cursor_pos();
  if (is_modifier_key(e->key())) {
    feed_modifiers(e->modifiers(), cursor);
    return;
  }
  feed_modifiers(e->modifiers(), cursor);
  Event ev = Event::key_press(key_of(*e));
  feed(ev, cursor);
  e->accept();
}

void PlotView::keyReleaseEvent(QKeyEvent* e) {
  const auto cursor = cursor_pos();
  if (is_modifier_key(e->key())) {
    feed_modifiers(e->modifiers(), cursor);
    return;
  }
  Event ev = Event::of(Event::Kind::KeyReleased);
  ev.key = key_of(*e);
  feed(ev, cursor);
}

void PlotView::enterEvent(QEnterEvent* e) {
  feed(Event::of(Event::Kind::CursorEntered), e->position());
}

void PlotView::leaveEvent(QEvent*) { feed(Event::of(Event::Kind::CursorLeft), std::nullopt); }

}  // namespace plot
