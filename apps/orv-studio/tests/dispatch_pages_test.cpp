// The dispatch of the pages, through App::update with the recording link and the injected clock.

#include <gtest/gtest.h>

#include "canopen_gateway_sdk/ports.hpp"
#include "main_view_model.hpp"
#include "support/app_fixture.hpp"

namespace {

// Drives the PDO, maintenance, calibration, log, scope and gateway pages with messages and checks
// state, returned tasks, link calls and the order of traced steps. PDO edits go into drafts laid
// over the device's configuration, so tests read a row through shown() for what the page displays
// and through pdo_configs for what the device holds. Focus queries and file dialogs are only
// returned as tasks; a test plays their answer by sending the matching message itself.
class DispatchPages : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    list_the_port_as_a_gateway();
    // The app reports named steps here, and trace_ keeps them in the order they ran.
    app_.shell.tick_trace = [this](std::string_view step) { trace_.emplace_back(step); };
    app_.dict.pdo_configs = data::default_pdo_layout(5);
    // The defaults start as a copy of the device's rows, so both lists share row numbers until a
    // test changes one of them.
    app_.dict.pdo_defaults = app_.dict.pdo_configs;
  }
  void TearDown() override {
    // The port provider is set for the whole process, so it is removed here to keep it from
    // reaching the next test.
    canopen_gateway_sdk::set_port_provider(nullptr);
    AppFixture::TearDown();
  }
  // Hands the task back, so that a test can compare the focus or dialog request; tests that don't
  // need it ignore it.
  Task send(Message m) { return app_.update(std::move(m)); }
  static Message pdo(PdoPageMessage m) { return Message::PdoPage{std::move(m)}; }
  // Finds a row by kind and number so that tests don't depend on the layout's order. A miss
  // records a failure and returns 0, which lets the test run on with the first row.
  std::size_t first_of(data::PdoKind kind, std::uint8_t number) const {
    for (std::size_t i = 0; i < app_.dict.pdo_configs.size(); ++i)
      if (app_.dict.pdo_configs[i].kind == kind && app_.dict.pdo_configs[i].number == number) return i;
    ADD_FAILURE() << "no such PDO";
    return 0;
  }
  /// The row as the page shows it: the draft, else the device's.
  const data::PdoConfig& shown(std::size_t row) const { return pdo::page_row(app_.pdo_table, app_.dict.pdo_configs, row); }

  std::vector<std::string> trace_;
};

TEST_F(DispatchPages, SelectingThePdoTwiceSelectsNoneAndReportsOnce) {
  const auto t1 = first_of(data::PdoKind::TPDO, 1);
  send(pdo(PdoPageMessage::SelectPdo{t1}));
  EXPECT_EQ(app_.pdo_table.selected, std::optional(t1));
  const auto& p = app_.dict.pdo_configs[t1];
  std::size_t used = 0;
  // Each entry is divided on its own, so whole-byte entries are assumed: one of 16 bits and one of
  // 32 bits give 2 + 4 = 6 of 8 bytes.
  for (const auto& e : p.mappings) used += e.bit_length / 8;
  const auto want = fmt::format("TPDO1 · COB-ID 0x{:03X} · {}/8 bytes · {} entries", p.cob_id, used, p.mappings.size());
  EXPECT_EQ(app_.shell.status_text, want);
  EXPECT_EQ(log_with("[INFO] Selected TPDO1").size(), 1u);

  // A marker text: any status written by the second click would replace it.
  app_.shell.status_text = "kept";
  send(pdo(PdoPageMessage::SelectPdo{t1}));
  EXPECT_FALSE(app_.pdo_table.selected);
  EXPECT_EQ(app_.shell.status_text, "kept");
  // The shorter search text would match a report for any PDO, so a count of one shows that
  // deselecting logged nothing.
  EXPECT_EQ(log_with("[INFO] Selected").size(), 1u);

  // A position outside the list selects it but reports nothing.
  send(pdo(PdoPageMessage::SelectPdo{99}));
  EXPECT_EQ(app_.shell.status_text, "kept");
}

