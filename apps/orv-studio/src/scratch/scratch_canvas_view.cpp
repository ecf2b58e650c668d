#include "scratch/scratch_canvas_view.hpp"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>
#include <cstdio>

#include "orv_common/i18n.hpp"
#include "scratch/scratch_canvas_pipeline_view.hpp"
#include "theme/theme.hpp"
#include "ui/gpu_probe.hpp"

namespace scratch {

// ---- widget ----------------------------------------------------------------------------------

ScratchCanvas::ScratchCanvas(ui::Dispatch dispatch, QWidget* parent)
    : QOpenGLWidget(parent), dispatch_(std::move(dispatch)) {
  setObjectName("scratch-canvas");
  QSurfaceFormat f = format();
  f.setRenderableType(QSurfaceFormat::OpenGL);
  f.setVersion(3, 3);
  f.setProfile(QSurfaceFormat::CoreProfile);
  setFormat(f);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  // The target keeps its image between frames: a frame redraws only what changed.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  untiled_ = gpu::sdf_untiled(&ui::list_gpu_adapters);
}

ScratchCanvas::~ScratchCanvas() {
  // The base class destroys the context after this body, when this is no ScratchCanvas any more.
  disconnect(gl_teardown_);
  release_gl();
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

void ScratchCanvas::release_gl() {
  if (!pipeline_) return;
  if (context() && context()->isValid()) {
    makeCurrent();
    pipeline_->release(*this);
    doneCurrent();
  }
  pipeline_.reset();
}

std::size_t ScratchCanvas::text_renderer_count() const { return pipeline_ ? pipeline_->text_runs.size() : 0; }

std::size_t ScratchCanvas::reused_ops() const { return pipeline_ ? pipeline_->reused : 0; }

void ScratchCanvas::render(const App& app) {
  page_ = &app.scratch;
  probe_ = app.scratch.frame_probe;
  // Repaint only when what the frame is built from changed: every repaint of a window that holds
  // a GL widget is composed through GL, which costs milliseconds on a software renderer.
  const auto& ed = app.scratch.editor;
  Shown now{ed.workspace.revision(), ed.known_nodes_version, ed.selection,    ed.highlights,  ed.pulse,
            ed.text_edit,            ed.popup,               ed.scrollbar_drag, ed.drag,     ed.snap_preview,
            ed.cursor,               ed.pan,                 ed.zoom,          ed.palette_scroll, ed.canvas_height,
            theme::is_dark_theme(),  i18n::locale()};
  if (shown_ != now) {
    shown_ = std::move(now);
    update();
  }
  update_cursor();
}

void ScratchCanvas::initializeGL() {
  if (!context() || !context()->isValid() || context()->format().version() < qMakePair(3, 3) ||
      !initializeOpenGLFunctions()) {
    gl_failed_ = true;
    return;
  }
  auto p = std::make_unique<ScratchPipeline>();
  if (!p->init(*this)) {
    p->release(*this);
    gl_failed_ = true;
    return;
  }
  pipeline_ = std::move(p);
  // The context goes with the widget's window changes: drop our objects with it.
  disconnect(gl_teardown_);
  gl_teardown_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { release_gl(); });
}

void ScratchCanvas::resizeGL(int, int) {
  // A new target: its image is not the last frame's.
  if (pipeline_) pipeline_->shown = {};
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
  glViewport(0, 0, static_cast<GLsizei>(tw), static_cast<GLsizei>(th));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glEnable(GL_MULTISAMPLE);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  ScratchPrimitive prim(gpu::scene::build_frame_scene(page_->editor, cache_, bounds, untiled_));
  if (probe_) {
    frame_probe::record_frame(*probe_, FrameProbe::Clock::now());
    probe_->rebuilds.store(cache_.rebuilds);
    probe_->culled.store(cache_.culled);
  }
  prim.prepare(*this, p, bounds, s, tw, th, untiled_);
  prim.draw(*this, p);
  glUseProgram(0);

  // Trim: statistics, then buffers of layers no longer drawn.
  if (gpu::sdf_debug())
    std::fprintf(stderr, "[sdfstats] entries=%llu tiles=%llu segs=%llu shapes=%llu cull_skipped=%s rebuilds=%llu overflow=%llu\n",
                 static_cast<unsigned long long>(p.stat_entries), static_cast<unsigned long long>(p.stat_tiles),
                 static_cast<unsigned long long>(p.stat_segs), static_cast<unsigned long long>(p.stat_shapes),
                 untiled_ ? "true" : "false", static_cast<unsigned long long>(p.stat_rebuilds),
                 static_cast<unsigned long long>(p.stat_overflow));
  p.trim(*this);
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
  QOpenGLWidget::leaveEvent(e);
}

bool ScratchCanvas::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QOpenGLWidget::event(e);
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
