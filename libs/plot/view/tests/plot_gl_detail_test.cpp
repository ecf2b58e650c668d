/*
 * Draws small plots in a window and checks pixels of the grabbed image: the tint of grid lines,
 * the spacing of dashes past a joint, and a marker's place after a resize. Each test first calls
 * shown(), which waits until the view has a laid-out camera, and only then to_px(), which reads
 * that live camera to turn world points into image pixels.
 */
#include "plot/plot_view.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;

namespace {

PlotSeries line(std::uint64_t id, std::vector<Point> pts, LineStyle style = LineStyle{LineWidth::pixels(1.5f), {}}) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.color = {0, 0, 0, 1};
  s.line_style = style;
  return s;
}

// A timeout is recorded as a failure but the grab still runs, since a fatal ASSERT cannot be used
// in a function that returns a value.
QImage shown(PlotWindow& win) {
  EXPECT_TRUE(wait_for([&] { return win.view->ready() && win.view->state().camera.bounds.width > 0; }));
  win.settle();
  return win.grab();
}

QPointF to_px(const PlotWindow& win, double wx, double wy) {
  const auto& c = win.view->state().camera;
  auto [sx, sy] = c.world_to_screen(wx, wy);
  return {c.bounds.x + sx, c.bounds.y + sy};
}

}  // namespace

TEST(PlotGlDetail, GridLinesCarryTheirLevelsTint) {
  auto gen = share<std::vector<Tick>(double, double)>(
      [](double, double) { return std::vector<Tick>{{-1, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 2}}; });
  auto w = bare_plot({}, gen);
  w.style_fn = share<PlotStyle(const Theme&)>([](const Theme& t) {
    PlotStyle s = default_style(t);
    s.plot_area.background = Color{1, 1, 1, 1};
    s.grid_colors = {Color{1, 0, 0, 1}, Color{0, 0.6f, 0, 1}, Color{0, 0, 1, 0.5f}};
    return s;
  });
  PlotWindow win(std::move(w), 400, 300);
  QImage img = shown(win);
  auto column = [&](double wx) {
    // The darkest pixel near the line's column, at mid height.
    QPointF p = to_px(win, wx, 0.5);
    QColor best = img.pixelColor(p.toPoint());
    for (int dx = -1; dx <= 1; ++dx) {
      QColor c = img.pixelColor(static_cast<int>(p.x()) + dx, static_cast<int>(p.y()));
      if (c.lightness() < best.lightness()) best = c;
    }
    return best;
  };
  // Each line's column leans to its level's colour (lines may fall between two pixels).
  auto leans = [](QColor c, int channel) {
    const int v[3] = {c.red(), c.green(), c.blue()};
    // Half-transparent blue over white is about (128, 128, 255); split evenly over two pixels it
    // is about (191, 191, 255), a lead of 64 that still clears the margin of 30.
    return v[channel] > v[(channel + 1) % 3] + 30 && v[channel] > v[(channel + 2) % 3] + 30;
  };
  EXPECT_TRUE(leans(column(-1), 0)) << column(-1).name().toStdString();
  EXPECT_TRUE(leans(column(0), 1)) << column(0).name().toStdString();
  EXPECT_TRUE(leans(column(1), 2)) << column(1).name().toStdString();
}

TEST(PlotGlDetail, DashesContinueAcrossAJoint) {
  // Two segments meeting at x = 0; dashes of 20 px: 20 on, 10 off, measured along the polyline.
  LineStyle dashed{LineWidth::pixels(3), LinePattern{LinePattern::Kind::Dashed, 20}};
  // The joint lies about 198 px along a plot some 390 px wide, inside the dash that starts at 180.
  // A pattern restarted there would put the next dash at 228, 48 px on instead of 30.
  PlotWindow win(bare_plot({line(1, {{-2, 0}, {0.03, 0}, {2, 0}}, dashed)}), 400, 300);
  QImage img = shown(win);
  const QPointF start = to_px(win, -2, 0);
  const int y = static_cast<int>(std::lround(start.y()));
  const int x0 = static_cast<int>(std::ceil(start.x()));
  // Runs of ink along the line: every full period is 30 px with about 20 inked.
  std::vector<int> period_starts;
  bool ink_prev = false;
  for (int x = x0; x < static_cast<int>(to_px(win, 2, 0).x()); ++x) {
    const bool ink = img.pixelColor(x, y).lightness() < 128;
    if (ink && !ink_prev) period_starts.push_back(x);
    ink_prev = ink;
  }
  // With fewer than two starts the loop below would check nothing and pass.
  ASSERT_GT(period_starts.size(), 8u);
  for (std::size_t i = 1; i < period_starts.size(); ++i) EXPECT_NEAR(period_starts[i] - period_starts[i - 1], 30, 2);
}

TEST(PlotGlDetail, ResizeKeepsTheMarkerWhereTheCameraSays) {
  PlotSeries m;
  m.id = 1;
  m.points = {{1, 0.5}};
  m.color = {0.9f, 0.1f, 0.1f, 1};
  m.marker_style = MarkerStyle{MarkerSize::pixels(6), 0};
  PlotWindow win(bare_plot({m}), 400, 300);
  shown(win);
  win.window->resize(520, 260);
  // The old plot area is at most 400 px wide, so this holds only once the view has taken the new
  // size.
  ASSERT_TRUE(wait_for([&] { return win.view->state().camera.bounds.width > 500; }));
  win.settle();
  QImage img = win.grab();
  EXPECT_TRUE(near(img.pixelColor(to_px(win, 1, 0.5).toPoint()), QColor::fromRgbF(0.9f, 0.1f, 0.1f), 6));
}
