// The maintenance tunnel's opening and closing with SYNC, and the gateway update hand-over, on a
// recording link with a fake maintenance worker.

#include <gtest/gtest.h>

#include "canopen_gateway_sdk/ports.hpp"
#include "firmware_zip.hpp"
#include "orv_update/stage.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_worker.hpp"
#include "support/idle_client.hpp"

namespace {

using data::NodeState;
using gateway::GatewayFirmwareMessage;

class MaintApp : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The link's port as the system lists a gateway: USB, with a serial number that passes its check.
    canopen_gateway_sdk::set_port_provider(std::make_shared<canopen_gateway_sdk::FixedPortProvider>(
        std::vector{canopen_gateway_sdk::PortInfo{"/dev/pts/9", "GW241200010A09", "ORV", "CANopen GW", 0x0483,
                                                  0x5740, true},
                    canopen_gateway_sdk::PortInfo{"/dev/pts/4", "GW241200010A09", "ORV", "CANopen GW", 0x0483,
                                                  0x5740, true}}));
    app_.maint = maint::MaintPage::create();
    probe_ = FakeWorker::install(app_.maint);
    // The link's calls at the moment the worker starts.
    auto inner = app_.maint.spawn;
    app_.maint.spawn = [this, inner](const std::filesystem::path& d, canopen_gateway_sdk::SerialClient c) {
      calls_at_spawn_ = link_->calls;
      return inner(d, std::move(c));
    };
    link_->client_value = client_.client;
    app_.sync.period_us = 1000;
  }
  void TearDown() override {
    canopen_gateway_sdk::set_port_provider(nullptr);
    AppFixture::TearDown();
  }
  /// Connected with `node` operational as the target and SYNC running.
  void connected_with_sync() {
    connect_with_target(5, NodeState::Operational);
    app_.sync.applied_us = 1000;
  }
  void with_package() {
    app_.gateway_page.local = gateway::LocalFirmware{"/fw/gw-2.0.zip", std::vector<std::uint8_t>(16, 0xAB), 0x0200};
    // No thread: the update ends at once as failed, and the next tick hands the port back.
    app_.gateway_page.spawn = [](std::function<void()>) -> std::expected<gateway::JobThread, std::string> {
      return std::unexpected(std::string("no thread"));
    };
  }
  void upgrade() { app_.handle_message(Message::GatewayFirmware{GatewayFirmwareMessage::StartUpdate}); }

  IdleClient client_;
  std::shared_ptr<FakeWorker::Probe> probe_;
  std::vector<std::string> calls_at_spawn_;
};

TEST_F(MaintApp, OpeningStopsSyncBeforeTheWorkerAndClosingRestoresItByTheRule) {
  connected_with_sync();
  app_.open_maint_tunnel();
  ASSERT_EQ(probe_->spawned, 1);
  EXPECT_EQ(calls_at_spawn_, (std::vector<std::string>{"gw_write 0x1006:00 = 0 (4B)", "can 0x080"}));
  EXPECT_EQ(app_.sync.applied_us, 0u);
  app_.open_maint_tunnel();
  EXPECT_EQ(probe_->spawned, 1) << "one worker at a time";

  link_->clear();
  app_.apply_sync_period();
  EXPECT_TRUE(link_->calls.empty()) << "nothing switches SYNC on while the worker exists";

  app_.close_maint_tunnel();
  EXPECT_EQ(probe_->worker, nullptr);
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"clear_iap_filters", "gw_write 0x1006:00 = 1000 (4B)"}))
      << "the target is operational: SYNC comes back";
  EXPECT_EQ(app_.sync.applied_us, 1000u);

  app_.dict.nodes[0].state = NodeState::PreOperational;
  app_.open_maint_tunnel();
  link_->clear();
  app_.close_maint_tunnel();
  EXPECT_EQ(link_->calls, std::vector<std::string>{"clear_iap_filters"}) << "the rule wants no SYNC";
}

