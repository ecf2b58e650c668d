// The plot under a scope's load: 16 series at 1 kHz scrolling through a 60 s window (about a
// million points in view) in a 1600 x 1000 plot, new data and autoscale every frame, on the
// signals a scope meets: slow sines (measured without noise), the same with a deterministic noise
// of 5 % and of 30 % of the plot's height on every sample, a step a series (a set-point's level
// changing every few seconds), and a standstill's jitter of a count either way under autoscale
// (every trace across the whole plot). For each signal, in one run, frame by frame in turn (after
// each of ours one of each of the others; ten of each at least, past the seconds where the peer is
// slow), with windows of the same size, so that a swing of the machine's load weighs on all three
// alike:
//   - ours on this machine's path (the raster path where GL is a software renderer): frames per
//     second, frame-time p50 and p95, the phases and the geometry rebuild (goal: at most 5 ms p50);
//   - qpainter: a plain QWidget on the same data that reduces each pixel column to its first,
//     lowest, highest and last point and draws them with a 1 px antialiased pen (goal: ours at
//     least 2 times its frame rate).
//   - floor: an empty GL window that only clears, the cost of presenting a GL frame at all (goal:
//     our frame at most 2.5 times this).
// Once for all signals: the floors again with an empty raster window that only fills beside them;
// and, on the sines, ours on the other path for comparison.
// With --matrix, the plot alone on this machine's path for 1, 4, 16 and 64 series of 10k, 60k and
// 240k points each, on the sines and on the 5 % noise (goal: every row grows at most linearly in
// the points, and every column at most linearly in the series).
// The machine's load average is printed with the figures: on a busy machine they mean little.
//
//   xvfb-run -s "-screen 0 1920x1200x24" build/bench/bench-plot_render [seconds] [--phases] [--matrix]
//       [--signal sine|noise5|noise30|step|standstill] [--width PX]
//     --width: the lines' width in pixels for every signal (default 1.5); without it, the noisy
//     signals are measured again at the studio's scope traces' 1.2 px, each case held to the goals
//     (under 1.5 px the raster path adds up each stroke's antialiased edges row by row).
//
// Our frames alternate: the frame time and rate come from the plain frames, the phases from the
// frames in between, which alone pay for the extra timing. Frame rates are taken over the timed
// frames only (the harness's making up of samples is left out for both windows).
// Phase times (p50 per frame): data (the series handed to the plot), sync (the plot's update
// cycle, the rebuild of its render data included), paint (the view's paint on the CPU: overlay,
// the raster drawing or the GL calls; its thread's CPU time beside it), gl (GL path with --phases only: a glFinish right after the
// paint, the GL work of the plot), rest (the remaining event loop: compositing, the swap or the
// backing store's flush, and the final glFinish). The geometry rebuild is the render data (sync)
// plus the line geometry built from it in the paint.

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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <time.h>

#include "load_average.hpp"
#include "verdict.hpp"
#include "plot/geometry.hpp"
#include "plot/plot_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double ms_since(Clock::time_point t) { return ms_between(t, Clock::now()); }

// This thread's CPU time: the paint's own cost, whatever else the machine runs meanwhile.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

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
float line_width = 1.5f;
constexpr float kStudioWidth = 1.2f;  // the studio's scope traces

// The signals the scope meets. Noise is a fraction of the sines' plot height, the same on every
// run: a hash of the sample and the series.
enum class Signal { Sine, Noise5, Noise30, Step, Standstill };
constexpr Signal kSignals[] = {Signal::Sine, Signal::Noise5, Signal::Noise30, Signal::Step, Signal::Standstill};

