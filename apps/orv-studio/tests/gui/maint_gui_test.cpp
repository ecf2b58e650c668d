// A user maintains drives in the real main window on the test run's X server: the gateway
// simulator on a pty, two bootloader simulators behind its IAP tunnel and a drive simulator on its
// CAN side, the real serial link, the shell's real dispatch and timers, QTest clicks on the widgets.
// Then the gateway dialog updates the gateway itself, and the studio comes back on the new pty.
// Screenshots of both views in light and dark are checked by sampled colours.

// Before any Qt header: their `emit` and `slots` macros clash with these.
#include "orv_maintain/worker_options.hpp"
#include "sim/vcan_iap_tunnel.hpp"

#include <fmt/format.h>

#include <QFontMetrics>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include <openssl/evp.h>

#include <unistd.h>

#include "../support/temp_home.hpp"
#include "bootloader_support.hpp"  // gw_test::make_image, kSerial
#include "firmware_zip.hpp"
#include "gateway/gateway_view.hpp"
#include "gui_support.hpp"
#include "maint/maint_view.hpp"
#include "orv_common/paths.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_bootloader.hpp"
#include "sim/gateway_sim.hpp"
#include "ui/main_window.hpp"
#include "ui/quit_signals.hpp"
#include "ui/shell.hpp"

namespace {

using namespace std::chrono_literals;
namespace sdk = canopen_gateway_sdk;
using maint::DeviceStatus;

/// Notes whether a widget was shown at some point, however briefly.
struct ShowWatch : QObject {
  explicit ShowWatch(QWidget* w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) shown = true;
    return false;
  }
  bool shown = false;
};

constexpr std::uint32_t kDevA = 0x10000001, kDevB = 0x10000002;

/// The SHA-256 of a file's bytes, as the record names a package.
std::string sha256_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

/// A worker as the page starts it, with the discovery waits of a test. No device here is meant to go
/// quiet or leave a reply unanswered, so supervision and replies get the time a slow, loaded machine
/// (sanitizers on two busy cores) may need: a RESET or a reply held up for a few seconds on its way
/// through the tunnel must not drop a device or fail its update. Short waits only shorten discovery.
std::expected<std::unique_ptr<maint::Worker>, std::string> quick_worker(const std::filesystem::path& dir,
                                                                        sdk::SerialClient client) {
  orv_maintain::worker::Options o;
  o.discovery_window = 1500ms;
  o.timing.discovery_quiet = 300ms;
  o.timing.fetch_delay = 10ms;
  o.timing.offline_after = 60s;
  o.timing.waits = {10s, 10s, 10s, 10s};
  o.tunnel_timeout = 10s;  // a probe unanswered in time would leave the page without a tunnel
  auto h = orv_maintain::worker::WorkerHandle::spawn_inner(dir, client, std::nullopt, std::move(o));
  if (!h) return std::unexpected(h.error().to_string());
  return maint::handle_worker(std::move(*h));
}

// How long a test waits for drive writes through the gateway's tunnel to end: a case with one write
// of the 40 kB image took 41 s on a quiet machine and 100 s on a loaded one (ctest gives it 300 s).
constexpr auto kDriveWrites = 180s;

class MaintGui : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    // The worker's and the dialog's catalogue fetches fail at once instead of reaching out.
    write_config("firmware_url = \"http://127.0.0.1:9/manifest.json\"\n");
  }
  void TearDown() override {
    sdk::set_port_provider(nullptr);
    TempHomeTest::TearDown();
  }
};

// ---- the whole road ----------------------------------------------------------------------------

