/*
 * Drives App::update by hand, one message at a time, and checks the state, saved configuration,
 * gateway traffic and returned Task that come out. The tests put App into a given situation by
 * writing its fields directly, so no window, serial port or event loop takes part. A fake link
 * shared between fixture and App records the gateway calls in order, which lets the close and SYNC
 * tests compare whole sequences. Follow-up work such as a delayed window close comes back as a
 * Task that the test compares, and where the sequence goes on, the test sends the next message
 * itself.
 */
#include "app.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "orv_common/config.hpp"
#include "support/fake_bus_link.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// App is a member, so it is constructed before SetUp runs. Whatever must come from the temporary
// home has to be read or written after TempHomeTest::SetUp, as the tests do when they save and
// reload the configuration.
class UpdateLoop : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    link_ = std::make_shared<FakeBusLink>();
    // Test and App hold the same link object, so a call App makes during send() can be read from
    // link_->calls as soon as send() returns.
    app_.conn.link = link_;
    app_.shell.diagnostics = &err_;
  }
  // Returns the Task of this one update. App gives back a single Task per update, so a test with
  // several requests pending has to send again to see the next.
  Task send(Message m) { return app_.update(std::move(m)); }

  App app_;
  std::shared_ptr<FakeBusLink> link_;
  std::ostringstream err_;
};

TEST_F(UpdateLoop, CycleThemeGoesRoundAndSavesEachStep) {
  // The starting mode fixes the expected round: from Light the steps are Dark, System and back to
  // Light, so the last step also proves the wrap-around.
  settings::set_theme_mode(ThemeMode::Light);
  const std::pair<ThemeMode, const char*> steps[] = {
      {ThemeMode::Dark, "Theme: Dark"}, {ThemeMode::System, "Theme: Follow System"}, {ThemeMode::Light, "Theme: Light"}};
  for (const auto& [mode, status] : steps) {
    EXPECT_TRUE(send(Message::CycleTheme{}).none());
    EXPECT_EQ(settings::theme_mode(), mode);
    // Loading the configuration afresh after each step shows that the mode reached the disk and
    // not just the setting in memory.
    EXPECT_EQ(orv_common::config::load().theme_mode(), mode);
    EXPECT_EQ(app_.shell.status_text, status);
  }
  EXPECT_EQ(orv_common::config::load().locale, "en") << "the language in force is saved beside the theme";
}

TEST_F(UpdateLoop, EffectiveThemeFollowsModeAndDesktop) {
  settings::set_theme_mode(ThemeMode::System);
  EXPECT_EQ(app_.theme()->name, "BR Studio Paper");
  EXPECT_EQ(&theme::palette(), &theme::kLight);

  // The scheme values used here are 2, which is reported as dark, and 1, which leaves
  // system_theme_dark() false.
  send(Message::SystemThemeChanged{{2}});
  EXPECT_EQ(app_.shell.status_text, "System theme: dark");
  EXPECT_EQ(app_.theme()->name, "BR Studio Ember");
  EXPECT_EQ(app_.theme(), app_.theme()) << "built once and shared";
  EXPECT_EQ(app_.theme()->background, theme::Color::rgb(30, 33, 36)) << "the toolkit background is the surface";

  send(Message::ThemeSelected{ThemeMode::Light});
  EXPECT_EQ(&theme::palette(), &theme::kLight) << "Light wins over a dark desktop";
  // A marker text: if the next message wrote any status, this would be replaced. The desktop's
  // scheme is still recorded while Light is forced, so a later return to System mode has the
  // current value.
  app_.shell.status_text = "unchanged";
  send(Message::SystemThemeChanged{{1}});
  EXPECT_FALSE(theme::system_theme_dark());
  EXPECT_EQ(app_.shell.status_text, "unchanged") << "only System mode reports the desktop's scheme";
}

