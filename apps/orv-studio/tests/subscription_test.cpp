/*
 * Sets fields of an App by hand and checks the list of timers, listeners and input filters that
 * subscription() derives from them. No timer runs and no message is dispatched: the list is the
 * whole result. Because it is computed from the state at the time of the call, a test asks for it
 * again after each change. Some checks compare the whole list or fixed positions, so the order of
 * the sources matters as well as their presence.
 */
#include "subscription.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "app.hpp"

namespace {

using K = Source::Kind;

// Period and message must both match; a timer with the right period but another message does not
// count.
bool has_timer(const Subscription& s, std::chrono::milliseconds period, const Message& m) {
  return std::find(s.begin(), s.end(), Source::timer(period, m)) != s.end();
}
bool has_fast_tick(const App& app) { return has_timer(app.subscription(), kFastTickPeriod, Message::FastTick{}); }

// Keeps the order of the list and dereferences each message, so an escape filter must carry one.
std::vector<Message> escape_messages(const Subscription& s) {
  std::vector<Message> out;
  for (const auto& src : s)
    if (src.kind == K::EscapeFilter) out.push_back(*src.message);
  return out;
}

TEST(Subscription, IdleRunsTheTwoTicksAndTwoListeners) {
  const App app;
  // The comparison is exact, so a source added to the idle state fails here and also shifts the
  // count of five in the next test.
  const Subscription want{
      Source::timer(kTickPeriod, Message::Tick{}),
      Source::timer(kEngineTickPeriod, Message::EngineTick{}),
      Source::listener(K::SystemTheme),
      Source::listener(K::CloseRequests),
  };
  EXPECT_EQ(app.subscription(), want);
}

TEST(Subscription, FastTickRunsWhileAJobWaitsForAnAnswer) {
  // Each entry starts one job on a fresh App, so no job can hide behind another that already asks
  // for the fast tick.
  const std::pair<const char*, std::function<void(App&)>> jobs[] = {
      {"manual PDO read", [](App& a) { a.pdo_bus.read_watch.active = true; }},
      {"PDO write queue", [](App& a) { a.pdo_bus.write_queue.emplace(); }},
      {"foreground upload", [](App& a) { a.sdo_book.upload = SdoUpload{}; }},
      {"sidebar read", [](App& a) { a.sdo_book.od_read = OdRead{}; }},
      {"automatic PDO sync", [](App& a) { a.pdo_bus.auto_sync_queue.emplace(); }},
      {"node probe", [](App& a) { a.probe.node_probe.emplace(); }},
      {"calibration poll", [](App& a) { a.calib_bus.poll.active = true; }},
      {"LSS bit rate", [](App& a) { a.lss.bitrate.emplace(); }},
      {"LSS node id", [](App& a) { a.lss.node_id.emplace(); }},
      {"block program stream", [](App& a) { a.scratch.engine_flag = true; }},
      {"block program read", [](App& a) { a.sdo_book.scratch_read = PendingSdoRead{}; }},
  };
  for (const auto& [what, start] : jobs) {
    SCOPED_TRACE(what);
    App app;
    start(app);
    EXPECT_TRUE(has_fast_tick(app));
    // The four idle sources plus the fast tick: the job must bring in nothing else.
    EXPECT_EQ(app.subscription().size(), 5u);
  }
}

TEST(Subscription, JobsThatWaitOnTheTickGiveNoFastTick) {
  // The counterpart of the list above: these states are set too, yet must not ask for the fast
  // tick. The upload differs from the foreground one in its background flag alone.
  const std::pair<const char*, std::function<void(App&)>> jobs[] = {
      {"background poll read", [](App& a) { a.sdo_book.auto_poll_read = PendingSdoRead{}; }},
      {"calibration run", [](App& a) { a.calib.active = true; }},
      {"pending mode write", [](App& a) { a.drive_panel.mode_write = ModeWrite{}; }},
      {"LSS Global switch", [](App& a) { a.lss.global.emplace(); }},
      {"LSS Fastscan", [](App& a) { a.lss.fastscan.emplace(); }},
      {"background upload alone", [](App& a) { a.sdo_book.upload = SdoUpload{.background = true}; }},
  };
  for (const auto& [what, start] : jobs) {
    SCOPED_TRACE(what);
    App app;
    start(app);
    EXPECT_FALSE(has_fast_tick(app));
  }
  App app;
  app.sdo_book.upload = SdoUpload{.background = true};
  // The write queue asks for the fast tick by itself; the background upload beside it must not
  // take that away.
  app.pdo_bus.write_queue.emplace();
  EXPECT_TRUE(has_fast_tick(app)) << "a background upload counts beside a PDO write queue";
}

TEST(Subscription, EscapeGivesEveryOpenDialogsMessageInOrder) {
  App app;
  app.sidebar.editor_active = 3;
  app.shell.dialogs.about = true;
  // Both open items yield a filter, the sidebar editor's before the dialog's.
  EXPECT_EQ(escape_messages(app.subscription()), (std::vector<Message>{Message::CancelEdit{}, Message::CloseAbout{}}));

  App all;
  all.pdo_table.edit_cell = PdoCell{1, PdoField::Trans};
  // Sets the four dialog flags by position; a flag added to the end of the struct would keep its
  // default here. With the cell editor and the update dialog, which has its own state, six
  // messages are expected.
  all.shell.dialogs = {true, true, true, true};
  all.update_state.dialog_open = true;
  EXPECT_EQ(escape_messages(all.subscription()),
            (std::vector<Message>{Message::PdoPage{PdoPageMessage::CancelEdit{}}, Message::CloseAbout{},
                                  Message::CloseSettings{}, Message::CloseGatewayFirmware{},
                                  Message::Update{update::UpdateMessage::Close{}}, Message::CloseLssDialog{}}));
}

TEST(Subscription, DragAndEditorsAddPointerFilters) {
  App app;
  app.sidebar.drag.dragging = true;
  app.pdo_table.edit_cell = PdoCell{0, PdoField::CobId};
  const auto s = app.subscription();
  // ASSERT, because the checks below index up to s[3].
  ASSERT_GE(s.size(), 4u);
  // The two drag filters lead the list, movement before release, and the cell editor's press
  // filter follows at index 3. A source inserted ahead of them breaks these positions.
  EXPECT_EQ(s[0], Source::filter(K::CursorMovedFilter, Message::SidebarDragMoved{}));
  EXPECT_EQ(s[1], Source::filter(K::LeftReleaseFilter, Message::SidebarDragEnded{}));
  EXPECT_EQ(s[3], Source::filter(K::LeftPressFilter, Message::PdoCellClickAway{}));
}

TEST(Subscription, AnimationRunsWhileAnyScopeCaptures) {
  App app;
  // Node 4 has an entry whose value is false: being in the map is not enough, the flag itself
  // counts.
  app.scope_capture.parked_capturing = {{4, false}};
  EXPECT_FALSE(has_timer(app.subscription(), kAnimationPeriod, Message::AnimationTick{}));
  app.scope_capture.parked_capturing[7] = true;  // another node's scope captures
  const auto s = app.subscription();
  EXPECT_TRUE(has_timer(s, kAnimationPeriod, Message::AnimationTick{}));
  // The frame listener comes together with the animation timer.
  EXPECT_NE(std::find(s.begin(), s.end(), Source::listener(K::WindowFrames)), s.end());
}

TEST(Subscription, BlockPageStreamRunTickAndFade) {
  const Message fade = Message::Scratch{scratch::ScratchMessage::FadeFrame{}};
  App app;
  // Hover and fade are 0.5 apart, so only the page keeps the timer off in the first check.
  app.scratch.hover = true;  // target 1.0
  app.scratch.fade = 0.5f;
  EXPECT_FALSE(has_timer(app.subscription(), kScratchFadePeriod, fade)) << "not on the block page";

  app.shell.top_page = MainTab::Scratch;
  auto s = app.subscription();
  EXPECT_TRUE(has_timer(s, kScratchFadePeriod, fade));
  EXPECT_NE(std::find(s.begin(), s.end(), Source::listener(K::ScratchEvents)), s.end());

  // Close enough counts as arrived, so the timer stops although the fade is not exactly 1.0.
  app.scratch.fade = 0.996f;  // 0.004 from the target
  EXPECT_FALSE(has_timer(app.subscription(), kScratchFadePeriod, fade));
  // Without hover the fade heads for another target, and 0.16 is still far enough from it to keep
  // the timer running.
  app.scratch.hover = false;
  app.scratch.fade = 0.16f;
  EXPECT_TRUE(has_timer(app.subscription(), kScratchFadePeriod, fade));

  // The run timer follows the interpreter and not the page, so a program keeps ticking after the
  // user leaves; the block event listener does depend on the page and goes.
  app.shell.top_page = MainTab::Control;
  app.scratch.interpreter.running = true;
  s = app.subscription();
  EXPECT_TRUE(has_timer(s, kScratchRunPeriod, Message::ScratchRunTick{}));
  EXPECT_EQ(std::find(s.begin(), s.end(), Source::listener(K::ScratchEvents)), s.end());
}

}  // namespace
