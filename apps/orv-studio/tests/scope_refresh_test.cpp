#include "scope/scope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "plot/plot_state.hpp"

#include "orv_common/i18n.hpp"
#include "scope/scope_page.hpp"
#include "scope/scope_style.hpp"

using namespace scope;
using namespace std::chrono_literals;
using data::DataType;

namespace {

data::PdoConfig tpdo1(std::vector<std::pair<std::uint16_t, std::uint8_t>> objects) {
  data::PdoConfig p;
  p.kind = data::PdoKind::TPDO;
  p.number = 1;
  p.enabled = true;
  for (auto [index, sub] : objects) {
    data::PdoMappingEntry e;
    e.index = index;
    e.sub_index = sub;
    e.data_type = DataType::INTEGER16;
    e.bit_length = 16;
    e.name = "Obj";
    p.mappings.push_back(e);
  }
  return p;
}

// A running scope with INTEGER16 channels (one unless told), fed one frame per call.
struct Fed {
  Scope s = Scope::create();
  std::vector<data::PdoConfig> pdos;
  Instant t0{};
  explicit Fed(std::vector<std::pair<std::uint16_t, std::uint8_t>> objects = {{0x6077, 0}})
      : pdos{tpdo1(std::move(objects))} {
    s.sync_channels(pdos);
    s.set_running(true);
  }
  void sample(double t_s, std::int16_t v) {
    const auto lo = static_cast<std::uint8_t>(v), hi = static_cast<std::uint8_t>(v >> 8);
    canopen_gateway_sdk_codec::RawCanFrame f(0x185, 8, {lo, hi, hi, lo});
    f.timestamp_us = static_cast<std::uint32_t>(t_s * 1e6);
    s.ingest_frame(f, pdos, true, t0, f.timestamp_us);
  }
};

class ScopeRefresh : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }
};

}  // namespace

TEST_F(ScopeRefresh, WithoutAPlotItTrimsAndAdvancesButPublishesNothing) {
  Fed f;
  f.s.plot.reset();
  for (int i = 0; i <= 120; ++i) f.sample(i * 0.1, 1);  // 12 s of samples
  f.s.refresh(f.t0);
  EXPECT_DOUBLE_EQ(f.s.view_end, 12.0);
  // The 10 s window keeps 2 s .. 12 s.
  EXPECT_GE(f.s.channels[0].points.front().x, 2.0 - 1e-9);
  EXPECT_EQ(f.s.channels[0].points.size(), 101u);
  f.s.refresh(f.t0 + 50ms);
  EXPECT_NEAR(f.s.view_end, 12.05, 1e-4);  // follows real time, creeping back towards the data
  EXPECT_FALSE(f.s.channels[0].series_id);
}

TEST_F(ScopeRefresh, TheEdgeRunsAtMostAQuarterSecondPastTheNewestSample) {
  Fed f;
  f.sample(0, 1);
  f.sample(1.0, 1);
  Instant t = f.t0;
  f.s.refresh(t);
  EXPECT_DOUBLE_EQ(f.s.view_end, 1.0);
  for (int i = 0; i < 40; ++i) f.s.refresh(t += 50ms);  // frames stopped
  EXPECT_NEAR(f.s.view_end, 1.25, 1e-9);
  // A lag of more than 0.1 s is caught up at once.
  f.sample(3.0, 1);
  f.s.refresh(t += 50ms);
  EXPECT_NEAR(f.s.view_end, 3.0, 1e-9);
  ASSERT_TRUE(f.s.plot->x_range);
  EXPECT_NEAR(f.s.plot->x_range->first, 0.0, 1e-9);
  EXPECT_NEAR(f.s.plot->x_range->second, 3.0, 1e-9);
}

TEST_F(ScopeRefresh, ShorterWindowsTrimAndLongerOnesDoNotRestore) {
  Fed f;
  for (int i = 0; i <= 300; ++i) f.sample(i * 0.1, 1);  // 30 s
  f.s.window_index = 3;
  f.s.refresh(f.t0);
  EXPECT_EQ(f.s.channels[0].points.size(), 301u);
  f.s.window_index = 0;  // the window choice marks the series dirty
  f.s.dirty = true;
  f.s.refresh(f.t0 + 50ms);
  EXPECT_GE(f.s.channels[0].points.front().x, 25.0);
  const auto kept = f.s.channels[0].points.size();
  f.s.window_index = 3;
  f.s.dirty = true;
  f.s.refresh(f.t0 + 100ms);
  EXPECT_EQ(f.s.channels[0].points.size(), kept);
  EXPECT_EQ(f.s.plot->series.find(*f.s.channels[0].series_id)->points.size(), kept);
}