TEST_F(DispatchPages, ResetRestoresThePagesKindOnlyOnAPdoPage) {
  const auto t1 = first_of(data::PdoKind::TPDO, 1), r1 = first_of(data::PdoKind::RPDO, 1);
  // Changed after the defaults were copied, so 77 marks the device's value and differs from the
  // baseline.
  for (auto& p : app_.dict.pdo_configs) p.event_timer_ms = 77;
  // Leaves TPDO4 without a default to return to. The erase shifts the default rows behind it, so
  // using t1 for both lists below relies on TPDO1 standing before TPDO4.
  app_.dict.pdo_defaults.erase(app_.dict.pdo_defaults.begin() + static_cast<std::ptrdiff_t>(first_of(data::PdoKind::TPDO, 4)));
  // Neither page belongs to a PDO kind, so the reset has nothing to choose and must stay silent.
  for (const auto page : {DrivePage::Scope, DrivePage::Calib}) {
    app_.shell.drive_page = page;
    app_.shell.status_text.clear();
    send(pdo(PdoPageMessage::ResetConfig{}));
    EXPECT_EQ(shown(t1).event_timer_ms, 77);
    EXPECT_EQ(app_.shell.status_text, "");
  }
  app_.shell.drive_page = DrivePage::Tpdo;
  // An open cell edit, which the reset has to close because the row under it changes.
  app_.pdo_table.edit_cell = PdoCell{t1, PdoField::Event};
  send(pdo(PdoPageMessage::ResetConfig{}));
  EXPECT_EQ(shown(t1).event_timer_ms, app_.dict.pdo_defaults[t1].event_timer_ms);
  EXPECT_EQ(app_.dict.pdo_configs[t1].event_timer_ms, 77) << "a draft until written: the device's stays";
  EXPECT_TRUE(app_.pdo_table.drafts.contains(t1));
  EXPECT_EQ(shown(first_of(data::PdoKind::TPDO, 4)).event_timer_ms, 77) << "no baseline twin";
  EXPECT_EQ(shown(r1).event_timer_ms, 77) << "another kind";
  EXPECT_FALSE(app_.pdo_table.edit_cell);
  // Each language lists the names with its own separator.
  EXPECT_EQ(app_.shell.status_text, "TPDO config reset to defaults: TPDO1, TPDO2, TPDO3");
  EXPECT_EQ(log_with("[INFO] TPDO config reset to defaults: TPDO1, TPDO2, TPDO3").size(), 1u);
  // The reset runs again with the drafts already at their defaults and still names the same three
  // PDOs. The locale is shared, so it goes back to English at the end.
  i18n::set_locale("zh-CN");
  send(pdo(PdoPageMessage::ResetConfig{}));
  EXPECT_EQ(app_.shell.status_text, "TPDO 配置已恢复默认：TPDO1、TPDO2、TPDO3");
  i18n::set_locale("en");
}

TEST_F(DispatchPages, MappingChangesReportAndDropTheCellEdit) {
  const auto r1 = first_of(data::PdoKind::RPDO, 1);
  // The device's row starts with no mappings; this is the state that the removal below must return
  // to for the draft to vanish.
  app_.dict.pdo_configs[r1].mappings.clear();
  app_.dict.od_entries = {row(0x6040, 0, data::DataType::UNSIGNED16), row(0x607A, 0, data::DataType::INTEGER32)};
  app_.dict.od_entries[0].pdo_mappable = app_.dict.od_entries[1].pdo_mappable = true;
  app_.pdo_table.edit_cell = PdoCell{r1, PdoField::Trans};
  // The second value is a position in od_entries: 0 picks 0x6040 and 1 would pick 0x607A.
  send(pdo(PdoPageMessage::MapAdd{r1, 0}));
  EXPECT_FALSE(app_.pdo_table.edit_cell);
  ASSERT_EQ(shown(r1).mappings.size(), 1u);
  EXPECT_TRUE(app_.dict.pdo_configs[r1].mappings.empty()) << "a draft until written: the device's stays";
  EXPECT_EQ(app_.shell.status_text, "Mapped 0x6040:00 into RPDO1");
  EXPECT_EQ(log_with("[OK] +PDO RPDO1 => 0x6040:00 (UNSIGNED16)").size(), 1u);

  // Slot 0 of the mapping takes dictionary row 1. Positions count from 0 in the message but from 1
  // in the text, hence entry #1.
  send(pdo(PdoPageMessage::MapReplace{r1, 0, 1}));
  EXPECT_EQ(shown(r1).mappings[0].index, 0x607A);
  EXPECT_EQ(app_.shell.status_text, "Entry #1 of RPDO1 replaced with 0x607A:00");
  send(pdo(PdoPageMessage::MapRemove{r1, 0}));
  EXPECT_TRUE(shown(r1).mappings.empty());
  EXPECT_FALSE(app_.pdo_table.drafts.contains(r1)) << "back to the device's: no draft";
  EXPECT_EQ(app_.shell.status_text, "Removed 0x607A:00 from RPDO1");

  // Out-of-range positions change nothing.
  app_.shell.status_text = "kept";
  // Three different bounds: dictionary row 9 of two, slot 0 of a mapping list that is now empty,
  // and PDO row 99.
  send(pdo(PdoPageMessage::MapAdd{r1, 9}));
  send(pdo(PdoPageMessage::MapRemove{r1, 0}));
  send(pdo(PdoPageMessage::SetEnabled{99, true}));
  EXPECT_EQ(app_.shell.status_text, "kept");
  // The same message with a valid row does report, which shows that the silence above came from
  // the range check.
  send(pdo(PdoPageMessage::SetEnabled{r1, false}));
  EXPECT_EQ(app_.shell.status_text, "RPDO1 disabled");
}

