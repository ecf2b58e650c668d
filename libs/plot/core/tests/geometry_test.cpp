#include "plot/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

#include "plot/renderer_core.hpp"

using namespace plot;
using namespace plot::geometry;

namespace {

PlotSeries line_series(std::uint64_t id, std::vector<Point> pts) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.line_style = LineStyle{};
  s.pickable = true;
  return s;
}

PlotState built(const PlotWidget& w, double hw = 2, double hh = 1) {
  PlotState st = PlotState::create();
  st.camera.hw = hw;
  st.camera.hh = hh;
  st.camera.bounds = {0, 0, 400, 200};
  st.rebuild(w);
  return st;
}

struct CountingBackend : RenderBackend {
  int targets = 0;
  std::map<Pipeline, int> pipelines;
  std::map<Slot, int> creates, writes, releases;
  void create_targets(std::uint32_t, std::uint32_t) override { ++targets; }
  void create_pipeline(Pipeline p) override { ++pipelines[p]; }
  void create_buffer(Slot s, std::size_t) override { ++creates[s]; }
  void release_buffer(Slot s) override { ++releases[s]; }
  void write_buffer(Slot s, const void*, std::size_t) override { ++writes[s]; }
  void write_camera(const CameraUniform&) override {}
  int data_writes() const {
    int n = 0;
    for (auto s : {Slot::Marker, Slot::Line, Slot::Fill})
      if (auto it = writes.find(s); it != writes.end()) n += it->second;
    return n;
  }
};

Primitive frame_of(const PlotState& st) { return Primitive{st, {}, 1}; }

}  // namespace

TEST(GeometryLines, RunsBreakWhereIdsSkipAndDuplicatesKeepTheLastColour) {
  auto w = PlotWidget::create();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(w.add_series(line_series(1, {{0, 0}, {1, 1}, {2, nan}, {3, 0}, {4, 1}})));
  auto seg = build_series_lines(built(w), 0, 0, 0, 400);
  EXPECT_EQ(seg.runs, (std::vector<LineRun>{{0, 1}, {1, 1}}));

  auto dup = PlotWidget::create();
  PlotSeries s = line_series(1, {{0, 0}, {0, 0}, {0, 0}, {1, 0}});
  s.point_colors = std::vector<Color>{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
  ASSERT_TRUE(dup.add_series(s));
  auto d = build_series_lines(built(dup), 0, 0, 0, 400);
  ASSERT_EQ(d.segments.size(), 1u);
  EXPECT_EQ(d.segments[0].color_start, pack_color({0, 0, 1, 1}));

  // Colours are kept only up to the last series that has its own; the others draw in theirs.
  auto mixed = PlotWidget::create();
  PlotSeries plain = line_series(1, {{0, 0}, {1, 0}});
  plain.color = {0, 1, 0, 1};
  PlotSeries painted = line_series(2, {{0, 1}, {1, 1}});
  painted.point_colors = std::vector<Color>{{1, 0, 0, 1}, {1, 0, 0, 1}};
  PlotSeries after = line_series(3, {{0, -1}, {1, -1}});
  after.color = {0, 0, 1, 1};
  for (auto* x : {&plain, &painted, &after}) ASSERT_TRUE(mixed.add_series(*x));
  auto ms = built(mixed);
  EXPECT_EQ(ms.colors->size(), 4u);
  auto m = build_series_lines(ms, 0, 0, 0, 400);
  ASSERT_EQ(m.segments.size(), 3u);
  EXPECT_EQ(m.segments[0].color_end, pack_color({0, 1, 0, 1}));
  EXPECT_EQ(m.segments[1].color_end, pack_color({1, 0, 0, 1}));
  EXPECT_EQ(m.segments[2].color_end, pack_color({0, 0, 1, 1}));

  // A single point: a marker, no line.
  auto one = PlotWidget::create();
  PlotSeries p = line_series(1, {{0, 0}});
  p.marker_style = MarkerStyle{};
  ASSERT_TRUE(one.add_series(p));
  auto st = built(one);
  EXPECT_TRUE(build_series_lines(st, 0, 0, 0, 400).segments.empty());
  EXPECT_EQ(build_markers(st, 0, 0).instances.size(), 1u);
}

TEST(GeometryLines, ThinReferenceLinesAndPositionsRelativeToTheOrigin) {
  auto w = PlotWidget::create();
  ReferenceLine l;
  l.id = 1;
  l.value = 0.5;
  l.style.width = LineWidth::pixels(0.2f);
  w.vlines.insert_or_assign(1, l);
  ReferenceLine edge = l;
  edge.id = 2;
  edge.value = 2.004;  // outside the view by less than half of its 2 px width (0.01 units)
  edge.style.width = LineWidth::pixels(2);
  w.vlines.insert_or_assign(2, edge);
  auto st = built(w);
  auto r = build_reference_lines(st, 0.25, 0, 400, 200);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].width, 0.5f);
  EXPECT_EQ(r.segments[0].sx, 0.25f);
  EXPECT_EQ(r.segments[0].sy, -1.0f);
  EXPECT_EQ(r.segments[0].ey, 1.0f);
}

