#include "scratch/scratch_canvas_view.hpp"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLVersionFunctionsFactory>
#include <QOpenGLWidget>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "orv_common/i18n.hpp"
#include "plot/plot_view.hpp"
#include "scratch/scratch_canvas_pipeline_view.hpp"
#include "theme/theme.hpp"
#include "ui/gpu_probe.hpp"

namespace scratch {

// ---- widget ----------------------------------------------------------------------------------

namespace {
QSurfaceFormat canvas_format() {
  QSurfaceFormat f = QSurfaceFormat::defaultFormat();
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  return f;
}
}  // namespace

/// The GL path's target: a GL widget over the whole canvas that leaves the input to it.
class ScratchCanvas::Surface final : public QOpenGLWidget {
 public:
  explicit Surface(ScratchCanvas* canvas) : QOpenGLWidget(canvas), canvas_(canvas) {
    setObjectName("scratch-canvas-gl");
    setFormat(canvas_format());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // The target keeps its image between frames: a frame redraws only what changed.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  }

 protected:
  void initializeGL() override { canvas_->initialize_gl(); }
  void resizeGL(int, int) override { canvas_->target_resized(); }
  void paintGL() override { canvas_->paintGL(); }

 private:
  ScratchCanvas* canvas_;
};

/// The raster path's target: a framebuffer of a context of its own, which keeps its image
/// between frames as the GL widget's does.
struct ScratchCanvas::Offscreen {
  QOpenGLContext context;
  QOffscreenSurface surface;
  std::unique_ptr<QOpenGLFramebufferObject> fbo;
  bool frame_due = true;  ///< the image is older than the page
};

ScratchCanvas::Path ScratchCanvas::default_path() {
  return plot::PlotView::default_path() == plot::PlotView::Path::Gl ? Path::Gl : Path::Raster;
}

ScratchCanvas::ScratchCanvas(ui::Dispatch dispatch, QWidget* parent)
    : ScratchCanvas(default_path(), std::move(dispatch), parent) {}

ScratchCanvas::ScratchCanvas(Path path, ui::Dispatch dispatch, QWidget* parent)
    : QWidget(parent), path_(path), dispatch_(std::move(dispatch)) {
  setObjectName("scratch-canvas");
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  if (path_ == Path::Gl) {
    surface_ = new Surface(this);
  } else {
    offscreen_ = std::make_unique<Offscreen>();
    // Every paint covers the whole canvas with the frame's image.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  untiled_ = gpu::sdf_untiled(&ui::list_gpu_adapters);
}

ScratchCanvas::~ScratchCanvas() {
  // The GL widget destroys its context after this body, when this is no ScratchCanvas any more.
  disconnect(gl_teardown_);
  release_gl();
  if (offscreen_ && offscreen_->fbo && make_current()) {
    offscreen_->fbo.reset();
    done_current();
  }
}

bool ScratchCanvas::supported() {
  static const bool ok = [] {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    QOpenGLContext probe;
    return probe.create();
  }();
  return ok;
}

QWidget* ScratchCanvas::drawn_widget() { return surface_ ? static_cast<QWidget*>(surface_) : this; }

bool ScratchCanvas::make_current() {
  if (surface_) {
    if (!surface_->context() || !surface_->context()->isValid()) return false;
    surface_->makeCurrent();
    return true;
  }
  return offscreen_->context.isValid() && offscreen_->context.makeCurrent(&offscreen_->surface);
}

void ScratchCanvas::done_current() {
  if (surface_) surface_->doneCurrent();
  else offscreen_->context.doneCurrent();
}

void ScratchCanvas::request_frame() {
  if (surface_) {
    surface_->update();
    return;
  }
  offscreen_->frame_due = true;
  update();
}

QImage ScratchCanvas::grab_frame() {
  if (surface_) return surface_->grabFramebuffer();
  draw_offscreen();
  return image_;
}

void ScratchCanvas::release_gl() {
  if (!pipeline_) return;
  if (make_current()) {
    pipeline_->release(*gl_);
    done_current();
  }
  pipeline_.reset();
  gl_ = nullptr;
}

std::size_t ScratchCanvas::text_renderer_count() const { return pipeline_ ? pipeline_->text_runs.size() : 0; }

std::size_t ScratchCanvas::reused_ops() const { return pipeline_ ? pipeline_->reused : 0; }

void ScratchCanvas::render(const App& app) {
  page_ = &app.scratch;
  probe_ = app.scratch.frame_probe;
  // Repaint only when what the frame is built from changed: on the GL path every repaint of the
  // window is composed through GL, which costs milliseconds on a software renderer.
  const auto& ed = app.scratch.editor;
  Shown now{ed.workspace.revision(), ed.known_nodes_version, ed.selection,    ed.highlights,  ed.pulse,
            ed.text_edit,            ed.popup,               ed.scrollbar_drag, ed.drag,     ed.snap_preview,
            ed.cursor,               ed.pan,                 ed.zoom,          ed.palette_scroll, ed.canvas_height,
            theme::is_dark_theme(),  i18n::locale()};
  if (shown_ != now) {
    shown_ = std::move(now);
    if (surface_) {
      request_frame();
    } else if (!draw_posted_) {
      // Queued, so that the page's changes of one pass of the event loop make one frame.
      draw_posted_ = true;
      QMetaObject::invokeMethod(this, [this] { present_changes(); }, Qt::QueuedConnection);
    }
  }
  update_cursor();
}

void ScratchCanvas::initialize_gl() {
  auto* ctx = QOpenGLContext::currentContext();
  auto* gl = ctx && ctx->isValid() && ctx->format().version() >= qMakePair(3, 3)
                 ? QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(ctx)
                 : nullptr;
  if (!gl || !gl->initializeOpenGLFunctions()) {
    gl_failed_ = true;
    return;
  }
  auto p = std::make_unique<ScratchPipeline>();
  if (!p->init(*gl)) {
    p->release(*gl);
    gl_failed_ = true;
    return;
  }
  gl_ = gl;
  pipeline_ = std::move(p);
  // The context goes with the widget's window changes: drop our objects with it.
  disconnect(gl_teardown_);
  gl_teardown_ = connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] { release_gl(); });
}

void ScratchCanvas::target_resized() {
  if (pipeline_) pipeline_->shown = {};
}

QRect ScratchCanvas::draw_offscreen() {
  auto& o = *offscreen_;
  if (gl_failed_ || width() <= 0 || height() <= 0) return {};
  if (!o.context.isValid()) {
    o.context.setFormat(canvas_format());
    o.surface.setFormat(canvas_format());
    o.surface.create();
    if (!o.context.create() || !o.surface.isValid()) {
      gl_failed_ = true;
      return {};
    }
  }
  if (!make_current()) return {};
  if (!pipeline_) initialize_gl();
  QRect changed;
  if (pipeline_) {
    const qreal dpr = devicePixelRatioF();
    const QSize px(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)));
    if (!o.fbo || o.fbo->size() != px) {
      o.fbo = std::make_unique<QOpenGLFramebufferObject>(px, QOpenGLFramebufferObject::NoAttachment, GL_TEXTURE_2D,
                                                         GL_RGBA8);
      target_resized();
    }
    if (o.fbo->isValid() && o.fbo->bind()) {
      pipeline_->drawn.reset();  // unknown unless the draw tells
      paintGL();
      // The image holds the frame before where this one did not draw: only the rest is read. A
      // whole frame is read into the same image too, not through toImage(), whose fresh image and
      // mirrored copy of it cost more than the read itself.
      const bool whole = !pipeline_->drawn || o.frame_due || image_.size() != px ||
                         image_.format() != QImage::Format_ARGB32_Premultiplied;
      if (image_.size() != px || image_.format() != QImage::Format_ARGB32_Premultiplied)
        image_ = QImage(px, QImage::Format_ARGB32_Premultiplied);
      image_.setDevicePixelRatio(dpr);
      const Area a = whole ? Area{0, 0, px.width(), px.height()} : *pipeline_->drawn & Area{0, 0, px.width(), px.height()};
      if (!a.empty() && !image_.isNull()) {
        const int w = a.x1 - a.x0;
        // In bands that stay in the processor's cache between the read and the copy that turns
        // GL's bottom-up rows the right way up.
        const int band = std::max(1, (256 << 10) / (w * 4));
        readback_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(std::min(band, a.y1 - a.y0)));
        gl_->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        for (int top = a.y0; top < a.y1; top += band) {
          const int h = std::min(band, a.y1 - top);
          gl_->glReadPixels(a.x0, px.height() - (top + h), w, h, GL_BGRA, GL_UNSIGNED_BYTE, readback_.data());
          for (int r = 0; r < h; ++r)
            std::memcpy(image_.scanLine(top + h - 1 - r) + static_cast<std::size_t>(a.x0) * 4,
                        readback_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w),
                        static_cast<std::size_t>(w) * 4);
        }
        changed = QRect(a.x0, a.y0, w, a.y1 - a.y0);
      }
      o.fbo->release();
      o.frame_due = false;
      unpresented_ = true;
    }
  }
  done_current();
  return changed;
}