const char* signal_name(Signal g) {
  switch (g) {
    case Signal::Sine: return "sine";
    case Signal::Noise5: return "noise5";
    case Signal::Noise30: return "noise30";
    case Signal::Step: return "step";
    case Signal::Standstill: return "standstill";
  }
  return "?";
}
const char* signal_title(Signal g) {
  switch (g) {
    case Signal::Sine: return "sines, no noise";
    case Signal::Noise5: return "sines with 5 % noise";
    case Signal::Noise30: return "sines with 30 % noise";
    case Signal::Step: return "steps";
    case Signal::Standstill: return "standstill jitter, autoscaled";
  }
  return "?";
}
std::optional<Signal> signal_named(std::string_view n) {
  for (Signal g : kSignals)
    if (n == signal_name(g)) return g;
  return std::nullopt;
}

std::string fmt_width(float w) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f px", static_cast<double>(w));
  return b;
}

// Uniform in [-0.5, 0.5), from the sample's number and the series.
double noise(std::int64_t sample, int series) {
  std::uint64_t z = static_cast<std::uint64_t>(sample) * 64 + static_cast<std::uint64_t>(series) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0 - 0.5;
}

double sample_value(Signal g, int s, std::int64_t i, double ts) {
  // Drive signals move slowly against a 37 ms pixel column: periods of 3 to 20 s.
  const double sine = std::sin(ts * (0.3 + 0.12 * (s % 16)) + s) + 0.25 * (s % 16);
  constexpr double kHeight = 2 + 0.25 * 15;  // the sines' range
  switch (g) {
    case Signal::Sine: return sine;
    case Signal::Noise5: return sine + 0.05 * kHeight * noise(i, s);
    case Signal::Noise30: return sine + 0.30 * kHeight * noise(i, s);
    case Signal::Step: return 0.25 * (s % 16) + (static_cast<std::int64_t>(std::floor(ts / 4 + 0.37 * s)) % 2);
    case Signal::Standstill: {
      // A count either way a quarter of the time each.
      const double u = noise(i, s);
      return u < -0.25 ? -1.0 : u >= 0.25 ? 1.0 : 0.0;
    }
  }
  return 0;
}

// The scope's samples: filled to the window, then scrolled by a frame's worth of samples.
struct Signals {
  Signals(int series, double rate_hz, Signal kind = Signal::Sine)
      : rate(rate_hz),
        signal(kind),
        data(static_cast<std::size_t>(series)),
        dropped(static_cast<std::size_t>(series)),
        fresh(static_cast<std::size_t>(series)) {}
  double rate;
  Signal signal;
  std::vector<plot::Points> data;
  std::vector<std::size_t> dropped;  ///< cut since the last hand-over
  std::vector<std::size_t> fresh;    ///< appended since the last hand-over (still in data, at its end)
  std::int64_t next_sample = 0;
  double t = 0;

  void push_until(double until) {
    t = until;
    const auto last = static_cast<std::int64_t>(until * rate);
    const int n = static_cast<int>(data.size());
    for (; next_sample <= last; ++next_sample) {
      const double ts = static_cast<double>(next_sample) / rate;
      for (int s = 0; s < n; ++s) {
        data[s].push_back({ts, sample_value(signal, s, next_sample, ts)});
        ++fresh[s];
      }
    }
    const double start = until - kWindowS;
    for (int s = 0; s < n; ++s) {
      auto& d = data[s];
      auto it = std::lower_bound(d.begin(), d.end(), start, [](const plot::Point& p, double v) { return p.x < v; });
      const auto cut = static_cast<std::size_t>(it - d.begin());
      // A cut into points never handed over takes them from `fresh` only.
      const std::size_t handed = d.size() - std::min(fresh[s], d.size());
      dropped[s] += std::min(cut, handed);
      fresh[s] -= cut > handed ? cut - handed : 0;
      d.erase_front(cut);
    }
  }
  void next_frame() { push_until(t + kFrameS); }
};

plot::Color series_color(int s) {
  s %= 16;
  return plot::Color{0.1f + 0.05f * s, 0.4f, 0.9f - 0.05f * s, 1};
}

// Times the view's paint; on the GL path with `finish` also the GL work it queued.
class TimedView : public plot::PlotView {
 public:
  using plot::PlotView::PlotView;
  bool finish = false;
  double paint_ms = 0, gl_ms = 0, paint_cpu_ms = 0;
  int paints = 0;
  void poke() {
    if (auto* gl = gl_surface())
      gl->update();
    else
      update();
  }

