/*
 * Checks how the widget's data side behaves when it is built, edited and sent messages. A widget
 * comes from the builder, whose build() gives either a widget or a PlotError, or from
 * PlotWidget::create(); the tests then change it through direct calls or update() and read its
 * public fields. The counter data_version ties many of them together: accepted changes raise it,
 * while the refused ones checked here leave it alone. Hover and pick tests give the widget a
 * camera first, because screen positions are worked out from it.
 */
#include "plot/plot_widget.hpp"

#include <gtest/gtest.h>

using namespace plot;

namespace {

// The default of three points matters to the callers: two colours are a mismatch, index 3 is the
// first one out of range, and a replaced list comes back with size 3.
PlotSeries widget_series(std::uint64_t id, std::vector<Point> pts = {{0, 0}, {1, 1}, {2, 4}}) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.line_style = LineStyle{};
  s.pickable = true;
  return s;
}

SeriesFill fill(std::uint64_t id, std::uint64_t a, std::uint64_t b) {
  SeriesFill f;
  f.id = id;
  f.first = a;
  f.second = b;
  return f;
}

// Lists the ids in the container's own iteration order, without sorting, so that a test can see
// whether a replaced series kept its place.
std::vector<std::uint64_t> order(const PlotWidget& w) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, s] : w.series) ids.push_back(id);
  return ids;
}

// Shows x from -1 to 3 and y from -2 to 6, which makes 100 pixels per x unit and 25 pixels per y
// unit.
PlotCamera camera_400x200() {
  PlotCamera c;
  c.cx = 1;
  c.cy = 2;
  c.hw = 2;
  c.hh = 4;
  c.bounds = {0, 0, 400, 200};
  return c;
}

}  // namespace

TEST(PlotWidgetBuilder, RejectsBadRangesAndLogBases) {
  struct Case {
    const char* what;
    PlotWidgetBuilder b;
    PlotError::Kind want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Case cases[] = {
      {"x range (5, 5)", PlotWidgetBuilder().with_x_range(5, 5), PlotError::Kind::InvalidRange},
      {"y range with NaN", PlotWidgetBuilder().with_y_range(nan, 1), PlotError::Kind::InvalidRange},
      {"log base 1", PlotWidgetBuilder().with_x_scale(AxisScale::log(1.0)), PlotError::Kind::InvalidLogBase},
      {"log base inf", PlotWidgetBuilder().with_y_scale(AxisScale::log(inf)), PlotError::Kind::InvalidLogBase},
      // Scales are checked before ranges.
      {"both", PlotWidgetBuilder().with_x_range(5, 1).with_y_scale(AxisScale::log(0.5)),
       PlotError::Kind::InvalidLogBase},
  };
  // The loop takes the case by reference, so the stored builder itself is used. The assertion
  // leaves the test when a build succeeds, since reading error() from a result that holds a value
  // is not valid.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.b.build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want);
  }
}

TEST(PlotWidgetBuilder, CountsDataVersionAndIgnoresBadAspectRatios) {
  auto plain = PlotWidgetBuilder().build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data_version, 3u);  // creation 1, two axis scales

  // A ratio of zero, below zero or NaN does not fail the build, unlike a bad range; the widget
  // simply ends up with no ratio.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto w = PlotWidgetBuilder().with_aspect_ratio(bad).build();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->aspect_ratio);
  }
  ReferenceLine l1, l2;
  l1.id = 10;
  l2.id = 11;
  auto w = PlotWidgetBuilder()
               .with_aspect_ratio(2.0)
               .with_series({widget_series(1), widget_series(2)})
               .with_vlines({l1})
               .with_hlines({l2})
               .with_fills({fill(20, 1, 10)})
               .build();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->aspect_ratio, 2.0);
  // The plain widget's 3, then one for the aspect ratio, two for the series, two for the lines and
  // one for the fill: 9.
  EXPECT_EQ(w->data_version, 3u + 1 + 2 + 2 + 1);
  EXPECT_NE(w->instance_id, plain->instance_id);
}

TEST(PlotWidgetBuilder, ValidatesFillsAndKeepsLabels) {
  auto same = PlotWidgetBuilder().with_series({widget_series(1)}).with_fills({fill(5, 1, 1)}).build();
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), (PlotError{PlotError::Kind::FillSameSeries}));
  // The error carries the id that could not be resolved, here 9, and not the id of the fill
  // itself.
  auto missing =
      PlotWidgetBuilder().with_series({widget_series(1)}).with_fills({fill(5, 1, 9)}).build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (PlotError{PlotError::Kind::FillCurveNotFound, 9}));

  // The later empty label does not overwrite "Time". Turning off the x tick labels drops the x
  // formatter alone and leaves the y one in place.
  auto w = PlotWidgetBuilder().with_x_label("Time").with_x_label("").with_x_tick_labels(false).build();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->x_label, "Time");
  EXPECT_FALSE(w->x_tick_formatter);
  EXPECT_TRUE(w->y_tick_formatter);
  EXPECT_TRUE(w->hover_formatter);  // the default one
  EXPECT_FALSE(w->pick_formatter);
}

