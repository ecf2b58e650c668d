// The gateway firmware dialog end to end: App without a window, driven by real Messages, against the
// gateway simulator and its bootloader on a pty (re-enumerating under a new name on every restart).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app.hpp"
#include "gateway/gateway_view_model.hpp"
#include "serial_bus_link.hpp"
#include "toolbar/toolbar_model.hpp"
#include "bootloader_support.hpp"  // gw_test::GatewayRig, make_image
#include "firmware_zip.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

class GatewayDialog : public TempHomeTest {
 protected:
  /// The simulated gateway's bootloader as a test wants it.
  virtual sim::GatewayBootloader::Options rig_options() { return loaded_host({}); }
  /// Time for the studio's link thread to read the acknowledgement before the simulated gateway
  /// resets and its old port goes: 10 ms left a thread starved on a loaded machine reading a
  /// closed port instead ("The USB connection was lost during the update").
  static sim::GatewayBootloader::Options loaded_host(sim::GatewayBootloader::Options o) {
    o.restart_delay = std::chrono::milliseconds(300);
    return o;
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    rig_ = std::make_unique<gw_test::GatewayRig>(rig_options());
    ASSERT_FALSE(rig_->path.empty());
    auto [link, events] = serial::start();
    // A pseudo-terminal's number is handed out again at once: the reason names who else holds it.
    const auto opened = link.open({rig_->path});
    ASSERT_TRUE(opened) << opened.error();
    app_.conn.link = std::make_shared<SerialBusLink>(link);
    app_.conn.bus_events = events;
    app_.conn.port = PortState::connected(rig_->path);
  }
  void TearDown() override {
    app_.conn.link->close();
    TempHomeTest::TearDown();
  }

  void put_package(std::uint32_t version, std::uint32_t app_len = 1000) {
    gw_test::ImageSpec spec;
    spec.version = version;
    spec.app_len = app_len;
    image_ = gw_test::make_image(spec);
    const auto dir = *orv_common::paths::firmware_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "gw.zip", std::ios::binary)
        << testzip::build({{"info.toml", "product = \"0x4247\"\nversion = \"1.3\"\n", testzip::Deflate},
                           {"data.bin", std::string(image_.begin(), image_.end()), testzip::Deflate}});
  }
  /// Ticks as the shell does until `done` holds; a deadline generous enough for a loaded machine.
  bool tick_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app_.update(Message::Tick{});
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  /// The hand-over as far as the update needs it: the studio's link closed, the port remembered.
  void start_update() {
    app_.conn.link->close();
    app_.on_port_closed();
    app_.conn.reconnect_port = rig_->path;
    gateway::start_update(app_.gateway_page, rig_->path, canopen_gateway_sdk::usb_serial_of_port(rig_->path),
                          image_);
  }
  /// Ticks as the shell does until an update returns a task (the close path), which it gives back.
  std::optional<Task> tick_until_task(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto t = app_.update(Message::Tick{});
      if (!std::holds_alternative<Task::None>(t.v)) return t;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  /// The dialog's Upgrade button as the view sends it.
  void press_upgrade() { app_.update(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::StartUpdate}); }
  /// The dialog's log, for a failure's message.
  std::string log_text() const {
    std::string text = app_.shell.status_text + "\n";
    for (const auto& line : app_.gateway_page.log) text += line + "\n";
    return text;
  }
  void probe() {
    app_.update(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::Probe});
    ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  }

  std::unique_ptr<gw_test::GatewayRig> rig_;
  App app_;
  std::vector<std::uint8_t> image_;
};

TEST_F(GatewayDialog, OpeningScansTheFolderAndTheProbeFillsBothVersions) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  EXPECT_TRUE(app_.shell.dialogs.gateway_firmware);
  ASSERT_TRUE(app_.gateway_page.local);
  EXPECT_EQ(app_.gateway_page.log.front(), "Firmware found: gw.zip (v1.3)");
  EXPECT_TRUE(app_.gateway_page.probing);
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  EXPECT_EQ(app_.gateway_page.app_version, 0x0102u);
  EXPECT_EQ(app_.gateway_page.boot_version, 0x0201u);
  EXPECT_EQ(app_.gateway_page.log.back(), "Gateway version: v1.2 (bootloader v2.1)");

  // Two presses: the first probe's answer carries an old number and is dropped.
  app_.gateway_page.log.clear();
  app_.update(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::Probe});
  app_.update(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::Probe});
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  tick_until([] { return false; }, 1s);  // room for a late first answer
  EXPECT_EQ(app_.gateway_page.log,
            (std::vector<std::string>{"Firmware found: gw.zip (v1.3)", "Firmware found: gw.zip (v1.3)",
                                      "Gateway version: v1.2 (bootloader v2.1)"}));
}