TEST(GeometryLines, SolidRunsAreReducedPerPixelColumn) {
  auto w = PlotWidget::create();
  std::vector<Point> pts;
  for (int i = 0; i < 100000; ++i) pts.push_back({-2 + 4.0 * i / 99999, std::sin(i * 0.01)});
  ASSERT_TRUE(w.add_series(line_series(1, pts)));
  auto st = built(w);
  const double column = 4.0 / 400;
  auto full = build_series_lines(st, 0, 0, 0, 400);
  auto cut = build_series_lines(st, 0, 0, column, 400);
  EXPECT_FALSE(full.decimated);
  EXPECT_TRUE(cut.decimated);
  EXPECT_GT(full.segments.size(), 90000u);
  EXPECT_LE(cut.segments.size(), 4u * 400 + 8);
  // Every reduced vertex is one of the points, and the first and last stay.
  EXPECT_EQ(cut.segments.front().sx, full.segments.front().sx);
  EXPECT_EQ(cut.segments.back().ex, full.segments.back().ex);
}

// A column's first point is left out only when the trace passes its height on the way from the
// previous column's last point to the column's next one; a dip, or a column after a gap, stays.
TEST(GeometryLines, ReducedColumnsLeaveOutAFirstPointOnlyWhenTheTracePassesIt) {
  // Ten points in each column of width 1; with a plot 2 pixels wide every run here is reduced.
  auto columns = [](std::initializer_list<int> cols, auto y) {
    std::vector<Point> v;
    for (int c : cols)
      for (int i = 0; i < 10; ++i) v.push_back({c + i / 10.0, y(c, i)});
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Point> pts;
    std::size_t segments;
    std::vector<float> heights;  // end points the segments must still reach
  };
  const Case cases[] = {
      {"ramp", columns({0, 1, 2}, [](int c, int i) { return c + i / 10.0; }), 3, {0.0f, 0.9f, 1.9f, 2.9f}},
      {"step at a column edge", columns({0, 1}, [](int c, int) -> double { return c; }), 2, {0.0f, 1.0f}},
      {"dip at a column's first point", columns({0, 1}, [](int c, int i) { return c == 0 ? 1.0 : i == 0 ? -1.0 : 0.5; }),
       4, {-1.0f, 0.5f, 1.0f}},
      {"column after a gap", columns({0, 3}, [](int c, int i) { return c + i / 10.0; }), 3, {0.9f, 3.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = PlotWidget::create();
    ASSERT_TRUE(w.add_series(line_series(1, c.pts)));
    auto seg = build_series_lines(built(w), 0, 0, 1.0, 2);
    ASSERT_TRUE(seg.decimated);
    EXPECT_EQ(seg.segments.size(), c.segments);
    for (float h : c.heights) {
      bool reached = false;
      for (const auto& s : seg.segments) reached = reached || s.sy == h || s.ey == h;
      EXPECT_TRUE(reached) << h;
    }
    // Still one connected polyline from the first point to the last.
    ASSERT_FALSE(seg.segments.empty());
    EXPECT_EQ(seg.segments.front().sx, static_cast<float>(c.pts.front().x));
    EXPECT_EQ(seg.segments.back().ex, static_cast<float>(c.pts.back().x));
    for (std::size_t k = 1; k < seg.segments.size(); ++k) {
      EXPECT_EQ(seg.segments[k].sx, seg.segments[k - 1].ex);
      EXPECT_EQ(seg.segments[k].sy, seg.segments[k - 1].ey);
    }
  }
}

TEST(GeometryHighlights, MaskBoxIsBlackOnBrightMarkersAndAtLeastOnePixel) {
  for (auto [color, grey] : {std::pair{Color{1, 1, 1, 1}, 0.0f}, std::pair{Color{0.2f, 0.4f, 0.9f, 1}, 1.0f}}) {
    PlotState st = PlotState::create();
    st.camera.hw = 2;
    st.camera.hh = 1;
    st.camera.bounds = {0, 0, 400, 200};
    HighlightRenderItem h;
    h.mask = true;
    h.size_mode = 0;
    h.pixel_size = 0;
    h.color = color;
    st.highlights = std::make_shared<std::vector<HighlightRenderItem>>(std::vector<HighlightRenderItem>{h});
    auto out = build_highlights(st, 0, 0, 400, 200);
    ASSERT_EQ(out.mask_boxes.size(), 4u);
    EXPECT_EQ(out.mask_boxes[0].r, grey);
    EXPECT_EQ(out.mask_boxes[0].a, 0.25f);
    EXPECT_FLOAT_EQ(out.mask_boxes[1].x - out.mask_boxes[0].x, 2 * 2.0f / 400);  // s = 1 px
    ASSERT_EQ(out.markers.size(), 1u);
  }
}

TEST(GeometryBuffers, SizingKeepsWithinTwiceAndReleasesWhenEmpty) {
  EXPECT_EQ(sized_capacity(0, 100), 2048u);
  EXPECT_EQ(sized_capacity(2048, 100), 2048u);
  EXPECT_EQ(sized_capacity(4096, 100), 4096u);   // within 2 * max(100, 2048)
  EXPECT_EQ(sized_capacity(8192, 100), 2048u);   // too big: shrink
  EXPECT_EQ(sized_capacity(2048, 3000), 3000u);  // too small: grow
  EXPECT_EQ(sized_capacity(4096, 0), 0u);
  EXPECT_EQ(pack_color({1, 0.5f, 0, 2}), 0xFF0080FFu);
}

TEST(GeometryPicking, LineOnlySeriesEnterThePickMapAndTheRegionStopsAtTheEdge) {
  auto w = PlotWidget::create();
  std::vector<Point> pts(6000, Point{0, 0});
  ASSERT_TRUE(w.add_series(line_series(1, pts)));
  auto st = built(w);
  EXPECT_TRUE(build_markers(st, 0, 0).instances.empty());
  auto pick = build_pick_instances(st, 0, 0);
  ASSERT_EQ(pick.instances.size(), 6000u);
  EXPECT_EQ(pick.instances[0].flags, kMarkerPickable | kMarkerPickOnly);

  const PickRegion r = pick_region(0, 50, 2, 1, 400, 200);
  EXPECT_EQ(r.x0, 0);
  EXPECT_EQ(r.width, 5);  // columns 0 to 4
  EXPECT_EQ(r.y0, 48);
  // Nearest non-zero texel; ties to the first in row-major order.
  std::vector<std::uint32_t> t(25, 0);
  t[0 * 5 + 1] = 7;  // distance² 1 + 4
  t[2 * 5 + 2] = 9;  // distance² 4
  t[1 * 5 + 0] = 3;  // distance² 1
  EXPECT_EQ(nearest_texel(r, t.data(), 5), 3u);
}

TEST(RendererCore, RebuildsOnlyWhatChanged) {
  auto w = PlotWidget::create();
  PlotSeries s = line_series(1, {{0, 0}, {1, 1}});
  s.line_style.reset();
  s.marker_style = MarkerStyle{};
  ASSERT_TRUE(w.add_series(s));
  PlotState st = built(w);
  CountingBackend gpu;
  RendererCore core;
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.targets, 1);
  EXPECT_EQ(gpu.writes[Slot::Marker], 1);
  EXPECT_FALSE(gpu.pipelines.contains(Pipeline::Line));  // markers only
  EXPECT_FALSE(gpu.pipelines.contains(Pipeline::Fill));

  // A pan keeps the data buffers; a resize recreates only the targets.
  const int data = gpu.data_writes();
  st.camera.cx += 0.3;
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.data_writes(), data);
  core.prepare(gpu, frame_of(st), {0, 0, 300, 200}, 300, 200, 1);
  EXPECT_EQ(gpu.targets, 2);
  EXPECT_EQ(gpu.data_writes(), data);
  for (const auto& [p, n] : gpu.pipelines) EXPECT_EQ(n, 1);

  // New data rebuilds the markers.
  st.rebuild(w);
  core.prepare(gpu, frame_of(st), {0, 0, 300, 200}, 300, 200, 1);
  EXPECT_EQ(gpu.writes[Slot::Marker], 2);
}