 protected:
  void paint_plot(QPainter& p) override {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    plot::PlotView::paint_plot(p);
    paint_ms += ms_since(t0);
    paint_cpu_ms += thread_cpu_ms() - c0;
    ++paints;
    if (finish && gl_surface()) {
      const auto t1 = Clock::now();
      gl_surface()->context()->functions()->glFinish();
      gl_ms += ms_since(t1);
    }
  }
};

// The GL floor: a GL window of the same size that only clears.
class EmptyView : public QOpenGLWidget {
 public:
  int paints = 0;
  void poke() { update(); }

 protected:
  void paintGL() override {
    auto* f = context()->functions();
    f->glClearColor(1, 1, 1, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    ++paints;
  }
};

// The raster floor: a plain window of the same size that only fills; the QPainter peer draws on it.
class EmptyRaster : public QWidget {
 public:
  EmptyRaster() { setAttribute(Qt::WA_OpaquePaintEvent); }
  int paints = 0;
  void poke() { update(); }

 protected:
  virtual void draw(QPainter&) {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    draw(p);
    ++paints;
  }
};

// The QPainter comparison: every frame reduces each series to its pixel columns' first, lowest,
// highest and last point in one pass and draws the polyline with a 1 px antialiased pen.
class ReductionView : public EmptyRaster {
 public:
  explicit ReductionView(const Signals& s) : signals_(s), reduced_(s.data.size()) {}

 protected:
  void draw(QPainter& p) override {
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
  }