TEST_F(GatewayDialog, UpdateReachesDoneWithTheNewVersionAfterARestartUnderAnotherName) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  ASSERT_TRUE(app_.gateway_page.local);
  start_update();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating; }));
  EXPECT_EQ(app_.gateway_page.status, std::nullopt);
  EXPECT_EQ(app_.gateway_page.done_text, "Update complete, version v1.3");
  EXPECT_EQ(app_.gateway_page.app_version, 0x0103u);
  EXPECT_EQ(rig_->boot.app_version(), 0x0103u);
  // Into the bootloader and back: two new ptys (the kernel may hand out a freed number again).
  EXPECT_EQ(rig_->boot.restarted_ports().size(), 2u);
  EXPECT_FALSE(app_.conn.reconnect_port) << "the tick that saw the end handed the port to Message::Connect";

  const auto& log = app_.gateway_page.log;
  const auto at = [&](std::string_view line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("Starting update: gw.zip (v1.3)"), at("Requesting update mode…"));
  EXPECT_LT(at("Requesting update mode…"), at("Bootloader ready — writing firmware…"));
  EXPECT_LT(at("Bootloader ready — writing firmware…"), at("Written 100%"));
  EXPECT_LT(at("Written 100%"), at("New firmware running — verifying the version…"));
  EXPECT_EQ(log.back(), "Update complete, version v1.3");
}

TEST_F(GatewayDialog, AGatewayThatCannotBeIdentifiedIsRefusedBeforeTheBusIsStopped) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  rig_->ports->set({canopen_gateway_sdk::PortInfo{rig_->path}});  // listed, but without a USB serial number
  rig_->gw.clear_received();
  press_upgrade();
  EXPECT_FALSE(app_.gateway_page.updating);
  EXPECT_EQ(app_.gateway_page.status, std::optional<std::string>(tr("gateway.err.no_serial")));
  EXPECT_TRUE(app_.connected()) << "the port stays open";
  tick_until([] { return false; }, 1s);
  for (const auto& f : rig_->gw.received()) {
    EXPECT_NE(f.cmd, canopen_gateway_sdk_codec::cmd::kNmt) << "no NMT Stop for an update that cannot run";
    EXPECT_NE(f.cmd, canopen_gateway_sdk_codec::cmd::kGatewayOdWrite) << "SYNC left as it was";
  }
}

TEST_F(GatewayDialog, FlashFailureGivesTheMatchingMessage) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  ASSERT_EQ(gateway::view(app_.gateway_page).app_version, "Gateway version: v1.2");
  rig_->boot.set_finish_status(3);  // layout incompatible
  press_upgrade();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating && !app_.conn.reconnect_port; }));
  EXPECT_EQ(app_.gateway_page.status, "This firmware package is not compatible with the device.");
  EXPECT_EQ(app_.gateway_page.log.back(), "Update failed: This firmware package is not compatible with the device.");
  EXPECT_TRUE(app_.gateway_page.done_text.empty());
  EXPECT_FALSE(app_.conn.reconnect_port) << "a failed update reconnects as well";
  // The old version is not shown as the current one: the gateway is left in its bootloader.
  EXPECT_EQ(gateway::view(app_.gateway_page).app_version, "unknown");

  // The next probe tells the truth: the bootloader, from which Upgrade finishes the update.
  ASSERT_TRUE(rig_->boot.in_bootloader());
  ASSERT_TRUE(app_.connected()) << app_.shell.status_text;
  probe();
  EXPECT_EQ(gateway::view(app_.gateway_page).app_version,
            "Gateway version: in its bootloader (the last update did not finish)");
  EXPECT_EQ(app_.gateway_page.log.back(), "The gateway runs its bootloader: Upgrade writes the firmware from there.");
  rig_->boot.set_finish_status(std::nullopt);
  press_upgrade();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating && !app_.conn.reconnect_port; }));
  EXPECT_EQ(app_.gateway_page.status, std::nullopt);
  EXPECT_EQ(app_.gateway_page.done_text, "Update complete, version v1.3");
  EXPECT_EQ(rig_->boot.app_version(), 0x0103u);
}