TEST(RendererCore, DecimatedLinesFollowAZoomNotAPan) {
  auto w = PlotWidget::create();
  std::vector<Point> pts;
  for (int i = 0; i < 5000; ++i) pts.push_back({-2 + 4.0 * i / 4999, (i % 7) * 0.1});
  ASSERT_TRUE(w.add_series(line_series(1, pts)));
  PlotState st = built(w);
  CountingBackend gpu;
  RendererCore core;
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_TRUE(gpu.pipelines.contains(Pipeline::Line));
  const int lines = gpu.writes[Slot::Line];
  st.camera.cx += 0.5;  // pan: same columns
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.writes[Slot::Line], lines);
  st.camera.hw *= 0.5;  // zoom: new columns
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.writes[Slot::Line], lines + 1);
  st.camera.hh *= 0.5;  // a zoom in y: the chords merged at the old height would stray
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.writes[Slot::Line], lines + 2);
}

TEST(RendererCore, FirstFrameAtVersionZeroBuildsNoData) {
  PlotState st = PlotState::create();
  CountingBackend gpu;
  RendererCore core;
  core.prepare(gpu, frame_of(st), {0, 0, 400, 200}, 400, 200, 1);
  EXPECT_EQ(gpu.data_writes(), 0);
}

TEST(RendererCore, SoftwareRasterisersDrawWithOneSampleOthersWithFour) {
  struct Case {
    const char* renderer;
    int max_samples;
    int want;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 8, 1},
      {"softpipe", 4, 1},
      {"Mesa X11 swrast", 4, 1},
      {"LLVMPIPE", 4, 1},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 16, 4},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", 8, 4},
      {"a driver without multisampling", 1, 1},
      {"", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(target_samples(c.renderer, c.max_samples), c.want);
  }
}