TEST_F(UpdateLoop, ToggleLanguageSwitchesCatalogueScopeAndConfig) {
  // Without a created scope there is no plot, and so no axis label to follow the language switch.
  app_.scope = scope::Scope::create();
  send(Message::ToggleLanguage{true});
  EXPECT_TRUE(app_.shell.lang_zh);
  EXPECT_EQ(i18n::locale(), "zh-CN");
  EXPECT_EQ(app_.shell.status_text, "语言：中文");
  ASSERT_TRUE(app_.scope.plot);
  // The label is compared with the catalogue in the language now in force; the switch back below
  // checks the literal English text, so the two together show that the label is rebuilt and not
  // left over.
  EXPECT_EQ(app_.scope.plot->x_label, tr("scope.x_label"));
  EXPECT_EQ(orv_common::config::load().locale, "zh-CN");

  send(Message::ToggleLanguage{false});
  EXPECT_EQ(app_.shell.status_text, "Language: English");
  EXPECT_EQ(app_.scope.plot->x_label, "T (s)");
  EXPECT_EQ(orv_common::config::load().locale, "en");
}

TEST_F(UpdateLoop, DialogFlagsOpenAndCloseIndependently) {
  send(Message::ShowAbout{});
  EXPECT_EQ(app_.shell.status_text, "BRISALT v0.1.2 · CiA-402 CANopen motor control application");
  send(Message::ShowSettings{});
  send(Message::ToggleLssDialog{});
  // The flags are positional: about first, settings second, LSS fourth. The third is not touched
  // by these messages and has to stay false. Closing About and toggling LSS again then leaves just
  // the second one set.
  EXPECT_EQ(app_.shell.dialogs, (Dialogs{true, true, false, true}));
  send(Message::CloseAbout{});
  send(Message::ToggleLssDialog{});
  EXPECT_EQ(app_.shell.dialogs, (Dialogs{false, true, false, false}));
  send(Message::CloseSettings{});
  EXPECT_EQ(app_.shell.dialogs, Dialogs{});

  send(Message::LssFastscanBaseInput{"12x"});
  EXPECT_EQ(app_.lss.fastscan_base_input, "12x") << "not validated here";
}

TEST_F(UpdateLoop, CloseRequestDisconnectsThenClosesEightyMsLater) {
  // The state is made to look like a running session: port connected, link up, a nonzero applied
  // SYNC period and an object read under way. Each of these has to be undone by the close request,
  // and the read has to be named in the status.
  app_.conn.port = PortState::connected("/dev/pts/7");
  app_.conn.link_up->store(true);
  app_.sync.applied_us = 1000;
  app_.sdo_book.od_read = OdRead{};

  const Task first = send(Message::WindowCloseRequested{1, std::nullopt});
  // The order matters: the write of 0 and the extra frame need a link that is still open, so
  // "close" comes last.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"gw_write 0x1006:00 = 0 (4B)", "can 0x080", "close"}))
      << "SYNC stopped, and one more for what the drives hold, before closing";
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 0}}));
  EXPECT_EQ(app_.conn.port, PortState::disconnected());
  EXPECT_FALSE(app_.conn.link_up->load());
  EXPECT_FALSE(app_.sdo_book.od_read);
  EXPECT_EQ(app_.sync.applied_us, 0u);
  EXPECT_EQ(app_.shell.status_text, "Serial port closed — interrupted: SDO R 0x0000:00") << "the pending read is named";
  // The window does not close in this update. The Task asks for a message 80 ms later, and that
  // message, sent by hand below, yields the actual CloseWindow.
  EXPECT_EQ(first, delayed_window_close(1));
  EXPECT_EQ(first.get_if<Task::Delayed>()->delay, std::chrono::milliseconds(80));
  EXPECT_EQ(app_.shell.close_state.phase, CloseState::Phase::Idle) << "taken by the update";

  EXPECT_EQ(send(Message::CloseWindowNow{1}), Task(Task::CloseWindow{1}));
  EXPECT_EQ(app_.shell.close_state.phase, CloseState::Phase::Idle);
}

// With no connection there is no gateway to stop, so the list holds the close call alone. Closing
// still goes through the link, even though nothing was connected.
TEST_F(UpdateLoop, CloseRequestWhileDisconnectedSendsNothingToTheGateway) {
  send(Message::WindowCloseRequested{1, std::nullopt});
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"close"}));
}

