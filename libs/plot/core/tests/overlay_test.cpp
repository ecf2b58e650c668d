/*
 * Checks which items a plot's overlay layout holds, where they sit and when its key changes. The
 * tests build a widget, set its fields or send it messages, then pass it with its style, a view
 * size and a text measurer to layout_overlay. The result is searched by role and index. It is a
 * snapshot: after a change to the widget the tests lay it out again before looking at the effect.
 * The measurer is a plain formula, so expected positions can be worked out by hand and do not
 * depend on a font.
 */
#include "plot/overlay.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace plot;
using Role = OverlayItem::Role;

namespace {

// Seven pixels per byte at size 12, scaled with the size; line height 1.3.
std::pair<float, float> measure(const std::string& s, float size) {
  // Bytes are counted, not glyphs: "Speed" is 35 wide at size 12, while "▶ Legend" counts 10 bytes
  // and is 70 wide, because the arrow takes three bytes in UTF-8.
  return {static_cast<float>(s.size()) * 7.0f * size / 12.0f, size * kLineHeight};
}

// A null label leaves the series' default label untouched, while "" assigns an empty one, so a
// test can cover both ways of having no label.
PlotSeries labelled(std::uint64_t id, const char* label, Color c) {
  PlotSeries s;
  s.id = id;
  if (label) s.label = label;
  s.points = {{0, 0}, {1, 1}, {2, 2}};
  s.color = c;
  s.line_style = LineStyle{};
  s.pickable = true;
  return s;
}

// Probes index 0, 1, 2 and so on until find returns null, so n ends as the number of items with
// that role.
std::size_t count(const OverlayLayout& l, Role r) {
  std::size_t n = 0;
  while (l.find(r, n)) ++n;
  return n;
}

// Puts the first point of series 1 at (point_x, 0) and hovers it. The order matters: the camera
// comes first because the hover's screen position depends on it, and the point is moved before the
// hover message so that the hover sees its new place.
PlotWidget hovered_widget(float point_x) {
  auto w = PlotWidgetBuilder().with_series({labelled(1, "Speed", {1, 0, 0, 1})}).build().value();
  Interaction cam;
  cam.camera = PlotCamera{};
  cam.camera->cx = 0;
  cam.camera->hw = 1;
  cam.camera->cy = 0;
  cam.camera->hh = 1;
  cam.camera->bounds = {0, 0, 590, 390};  // the plot area of a 600 x 400 layout
  w.update(cam);
  w.series.find(1)->points[0] = {point_x, 0};
  w.update(Interaction::of(InteractionKind::hover(1, 0)));
  return w;
}

}  // namespace

TEST(OverlayLayout, NoLabelledSeriesMeansNoLegendAndNoHint) {
  auto w = PlotWidgetBuilder().with_series({labelled(1, nullptr, {}), labelled(2, "", {})}).build().value();
  // The help is opened so that the layout has something to show: the missing legend is then not
  // just an empty layout.
  w.controls_expanded = true;
  auto l = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(count(l, Role::LegendBox), 0u);
  EXPECT_EQ(count(l, Role::LegendHeader), 0u);
  EXPECT_EQ(l.find(Role::HelpTitle)->text, "Controls");
  EXPECT_EQ(count(l, Role::HelpLine), 11u);
}

TEST(OverlayLayout, HiddenSeriesTurnsGreyKeepsItsRowAndLosesPointLabels) {
  auto w = hovered_widget(0);
  // The second series stays visible, which shows that hiding the first neither removes its row nor
  // shifts the indices: Speed stays at 0 and Torque at 1.
  ASSERT_TRUE(w.add_series(labelled(2, "Torque", {0, 0, 1, 1})));
  auto before = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(count(before, Role::PointLabel), 1u);
  EXPECT_EQ(before.find(Role::LegendSwatch, 0)->color, (Color{1, 0, 0, 1}));

  w.update(msg::ToggleVisibility{1});
  auto l = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(count(l, Role::PointLabel), 0u);
  ASSERT_EQ(count(l, Role::LegendSwatch), 2u);
  EXPECT_EQ(l.find(Role::LegendSwatch, 0)->color, kHiddenGrey);
  EXPECT_EQ(l.find(Role::LegendLabel, 0)->color, kHiddenGrey);
  EXPECT_EQ(l.find(Role::LegendLabel, 0)->text, "Speed");
  EXPECT_EQ(l.find(Role::LegendSwatch, 1)->color, (Color{0, 0, 1, 1}));
  // The greyed swatch still carries the toggle message, so a click on it can bring the series
  // back.
  EXPECT_EQ(l.find(Role::LegendSwatch, 0)->on_click, PlotMessage{msg::ToggleVisibility{1}});
}

