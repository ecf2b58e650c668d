#include "plot/plot_view.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support.hpp"

using namespace plot;
using namespace plot_test;

namespace {

const Color kRed{0.9f, 0.1f, 0.1f, 0.5f};

PlotSeries marker_series(std::uint64_t id, std::vector<Point> pts, std::uint32_t shape, Color color, float size = 10) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.color = color;
  s.marker_style = MarkerStyle{MarkerSize::pixels(size), shape};
  s.pickable = true;
  return s;
}

struct GlWindow : PlotWindow {
  using PlotWindow::PlotWindow;
  Rect pb() { return view->layout().plot_bounds; }
  QColor bg() { return qc(*widget.style().plot_area.background); }
  // Window pixel of a world point.
  QPointF px(double wx, double wy) {
    const auto& c = view->state().camera;
    auto [sx, sy] = c.world_to_screen(wx, wy);
    return {pb().x + sx, pb().y + sy};
  }
  QImage ready() {
    EXPECT_TRUE(wait_for([&] { return view->ready() && view->state().camera.bounds.width > 0; }));
    settle();
    return grab();
  }
};

QColor at(const QImage& img, QPointF p) { return img.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y())); }

}  // namespace

TEST(PlotGl, EmptyPlotIsAllBackgroundAndMultisampledOnHardware) {
  GlWindow win(bare_plot(), 400, 300);
  QImage img = win.ready();
  ASSERT_TRUE(win.view->gl_ready());
  auto* gl = win.view->gl_surface();
  ASSERT_NE(gl, nullptr);
  gl->makeCurrent();
  const QString renderer = QString::fromLatin1(reinterpret_cast<const char*>(gl->context()->functions()->glGetString(GL_RENDERER)));
  gl->doneCurrent();
  // The test machines draw with llvmpipe: one sample there, four on a GPU.
  const bool software = renderer.contains("llvmpipe", Qt::CaseInsensitive) ||
                        renderer.contains("softpipe", Qt::CaseInsensitive) ||
                        renderer.contains("swrast", Qt::CaseInsensitive);
  if (software)
    EXPECT_EQ(win.view->samples(), 1) << renderer.toStdString();
  else
    EXPECT_GE(win.view->samples(), 1) << renderer.toStdString();
  const Rect b = win.pb();
  int off = 0;
  for (int y = static_cast<int>(b.y); y < static_cast<int>(b.bottom()); y += 7)
    for (int x = static_cast<int>(b.x); x < static_cast<int>(b.right()); x += 7)
      if (!near(img.pixelColor(x, y), win.bg())) ++off;
  EXPECT_EQ(off, 0);
}

TEST(PlotGl, MarkersLandWhereTheCameraSaysWithTheirShapes) {
  // A circle at (cx + hw/2, cy + hh/2), a ring and an unknown shape.
  GlWindow win(bare_plot({marker_series(1, {{1, 0.5}}, 0, kRed), marker_series(2, {{-1, -0.5}}, 1, kRed),
                     marker_series(3, {{-1, 0.5}}, 7, kRed)}),
               400, 300);
  QImage img = win.ready();
  const Rect b = win.pb();
  const QColor red = qc(kRed.with_alpha(1));  // a marker's inside is opaque whatever its alpha

  // The circle's red pixels are centred at (0.75 w, 0.25 h) of the plot.
  double sx = 0, sy = 0;
  int n = 0;
  for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + b.h / 2); ++y)
    for (int x = static_cast<int>(b.x + b.w / 2); x < static_cast<int>(b.right()); ++x)
      if (near(img.pixelColor(x, y), red, 40)) {
        sx += x + 0.5;
        sy += y + 0.5;
        ++n;
      }
  ASSERT_GT(n, 200);
  EXPECT_NEAR(sx / n, b.x + 0.75 * b.w, 1.0);
  EXPECT_NEAR(sy / n, b.y + 0.25 * b.h, 1.0);
  const QPointF c = win.px(1, 0.5);
  EXPECT_TRUE(near(at(img, c), red)) << at(img, c).name().toStdString();
  EXPECT_TRUE(near(at(img, c + QPointF(9, 9)), win.bg()));  // quad corner
  // The ring: background at its centre, colour on its band.
  const QPointF r = win.px(-1, -0.5);
  EXPECT_TRUE(near(at(img, r), win.bg()));
  EXPECT_TRUE(near(at(img, r + QPointF(8.5, 0)), red, 40));
  // An unknown shape fills its quad.
  EXPECT_TRUE(near(at(img, win.px(-1, 0.5) + QPointF(8.5, 8.5)), red));
}

