// The plot under a scope's load: 16 series at 1 kHz scrolling through a 60 s window (about a
// million points in view) in a 1600 x 1000 plot, new data and autoscale every frame. Three windows
// of the same size are measured one after the other in the same run:
//   - ours: the plot view. Prints frames per second, frame-time p50 and p95, the phases and the
//     geometry rebuild (goal: at most 5 ms p50);
//   - floor: an empty GL window that only clears, the cost of presenting a frame at all (goal: our
//     frame at most 2.5 times this);
//   - qpainter: a plain QWidget that reduces the same points to each pixel column's first, lowest,
//     highest and last point and draws them with a 1 px antialiased pen; printed beside ours as a
//     frame-rate ratio.
// The machine's load average is printed with the figures: on a busy machine they mean little.
//
//   xvfb-run -s "-screen 0 1920x1200x24" build/bench/bench-plot_render [seconds] [--phases]
//
// Our frames alternate: the frame time and rate come from the plain frames, the phases from the
// frames in between, which alone pay for the extra timing. Frame rates are taken over the timed
// frames only (the harness's making up of samples is left out for both windows).
// Phase times (p50 per frame): data (the series handed to the plot), sync (the plot's update
// cycle, the rebuild of its render data included), paint (the view's paintGL on the CPU: overlay
// and GL calls), gl (with --phases only: a glFinish right after paintGL, the GL work of the plot),
// rest (the remaining event loop: Qt's compositing and the swap, and the final glFinish). The
// geometry rebuild is the render data (sync) plus the line geometry built from it in paintGL.

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load_average.hpp"
#include "plot/geometry.hpp"
#include "plot/plot_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double ms_since(Clock::time_point t) { return ms_between(t, Clock::now()); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kSeries = 16;
constexpr int kRateHz = 1000;
constexpr double kWindowS = 60.0;
constexpr int kPlotW = 1600, kPlotH = 1000;
constexpr double kFrameS = 1.0 / 60.0;

// The scope's samples: filled to the window, then scrolled by a frame's worth of samples.
struct Signals {
  std::vector<std::vector<plot::Point>> data = std::vector<std::vector<plot::Point>>(kSeries);
  std::vector<std::size_t> dropped = std::vector<std::size_t>(kSeries);  ///< cut since the last hand-over
  std::int64_t next_sample = 0;
  double t = 0;

  void push_until(double until) {
    t = until;
    const auto last = static_cast<std::int64_t>(until * kRateHz);
    for (; next_sample <= last; ++next_sample) {
      const double ts = static_cast<double>(next_sample) / kRateHz;
      // Drive signals move slowly against a 37 ms pixel column: periods of 3 to 20 s.
      for (int s = 0; s < kSeries; ++s) data[s].push_back({ts, std::sin(ts * (0.3 + 0.12 * s) + s) + 0.25 * s});
    }
    const double start = until - kWindowS;
    for (int s = 0; s < kSeries; ++s) {
      auto& d = data[s];
      auto it = std::lower_bound(d.begin(), d.end(), start, [](const plot::Point& p, double v) { return p.x < v; });
      dropped[s] += static_cast<std::size_t>(it - d.begin());
      d.erase(d.begin(), it);
    }
  }
  void next_frame() { push_until(t + kFrameS); }
  std::size_t points() const {
    std::size_t n = 0;
    for (const auto& d : data) n += d.size();
    return n;
  }
};

plot::Color series_color(int s) { return plot::Color{0.1f + 0.05f * s, 0.4f, 0.9f - 0.05f * s, 1}; }

// Times paintGL; with `finish` also the GL work it queued.
class TimedView : public plot::PlotView {
 public:
  bool finish = false;
  double paint_ms = 0, gl_ms = 0;
  int paints = 0;

 protected:
  void paintGL() override {
    const auto t0 = Clock::now();
    plot::PlotView::paintGL();
    paint_ms += ms_since(t0);
    ++paints;
    if (finish) {
      const auto t1 = Clock::now();
      context()->functions()->glFinish();
      gl_ms += ms_since(t1);
    }
  }
};

// The floor: a GL window of the same size that only clears.
class EmptyView : public QOpenGLWidget {
 public:
  int paints = 0;