// After the reconnect to the gateway's new port name the device picker listed only the vanished
// old port and showed no selection.
TEST_F(GatewayDialog, AfterTheReconnectThePickerListsAndSelectsTheNewPort) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  ASSERT_TRUE(app_.gateway_page.local) << log_text();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.probing; }));
  press_upgrade();
  ASSERT_TRUE(app_.gateway_page.updating) << log_text();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating && !app_.conn.reconnect_port; }));
  ASSERT_TRUE(app_.connected()) << app_.shell.status_text;
  const auto now = app_.conn.port.path;
  ASSERT_FALSE(rig_->boot.restarted_ports().empty()) << log_text();
  EXPECT_EQ(now, rig_->boot.restarted_ports().back()) << "the port the gateway came back under";
  EXPECT_EQ(app_.conn.ports, std::vector<std::string>{now});
  const auto options = toolbar::port_options(app_.conn.ports);
  const auto chosen = toolbar::selected_port(app_.connected(), now);
  ASSERT_TRUE(chosen);
  EXPECT_NE(std::find(options.begin(), options.end(), *chosen), options.end());
}

// Upgrade pressed while the probe's info request was out: the studio let go of the port at once,
// the probe's late reply reached the port the update opened, and the request for update mode took
// the update's own info reply for its answer ("a request for the same OD key is already pending").
TEST_F(GatewayDialog, AnUpgradePressedDuringTheProbeWaitsForItsAnswer) {
  put_package(0x0103);
  rig_->gw.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 300ms});  // the probe's answer
  app_.update(Message::OpenGatewayFirmware{});
  ASSERT_TRUE(app_.gateway_page.probing);
  press_upgrade();
  ASSERT_TRUE(app_.gateway_page.updating) << log_text();
  EXPECT_TRUE(app_.connected()) << "the port is kept until the probe has its answer";
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating && !app_.conn.reconnect_port; })) << log_text();
  EXPECT_EQ(app_.gateway_page.done_text, "Update complete, version v1.3") << log_text();
  EXPECT_EQ(rig_->boot.restarted_ports().size(), 2u) << log_text();
  const auto& log = app_.gateway_page.log;
  const auto at = [&](std::string_view line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("Gateway version: v1.2 (bootloader v2.1)"), at("Requesting update mode…")) << log_text();
}

// Closing the window while the update waits for the probe: it ends before anything was sent.
TEST_F(GatewayDialog, AnAbortWhileTheUpdateWaitsForTheProbeLeavesTheGatewayAlone) {
  put_package(0x0103);
  rig_->gw.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 2000ms});
  app_.update(Message::OpenGatewayFirmware{});
  press_upgrade();
  ASSERT_TRUE(app_.gateway_page.updating) << log_text();
  app_.update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
  ASSERT_TRUE(app_.shell.dialogs.close_confirm);
  app_.update(Message::CloseConfirm{true});
  const auto closing = tick_until_task();
  ASSERT_TRUE(closing) << log_text();
  EXPECT_TRUE(std::holds_alternative<Task::Delayed>(closing->v)) << "the normal close path";
  EXPECT_EQ(app_.gateway_page.status, tr("gateway.err.aborted_app")) << log_text();
  for (const auto& f : rig_->gw.received()) EXPECT_NE(f.cmd, canopen_gateway_sdk_codec::cmd::kEnterUpdate);
  EXPECT_TRUE(rig_->boot.restarted_ports().empty());
}

// A self-update restart ends the program: during a firmware write it is refused with a message.
TEST_F(GatewayDialog, RestartNowIsRefusedWhileTheGatewayIsWritten) {
  put_package(0x0103);
  int helpers = 0;
  app_.update_state.services.spawn_helper = [&](const std::filesystem::path&) -> orv_common::Result<pid_t> {
    ++helpers;
    return 4242;
  };
  app_.update_state.staged = update::StagedRelease{};
  app_.update_state.status = update::UpdateStatus::Staged;
  app_.update(Message::OpenGatewayFirmware{});
  press_upgrade();
  ASSERT_TRUE(app_.gateway_page.updating);
  const auto task = app_.update(Message::Update{update::UpdateMessage::Install{}});
  EXPECT_TRUE(std::holds_alternative<Task::None>(task.v)) << "no close of the window";
  EXPECT_EQ(helpers, 0);
  EXPECT_EQ(app_.update_state.status, update::UpdateStatus::Staged);
  EXPECT_EQ(app_.update_state.last_error, "Gateway firmware update running: restart once it has finished.");
  EXPECT_EQ(app_.shell.status_text, "Gateway firmware update running: restart once it has finished.");
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating; }));
  EXPECT_EQ(app_.gateway_page.done_text, "Update complete, version v1.3");
}