 private:
  const Signals& signals_;
  std::vector<std::vector<plot::Point>> reduced_;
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
// With `min_frames`, it goes on past `seconds` until that many were timed (for ten times as long
// at most), so that the slowest sizes still give a figure.
Run run_frames(double seconds, const std::function<std::optional<double>()>& frame, std::size_t min_frames = 0) {
  Run r;
  const auto begin = Clock::now();
  for (double spent = 0; spent < seconds || (r.frame_ms.size() < min_frames && spent < 10 * seconds);
       spent = std::chrono::duration<double>(Clock::now() - begin).count())
    if (auto ms = frame()) r.frame_ms.push_back(*ms);
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  r.load = load_average();
  return r;
}

// Asks for a paint and runs the event loop until it happened.
template <class W>
void paint_once(QApplication& app, W& w) {
  const int painted = w.paints;
  w.poke();
  const auto t0 = Clock::now();
  while (w.paints == painted && Clock::now() - t0 < std::chrono::seconds(5)) app.processEvents(QEventLoop::AllEvents);
}

void gl_finish(QOpenGLWidget* w) {
  if (!w) return;
  w->makeCurrent();
  w->context()->functions()->glFinish();
  w->doneCurrent();
}

template <class W>
bool expose(QApplication& app, W& w) {
  w.resize(kPlotW + 10, kPlotH + 10 + 21);
  w.show();
  const auto t0 = Clock::now();
  while (w.paints == 0 && Clock::now() - t0 < std::chrono::seconds(10)) app.processEvents(QEventLoop::AllEvents, 20);
  return w.paints > 0;
}

const char* path_name(plot::PlotView::Path p) { return p == plot::PlotView::Path::Gl ? "gl" : "raster"; }

struct Ours {
  Run run;
  std::vector<double> data_ms, sync_ms, paint_ms, paint_cpu_ms, gl_ms, rest_ms, lines_ms, rebuild_ms;
  std::size_t segments = 0, points_in_view = 0, reused_columns = 0;
  std::size_t fresh_frames = 0;  ///< phase frames whose line build kept no reduced column
  double first_ms = 0;  ///< the first frame with all the data, the hand-over of every point
  std::string renderer = "none (raster)";
  int samples = 0;
  bool ok = false;
};

// The windows our frames are compared with, drawn between them: the QPainter peer on the same
// signal (its own copy, scrolled alike) and the empty GL window. Taken frame by frame in the same
// run, the ratios hold while the machine's load swings (the floor alone went from 7 to 20 ms from
// one run to the next).
struct Peers {
  explicit Peers(Signal g) : sig(kSeries, kRateHz, g), reduction(sig) { sig.push_until(kWindowS); }
  Signals sig;
  ReductionView reduction;
  EmptyView floor;
  std::vector<double> painter_ms, floor_ms;
  bool ok = false;
};

template <class W>
bool expose(QApplication& app, W& w);
template <class W>
void paint_once(QApplication& app, W& w);
void gl_finish(QOpenGLWidget* w);

// Our plot on one path for `seconds`, `series` series of `rate` samples a second in the window.
// With `peers`, after each of our plain frames one of the peer's and one of the floor's.
Ours measure_ours(QApplication& app, plot::PlotView::Path path, Signal signal, int series_count, double rate,
                  double seconds, bool phases, std::size_t min_frames = 0, Peers* peers = nullptr) {
  Ours o;
  std::vector<plot::PlotSeries> series;
  for (int s = 0; s < series_count; ++s) {
    plot::PlotSeries ps;
    ps.id = static_cast<std::uint64_t>(s + 1);
    ps.label = "ch" + std::to_string(s);
    ps.color = series_color(s);
    ps.line_style = plot::LineStyle{plot::LineWidth::pixels(line_width), {}};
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
  Signals sig(series_count, rate, signal);
  sig.push_until(kWindowS);

  TimedView view(path, nullptr);
  view.finish = phases;
  view.set_message_handler([&](const plot::PlotMessage& m) {
    widget.update(m);
    view.sync(&widget);
  });
  // The plot area is the view minus its frame and plot-area padding and the x title.
  view.resize(kPlotW + 10, kPlotH + 10 + 21);
  view.sync(&widget);
  view.show();
  for (int i = 0; i < 50 && !(view.ready() && view.paints > 0); ++i) app.processEvents(QEventLoop::AllEvents, 20);
  if (auto* gl = view.gl_surface()) {
    if (!view.gl_ready()) {
      std::fprintf(stderr, "no OpenGL 3.3 context\n");
      return o;
    }
    gl->makeCurrent();
    if (const auto* r = gl->context()->functions()->glGetString(GL_RENDERER)) o.renderer = reinterpret_cast<const char*>(r);
    gl->doneCurrent();
  }
  o.samples = view.samples();

  plot::geometry::ColumnCache columns;  // the timing's own, as the renderer keeps one
  bool phase_frame = false;
  // The first frame hands over every point; the next ones still fill buffers met for the first
  // time (the render data's parts, this harness's column cache built on its first use). They are
  // left out of the timing, the first one printed.
  int warm_up = 4;
  o.run = run_frames(seconds, [&]() -> std::optional<double> {
    // Frames alternate: a plain frame gives the frame time compared with the floor and the
    // QPainter widget; the next one times its phases, with the extra glFinish and the second
    // build of the line geometry that a plain frame must not pay for.
    phase_frame = !phase_frame;
    view.finish = phase_frame && phases;
    // Making up the samples is the harness's work, not the plot's: it stays outside the frame time.
    sig.next_frame();
    const auto f0 = Clock::now();
    view.paint_ms = view.gl_ms = view.paint_cpu_ms = 0;
    o.points_in_view = 0;
    for (int s = 0; s < series_count; ++s) {
      // As the scope hands a channel over: what the window cut and the points appended since.
      const auto& d = sig.data[s];
      const std::size_t fresh = std::min(std::exchange(sig.fresh[s], 0), d.size());
      o.points_in_view += d.size();
      (void)plot::plot_series_append(widget, static_cast<std::uint64_t>(s + 1), std::exchange(sig.dropped[s], 0),
                                     std::span<const plot::Point>(d.end() - fresh, fresh), series[s].color,
                                     *series[s].label);
    }
    // As in the application: sync after the data change, then the event loop delivers the
    // plot's message and paints once.
    const auto f1 = Clock::now();
    view.sync(&widget);
    const auto f2 = Clock::now();
    paint_once(app, view);
    gl_finish(view.gl_surface());
    const double frame = ms_since(f0), data_part = ms_between(f0, f1), sync_part = ms_between(f1, f2);
    if (warm_up > 0) {
      if (warm_up-- == 4) o.first_ms = frame;
      const auto& st = view.state();
      auto lines = plot::geometry::build_series_lines(st, st.camera.ox, st.camera.oy, 2 * st.camera.hw / kPlotW,
                                                      kPlotW, &columns);
      columns.give_back(std::move(lines.segments));
      return std::nullopt;
    }
    if (!phase_frame) {
      if (peers) {
        peers->sig.next_frame();
        const auto p0 = Clock::now();
        paint_once(app, peers->reduction);
        peers->painter_ms.push_back(ms_since(p0));
        const auto e0 = Clock::now();
        paint_once(app, peers->floor);
        gl_finish(&peers->floor);
        peers->floor_ms.push_back(ms_since(e0));
      }
      return frame;
    }
    o.data_ms.push_back(data_part);
    o.sync_ms.push_back(sync_part);
    o.paint_ms.push_back(view.paint_ms);
    o.paint_cpu_ms.push_back(view.paint_cpu_ms);
    o.gl_ms.push_back(view.gl_ms);
    o.rest_ms.push_back(frame - data_part - sync_part - view.paint_ms - view.gl_ms);
    o.segments += view.drawn_line_segments();
    o.reused_columns += view.reused_columns();
    o.fresh_frames += view.reused_columns() == 0;
    // The line geometry the renderer built in the paint, timed again outside the frame.
    const auto& st = view.state();
    const auto g0 = Clock::now();
    auto lines = plot::geometry::build_series_lines(st, st.camera.ox, st.camera.oy, 2 * st.camera.hw / kPlotW,
                                                    kPlotW, &columns);
    o.lines_ms.push_back(ms_since(g0));
    columns.give_back(std::move(lines.segments));  // as the renderer does once it has drawn them
    return std::nullopt;
  }, min_frames);
  view.sync(nullptr);
  o.rebuild_ms.resize(o.sync_ms.size());
  for (std::size_t i = 0; i < o.sync_ms.size(); ++i) o.rebuild_ms[i] = o.sync_ms[i] + o.lines_ms[i];
  o.ok = true;
  return o;
}

template <class W>
Run measure_floor(QApplication& app, W& empty, double seconds) {
  if (!expose(app, empty)) return {};
  return run_frames(seconds, [&]() -> std::optional<double> {
    const auto f0 = Clock::now();
    paint_once(app, empty);
    if constexpr (std::is_base_of_v<QOpenGLWidget, W>) gl_finish(&empty);
    return ms_since(f0);
  });
}

void print_ours(const char* what, const Ours& o, int series, bool phases) {
  std::printf("%s: renderer %s, %d sample%s\n", what, o.renderer.c_str(), o.samples, o.samples == 1 ? "" : "s");
  std::printf("  %zu timed frames in %.1f s, fps %.1f, frame time p50 %.1f ms, p95 %.1f ms; first frame %.1f ms (load %s)\n",
              o.run.frame_ms.size(), o.run.seconds, o.run.fps(), pct(o.run.frame_ms, 0.5), pct(o.run.frame_ms, 0.95),
              o.first_ms, o.run.load.c_str());
  std::printf("  phases p50 (%zu frames of their own): data %.2f ms, sync %.2f ms, paint %.1f ms (CPU %.1f ms), ",
              o.data_ms.size(), pct(o.data_ms, 0.5), pct(o.sync_ms, 0.5), pct(o.paint_ms, 0.5), pct(o.paint_cpu_ms, 0.5));
  if (phases && o.renderer != "none (raster)") std::printf("gl %.1f ms, ", pct(o.gl_ms, 0.5));
  std::printf("rest %.1f ms\n", pct(o.rest_ms, 0.5));
  const double frames = static_cast<double>(std::max<std::size_t>(o.data_ms.size(), 1));
  std::printf("  line vertices per series per frame: %.0f (limit %d); reduced columns kept from the frame before: %.0f;"
              " frames that reduced every column again: %zu of %zu\n",
              static_cast<double>(o.segments) / frames / series + 1, 4 * kPlotW + 8,
              static_cast<double>(o.reused_columns) / frames / series, o.fresh_frames, o.data_ms.size());
}

// The plot alone for every size, on one signal: each row's times may grow at most linearly in the
// points, each column's at most linearly in the series.
bool matrix(QApplication& app, Signal signal, double seconds) {
  const auto path = plot::PlotView::default_path();
  constexpr int kCounts = 4, kSizes = 3;
  const int counts[kCounts] = {1, 4, 16, 64};
  const int points[kSizes] = {10000, 60000, 240000};
  std::printf("plot %dx%d, %s path, %s, %.0f s window, %.1f s per size; p50 of frame, rebuild (render data + line"
              " geometry)\n",
              kPlotW, kPlotH, path_name(path), signal_title(signal), kWindowS, seconds);
  double frame[kCounts][kSizes] = {}, rebuild[kCounts][kSizes] = {};
  std::size_t measured = 1;
  // Linear at most: from each size to the next, the time grows no faster than the size (a quarter
  // over for the measurement's noise). The smallest figures are held to a floor of 0.1 ms.
  auto linear = [](double from, double to, double times) { return to <= std::max(from, 0.1) * times * 1.25; };
  bool all = true;
  for (int n = 0; n < kCounts; ++n) {
    for (int k = 0; k < kSizes; ++k) {
      const Ours o = measure_ours(app, path, signal, counts[n], points[k] / kWindowS, seconds, false, 5);
      frame[n][k] = pct(o.run.frame_ms, 0.5);
      rebuild[n][k] = pct(o.rebuild_ms, 0.5);
      measured = std::min({measured, o.run.frame_ms.size(), o.rebuild_ms.size()});
      std::printf("  %2d series x %6d points: frame p50 %7.1f ms, p95 %7.1f ms, first %7.1f ms, rebuild p50 %6.1f ms"
                  " (%zu frames, load %s)\n",
                  counts[n], points[k], frame[n][k], pct(o.run.frame_ms, 0.95), o.first_ms, rebuild[n][k],
                  o.run.frame_ms.size(), o.run.load.c_str());
      std::fflush(stdout);
    }
    bool ok = true;
    for (int k = 1; k < kSizes; ++k) {
      const double grow = static_cast<double>(points[k]) / points[k - 1];
      ok = ok && linear(frame[n][k - 1], frame[n][k], grow) && linear(rebuild[n][k - 1], rebuild[n][k], grow);
    }
    std::printf("  %2d series: grows at most linearly in the points: %s\n", counts[n],
                verdict(measured, ok, "FASTER THAN LINEAR"));
    all = all && ok;
  }
  for (int k = 0; k < kSizes; ++k) {
    bool ok = true;
    for (int n = 1; n < kCounts; ++n) {
      const double grow = static_cast<double>(counts[n]) / counts[n - 1];
      ok = ok && linear(frame[n - 1][k], frame[n][k], grow) && linear(rebuild[n - 1][k], rebuild[n][k], grow);
    }
    std::printf("  %6d points: grows at most linearly in the series: %s\n", points[k],
                verdict(measured, ok, "FASTER THAN LINEAR"));
    all = all && ok;
  }
  return measured && all;
}

struct CaseResult {
  Signal signal;
  float width;
  Ours ours;
  Run painter;  ///< the QPainter peer, its frames between ours
  Run floor;    ///< the empty GL window, its frames between ours
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  bool phases = false, by_size = false, seconds_given = false, width_given = false;
  std::vector<Signal> chosen(std::begin(kSignals), std::end(kSignals));
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--phases") {
      phases = true;
    } else if (a == "--matrix") {
      by_size = true;
    } else if (a == "--signal" && i + 1 < argc) {
      const auto g = signal_named(argv[++i]);
      if (!g) {
        std::fprintf(stderr, "unknown signal %s\n", argv[i]);
        return 1;
      }
      chosen = {*g};
    } else if (a == "--width" && i + 1 < argc) {
      line_width = static_cast<float>(std::atof(argv[++i]));
      width_given = true;
      if (!(line_width > 0)) {
        std::fprintf(stderr, "bad width %s\n", argv[i]);
        return 1;
      }
    } else {
      seconds = std::atof(argv[i]);
      seconds_given = true;
    }
  }