void ScratchCanvas::present_changes() {
  draw_posted_ = false;
  const qreal dpr = devicePixelRatioF();
  if (offscreen_->frame_due || image_.isNull() || image_.devicePixelRatio() != dpr ||
      image_.size() != QSize(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)))) {
    // The whole canvas is due: the paint draws it.
    request_frame();
    return;
  }
  const QRect px = draw_offscreen();
  if (px.isEmpty()) {
    // Nothing to show: the frame is as good as presented.
    if (std::exchange(unpresented_, false) && probe_) frame_probe::record_frame(*probe_, FrameProbe::Clock::now());
    return;
  }
  // The logical pixels that hold the changed physical ones.
  const int x0 = static_cast<int>(std::floor(px.left() / dpr)), y0 = static_cast<int>(std::floor(px.top() / dpr));
  const int x1 = static_cast<int>(std::ceil((px.right() + 1) / dpr)), y1 = static_cast<int>(std::ceil((px.bottom() + 1) / dpr));
  update(QRect(x0, y0, x1 - x0, y1 - y0));
}

void ScratchCanvas::paintEvent(QPaintEvent* e) {
  if (surface_) return QWidget::paintEvent(e);
  const qreal dpr = devicePixelRatioF();
  if (offscreen_->frame_due || image_.isNull() || image_.devicePixelRatio() != dpr ||
      image_.size() != QSize(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr))))
    draw_offscreen();
  QPainter painter(this);
  if (image_.isNull()) {
    painter.fillRect(rect(), palette().window());
    return;
  }
  // Within the paint's region only: the rest of the window keeps what it shows.
  painter.drawImage(QPoint(0, 0), image_);
  // On this path a frame counts once it is on the window.
  if (std::exchange(unpresented_, false) && probe_) frame_probe::record_frame(*probe_, FrameProbe::Clock::now());
}

