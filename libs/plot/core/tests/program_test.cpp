/*
 * Drives program::update with made-up events, cursor positions and clock values, and checks the
 * camera, the published messages and the redraw requests. The widget holds the data, while
 * PlotState keeps the camera and the gestures from one event to the next, so the order of press,
 * move and release matters. When an update publishes an Interaction, the test rig hands it back to
 * the widget, and the next event then sees the resulting hovers and picks. Picks on large series
 * go through a fake channel that records the requests and returns whatever answer a test has put
 * in it.
 */
#include "plot/program.hpp"

#include <gtest/gtest.h>

using namespace plot;
using namespace std::chrono_literals;
using EK = Event::Kind;

namespace {

struct XY {
  float x, y;
};

// Stands in for GPU picking. A test places an answer in result, and taking it empties the slot, so
// one answer reaches one update.
struct FakePicks : PickChannel {
  std::vector<PickRequest> requests;
  std::optional<PickResult> result;
  void request_pick(std::uint64_t, const PickRequest& r) override { requests.push_back(r); }
  std::optional<PickResult> take_pick_result(std::uint64_t) override { return std::exchange(result, std::nullopt); }
};

PlotSeries markers(std::uint64_t id, std::vector<Point> pts, float size = 10) {
  PlotSeries s;
  s.id = id;
  s.points = std::move(pts);
  s.marker_style = MarkerStyle{MarkerSize::pixels(size), 0};
  s.pickable = true;
  return s;
}

// A 400 x 200 plot showing x in [-2, 2] and y in [-1, 1]: 100 pixels per unit, (0, 0) at (200, 100).
PlotCamera view() {
  PlotCamera c;
  c.hw = 2;
  c.hh = 1;
  c.bounds = {0, 0, 400, 200};
  return c;
}

// Holds everything one update needs, with the cursor starting at the centre of the plot, which is
// data point (0, 0). Time stands still unless a test advances now.
struct Rig {
  PlotWidget w;
  PlotState st = PlotState::create();
  FakePicks picks;
  Instant now = Instant{} + 100s;
  Bounds bounds{0, 0, 400, 200};
  Cursor cursor = Cursor::at(200, 100);
  std::vector<Interaction> published;

  explicit Rig(std::vector<PlotSeries> series = {}) {
    w = PlotWidgetBuilder().with_series(std::move(series)).build().value();
    // The camera must be in place before the first update, because a widget without one is
    // autoscaled to its data. The event sent next makes the state adopt this camera before the
    // test's own events arrive.
    w.camera = view();
    send(Event::of(EK::Other));
  }
  // Runs one update and applies its message to the widget at once, as the application's loop
  // would. The message is recorded first, and std::get throws if it is something other than an
  // Interaction.
  UpdateResult send(const Event& ev) {
    auto r = program::update(w, st, ev, bounds, cursor, now, picks);
    if (r.publish) {
      published.push_back(std::get<Interaction>(*r.publish));
      w.update(*r.publish);
    }
    return r;
  }
  // The cursor is set before the event is sent, because the event carries no position and the
  // update reads it from the cursor.
  UpdateResult move(float x, float y) {
    cursor = Cursor::at(x, y);
    return send(Event::of(EK::CursorMoved));
  }
  UpdateResult press(MouseButton b, float x, float y) {
    cursor = Cursor::at(x, y);
    return send(Event::press(b));
  }
  UpdateResult release(MouseButton b, float x, float y) {
    cursor = Cursor::at(x, y);
    return send(Event::release(b));
  }
  // Needs at least one published message, since back() on an empty vector is undefined.
  const Interaction& last() const { return published.back(); }
  // Centre and half extents as one tuple, so that two views can be compared exactly. The render
  // origin is left out.
  std::tuple<double, double, double, double> cam() const {
    return {st.camera.cx, st.camera.cy, st.camera.hw, st.camera.hh};
  }
};

}  // namespace

TEST(PlotHover, PixelMarkerReachesItsRadiusPlusThePickRadius) {
  // The two offsets enclose a reach of 13 pixels for a marker of size 10, tested on either side of
  // the edge rather than on it, where float rounding could decide.
  for (auto [dx, hovers] : {std::pair{12.9f, true}, std::pair{13.1f, false}}) {
    Rig rig({markers(1, {{0, 0}})});
    rig.move(200 + dx, 100);
    EXPECT_EQ(rig.st.hovered.has_value(), hovers) << dx;
    EXPECT_EQ(rig.w.hovered.size(), hovers ? 1u : 0u);
  }
}