TEST_F(DispatchPages, CellEditRequestsFocusAndEndsOnBlurUnlessFocusIsPending) {
  const auto t1 = first_of(data::PdoKind::TPDO, 1);
  EXPECT_EQ(send(pdo(PdoPageMessage::StartEditCell{t1, PdoField::Event})),
            Task(Task::FocusAndSelectAll{pdo_cell_widget_id(t1, PdoField::Event)}));
  EXPECT_EQ(app_.pdo_table.edit_cell, (std::optional(PdoCell{t1, PdoField::Event})));
  EXPECT_EQ(app_.shell.status_text, "Editing TPDO1 Event timer — press Enter to commit");
  send(pdo(PdoPageMessage::EditText{"20"}));
  EXPECT_EQ(app_.pdo_table.edit_text, "20");
  // A click away does not end the edit by itself. It asks whether the cell's widget has the focus
  // and supplies one message for each answer; the edit stays open until one of them arrives.
  EXPECT_EQ(send(Message::PdoCellClickAway{}),
            Task(Task::QueryFocus{pdo_cell_widget_id(t1, PdoField::Event),
                                  Message::PdoCellFocusChanged{t1, PdoField::Event, true},
                                  Message::PdoCellFocusChanged{t1, PdoField::Event, false}}));
  send(Message::PdoCellFocusChanged{t1, PdoField::Event, true});
  EXPECT_TRUE(app_.pdo_table.edit_cell);
  send(Message::PdoCellFocusChanged{t1, PdoField::Trans, false});
  EXPECT_TRUE(app_.pdo_table.edit_cell) << "another cell's focus loss";
  // Only a loss reported for the very cell being edited closes it.
  send(Message::PdoCellFocusChanged{t1, PdoField::Event, false});
  EXPECT_FALSE(app_.pdo_table.edit_cell);

  send(pdo(PdoPageMessage::StartEditCell{t1, PdoField::Trans}));
  send(pdo(PdoPageMessage::CancelEdit{}));
  EXPECT_FALSE(app_.pdo_table.edit_cell);
}

TEST_F(DispatchPages, EnteringMaintenanceAbortsTheProgramBeforeTheTunnelOpens) {
  // Set up everything that entering the page must undo: a running program, a sidebar drag, a hover
  // mark and a poll flag that is off.
  app_.scratch.interpreter.running = true;
  app_.sidebar.drag.dragging = true;
  app_.sidebar.splitter_hovered = true;
  app_.sidebar.od_poll_needed = false;
  send(Message::SelectPage{MainTab::Maint});
  // The program is aborted first, so it is no longer running when the tunnel opens.
  EXPECT_EQ(trace_, (std::vector<std::string>{"abort_scratch_run", "open_maint_tunnel"}));
  EXPECT_EQ(app_.shell.top_page, MainTab::Maint);
  EXPECT_FALSE(app_.sidebar.drag.dragging);
  EXPECT_FALSE(app_.sidebar.splitter_hovered);
  EXPECT_TRUE(app_.sidebar.od_poll_needed);

  EXPECT_FALSE(app_.scratch.running());

  trace_.clear();
  app_.scratch.interpreter.running = true;  // running again: every entry aborts it
  send(Message::SelectPage{MainTab::Maint});
  EXPECT_EQ(trace_, (std::vector<std::string>{"abort_scratch_run"})) << "the tunnel is already open";
  trace_.clear();
  // With no program running, leaving the page traces the tunnel's closing and nothing else.
  app_.scratch.interpreter.running = false;
  send(Message::SelectPage{MainTab::Control});
  EXPECT_EQ(trace_, (std::vector<std::string>{"close_maint_tunnel"}));
  EXPECT_EQ(app_.shell.status_text, "Switched to " + view::main_tab_label(MainTab::Control) + " view");
}