TEST_F(ScopeRefresh, AChannelKeepsAtMostFiftyThousandPoints) {
  Fed f;
  for (int i = 0; i < 50'001; ++i) f.sample(i * 1e-4, 1);  // 5 s at 10 kHz
  f.s.refresh(f.t0);
  ASSERT_EQ(f.s.channels[0].points.size(), kMaxPoints);
  EXPECT_DOUBLE_EQ(f.s.channels[0].points.front().x, 1e-4);  // the oldest went
}

TEST_F(ScopeRefresh, SeriesCarryTheChannelColourAndLabel) {
  EXPECT_EQ(channel_color(0x6064, 3), plot::Color::rgb8(200, 94, 33));
  EXPECT_EQ(channel_color(0x60F4, 0), plot::Color::rgb8(177, 88, 200));
  EXPECT_EQ(channel_color(0x6063, 0), plot::Color::rgb8(70, 141, 35));   // palette entry 9
  EXPECT_EQ(channel_color(0x607A, 0), plot::Color::rgb8(216, 78, 63));   // entry 2: the product wraps

  ScopeChannel c;
  c.name = "Position actual value";
  c.data_type = DataType::INTEGER32;
  EXPECT_EQ(format_series_label(c), "Position actual value (I32)");
  c.last_value = 12.5;
  EXPECT_EQ(format_series_label(c), "Position actual value (I32) 12.50");

  Fed f;
  f.sample(0, -3);
  f.s.refresh(f.t0);
  const auto& series = *f.s.plot->series.find(*f.s.channels[0].series_id);
  EXPECT_EQ(series.label, "Obj (I16) -3.00");
  EXPECT_EQ(series.color, channel_color(0x6077, 0));
  EXPECT_EQ(series.points.size(), 1u);
  EXPECT_TRUE(series.pickable);
}

TEST_F(ScopeRefresh, AHiddenChannelStaysHiddenAfterAClear) {
  Fed f;
  f.sample(0, 1);
  f.s.refresh(f.t0);
  const auto id = *f.s.channels[0].series_id;
  f.s.handle_plot_message(plot::msg::ToggleVisibility{id});
  EXPECT_FALSE(f.s.channels[0].visible);
  EXPECT_TRUE(f.s.plot->hidden.contains(id));
  f.s.clear();
  f.s.refresh(f.t0 + 50ms);
  ASSERT_TRUE(f.s.channels[0].series_id);
  EXPECT_NE(*f.s.channels[0].series_id, id);  // identifiers are never reused
  EXPECT_TRUE(f.s.plot->hidden.contains(*f.s.channels[0].series_id));
}

// The page kept "Scope capturing" and the last rate through a silence and after the port closed.
TEST_F(ScopeRefresh, PageSaysWhenNoDataComesAndWhyTheCaptureStopped) {
  Fed f;
  tpdo_log::TpdoLogger log;
  f.s.fps = 299;
  f.sample(0.0, 1);  // its host instant is t0
  EXPECT_EQ(scope_page(f.s, true, true, log, f.t0 + 1900ms, std::nullopt).state_text, "Scope capturing");
  const auto quiet = scope_page(f.s, true, true, log, f.t0 + 30s, std::nullopt);
  EXPECT_EQ(quiet.state_text, "Scope capturing · no data for 30 s");
  EXPECT_EQ(quiet.fps, " 0.0 fps");
  // Started without a frame: the quiet time counts from the first refresh of the capture.
  Fed idle;
  idle.s.refresh(idle.t0 + 5s);
  EXPECT_EQ(scope_page(idle.s, true, true, log, idle.t0 + 8s, std::nullopt).state_text,
            "Scope capturing · no data for 3 s");

  f.s.set_running(false);
  EXPECT_EQ(scope_page(f.s, false, true, log, f.t0 + 31s, std::string("Serial port closed")).state_text,
            "Scope stopped: Serial port closed");
  EXPECT_EQ(scope_page(f.s, false, true, log, f.t0 + 31s, std::nullopt).state_text, "Scope stopped");
}

TEST_F(ScopeRefresh, PageRowsAndPlotStyle) {
  Fed f;
  tpdo_log::TpdoLogger log;
  auto page = scope_page(f.s, false, false, log, f.t0, std::nullopt);
  EXPECT_FALSE(page.run);  // disabled without can_run; Clear and the window choice always work
  EXPECT_EQ(page.run_text, "Run");
  EXPECT_EQ(page.fps, " last run 0.0 fps") << "a stopped capture's rate is not shown as current";
  EXPECT_EQ(page.window, "Window 10s");
  EXPECT_EQ(page.channels, "Channels 1");
  EXPECT_EQ(page.log_text, "Log to file");
  page = scope_page(f.s, true, true, log, f.t0, std::nullopt);
  EXPECT_EQ(page.run, Message{Message::ScopeStartStop{}});
  EXPECT_EQ(page.run_text, "Stop");
  EXPECT_EQ(page.state_text, "Scope capturing");
  EXPECT_EQ(window_choice_text(3), "30s");

  const auto light = scope_plot_style(false), dark = scope_plot_style(true);
  EXPECT_EQ(light.frame.background, plot::Color::rgb8(238, 234, 225));
  EXPECT_EQ(dark.frame.background, plot::Color::rgb8(15, 13, 11));
  EXPECT_EQ(dark.grid_colors[0], plot::Color::rgb8(180, 83, 31, 0.32f));
  EXPECT_EQ(dark.grid_colors[1], plot::Color::rgb8(180, 83, 31, 0.18f));
  EXPECT_EQ(dark.grid_colors[2], plot::Color::rgb8(180, 83, 31, 0.09f));
  EXPECT_EQ(light.legend.border_color, plot::Color::rgb8(180, 83, 31, 0.45f));
  EXPECT_EQ(light.point_label.background, plot::Color::rgb8(255, 254, 251, 0.94f));
}

// What the window cuts from the front reaches the plot as a scroll: the series keeps its run, and
// its place in the run counts every point cut, across refreshes that published nothing; a clear
// starts a new run.
TEST_F(ScopeRefresh, TheWindowsCutReachesThePlotAsAScroll) {
  Fed f;
  for (int i = 0; i <= 100; ++i) f.sample(i * 0.1, 1);  // 0 .. 10 s: nothing cut yet
  Instant t = f.t0;
  f.s.refresh(t);
  const auto id = *f.s.channels[0].series_id;
  const auto run = f.s.plot->series.find(id)->points_run;
  std::size_t cut = 0;
  for (int step = 1; step <= 3; ++step) {
    const std::size_t before = f.s.channels[0].points.size();
    for (int i = 1; i <= 5; ++i) f.sample(10 + (step - 1) * 0.5 + i * 0.1, static_cast<std::int16_t>(step));
    f.s.refresh(t += 500ms);
    if (step == 2) {
      f.s.dirty = false;  // a refresh without news cuts but publishes nothing
      f.s.refresh(t += 500ms);
    }
    cut += before + 5 - f.s.channels[0].points.size();
    if (step == 2) continue;
    const auto& series = *f.s.plot->series.find(id);
    EXPECT_EQ(series.points, f.s.channels[0].points);
    EXPECT_EQ(series.points_run, run);
    EXPECT_EQ(series.run_offset, cut);
  }
  EXPECT_GT(cut, 10u);
  f.s.clear();
  f.sample(20, 1);
  f.s.refresh(t += 50ms);
  const auto* again = f.s.plot->series.find(*f.s.channels[0].series_id);
  ASSERT_TRUE(again);
  EXPECT_NE(again->points_run, run);
}

namespace {

// The render data of every drawn series, as the renderers read it.
std::vector<std::pair<std::uint64_t, std::vector<plot::RenderPoint>>> drawn(const plot::PlotState& st) {
  std::vector<std::pair<std::uint64_t, std::vector<plot::RenderPoint>>> out;
  for (const auto& r : *st.series)
    out.emplace_back(r.series_id, std::vector<plot::RenderPoint>(st.points->begin() + static_cast<std::ptrdiff_t>(r.first),
                                                                 st.points->begin() + static_cast<std::ptrdiff_t>(r.first + r.count)));
  return out;
}

}  // namespace

// Each refresh hands the plot only the window's cut and the points appended since the last one;
// whatever the frames did, every series holds what a fresh copy of its channel holds, and the
// render data built frame by frame from the hand-overs is the one a fresh rebuild makes.
TEST_F(ScopeRefresh, TheHandOverMatchesAFreshCopyOfTheChannels) {
  Fed f({{0x6077, 0}, {0x6064, 0}});
  Instant t = f.t0;
  double at = 0;  // the next sample's time, seconds
  auto feed = [&](double until, double step) {
    for (; at < until - 1e-9; at += step) f.sample(at, static_cast<std::int16_t>(std::lround(at * 37) % 900));
  };
  auto refresh = [&](double dt_s = 0.05) { f.s.refresh(t += std::chrono::microseconds(std::lround(dt_s * 1e6))); };
  plot::PlotState st = plot::PlotState::create();
  std::vector<std::uint64_t> runs;
  auto check = [&](bool new_run) {
    ASSERT_TRUE(f.s.plot);
    std::vector<std::uint64_t> now;
    for (const auto& c : f.s.channels) {
      ASSERT_TRUE(c.series_id);
      const auto* series = f.s.plot->series.find(*c.series_id);
      ASSERT_TRUE(series);
      ASSERT_EQ(series->points, plot::Points(c.points));
      now.push_back(series->points_run);
    }
    if (!new_run && !runs.empty()) {
      EXPECT_EQ(now, runs) << "a scroll keeps the series' runs";
    }
    if (new_run && !runs.empty()) {
      EXPECT_NE(now, runs);
    }
    runs = now;
    st.rebuild(*f.s.plot);
    plot::PlotState fresh = plot::PlotState::create();
    fresh.rebuild(*f.s.plot);
    ASSERT_EQ(drawn(st), drawn(fresh));
    EXPECT_EQ(st.data_bounds, fresh.data_bounds);
  };

  struct Step {
    const char* what;
    std::function<void()> run;
    bool new_run = false;
  };
  const Step steps[] = {
      {"the first points make the series", [&] { feed(2, 0.01); refresh(); }, true},
      {"appended, nothing cut yet", [&] { feed(8, 0.01); refresh(); }},
      {"the window cuts the front", [&] { feed(14, 0.01); refresh(); }},
      {"refreshes without news cut, the next one hands the cut over", [&] {
         f.s.dirty = false;
         refresh(0.2);
         f.s.dirty = false;
         refresh(0.2);
         feed(14.5, 0.01);
         refresh();
       }},
      {"a burst longer than the window: the cut reaches points never handed over", [&] {
         feed(40, 0.01);
         refresh();
       }},
      {"more than the channel keeps at once: the cap cuts new points too", [&] {
         feed(at + 0.6, 1e-5);
         refresh(0.001);
       }},
      {"a shorter window", [&] {
         f.s.window_index = 0;
         f.s.dirty = true;
         refresh();
       }},
      {"a hidden channel is still handed over", [&] {
         f.s.handle_plot_message(plot::msg::ToggleVisibility{*f.s.channels[1].series_id});
         feed(at + 1, 0.01);
         refresh();
       }},
      {"a point out of order: the channel is copied whole, a new run", [&] {
         f.s.handle_plot_message(plot::msg::ToggleVisibility{*f.s.channels[1].series_id});
         for (auto& c : f.s.channels) c.points.push_back({0.5, 1});
         feed(at + 0.1, 0.01);
         refresh();
       }, true},
      {"cleared and fed again: new series", [&] {
         f.s.clear();
         at += 1;
         feed(at + 3, 0.01);
         refresh();
       }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    check(step.new_run);
    if (HasFatalFailure()) return;
  }

  // A long scroll at 1 kHz and 60 frames a second: the series' storage is moved back and grown
  // many times over.
  f.s.window_index = 1;
  f.s.dirty = true;
  for (int frame = 0; frame < 3000; ++frame) {
    feed(at + 1.0 / 60, 0.001);
    refresh(1.0 / 60);
    SCOPED_TRACE(frame);
    check(false);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(f.s.channels[0].points.size(), 9000u);
}