TEST(PlotHover, TieGoesToTheEarlierPointAndLeavingClears) {
  // The points lie at screen x 190 and 210, both 10 pixels from the cursor at 200, so nothing but
  // the order of the series decides.
  Rig rig({markers(1, {{-0.1, 0}}), markers(2, {{0.1, 0}})});
  rig.move(200, 100);
  EXPECT_EQ(rig.last().kind, InteractionKind::hover(1, 0));
  EXPECT_EQ(rig.w.hovered.begin()->second.label, "x: -0.10, y: 0.00");

  rig.move(390, 10);  // inside, nothing near
  EXPECT_EQ(rig.last().kind.kind, InteractionKind::Kind::ClearHover);
  rig.move(200, 100);
  rig.move(500, 100);  // off the plot: cleared, and the readout too
  EXPECT_EQ(rig.last().kind.kind, InteractionKind::Kind::ClearHover);
  EXPECT_TRUE(rig.last().clear_readout);
  EXPECT_TRUE(rig.w.hovered.empty());
}

TEST(PlotHover, WorldMarkerHoversAroundItsCentre) {
  PlotSeries s = markers(1, {{0, 0}});
  s.marker_style->size = MarkerSize::world(0.2);  // centre (0.1, 0.1): screen (210, 90)
  Rig rig({s});
  rig.move(210, 90);
  EXPECT_TRUE(rig.st.hovered);
}

TEST(PlotHover, CpuBelowFiveThousandPointsGpuFromThere) {
  auto many = [](std::size_t n) {
    // Point (1.9, 0.9) is at screen (390, 10). A hover near the centre can therefore come only
    // from the fake's answer and not from a search by distance.
    std::vector<Point> pts(n, Point{1.9, 0.9});  // far from the cursor
    return markers(1, std::move(pts));
  };
  Rig cpu({many(4999)});
  cpu.move(200, 100);
  EXPECT_TRUE(cpu.picks.requests.empty());

  Rig gpu({many(5000)});
  gpu.picks.requests.clear();  // the adoption asked for the cursor's last place
  EXPECT_TRUE(gpu.move(200, 100).publish);  // the readout
  ASSERT_EQ(gpu.picks.requests.size(), 1u);
  // The sequence number ties an answer to its request; the test has to repeat it for the answer to
  // be accepted.
  const auto seq = gpu.picks.requests[0].seq;
  EXPECT_EQ(gpu.picks.requests[0].x, 200);
  EXPECT_TRUE(gpu.send(Event::of(EK::Other)).redraw);  // waiting for the answer
  EXPECT_TRUE(gpu.send(Event::of(EK::Other)).redraw);
  gpu.picks.result = PickResult{true, 1, 17, seq};
  // Answers are collected during any ordinary update, so an event without cursor motion is enough
  // to publish the hover.
  auto r = gpu.send(Event::of(EK::Other));
  ASSERT_TRUE(r.publish);
  EXPECT_EQ(gpu.last().kind, InteractionKind::hover(1, 17));
  gpu.send(Event::of(EK::Other));  // draws the new highlight
  EXPECT_FALSE(gpu.send(Event::of(EK::Other)).redraw);
  // A stale answer is dropped.
  gpu.picks.result = PickResult{true, 1, 3, seq};
  EXPECT_FALSE(gpu.send(Event::of(EK::Other)).publish);
}

TEST(PlotHover, GpuClickPickArrivesLater) {
  std::vector<Point> pts(6000, Point{1.9, 0.9});
  PlotSeries line;
  line.id = 4;
  line.points = pts;
  line.line_style = LineStyle{};
  line.pickable = true;
  Rig rig({line});
  // With hovering off, the click below is the single source of pick requests. Otherwise the
  // cursor's own request would be counted too.
  rig.w.hover_enabled = false;
  rig.picks.requests.clear();
  rig.press(MouseButton::left(), 200, 100);
  rig.release(MouseButton::left(), 200, 100);
  ASSERT_EQ(rig.picks.requests.size(), 1u);
  // The release only notes which answer it waits for; the toggle is published when an answer with
  // this number arrives.
  EXPECT_EQ(rig.st.pending_click_pick, rig.picks.requests[0].seq);
  rig.picks.result = PickResult{true, 4, 5999, rig.picks.requests[0].seq};
  rig.send(Event::of(EK::Other));
  EXPECT_EQ(rig.last().kind, InteractionKind::toggle_pick(4, 5999));
}