// A scrolled series reduces only the columns it changed; the segments are those of a build from
// nothing at the width the cache keeps.
TEST(GeometryLines, AScrolledSeriesKeepsItsReducedColumnsAndDrawsAsAFreshBuild) {
  // 40 points a column of width 0.01 and a noisy trace, so that columns keep up to four points.
  auto sample = [](std::int64_t i) { return Point{i * 0.00025, std::sin(i * 0.003) + 0.2 * std::sin(i * 1.7)}; };
  auto points = [&](std::int64_t from, std::int64_t to) {
    std::vector<Point> v;
    for (std::int64_t i = from; i < to; ++i) v.push_back(sample(i));
    return v;
  };
  const double width = 0.01;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::int64_t drop, add;  // the scroll: points dropped in front, appended behind
    double next_width;
    bool scroll;         // handed over as a scroll (else as a replace)
    bool poke_nan;       // one point is not a number
    bool reuses;
  };
  const Case cases[] = {
      {"a frame's worth of scroll", 17, 23, width, true, false, true},
      {"scroll by whole columns", 80, 40, width, true, false, true},
      {"only appended", 0, 5, width, true, false, true},
      {"the width a rounding away", 17, 23, width * (1 + 1e-13), true, false, true},
      {"a zoom", 17, 23, width * 1.5, true, false, false},
      {"a replace", 17, 23, width, false, false, false},
      {"a point that is not a number", 17, 23, width, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = PlotWidget::create();
    ASSERT_TRUE(w.add_series(line_series(1, points(0, 16010))));  // the last column part full
    ColumnCache cache;
    (void)build_series_lines(built(w, 4), 0, 0, width, 10, &cache);
    EXPECT_EQ(cache.reused, 0u);
    auto next = points(c.drop, 16010 + c.add);
    if (c.poke_nan) next[5000].y = nan;
    ASSERT_TRUE(c.scroll ? plot_series_scroll(w, 1, next, static_cast<std::size_t>(c.drop), {}, "")
                         : plot_series_replace(w, 1, next, {}, ""));
    const auto st = built(w, 4);
    const auto scrolled = build_series_lines(st, 0.5, 0, c.next_width, 10, &cache);
    EXPECT_EQ(cache.reused > 0, c.reuses);
    if (c.reuses) {
      EXPECT_GT(cache.reused, 300u);  // of 400 columns
    }
    const auto fresh = build_series_lines(st, 0.5, 0, c.reuses ? width : c.next_width, 10);
    ASSERT_TRUE(scrolled.decimated);
    ASSERT_EQ(scrolled.segments.size(), fresh.segments.size());
    for (std::size_t i = 0; i < fresh.segments.size(); ++i) {
      const auto &a = scrolled.segments[i], &b = fresh.segments[i];
      ASSERT_TRUE(a.sx == b.sx && a.sy == b.sy && a.ex == b.ex && a.ey == b.ey && a.distance_start == b.distance_start)
          << "segment " << i;
    }
    EXPECT_EQ(scrolled.runs, fresh.runs);
  }
}

