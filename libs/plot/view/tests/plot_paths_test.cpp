// The two drawing paths of the plot view: the raster path draws the GL path's picture within a
// pixel and answers the same picks; the machine's path follows its GL renderer.
#include "plot/plot_view.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "plot/renderer_core.hpp"
#include "support.hpp"

using namespace plot;
using namespace plot_test;
using Path = PlotView::Path;

namespace {

PlotSeries path_series(std::uint64_t id, std::vector<Point> pts, Color c, LineStyle style) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.color = c;
  s.line_style = style;
  return s;
}

PlotSeries markers(std::uint64_t id, std::vector<Point> pts, std::uint32_t shape, Color c, float size) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.color = c;
  s.marker_style = MarkerStyle{MarkerSize::pixels(size), shape};
  s.pickable = true;
  return s;
}

// Every kind of thing the plot area draws, with the overlay around it: grid and tick labels,
// axis titles, the legend; solid, dotted, dashed, world-wide and colour-ramped lines, a gap left by
// a NaN, a column-reduced dense series, a reference line, a fill and the six marker shapes.
PlotWidget busy_plot() {
  std::vector<Point> zigzag, dense;
  for (int i = 0; i <= 40; ++i) zigzag.push_back({-1.9 + 0.09 * i, 0.6 + 0.25 * ((i % 3) - 1)});
  zigzag[20].y = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 20000; ++i) dense.push_back({-2 + 4.0 * i / 20000, -0.6 + 0.2 * std::sin(i * 0.37)});
  PlotSeries ramp = path_series(2, {{-1.8, -0.1}, {-0.5, 0.3}, {0.4, -0.2}, {1.8, 0.2}}, {0, 0, 0, 1},
                         {LineWidth::pixels(3), {}});
  ramp.point_colors = std::vector<Color>{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0.6f}, {1, 0.5f, 0, 1}};
  std::vector<PlotSeries> series{
      path_series(1, zigzag, {0.1f, 0.1f, 0.6f, 1}, {LineWidth::pixels(1.5f), {}}), ramp,
      path_series(3, {{-1.9, -0.9}, {1.9, -0.3}}, {0.5f, 0, 0.5f, 0.8f}, {LineWidth::pixels(2), {LinePattern::Kind::Dashed, 9}}),
      path_series(4, {{-1.9, 0.9}, {1.9, 0.1}}, {0, 0.4f, 0, 1}, {LineWidth::pixels(2), {LinePattern::Kind::Dotted, 4}}),
      path_series(5, {{-1.5, -0.95}, {1.5, 0.95}}, {0.2f, 0.2f, 0.2f, 0.5f}, {LineWidth::world(0.06), {}}),
      path_series(6, dense, {0, 0, 0, 1}, {LineWidth::pixels(1), {}}),
      path_series(7, {{-2, -0.97}, {2, -0.97}}, {0, 0, 0, 1}, {LineWidth::pixels(1), {}}),
      path_series(8, {{-2, -0.87}, {2, -0.87}}, {0, 0, 0, 1}, {LineWidth::pixels(1), {}})};
  for (std::uint32_t shape = 0; shape < 6; ++shape)
    series.push_back(markers(10 + shape, {{-1.6 + 0.6 * shape, 0.35}}, shape == 5 ? 7 : shape,
                             {0.8f, 0.2f, 0.1f, 0.7f}, 5 + 2.0f * static_cast<float>(shape)));
  series.back().label = "shapes";
  series.front().label = "zigzag";
  auto w = PlotWidgetBuilder()
               .with_series(std::move(series))
               .with_controls_shown(false)
               .with_cursor_readout_shown(false)
               .with_x_label("time")
               .with_y_label("value")
               .build()
               .value();
  SeriesFill f;
  f.id = 20;
  f.first = 7;
  f.second = 8;
  f.color = {0, 0, 1, 0.4f};
  w.fills.insert_or_assign(20, f);
  ReferenceLine ref;
  ref.id = 21;
  ref.value = 0.45;
  ref.color = {0.8f, 0.3f, 0, 1};
  ref.style = {LineWidth::pixels(1), {LinePattern::Kind::Dashed, 6}};
  w.hlines.insert_or_assign(21, ref);
  PlotCamera c;
  c.hw = 2;
  c.hh = 1;
  w.camera = c;
  return w;
}