TEST_F(UpdateLoop, SyncPeriodIsNarrowedToAPresetAndSaved) {
  // 1500 is not a preset, so it becomes 1000. The narrowed value is used throughout: in the state,
  // in the status text and in the saved file.
  send(Message::SyncPeriodChanged{1500});
  EXPECT_EQ(app_.sync.period_us, 1000u);
  EXPECT_EQ(app_.shell.status_text, "SYNC period 1ms");
  EXPECT_EQ(orv_common::config::load().sync_period_us, 1000u);

  // Connected with an operational target: the new period goes to the gateway.
  app_.conn.port = PortState::connected("/dev/pts/7");
  data::NodeInfo node;
  node.state = data::NodeState::Operational;
  node.node_id = 5;
  app_.dict.nodes = {node};
  app_.dict.target = NodeTarget::known(5);
  // A nonzero applied period stands for SYNC already running, which together with the operational
  // target node 5 makes the change go out as a write.
  app_.sync.applied_us = 1000;
  send(Message::SyncPeriodChanged{5000});
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 5000}}));
  // applied_us changes as soon as the write is sent, whereas confirmed_us follows the gateway's
  // answer. The status text stays "pending" between the two.
  EXPECT_EQ(app_.sync.applied_us, 5000u);
  // In force once the gateway acknowledges it.
  EXPECT_EQ(app_.shell.status_text, "SYNC period 5ms (pending: not acknowledged by the gateway yet)");
  // The test plays the gateway here: the response carries the value 5000 for object 0x1006:00, the
  // same object and value that were written, and that turns the pending text into the final one.
  app_.handle_bus_event(canopen_gateway_sdk::Event::SdoResponse{{5000, 0x1006, 0, 0, 0}});
  EXPECT_EQ(app_.shell.status_text, "SYNC period 5ms");
  EXPECT_EQ(app_.sync.gateway.confirmed_us, 5000u);
}

// Install quits through the close path: ending the process inside the dispatch (std::exit) would
// leave the gateway sending SYNC and lose the last log lines.
TEST_F(UpdateLoop, UpdateInstallQuitsThroughTheClosePath) {
  // The check answers at once, and the test waits for its thread's answer: a real one went to the
  // network and was still inside libcurl when the program ended.
  app_.update_state.services.check = [](const update::CheckRequest&) {
    // An empty optional inside a successful result means that the check worked and found no newer
    // release, which leads to UpToDate and not to Failed.
    return orv_common::Result<std::optional<update::AppRelease>>{std::nullopt};
  };
  send(Message::Update{update::UpdateMessage::Check{}});
  EXPECT_TRUE(app_.update_state.dialog_open);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (app_.update_state.status == update::UpdateStatus::Checking && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    // The worker's answer reaches the state through poll(), so without this call the status would
    // stay at Checking until the deadline.
    app_.update_state.poll();
  }
  ASSERT_EQ(app_.update_state.status, update::UpdateStatus::UpToDate);
  app_.update_state.install = update::InstallInfo{root_ / "inst" / "orv-studio", root_ / "inst",
                                                  update::InstallLayout::Portable};
  app_.update_state.updates_dir = root_ / "updates";
  std::vector<std::filesystem::path> spawned;
  // Stands in for starting a process: it notes the plan path and returns a made-up pid, so the
  // install appears to succeed while nothing runs.
  app_.update_state.services.spawn_helper = [&](const std::filesystem::path& plan) -> orv_common::Result<pid_t> {
    spawned.push_back(plan);
    return 4242;
  };
  EXPECT_TRUE(send(Message::Update{update::UpdateMessage::Install{}}).none()) << "nothing staged: keeps running";
  EXPECT_EQ(app_.update_state.status, update::UpdateStatus::Failed);
  EXPECT_TRUE(link_->calls.empty());

  // The staged paths are not created on disk by this test. Install needs them for the plan it
  // writes, and the helper that would use them is replaced above.
  app_.update_state.staged =
      update::StagedRelease{"0.2.0", root_ / "updates" / "0.2.0", root_ / "updates" / "0.2.0" / "orv-studio", {}, {}};
  const Task first = send(Message::Update{update::UpdateMessage::Install{}});
  EXPECT_EQ(app_.update_state.status, update::UpdateStatus::Applying);
  EXPECT_EQ(spawned, std::vector{orv_update::apply::plan_path(root_ / "updates")});
  EXPECT_TRUE(std::filesystem::exists(spawned.at(0))) << "the plan is written before the helper starts";
  // App was not connected in this test, so the close path has no SYNC to stop and records just
  // "close". The Task is the same delayed close that a window close request gives, here for the
  // main window.
  EXPECT_EQ(link_->calls, std::vector<std::string>{"close"});
  EXPECT_EQ(first, delayed_window_close(kMainWindowId));
  EXPECT_EQ(send(Message::CloseWindowNow{kMainWindowId}), Task(Task::CloseWindow{kMainWindowId}));
}