TEST(OverlayLayout, PointLabelFlipsLeftBeyondEightyPercent) {
  // Data x in [-1, 1] over 590 px: 0.5 is at 75 %, 0.7 at 85 %.
  for (auto [x, flips] : {std::pair{0.5f, false}, std::pair{0.7f, true}}) {
    auto w = hovered_widget(x);
    auto l = layout_overlay(w, w.style(), 600, 400, measure);
    const auto* label = l.find(Role::PointLabel);
    ASSERT_NE(label, nullptr);
    // The hover's screen position is relative to the plot area, so the area's left edge is added
    // to compare it with label rectangles. For x = 0.5 the position is 0.75 * 590 = 442.5, below
    // the 80 % mark at 472; for 0.7 it is 501.5, beyond it.
    const float sx = l.plot_bounds.x + w.hovered.begin()->second.screen->first;
    if (flips) EXPECT_FLOAT_EQ(label->rect.right(), sx - 8);
    else EXPECT_FLOAT_EQ(label->rect.x, sx + 8);
  }
}

TEST(OverlayLayout, ControlsHiddenKeepsTheReadout) {
  auto w = PlotWidgetBuilder().with_controls_shown(false).build().value();
  w.cursor_readout = CursorReadout{"1.0000, 2.0000", 1, 2};
  auto l = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(count(l, Role::HelpButton), 0u);
  const auto* r = l.find(Role::ReadoutBox);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->text, "1.0000, 2.0000");
  EXPECT_FLOAT_EQ(r->rect.right(), 600 - 3 - 4);  // frame padding, then 4 px from the edge
  EXPECT_FLOAT_EQ(r->rect.y, 3 + 4);

  // With the controls back, the help button takes the right-hand place and the readout must move
  // left to make room.
  w.controls_shown = true;
  auto with = layout_overlay(w, w.style(), 600, 400, measure);
  const auto* b = with.find(Role::HelpButton);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text, "?");
  EXPECT_GT(b->rect.x, with.find(Role::ReadoutBox)->rect.right());  // readout first
}

TEST(OverlayLayout, AxisTitlesShapeThePlotArea) {
  auto w = PlotWidgetBuilder().with_y_label("Value").build().value();
  auto l = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(count(l, Role::AxisTitleX), 0u);
  const auto* y = l.find(Role::AxisTitleY);
  ASSERT_NE(y, nullptr);
  EXPECT_FLOAT_EQ(y->rect.x, 3);
  // The title's width and a 2 px gap push the plot area right. With no x title the bottom gives up
  // only the frame padding and the gap, ending at 395.
  EXPECT_FLOAT_EQ(l.plot_bounds.x, 3 + y->rect.w + 2);
  EXPECT_FLOAT_EQ(l.plot_bounds.bottom(), 400 - 3 - 2);

  w.x_label = "Time";
  auto both = layout_overlay(w, w.style(), 600, 400, measure);
  const auto* x = both.find(Role::AxisTitleX);
  ASSERT_NE(x, nullptr);
  EXPECT_FLOAT_EQ(both.plot_bounds.bottom() + 2, x->rect.y);
}

TEST(OverlayLayout, CollapsedLegendAndTickLabels) {
  auto w = PlotWidgetBuilder().with_series({labelled(1, "Speed", {})}).with_y_tick_labels(false).build().value();
  w.x_ticks = {{{0.5, 0.5, 2}, 100.0f}};
  // A y tick is present, so the missing y labels below come from the removed formatter and not
  // from a lack of ticks.
  w.y_ticks = {{{1.0, 0.5, 0}, 50.0f}};
  w.legend_collapsed = true;
  auto l = layout_overlay(w, w.style(), 600, 400, measure);
  EXPECT_EQ(l.find(Role::LegendHeader)->text, "▶ Legend");
  EXPECT_EQ(count(l, Role::LegendSwatch), 0u);
  const auto* t = l.find(Role::TickLabelX);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "0.5");
  EXPECT_FLOAT_EQ(t->rect.x, 3 + 100 - 2 * 3);
  EXPECT_EQ(count(l, Role::TickLabelY), 0u);  // formatter removed

  // Hiding the legend also removes the header, which collapsing alone keeps.
  w.legend_shown = false;
  EXPECT_EQ(count(layout_overlay(w, w.style(), 600, 400, measure), Role::LegendHeader), 0u);
}