TEST(PlotWidgetSeries, AddValidatesAndReplacesInPlace) {
  auto w = PlotWidget::create();
  PlotSeries bad = widget_series(1);
  // Two colours for three points, while the line style is still valid, so the colour count is the
  // one fault.
  bad.point_colors = std::vector<Color>(2);
  const auto v0 = w.data_version;
  EXPECT_EQ(w.add_series(bad).error().kind, PlotError::Kind::ColorCountMismatch);
  // Now the series has two faults at once, and the error shows which check runs first.
  bad.line_style.reset();
  EXPECT_EQ(w.add_series(bad).error().kind, PlotError::Kind::EmptySeriesStyle);  // checked first
  EXPECT_TRUE(w.series.empty());
  EXPECT_EQ(w.data_version, v0);

  ASSERT_TRUE(w.add_series(widget_series(7)));
  ASSERT_TRUE(w.add_series(widget_series(3)));
  ASSERT_TRUE(w.add_series(widget_series(9)));
  // Adding an id that exists replaces the series: 7 stays in front of 3 and 9 but now has one
  // point. It counts as a change like the others, hence v0 + 4.
  ASSERT_TRUE(w.add_series(widget_series(7, {{5, 5}})));
  EXPECT_EQ(order(w), (std::vector<std::uint64_t>{7, 3, 9}));
  EXPECT_EQ(w.series.find(7)->points.size(), 1u);
  EXPECT_EQ(w.data_version, v0 + 4);
}

TEST(PlotWidgetSeries, RemoveAndVisibility) {
  auto w = PlotWidget::create();
  ASSERT_TRUE(w.add_series(widget_series(1)));
  auto v = w.data_version;
  EXPECT_EQ(w.remove_series(42).error(), (PlotError{PlotError::Kind::SeriesNotFound, 42}));
  EXPECT_EQ(w.data_version, v);

  // Hiding and showing each raise the version, so a pair of toggles that restores the visibility
  // still adds 2.
  w.update(msg::ToggleVisibility{1});
  EXPECT_TRUE(w.hidden.contains(1));
  w.update(msg::ToggleVisibility{1});
  EXPECT_FALSE(w.hidden.contains(1));
  EXPECT_EQ(w.data_version, v + 2);
  w.update(msg::ToggleVisibility{99});  // names nothing
  EXPECT_EQ(w.data_version, v + 2);

  // A removed hidden series comes back visible.
  w.update(msg::ToggleVisibility{1});
  ASSERT_TRUE(w.remove_series(1));
  ASSERT_TRUE(w.add_series(widget_series(1)));
  EXPECT_FALSE(w.hidden.contains(1));
}