TEST_F(UpdateLoop, OneShotRequestsBecomeOneTaskPerUpdateInOrder) {
  // Five requests are raised together. They are answered in a fixed order and not in the order
  // they were set: the EDS dialog is requested first here, yet the TPDO log dialog comes out ahead
  // of it.
  app_.shell.file_dialog_requests.eds_open = true;
  app_.shell.file_dialog_requests.tpdo_log_save = true;
  app_.shell.close_state = {CloseState::Phase::Requested, 1};
  app_.pdo_table.widget_requests.query_focus = PdoCell{2, PdoField::Event};
  app_.sidebar.editor_followup_request = 4;

  const Task want[] = {
      Task::OpenFileDialog{FileDialogKind::TpdoLogSave},
      Task::OpenFileDialog{FileDialogKind::EdsOpen},
      delayed_window_close(1),
      Task::QueryFocus{"pdo-edit-2-event", Message::PdoCellFocusChanged{2, PdoField::Event, true},
                       Message::PdoCellFocusChanged{2, PdoField::Event, false}},
      Task::QueryFocus{"sdo-edit-4", Message::ValueEditorFocusChanged{4, true},
                       Message::ValueEditorFocusChanged{4, false}},
      Task{},
  };
  // Noop changes nothing itself, so each Task comes from a waiting request. The closing empty Task
  // shows that a request is cleared once taken; otherwise the first dialog would open again.
  for (const auto& w : want) EXPECT_EQ(send(Message::Noop{}), w);
}

// The scope's "Log to file" opened in the working folder (the build tree, by the README's recipe)
// while the block page's dialogs opened in the user's files: one rule for every dialog.
TEST_F(UpdateLoop, FileDialogsOpenWhereTheLastFileOfTheirKindWentOrInTheUsersFiles) {
  for (auto kind : {FileDialogKind::TpdoLogSave, FileDialogKind::EdsOpen, FileDialogKind::ScratchSave,
                    FileDialogKind::ScratchOpen})
    EXPECT_EQ(file_dialog_spec(kind).start_folder, "") << "the shell opens the documents folder";
  app_.shell.file_dialog_requests.scratch_save = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::OpenFileDialog{FileDialogKind::ScratchSave, ""}));

  const auto folder = root_ / "programs";
  std::filesystem::create_directories(folder);
  // A successful save makes its parent folder the start folder for scratch files. Save and open
  // share it, as the ScratchOpen request below shows.
  send(Message::ScratchSaveTo{(folder / "demo.json").string()});
  ASSERT_TRUE(std::filesystem::exists(folder / "demo.json"));
  app_.shell.file_dialog_requests.scratch_open = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::OpenFileDialog{FileDialogKind::ScratchOpen, folder.string()}));
  app_.shell.file_dialog_requests.eds_open = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::OpenFileDialog{FileDialogKind::EdsOpen})) << "each kind has its own";

  const auto logs = root_ / "logs";
  std::filesystem::create_directories(logs);
  send(Message::StartTpdoLog{(logs / "run.csv").string()});
  // No file of this name is created, and still its folder is the one offered by the next EDS
  // dialog. The TPDO log dialog keeps its own folder, logs, even though the EDS path was used
  // after it.
  send(Message::LoadEdsFile{(folder / "none.eds").string()});
  app_.shell.file_dialog_requests.tpdo_log_save = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::OpenFileDialog{FileDialogKind::TpdoLogSave, logs.string()}));
  app_.shell.file_dialog_requests.eds_open = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::OpenFileDialog{FileDialogKind::EdsOpen, folder.string()}));
}

