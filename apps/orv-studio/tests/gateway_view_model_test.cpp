// What the gateway firmware dialog shows for its page record.
#include "gateway/gateway_view_model.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

using gateway::GatewayFirmwareMessage;

class GatewayViewModel : public TempHomeTest {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, so it has to call it itself.
    TempHomeTest::SetUp();
    i18n::set_locale("en");
  }
  gateway::GatewayPage page;
};

TEST_F(GatewayViewModel, VersionsPackageAndPhase) {
  auto m = gateway::view(page);
  EXPECT_EQ(m.app_version, "unknown");
  EXPECT_FALSE(m.boot_version);
  EXPECT_EQ(m.local, "Local firmware: none (use Check for updates)");
  EXPECT_EQ(m.phase, "Phase: idle");
  page.probing = true;
  EXPECT_EQ(gateway::view(page).app_version, "probing…");
  // probing is still true here, so the text expected below shows that a known version takes
  // precedence over "probing…".
  page.app_version = 0x0103;
  page.boot_version = 0x0201;
  page.local = gateway::LocalFirmware{"/fw/gw-1.4.zip", {}, 0x0104};
  page.updating = true;
  page.phase_label = "Flashing";
  m = gateway::view(page);
  EXPECT_EQ(m.app_version, "Gateway version: v1.3");
  EXPECT_EQ(m.boot_version, "Bootloader version: v2.1");
  EXPECT_EQ(m.local, "Local firmware: gw-1.4.zip (version v1.4)");
  EXPECT_EQ(m.phase, "Phase: Flashing");
}

TEST_F(GatewayViewModel, ProgressAndWarningWhileUpdating) {
  page.updating = true;
  auto m = gateway::view(page);
  EXPECT_TRUE(m.warning) << "before the first report";
  EXPECT_FALSE(m.progress) << "no bar while the total is unknown";
  // More bytes done than the total, 90000 of 81920, would give about 1.1; the bar is held at 1.0
  // while the text keeps the raw numbers.
  page.progress_done = 90000;
  page.progress_total = 81920;
  m = gateway::view(page);
  EXPECT_EQ(m.progress, 1.0f);
  EXPECT_EQ(m.progress_text, "90000/81920 B");
  page.progress_done = 20480;
  EXPECT_EQ(gateway::view(page).progress, 0.25f);
  page.updating = false;
  m = gateway::view(page);
  // The byte counts are still in the page, so clearing updating is enough to hide the bar and the
  // warning. The check asks whether progress is present, not whether it is nonzero.
  EXPECT_FALSE(m.progress || m.warning);
}

TEST_F(GatewayViewModel, ButtonsEnableByJobsAndPackage) {
  struct Case {
    const char* what;
    bool local, updating, fetching;
    bool fetch, upgrade;
  };
  // Either running job disables both fetch and upgrade, and upgrade needs a local package as well.
  const Case cases[] = {
      {"idle without package", false, false, false, true, false},
      {"idle with package", true, false, false, true, true},
      {"fetching", true, false, true, false, false},
      {"updating", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one page, so a package left by the previous row has to go first.
    page.local.reset();
    if (c.local) page.local = gateway::LocalFirmware{"/fw/gw.zip", {}, 0x0104};
    page.updating = c.updating;
    page.fetching = c.fetching;
    const auto m = gateway::view(page);
    EXPECT_EQ(m.refresh.message, Message(Message::GatewayFirmware{GatewayFirmwareMessage::Probe}));
    // A button without a message is disabled. Refresh, checked above, keeps its message in all
    // four rows, even while updating.
    EXPECT_EQ(m.fetch.message.has_value(), c.fetch);
    EXPECT_EQ(m.upgrade.message.has_value(), c.upgrade);
    if (c.upgrade) {
      EXPECT_EQ(m.upgrade.message, Message(Message::GatewayFirmware{GatewayFirmwareMessage::StartUpdate}));
    }
  }
}

TEST_F(GatewayViewModel, LogPaneShowsTheLastSixLines) {
  for (int i = 1; i <= 3; ++i) page.log.push_back("l" + std::to_string(i));
  EXPECT_EQ(gateway::view(page).log, "l1\nl2\nl3");
  for (int i = 4; i <= 10; ++i) page.log.push_back("l" + std::to_string(i));
  // Ten lines are stored now and the pane shows the last six, l5 to l10.
  EXPECT_EQ(gateway::view(page).log, "l5\nl6\nl7\nl8\nl9\nl10");
  EXPECT_FALSE(gateway::view(page).status);
  page.status = "未连接网关串口";
  EXPECT_EQ(gateway::view(page).status, "未连接网关串口");
}

}  // namespace
