#include "plot/plot_state.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

using namespace plot;

namespace {

PlotSeries series(std::uint64_t id, std::vector<Point> pts) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.line_style = LineStyle{};
  s.pickable = true;
  return s;
}

PlotState with_bounds(double x0, double x1, double y0, double y1) {
  PlotState st = PlotState::create();
  st.data_bounds = DataBounds{x0, y0, x1, y1};
  return st;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(PlotStateAutoscale, MarginsSpansAndRanges) {
  PlotState empty = PlotState::create();
  empty.autoscale(false, false);
  EXPECT_EQ(empty.camera.cx, 0);
  EXPECT_EQ(empty.camera.cy, 0);
  EXPECT_DOUBLE_EQ(empty.camera.hw, 1.05);
  EXPECT_DOUBLE_EQ(empty.camera.hh, 1.05);

  PlotState one = with_bounds(2, 2, 1, 3);
  one.autoscale(false, false);
  EXPECT_EQ(one.camera.cx, 2);
  EXPECT_DOUBLE_EQ(one.camera.hw, 5.25e-7);
  EXPECT_EQ(one.camera.ox, 2);  // the origin follows the centre

  // A log y axis with range (0, 100): 0 does not map, so the data's y interval stays.
  PlotState log = with_bounds(0, 1, 0.5, 1.5);
  log.y_scale = AxisScale::log(10);
  log.y_range = std::pair{0.0, 100.0};
  log.autoscale(false, false);
  EXPECT_DOUBLE_EQ(log.camera.cy, 1.0);

  // A reversed range is used as it is.
  PlotState rev = with_bounds(0, 1, 0, 1);
  rev.y_range = std::pair{10.0, 1.0};
  rev.autoscale(false, false);
  EXPECT_DOUBLE_EQ(rev.camera.cy, 5.5);
  EXPECT_DOUBLE_EQ(rev.camera.hh, (1e-6 * 0.05 + 1e-6) * 0.5);
}

TEST(PlotStateAutoscale, KeepOriginUnlessTheCentreDriftsPastAHalfExtent) {
  for (auto [shift, moves] : {std::pair{0.5, false}, std::pair{1.5, true}}) {
    PlotState st = with_bounds(-1, 1, -1, 1);
    st.autoscale(false, false);
    const double hw = st.camera.hw;
    st.data_bounds = DataBounds{-1 + shift * hw, -1, 1 + shift * hw, 1};
    st.autoscale(false, true);
    EXPECT_EQ(st.camera.ox, moves ? st.camera.cx : 0.0) << shift;
  }
}

TEST(PlotStateAspect, HalfHeightFollowsTheRatio) {
  PlotState st = PlotState::create();
  st.camera.hw = 2;
  st.camera.hh = 3;
  st.camera.bounds = {0, 0, 400, 200};
  EXPECT_TRUE(st.apply_aspect(1.0));
  EXPECT_DOUBLE_EQ(st.camera.hh, 1.0);
  EXPECT_FALSE(st.apply_aspect(1.0));
  EXPECT_FALSE(st.apply_aspect(std::nullopt));
}

TEST(ValueTransform, InverseComposeAndViewRelative) {
  EXPECT_FALSE(ValueTransform::linear(0, 5).inverse());
  const auto t = ValueTransform::compose(ValueTransform::linear(2, 1), ValueTransform::log(10));
  EXPECT_DOUBLE_EQ(*t.apply(4.5), 1.0);
  EXPECT_EQ(*t.inverse(), ValueTransform::compose(ValueTransform::exp(10), ValueTransform::linear(0.5, -0.5)));
  EXPECT_NEAR(*t.inverse()->apply(1.0), 4.5, 1e-12);

  const auto rel = ValueTransform::identity().relative();
  EXPECT_EQ(to_world(AxisScale::log(10), &rel, 10, 30, 0.25), 15.0);
  EXPECT_FALSE(to_world(AxisScale::linear(), &rel, kNaN, 30, 0.25));
  EXPECT_FALSE(to_world(AxisScale::log(10), nullptr, 0, 0, 0.0));
  EXPECT_FALSE(ValueTransform::log(1.0).apply(5));
  EXPECT_FALSE(ValueTransform::exp(10).apply(1e10));  // overflows
  EXPECT_EQ(to_data(AxisScale::log(10), 2.0), 100.0);
}

TEST(PlotCamera, ScreenToWorldAndBack) {
  PlotCamera c;
  c.cx = 10;
  c.cy = 5;
  c.hw = 2;
  c.hh = 1;
  c.ox = 9;
  c.oy = 4;
  c.bounds = {0, 0, 400, 200};
  auto [wx, wy] = c.screen_to_world(300, 50, 400, 200);
  EXPECT_DOUBLE_EQ(wx, 11);
  EXPECT_DOUBLE_EQ(wy, 5.5);
  auto [sx, sy] = c.world_to_screen(wx, wy);
  EXPECT_DOUBLE_EQ(sx, 300);
  EXPECT_DOUBLE_EQ(sy, 50);
}

TEST(PlotStateTicks, EdgeTickKeptPastTheEdgeDropped) {
  PlotState st = PlotState::create();
  st.camera.cx = 5;
  st.camera.hw = 5;
  st.camera.bounds = {0, 0, 100, 100};
  auto gen = share<std::vector<Tick>(double, double)>([](double, double) {
    return std::vector<Tick>{{0, 1, 0}, {10, 1, 0}, {10.001, 1, 0}};
  });
  st.update_ticks(gen, nullptr);
  ASSERT_EQ(st.x_ticks.size(), 2u);
  EXPECT_EQ(st.x_ticks[0].screen, 0.0f);
  EXPECT_EQ(st.x_ticks[1].screen, 100.0f);
  EXPECT_TRUE(st.y_ticks.empty());
}

TEST(AxisLink, PushedVersionReachesTheOtherPlotOnly) {
  auto link = std::make_shared<AxisLink>();
  PlotState a = PlotState::create(), b = PlotState::create();
  a.x_link = link;
  b.x_link = link;
  const auto n = link->version();
  a.camera.cx = 42;
  a.camera.hw = 3;
  a.publish_links();
  EXPECT_EQ(link->version(), n + 1);
  EXPECT_FALSE(a.pull_links());  // its own write
  EXPECT_TRUE(b.pull_links());
  EXPECT_EQ(b.camera.cx, 42);
  EXPECT_EQ(b.camera.hw, 3);
  EXPECT_FALSE(b.pull_links());
}

TEST(PlotStateRebuild, PointsIdsBoundsAndHiddenSeries) {
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(series(1, {{1, 1}, {2, kNaN}, {3, 3}})));
  ASSERT_TRUE(w.add_series(series(2, {{10, 10}})));
  w.hidden.insert(2);
  PlotState st = PlotState::create();
  st.rebuild(w);
  ASSERT_EQ(st.points->size(), 2u);
  ASSERT_EQ(st.series->size(), 1u);
  EXPECT_EQ(*st.series->front().point_ids, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(st.data_bounds, (DataBounds{1, 1, 3, 3}));
  EXPECT_EQ(st.marker_version, 1u);
  EXPECT_EQ(st.line_version, 1u);
}

// A rebuild refills the previous arrays only when no frame holds them: a snapshot taken for a
// frame (or a pick in flight) keeps what it was built from.
TEST(PlotStateRebuild, ASnapshotKeepsItsArraysAcrossRebuilds) {
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(series(1, {{1, 1}, {2, 2}, {3, 3}})));
  PlotState st = PlotState::create();
  st.rebuild(w);
  const PlotState frame = st;
  std::vector<Point> next{{4, 4}, {5, kNaN}, {6, 6}};
  ASSERT_TRUE(plot_series_replace(w, 1, next, {}, "a"));
  st.rebuild(w);
  EXPECT_EQ(frame.points->size(), 3u);
  EXPECT_EQ(frame.points->front().x, 1);
  EXPECT_EQ(*frame.series->front().point_ids, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(st.points->size(), 2u);
  EXPECT_EQ(st.points->back().y, 6);
  EXPECT_EQ(*st.series->front().point_ids, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(st.data_bounds, (DataBounds{4, 4, 6, 6}));
  // Nothing holds them now: the next rebuild reuses them, with nothing left of the last data.
  const auto* storage = st.points.get();
  std::vector<Point> last{{7, 7}};
  ASSERT_TRUE(plot_series_replace(w, 1, last, {}, "a"));
  st.rebuild(w);
  EXPECT_EQ(st.points.get(), storage);
  ASSERT_EQ(st.points->size(), 1u);
  EXPECT_EQ(st.points->front().x, 7);
  EXPECT_EQ(*st.series->front().point_ids, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(st.data_bounds, (DataBounds{7, 7, 7, 7}));
  std::vector<Point> longer{{1, 0}, {2, 0}, {3, 0}};
  ASSERT_TRUE(plot_series_replace(w, 1, longer, {}, "a"));
  st.rebuild(w);
  EXPECT_EQ(*st.series->front().point_ids, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(PlotStateRebuild, WorldMarkersExtendTheBounds) {
  auto marker = [](std::uint64_t id, std::vector<Point> pts) {
    PlotSeries s = series(id, std::move(pts));
    s.line_style.reset();
    s.marker_style = MarkerStyle{MarkerSize::world(2), 0};
    return s;
  };
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(marker(1, {{5, 0}})));
  PlotState st = PlotState::create();
  st.rebuild(w);
  EXPECT_EQ(st.data_bounds->min_x, 5);
  EXPECT_EQ(st.data_bounds->max_x, 7);
  ASSERT_TRUE(w.add_series(marker(2, {{1, 0}, {5, 0}})));
  st.rebuild(w);
  EXPECT_EQ(st.data_bounds->min_x, 1);
  EXPECT_EQ(st.data_bounds->max_x, 9);

  // Only view-relative y: bounds exist with y in [-1, 1].
  auto rel = PlotWidget::create();
  PlotSeries s = series(1, {{2, 0.5}, {4, 0.7}});
  s.y_transform = ValueTransform::identity().relative();
  ASSERT_TRUE(rel.add_series(s));
  st.rebuild(rel);
  EXPECT_EQ(st.data_bounds, (DataBounds{2, -1, 4, 1}));
}

TEST(PlotStateRebuild, FillMeshes) {
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(series(1, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}})));
  ASSERT_TRUE(w.add_series(series(2, {{2, 1}, {3.5, 1}, {6, 1}})));
  ReferenceLine h1, h2, v1;
  h1.id = 10;
  h1.value = 1;
  h2.id = 11;
  h2.value = 2;
  v1.id = 12;
  v1.value = 3;
  w.hlines.insert_or_assign(10, h1);
  w.hlines.insert_or_assign(11, h2);
  w.vlines.insert_or_assign(12, v1);
  const Window view{-10, 10, -10, 10};
  auto fill = [](std::uint64_t a, std::uint64_t b) {
    SeriesFill f;
    f.id = 99;
    f.first = a;
    f.second = b;
    return f;
  };

  // Overlap [2, 4], vertices at 2, 3, 3.5, 4: three quads, each six vertices.
  auto ss = build_fill_mesh(fill(1, 2), w, std::nullopt, std::nullopt, view);
  ASSERT_TRUE(ss);
  ASSERT_EQ(ss->vertices->size(), 18u);
  EXPECT_EQ(ss->vertices->front(), (std::pair{2.0, 0.0}));
  EXPECT_EQ((*ss->vertices)[2], (std::pair{3.0, 0.0}));
  EXPECT_EQ(ss->vertices->back(), (std::pair{4.0, 1.0}));

  auto sh = build_fill_mesh(fill(1, 10), w, std::nullopt, std::nullopt, view);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->vertices->size(), 4u * 6);
  EXPECT_FALSE(build_fill_mesh(fill(10, 11), w, std::nullopt, std::nullopt, view));  // no fill x range
  auto hh = build_fill_mesh(fill(10, 11), w, std::pair{0.0, 5.0}, std::nullopt, view);
  ASSERT_TRUE(hh);
  EXPECT_EQ(hh->vertices->size(), 6u);
  EXPECT_FALSE(build_fill_mesh(fill(10, 12), w, std::pair{0.0, 5.0}, std::pair{0.0, 5.0}, view));  // H and V
  EXPECT_FALSE(build_fill_mesh(fill(1, 77), w, std::nullopt, std::nullopt, view));

  // Without ranges or data the rebuild has no fill x range for two horizontal lines.
  auto bare = PlotWidget::create();
  bare.hlines.insert_or_assign(10, h1);
  bare.hlines.insert_or_assign(11, h2);
  bare.fills.insert_or_assign(99, fill(10, 11));
  PlotState st = PlotState::create();
  st.rebuild(bare);
  EXPECT_TRUE(st.fills->empty());
  EXPECT_EQ(st.hlines->size(), 2u);
}