QImage picture(PlotWindow& win) {
  EXPECT_TRUE(wait_for([&] { return win.view->ready() && win.view->state().camera.bounds.width > 0; }));
  win.settle();
  return win.grab().convertToFormat(QImage::Format_RGB32);
}

int channel_gap(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

struct Mismatch {
  int pixels = 0;  ///< pixels of either image that the other does not draw within a pixel
  int ink = 0;     ///< pixels of `a` that differ from its corner pixel (the frame)
};

// Within a pixel: each pixel of one image lies, channel by channel and give or take `tol`, between
// the darkest and the lightest of the other's pixels at most one pixel away. An edge shaded by one
// rasteriser between a line and its ground passes; a line, an edge or a colour a pixel further
// off does not.
Mismatch compare(const QImage& a, const QImage& b, int tol, QImage* mask = nullptr) {
  Mismatch m;
  if (mask) *mask = QImage(a.size(), QImage::Format_RGB32), mask->fill(Qt::white);
  const QRgb frame = a.pixel(0, 0);
  auto unmatched = [&](const QImage& x, const QImage& y, int px, int py) {
    const QRgb c = x.pixel(px, py);
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int qx = px + dx, qy = py + dy;
        if (qx < 0 || qy < 0 || qx >= y.width() || qy >= y.height()) continue;
        const QRgb q = y.pixel(qx, qy);
        const int ch[3] = {qRed(q), qGreen(q), qBlue(q)};
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], ch[k]);
          hi[k] = std::max(hi[k], ch[k]);
        }
      }
    const int own[3] = {qRed(c), qGreen(c), qBlue(c)};
    for (int k = 0; k < 3; ++k)
      if (own[k] < lo[k] - tol || own[k] > hi[k] + tol) return true;
    return false;
  };
  for (int py = 0; py < a.height(); ++py)
    for (int px = 0; px < a.width(); ++px) {
      m.ink += channel_gap(a.pixel(px, py), frame) > 24;
      const bool bad = unmatched(a, b, px, py) || unmatched(b, a, px, py);
      m.pixels += bad;
      if (bad && mask) mask->setPixel(px, py, qRgb(255, 0, 0));
    }
  return m;
}

}  // namespace

TEST(PlotPaths, TheRasterPictureIsTheGlPictureWithinAPixel) {
  PlotWindow gl(busy_plot(), 500, 360, Path::Gl);
  const QImage g = picture(gl);
  ASSERT_TRUE(gl.view->gl_ready());
  PlotWindow raster(busy_plot(), 500, 360, Path::Raster);
  const QImage r = picture(raster);
  ASSERT_EQ(gl.view->layout(), raster.view->layout()) << "the same overlay";
  ASSERT_EQ(g.size(), r.size());
  QImage mask;
  const Mismatch m = compare(g, r, 24, &mask);
  mask.save(QString::fromUtf8(ORV_BINARY_DIR) + "/plot-path-mismatch.png");
  g.save(QString::fromUtf8(ORV_BINARY_DIR) + "/plot-path-gl.png");
  r.save(QString::fromUtf8(ORV_BINARY_DIR) + "/plot-path-raster.png");
  EXPECT_GT(m.ink, 20000) << "the scene is drawn";
  EXPECT_LE(m.pixels, m.ink / 200) << "of " << m.ink << " inked pixels";

  // The measure sees a picture moved by two pixels.
  raster.view->sync(nullptr);
  auto moved = busy_plot();
  moved.camera->cx = 4.0 / raster.view->state().camera.bounds.width * 2;
  raster.widget = std::move(moved);
  raster.view->sync(&raster.widget);
  const QImage shifted = picture(raster);
  EXPECT_GT(compare(g, shifted, 24).pixels, m.ink / 20);
}

