#include "plot/plot_state.hpp"

#include <cmath>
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