TEST(PlotStateRebuild, InterpolationAndIncreasingX) {
  const std::vector<std::pair<double, double>> p{{0, 0}, {2, 4}, {2, 6}};
  EXPECT_EQ(interpolate_at(p, 0, 1), 2.0);
  EXPECT_EQ(interpolate_at(p, 1, 2), 5.0);  // vertical segment: the mean
  EXPECT_FALSE(interpolate_at(p, 0, 3));
  EXPECT_FALSE(interpolate_at(p, 2, 2));
  EXPECT_EQ(increasing_x({{0, 0}, {1, 1}, {0.5, 2}, {2, 3}}), (std::vector<std::pair<double, double>>{{0, 0}, {1, 1}, {2, 3}}));
}

TEST(PlotStateHighlights, SameHoverLeavesTheVersion) {
  auto w = PlotWidgetBuilder().with_series({series(1, {{0, 0}, {1, 1}})}).build().value();
  w.camera = PlotCamera{};
  w.camera->bounds = {0, 0, 100, 100};
  PlotState st = PlotState::create();
  w.update(Interaction::of(InteractionKind::hover(1, 1)));
  EXPECT_TRUE(st.sync_highlights(w));
  const auto v = st.highlight_version;
  w.update(Interaction::of(InteractionKind::hover(1, 1)));
  EXPECT_FALSE(st.sync_highlights(w));
  EXPECT_EQ(st.highlight_version, v);
  w.hidden.insert(1);
  EXPECT_TRUE(st.sync_highlights(w));
  EXPECT_TRUE(st.highlights->empty());
}