// Measured signals leave every pixel column full of points, which the raster path fills column by
// column instead of stroking each zig-zag: the picture stays the GL path's within a pixel.
TEST(PlotPaths, NoisyTracesDrawAsOnTheGlPathWithinAPixel) {
  // The same noise on every run: a hash of the sample.
  auto noise = [](int i, int s) {
    std::uint64_t z = static_cast<std::uint64_t>(i) * 8 + static_cast<std::uint64_t>(s) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0 - 0.5;
  };
  struct Signal {
    const char* name;
    std::function<double(int, double)> y;  // sample number, x
  };
  const Signal signals_[] = {
      {"5 % noise", [&](int i, double x) { return 0.55 + 0.2 * std::sin(2 * x) + 0.1 * noise(i, 0); }},
      {"30 % noise", [&](int i, double x) { return 0.05 + 0.1 * std::sin(3 * x) + 0.6 * noise(i, 1); }},
      {"a step", [](int, double x) { return x < 0.3 ? -0.55 : -0.25; }},
      {"standstill jitter", [&](int i, double) {
         const double u = noise(i, 2);
         return -0.8 + (u < -0.25 ? -0.1 : u >= 0.25 ? 0.1 : 0.0);
       }},
  };
  // 1 and 1.2 px (the studio's scope) add up their strokes' edges row by row; from 1.5 px on, a
  // band is filled solid between its outlines.
  const float widths[] = {1.0f, 1.2f, 1.5f, 3.0f};
  for (float width : widths) {
    SCOPED_TRACE(testing::Message() << width << " px");
    auto plot = [&] {
      std::vector<PlotSeries> series;
      for (std::size_t k = 0; k < std::size(signals_); ++k) {
        std::vector<Point> pts;
        for (int i = 0; i < 20000; ++i) {
          const double x = -2 + 4.0 * i / 20000;
          pts.push_back({x, signals_[k].y(i, x)});
        }
        series.push_back(path_series(k + 1, std::move(pts), {0.1f + 0.2f * k, 0.2f, 0.7f - 0.15f * k, 1},
                                     {LineWidth::pixels(width), {}}));
      }
      return bare_plot(std::move(series));
    };
    PlotWindow gl(plot(), 500, 360, Path::Gl);
    const QImage g = picture(gl);
    ASSERT_TRUE(gl.view->gl_ready());
    PlotWindow raster(plot(), 500, 360, Path::Raster);
    const QImage r = picture(raster);
    // Every trace but the step's fills its dense columns as bands, at every width.
    EXPECT_GT(raster.view->banded_columns(), 3 * 400u);
    // Into an image of 32-bit pixels the bands are written directly; into one of 24-bit pixels
    // the painter fills them instead.
    QImage packed(r.size(), QImage::Format_RGB888);
    packed.fill(Qt::white);
    raster.view->render(&packed);
    const QImage through = packed.convertToFormat(QImage::Format_RGB32);
    for (const QImage* drawn : {&r, &through}) {
      SCOPED_TRACE(drawn == &r ? "into the image" : "through the painter");
      ASSERT_EQ(g.size(), drawn->size());
      const Mismatch m = compare(g, *drawn, 24);
      EXPECT_GT(m.ink, 40000) << "the traces are drawn";
      EXPECT_LE(m.pixels, m.ink / 200) << "of " << m.ink << " inked pixels";
    }
  }
}

// The overlay keeps its texts shaped from paint to paint: the picture is the one that shaping each
// text again draws, on both paths, for one-line, two-line and non-Latin labels.
TEST(PlotPaths, KeptShapedTextDrawsAsShapingItAgain) {
  auto plot = [] {
    auto w = busy_plot();
    w.x_label = "time\n(s)";
    w.y_label = "\u901f\u5ea6 v";
    return w;
  };
  for (Path path : {Path::Raster, Path::Gl}) {
    SCOPED_TRACE(path == Path::Gl ? "gl" : "raster");
    PlotWindow kept(plot(), 500, 360, path);
    picture(kept);  // the first paint shapes them
    const QImage a = picture(kept);
    PlotView::set_keep_shaped_text(false);
    PlotWindow shaped(plot(), 500, 360, path);
    const QImage b = picture(shaped);
    PlotView::set_keep_shaped_text(true);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_GT(compare(a, b, 0).ink, 20000) << "the scene is drawn";
    EXPECT_TRUE(a == b) << compare(a, b, 0).pixels << " pixels differ";
  }
}