// The cache keeps reduced columns, merged chords and whole series' segments from one build to the
// next: after every kind of change a build with it draws exactly what a build from nothing draws.
TEST(GeometryLines, ACachedBuildDrawsAsAFreshOneAfterEveryChange) {
  // 40 points a column of width 0.01: a slow trace, and one with noise that keeps four a column.
  auto sample = [](int s, std::int64_t i) {
    return Point{i * 0.00025, std::sin(i * 0.0004 + s) + (s == 1 ? 0.2 * std::sin(i * 1.7) : 0.0)};
  };
  std::array<std::int64_t, 2> from{0, 0}, to{16010, 16010};
  auto w = PlotWidget::create();
  for (int s = 0; s < 2; ++s) {
    std::vector<Point> v;
    for (std::int64_t i = 0; i < to[s]; ++i) v.push_back(sample(s, i));
    ASSERT_TRUE(w.add_series(line_series(s + 1, v)));
  }
  struct Step {
    const char* name;
    std::array<std::int64_t, 2> drop, add;  // per series; a series with neither is handed over unchanged
    double ox, oy, width, row;
    enum { Append, Recolour, Restyle, Spike, Kink, Replace } how;
    bool reuses, keeps_chords;
  };
  const Step steps[] = {
      {"the first build", {0, 0}, {0, 0}, 0.5, 0, 0.01, 0.01, Step::Append, false, false},
      {"a frame's worth of scroll", {17, 17}, {23, 23}, 0.5, 0, 0.01, 0.01, Step::Append, true, true},
      {"nothing changed", {0, 0}, {0, 0}, 0.5, 0, 0.01, 0.01, Step::Append, true, true},
      {"only the first scrolls", {40, 0}, {40, 0}, 0.5, 0, 0.01, 0.01, Step::Append, true, true},
      // The last point half a row above the rising trace ends a chord there; then later points of
      // its column rise past it and it is no longer kept: the chord that read it is tested again.
      {"a kink at the end", {0, 0}, {30, 30}, 0.5, 0, 0.01, 0.01, Step::Kink, true, true},
      {"the kink's column fills", {0, 0}, {25, 25}, 0.5, 0, 0.01, 0.01, Step::Append, true, true},
      {"a new colour, the same points", {0, 0}, {0, 0}, 0.5, 0, 0.01, 0.01, Step::Recolour, true, true},
      {"a wider line, the same points", {0, 0}, {0, 0}, 0.5, 0, 0.01, 0.01, Step::Restyle, true, true},
      {"a spike appended", {0, 0}, {30, 30}, 0.5, 0, 0.01, 0.01, Step::Spike, true, true},
      {"the origin moves", {0, 0}, {0, 0}, 0.75, 0.25, 0.01, 0.01, Step::Append, true, false},
      {"a zoom in y", {0, 0}, {0, 0}, 0.75, 0.25, 0.01, 0.007, Step::Append, true, false},
      {"scroll by whole columns", {800, 800}, {400, 400}, 0.75, 0.25, 0.01, 0.007, Step::Append, true, true},
      {"a zoom in x", {17, 17}, {17, 17}, 0.75, 0.25, 0.013, 0.007, Step::Append, false, false},
      {"a replace", {0, 0}, {0, 0}, 0.75, 0.25, 0.013, 0.007, Step::Replace, false, false},
      {"not merged", {17, 17}, {17, 17}, 0.75, 0.25, 0.013, 0, Step::Append, true, false},
  };
  ColumnCache cache;
  for (const auto& k : steps) {
    SCOPED_TRACE(k.name);
    for (int s = 0; s < 2; ++s) {
      std::vector<Point> add;
      for (std::int64_t i = to[s]; i < to[s] + k.add[s]; ++i) add.push_back(sample(s, i));
      if (k.how == Step::Spike) add[10].y += 3;
      if (k.how == Step::Kink) add.back().y += 0.005;
      from[s] += k.drop[s];
      to[s] += k.add[s];
      const Color c = k.how == Step::Recolour && s == 1 ? Color{1, 0, 0, 1} : w.series.find(s + 1)->color;
      if (k.how == Step::Restyle) w.series.find(s + 1)->line_style = LineStyle{LineWidth::pixels(2.5f), {}};
      if (k.how == Step::Replace) {
        std::vector<Point> all;
        for (std::int64_t i = from[s]; i < to[s]; ++i) all.push_back(sample(s, i));
        ASSERT_TRUE(plot_series_set_points(w, s + 1, all, c, ""));
      } else {
        ASSERT_TRUE(plot_series_append(w, s + 1, static_cast<std::size_t>(k.drop[s]), add, c, ""));
      }
    }
    const auto st = built(w, 4);
    const auto cached = build_series_lines(st, k.ox, k.oy, k.width, 10, &cache, k.row);
    EXPECT_EQ(cache.reused > 0, k.reuses);
    EXPECT_EQ(cache.kept_chords > 0, k.keeps_chords);
    const auto fresh = build_series_lines(st, k.ox, k.oy, k.width, 10, nullptr, k.row);
    ASSERT_TRUE(fresh.decimated);
    ASSERT_EQ(cached.segments.size(), fresh.segments.size());
    for (std::size_t i = 0; i < fresh.segments.size(); ++i)
      ASSERT_EQ(std::memcmp(&cached.segments[i], &fresh.segments[i], sizeof(LineSegmentInstance)), 0)
          << "segment " << i;
    EXPECT_EQ(cached.runs, fresh.runs);
  }
}