class MaintRoad : public MaintGui {
 protected:
  void SetUp() override {
    MaintGui::SetUp();
    gw_.attach_bus(drive_bus_, {.sdo_timeout = 300ms});
    tunnel_ = sim::vcan::IapTunnel::attach(gw_, iap_bus_);
    boot_.add({.uuid = kDevA, .product_id = 1, .reset_period = 100ms});
    boot_.add({.uuid = kDevB, .product_id = 1, .reset_period = 100ms});
    sim::drive::Config cfg{.node_id = 3, .heartbeat_ms = 50};
    cfg.bitrate = gw_.can_bitrate();
    auto d = sim::drive::DriveSim::create(cfg);
    ASSERT_TRUE(d) << d.error().to_string();
    drive_ = std::make_shared<sim::drive::DriveRunner>(drive_bus_, std::move(*d), 1ms);
    gw_.add_drive(drive_);
    sdk::set_port_provider(ports_);
    gw_boot_.on_port_change([this](const std::string& p) { list(p); });
    auto p = gw_.start();
    ASSERT_TRUE(p) << p.error().to_string();
    path_ = *p;
    list(path_);

    const auto dir = *orv_common::paths::firmware_dir();
    std::filesystem::create_directories(dir);
    std::string image(40000, '\0');  // long enough for progress reports while it is written
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    testzip::write_file(dir / "drive-1.1.zip", testzip::package("0x0001", "1.1", image));
    gw_test::ImageSpec spec;
    spec.version = 0x0103;
    spec.app_len = 60000;  // long enough to watch the phases and the bar
    const auto gw_image = gw_test::make_image(spec);
    testzip::write_file(dir / "gw.zip",
                        testzip::build({{"info.toml", "product = \"0x4247\"\nversion = \"1.3\"\n", testzip::Deflate},
                                        {"data.bin", std::string(gw_image.begin(), gw_image.end()), testzip::Deflate}}));

    auto created = App::create();
    created.first.maint.spawn = quick_worker;
    created.first.shell.log_tap = [this](const std::string& line) { log_.push_back(line); };
    shell_.emplace(std::move(created.first));
    shell_->start(std::move(created.second));
    window().resize(1256, 760);
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  void TearDown() override {
    if (shell_) {
      std::shared_ptr<const std::atomic<bool>> finished;
      if (app().maint.worker) finished = app().maint.worker->finished_flag();
      for (std::size_t i = 0; i < boot_.size(); ++i)
        boot_.with(i, [](sim::bootloader::Device& dev) { dev.faults().silent = true; });
      shell_->dispatch(Message::Disconnect{});
      shell_.reset();
      for (int i = 0; finished && !finished->load() && i < 500; ++i) std::this_thread::sleep_for(10ms);
    }
    MaintGui::TearDown();
  }

  void list(const std::string& p) {
    if (p.empty())
      ports_->set({});
    else
      ports_->set({sdk::PortInfo{p, std::string(gw_test::kSerial), "ORV", "CAN gateway", 0x0483, 0x5740, true}});
  }
  ui::MainWindow& window() { return shell_->window(); }
  const App& app() { return shell_->app(); }
  maint::MaintView* view() { return window().page()->maint_view(); }
  template <class W = QWidget>
  W* find(const QString& name) {
    return window().findChild<W*>(name);
  }
  QString row_name(std::uint32_t uuid) { return QString::fromStdString(fmt::format("maint-row-0x{:08X}", uuid)); }
  const maint::DeviceUi* row(std::uint32_t uuid) { return app().maint.row(uuid); }
  /// Runs the event loop (the shell's ticks) until `done` holds; a deadline for a loaded machine.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      QTest::qWait(20);
    }
    return true;
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }
  void enter_maint_tab() {
    auto* tabs = find<ui::TabBar>("toolbar-tabs");
    ASSERT_NE(tabs, nullptr);
    click(tabs->tab(static_cast<int>(MainTab::Maint)));
    ASSERT_EQ(app().shell.top_page, MainTab::Maint);
  }

  sim::vcan::VirtualBus drive_bus_, iap_bus_;
  sim::bootloader::BusDevices boot_{iap_bus_};
  sim::GatewaySim gw_;
  std::shared_ptr<sdk::FixedPortProvider> ports_ = std::make_shared<sdk::FixedPortProvider>();
  // After gw_: it goes first, with its thread. Slow flashing, so that the bar is seen moving.
  sim::GatewayBootloader gw_boot_{gw_, {.data_ack_delay = 3ms}};
  std::shared_ptr<sim::vcan::IapTunnel> tunnel_;
  std::shared_ptr<sim::drive::DriveRunner> drive_;
  std::string path_;
  std::vector<std::string> log_;  ///< the application log's lines (GUI thread)
  std::optional<ui::Shell> shell_;
};

