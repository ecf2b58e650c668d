#pragma once
// The plot on screen: a widget that draws a PlotWidget's plot area and paints the overlay (legend,
// help panel, readout, tick labels, point labels, axis titles) with QPainter over it. The plot area
// is drawn by one of two paths from the same geometry: the GL renderer in a QOpenGLWidget that fills
// the view, or, where the GL renderer is a software one, QPainter into the widget's backing store
// (a GL widget there costs more per frame than the whole raster picture).
// ORV_PLOT_RENDERER=gl or =raster forces either path. It never writes the PlotWidget: everything it has to report leaves as a
// PlotMessage through the message handler, which the owner feeds back into PlotWidget::update and
// then calls sync() again.
//
//   plot::PlotView view;
//   view.set_message_handler([&](const plot::PlotMessage& m) { widget.update(m); view.sync(&widget); });
//   view.sync(&widget);  // after every change of `widget`

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <vector>
#include <memory>
#include <string>
#include <unordered_map>

#include "plot/overlay.hpp"
#include "plot/plot_widget.hpp"
#include "plot/program.hpp"

class QOpenGLWidget;
class QPainter;

namespace plot {

class GlRenderer;
class RasterRenderer;
class ShapedTexts;

class PlotView : public QWidget {
  Q_OBJECT
 public:
  using MessageHandler = std::function<void(const PlotMessage&)>;
  enum class Path : std::uint8_t { Gl, Raster };

  /// The path of this machine: ORV_PLOT_RENDERER (gl, raster) if set, else raster where the GL
  /// renderer is a software one (llvmpipe, softpipe, swrast) or no GL 3.3 context is made, else GL.
  /// Decided once per process (the probe makes one offscreen context).
  static Path default_path();

  explicit PlotView(QWidget* parent = nullptr);
  PlotView(Path path, QWidget* parent);
  ~PlotView() override;

  /// Asks for OpenGL 3.3 core with a depth-less default framebuffer. Call before QApplication.
  static void install_default_format();
  /// Whether views draw their overlay texts from the shaped text they keep (the default) or shape
  /// each text again with every paint (for tests: the two must give the same picture).
  static void set_keep_shaped_text(bool keep);

  Path path() const { return path_; }
  /// The GL widget that fills the view on the GL path; null on the raster path.
  QOpenGLWidget* gl_surface() const;
  /// The view can draw: its GL context exists on the GL path; always on the raster path.
  bool ready() const;
  /// The view's picture as drawn now (the GL framebuffer with its overlay, or the widget's grab).
  QImage grab_picture();

  /// Shows `widget` (or nothing). The view keeps the pointer until the next sync: the owner calls
  /// sync again after each change and sync(nullptr) before the widget goes.
  void sync(const PlotWidget* widget);
  /// The theme passed to the style callback on the next paint.
  void set_theme(const Theme& theme);
  /// Messages are delivered from the event loop, never from inside sync() or an event handler.
  void set_message_handler(MessageHandler handler);
  /// The most pictures a second that changes of the data (sync) draw: a plot fed on every tick
  /// draws at this rate, a later change waits for the next frame and a sync that changes nothing
  /// draws nothing. Input (hover, drags, the wheel) draws at once. Clamped to 1..240.
  void set_max_frame_rate(int fps);
  int max_frame_rate() const { return max_fps_; }
  /// The rate of new views: ORV_PLOT_FPS if set to a number, else kDefaultFrameRate.
  static int default_frame_rate();
  static constexpr int kDefaultFrameRate = 30;

  /// The overlay as last laid out (for tests and for hit testing).
  OverlayLayout layout() const;
  /// Layouts made with their texts formatted and measured, not taken from the last one (for tests).
  std::size_t layouts_made() const { return layouts_made_; }
  /// A GL context of at least 3.3 was made; without it the GL path paints the overlay only.
  bool gl_ready() const { return gl_ready_; }
  /// The interaction state (camera, render data, drags) as of the last event.
  const PlotState& state() const { return state_; }
  /// GL objects held by all plot views' renderers (they go with their view or its context).
  static int live_gl_objects();
  /// Samples of the offscreen target: 4, or 1 on a software rasteriser or where the driver offers fewer
  /// (and on the raster path).
  int samples() const;
  /// Draws line segments as one instance each, GL's first way, instead of one draw from a buffer
  /// texture: the two must give the same image (for tests).
  void set_per_instance_lines(bool on);
  /// Line segments of the series drawn in the last frame (for the benchmark).
  std::size_t drawn_line_segments() const;
  /// Reduced columns the last line build kept from the one before (for the benchmark).
  std::size_t reused_columns() const;
  /// Pixel columns of dense traces the raster path's last picture filled as bands instead of
  /// stroking each zig-zag (for tests and the benchmark).
  std::size_t banded_columns() const;
  /// Pictures drawn since the view was made (for tests and the benchmarks).
  std::size_t frames_drawn() const { return frames_drawn_; }