// A series that stays the same keeps its segments in the cache once two builds running found it
// unchanged, and one that scrolls keeps none; the build after any change to a kept series draws
// what a build from nothing draws, never the segments kept from before.
TEST(GeometryLines, KeptSegmentsNeverOutliveAChange) {
  auto sample = [](std::int64_t i) { return Point{i * 0.00025, std::sin(i * 0.0004) + 0.2 * std::sin(i * 1.7)}; };
  struct Change {
    const char* name;
    enum { Recolour, Widen, MoveOrigin, Append, Scroll } how;
  };
  const Change changes[] = {{"a new colour", Change::Recolour},   {"a wider line", Change::Widen},
                            {"the origin moves", Change::MoveOrigin}, {"points appended", Change::Append},
                            {"a scroll", Change::Scroll}};
  for (const auto& k : changes) {
    SCOPED_TRACE(k.name);
    auto w = PlotWidget::create();
    std::vector<Point> v;
    for (std::int64_t i = 0; i < 16010; ++i) v.push_back(sample(i));
    ASSERT_TRUE(w.add_series(line_series(1, v)));
    ColumnCache cache;
    auto held = [&] { return cache.series.size() == 1 && !cache.series[0].second.segments.empty(); };
    double ox = 0.5;
    for (int b = 0; b < 3; ++b) (void)build_series_lines(built(w, 4), ox, 0, 0.01, 10, &cache, 0.01);
    EXPECT_TRUE(held());
    std::vector<Point> add;
    for (std::int64_t i = 16010; i < 16040; ++i) add.push_back(sample(i));
    switch (k.how) {
      case Change::Recolour: ASSERT_TRUE(plot_series_append(w, 1, 0, {}, {1, 0, 0, 1}, "")); break;
      case Change::Widen: w.series.find(1)->line_style = LineStyle{LineWidth::pixels(2.5f), {}}; break;
      case Change::MoveOrigin: ox = 0.75; break;
      case Change::Append: ASSERT_TRUE(plot_series_append(w, 1, 0, add, w.series.find(1)->color, "")); break;
      case Change::Scroll: ASSERT_TRUE(plot_series_append(w, 1, 30, add, w.series.find(1)->color, "")); break;
    }
    const auto st = built(w, 4);
    const auto cached = build_series_lines(st, ox, 0, 0.01, 10, &cache, 0.01);
    const auto fresh = build_series_lines(st, ox, 0, 0.01, 10, nullptr, 0.01);
    ASSERT_EQ(cached.segments.size(), fresh.segments.size());
    for (std::size_t i = 0; i < fresh.segments.size(); ++i)
      ASSERT_EQ(std::memcmp(&cached.segments[i], &fresh.segments[i], sizeof(LineSegmentInstance)), 0)
          << "segment " << i;
    EXPECT_EQ(cached.runs, fresh.runs);
    // Changed once, the series is not yet known to stay: nothing is kept for it.
    EXPECT_FALSE(held());
  }
}