TEST_F(MaintRoad, AUserUpdatesBothDrivesAndSetsACanId) {
  shell_->dispatch(Message::Connect{path_});
  ASSERT_TRUE(app().connected());
  drive_->start();
  ASSERT_TRUE(wait_for([&] { return !app().dict.nodes.empty(); })) << "the drive answers on the CAN side";
  enter_maint_tab();
  EXPECT_EQ(app().sync.applied_us, 0u);

  ASSERT_TRUE(wait_for([&] { return view()->row_widget(kDevA) && view()->row_widget(kDevB); }));
  ASSERT_TRUE(wait_for([&] { return row(kDevA)->can_id && row(kDevB)->can_baudrate && app().maint.tunnel_ready; }));
  EXPECT_EQ(find<QLabel>("maint-devices-title")->text(), "Devices (2)");
  EXPECT_EQ(find<QLabel>(row_name(kDevA) + "-uuid")->text(), "0x10000001");
  EXPECT_EQ(find<QLabel>(row_name(kDevA) + "-status")->text(), "Update v1.1 avail");

  // The CAN-ID chooser of a row writes the setting into that device.
  auto* chooser = find<ui::PickList>(row_name(kDevB) + "-can-id-chooser");
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(chooser->isVisible());
  EXPECT_EQ(chooser->currentText(), "1");
  emit chooser->activated(41);  // what a pick in the open list sends
  ASSERT_TRUE(wait_for([&] { return boot_.with(1, [](auto& d) { return d.working_settings()[0]; }) == 42u; }));
  ASSERT_TRUE(wait_for([&] { return row(kDevB)->can_id == 42u; })) << "the device's answer reaches the row";
  EXPECT_EQ(chooser->currentText(), "42");

  // A row click selects; Update All updates both, each row reaching Done.
  click(find<QWidget>(row_name(kDevA)));
  EXPECT_EQ(app().maint.selected, kDevA);
  EXPECT_TRUE(view()->button("maint-save")->isEnabled());
  std::set<std::uint32_t> done;
  std::optional<std::string> failed;  // ends the wait at once, with what the row says
  ShowWatch warning(find<QWidget>("maint-warning"));
  click(view()->button("maint-update-all"));
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& r : app().maint.rows) {
          if (r.status.is<DeviceStatus::Completed>()) done.insert(r.uuid);
          if (r.status.is<DeviceStatus::Failed>()) failed = fmt::format("device 0x{:08X} failed", r.uuid);
        }
        if (app().maint.rows.size() != 2) failed = "the table lost a device";
        return done.size() == 2 || failed;
      },
      180s));
  ASSERT_FALSE(failed) << *failed << "\n" << testing::PrintToString(app().maint.log);
  EXPECT_TRUE(warning.shown) << "the power-off warning showed while a row was busy";
  EXPECT_FALSE(find<QWidget>("maint-warning")->isVisible()) << "and went with the last busy row";
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(boot_.with(i, [](auto& d) { return d.finished_ok(); })) << "device " << i << " took its image";
  // The page's log follows its newest line: the results are in view, not below the fold.
  // The text's scroll area (the text sits in its viewport).
  QScrollArea* log_scroll = nullptr;
  for (QWidget* w = find<QWidget>("maint-log-text"); w && !log_scroll; w = w->parentWidget())
    log_scroll = qobject_cast<QScrollArea*>(w);
  ASSERT_NE(log_scroll, nullptr);
  auto* log_bar = log_scroll->verticalScrollBar();
  EXPECT_GT(log_bar->maximum(), 0) << "the log overflows its card";
  EXPECT_EQ(log_bar->value(), log_bar->maximum());
  // Each result is on record in the application log, with what was written.
  const auto logged = [&](const std::string& part) {
    return std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  for (const char* uuid : {"0x10000001", "0x10000002"})
    EXPECT_TRUE(wait_for([&] {
      return logged(std::string("[FW] Drive ") + uuid + " firmware updated: v1.0 → v1.1, package drive-1.1.zip (SHA-256 " +
                    sha256_of(*orv_common::paths::firmware_dir() / "drive-1.1.zip") + ")") == 1;
    })) << testing::PrintToString(log_);

  // Leaving the tab lets the tunnel go: empty filter set, and SYNC stays as the rule wants (no
  // operational target here).
  click(find<ui::TabBar>("toolbar-tabs")->tab(static_cast<int>(MainTab::Control)));
  EXPECT_FALSE(app().maint.worker);
  ASSERT_TRUE(wait_for([&] {
    const auto sets = tunnel_->filter_sets();
    return !sets.empty() && sets.back().empty();
  }));
  EXPECT_EQ(app().maint.log.back().substr(10), "Gateway IAP tunnel released");
}

// A setting picked in a row's chooser and refused by the device: the chooser kept showing the pick
// as the device's setting (the row, unchanged, was not drawn again).
TEST_F(MaintRoad, ARefusedSettingLeavesTheChooserOnTheDevicesValue) {
  shell_->dispatch(Message::Connect{path_});
  ASSERT_TRUE(app().connected());
  enter_maint_tab();
  ASSERT_TRUE(wait_for([&] { return view()->row_widget(kDevB) && row(kDevB) && row(kDevB)->can_id && app().maint.tunnel_ready; }));
  boot_.with(1, [](sim::bootloader::Device& d) { d.faults().nack_code = sim::bootloader::code::kWriteSettings; });
  // The row's chooser shows once the view has drawn the row with the setting it read.
  ui::PickList* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] {
    chooser = find<ui::PickList>(row_name(kDevB) + "-can-id-chooser");
    return chooser && chooser->isVisible();
  }));
  const QString held = chooser->currentText();
  ASSERT_EQ(held, "1");
  const auto refusals = [&] {
    const auto& log = app().maint.log;
    return std::count_if(log.begin(), log.end(), [](const auto& l) { return l.find("Write CAN_ID failed") != std::string::npos; });
  };
  // Picked as a user does: the list opened by a click, the entry reached by its keys.
  QTest::mouseClick(chooser, Qt::LeftButton);
  auto* list = chooser->view();
  ASSERT_TRUE(wait_for([&] { return list->isVisible(); }, 5s));
  for (int i = 0; i < 41; ++i) QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return refusals() > 0; })) << testing::PrintToString(app().maint.log);
  EXPECT_EQ(boot_.with(1, [](auto& d) { return d.working_settings()[0]; }), 1u) << "the device kept its CAN-ID";
  EXPECT_EQ(row(kDevB)->can_id, 1u);
  EXPECT_EQ(chooser->currentText(), held) << "the chooser shows the device's CAN-ID, not the refused pick";
}