  plot::PlotView::install_default_format();
  QApplication app(argc, argv);
  if (by_size) {
    if (chosen.size() > 1) chosen = {Signal::Sine, Signal::Noise5};
    bool all = true;
    for (Signal g : chosen) all = matrix(app, g, seconds_given ? seconds : 3.0) && all;
    std::printf("goals: %s\n", all ? "all met" : "NOT all met");
    return all ? 0 : 2;
  }

  using Path = plot::PlotView::Path;
  const Path mine = plot::PlotView::default_path(), other = mine == Path::Gl ? Path::Raster : Path::Gl;
  std::vector<CaseResult> cases;
  std::vector<std::pair<Signal, float>> runs;
  for (Signal g : chosen) runs.emplace_back(g, line_width);
  if (!width_given)
    for (Signal g : chosen)
      if (g == Signal::Noise5 || g == Signal::Noise30 || g == Signal::Standstill) runs.emplace_back(g, kStudioWidth);
  const float bench_width = line_width;
  for (const auto& [g, width] : runs) {
    // Ours, the peer and the floor frame by frame in one run, on the same samples.
    line_width = width;
    Peers peers(g);
    if (!expose(app, peers.reduction) || !expose(app, peers.floor)) {
      std::fprintf(stderr, "the QPainter or the empty GL window was never drawn\n");
      return 1;
    }
    // A slow peer (a second a frame on the jitter) leaves few frames in the time: ten at least.
    CaseResult c{g, width, measure_ours(app, mine, g, kSeries, kRateHz, seconds, phases, 10, &peers), {}, {}};
    if (!c.ours.ok) return 1;
    c.painter.frame_ms = std::move(peers.painter_ms);
    c.floor.frame_ms = std::move(peers.floor_ms);
    c.painter.seconds = c.floor.seconds = c.ours.run.seconds;
    c.painter.load = c.floor.load = c.ours.run.load;
    cases.push_back(std::move(c));
  }
  line_width = bench_width;
  const Ours theirs = chosen.front() == Signal::Sine
                          ? measure_ours(app, other, Signal::Sine, kSeries, kRateHz, seconds, phases)
                          : Ours{};