TEST_F(MaintApp, TheTunnelNeedsAConnectedLinkWithAClient) {
  app_.open_maint_tunnel();
  EXPECT_EQ(probe_->spawned, 0) << "disconnected";
  connected_with_sync();
  link_->client_value.reset();
  app_.open_maint_tunnel();
  EXPECT_EQ(probe_->spawned, 0) << "no client";
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"gw_write 0x1006:00 = 0 (4B)", "can 0x080"})) << "SYNC is stopped all the same";
  EXPECT_EQ(app_.maint.log.size(), 1u) << "and nothing is logged";

  link_->client_value = client_.client;
  app_.conn.port = PortState::disconnected();
  app_.shell.top_page = MainTab::Maint;
  app_.on_port_opened("/dev/pts/9");
  EXPECT_EQ(probe_->spawned, 1) << "the link coming up while the tab is shown opens the tunnel";
  app_.on_port_closed();
  EXPECT_EQ(probe_->worker, nullptr) << "and its closing drops it";
}

TEST_F(MaintApp, UpgradeWithoutALinkOnlyReportsIt) {
  with_package();
  connect_with_target(5, NodeState::Operational);
  app_.conn.port = PortState::disconnected();
  upgrade();
  EXPECT_EQ(app_.gateway_page.status, "The gateway's serial port is not connected");
  EXPECT_EQ(app_.gateway_page.log, std::vector<std::string>{"The gateway's serial port is not connected"});
  EXPECT_FALSE(app_.gateway_page.updating);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.dict.nodes[0].state, NodeState::Operational);
  EXPECT_EQ(app_.dict.target.node_id(), 5);
}