// The close question stayed on "Firmware update running" after the drive writes had ended, and its
// Abort then logged the abort of an update that had succeeded.
TEST_F(MaintRoad, TheCloseQuestionFollowsTheEndOfTheDriveWrites) {
  shell_->dispatch(Message::Connect{path_});
  ASSERT_TRUE(app().connected());
  drive_->start();
  enter_maint_tab();
  ASSERT_TRUE(wait_for([&] { return view()->row_widget(kDevA) && view()->row_widget(kDevB) && app().maint.tunnel_ready; }));
  click(view()->button("maint-update-all"));
  ASSERT_TRUE(wait_for([&] { return app().firmware_write_running(); }));
  window().close();
  ASSERT_TRUE(wait_for([&] { return find<QWidget>("close-confirm-dialog")->isVisible(); }));
  EXPECT_EQ(find<QLabel>("close-confirm-title")->text(), "Firmware update running");
  EXPECT_TRUE(find<QWidget>("close-confirm-abort")->isVisible());

  // Both drives take their image while the question is open: the card says so.
  ASSERT_TRUE(wait_for([&] { return find<QLabel>("close-confirm-title")->text() == "Firmware update ended"; },
                       kDriveWrites));
  const auto text = find<QLabel>("close-confirm-text")->text().toStdString();
  EXPECT_TRUE(text.starts_with("The firmware update ended before the window closed: ")) << text;
  for (const char* uuid : {"0x10000001", "0x10000002"}) EXPECT_NE(text.find(uuid), std::string::npos) << text;
  EXPECT_FALSE(find<QWidget>("close-confirm-abort")->isVisible()) << "nothing is left to abort";
  EXPECT_TRUE(window().isVisible());
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(boot_.with(i, [](auto& d) { return d.finished_ok(); }));

  click(find<QWidget>("close-confirm-wait"));
  ASSERT_TRUE(wait_for([&] { return !window().isVisible(); }));
  const auto said = [&](std::string_view part) {
    return std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(said("[INFO] Firmware update ended before closing: "), 1) << testing::PrintToString(log_);
  EXPECT_EQ(said("aborting it"), 0) << "no abort of an update that had ended";
}

// Leaving and re-entering at once: the old worker's empty filter set must not land after the new
// worker's filters, or the new tunnel is deaf.
TEST_F(MaintRoad, ReenteringTheTabAtOnceStillListsTheDevices) {
  shell_->dispatch(Message::Connect{path_});
  enter_maint_tab();
  ASSERT_TRUE(wait_for([&] { return app().maint.rows.size() == 2; }));
  auto* tabs = find<ui::TabBar>("toolbar-tabs");
  click(tabs->tab(static_cast<int>(MainTab::Control)));
  click(tabs->tab(static_cast<int>(MainTab::Maint)));
  EXPECT_TRUE(app().maint.rows.empty()) << "a new worker starts with an empty table";
  ASSERT_TRUE(wait_for([&] { return app().maint.rows.size() == 2; }));
}

TEST_F(MaintRoad, TheGatewayDialogUpgradesAndTheStudioComesBackOnTheNewPort) {
  shell_->dispatch(Message::Connect{path_});
  drive_->start();
  ASSERT_TRUE(wait_for([&] { return !app().dict.nodes.empty(); }));
  window().toolbar()->open_menu();
  click(find<QWidget>("menu-gateway"));
  window().toolbar()->menu()->hide();
  ASSERT_TRUE(app().shell.dialogs.gateway_firmware);
  auto* dialog = window().overlay()->gateway();
  ASSERT_TRUE(dialog->isVisible());
  ASSERT_TRUE(wait_for([&] { return app().gateway_page.app_version.has_value(); }));
  EXPECT_EQ(find<QLabel>("gateway-app-version")->text(), "Gateway version: v1.2");
  EXPECT_EQ(find<QLabel>("gateway-boot-version")->text(), "Bootloader version: v2.1");
  EXPECT_EQ(find<QLabel>("gateway-local")->text(), "Local firmware: gw.zip (version v1.3)");

  click(find<QWidget>("gateway-upgrade"));
  EXPECT_FALSE(app().connected()) << "the studio let go of the port";
  bool saw_phase = false, saw_bar = false;
  QSignalSpy bar_moves(dialog->progress_bar(), &QProgressBar::valueChanged);
  ASSERT_TRUE(wait_for(
      [&] {
        saw_phase = saw_phase || find<QLabel>("gateway-phase")->text() != "Phase: idle";
        saw_bar = saw_bar || dialog->progress_bar()->isVisible();
        return !app().gateway_page.updating && !app().conn.reconnect_port;
      },
      60s));
  ASSERT_TRUE(app().connected()) << app().shell.status_text << " / " << app().gateway_page.status.value_or("");
  EXPECT_TRUE(saw_phase && saw_bar) << "phases and progress were shown";
  EXPECT_GE(bar_moves.count(), 2) << "the bar moved";
  EXPECT_EQ(find<QLabel>("gateway-done")->text(), "Update complete, version v1.3");
  const std::string record = "[FW] Gateway firmware updated: v1.2 → v1.3, package gw.zip (SHA-256 " +
                             sha256_of(*orv_common::paths::firmware_dir() / "gw.zip") + ")";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), record), 1) << testing::PrintToString(log_);
  EXPECT_EQ(gw_boot_.app_version(), 0x0103u);
  ASSERT_FALSE(gw_boot_.restarted_ports().empty());
  EXPECT_EQ(app().conn.port.path, gw_boot_.restarted_ports().back()) << "the port now carrying the gateway's serial";
  // The picker lists the new port and shows it chosen, not "No device selected".
  EXPECT_EQ(find<ui::PickList>("toolbar-device")->currentText(), QString::fromStdString(app().conn.port.path));
  ASSERT_TRUE(wait_for([&] {
    for (const auto& n : app().dict.nodes)
      if (n.node_id == 3) return true;
    return false;
  })) << "its drive is listed";
}