// The raster path keeps the line geometry of a scrolling plot from frame to frame: after each change
// its picture is what a fresh view of the same plot draws.
TEST(PlotPaths, AScrollingPlotDrawsAsAFreshViewOfItsData) {
  auto sample = [](int s, std::int64_t i) { return Point{i * 1e-4, 0.5 * std::sin(i * 3e-4 + s) + 0.6 * s}; };
  struct Data {
    std::int64_t from = 0, to = 30000;
    Color second{0.8f, 0.1f, 0.1f, 1};
    float width = 1.5f;
    std::optional<std::pair<double, double>> x_range;
  };
  auto series = [&](const Data& d, int s) {
    std::vector<Point> v;
    for (std::int64_t i = d.from; i < d.to; ++i) v.push_back(sample(s, i));
    return path_series(s + 1, v, s ? d.second : Color{0.1f, 0.2f, 0.8f, 1}, {LineWidth::pixels(d.width), {}});
  };
  auto plot = [&](const Data& d) {
    auto w = PlotWidgetBuilder()
                 .with_series({series(d, 0), series(d, 1)})
                 .with_autoscale_on_update(true)
                 .with_controls_shown(false)
                 .with_cursor_readout_shown(false)
                 .with_hide_legend(true)
                 .build()
                 .value();
    w.x_range = d.x_range;
    return w;
  };
  Data d;
  PlotWindow win(plot(d), 500, 300, Path::Raster);
  picture(win);
  struct Step {
    const char* name;
    std::int64_t scroll;  // points dropped in front and appended behind
    std::function<void(Data&)> change;
  };
  const Step steps[] = {
      {"a scroll", 3000, nullptr},
      {"a new colour, the same points", 0, [](Data& d) { d.second = {0.1f, 0.7f, 0.2f, 1}; }},
      {"a wider line, the same points", 0, [](Data& d) { d.width = 3; }},
      {"the studio's width, the same points", 0, [](Data& d) { d.width = 1.2f; }},
      {"a scroll at that width", 3000, nullptr},
      {"a zoom in x", 0, [](Data& d) { d.x_range = std::pair{d.from * 1e-4 + 0.6, d.to * 1e-4 - 0.6}; }},
      {"a scroll under the zoom", 3000, [](Data& d) { d.x_range = std::pair{d.from * 1e-4 + 0.6, d.to * 1e-4 - 0.6}; }},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(k.name);
    for (int s = 0; s < 2; ++s) {
      std::vector<Point> add;
      for (std::int64_t i = d.to; i < d.to + k.scroll; ++i) add.push_back(sample(s, i));
      const Data next{d.from + k.scroll, d.to + k.scroll, d.second, d.width, d.x_range};
      Data changed = next;
      if (k.change) k.change(changed);
      auto* held = win.widget.series.find(s + 1);
      held->line_style = LineStyle{LineWidth::pixels(changed.width), {}};
      ASSERT_TRUE(plot_series_append(win.widget, s + 1, static_cast<std::size_t>(k.scroll), add,
                                     s ? changed.second : held->color, ""));
      if (s == 1) d = changed;
    }
    win.widget.x_range = d.x_range;
    win.view->sync(&win.widget);
    const QImage cached = picture(win);
    PlotWindow fresh(plot(d), 500, 300, Path::Raster);
    const QImage want = picture(fresh);
    ASSERT_EQ(cached.size(), want.size());
    const Mismatch m = compare(cached, want, 24);
    EXPECT_GT(m.ink, 2000) << "the traces are drawn";
    EXPECT_LE(m.pixels, m.ink / 500) << "of " << m.ink << " inked pixels";
  }
}

