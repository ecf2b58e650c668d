/*
 * Checks the functions that derive what the main window shows from the application's state, such
 * as link flags, the dialog in front, tabs, the TX FIFO indicator and the LSS dialog. A test sets
 * fields of an App directly and compares the value the view function returns. Several tests keep
 * changing one App, so an expectation also rests on the assignments before it. Tests that compare
 * translated texts set the process-wide locale themselves.
 */
#include "main_view_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orv_common/i18n.hpp"

namespace {

using data::NodeState;

data::NodeInfo node(std::uint8_t id, NodeState state) {
  data::NodeInfo n;
  n.node_id = id;
  n.state = state;
  return n;
}

App connected_app(std::vector<data::NodeInfo> nodes, NodeTarget target) {
  App app;
  // Only the state is set and no port is opened, so the path need not exist.
  app.conn.port = PortState::connected("/dev/pts/9");
  app.dict.nodes = std::move(nodes);
  app.dict.target = target;
  return app;
}

TEST(MainViewFlags, TargetStatesTable) {
  struct Case {
    const char* what;
    std::optional<NodeState> state;  // none: the target is not in the list
    bool startable, reachable, operational;
  };
  const Case cases[] = {
      {"missing from the list", std::nullopt, true, false, false},
      {"stopped", NodeState::Stopped, false, false, false},
      {"pre-operational", NodeState::PreOperational, false, true, false},
      {"operational", NodeState::Operational, true, true, true},
      {"offline", NodeState::Offline, true, false, false},
      {"unknown", NodeState::Unknown, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Node 2 is operational in each row, so a flag read from any listed node instead of target 5
    // would come out true and fail the stopped row.
    std::vector<data::NodeInfo> nodes{node(2, NodeState::Operational)};
    if (c.state) nodes.push_back(node(5, *c.state));
    const auto f = view::link_flags(connected_app(nodes, NodeTarget::known(5)));
    EXPECT_TRUE(f.target_on_link);
    // Only a target known to be stopped or pre-operational blocks the scope. One that is missing,
    // offline or unknown does not, although it does not count as reachable.
    EXPECT_EQ(f.scope_startable, c.startable);
    EXPECT_EQ(f.target_reachable, c.reachable);
    EXPECT_EQ(f.target_operational, c.operational);
  }
  // The target is missing from the node list here too, which the table gives as startable, so only
  // the absent link can turn the flag off.
  App off;
  off.dict.target = NodeTarget::known(5);
  EXPECT_FALSE(view::link_flags(off).scope_startable) << "not on link while disconnected";
}

TEST(MainViewFlags, RunReadinessNeedsEveryProgramNodeOperationalAndAnIdleBus) {
  // No target is selected, so readiness has to come from the nodes the program uses.
  auto app = connected_app({node(5, NodeState::Operational), node(1, NodeState::Stopped)}, NodeTarget::none());
  const std::uint8_t five[] = {5};
  EXPECT_TRUE(view::run_ready(app, five)) << "a program on node 5 needs only node 5";
  const std::uint8_t five_and_one[] = {5, 1};
  EXPECT_FALSE(view::run_ready(app, five_and_one));
  // A check that all listed nodes are operational would hold for an empty list, so this case needs
  // a rule of its own.
  EXPECT_FALSE(view::run_ready(app, {})) << "no scripts: never ready";
  app.sdo_book.od_read = OdRead{};
  EXPECT_FALSE(view::run_ready(app, five)) << "busy";
  App off;
  off.dict.nodes = {node(5, NodeState::Operational)};
  EXPECT_FALSE(view::run_ready(off, five));
  // link_flags gets no node list and works it out from the editor's workspace, which is why
  // replacing the workspace below changes the result.
  auto sample = connected_app({node(1, NodeState::Operational)}, NodeTarget::none());
  EXPECT_TRUE(view::link_flags(sample).run_ready) << "the sample program runs on node 1";
  sample.scratch.editor.set_workspace(scratch::document::Workspace{});
  EXPECT_FALSE(view::link_flags(sample).run_ready) << "an empty workspace has no script";
}

TEST(MainViewFlags, HatNodeBinding) {
  // No value at all binds to node 1, while a value that is given but unusable, such as NaN, binds
  // to nothing.
  EXPECT_EQ(view::bind_program_node(std::nullopt), 1);
  // Rounding half to even would give 4 here.
  EXPECT_EQ(view::bind_program_node(4.5f), 5) << "half away from zero";
  // Rounding comes before the range check: 127.4 becomes 127 and passes, while 0.4 becomes 0 and
  // is refused.
  EXPECT_EQ(view::bind_program_node(127.4f), 127);
  EXPECT_EQ(view::bind_program_node(0.0f), std::nullopt);
  EXPECT_EQ(view::bind_program_node(200.0f), std::nullopt);
  EXPECT_EQ(view::bind_program_node(0.4f), std::nullopt);
  EXPECT_EQ(view::bind_program_node(std::nanf("")), std::nullopt);
}

TEST(MainViewDialogs, OneDialogInFrontAndItsBackdrop) {
  App app;
  EXPECT_EQ(view::shown_dialog(app), view::DialogKind::None);
  EXPECT_EQ(view::backdrop_message(app, view::DialogKind::None), std::nullopt);
  // The flags are independent and can be set together; shown_dialog picks one by rank. LSS stays
  // set from here on, so the update dialog further down also has to win over it.
  app.shell.dialogs.lss = true;
  app.shell.dialogs.about = true;
  EXPECT_EQ(view::shown_dialog(app), view::DialogKind::About);
  app.shell.dialogs.about = false;
  EXPECT_EQ(view::shown_dialog(app), view::DialogKind::Lss) << "closing About reveals LSS";
  app.update_state.dialog_open = true;
  app.shell.dialogs.settings = true;
  EXPECT_EQ(view::shown_dialog(app), view::DialogKind::Settings) << "Settings stays in front of the update dialog";
  app.shell.dialogs.settings = false;
  EXPECT_EQ(view::shown_dialog(app), view::DialogKind::Update);
  EXPECT_EQ(view::backdrop_message(app, view::DialogKind::Update),
            Message(Message::Update{update::UpdateMessage::Close{}}));
  app.shell.dialogs.gateway_firmware = true;
  // While the update runs, a click on the backdrop gives no message, so it cannot close the
  // dialog.
  app.gateway_page.updating = true;
  EXPECT_EQ(view::backdrop_message(app, view::DialogKind::GatewayFirmware), std::nullopt) << "busy: inert";
  app.gateway_page.updating = false;
  EXPECT_EQ(view::backdrop_message(app, view::DialogKind::GatewayFirmware), Message(Message::CloseGatewayFirmware{}));
}

TEST(MainViewPage, HeaderAndTabs) {
  i18n::set_locale("en");
  EXPECT_EQ(view::page_header(MainTab::Control, DrivePage::Scope).title, "Scope");
  const auto calib = view::page_header(MainTab::Control, DrivePage::Calib);
  EXPECT_EQ(calib.glyph, 0xF0ADu);
  EXPECT_EQ(calib.title, "Calibration");
  EXPECT_EQ(view::page_header(MainTab::Maint, DrivePage::Calib).right, view::PageHeader::Right::Empty);
  const auto tabs = view::drive_tabs();
  ASSERT_EQ(tabs.size(), 4u);
  // The tab stands at index 3 but carries the number 2, so that number must not be taken for its
  // position.
  EXPECT_EQ(tabs[3], (view::TabSpec{2, 0xF0AD, "CALIB"})) << "CALIB after RPDO";
  i18n::set_locale("zh-CN");
  // The main tabs follow the locale, while the drive tab keeps the text SCOPE in Chinese as well.
  EXPECT_NE(view::main_tabs()[0].text, "Control");
  EXPECT_EQ(view::drive_tabs()[0].text, "SCOPE");
  i18n::set_locale("en");
}

TEST(MainViewStatus, TxFifoIndicatorColours) {
  using view::Level;
  EXPECT_EQ(view::tx_fifo_indicator(App{}), std::nullopt) << "no indicator while disconnected";
  auto app = connected_app({}, NodeTarget::none());
  i18n::set_locale("en");
  const std::string tip =
      "Click to reset the watermark peak and 60s trend\nThe gateway reports no lost frames. Its TX FIFO (128 slots) "
      "was full in 0 reports since the reset: frames sent then may be lost.";
  EXPECT_EQ(view::tx_fifo_indicator(app), (view::TxFifoIndicator{Level::Faint, "TX sampling…", tip}));
  app.sync.tx_fifo_last = 63;
  EXPECT_EQ(view::tx_fifo_indicator(app)->level, Level::Muted);
  app.sync.tx_fifo_last = 0;
  // The latest level is 0, so the warning can only come from the display maximum. The last two
  // values appear as the range 2–64, and 64 is the lowest maximum that warns.
  app.sync.tx_fifo_stats.display = serial::TxFifoStats::Display{10, 2, 64};
  app.sync.tx_fifo_stats.peak = 70;
  EXPECT_EQ(view::tx_fifo_indicator(app), (view::TxFifoIndicator{Level::Warning, "TX 2–64 pk 70", tip}))
      << "the display maximum decides, not the latest level";
  // The peak is still 70, so a high peak alone does not raise the colour.
  app.sync.tx_fifo_stats.display = serial::TxFifoStats::Display{10, 2, 63};
  EXPECT_EQ(view::tx_fifo_indicator(app)->level, Level::Muted);

  // What it can know of lost frames: the reports of a full FIFO, counted until the reset.
  const auto t0 = serial::TxFifoStats::Instant{};
  // Only the two reports at 128 count as full; 127 is one slot short.
  for (std::uint16_t level : {127, 128, 128, 3}) app.sync.tx_fifo_stats.record(level, t0);
  EXPECT_NE(view::tx_fifo_indicator(app)->tip.find("was full in 2 reports"), std::string::npos)
      << view::tx_fifo_indicator(app)->tip;
  app.sync.tx_fifo_stats.reset();
  EXPECT_EQ(app.sync.tx_fifo_stats.full_reports, 0u);
}

TEST(MainViewSettings, SyncOptionSelection) {
  // The options shown are 1000 at index 0, 5000 at 2 and 10000 at 3. A value between options gives
  // -1, but one below 1000 falls back to index 0.
  EXPECT_EQ(view::sync_option_index(5000), 2);
  EXPECT_EQ(view::sync_option_index(1000), 0);
  EXPECT_EQ(view::sync_option_index(500), 0) << "below 1000 selects the 1 ms option";
  EXPECT_EQ(view::sync_option_index(10000), 3);
  EXPECT_EQ(view::sync_option_index(3000), -1);
}

TEST(MainViewLss, EnablingByStateAndTheLogBox) {
  i18n::set_locale("en");
  App off;
  // A target is set, so only the missing link can account for the disabled buttons.
  off.dict.target = NodeTarget::known(12);
  auto m = view::lss_dialog_model(off);
  EXPECT_EQ(m.target_label, "#12");
  EXPECT_FALSE(m.change_enabled || m.global_enabled || m.fastscan_enabled || m.stop_enabled);

  auto app = connected_app({}, NodeTarget::none());
  m = view::lss_dialog_model(app);
  EXPECT_FALSE(m.change_enabled) << "no target";
  EXPECT_TRUE(m.global_enabled && m.fastscan_enabled);
  EXPECT_FALSE(m.stop_enabled);
  app.lss.node_id = LssNodeIdChange{};
  m = view::lss_dialog_model(app);
  EXPECT_FALSE(m.stop_enabled) << "Stop only during Fastscan";
  EXPECT_FALSE(m.global_enabled);
  // Cleared first, so that what follows comes from the Fastscan alone.
  app.lss.node_id.reset();
  app.lss.fastscan = LssFastscan{};
  m = view::lss_dialog_model(app);
  EXPECT_TRUE(m.stop_enabled);
  EXPECT_FALSE(m.fastscan_enabled);

  std::vector<std::string> log;
  for (int i = 1; i <= 12; ++i) log.push_back("line " + std::to_string(i));
  const auto shown = view::lss_log_shown(log);
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown.front(), "line 12");
  EXPECT_EQ(shown.back(), "line 3");
}

}  // namespace