// Upgrade clicked while the dialog's version probe is still out: the dialog shows the update going
// (its warning, the button greyed), the port is kept until the probe is answered, and it completes.
TEST_F(MaintRoad, AnUpgradeClickedDuringTheProbeWaitsForItsAnswer) {
  shell_->dispatch(Message::Connect{path_});
  ASSERT_TRUE(app().connected());
  gw_.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 400ms});  // the probe's answer
  window().toolbar()->open_menu();
  click(find<QWidget>("menu-gateway"));
  window().toolbar()->menu()->hide();
  ASSERT_TRUE(app().gateway_page.probing);
  auto* upgrade = find<QWidget>("gateway-upgrade");
  ASSERT_TRUE(wait_for([&] { return upgrade->isEnabled(); }));
  click(upgrade);
  ASSERT_TRUE(wait_for([&] { return find<QWidget>("gateway-warning")->isVisible(); })) << "shown as running";
  EXPECT_FALSE(upgrade->isEnabled());
  EXPECT_TRUE(app().connected()) << "the port is kept while the probe's answer is out";
  ASSERT_TRUE(wait_for([&] { return !app().gateway_page.updating && !app().conn.reconnect_port; }, 60s))
      << app().gateway_page.status.value_or("");
  EXPECT_EQ(find<QLabel>("gateway-done")->text(), "Update complete, version v1.3")
      << testing::PrintToString(app().gateway_page.log);
  EXPECT_EQ(find<QLabel>("gateway-app-version")->text(), "Gateway version: v1.3");
}

// The way into a running gateway flash: connect, the dialog from the menu, Upgrade, bytes written.
class MaintFlash : public MaintRoad {
 protected:
  void start_flash() {
    shell_->dispatch(Message::Connect{path_});
    ASSERT_TRUE(app().connected());
    window().toolbar()->open_menu();
    click(find<QWidget>("menu-gateway"));
    window().toolbar()->menu()->hide();
    ASSERT_TRUE(wait_for([&] { return app().gateway_page.app_version.has_value(); }));
    click(find<QWidget>("gateway-upgrade"));
    ASSERT_TRUE(wait_for([&] { return app().gateway_page.progress_done > 0; }))
        << app().gateway_page.status.value_or("") << "\n" << testing::PrintToString(log_) << "\n"
        << testing::PrintToString(app().gateway_page.log);
  }
  void expect_aborted_in_the_bootloader() {
    EXPECT_FALSE(app().gateway_page.updating);
    EXPECT_TRUE(gw_boot_.in_bootloader());
    EXPECT_TRUE(gw_boot_.flashed_app().empty()) << "the write never finished";
    const std::string said = "Update aborted: the gateway stays in its bootloader. Press Upgrade to finish the update.";
    EXPECT_EQ(app().gateway_page.status, said);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "[INFO] Firmware update ended before closing: " + said), log_.end())
        << testing::PrintToString(log_);
  }
};