TEST(PlotReadout, ThrottledToOncePerThirtyThreeMilliseconds) {
  Rig rig;
  // (300, 50) is 100 pixels right of the centre and 50 above it, which reads as (1, 0.5).
  rig.move(300, 50);
  ASSERT_TRUE(rig.last().readout);
  EXPECT_EQ(rig.last().readout->text, "1.0000, 0.5000");
  const auto published = rig.published.size();
  rig.now += 10ms;
  rig.move(100, 150);
  rig.now += 10ms;
  rig.move(200, 100);
  for (std::size_t i = published; i < rig.published.size(); ++i) EXPECT_FALSE(rig.published[i].readout);
  rig.now += 12ms;  // 32 ms after the publication
  rig.send(Event::of(EK::Other));
  EXPECT_EQ(rig.w.cursor_readout->text, "1.0000, 0.5000");
  // At 33 ms the held-back readout goes out without another cursor move, and it shows the latest
  // place, (200, 100), not the skipped one in between.
  rig.now += 1ms;
  rig.send(Event::of(EK::Other));
  EXPECT_EQ(rig.w.cursor_readout->text, "0.0000, 0.0000");
}

TEST(PlotInput, DoubleClickGuardAt350Milliseconds) {
  // The limit is exclusive: 349 ms still makes a double click, while 350 ms makes two single
  // clicks.
  for (auto [gap, autoscales] : {std::pair{349ms, true}, std::pair{350ms, false}}) {
    Rig rig({markers(1, {{0, 0}, {4, 3}})});
    rig.press(MouseButton::left(), 200, 100);
    rig.release(MouseButton::left(), 200, 100);
    rig.now += gap;
    rig.press(MouseButton::left(), 200, 100);
    // A second press that autoscales must not start a pan too, or the moves below would shift the
    // new view.
    EXPECT_EQ(rig.st.drag_pan.active, !autoscales);
    // Ten pixels away and back. In the slow case this pans the view and undoes it, and the release
    // at the starting place still counts as a click.
    rig.move(210, 100);
    rig.move(200, 100);
    rig.release(MouseButton::left(), 200, 100);
    if (autoscales) {
      EXPECT_DOUBLE_EQ(rig.st.camera.cx, 2.0);  // the data's centre
      // The x data spans 0 to 4, so the half width is 2 plus a margin of 5 percent.
      EXPECT_DOUBLE_EQ(rig.st.camera.hw, 2.1);
    } else {
      EXPECT_EQ(rig.st.camera.cx, 0.0);  // panned away and back
      EXPECT_EQ(rig.last().kind, InteractionKind::toggle_pick(1, 0));
    }
  }
}

TEST(PlotInput, BoxZoomBeyondTheClickTolerance) {
  Rig small;
  small.press(MouseButton::right(), 100, 100);
  // Three pixels mark the box as moved but stay within the click tolerance, so the release leaves
  // the view alone.
  small.move(103, 100);
  EXPECT_TRUE(small.st.box_zoom.moved);
  small.release(MouseButton::right(), 103, 100);
  EXPECT_EQ(small.cam(), (std::tuple{0.0, 0.0, 2.0, 1.0}));
  EXPECT_FALSE(small.st.box_zoom.active);

  std::optional<std::tuple<double, double, double, double>> first;
  // The same two corners dragged in both directions. They are (-1, 0.5) and (0, -0.5) in data
  // units, a box of 1 by 1 centred on (-0.5, 0).
  for (auto [a, b] : {std::pair{XY{100, 50}, XY{200, 150}}, std::pair{XY{200, 150}, XY{100, 50}}}) {
    Rig rig;
    rig.press(MouseButton::right(), a.x, a.y);
    rig.move(b.x, b.y);
    rig.release(MouseButton::right(), b.x, b.y);
    auto [cx, cy, hw, hh] = rig.cam();
    EXPECT_DOUBLE_EQ(cx, -0.5);
    EXPECT_DOUBLE_EQ(cy, 0.0);
    // The box's full extent grows by 2 percent before it is halved: 1.02 * 0.5 = 0.51.
    EXPECT_DOUBLE_EQ(hw, (1 * 0.02 + 1) * 0.5);
    EXPECT_DOUBLE_EQ(hh, (1 * 0.02 + 1) * 0.5);
    if (first) {
      // Compared exactly, so the corners must be put in order before any arithmetic that could
      // round differently.
      EXPECT_EQ(*first, rig.cam());
    }
    first = rig.cam();
  }
}