TEST_F(MaintApp, UpgradeStopsTheBusThenHandsThePortOverAndTakesItBack) {
  with_package();
  connected_with_sync();
  data::NodeInfo offline;
  offline.node_id = 9;
  offline.state = NodeState::Offline;
  app_.dict.nodes.push_back(offline);
  app_.observed.drive_feedback[5] = 0x237;

  upgrade();
  // The SYNC stop before the NMT Stop broadcast, then the link closed for the update.
  const auto& c = link_->calls;
  const auto at = [&](std::string_view s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  ASSERT_LT(at("gw_write 0x1006:00 = 0 (4B)"), static_cast<long>(c.size()));
  EXPECT_LT(at("clear_iap_filters"), at("gw_write 0x1006:00 = 0 (4B)"));
  EXPECT_LT(at("gw_write 0x1006:00 = 0 (4B)"), at("nmt 0 0x02"));
  EXPECT_EQ(c.back(), "close");
  EXPECT_EQ(app_.gateway_page.log,
            (std::vector<std::string>{"Stopping all nodes and data traffic…",
                                      "NMT Stop broadcast (node 0): all nodes are Stopped; gateway SYNC and data "
                                      "traffic stopped.",
                                      "Starting update: gw-2.0.zip (v2.0)"}));
  // Stopped by the broadcast, then unknown once the port closed for the update.
  EXPECT_EQ(app_.dict.nodes[0].state, NodeState::Offline);
  EXPECT_EQ(app_.dict.nodes[1].state, NodeState::Offline) << "offline nodes stay offline";
  EXPECT_TRUE(app_.dict.target.is_none());
  EXPECT_TRUE(app_.observed.drive_feedback.empty());
  EXPECT_FALSE(app_.connected());
  EXPECT_EQ(app_.conn.reconnect_port, "/dev/pts/9");

  // The update failed (no thread): the next tick opens the remembered port again.
  link_->clear();
  app_.handle_message(Message::Tick{});
  ASSERT_FALSE(link_->calls.empty());
  EXPECT_EQ(link_->calls.front(), "open /dev/pts/9 115200");
  EXPECT_TRUE(app_.connected());
  EXPECT_FALSE(app_.conn.reconnect_port);
  link_->clear();
  app_.handle_message(Message::Tick{});
  EXPECT_TRUE(std::none_of(link_->calls.begin(), link_->calls.end(), [](auto& s) { return s.starts_with("open"); }))
      << "once";

  // A second Upgrade works again.
  upgrade();
  EXPECT_EQ(app_.conn.reconnect_port, "/dev/pts/9");
}

TEST_F(MaintApp, UpgradeAbortsARunningProgramAndClearsWhatItsRunLeft) {
  with_package();
  connected_with_sync();
  app_.scratch.interpreter.running = true;
  app_.scratch.interpreter.nodes[5] = {};
  app_.scratch.monitor.report_text = "moving";
  app_.scratch.monitor.lines = {"#5 0x0237 OP · M1"};
  app_.bridge.setpoints[5] = {std::nullopt, 1000, 0x607A, false, 0};  // would be recorded as not sent

  upgrade();
  EXPECT_FALSE(app_.scratch.running());
  // The update goes once the program's halt is out: here given up, the recording link answers nothing.
  ASSERT_TRUE(app_.bridge.close_wait);
  for (int i = 0; i < 50 && app_.bridge.close_wait; ++i) {
    advance(std::chrono::milliseconds(100));
    app_.handle_message(Message::Tick{});
  }
  ASSERT_FALSE(app_.bridge.close_wait);
  EXPECT_EQ(log_with("run aborted"), std::vector<std::string>{"[SCRATCH] run aborted: " + tr("scratch.abort.gateway_update")});
  EXPECT_TRUE(app_.scratch.interpreter.nodes.empty());
  EXPECT_TRUE(app_.scratch.setpoints.empty());
  EXPECT_FALSE(app_.scratch.monitor.report_text);
  EXPECT_TRUE(app_.scratch.monitor.lines.empty());
  EXPECT_FALSE(app_.scratch.interpreter.error_text);
}

TEST_F(MaintApp, UpgradeWhileConnectingSendsNoNmtButStarts) {
  with_package();
  connect_with_target(0);
  app_.open_maint_tunnel();
  ASSERT_NE(probe_->worker, nullptr);
  app_.conn.port = PortState::connecting("/dev/pts/4");
  link_->clear();
  upgrade();
  EXPECT_EQ(probe_->worker, nullptr) << "the tunnel is closed first";
  EXPECT_TRUE(std::none_of(link_->calls.begin(), link_->calls.end(), [](auto& s) { return s.starts_with("nmt"); }));
  EXPECT_EQ(app_.conn.reconnect_port, "/dev/pts/4");
  EXPECT_EQ(app_.gateway_page.log.back(), "Starting update: gw-2.0.zip (v2.0)");
}

// The gateway may come back from its update under another device name: the port carrying its
// USB serial number is the one to open, the remembered name only when none does.
TEST_F(MaintApp, ReconnectFollowsTheGatewaysUsbSerialNumber) {
  struct Case {
    const char* what;
    std::vector<canopen_gateway_sdk::PortInfo> after;
    std::string opened;
  };
  const auto usb = [](std::string name, std::string serial) {
    canopen_gateway_sdk::PortInfo p;
    p.name = std::move(name);
    p.serial_number = std::move(serial);
    p.is_usb = true;
    return p;
  };
  const Case cases[] = {
      {"same name", {usb("/dev/ttyACM0", "GW241200010A09")}, "/dev/ttyACM0"},
      {"re-enumerated", {usb("/dev/ttyACM3", "OTHER"), usb("/dev/ttyACM1", "GW241200010A09")}, "/dev/ttyACM1"},
      {"not back yet", {usb("/dev/ttyACM3", "OTHER")}, "/dev/ttyACM0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ports = std::make_shared<canopen_gateway_sdk::FixedPortProvider>(
        std::vector<canopen_gateway_sdk::PortInfo>{usb("/dev/ttyACM0", "GW241200010A09")});
    canopen_gateway_sdk::set_port_provider(ports);
    with_package();
    app_.conn.port = PortState::connected("/dev/ttyACM0");
    upgrade();
    ports->set(c.after);
    link_->clear();
    app_.handle_message(Message::Tick{});
    ASSERT_FALSE(link_->calls.empty());
    EXPECT_EQ(link_->calls.front(), "open " + c.opened + " 115200");
  }
}

// Closing the window while a drive took its firmware ended the program at once, the drive left in
// its bootloader without a word. Now the window asks; Abort lets the worker go and then closes.
TEST_F(MaintApp, ClosingDuringADriveUpdateAsksAndAbortDropsTheWorkerBeforeClosing) {
  connected_with_sync();
  app_.open_maint_tunnel();
  ASSERT_TRUE(probe_->worker);
  maint::DeviceUi row;
  row.uuid = 0x10000001;
  row.status = maint::DeviceStatus::Updating{40};
  app_.maint.rows.push_back(row);

  auto task = app_.update(Message::WindowCloseRequested{kMainWindowId, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<Task::None>(task.v));
  EXPECT_TRUE(app_.shell.dialogs.close_confirm);
  EXPECT_TRUE(app_.connected());
  EXPECT_TRUE(probe_->worker) << "the update goes on while the question is open";

  task = app_.update(Message::CloseConfirm{true});
  EXPECT_FALSE(app_.shell.dialogs.close_confirm);
  EXPECT_EQ(probe_->worker, nullptr) << "the worker went, and the drive with it stays in its bootloader";
  EXPECT_TRUE(std::holds_alternative<Task::Delayed>(task.v)) << "then the normal close path";
  EXPECT_FALSE(app_.connected());
}

// A lost link during a drive's update dropped its row with "Gateway IAP tunnel released" alone:
// the cut and the drive left in its bootloader were said nowhere.
TEST_F(MaintApp, ALostLinkDuringADriveUpdateNamesTheCutUpdate) {
  connected_with_sync();
  app_.open_maint_tunnel();
  ASSERT_TRUE(probe_->worker);
  maint::DeviceUi row;
  row.uuid = 0x10000001;
  row.status = maint::DeviceStatus::Updating{40};
  app_.maint.rows.push_back(row);

  app_.handle_bus_event(Event::Disconnected{});
  EXPECT_EQ(app_.shell.status_text, "Serial port closed — interrupted: firmware update of 0x10000001");
  const std::string cut = "Update of 0x10000001 cut short: Serial port closed; the device stays in its bootloader "
                          "with an incomplete image";
  EXPECT_EQ(log_with("[FAIL] " + cut).size(), 1u);
  ASSERT_GE(app_.maint.log.size(), 2u);
  EXPECT_TRUE(app_.maint.log[app_.maint.log.size() - 2].ends_with(cut)) << "the page's log says it before the release";
  EXPECT_TRUE(app_.maint.rows.empty());
}

// The application log kept no line for a finished firmware write, drive or gateway, success or
// failure: only cut writes and refusals were on record.
TEST_F(MaintApp, EveryFirmwareResultGoesToTheApplicationLogWithVersionsAndPackageDigest) {
  const auto sha_of = [](const std::string& bytes) {
    return orv_update::stage::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  const auto dir = root_ / "fw";
  std::filesystem::create_directories(dir);
  const std::string drive_zip = testzip::package("0x0001", "1.1", std::string(300, 'd'));
  testzip::write_file(dir / "drive-1.1.zip", drive_zip);
  app_.maint.firmware_dir = [dir] { return dir; };
  connected_with_sync();
  app_.open_maint_tunnel();
  ASSERT_TRUE(probe_->worker);
  for (std::uint32_t uuid : {0x10000001u, 0x10000002u}) {
    maint::DeviceUi row;
    row.uuid = uuid;
    row.product_id = 1;
    row.version_text = "1.0";
    row.available_firmware = orv_maintain::firmware::FirmwareInfo{"1.1", 300, 1};
    row.status = maint::DeviceStatus::Updatable{};
    app_.maint.rows.push_back(row);
  }
  app_.handle_message(Message::Maint{maint::MaintMessage::update_all()});
  probe_->events.push_back(FakeWorker::Event::UpdateFinished{true, 0x10000001, std::nullopt});
  probe_->events.push_back(FakeWorker::Event::UpdateFinished{false, 0x10000002, std::string("verify failed")});
  app_.handle_message(Message::Tick{});
  const std::string pkg = "package drive-1.1.zip (SHA-256 " + sha_of(drive_zip) + ")";
  EXPECT_EQ(log_with("[FW] Drive 0x10000001 firmware updated: v1.0 → v1.1, " + pkg).size(), 1u);
  EXPECT_EQ(log_with("[FW] Drive 0x10000002 firmware update failed: verify failed; it had v1.0, target v1.1, " + pkg)
                .size(),
            1u);

  // The gateway: the update cannot start (no thread) and is told with what it would have written.
  app_.close_maint_tunnel();
  with_package();
  const std::string gw_zip = "gateway package bytes";
  testzip::write_file(dir / "gw-2.0.zip", gw_zip);
  app_.gateway_page.local->path = dir / "gw-2.0.zip";
  app_.gateway_page.app_version = 0x0102;
  upgrade();
  app_.handle_message(Message::Tick{});
  const auto gw = log_with("[FW] Gateway firmware update failed: ");
  ASSERT_EQ(gw.size(), 1u);
  EXPECT_TRUE(gw[0].ends_with("; it had v1.2, target v2.0, package gw-2.0.zip (SHA-256 " + sha_of(gw_zip) + ")")) << gw[0];
}

}  // namespace
