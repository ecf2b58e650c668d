#pragma once
// The block canvas: a widget that turns mouse input into page messages, picks the pointer shape
// and, each frame, builds the frame scene from the page's editor and draws it with GL 3.3 core: signed-distance shapes as instanced quads (one draw per layer) and text runs from a
// glyph atlas rasterised with Qt's fonts. A frame whose leading ops draw what the last frame's
// did starts from a copy of that image; while the target keeps the last frame's image, a frame
// redraws only the pixels its changed ops cover, now or in the last frame (a drag over a still
// program redraws the ghost's old and new place). The drag ghost, and untiled each block of a
// stack, is drawn once into an image of its own, placed on whole pixels, and that image laid over
// each frame: their shapes are the costliest pixels of a drag on a software renderer, and a gap
// that a snap preview opens or closes moves the blocks under it by whole block images. The
// program's image is redrawn over an image of the background and grid, kept while they stay the
// same. Without a GL context it draws nothing and still sends its messages.
// It draws on one of two paths, the plot's (plot::PlotView::default_path, ORV_PLOT_RENDERER): on
// the GL path into a QOpenGLWidget that fills it; on the raster path into a framebuffer of an
// off-screen context, whose image it paints with QPainter, reading back and repainting only the
// pixels a frame changed. A QOpenGLWidget anywhere in a window
// makes Qt compose every later flush of the whole window through GL, which on a software renderer
// costs more than the canvas's own frames.

#include <QImage>
#include <QOpenGLFunctions_3_3_Core>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app.hpp"
#include "scratch/canvas_input.hpp"
#include "scratch/gpu/primitive.hpp"
#include "scratch/gpu/scene.hpp"
#include "ui/dispatch.hpp"

namespace scratch {

/// The GL state that outlives a frame: programs, per-layer buffers, the text atlas and one text
/// run list per Text op of the largest scene so far.
struct ScratchPipeline;

/// The primitive of one frame: its scene, prepared (buffers and text uploaded) then drawn.
class ScratchPrimitive {
 public:
  explicit ScratchPrimitive(gpu::scene::FrameScene scene) : scene_(std::move(scene)) {}
  /// Uploads the scene for a canvas at `bounds` (logical) with `scale` into a target of, target_h) physical pixels.
  /// (target_w, target_h) physical pixels; untiled, it also fixes the canvas scissor.
  void prepare(QOpenGLFunctions_3_3_Core& gl, ScratchPipeline& p, layout::Rect bounds, float scale,
               std::uint32_t target_w, std::uint32_t target_h, bool untiled);
  bool draw(QOpenGLFunctions_3_3_Core& gl, ScratchPipeline& p);
  const gpu::scene::FrameScene& scene() const { return scene_; }

 private:
  gpu::scene::FrameScene scene_;
  layout::Rect bounds_;
};

class ScratchCanvas : public QWidget {
  Q_OBJECT
 public:
  enum class Path : std::uint8_t { Gl, Raster };
  /// The plot's path on this machine: raster on a software GL renderer unless forced.
  static Path default_path();

  explicit ScratchCanvas(ui::Dispatch dispatch, QWidget* parent = nullptr);
  ScratchCanvas(Path path, ui::Dispatch dispatch, QWidget* parent = nullptr);
  ~ScratchCanvas() override;
  /// Whether the platform can make GL contexts for it (not the offscreen or minimal platforms).
  static bool supported();

  Path path() const { return path_; }
  /// The widget that gets the paint events of the frames: the GL child, or the canvas itself.
  QWidget* drawn_widget();
  /// Asks for a frame at the next paint.
  void request_frame();
  /// Draws a frame now and returns its image (physical pixels, the device pixel ratio set); null
  /// without a GL context.
  QImage grab_frame();
  /// Makes the canvas's context current (false without one) and releases it, for callers that
  /// wait on its GL work.
  bool make_current();
  void done_current();

  /// Follows the page; repaints when it may have changed.
  void render(const App& app);

  /// For tests and the benchmark: the last frame's scene statistics and text-run count.
  const gpu::scene::SceneCache& scene_cache() const { return cache_; }
  std::size_t text_renderer_count() const;
  /// How many ops of the last frame were not drawn but came from an earlier frame's image.
  std::size_t reused_ops() const;
  bool gl_ready() const { return pipeline_ != nullptr; }
  bool gl_failed() const { return gl_failed_; }
  /// The tiling mode this canvas draws in (decided once per process unless overridden).
  bool untiled() const { return untiled_; }
  void set_untiled(bool u) { untiled_ = u; }

 protected:
  /// Draws the frame into the bound target; the context is current.
  virtual void paintGL();
  /// The GL functions of the canvas's context; none before it is set up or once it is gone.
  QOpenGLFunctions_3_3_Core* gl() const { return gl_; }
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void leaveEvent(QEvent* e) override;
  /// A tooltip over a block the preflight marked names its problems.
  bool event(QEvent* e) override;

 private:
  class Surface;
  struct Offscreen;
  friend class Surface;

  void initialize_gl();
  /// A new target: its image is not the last frame's.
  void target_resized();
  /// Raster path: the frame drawn into the off-screen framebuffer and read back into `image_`,
  /// only where the frame may have changed it when the image holds the frame before. Returns
  /// those pixels (physical; empty: none).
  QRect draw_offscreen();
  /// Raster path: draws the frame the page asked for and repaints only the part of the canvas it
  /// changed, so that a drag reads back and presents its ghost's surroundings, not the canvas.
  void present_changes();
  void send(CanvasInput in);
  void update_cursor();
  void release_gl();

  /// What the last repaint request was made for.
  struct Shown {
    std::uint64_t revision = 0, nodes_version = 0;
    std::optional<editor::BlockId> selection;
    std::vector<editor::Highlight> highlights;
    float pulse = 0;
    std::optional<editor::TextEdit> text_edit;
    std::optional<editor::DropdownPopup> popup;
    bool scrollbar_drag = false;
    editor::DragState drag;
    std::optional<layout::SnapTarget> snap_preview;
    editor::Point cursor, pan;
    float zoom = 1, palette_scroll = 0, canvas_height = 0;
    bool dark = false;
    std::string locale;
    bool operator==(const Shown&) const = default;
  };

  Path path_;
  ui::Dispatch dispatch_;
  Surface* surface_ = nullptr;            ///< GL path
  std::unique_ptr<Offscreen> offscreen_;  ///< raster path
  QImage image_;                          ///< raster path: the last frame
  bool draw_posted_ = false;              ///< raster path: present_changes is queued
  bool unpresented_ = false;              ///< raster path: a frame drawn since the last paint
  std::vector<std::uint32_t> readback_;   ///< raster path: a band of the changed pixels, bottom row first
  const ScratchPage* page_ = nullptr;
  std::optional<Shown> shown_;
  std::shared_ptr<FrameProbe> probe_;
  gpu::scene::SceneCache cache_;
  std::unique_ptr<ScratchPipeline> pipeline_;
  // Owned by the context, and freed with it: functions of the canvas's own (a base class, as they
  // were) outlived the raster path's context, which is a member, and kept its twelve backends.
  QOpenGLFunctions_3_3_Core* gl_ = nullptr;
  QMetaObject::Connection gl_teardown_;  ///< the context's aboutToBeDestroyed, cut before this canvas goes
  std::optional<layout::Point> cursor_;
  bool untiled_ = false;
  bool gl_failed_ = false;
};

}  // namespace scratch