TEST(PlotInput, WheelPansOrZoomsByModifier) {
  auto wheel = [](std::uint32_t mods, float dx, float dy) {
    Rig rig;
    rig.cursor = Cursor::at(300, 50);
    // The modifiers come as an event of their own and are remembered in the state, so this has to
    // precede the wheel event.
    rig.send(Event::modifiers_changed(Modifiers{mods}));
    auto r = rig.send(Event::wheel(dx, dy));
    return std::pair{rig.cam(), r.redraw || r.publish};
  };
  const auto ctrl = Modifiers::kCtrl, shift = Modifiers::kShift;
  auto [z120, _a] = wheel(ctrl, 0, 120);
  auto [z1, _b] = wheel(ctrl, 0, 1);
  // Only the sign of the wheel movement counts for a zoom; 120 and 1 give the same single step.
  EXPECT_EQ(z120, z1);
  // The half width shrinks from 2 to 1.9. The cursor is halfway from the centre to the right edge,
  // so the centre has to move to 1 - 0.5 * 1.9 = 0.05.
  EXPECT_DOUBLE_EQ(std::get<2>(z120), 2 * 0.95);
  // The world point under the cursor (1, 0.5) stays there.
  EXPECT_DOUBLE_EQ(std::get<0>(z120) + 0.5 * std::get<2>(z120), 1.0);
  // Without vertical movement the horizontal one is used, and a positive value zooms out.
  EXPECT_DOUBLE_EQ(std::get<2>(wheel(ctrl, 3, 0).first), 2 * 1.05);
  EXPECT_EQ(wheel(ctrl | shift, 0, 120).first, z120);  // Ctrl fallback
  // Shift alone neither pans nor zooms, and it asks for no redraw and publishes nothing.
  auto [s, redrew] = wheel(shift, 0, 120);
  EXPECT_EQ(s, (std::tuple{0.0, 0.0, 2.0, 1.0}));
  EXPECT_FALSE(redrew);
  auto [pan, _c] = wheel(0, 0, 120);
  EXPECT_DOUBLE_EQ(std::get<1>(pan), 1.2);  // 120 pixels of 100 per unit
}

TEST(PlotInput, MiddleDragReportsSelectionPhases) {
  Rig rig;
  rig.press(MouseButton::middle(), 300, 50);
  ASSERT_TRUE(rig.last().selection);
  EXPECT_EQ(rig.last().selection, (SelectionEvent{SelectionEvent::Phase::Start, MouseButton::middle(), 1.0, 0.5}));
  rig.move(100, 150);
  EXPECT_EQ(rig.last().selection, (SelectionEvent{SelectionEvent::Phase::Move, MouseButton::middle(), -1.0, -0.5}));
  rig.release(MouseButton::middle(), 200, 100);
  EXPECT_EQ(rig.last().selection, (SelectionEvent{SelectionEvent::Phase::End, MouseButton::middle(), 0.0, 0.0}));

  // A position that maps to no data value reports nothing.
  Rig log;
  // The scale is set on both the widget and the state, so the two already agree when the press
  // arrives.
  log.w.x_scale = AxisScale::log(10);
  log.st.x_scale = log.w.x_scale;
  log.st.camera.cx = 400;  // 10^400 overflows
  const auto before = log.published.size();
  log.press(MouseButton::middle(), 300, 50);
  // The drag is under way even though its start could not be reported.
  EXPECT_TRUE(log.st.selection.active);
  for (std::size_t i = before; i < log.published.size(); ++i) EXPECT_FALSE(log.published[i].selection);
}