 protected:
  void paintGL() override {
    auto* f = context()->functions();
    f->glClearColor(1, 1, 1, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    ++paints;
  }
};

// The QPainter comparison: every frame reduces each series to its pixel columns' first, lowest,
// highest and last point in one pass and draws the polyline with a 1 px antialiased pen.
class ReductionView : public QWidget {
 public:
  explicit ReductionView(const Signals& s) : signals_(s) { setAttribute(Qt::WA_OpaquePaintEvent); }
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double x1 = signals_.t, x0 = x1 - kWindowS;
    const int w = width();
    const double per_px = w / (x1 - x0);
    // Reduce in data units first; the y range (autoscale) is known only after the pass.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t s = 0; s < signals_.data.size(); ++s) {
      const auto& d = signals_.data[s];
      auto& out = reduced_[s];
      out.clear();
      std::size_t i = 0;
      while (i < d.size()) {
        const long col = static_cast<long>(std::floor((d[i].x - x0) * per_px));
        std::size_t first = i, low = i, high = i, j = i + 1;
        for (; j < d.size() && static_cast<long>(std::floor((d[j].x - x0) * per_px)) == col; ++j) {
          if (d[j].y < d[low].y) low = j;
          if (d[j].y > d[high].y) high = j;
        }
        const std::size_t keep[4] = {first, std::min(low, high), std::max(low, high), j - 1};
        std::size_t last = static_cast<std::size_t>(-1);
        for (std::size_t k : keep)
          if (k != last) {
            out.push_back(d[k]);
            last = k;
            lo = std::min(lo, d[k].y);
            hi = std::max(hi, d[k].y);
          }
        i = j;
      }
    }
    if (!(hi > lo)) hi = lo + 1;
    const double margin = (hi - lo) * 0.025;
    lo -= margin;
    hi += margin;
    const double sy = height() / (hi - lo);
    for (std::size_t s = 0; s < reduced_.size(); ++s) {
      poly_.clear();
      for (const auto& q : reduced_[s]) poly_.emplace_back((q.x - x0) * per_px, (hi - q.y) * sy);
      const auto c = series_color(static_cast<int>(s));
      p.setPen(QPen(QColor::fromRgbF(c.r, c.g, c.b, c.a), 1.0));
      p.drawPolyline(poly_.data(), static_cast<int>(poly_.size()));
    }
    ++paints;
  }

 private:
  const Signals& signals_;
  std::vector<std::vector<plot::Point>> reduced_ = std::vector<std::vector<plot::Point>>(kSeries);
  std::vector<QPointF> poly_;
};

struct Run {
  std::vector<double> frame_ms;  ///< the timed frames only
  double seconds = 0;
  std::string load;
  /// Frames per second of the timed frames alone: the harness's own work (making up samples,
  /// the phase frames) is left out.
  double fps() const {
    double total = 0;
    for (double ms : frame_ms) total += ms;
    return total > 0 ? 1000.0 * static_cast<double>(frame_ms.size()) / total : 0;
  }
};

// Runs frames for `seconds`: `frame` does one and returns once it was presented, with its time
// (without the harness's own work), or nothing for a frame that timed its phases instead.
Run run_frames(double seconds, const std::function<std::optional<double>()>& frame) {
  Run r;
  const auto begin = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds)
    if (auto ms = frame()) r.frame_ms.push_back(*ms);
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  r.load = load_average();
  return r;
}

// Asks for a paint and runs the event loop until it happened.
template <class W>
void paint_once(QApplication& app, W& w) {
  const int painted = w.paints;
  w.update();
  const auto t0 = Clock::now();
  while (w.paints == painted && Clock::now() - t0 < std::chrono::seconds(5)) app.processEvents(QEventLoop::AllEvents);
}

void gl_finish(QOpenGLWidget& w) {
  w.makeCurrent();
  w.context()->functions()->glFinish();
  w.doneCurrent();
}