TEST(PlotPaths, TheMachinesPathFollowsItsGlRenderer) {
  PlotWindow gl(bare_plot(), 200, 150, Path::Gl);
  ASSERT_TRUE(wait_for([&] { return gl.view->ready(); }));
  auto* surface = gl.view->gl_surface();
  ASSERT_NE(surface, nullptr);
  surface->makeCurrent();
  const auto* r = reinterpret_cast<const char*>(surface->context()->functions()->glGetString(GL_RENDERER));
  const std::string renderer = r ? r : "";
  surface->doneCurrent();
  const QByteArray forced = qgetenv("ORV_PLOT_RENDERER");
  if (forced.isEmpty())
    EXPECT_EQ(PlotView::default_path(), target_samples(renderer, 4) == 1 ? Path::Raster : Path::Gl) << renderer;
  else
    EXPECT_EQ(PlotView::default_path(), forced == "gl" ? Path::Gl : Path::Raster);

  // The raster path makes no GL widget at all: it is what keeps GL out of the window's frames.
  PlotWindow raster(bare_plot(), 200, 150, Path::Raster);
  EXPECT_EQ(raster.view->gl_surface(), nullptr);
  EXPECT_TRUE(raster.window->findChildren<QOpenGLWidget*>().isEmpty());
}

class PlotPathPicks : public ::testing::TestWithParam<Path> {};

TEST_P(PlotPathPicks, APickAnswersTheNearestPickableMarker) {
  const Color red{0.9f, 0.1f, 0.1f, 0.5f};
  auto w = bare_plot({markers(1, {{-1, 0}, {0, 0}, {1, 0}}, 0, red, 6), markers(2, {{0, 0.5}}, 0, red, 6)});
  auto hidden = markers(3, {{1, 0.5}}, 0, red, 6);
  hidden.pickable = false;
  ASSERT_TRUE(w.add_series(hidden));
  PlotWindow win(std::move(w), 400, 300, GetParam());
  picture(win);
  auto& reg = PickRegistry::global();
  const auto id = win.widget.instance_id;
  std::uint64_t seq = 100;
  auto ask = [&](double wx, double wy) -> std::optional<PickResult> {
    const auto& c = win.view->state().camera;
    auto [sx, sy] = c.world_to_screen(wx, wy);
    reg.request_pick(id, PickRequest{++seq, static_cast<float>(sx), static_cast<float>(sy), 2});
    std::optional<PickResult> got;
    const bool ok = wait_for([&] {
      if (auto* gl = win.view->gl_surface())
        gl->update();
      else
        win.view->update();
      QTest::qWait(5);
      if (auto r = reg.take_pick_result(id); r && r->seq == seq) got = r;
      return got.has_value();
    });
    EXPECT_TRUE(ok);
    return got;
  };
  struct Case {
    double x, y;
    bool hit;
    std::uint64_t series, index;
  } cases[] = {
      {1, 0, true, 1, 2},           // on a marker
      {0.02, 0.48, true, 2, 0},     // near one, off its centre
      {-1.5, -0.7, false, 0, 0},    // empty space
      {1, 0.5, false, 0, 0},        // on a marker that is not pickable
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "at " << k.x << ", " << k.y);
    const auto r = ask(k.x, k.y);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hit, k.hit);
    if (k.hit) {
      EXPECT_EQ(r->series_id, k.series);
      EXPECT_EQ(r->index, k.index);
    }
  }
}

TEST_P(PlotPathPicks, ALineOnlySeriesAnswersHoverAboveFiveThousandPoints) {
  PlotSeries s;
  s.id = 9;
  s.color = {0, 0, 0, 1};
  s.line_style = LineStyle{};
  s.pickable = true;
  for (int i = 0; i < 6000; ++i) s.points.push_back({-2 + 4.0 * i / 5999, 0});
  PlotWindow win(bare_plot({s}), 400, 300, GetParam());
  picture(win);
  const auto& c = win.view->state().camera;
  auto [sx, sy] = c.world_to_screen(0.5, 0);
  move_to(win.view, QPoint(static_cast<int>(std::lround(c.bounds.x + sx)), static_cast<int>(std::lround(c.bounds.y + sy))));
  ASSERT_TRUE(wait_for([&] { return !win.widget.hovered.empty(); }));
  EXPECT_EQ(win.widget.hovered.begin()->first.series, 9u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PlotPathPicks, ::testing::Values(Path::Gl, Path::Raster),
                         [](const auto& info) { return std::string(info.param == Path::Gl ? "Gl" : "Raster"); });