TEST(PlotInput, ArrowKeysPanByTenPercent) {
  struct Case {
    const char* key;
    double cx, cy;
  };
  // The step is a tenth of the full visible extent: 0.1 * 4 = 0.4 across and 0.1 * 2 = 0.2 up or
  // down.
  for (const Case c : {Case{"ArrowLeft", -0.4, 0}, Case{"ArrowRight", 0.4, 0}, Case{"ArrowUp", 0, 0.2},
                       Case{"ArrowDown", 0, -0.2}}) {
    Rig rig;
    rig.send(Event::key_press(Key::named(c.key)));
    EXPECT_DOUBLE_EQ(rig.st.camera.cx, c.cx) << c.key;
    EXPECT_DOUBLE_EQ(rig.st.camera.cy, c.cy) << c.key;
  }
  // Keys act only while the cursor is over the plot; x = 500 is past its right edge at 400.
  Rig outside;
  outside.cursor = Cursor::at(500, 100);
  outside.send(Event::key_press(Key::named("ArrowLeft")));
  EXPECT_EQ(outside.st.camera.cx, 0);
}

// New data autoscales around the render origin while the view stays within a half extent of it, so
// that a scrolling plot's geometry relative to it stays the same; past that the origin follows.
TEST(PlotUpdate, NewDataKeepsTheOriginUntilTheViewDriftsAway) {
  auto w =
      PlotWidgetBuilder().with_series({markers(1, {{0, 0}, {10, 5}})}).with_autoscale_on_update(true).build().value();
  PlotState st = PlotState::create();
  FakePicks picks;
  auto update = [&] {
    auto r = program::update(w, st, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
    if (r.publish) w.update(*r.publish);
  };
  update();
  ASSERT_EQ(st.camera.ox, 5);
  // The shifts count from the first data, not from each other. The view's centre goes to 6, 7 and
  // 14, with a half width of about 5.25: distances 1 and 2 keep the origin at 5, while 9 moves it
  // to 14.
  for (auto [shift, origin] : {std::pair{1.0, 5.0}, std::pair{2.0, 5.0}, std::pair{9.0, 14.0}}) {
    ASSERT_TRUE(plot_series_set_points(w, 1, std::vector<Point>{{shift, 0}, {10 + shift, 5}}, {}, ""));
    update();
    EXPECT_EQ(st.camera.cx, 5 + shift);
    EXPECT_EQ(st.camera.ox, origin) << shift;
  }
}

TEST(PlotUpdate, AdoptionRangesAndLinks) {
  // A fresh widget without a camera autoscales and reports both tick lists.
  auto w = PlotWidgetBuilder().with_series({markers(1, {{0, 0}, {10, 5}})}).build().value();
  PlotState st = PlotState::create();
  FakePicks picks;
  auto r = program::update(w, st, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
  ASSERT_TRUE(r.publish);
  const auto& m = std::get<Interaction>(*r.publish);
  EXPECT_TRUE(m.x_ticks && m.y_ticks && m.camera);
  EXPECT_DOUBLE_EQ(st.camera.cx, 5);
  w.update(*r.publish);

  // A range written directly is applied on the next update, keeping the origin.
  w.x_range = std::pair{3.5, 5.5};
  r = program::update(w, st, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
  EXPECT_DOUBLE_EQ(st.camera.cx, 4.5);
  EXPECT_EQ(st.camera.ox, 5);

  // A linked plot follows a pan of the other on its next update.
  auto link = std::make_shared<AxisLink>();
  auto a = PlotWidgetBuilder().with_x_link(link).build().value();
  auto b = PlotWidgetBuilder().with_x_link(link).build().value();
  PlotState sa = PlotState::create(), sb = PlotState::create();
  program::update(a, sa, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
  program::update(b, sb, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
  // Read after both plots have had their first update, so that link changes made while they start
  // up are not counted as part of the pan.
  const auto n = link->version();
  // The cursor is placed inside the plot because the arrow key would be ignored otherwise.
  program::update(a, sa, Event::key_press(Key::named("ArrowRight")), {0, 0, 400, 200}, Cursor::at(10, 10),
                  Instant{}, picks);
  EXPECT_EQ(link->version(), n + 1);
  program::update(b, sb, Event::of(EK::Other), {0, 0, 400, 200}, Cursor::unavailable(), Instant{}, picks);
  // Compared exactly: the second plot takes over the shared range without drifting from the first.
  EXPECT_EQ(sb.camera.cx, sa.camera.cx);
}