TEST_F(DispatchPages, CalibrationTabArmsTheSupportMaskRead) {
  connect_with_target(5, data::NodeState::Operational);
  app_.pdo_table.selected = 1;
  // A leftover count from an earlier poll. Arming resets it to 0 and the immediate try makes it 1;
  // without the reset it would go on from 4.
  app_.probe.calib_support_poll.attempts = 4;
  send(Message::SelectDrivePage{DrivePage::Calib});
  EXPECT_EQ(app_.shell.drive_page, DrivePage::Calib);
  EXPECT_FALSE(app_.pdo_table.selected);
  EXPECT_EQ(app_.probe.calib_support_poll.attempts, 1u) << "armed afresh and tried at once";
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x3000:03"}));
  EXPECT_EQ(app_.shell.status_text, "Switched to CALIB view");
}

TEST_F(DispatchPages, TpdoLogAsksForAFileAndACancelLeavesLoggingOff) {
  EXPECT_EQ(send(Message::ToggleTpdoLog{}), Task(Task::OpenFileDialog{FileDialogKind::TpdoLogSave}));
  // No path stands for a cancelled dialog. The answer also clears the request mark, even though no
  // file was chosen.
  send(file_dialog_answer(FileDialogKind::TpdoLogSave, std::nullopt));
  EXPECT_FALSE(app_.tpdo_log_recording());
  EXPECT_FALSE(app_.shell.file_dialog_requests.tpdo_log_save);
}

TEST_F(DispatchPages, ScopeCaptureTogglesWithOrWithoutATarget) {
  send(Message::ScopeStartStop{});
  EXPECT_TRUE(app_.scope_capture.capturing);
  EXPECT_TRUE(app_.scope.running);
  EXPECT_EQ(app_.shell.status_text, "No node selected scope capturing");
  // The target appears while the capture runs; the stop message then names the node that is the
  // target at that moment.
  connect_with_target(5);
  send(Message::ScopeStartStop{});
  EXPECT_FALSE(app_.scope.running);
  EXPECT_EQ(app_.shell.status_text, "Node #5 scope stopped (frozen; drag/zoom to review)");
  // The window can still be changed while the scope is frozen, and doing so marks it dirty.
  send(Message::ScopeWindowChanged{3});
  EXPECT_EQ(app_.scope.window_index, 3);
  EXPECT_TRUE(app_.scope.dirty);
  EXPECT_EQ(app_.shell.status_text, "Scope time window 30s");
}

TEST_F(DispatchPages, GatewayUpdateNeedsAPortAndThenHandsItOver) {
  app_.gateway_page.local = gateway::LocalFirmware{"/tmp/gw.zip", {1, 2, 3}, 0x0103};
  // No thread is started in tests: the update fails at once and is reported in the dialog.
  app_.gateway_page.spawn = [](std::function<void()>) -> std::expected<gateway::JobThread, std::string> {
    return std::unexpected(std::string("no thread here"));
  };
  // The missing port is noticed before the hand-over, so no port is remembered for reconnecting
  // and the link stays untouched.
  send(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::StartUpdate});
  EXPECT_EQ(app_.gateway_page.status, std::optional<std::string>("The gateway's serial port is not connected"));
  EXPECT_FALSE(app_.conn.reconnect_port);
  EXPECT_TRUE(link_->calls.empty());

  connect_with_target(5, data::NodeState::Operational);
  send(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::StartUpdate});
  // The hand-over stops the bus first (tunnel filters, SDO, NMT Stop broadcast), then lets go.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"clear_iap_filters", "cancel 0", "nmt 0 0x02", "close"}));
  EXPECT_FALSE(app_.connected());
  // The name of the released port is kept, so it is known which one to open again.
  EXPECT_EQ(app_.conn.reconnect_port, std::optional<std::string>("/dev/pts/9"));
  EXPECT_EQ(log_with("Serial port disconnected").size(), 1u);
}

}  // namespace