TEST(OverlayLayout, TopLeftLegendStartsRightOfTheYTickLabels) {
  struct Case {
    const char* what;
    double value;       // one y tick at this value
    float legend_dx;    // legend offset x
  };
  // At size 12 the six digits measure 42 px, more than an offset of 24 but less than 200. The
  // cases thus let the label decide the legend's position in one and the offset in another.
  const Case cases[] = {{"6-digit label wider than the offset", 123456.0, 24}, {"short label", 5.0, 24},
                        {"offset wider than the label", 123456.0, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = PlotWidgetBuilder().with_series({labelled(1, "Speed", {})}).with_legend_offset(c.legend_dx, 0).build().value();
    w.y_ticks = {{{c.value, 1.0, 0}, 40.0f}};
    const auto l = layout_overlay(w, w.style(), 600, 400, measure);
    const auto* tick = l.find(Role::TickLabelY);
    const auto* box = l.find(Role::LegendBox);
    ASSERT_TRUE(tick && box);
    EXPECT_GE(box->rect.x, tick->rect.right()) << tick->text;
    EXPECT_GE(box->rect.x, tick->rect.x + c.legend_dx) << "never left of the offset";
  }
}

// The key stands for the layout: each change the layout shows changes the key, and a change of
// the data alone (which the layout does not read) keeps it.
TEST(OverlayKey, ChangesExactlyWithWhatTheLayoutShows) {
  // Starts with a hovered point, an x title and one tick per axis, so that the cases below have
  // something visible to alter or remove.
  const auto base = [] {
    auto w = hovered_widget(0.2f);
    w.x_label = "time";
    w.x_ticks = {{Tick{0.5, 1, 0}, 100}};
    w.y_ticks = {{Tick{0.25, 1, 0}, 50}};
    return w;
  };
  const PlotWidget w0 = base();
  const OverlayKey k0 = overlay_key(w0, w0.style(), 600, 400);
  const OverlayLayout l0 = layout_overlay(w0, w0.style(), 600, 400, measure);
  struct Case {
    const char* what;
    std::function<void(PlotWidget&)> change;
    float width = 600;
    bool shown = true;  ///< the layout changes with it
  } cases[] = {
      {"a wider view", [](PlotWidget&) {}, 640},
      {"an axis title", [](PlotWidget& w) { w.y_label = "speed"; }},
      {"a tick moved", [](PlotWidget& w) { w.x_ticks[0].screen = 120; }},
      {"another tick value", [](PlotWidget& w) { w.y_ticks[0].tick.value = 0.75; }},
      {"a series label", [](PlotWidget& w) { w.series.find(1)->label = "Torque"; }},
      {"a hidden series", [](PlotWidget& w) { w.hidden.insert(1); }},
      {"the legend collapsed", [](PlotWidget& w) { w.legend_collapsed = true; }},
      {"the help opened", [](PlotWidget& w) { w.controls_expanded = true; }},
      {"the readout text", [](PlotWidget& w) { w.cursor_readout = CursorReadout{"x: 1", 1, 0}; }},
      {"a tick label size", [](PlotWidget& w) { w.tick_label_size = 13; }},
      {"the hover gone", [](PlotWidget& w) { w.clear_hover(); }},
      {"the style", [](PlotWidget& w) {
         w.style_fn = share<PlotStyle(const Theme&)>([](const Theme& t) {
           PlotStyle s = default_style(t);
           // Only a colour differs here, so a key built from texts and positions alone would fail
           // this case.
           s.tick_label_color = Color{1, 0, 0, 1};
           return s;
         });
         w.refresh_style(Theme{});
       }},
      {"new points only", [](PlotWidget& w) { w.series.find(1)->points.push_back({3, 3}); }, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlotWidget w = w0;  // a copy shares the formatters, as one widget keeps its own
    c.change(w);
    const OverlayKey k = overlay_key(w, w.style(), c.width, 400);
    const OverlayLayout l = layout_overlay(w, w.style(), c.width, 400, measure);
    // Comparing the layouts checks the table's own claim about each case; the key must then agree
    // with it in both directions. A key that stayed equal while the layout changed could not stand
    // for it.
    EXPECT_EQ(l != l0, c.shown);
    EXPECT_EQ(k != k0, c.shown);
  }
}