namespace {

// The render data a rebuild produced, as the renderers read it: each series' points in its part,
// its ids and run, the bounds and the number drawn.
struct Drawn {
  std::uint64_t id, run, offset;
  std::vector<RenderPoint> points;
  std::vector<std::uint64_t> ids;
  bool operator==(const Drawn&) const = default;
};
std::vector<Drawn> drawn(const PlotState& st) {
  std::vector<Drawn> out;
  for (const auto& s : *st.series) {
    EXPECT_LE(s.first + s.count, st.points->size());
    out.push_back({s.series_id, s.points_run, s.run_offset,
                   {st.points->begin() + static_cast<std::ptrdiff_t>(s.first),
                    st.points->begin() + static_cast<std::ptrdiff_t>(s.first + s.count)},
                   s.point_ids ? *s.point_ids : std::vector<std::uint64_t>{}});
  }
  return out;
}

// A scope's channel: points at consecutive sample times, values from a fixed sequence with a
// spike now and then, so that the bounds move as the spikes scroll in and out.
struct Channel {
  std::uint64_t id;
  std::vector<Point> data;
  std::uint64_t next = 0;
  std::uint32_t seed;
  void append(std::size_t n, double bad = 0) {
    for (std::size_t i = 0; i < n; ++i, ++next) {
      seed = seed * 1664525u + 1013904223u;
      double y = static_cast<double>(seed >> 8) / (1u << 24);
      if (next % 997 == 0) y += 50 + static_cast<double>(next % 7);
      if (bad != 0 && i + 1 == n) y = bad;  // the last one appended
      data.push_back({static_cast<double>(next) * 0.001, y});
    }
  }
};

}  // namespace