void ScratchCanvas::resizeEvent(QResizeEvent* e) {
  if (surface_) surface_->resize(size());
  else offscreen_->frame_due = true;
  QWidget::resizeEvent(e);
}

void ScratchCanvas::paintGL() {
  if (!pipeline_ || !page_) return;
  auto& p = *pipeline_;
  ++p.frame;
  p.stat_entries = p.stat_tiles = p.stat_segs = p.stat_shapes = p.stat_rebuilds = p.stat_overflow = 0;
  const float s = static_cast<float>(devicePixelRatioF());
  const layout::Rect bounds{0, 0, static_cast<float>(width()), static_cast<float>(height())};
  const auto tw = static_cast<std::uint32_t>(std::lround(bounds.w * s));
  const auto th = static_cast<std::uint32_t>(std::lround(bounds.h * s));

  // QPainter and other users of the context leave state behind: reset what we rely on.
  gl_->glViewport(0, 0, static_cast<GLsizei>(tw), static_cast<GLsizei>(th));
  gl_->glDisable(GL_DEPTH_TEST);
  gl_->glDisable(GL_STENCIL_TEST);
  gl_->glDisable(GL_CULL_FACE);
  gl_->glDisable(GL_SCISSOR_TEST);
  gl_->glEnable(GL_MULTISAMPLE);
  gl_->glEnable(GL_BLEND);
  gl_->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  ScratchPrimitive prim(gpu::scene::build_frame_scene(page_->editor, cache_, bounds, untiled_));
  if (probe_) {
    if (surface_) frame_probe::record_frame(*probe_, FrameProbe::Clock::now());
    probe_->rebuilds.store(cache_.rebuilds);
    probe_->culled.store(cache_.culled);
  }
  prim.prepare(*gl_, p, bounds, s, tw, th, untiled_);
  prim.draw(*gl_, p);
  gl_->glUseProgram(0);

  // Trim: statistics, then buffers of layers no longer drawn.
  if (gpu::sdf_debug())
    std::fprintf(stderr, "[sdfstats] entries=%llu tiles=%llu segs=%llu shapes=%llu cull_skipped=%s rebuilds=%llu overflow=%llu\n",
                 static_cast<unsigned long long>(p.stat_entries), static_cast<unsigned long long>(p.stat_tiles),
                 static_cast<unsigned long long>(p.stat_segs), static_cast<unsigned long long>(p.stat_shapes),
                 untiled_ ? "true" : "false", static_cast<unsigned long long>(p.stat_rebuilds),
                 static_cast<unsigned long long>(p.stat_overflow));
  p.trim(*gl_);
}