template <class W>
bool expose(QApplication& app, W& w) {
  w.resize(kPlotW + 10, kPlotH + 10 + 21);
  w.show();
  const auto t0 = Clock::now();
  while (w.paints == 0 && Clock::now() - t0 < std::chrono::seconds(10)) app.processEvents(QEventLoop::AllEvents, 20);
  return w.paints > 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0;
  bool phases = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--phases")
      phases = true;
    else
      seconds = std::atof(argv[i]);
  }

  plot::PlotView::install_default_format();
  QApplication app(argc, argv);

  std::vector<plot::PlotSeries> series;
  for (int s = 0; s < kSeries; ++s) {
    plot::PlotSeries ps;
    ps.id = static_cast<std::uint64_t>(s + 1);
    ps.label = "ch" + std::to_string(s);
    ps.color = series_color(s);
    ps.line_style = plot::LineStyle{plot::LineWidth::pixels(1.5f), {}};
    ps.pickable = true;
    series.push_back(std::move(ps));
  }
  auto widget = plot::PlotWidgetBuilder()
                    .with_series(series)
                    .with_autoscale_on_update(true)
                    .with_controls_shown(false)
                    .with_x_label("t")
                    .build()
                    .value();

  Signals sig;
  sig.push_until(kWindowS);

  // ---- ours ----
  Run ours;
  std::vector<double> data_ms, sync_ms, paint_ms, gl_ms, rest_ms, lines_ms;
  std::size_t segments = 0, points_in_view = 0, reused_columns = 0;
  std::string renderer;
  int samples = 0;
  {
    TimedView view;
    view.finish = phases;
    view.set_message_handler([&](const plot::PlotMessage& m) {
      widget.update(m);
      view.sync(&widget);
    });
    // The plot area is the view minus its frame and plot-area padding and the x title.
    view.resize(kPlotW + 10, kPlotH + 10 + 21);
    view.sync(&widget);
    view.show();
    for (int i = 0; i < 50 && !view.isValid(); ++i) app.processEvents(QEventLoop::AllEvents, 20);
    if (!view.gl_ready()) {
      std::fprintf(stderr, "no OpenGL 3.3 context\n");
      return 1;
    }
    view.makeCurrent();
    if (const auto* r = view.context()->functions()->glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(r);
    view.doneCurrent();
    samples = view.samples();

    std::vector<std::vector<plot::Point>> handover(kSeries);
    plot::geometry::ColumnCache columns;  // the timing's own, as the renderer keeps one
    bool phase_frame = false;
    ours = run_frames(seconds, [&]() -> std::optional<double> {
      // Frames alternate: a plain frame gives the frame time compared with the floor and the
      // QPainter widget; the next one times its phases, with the extra glFinish and the second
      // build of the line geometry that a plain frame must not pay for.
      phase_frame = !phase_frame;
      view.finish = phase_frame && phases;
      // Making up the samples is the harness's work, not the plot's: it stays outside the frame time.
      sig.next_frame();
      const auto f0 = Clock::now();
      view.paint_ms = view.gl_ms = 0;
      points_in_view = 0;
      for (int s = 0; s < kSeries; ++s) {
        // As the scope does: its exchange buffer filled with the channel's points, then swapped in.
        auto& copy = handover[s];
        copy.assign(sig.data[s].begin(), sig.data[s].end());
        points_in_view += copy.size();
        // What the window cut goes as a scroll, as the scope hands it over.
        (void)plot::plot_series_scroll(widget, static_cast<std::uint64_t>(s + 1), copy, std::exchange(sig.dropped[s], 0),
                                       series[s].color, *series[s].label);
      }
      // As in the application: sync after the data change, then the event loop delivers the
      // plot's message and paints once.
      const auto f1 = Clock::now();
      view.sync(&widget);
      const auto f2 = Clock::now();
      paint_once(app, view);
      gl_finish(view);
      const double frame = ms_since(f0), data_part = ms_between(f0, f1), sync_part = ms_between(f1, f2);
      if (!phase_frame) return frame;
      data_ms.push_back(data_part);
      sync_ms.push_back(sync_part);
      paint_ms.push_back(view.paint_ms);
      gl_ms.push_back(view.gl_ms);
      rest_ms.push_back(frame - data_part - sync_part - view.paint_ms - view.gl_ms);
      segments += view.drawn_line_segments();
      reused_columns += view.reused_columns();
      // The line geometry the renderer built in paintGL, timed again outside the frame.
      const auto& st = view.state();
      const auto g0 = Clock::now();
      const auto lines = plot::geometry::build_series_lines(st, st.camera.ox, st.camera.oy,
                                                            2 * st.camera.hw / kPlotW, kPlotW, &columns);
      lines_ms.push_back(ms_since(g0));
      (void)lines;
      return std::nullopt;
    });
  }
  std::vector<double> rebuild_ms(sync_ms.size());
  for (std::size_t i = 0; i < sync_ms.size(); ++i) rebuild_ms[i] = sync_ms[i] + lines_ms[i];

  // ---- floor ----
  Run floor;
  {
    EmptyView empty;
    if (!expose(app, empty)) {
      std::fprintf(stderr, "the empty GL window was never drawn\n");
      return 1;
    }
    floor = run_frames(std::max(2.0, seconds / 4), [&]() -> std::optional<double> {
      const auto f0 = Clock::now();
      paint_once(app, empty);
      gl_finish(empty);
      return ms_since(f0);
    });
  }

  // ---- qpainter ----
  Run painter;
  {
    ReductionView reduction(sig);
    if (!expose(app, reduction)) {
      std::fprintf(stderr, "the QPainter window was never drawn\n");
      return 1;
    }
    painter = run_frames(seconds, [&]() -> std::optional<double> {
      sig.next_frame();
      const auto f0 = Clock::now();
      paint_once(app, reduction);
      return ms_since(f0);
    });
  }

  const double per_series = static_cast<double>(segments) / static_cast<double>(std::max<std::size_t>(data_ms.size(), 1)) / kSeries;
  const double ratio_floor = pct(ours.frame_ms, 0.5) / std::max(pct(floor.frame_ms, 0.5), 1e-9);
  std::printf("plot %dx%d: %d series at %d Hz, %.0f s window, %zu points in view; renderer %s, %d sample%s\n", kPlotW,
              kPlotH, kSeries, kRateHz, kWindowS, points_in_view, renderer.c_str(), samples, samples == 1 ? "" : "s");
  std::printf("ours: %zu timed frames in %.1f s, fps %.1f, frame time p50 %.1f ms, p95 %.1f ms (load %s)\n",
              ours.frame_ms.size(), ours.seconds, ours.fps(), pct(ours.frame_ms, 0.5), pct(ours.frame_ms, 0.95),
              ours.load.c_str());
  std::printf("  phases p50 (%zu frames of their own): data %.1f ms, sync %.1f ms, paint %.1f ms, ", data_ms.size(),
              pct(data_ms, 0.5), pct(sync_ms, 0.5), pct(paint_ms, 0.5));
  if (phases) std::printf("gl %.1f ms, ", pct(gl_ms, 0.5));
  std::printf("rest %.1f ms\n", pct(rest_ms, 0.5));
  std::printf("  geometry rebuild p50: %.1f ms (render data %.1f ms + line geometry %.1f ms); goal <= 5 ms: %s\n",
              pct(rebuild_ms, 0.5), pct(sync_ms, 0.5), pct(lines_ms, 0.5), pct(rebuild_ms, 0.5) <= 5 ? "ok" : "OVER GOAL");
  std::printf("  line vertices per series per frame: %.0f (limit %d)\n", per_series + 1, 4 * kPlotW + 8);
  std::printf("  reduced columns kept from the frame before, per series per frame: %.0f\n",
              static_cast<double>(reused_columns) / static_cast<double>(std::max<std::size_t>(data_ms.size(), 1)) / kSeries);
  std::printf("floor (empty GL window, same size): frame time p50 %.1f ms (load %s)\n", pct(floor.frame_ms, 0.5),
              floor.load.c_str());
  std::printf("  our frame / floor: %.2f; goal <= 2.5: %s\n", ratio_floor, ratio_floor <= 2.5 ? "ok" : "OVER GOAL");
  std::printf("qpainter (min/max reduction, 1 px antialiased pen): fps %.1f, frame time p50 %.1f ms (load %s)\n",
              painter.fps(), pct(painter.frame_ms, 0.5), painter.load.c_str());
  const double ratio_painter = ours.fps() / std::max(painter.fps(), 1e-9);
  std::printf("  our fps / qpainter fps: %.2f; goal >= 1.0: %s\n", ratio_painter, ratio_painter >= 1.0 ? "ok" : "BELOW GOAL");
  return 0;
}