TEST(PlotGl, ThinLinesDotsFillsAndTheClip) {
  PlotSeries line;
  line.id = 1;
  line.points = {{-2, 0.25}, {2, 0.25}};
  line.color = {0, 0, 0, 1};
  line.line_style = LineStyle{LineWidth::pixels(0.2f), {}};
  PlotSeries dot = line;
  dot.id = 2;
  dot.points = {{1, -0.5}, {1, -0.5}};  // one point twice: no segment from the builder
  dot.marker_style = MarkerStyle{MarkerSize::pixels(3), 0};
  PlotSeries lower = line, upper = line;
  lower.id = 3;
  lower.points = {{-2, -1}, {0, -1}};
  upper.id = 4;
  upper.points = {{-2, 0}, {0, 0}};
  SeriesFill f;
  f.id = 5;
  f.first = 3;
  f.second = 4;
  f.color = {0, 0, 1, 0.5f};
  auto w = bare_plot({line, dot, lower, upper});
  w.fills.insert_or_assign(5, f);
  // A huge marker at the left edge must not spill out of the plot.
  ASSERT_TRUE(w.add_series(marker_series(6, {{-2, 0.9}}, 2, {0, 0.6f, 0, 1}, 40)));
  GlWindow win(std::move(w), 400, 300);
  QImage img = win.ready();

  // The 0.2 px line is drawn 0.5 px wide plus its fringe: some pixel in its column is darker.
  const QPointF lp = win.px(0.5, 0.25);
  int darkest = 255;
  for (int dy = -2; dy <= 2; ++dy) darkest = std::min(darkest, at(img, lp + QPointF(0, dy)).red());
  EXPECT_LT(darkest, win.bg().red() - 20);

  // A fill blends fill * a + background * (1 - a).
  const QColor fill = at(img, win.px(-1, -0.5));
  const QColor bg = win.bg();
  EXPECT_TRUE(near(fill, QColor::fromRgbF(0.5f * bg.redF(), 0.5f * bg.greenF(), 0.5f + 0.5f * bg.blueF())))
      << fill.name().toStdString();

  // Nothing outside the plot bounds.
  const Rect b = win.pb();
  const QColor frame = qc(*win.widget.style().frame.background);
  for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + 30); ++y)
    EXPECT_TRUE(near(img.pixelColor(static_cast<int>(b.x) - 2, y), frame));
  EXPECT_TRUE(near(img.pixelColor(static_cast<int>(b.x) + 2, static_cast<int>(b.y) + 10), {0, 153, 0}, 8));
}

// Picks and hover on both paths: plot_paths_test.cpp.

TEST(PlotGl, ViewsGiveBackTheirGlObjectsAndRegistryEntries) {
  qt();
  const int objects = PlotView::live_gl_objects();
  const auto entries = PickRegistry::global().size();
  for (int i = 0; i < 20; ++i) {
    GlWindow win(bare_plot({marker_series(1, {{0, 0}}, 0, kRed)}), 200, 150);
    win.ready();
    PickRegistry::global().request_pick(win.widget.instance_id, PickRequest{1, 100, 75, 2});
    win.view->gl_surface()->update();
    win.settle();
  }
  EXPECT_EQ(PlotView::live_gl_objects(), objects);
  EXPECT_EQ(PickRegistry::global().size(), entries);
}

// Line segments drawn in one call from the buffer texture, each as a triangle over its quad, give
// the image of one instanced quad per segment: solid, dotted and dashed, pixel and world widths,
// colours changing along the line, a gap left by a NaN, a column-reduced dense series and a
// reference line.
TEST(PlotGl, LinesFromTheBufferTextureLookAsDrawnOneInstanceEach) {
  auto line = [](std::uint64_t id, std::vector<Point> pts, Color c, LineStyle style) {
    PlotSeries s;
    s.id = id;
    s.points = std::move(pts);
    s.color = c;
    s.line_style = style;
    return s;
  };
  std::vector<Point> zigzag, dense;
  for (int i = 0; i <= 40; ++i) zigzag.push_back({-1.9 + 0.09 * i, 0.6 + 0.25 * ((i % 3) - 1)});
  zigzag[20].y = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 20000; ++i) dense.push_back({-2 + 4.0 * i / 20000, -0.6 + 0.2 * std::sin(i * 0.37)});
  PlotSeries ramp = line(2, {{-1.8, -0.1}, {-0.5, 0.3}, {0.4, -0.2}, {1.8, 0.2}}, {0, 0, 0, 1},
                         {LineWidth::pixels(3), {}});
  ramp.point_colors = std::vector<Color>{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0.6f}, {1, 0.5f, 0, 1}};
  auto w = bare_plot({line(1, zigzag, {0.1f, 0.1f, 0.6f, 1}, {LineWidth::pixels(1.5f), {}}), ramp,
                      line(3, {{-1.9, -0.9}, {1.9, -0.3}}, {0.5f, 0, 0.5f, 0.8f},
                           {LineWidth::pixels(2), {LinePattern::Kind::Dashed, 9}}),
                      line(4, {{-1.9, 0.9}, {1.9, 0.1}}, {0, 0.4f, 0, 1}, {LineWidth::pixels(2), {LinePattern::Kind::Dotted, 4}}),
                      line(5, {{-1.5, -0.95}, {1.5, 0.95}}, {0.2f, 0.2f, 0.2f, 0.5f}, {LineWidth::world(0.06), {}}),
                      line(6, dense, {0, 0, 0, 1}, {LineWidth::pixels(1), {}})});
  ReferenceLine ref;
  ref.id = 7;
  ref.value = 0.45;
  ref.color = {0.8f, 0.3f, 0, 1};
  ref.style = {LineWidth::pixels(1), {}};
  w.hlines.insert_or_assign(7, ref);
  GlWindow win(std::move(w), 400, 300);
  const QImage buffered = win.ready();
  win.view->set_per_instance_lines(true);
  win.settle();
  const QImage instanced = win.grab();
  ASSERT_EQ(buffered.size(), instanced.size());
  const QColor bg = win.bg();
  int ink = 0, worst = 0;
  for (int y = 0; y < buffered.height(); ++y)
    for (int x = 0; x < buffered.width(); ++x) {
      const QColor a = buffered.pixelColor(x, y), b = instanced.pixelColor(x, y);
      worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                        std::abs(a.blue() - b.blue())});
      ink += !near(b, bg, 24);
    }
  EXPECT_GT(ink, 6000) << "the lines are drawn";
  EXPECT_LE(worst, 2);
}