void ScratchCanvas::send(CanvasInput in) {
  in.width = static_cast<float>(width());
  in.height = static_cast<float>(height());
  if (auto m = canvas_message(in)) dispatch_(Message::Scratch{std::move(*m)});
}

namespace {
editor::MouseButton button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return editor::MouseButton::Left;
    case Qt::RightButton: return editor::MouseButton::Right;
    case Qt::MiddleButton: return editor::MouseButton::Middle;
    default: return editor::MouseButton::Other;
  }
}
}  // namespace

void ScratchCanvas::mousePressEvent(QMouseEvent* e) {
  const auto p = e->position();
  send({CanvasInput::Kind::Pressed, button_of(e->button()), static_cast<float>(p.x()), static_cast<float>(p.y())});
  e->accept();
}

void ScratchCanvas::mouseReleaseEvent(QMouseEvent* e) {
  const auto p = e->position();
  send({CanvasInput::Kind::Released, button_of(e->button()), static_cast<float>(p.x()), static_cast<float>(p.y())});
  e->accept();
}

void ScratchCanvas::mouseMoveEvent(QMouseEvent* e) {
  const auto p = e->position();
  cursor_ = layout::Point{static_cast<float>(p.x()), static_cast<float>(p.y())};
  send({CanvasInput::Kind::Moved, editor::MouseButton::Left, cursor_->x, cursor_->y});
  update_cursor();
  e->accept();
}

void ScratchCanvas::wheelEvent(QWheelEvent* e) {
  const auto p = e->position();
  CanvasInput in{CanvasInput::Kind::Wheel, editor::MouseButton::Left, static_cast<float>(p.x()),
                 static_cast<float>(p.y())};
  if (!e->pixelDelta().isNull())
    in.pixel_delta = layout::Point{static_cast<float>(e->pixelDelta().x()), static_cast<float>(e->pixelDelta().y())};
  else
    in.line_delta = {static_cast<float>(e->angleDelta().x()) / 120.0f, static_cast<float>(e->angleDelta().y()) / 120.0f};
  send(in);
  e->accept();
}

void ScratchCanvas::leaveEvent(QEvent* e) {
  cursor_.reset();
  update_cursor();
  QWidget::leaveEvent(e);
}

bool ScratchCanvas::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  auto* help = static_cast<QHelpEvent*>(e);
  const layout::Point at{static_cast<float>(help->pos().x()), static_cast<float>(help->pos().y())};
  const auto block = page_ ? canvas_block_at(page_->editor, cache_.flat, at, static_cast<float>(width()),
                                             static_cast<float>(height()))
                           : std::nullopt;
  const auto text = block ? page_->block_problems(*block) : std::nullopt;
  if (text) {
    QToolTip::showText(help->globalPos(), QString::fromStdString(*text), this);
  } else {
    QToolTip::hideText();
    e->ignore();
  }
  return true;
}

void ScratchCanvas::update_cursor() {
  if (!page_) return;
  switch (cursor_shape(page_->editor, cache_.flat, cursor_, static_cast<float>(width()), static_cast<float>(height()))) {
    case CursorShape::None: unsetCursor(); break;
    case CursorShape::Pointer: setCursor(Qt::PointingHandCursor); break;
    case CursorShape::Text: setCursor(Qt::IBeamCursor); break;
    case CursorShape::Grabbing: setCursor(Qt::ClosedHandCursor); break;
    case CursorShape::Grab: setCursor(Qt::OpenHandCursor); break;
  }
}

}  // namespace scratch