// Closing the window during a gateway flash asks first: ending the program at once would leave the
// gateway in its bootloader with a partial image and not a word said.
TEST_F(MaintFlash, ClosingTheWindowDuringAGatewayFlashAsksAndAbortClosesAfterTheWriteStopped) {
  start_flash();
  window().close();  // what the window manager's close button sends
  ASSERT_TRUE(wait_for([&] { return find<QWidget>("close-confirm-dialog")->isVisible(); }));
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(app().gateway_page.updating) << "the write goes on while the question is open";
  EXPECT_EQ(find<QLabel>("close-confirm-title")->text(), "Firmware update running");
  // The card takes the keyboard from the gateway dialog it covers, and Tab stays on it. (The
  // window's own focus widget: without a window manager the window is never the active one.)
  auto* card = find<QWidget>("close-confirm-dialog");
  auto on_card = [&] {
    auto* f = window().focusWidget();
    return f == card || card->isAncestorOf(f);
  };
  EXPECT_TRUE(on_card());
  QTest::keyClick(window().focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(on_card());
  // A click beside the card answers nothing.
  QTest::mouseClick(window().overlay(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(find<QWidget>("close-confirm-dialog")->isVisible());
  EXPECT_TRUE(window().isVisible());

  click(find<QWidget>("close-confirm-abort"));
  EXPECT_FALSE(find<QWidget>("close-confirm-dialog")->isVisible());
  ASSERT_TRUE(wait_for([&] { return !window().isVisible(); })) << "the window closes once the write has stopped";
  expect_aborted_in_the_bootloader();
  EXPECT_NE(std::find(log_.begin(), log_.end(), "[WARN] Close requested during a firmware update: aborting it"),
            log_.end());
}

TEST_F(MaintFlash, SigtermDuringAGatewayFlashAbortsItCleanlyAndLogsIt) {
  ui::QuitSignals quit([this](Message m) { shell_->dispatch(std::move(m)); });
  start_flash();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return !window().isVisible(); }));
  expect_aborted_in_the_bootloader();
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "[WARN] SIGTERM received during a firmware update: aborting it, then closing"),
            log_.end());
}

// A running write owns the port and the bus: the device list (Close Device, a port, the gateway's
// bootloader port) and the tab that would close the tunnel are refused with the write named, and
// the write goes on to its end.
TEST_F(MaintFlash, ThePortListIsRefusedWhileTheGatewayIsWrittenAndTheFlashFinishes) {
  start_flash();
  // The dialog may close while the flash runs (its card owns the keyboard while shown); the port
  // list, refreshed, then offers the gateway's bootloader port.
  click(find<QWidget>("gateway-close"));
  ASSERT_FALSE(app().shell.dialogs.gateway_firmware);
  click(find<QWidget>("toolbar-refresh"));
  auto* device = find<ui::PickList>("toolbar-device");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(gw_boot_.in_bootloader());
  ASSERT_EQ(device->itemText(device->count() - 1), QString::fromStdString(gw_boot_.restarted_ports().back()));
  const std::string said = "Gateway firmware update running: port and bus stay as they are until it ends";
  for (const auto key : {Qt::Key_Home, Qt::Key_End}) {  // "Close Device", then the last port listed
    SCOPED_TRACE(key);
    ASSERT_TRUE(app().gateway_page.updating);
    const int before = device->currentIndex();
    QTest::keyClick(device, key);
    EXPECT_EQ(app().shell.status_text, said);
    EXPECT_EQ(log_.back(), "[WARN] " + said);
    EXPECT_EQ(device->currentIndex(), before) << "the list shows what is open, not the refused choice";
  }
  ASSERT_TRUE(wait_for([&] { return !app().gateway_page.updating && !app().conn.reconnect_port; }, 60s));
  EXPECT_EQ(gw_boot_.app_version(), 0x0103u) << app().gateway_page.status.value_or("");
  EXPECT_TRUE(app().connected()) << "the studio came back on the gateway's port";
}

