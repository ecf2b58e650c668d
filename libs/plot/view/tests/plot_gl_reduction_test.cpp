#include "plot/plot_view.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;

namespace {

constexpr std::size_t kPoints = 1'000'000;
constexpr int kWidth = 400, kHeight = 300;
constexpr int kPlotWidth = kWidth - 10;  // inside the plot area's frame

// A slow sine, a band of noise and a spike every 50 000 points: columns with real lows and highs.
std::vector<Point> signal() {
  std::vector<Point> pts;
  pts.reserve(kPoints);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double x = static_cast<double>(i);
    double y = 0.6 * std::sin(x / 40000.0);
    if (i > 300'000 && i < 500'000) y += 0.3 * noise(rng);
    if (i % 50'000 == 0) y += 0.8;
    pts.push_back({x, y});
  }
  return pts;
}

PlotSeries solid(std::uint64_t id, std::vector<Point> pts) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.color = {0, 0, 0, 1};
  s.line_style = LineStyle{LineWidth::pixels(1.5f), {}};
  return s;
}

struct Drawing {
  QImage image;
  std::size_t segments = 0;
};

// Shows `series` in a fresh plot whose view is shifted by `phase` of a pixel column, as a pan
// would, and grabs it: one paint, since the full drawing takes seconds on llvmpipe.
Drawing draw(PlotWindow& win, std::vector<PlotSeries> series, double phase) {
  PlotCamera c;
  c.hw = kPoints / 2.0;
  c.cx = kPoints / 2.0 + phase * 2 * c.hw / kPlotWidth;
  c.hh = 1.5;
  win.widget = bare_plot(std::move(series));
  win.widget.camera = c;  // taken by the view for a new plot instance
  win.view->sync(&win.widget);
  EXPECT_EQ(win.view->state().camera.bounds.width, kPlotWidth);
  EXPECT_EQ(win.view->state().camera.cx, c.cx);
  return {win.view->grab_picture(), win.view->drawn_line_segments()};
}

int gray(const QImage& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return 255;
  return qGray(img.pixel(x, y));
}

// Solid pixels of `a` with no ink of `b` within one pixel.
int solid_without_ink_near(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      if (gray(a, x, y) >= 128) continue;
      bool ink = false;
      for (int dy = -1; dy <= 1 && !ink; ++dy)
        for (int dx = -1; dx <= 1 && !ink; ++dx) ink = gray(b, x + dx, y + dy) < 240;
      if (!ink) ++n;
    }
  return n;
}

int solid(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += gray(img, x, y) < 128;
  return n;
}

}  // namespace

// The column reduction may move a stroke by up to its column (one pixel) and the full drawing's
// hundreds of overlapping antialiased edges add up to solid ones: the two images agree up to one
// pixel, never by a missing peak or a gap in the trace.
TEST(PlotGlReduction, AMillionPointSeriesLooksTheSameReducedAndInFull) {
  const auto pts = signal();
  // The same polyline as pieces too short to be reduced, each starting where the last ended.
  std::vector<PlotSeries> pieces;
  constexpr std::size_t kPiece = 1000;
  for (std::size_t a = 0; a + 1 < pts.size(); a += kPiece)
    pieces.push_back(solid(pieces.size() + 1, std::vector<Point>(pts.begin() + a,
                                                                  pts.begin() + std::min(pts.size(), a + kPiece + 1))));
  PlotWindow win(bare_plot(), kWidth, kHeight);
  ASSERT_TRUE(wait_for([&] { return win.view->ready() && win.view->state().camera.bounds.width > 0; }));
  for (double phase : {0.0, 0.37}) {
    SCOPED_TRACE(phase);
    const Drawing reduced = draw(win, {solid(1, pts)}, phase);
    const Drawing full = draw(win, pieces, phase);
    // Reduced to at most four points per column of the 390-pixel plot; the pieces keep every point.
    EXPECT_LE(reduced.segments, 4u * kPlotWidth);
    EXPECT_GT(full.segments, kPoints / 2);
    const int ink = solid(full.image);
    ASSERT_GT(ink, 5000);
    EXPECT_NEAR(solid(reduced.image), ink, ink / 5);
    EXPECT_EQ(solid_without_ink_near(reduced.image, full.image), 0);
    EXPECT_EQ(solid_without_ink_near(full.image, reduced.image), 0);
  }
}