TEST(PlotWidgetSeries, ReplaceSwapsPointsAndSetLabelEmpties) {
  auto w = PlotWidgetBuilder().build().value();
  PlotSeries s = widget_series(1);
  // One colour per point is needed for add_series to accept the series; the replacement below then
  // leaves the colour list shorter than the points.
  s.point_colors = std::vector<Color>(3, Color{1, 0, 0, 1});
  ASSERT_TRUE(w.add_series(s));
  std::vector<Point> mine{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  // The points are exchanged through the caller's vector, so mine holds the series' former three
  // points afterwards.
  ASSERT_TRUE(plot_series_replace(w, 1, mine, Color{0, 1, 0, 1}, "Speed"));
  EXPECT_EQ(mine.size(), 3u);  // the old list comes back
  EXPECT_EQ(w.series.find(1)->points.size(), 5u);
  EXPECT_EQ(w.series.find(1)->label, "Speed");
  EXPECT_EQ(plot_series_replace(w, 2, mine, {}, "x").error().kind, PlotError::Kind::SeriesNotFound);

  // Five points and three colours: hovering the fifth point takes the series colour.
  w.camera = camera_400x200();
  w.update(Interaction::of(InteractionKind::hover(1, 4)));
  ASSERT_EQ(w.hovered.size(), 1u);
  EXPECT_EQ(w.hovered.begin()->second.color, (Color{0, 1, 0, 1}));

  // Setting a label this way also drops the points, so a caller who wants to keep them must not
  // use it just to rename.
  ASSERT_TRUE(plot_series_set_label(w, 1, "Torque"));
  EXPECT_TRUE(w.series.find(1)->points.empty());
  EXPECT_EQ(w.series.find(1)->label, "Torque");
}

TEST(PlotWidgetUpdate, HoverAndPickRules) {
  auto w = PlotWidgetBuilder().with_series({widget_series(1)}).build().value();
  Interaction cam;
  cam.camera = camera_400x200();
  w.update(cam);

  // Without a pick formatter a toggle on a hovered point only clears the hover.
  w.update(Interaction::of(InteractionKind::hover(1, 1)));
  ASSERT_EQ(w.hovered.size(), 1u);
  w.update(Interaction::of(InteractionKind::toggle_pick(1, 1)));
  EXPECT_TRUE(w.hovered.empty());
  EXPECT_TRUE(w.picked.empty());

  // With a formatter that returns text the same toggle makes a pick, which takes the point out of
  // the hovered set.
  w.pick_formatter = share<std::optional<std::string>(const HoverContext&)>(
      [](const HoverContext& c) -> std::optional<std::string> { return "picked " + std::to_string(c.index); });
  w.update(Interaction::of(InteractionKind::hover(1, 1)));
  w.update(Interaction::of(InteractionKind::toggle_pick(1, 1)));
  ASSERT_EQ(w.picked.size(), 1u);
  EXPECT_TRUE(w.hovered.empty());
  w.update(Interaction::of(InteractionKind::hover(1, 1)));  // picked: never hovered too
  EXPECT_TRUE(w.hovered.empty());

  // Point (1, 1) in the view centred (1, 2) ± (2, 4) on 400 x 200: screen (200, 125).
  const auto& h = w.picked.begin()->second;
  EXPECT_EQ(h.label, "picked 1");
  ASSERT_TRUE(h.screen);
  EXPECT_FLOAT_EQ(h.screen->first, 200);
  // The point is 1 below the centre and the half height is 4, so it sits a quarter of the half
  // height down: 100 + 0.25 * 100 = 125. Screen y grows downwards.
  EXPECT_FLOAT_EQ(h.screen->second, 125);

  // A camera that leaves the point outside clears its screen position.
  Interaction moved;
  moved.camera = camera_400x200();
  // The view now spans x from 98 to 102, so x = 1 is outside. The pick itself stays and loses its
  // screen position.
  moved.camera->cx = 100;
  w.update(moved);
  EXPECT_FALSE(w.picked.begin()->second.screen);

  w.update(Interaction::of(InteractionKind{InteractionKind::Kind::ClearPicks}));
  EXPECT_TRUE(w.picked.empty());
  // Missing series and out-of-range indices are ignored.
  w.update(Interaction::of(InteractionKind::hover(1, 3)));
  w.update(Interaction::of(InteractionKind::hover(5, 0)));
  EXPECT_TRUE(w.hovered.empty());
}

TEST(PlotWidgetUpdate, ReadoutTicksAndToggles) {
  auto w = PlotWidget::create();
  // One message can carry several independent parts, here a readout and x ticks without a camera.
  Interaction in;
  in.readout = CursorReadout{"1, 2", 1, 2};
  in.x_ticks = std::vector<PositionedTick>{{{0, 1, 0}, 3.0f}};
  w.update(in);
  EXPECT_EQ(w.cursor_readout->text, "1, 2");
  EXPECT_EQ(w.x_ticks.size(), 1u);
  Interaction clear;
  clear.clear_readout = true;
  w.update(clear);
  EXPECT_FALSE(w.cursor_readout);
  w.update(msg::ToggleLegend{});
  w.update(msg::ToggleControls{});
  EXPECT_TRUE(w.legend_collapsed);
  EXPECT_TRUE(w.controls_expanded);
}

TEST(PlotWidgetStyle, RefreshCachesTheCallbacksStyle) {
  auto w = PlotWidgetBuilder()
               .with_style(std::make_shared<const std::function<PlotStyle(const Theme&)>>([](const Theme& t) {
                 PlotStyle s = default_style(t);
                 s.tick_label_color = t.dark ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1};
                 return s;
               }))
               .build()
               .value();
  Theme dark;
  dark.dark = true;
  // The refresh runs the callback with the theme and keeps the result; style() takes no theme and
  // returns what the last refresh stored.
  EXPECT_EQ(w.refresh_style(dark).tick_label_color, (Color{1, 1, 1, 1}));
  EXPECT_EQ(w.style().tick_label_color, (Color{1, 1, 1, 1}));
  PlotWidget copy = w;  // copies take a snapshot of the cache
  EXPECT_EQ(copy.style(), w.style());
}

TEST(DefaultHoverFormatter, LabelsAndPercentages) {
  HighlightedPoint p;
  p.point = {1.5, 2};
  EXPECT_EQ(default_hover_formatter("Speed", p), "Speed\nx: 1.50, y: 2.00");
  EXPECT_EQ(default_hover_formatter("", p), "x: 1.50, y: 2.00");
  p.point = {0.25, -0.5};
  // The transform belongs to the x axis alone: 0.25 becomes a percentage with one decimal, while y
  // keeps its plain two decimals.
  p.x_transform = ValueTransform::identity().relative();
  EXPECT_EQ(default_hover_formatter("", p), "x: 25.0%, y: -0.50");
}
