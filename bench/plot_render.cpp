// The plot under a scope's load: 16 series at 1 kHz scrolling through a 60 s window (about a
// million points in view) in a 1600 x 1000 plot, new data and autoscale every frame. Prints frames
// per second, frame-time p50 and p95, and line vertices per series per frame.
//
//   xvfb-run -s "-screen 0 1920x1200x24" build/bench/bench-plot_render [seconds] [--phases]
//
// Phase times (p50 per frame): data (the series handed to the plot), sync (the plot's update
// cycle, the rebuild of its render data included), paint (the view's paintGL on the CPU: overlay
// and GL calls), gl (with --phases only: a glFinish right after paintGL, the GL work of the plot),
// rest (the remaining event loop: Qt's compositing and the swap, and the final glFinish).

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "plot/plot_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double ms_since(Clock::time_point t) { return ms_between(t, Clock::now()); }

// Times paintGL; with `finish` also the GL work it queued.
class TimedView : public plot::PlotView {
 public:
  bool finish = false;
  double paint_ms = 0, gl_ms = 0;

 protected:
  void paintGL() override {
    const auto t0 = Clock::now();
    plot::PlotView::paintGL();
    paint_ms += ms_since(t0);
    if (finish) {
      const auto t1 = Clock::now();
      context()->functions()->glFinish();
      gl_ms += ms_since(t1);
    }
  }
};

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
  constexpr int kSeries = 16;
  constexpr int kRateHz = 1000;
  constexpr double kWindowS = 60.0;
  constexpr int kPlotW = 1600, kPlotH = 1000;

  plot::PlotView::install_default_format();
  QApplication app(argc, argv);

  std::vector<plot::PlotSeries> series;
  for (int s = 0; s < kSeries; ++s) {
    plot::PlotSeries ps;
    ps.id = static_cast<std::uint64_t>(s + 1);
    ps.label = "ch" + std::to_string(s);
    ps.color = plot::Color{0.1f + 0.05f * s, 0.4f, 0.9f - 0.05f * s, 1};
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

  // Fill the window, then scroll it by the frame's worth of samples.
  std::vector<std::vector<plot::Point>> data(kSeries);
  std::int64_t next_sample = 0;
  auto push_until = [&](double t) {
    const auto last = static_cast<std::int64_t>(t * kRateHz);
    for (; next_sample <= last; ++next_sample) {
      const double ts = static_cast<double>(next_sample) / kRateHz;
      // Drive signals move slowly against a 37 ms pixel column: periods of 3 to 20 s.
      for (int s = 0; s < kSeries; ++s)
        data[s].push_back({ts, std::sin(ts * (0.3 + 0.12 * s) + s) + 0.25 * s});
    }
    const double start = t - kWindowS;
    for (auto& d : data) {
      auto it = std::lower_bound(d.begin(), d.end(), start, [](const plot::Point& p, double v) { return p.x < v; });
      d.erase(d.begin(), it);
    }
  };
  double t = kWindowS;
  push_until(t);

  std::vector<double> frame_ms, data_ms, sync_ms, paint_ms, gl_ms, rest_ms;
  std::size_t segments = 0, points_in_view = 0;
  const auto begin = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds) {
    // Making up the samples is the harness's work, not the plot's: it stays outside the frame time.
    t += 1.0 / 60.0;
    push_until(t);
    const auto f0 = Clock::now();
    view.paint_ms = view.gl_ms = 0;
    points_in_view = 0;
    for (int s = 0; s < kSeries; ++s) {
      std::vector<plot::Point> copy = data[s];
      points_in_view += copy.size();
      (void)plot::plot_series_replace(widget, static_cast<std::uint64_t>(s + 1), copy, series[s].color,
                                      *series[s].label);
    }
    // As in the application: sync after the data change, then the event loop delivers the plot's
    // message and paints once.
    const auto f1 = Clock::now();
    view.sync(&widget);
    const auto f2 = Clock::now();
    app.processEvents();
    view.makeCurrent();
    view.context()->functions()->glFinish();
    view.doneCurrent();
    const double frame = ms_since(f0), data_part = ms_between(f0, f1), sync_part = ms_between(f1, f2);
    frame_ms.push_back(frame);
    data_ms.push_back(data_part);
    sync_ms.push_back(sync_part);
    paint_ms.push_back(view.paint_ms);
    gl_ms.push_back(view.gl_ms);
    rest_ms.push_back(frame - data_part - sync_part - view.paint_ms - view.gl_ms);
    segments += view.drawn_line_segments();
  }
  const double total = std::chrono::duration<double>(Clock::now() - begin).count();
  auto pct_of = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  auto pct = [&](double p) { return pct_of(frame_ms, p); };
  const double per_series = static_cast<double>(segments) / static_cast<double>(frame_ms.size()) / kSeries;
  std::printf("frames: %zu in %.1f s, points in view: %zu, plot %dx%d\n", frame_ms.size(), total, points_in_view,
              kPlotW, kPlotH);
  std::printf("fps: %.1f\n", static_cast<double>(frame_ms.size()) / total);
  std::printf("frame time p50: %.1f ms, p95: %.1f ms\n", pct(0.5), pct(0.95));
  std::printf("phases p50: data %.1f ms, sync %.1f ms, paint %.1f ms, ", pct_of(data_ms, 0.5), pct_of(sync_ms, 0.5),
              pct_of(paint_ms, 0.5));
  if (phases)
    std::printf("gl %.1f ms, ", pct_of(gl_ms, 0.5));
  std::printf("rest %.1f ms\n", pct_of(rest_ms, 0.5));
  std::printf("line vertices per series per frame: %.0f (limit %d)\n", per_series + 1, 4 * kPlotW + 8);
  return 0;
}