// Enough points to build on several threads: long series, each its own cache entry, between a
// short one and one a point that is not a number breaks; the order of the series and what each
// build takes from the cache stay those of a build from nothing.
TEST(GeometryLines, ManyLongSeriesBuildSideBySideInTheirOrder) {
  auto sample = [](int s, std::int64_t i) { return Point{i * 0.00025, std::sin(i * 0.0004 + s) + 0.2 * std::sin(i * (1.7 + s))}; };
  constexpr int kLong = 12;
  constexpr std::int64_t kPoints = 40010;
  auto w = PlotWidget::create();
  std::vector<Point> gap;
  for (std::int64_t i = 0; i < kPoints; ++i) gap.push_back(sample(99, i));
  gap[20000].y = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(w.add_series(line_series(100, {{0, 0}, {5, 1}, {10, 0}})));
  for (int s = 0; s < kLong; ++s) {
    std::vector<Point> v;
    for (std::int64_t i = 0; i < kPoints; ++i) v.push_back(sample(s, i));
    ASSERT_TRUE(w.add_series(line_series(s + 1, v)));
    if (s == kLong / 2) ASSERT_TRUE(w.add_series(line_series(101, gap)));
  }
  ColumnCache cache;
  std::int64_t to = kPoints;
  for (const char* step : {"the first build", "a scroll", "nothing changed"}) {
    SCOPED_TRACE(step);
    const bool scroll = std::string_view(step) == "a scroll";
    if (scroll)
      for (int s = 0; s < kLong; ++s) {
        std::vector<Point> add;
        for (std::int64_t i = to; i < to + 23; ++i) add.push_back(sample(s, i));
        ASSERT_TRUE(plot_series_append(w, s + 1, 17, add, w.series.find(s + 1)->color, ""));
      }
    if (scroll) to += 23;
    const auto st = built(w, 4);
    const auto cached = build_series_lines(st, 0.5, 0, 0.01, 10, &cache, 0.01);
    EXPECT_EQ(cache.reused > 0, std::string_view(step) != "the first build");
    if (std::string_view(step) == "nothing changed") {
      EXPECT_GT(cache.kept_chords, 0u);
    }
    const auto fresh = build_series_lines(st, 0.5, 0, 0.01, 10, nullptr, 0.01);
    ASSERT_EQ(cached.segments.size(), fresh.segments.size());
    for (std::size_t i = 0; i < fresh.segments.size(); ++i)
      ASSERT_EQ(std::memcmp(&cached.segments[i], &fresh.segments[i], sizeof(LineSegmentInstance)), 0)
          << "segment " << i;
    EXPECT_EQ(cached.runs, fresh.runs);
    EXPECT_EQ(cached.runs.size(), kLong + 3u);  // the short series, the long ones, two pieces of the broken one
  }
}

// Scrolling more points away than the series holds is a replace; an unknown series is an error.
TEST(PlotSeriesScroll, MovesTheRunOnAndFallsBackToAReplace) {
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(line_series(1, {{0, 0}, {1, 1}, {2, 2}})));
  const auto run = w.series.find(1)->points_run;
  std::vector<Point> next{{1, 1}, {2, 2}, {3, 3}};
  ASSERT_TRUE(plot_series_scroll(w, 1, next, 1, {}, "a"));
  EXPECT_EQ(w.series.find(1)->points_run, run);
  EXPECT_EQ(w.series.find(1)->run_offset, 1u);
  EXPECT_EQ(next.size(), 3u);  // the old points came back
  std::vector<Point> other{{9, 9}};
  ASSERT_TRUE(plot_series_scroll(w, 1, other, 4, {}, "a"));
  EXPECT_NE(w.series.find(1)->points_run, run);
  EXPECT_EQ(w.series.find(1)->run_offset, 0u);
  EXPECT_EQ(plot_series_scroll(w, 2, other, 0, {}, "a").error().kind, PlotError::Kind::SeriesNotFound);
}