// A scrolling plot's rebuild keeps each series' part of the render array and writes only what a
// scroll appended; whatever the frames did, the render data is the one a fresh rebuild makes of
// the same widget, and a change of what is drawn copies every point again.
TEST(PlotStateRebuild, ScrollingFramesMatchAFreshRebuild) {
  auto w = PlotWidget::create();
  std::vector<Channel> ch{{1, {}, 0, 11}, {2, {}, 0, 22}, {3, {}, 0, 33}};
  for (auto& c : ch) {
    c.append(3000);
    ASSERT_TRUE(w.add_series(series(c.id, c.data)));
  }
  PlotSeries world = series(3, ch[2].data);  // markers of world size widen the bounds
  world.marker_style = MarkerStyle{MarkerSize::world(0.5), 0};
  ASSERT_TRUE(w.add_series(world));
  PlotState st = PlotState::create();
  st.rebuild(w);
  EXPECT_EQ(st.copied_points, 9000u);

  // What a frame copies: the points appended, every point, every point of the first series and
  // the others' appended, or (where a series holds a point that is not finite) not checked.
  enum class Copy { Appended, All, FirstAll, Any };
  struct Frame {
    const char* what;
    std::size_t drop, add;  // per channel
    Copy copy;
    std::function<void()> change = {};
    std::size_t extra = 0;  // points `change` appends
  };
  const std::vector<Frame> frames{
      {"scroll", 16, 16, Copy::Appended},
      {"scroll to a block boundary", 496, 16, Copy::Appended},
      {"scroll over a whole block", 700, 700, Copy::Appended},
      {"append only, into the room", 0, 300, Copy::Appended},
      {"append past the room: laid out anew", 0, 4000, Copy::All},
      {"a spike appended", 0, 0, Copy::Appended, [&] {
         for (auto& c : ch) {
           c.append(1, 1000);
           auto next = c.data;
           ASSERT_TRUE(plot_series_scroll(w, c.id, next, 0, {}, "c"));
         }
       }, 3},
      {"the whole series scrolled out, the spike with it", 0, 0, Copy::Appended, [&] {
         for (auto& c : ch) {
           const std::size_t n = c.data.size();
           c.data.clear();
           c.append(40);
           auto next = c.data;
           ASSERT_TRUE(plot_series_scroll(w, c.id, next, n, {}, "c"));
         }
       }, 120},
      {"a point that is not finite", 5, 20, Copy::Any, [&] {
         auto& c = ch[1];
         c.data.erase(c.data.begin(), c.data.begin() + 3);
         c.append(6, std::numeric_limits<double>::quiet_NaN());
         auto next = c.data;
         ASSERT_TRUE(plot_series_scroll(w, c.id, next, 3, {}, "c"));
       }},
      {"scroll after it, the point scrolled out", 100, 60, Copy::Any},
      {"hidden series", 4, 4, Copy::All, [&] { w.hidden.insert(2); }},
      {"shown again", 4, 4, Copy::All, [&] { w.hidden.erase(2); }},
      {"replaced points (a clear)", 4, 4, Copy::FirstAll, [&] {
         auto next = ch[0].data;
         ASSERT_TRUE(plot_series_replace(w, 1, next, {}, "c"));
       }},
      {"log y axis", 4, 4, Copy::All, [&] { w.y_scale = AxisScale::log(10); }},
      {"linear again", 4, 4, Copy::All, [&] { w.y_scale = AxisScale::linear(); }},
      {"a series added", 4, 4, Copy::All, [&] { ASSERT_TRUE(w.add_series(series(9, {{0, 0}, {1, 1}}))); }},
      {"grown for the long run", 0, 3000, Copy::All},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.what);
    for (auto& c : ch) {
      if (f.drop == 0 && f.add == 0) break;
      const std::size_t drop = std::min(f.drop, c.data.size());
      c.data.erase(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(drop));
      c.append(f.add);
      auto next = c.data;
      ASSERT_TRUE(plot_series_scroll(w, c.id, next, drop, {}, "c"));
    }
    if (f.change) f.change();
    st.rebuild(w);
    PlotState fresh = PlotState::create();
    fresh.rebuild(w);
    EXPECT_EQ(drawn(st), drawn(fresh));
    EXPECT_EQ(st.data_bounds, fresh.data_bounds);
    EXPECT_EQ(st.point_count(), fresh.point_count());
    const std::size_t appended = 3 * f.add + f.extra;
    if (f.copy == Copy::Appended) {
      EXPECT_EQ(st.copied_points, appended);
    } else if (f.copy == Copy::All) {
      EXPECT_EQ(st.copied_points, fresh.copied_points);
    } else if (f.copy == Copy::FirstAll) {
      EXPECT_EQ(st.copied_points, ch[0].data.size() + 2 * f.add);
    }
  }
  EXPECT_EQ(w.series.size(), 4u);

  // Spikes (y above 50) scroll in and out of the window: the bounds follow over many frames,
  // and the parts' ends are reached and started again from their start.
  for (int i = 0; i < 400; ++i) {
    for (auto& c : ch) {
      c.data.erase(c.data.begin(), c.data.begin() + 37);
      c.append(37);
      auto next = c.data;
      ASSERT_TRUE(plot_series_scroll(w, c.id, next, 37, {}, "c"));
    }
    st.rebuild(w);
    PlotState fresh = PlotState::create();
    fresh.rebuild(w);
    ASSERT_EQ(st.data_bounds, fresh.data_bounds) << "frame " << i;
    if (i % 50 == 0) {
      ASSERT_EQ(drawn(st), drawn(fresh)) << "frame " << i;
    }
  }
  PlotState fresh = PlotState::create();
  fresh.rebuild(w);
  EXPECT_EQ(drawn(st), drawn(fresh));

  // A frame that still holds the array keeps it; the rebuild copies everything into a new one.
  const PlotState frame = st;
  for (auto& c : ch) {
    c.data.erase(c.data.begin(), c.data.begin() + 8);
    c.append(8);
    auto next = c.data;
    ASSERT_TRUE(plot_series_scroll(w, c.id, next, 8, {}, "c"));
  }
  st.rebuild(w);
  EXPECT_NE(st.points, frame.points);
  fresh = PlotState::create();
  fresh.rebuild(w);
  EXPECT_EQ(drawn(st), drawn(fresh));
  EXPECT_EQ(st.copied_points, fresh.copied_points);
  EXPECT_NE(drawn(frame), drawn(st));
}
