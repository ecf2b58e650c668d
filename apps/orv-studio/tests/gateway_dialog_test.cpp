// The gateway firmware dialog end to end: App without a window, driven by real Messages, against the
// gateway simulator and its bootloader on a pty (re-enumerating under a new name on every restart).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app.hpp"
#include "bootloader_support.hpp"  // gw_test::GatewayRig, make_image
#include "firmware_zip.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

class GatewayDialog : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    ASSERT_FALSE(rig_.path.empty());
    auto [link, events] = serial::start();
    ASSERT_TRUE(link.open({rig_.path}));
    app_.link = std::make_shared<SerialBusLink>(link);
    app_.bus_events = events;
    app_.port = PortState::connected(rig_.path);
  }
  void TearDown() override {
    app_.link->close();
    TempHomeTest::TearDown();
  }

  void put_package(std::uint32_t version) {
    gw_test::ImageSpec spec;
    spec.version = version;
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
    app_.link->close();
    app_.on_port_closed();
    app_.reconnect_port = rig_.path;
    gateway::start_update(app_.gateway_page, rig_.path, canopen_gateway_sdk::usb_serial_of_port(rig_.path),
                          image_);
  }

  gw_test::GatewayRig rig_;
  App app_;
  std::vector<std::uint8_t> image_;
};

TEST_F(GatewayDialog, OpeningScansTheFolderAndTheProbeFillsBothVersions) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  EXPECT_TRUE(app_.dialogs.gateway_firmware);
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
  EXPECT_EQ(rig_.boot.app_version(), 0x0103u);
  // Into the bootloader and back: two new ptys (the kernel may hand out a freed number again).
  EXPECT_EQ(rig_.boot.restarted_ports().size(), 2u);
  EXPECT_FALSE(app_.reconnect_port) << "the tick that saw the end handed the port to Message::Connect";

  const auto& log = app_.gateway_page.log;
  const auto at = [&](std::string_view line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("Starting update: gw.zip (v1.3)"), at("Requesting update mode…"));
  EXPECT_LT(at("Requesting update mode…"), at("Bootloader ready — writing firmware…"));
  EXPECT_LT(at("Bootloader ready — writing firmware…"), at("Written 100%"));
  EXPECT_LT(at("Written 100%"), at("New firmware running — verifying the version…"));
  EXPECT_EQ(log.back(), "Update complete, version v1.3");
}

TEST_F(GatewayDialog, FlashFailureGivesTheMatchingMessage) {
  put_package(0x0103);
  app_.update(Message::OpenGatewayFirmware{});
  rig_.boot.set_finish_status(3);  // layout incompatible
  start_update();
  ASSERT_TRUE(tick_until([&] { return !app_.gateway_page.updating; }));
  EXPECT_EQ(app_.gateway_page.status, "This firmware package is not compatible with the device.");
  EXPECT_EQ(app_.gateway_page.log.back(), "Update failed: This firmware package is not compatible with the device.");
  EXPECT_TRUE(app_.gateway_page.done_text.empty());
  EXPECT_FALSE(app_.reconnect_port) << "a failed update reconnects as well";
}

}  // namespace