// With the height of a pixel row, a reduced trace leaves out the points near the chord drawn past
// them: far fewer segments for a slow trace, none for noise, and every point of the reduced trace
// within a fraction of a pixel of what is drawn; colours are never merged across.
TEST(GeometryLines, ReducedTracesMergeChordsWithinAQuarterPixel) {
  constexpr std::uint32_t kW = 400;
  const double hw = 2, hh = 1.5, column = 2 * hw / kW, row = 2 * hh / 300;  // a 400 x 300 plot
  struct Case {
    const char* name;
    double (*y)(int);
    bool coloured;
    double most;  // merged segments at most this share of the unmerged ones
  };
  const Case cases[] = {
      {"slow sine", [](int i) { return std::sin(i * 2e-4); }, false, 0.2},
      {"a spike", [](int i) { return i / 250 == 40 ? 1.2 : 0.1 * std::sin(i * 1e-4); }, false, 0.3},
      {"noise", [](int i) { return std::sin(i * 12.9898) * 0.9; }, false, 1.0},
      {"colour steps", [](int i) { return std::sin(i * 2e-4); }, true, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> pts;
    for (int i = 0; i < 100000; ++i) pts.push_back({-2 + 4.0 * i / 99999, c.y(i)});
    auto s = line_series(1, pts);
    if (c.coloured) {
      s.point_colors.emplace();
      for (int i = 0; i < 100000; ++i) s.point_colors->push_back(i / 7000 % 2 ? Color{1, 0, 0, 1} : Color{0, 0, 1, 1});
    }
    auto w = PlotWidget::create();
    ASSERT_TRUE(w.add_series(std::move(s)));
    const auto st = built(w, hw, hh);
    const auto plain = build_series_lines(st, 0, 0, column, kW);
    const auto merged = build_series_lines(st, 0, 0, column, kW, nullptr, row);
    ASSERT_FALSE(merged.segments.empty());
    EXPECT_LE(static_cast<double>(merged.segments.size()), c.most * static_cast<double>(plain.segments.size()));
    EXPECT_EQ(merged.segments.front().sx, plain.segments.front().sx);
    EXPECT_EQ(merged.segments.back().ex, plain.segments.back().ex);
    EXPECT_EQ(merged.segments.back().ey, plain.segments.back().ey);
    // Each point of the plain trace lies within sqrt(2) quarter pixels of a merged segment.
    auto px_distance = [&](float x, float y, const LineSegmentInstance& g) {
      const double ax = g.sx / column, ay = g.sy / row, bx = g.ex / column, by = g.ey / row;
      const double px = x / column, py = y / row, dx = bx - ax, dy = by - ay;
      const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / std::max(dx * dx + dy * dy, 1e-12), 0.0, 1.0);
      return std::hypot(px - ax - t * dx, py - ay - t * dy);
    };
    double worst = 0;
    std::size_t near = 0;
    for (const auto& p : plain.segments) {
      while (near + 1 < merged.segments.size() && merged.segments[near].ex < p.ex) ++near;
      double d = 1e9;
      for (std::size_t k = near > 2 ? near - 2 : 0; k < std::min(merged.segments.size(), near + 3); ++k)
        d = std::min(d, px_distance(p.ex, p.ey, merged.segments[k]));
      worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 0.36);
    // A segment between two colours is drawn as it was.
    std::size_t mixed = 0;
    for (const auto& g : merged.segments) {
      if (g.color_start == g.color_end) continue;
      ++mixed;
      EXPECT_TRUE(std::any_of(plain.segments.begin(), plain.segments.end(), [&](const LineSegmentInstance& p) {
        return p.sx == g.sx && p.sy == g.sy && p.ex == g.ex && p.ey == g.ey;
      }));
    }
    EXPECT_EQ(mixed, c.coloured ? 14u : 0u);
  }
}