TEST_F(MaintRoad, CloseDeviceAndLeavingTheTabAreRefusedWhileADriveIsWritten) {
  // Slow acknowledgements: the write is still running when the user acts.
  iap_bus_.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  shell_->dispatch(Message::Connect{path_});
  drive_->start();
  auto* node = find<ui::PickList>("toolbar-node");
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(wait_for([&] { return node->count() > 1 && node->itemText(1) == QStringLiteral("💡 #3"); }))
      << "the drive is listed first, online";
  QTest::keyClick(node, Qt::Key_Down);  // the first node listed, the drive
  ASSERT_EQ(app().dict.target.node_id(), std::optional<std::uint8_t>(3));
  enter_maint_tab();
  ASSERT_TRUE(wait_for([&] { return app().maint.rows.size() == 2 && app().maint.tunnel_ready; }));
  click(find<QWidget>(row_name(kDevA)));
  click(view()->button("maint-update"));
  ASSERT_TRUE(wait_for([&] { return row(kDevA) && maint::is_busy(row(kDevA)->status); }));

  const std::string said =
      "Firmware update of drive 0x10000001 running: port and bus stay as they are until it ends";
  auto* device = find<ui::PickList>("toolbar-device");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->currentText(), QString::fromStdString(path_));
  QTest::keyClick(device, Qt::Key_Up);  // "Close Device", the row above the open port
  EXPECT_EQ(app().shell.status_text, said);
  EXPECT_TRUE(app().connected());
  EXPECT_EQ(device->currentText(), QString::fromStdString(path_));
  click(find<ui::TabBar>("toolbar-tabs")->tab(static_cast<int>(MainTab::Control)));
  EXPECT_EQ(app().shell.top_page, MainTab::Maint);
  EXPECT_TRUE(app().maint.worker) << "the tunnel stays open";
  EXPECT_EQ(app().shell.status_text, said);

  // The bit rate (an LSS switch of every node) and NMT (a reset reaches the bootloaders too).
  auto* bitrate = find<ui::PickList>("toolbar-bitrate");
  ASSERT_NE(bitrate, nullptr);
  const QString rate = bitrate->currentText();
  QTest::keyClick(bitrate, bitrate->currentIndex() == 0 ? Qt::Key_Down : Qt::Key_Up);
  EXPECT_EQ(app().shell.status_text, said);
  EXPECT_EQ(bitrate->currentText(), rate) << "the list shows the rate in use, not the refused one";
  EXPECT_FALSE(app().lss.bitrate);
  const auto nmt_frames = [&] {
    std::size_t n = 0;
    for (const auto& r : drive_bus_.records()) n += r.frame.id().value() == 0 ? 1 : 0;
    return n;
  };
  const std::size_t nmt_before = nmt_frames();
  click(find<QWidget>("toolbar-nmt-4"));  // Reset Node
  EXPECT_EQ(app().shell.status_text, said);

  // LSS and a gateway Upgrade are refused where the user acted: in the open dialog, not only on
  // the status line behind it.
  click(find<QWidget>("toolbar-lss"));
  ASSERT_TRUE(wait_for([&] { return app().shell.dialogs.lss && find<QWidget>("lss-dialog")->isVisible(); }));
  click(find<QWidget>("lss-fastscan-apply"));
  EXPECT_TRUE(wait_for([&] { return find<QLabel>("lss-log-line-0")->text().toStdString() == said; }))
      << find<QLabel>("lss-log-line-0")->text().toStdString();
  EXPECT_FALSE(app().lss.fastscan);
  click(find<QWidget>("lss-close"));
  ASSERT_TRUE(wait_for([&] { return !app().shell.dialogs.lss; }));
  window().toolbar()->open_menu();
  click(find<QWidget>("menu-gateway"));
  window().toolbar()->menu()->hide();
  ASSERT_TRUE(wait_for([&] { return window().overlay()->gateway()->isVisible() && app().gateway_page.local; }));
  auto* upgrade = find<QWidget>("gateway-upgrade");
  ASSERT_TRUE(wait_for([&] { return upgrade->isEnabled(); }));
  click(upgrade);
  auto* refusal = find<QLabel>("gateway-status");
  EXPECT_TRUE(wait_for([&] { return refusal->isVisible() && refusal->text().toStdString() == said; }))
      << refusal->text().toStdString();
  EXPECT_FALSE(app().gateway_page.updating);
  click(find<QWidget>("gateway-close"));

  ASSERT_TRUE(wait_for([&] { return row(kDevA) && row(kDevA)->status.is<DeviceStatus::Completed>(); }, kDriveWrites));
  EXPECT_TRUE(boot_.with(0, [](auto& d) { return d.finished_ok(); })) << "the drive took its whole image";
  EXPECT_EQ(nmt_frames(), nmt_before) << "no NMT command went out during the write";
  // Once the write has ended, the same actions go through.
  click(find<ui::TabBar>("toolbar-tabs")->tab(static_cast<int>(MainTab::Control)));
  EXPECT_EQ(app().shell.top_page, MainTab::Control);
}

// SIGTERM during a drive's firmware write: the log's one record named an earlier write's success
// and nothing said that the write it cut had left the drive with an incomplete image.
TEST_F(MaintRoad, SigtermDuringADriveWriteRecordsTheCutWriteAndNoEarlierOne) {
  ui::QuitSignals quit([this](Message m) { shell_->dispatch(std::move(m)); });
  shell_->dispatch(Message::Connect{path_});
  ASSERT_TRUE(app().connected());
  enter_maint_tab();
  ASSERT_TRUE(wait_for([&] { return app().maint.rows.size() == 2 && app().maint.tunnel_ready; }));
  click(find<QWidget>(row_name(kDevA)));
  click(view()->button("maint-update"));
  ASSERT_TRUE(wait_for([&] { return row(kDevA) && row(kDevA)->status.is<DeviceStatus::Completed>(); }, kDriveWrites))
      << testing::PrintToString(app().maint.log);
  // The second write goes slowly: the signal comes while it runs.
  iap_bus_.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  click(find<QWidget>(row_name(kDevB)));
  click(view()->button("maint-update"));
  ASSERT_TRUE(wait_for([&] { return row(kDevB) && maint::is_busy(row(kDevB)->status); }));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return !window().isVisible(); }));
  std::vector<std::string> records;
  for (const auto& l : log_)
    if (l.find("Firmware update ended before closing: ") != std::string::npos) records.push_back(l);
  EXPECT_EQ(records, std::vector<std::string>{"[INFO] Firmware update ended before closing: Update of 0x10000002 cut "
                                              "short: aborted to close the program; the device stays in its "
                                              "bootloader with an incomplete image"})
      << testing::PrintToString(log_);
  EXPECT_FALSE(boot_.with(1, [](auto& d) { return d.finished_ok(); })) << "the write was cut";
}