 protected:
  /// Paints the whole view, with the painter on the GL surface or on this widget.
  virtual void paint_plot(QPainter& p);
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  class Surface;
  friend class Surface;
  void initialize_gl();
  /// Asks the widget that draws the plot for a paint.
  void request_paint();
  /// As request_paint, but not sooner than the next frame of the capped rate.
  void request_data_paint();
  void emit_message(PlotMessage m);
  /// Runs the interaction layer for one event; the cursor in widget coordinates.
  /// `data`: the event stands for a change of the widget (sync), drawn at the capped rate.
  void feed(const Event& ev, std::optional<QPointF> cursor, bool data = false);
  void feed_modifiers(Qt::KeyboardModifiers m, std::optional<QPointF> cursor);
  std::optional<QPointF> cursor_pos() const;
  void release_gl();
  void forget_instance();
  std::pair<float, float> measure(const std::string& text, float size) const;
  const std::string& tick_label(const TickFormatter& formatter, const Tick& tick) const;
  /// The overlay for the widget now, laid out again only when its key changed; null without a widget.
  std::shared_ptr<const OverlayLayout> laid_out() const;
  static bool same_layout(const std::shared_ptr<const OverlayLayout>& a, const std::shared_ptr<const OverlayLayout>& b);

  const PlotWidget* widget_ = nullptr;
  Theme theme_;
  MessageHandler handler_;
  bool gl_ready_ = false;
  /// Overlay button pressed, waiting for its release.
  std::optional<PlotMessage> pressed_button_;
  PlotState state_ = PlotState::create();
  std::optional<QPointF> last_cursor_;  ///< from the last mouse event; none once it left
  Rect plot_bounds_;
  std::shared_ptr<const OverlayLayout> synced_layout_;   ///< as laid out by the last update cycle; null: none
  std::shared_ptr<const OverlayLayout> painted_layout_;  ///< as drawn by the last paint
  bool painted_ = false;                                 ///< a paint has run
  Path path_;
  Surface* surface_ = nullptr;  ///< the GL path's child
  std::unique_ptr<GlRenderer> renderer_;
  std::unique_ptr<RasterRenderer> raster_;
  bool per_instance_lines_ = false;
  QMetaObject::Connection gl_teardown_;  ///< the context's aboutToBeDestroyed, cut before this view goes
  std::optional<std::uint64_t> instance_;  ///< whose pick registry entry this view's renderer serves
  /// Text sizes by pixel size and text, as measured in the current fonts.
  mutable std::map<float, std::unordered_map<std::string, std::pair<float, float>>> measured_;
  /// The overlay's texts as shaped for drawing, kept while they stay the same.
  std::unique_ptr<ShapedTexts> shaped_;
  /// Tick labels by formatter and tick: a scrolling axis lays its labels out on every frame, but
  /// each tick keeps its text while it is in view.
  struct TickLabels {
    TickFormatter formatter;  ///< held, so that its address names no other function later
    std::map<std::tuple<double, double, std::uint8_t>, std::string> texts;
  };
  mutable std::vector<TickLabels> tick_labels_;
  static constexpr std::size_t kMeasuredMax = 4096;  ///< per size; tick labels of a long pan come and go
  /// The last layout and its key; shared with the update cycle's and the paint's, which compare it.
  mutable std::optional<std::pair<OverlayKey, std::shared_ptr<const OverlayLayout>>> laid_out_;
  mutable std::size_t layouts_made_ = 0;
  int max_fps_ = kDefaultFrameRate;
  std::size_t frames_drawn_ = 0;
  QElapsedTimer clock_;            ///< since the view was made
  qint64 next_frame_ns_ = 0;       ///< on clock_: the earliest time of the next frame for a data change
  QTimer frame_timer_;        ///< a data change waiting for its frame
};

}  // namespace plot