class GatewayDialogSlowFlash : public GatewayDialog {
 protected:
  sim::GatewayBootloader::Options rig_options() override {
    sim::GatewayBootloader::Options o;
    o.data_ack_delay = std::chrono::milliseconds(10);
    return loaded_host(o);
  }
  static constexpr std::uint32_t kLongApp = 20000;  ///< about 80 chunks: the write is still on when the test acts
};

// A close request during the write: the question, then the chosen way out.
TEST_F(GatewayDialogSlowFlash, ACloseRequestDuringTheWriteAsksAndAbortLeavesTheBootloaderSaidSo) {
  put_package(0x0103, kLongApp);
  app_.update(Message::OpenGatewayFirmware{});
  press_upgrade();
  ASSERT_TRUE(tick_until([&] { return app_.gateway_page.progress_done > 0; })) << log_text();
  auto task = app_.update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<Task::None>(task.v)) << "the window stays";
  EXPECT_TRUE(app_.shell.dialogs.close_confirm);
  EXPECT_TRUE(app_.gateway_page.updating);

  task = app_.update(Message::CloseConfirm{true});
  EXPECT_FALSE(app_.shell.dialogs.close_confirm);
  EXPECT_TRUE(std::holds_alternative<Task::None>(task.v)) << "not before the write has stopped";
  const auto closing = tick_until_task();
  ASSERT_TRUE(closing);
  EXPECT_TRUE(std::holds_alternative<Task::Delayed>(closing->v)) << "the normal close path";
  EXPECT_FALSE(app_.gateway_page.updating);
  EXPECT_EQ(app_.gateway_page.status,
            "Update aborted: the gateway stays in its bootloader. Press Upgrade to finish the update.");
  EXPECT_TRUE(rig_->boot.in_bootloader());
  EXPECT_TRUE(rig_->boot.flashed_app().empty()) << "the write never finished";
  EXPECT_FALSE(app_.connected()) << "no reconnect for a window about to close";
}


// A pulled USB cable is named as such, not "Update failed: a request for the same OD key is already pending".
TEST_F(GatewayDialogSlowFlash, APulledCableSaysTheUsbConnectionWasLost) {
  put_package(0x0103, kLongApp);
  app_.update(Message::OpenGatewayFirmware{});
  press_upgrade();
  ASSERT_TRUE(tick_until([&] { return app_.gateway_page.progress_done > 0; })) << log_text();
  rig_->gw.hang_up();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating; }));
  EXPECT_EQ(app_.gateway_page.status, "The USB connection was lost during the update. Reconnect and try again.");
}

// Waiting: the write goes on to its end, then the window closes by the normal path.
TEST_F(GatewayDialogSlowFlash, WaitingClosesOnceTheWriteHasFinished) {
  put_package(0x0103, kLongApp);
  app_.update(Message::OpenGatewayFirmware{});
  press_upgrade();
  ASSERT_TRUE(tick_until([&] { return app_.gateway_page.progress_done > 0; })) << log_text();
  app_.update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
  ASSERT_TRUE(app_.shell.dialogs.close_confirm);
  auto task = app_.update(Message::CloseConfirm{false});
  EXPECT_TRUE(std::holds_alternative<Task::None>(task.v));
  EXPECT_EQ(app_.shell.status_text, "Closing once the firmware update has finished…");
  const auto closing = tick_until_task();
  ASSERT_TRUE(closing);
  EXPECT_TRUE(std::holds_alternative<Task::Delayed>(closing->v));
  EXPECT_EQ(app_.gateway_page.done_text, "Update complete, version v1.3");
  EXPECT_EQ(rig_->boot.app_version(), 0x0103u);
  EXPECT_FALSE(rig_->boot.in_bootloader());
}

}  // namespace