TEST_F(UpdateLoop, OdListScrollIsClampedToItsContent) {
  // One section of 14 rows: 34 + 14 * 40 = 594 px, taken from the list's own arithmetic.
  for (std::uint16_t i = 0; i < 14; ++i) {
    data::OdEntry e;
    e.index = 0x2000 + i;
    app_.dict.od_entries.push_back(e);
  }
  // The offset is 900 in a viewport of 400. The content is 594 high, so the furthest valid offset
  // is 594 - 400 = 194, and both the stored offset and the ScrollTo task must become that.
  app_.sidebar.od_list_scroll = {900, 400};
  app_.sidebar.od_scroll_clamp = true;
  EXPECT_EQ(send(Message::Noop{}), Task(Task::ScrollTo{"sdo-od-list", 194}));
  EXPECT_EQ(app_.sidebar.od_list_scroll.offset, 194);

  // 194.3 is past the limit by a fraction of a pixel and counts as in range: no scroll task is
  // made and the offset is not rounded to 194, but the clamp request is still used up.
  app_.sidebar.od_list_scroll.offset = 194.3f;
  app_.sidebar.od_scroll_clamp = true;
  EXPECT_TRUE(send(Message::Noop{}).none());
  EXPECT_FALSE(app_.sidebar.od_scroll_clamp);
  EXPECT_EQ(app_.sidebar.od_list_scroll.offset, 194.3f);
}

TEST(FileDialogs, SpecsAndAnswers) {
  const auto eds = file_dialog_spec(FileDialogKind::EdsOpen);
  EXPECT_FALSE(eds.save);
  EXPECT_EQ(eds.start_folder, "");
  EXPECT_EQ(eds.filters, (std::vector<FileFilter>{{"EDS files", "eds"}, {"All files", "*"}}));
  const auto tpdo = file_dialog_spec(FileDialogKind::TpdoLogSave);
  EXPECT_TRUE(tpdo.save);
  EXPECT_TRUE(tpdo.default_name.starts_with("orv_studio_tpdo_") && tpdo.default_name.ends_with(".csv"));
  // The default name contains the current time, so it cannot be compared whole. Prefix, ending and
  // total length are checked against a sample of the same shape.
  EXPECT_EQ(tpdo.default_name.size(), std::string("orv_studio_tpdo_20261215_061500_123.csv").size());
  EXPECT_EQ(file_dialog_spec(FileDialogKind::ScratchSave).default_name, "scratch.json");

  // A save path without an extension gets the default one for its kind, while an extension the
  // user typed, such as .txt, is kept. Paths to open are passed on unchanged, since they name an
  // existing file.
  EXPECT_EQ(file_dialog_answer(FileDialogKind::TpdoLogSave, "/tmp/run1"), Message(Message::StartTpdoLog{"/tmp/run1.csv"}));
  EXPECT_EQ(file_dialog_answer(FileDialogKind::TpdoLogSave, "/tmp/run1.txt"),
            Message(Message::StartTpdoLog{"/tmp/run1.txt"}));
  EXPECT_EQ(file_dialog_answer(FileDialogKind::ScratchSave, "/tmp/p"), Message(Message::ScratchSaveTo{"/tmp/p.json"}));
  EXPECT_EQ(file_dialog_answer(FileDialogKind::ScratchOpen, "/tmp/p"), Message(Message::ScratchLoadFrom{"/tmp/p"}));
  // A cancelled dialog still produces the message of its kind, with no path in it, so the handler
  // can tell a cancel from a choice.
  EXPECT_EQ(file_dialog_answer(FileDialogKind::EdsOpen, std::nullopt), Message(Message::LoadEdsFile{}));
  EXPECT_EQ(file_dialog_answer(FileDialogKind::TpdoLogSave, std::nullopt), Message(Message::StartTpdoLog{}));
}

}  // namespace