  Run gl_floor, raster_floor;
  {
    EmptyView empty;
    gl_floor = measure_floor(app, empty, std::max(2.0, seconds / 4));
  }
  {
    EmptyRaster empty;
    raster_floor = measure_floor(app, empty, std::max(2.0, seconds / 4));
  }
  const double floor_ms = std::max(pct(gl_floor.frame_ms, 0.5), 1e-9);  // for the other path's figure

  std::printf("plot %dx%d: %d series at %d Hz, %.0f s window, %zu points in view; this machine's path: %s\n", kPlotW,
              kPlotH, kSeries, kRateHz, kWindowS, cases.front().ours.points_in_view, path_name(mine));
  // The floor is the empty GL window, the cost of presenting a GL frame at all: what a plot in a GL
  // widget pays before it draws anything. The empty raster window's figure is printed beside it.
  std::printf("floors, same size: empty GL window %zu frames, p50 %.1f ms (load %s); empty raster window %zu frames,"
              " p50 %.1f ms (load %s)\n",
              gl_floor.frame_ms.size(), pct(gl_floor.frame_ms, 0.5), gl_floor.load.c_str(),
              raster_floor.frame_ms.size(), pct(raster_floor.frame_ms, 0.5), raster_floor.load.c_str());
  bool all = !cases.empty();
  std::vector<std::string> summary;
  for (const auto& c : cases) {
    const std::string title = std::string("[") + signal_title(c.signal) + ", " + fmt_width(c.width) + "] ours, " +
                              path_name(mine) + " path";
    std::printf("\n");
    print_ours(title.c_str(), c.ours, kSeries, phases);
    const double rebuild = pct(c.ours.rebuild_ms, 0.5);
    const bool rebuild_ok = rebuild <= 5;
    std::printf("  geometry rebuild p50: %.1f ms (render data %.1f ms + line geometry %.1f ms), p95 %.1f ms;"
                " goal <= 5 ms: %s\n",
                rebuild, pct(c.ours.sync_ms, 0.5), pct(c.ours.lines_ms, 0.5), pct(c.ours.rebuild_ms, 0.95),
                verdict(c.ours.rebuild_ms.size(), rebuild_ok));
    const double ratio_floor = pct(c.ours.run.frame_ms, 0.5) / std::max(pct(c.floor.frame_ms, 0.5), 1e-9);
    const bool floor_ok = ratio_floor <= 2.5;
    std::printf("  floor between our frames: empty GL window %zu frames, p50 %.1f ms\n", c.floor.frame_ms.size(),
                pct(c.floor.frame_ms, 0.5));
    std::printf("  our frame / floor: %.2f; goal <= 2.5: %s; against the empty raster window: %.2f\n", ratio_floor,
                verdict(std::min(c.ours.run.frame_ms.size(), c.floor.frame_ms.size()), floor_ok),
                pct(c.ours.run.frame_ms, 0.5) / std::max(pct(raster_floor.frame_ms, 0.5), 1e-9));
    std::printf("  qpainter on the same data, between our frames: %zu frames, fps %.1f, frame time p50 %.1f ms\n",
                c.painter.frame_ms.size(), c.painter.fps(), pct(c.painter.frame_ms, 0.5));
    const double ratio_painter = c.ours.run.fps() / std::max(c.painter.fps(), 1e-9);
    const std::size_t painter_pairs = std::min(c.ours.run.frame_ms.size(), c.painter.frame_ms.size());
    const bool painter_ok = ratio_painter >= 2.0;
    std::printf("  our fps / qpainter fps: %.2f; goal >= 2.0: %s\n", ratio_painter,
                verdict(painter_pairs, painter_ok, "BELOW GOAL"));
    const bool ok = !c.ours.rebuild_ms.empty() && painter_pairs && !c.floor.frame_ms.empty() && rebuild_ok && floor_ok &&
                    painter_ok;
    all = all && ok;
    char line[256];
    const std::string name = std::string(signal_title(c.signal)) + ", " + fmt_width(c.width);
    std::snprintf(line, sizeof line, "  %-38s fps/qpainter %5.2f, frame/floor %5.2f, rebuild %4.1f ms: %s",
                  name.c_str(), ratio_painter, ratio_floor, rebuild, ok ? "ok" : "NOT MET");
    summary.emplace_back(line);
  }
  if (theirs.ok) {
    std::printf("\n");
    const std::string t = std::string("[sines, no noise, ") + fmt_width(line_width) + "] ours, " + path_name(other) +
                          " path (forced, for comparison)";
    print_ours(t.c_str(), theirs, kSeries, phases);
    std::printf("  our frame (not held to the goals here) / floor: %.2f\n", pct(theirs.run.frame_ms, 0.5) / floor_ms);
  }
  std::printf("\nper signal (goals: fps/qpainter >= 2.0, frame/floor <= 2.5, rebuild <= 5 ms):\n");
  for (const auto& l : summary) std::printf("%s\n", l.c_str());
  std::printf("goals: %s\n", all ? "all met" : "NOT all met");
  return all ? 0 : 2;
}