// ---- screenshots from set states ---------------------------------------------------------------

class MaintShots : public MaintGui {
 protected:
  void SetUp() override {
    MaintGui::SetUp();
    window_ = std::make_unique<ui::MainWindow>([](Message) {});
    window_->resize(1256, 760);
    app_.shell.top_page = MainTab::Maint;
    app_.maint.tunnel_ready = true;
    app_.maint.tunnel_supported = true;
    maint::DeviceUi a;
    a.uuid = kDevA;
    a.status = DeviceStatus::Updating{40};
    a.can_id = 1;
    a.can_baudrate = 500;
    a.protocol = 0;
    maint::DeviceUi b = a;
    b.uuid = kDevB;
    b.status = DeviceStatus::Online{};
    app_.maint.rows = {a, b};
    app_.maint.selected = kDevA;
    app_.shell.dialogs.gateway_firmware = false;
    window_->render(app_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  App app_;
  std::unique_ptr<ui::MainWindow> window_;
};

// Every action glyph must be one the icon font draws, or it shows as an empty box (U+EE3D, Update
// All, is not in the installed Font Awesome build).
TEST_F(MaintShots, EveryActionGlyphIsOneTheIconFontDraws) {
  auto* v = window_->page()->maint_view();
  for (const char* name : {"maint-update", "maint-save", "maint-flash-led", "maint-jump", "maint-update-all",
                           "maint-refresh", "maint-fetch"}) {
    auto* glyph = v->button(name)->glyph_label();
    const auto cps = glyph->text().toUcs4();
    ASSERT_EQ(cps.size(), 1) << name;
    EXPECT_TRUE(QFontMetrics(glyph->font()).inFontUcs4(cps[0])) << name << ": U+" << std::hex << cps[0];
  }
}

TEST_F(MaintShots, BothViewsFollowThePalettes) {
  for (const auto& [name, mode, want] : {std::tuple{"light", ThemeMode::Light, &theme::kLight},
                                         std::tuple{"dark", ThemeMode::Dark, &theme::kDark}}) {
    SCOPED_TRACE(name);
    settings::set_theme_mode(mode);
    app_.shell.dialogs.gateway_firmware = false;
    window_->render(app_);
    QTest::qWait(20);
    auto* v = window_->page()->maint_view();
    QImage img = window_->grab().toImage();
    img.save(gui_test::shot_dir() + QStringLiteral("/maint-page-%1.png").arg(QLatin1String(name)));
    auto* card = v->findChild<QWidget*>("maint-devices");
    const QColor c = gui_test::sample(img, window_.get(), card, {card->width() - 6, card->height() - 6});
    EXPECT_TRUE(gui_test::near(c, want->surface)) << "card " << gui_test::describe(c);
    auto* busy = v->row_widget(kDevA);
    ASSERT_NE(busy, nullptr);
    const QColor r = gui_test::sample(img, window_.get(), busy, {busy->width() - 3, 2});
    EXPECT_TRUE(gui_test::near(r, want->row_selected)) << "selected busy row " << gui_test::describe(r);
    EXPECT_TRUE(busy->findChild<QWidget*>(busy->objectName() + "-can-id")->isVisible()) << "plain cell";
    auto* status = busy->cell(7);
    EXPECT_EQ(status->text(), "40.0%");
    auto* warning = v->findChild<QWidget*>("maint-warning");
    EXPECT_TRUE(warning->isVisible());

    app_.shell.dialogs.gateway_firmware = true;
    app_.gateway_page.updating = true;
    app_.gateway_page.phase_label = "Flashing";
    app_.gateway_page.progress_done = 40960;
    app_.gateway_page.progress_total = 81920;
    window_->render(app_);
    QTest::qWait(20);
    img = window_->grab().toImage();
    img.save(gui_test::shot_dir() + QStringLiteral("/gateway-dialog-%1.png").arg(QLatin1String(name)));
    auto* dialog = window_->overlay()->gateway();
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->width(), 520);
    auto* bar = dialog->progress_bar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->height(), 30);
    EXPECT_EQ(dialog->findChild<QLabel*>("gateway-progress-text")->text(), "40960/81920 B");
    // The filled half of the bar takes the toolkit's highlight, the empty half does not.
    const QColor filled = gui_test::sample(img, window_.get(), bar, {bar->width() / 4, bar->height() / 2});
    const QColor empty = gui_test::sample(img, window_.get(), bar, {bar->width() * 3 / 4, bar->height() / 2});
    EXPECT_NE(filled, empty) << gui_test::describe(filled);
    auto* body = dialog->findChild<QWidget*>("gateway-dialog-body");
    const QColor b = gui_test::sample(img, window_.get(), body, {4, 4});
    EXPECT_TRUE(gui_test::near(b, theme::dialog_card_style(*want).body_fill)) << "card body " << gui_test::describe(b);
  }
}

}  // namespace
