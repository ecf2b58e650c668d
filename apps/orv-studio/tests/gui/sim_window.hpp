#pragma once
// The studio's window on the test run's X server against simulated hardware: the gateway simulator
// on a pty, listed as a USB gateway port, drive simulators on its CAN bus, the real serial link,
// App::create in a temporary HOME and a ui::Shell showing the window. Clicks and keys go through
// QTest on widgets found by object name; state is awaited with wait_for.
//
//   class MyTest : public SimWindowTest {};
//   TEST_F(MyTest, X) {
//     auto drive = add_drive(5);
//     ASSERT_TRUE(connect_and_select(*drive, 5));
//     QTest::mouseClick(find<QWidget>("toolbar-lss"), Qt::LeftButton);
//   }

#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "bus_link.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "gui_support.hpp"
#include "serial/serial_link.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "ui/shell.hpp"

class SimWindowTest : public TempHomeTest {
 protected:
  /// A serial number whose last four digits are the CRC of the rest, as check_port wants.
  static constexpr const char* kGatewaySerial = "GW241200010A09";

  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    set_env("LANG", "C.UTF-8");
    set_env("LC_ALL", std::nullopt);
    set_env("LC_MESSAGES", std::nullopt);
    // No update check against the network; English and the light palette for stable texts.
    write_config("locale = \"en\"\ntheme = \"light\"\nauto_check_update = false\n");
    gw_.attach_bus(bus_, can_options);
    auto p = gw_.start();
    ASSERT_TRUE(p) << p.error().to_string();
    path_ = *p;
    canopen_gateway_sdk::PortInfo port{.name = path_, .serial_number = kGatewaySerial, .is_usb = true};
    ports_->set({port});
    canopen_gateway_sdk::set_port_provider(ports_);

    auto [link, events] = serial::start();
    AppServices services;
    services.link = std::make_shared<SerialBusLink>(std::move(link));
    services.bus_events = events;
    services.diagnostics = &err_;
    auto [app, task] = App::create(std::move(services));
    app.log_tap = [this](const std::string& line) { log_.push_back(line); };  // on the GUI thread
    shell_ = std::make_unique<ui::Shell>(std::move(app));
    shell_->window().resize(1256, 691);
    shell_->window().show();
    shell_->start(std::move(task));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell_->window()));
  }
  void TearDown() override {
    if (shell_) {
      if (shell_->app().connected()) shell_->dispatch(Message::Disconnect{});
      shell_.reset();
    }
    canopen_gateway_sdk::set_port_provider(nullptr);
    TempHomeTest::TearDown();
  }

  const App& app() const { return shell_->app(); }

  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = shell_->window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }

  /// Application log lines written so far that contain `part`.
  std::vector<std::string> log_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  /// Runs the event loop (the shell's timers with it) until `pred` holds; false after `timeout`.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
  }

  /// A drive simulator on the bus at the gateway's bit rate (not started).
  std::shared_ptr<sim::drive::DriveRunner> add_drive(std::uint8_t node) {
    sim::drive::Config cfg = drive_config;
    cfg.node_id = node;
    cfg.bitrate = gw_.can_bitrate();
    auto d = sim::drive::DriveSim::create(cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return nullptr;
    auto runner = std::make_shared<sim::drive::DriveRunner>(bus_, std::move(*d), std::chrono::microseconds(1000));
    gw_.add_drive(runner);
    return runner;
  }

  /// The combo box entry whose text contains `part`; -1 when there is none.
  static int entry_with(QComboBox* box, const QString& part) {
    for (int i = 0; i < box->count(); ++i)
      if (box->itemText(i).contains(part)) return i;
    return -1;
  }

  /// Picks the pty in the device picker, starts `drive` once connected, and picks node `node` in
  /// the node picker when its boot-up lists it; true when it is the target with no bus job left.
  bool connect_and_select(sim::drive::DriveRunner& drive, std::uint8_t node) {
    auto* device = find<QComboBox>("toolbar-device");
    const int port = entry_with(device, QString::fromStdString(path_));
    EXPECT_GE(port, 0) << "the pty is listed";
    if (port < 0) return false;
    emit device->activated(port);
    if (!wait_for([&] { return app().connected(); })) return false;
    drive.start();
    auto* nodes = find<QComboBox>("toolbar-node");
    const QString label = QStringLiteral("#%1").arg(node);
    if (!wait_for([&] { return entry_with(nodes, label) >= 0; })) return false;
    emit nodes->activated(entry_with(nodes, label));
    return wait_for([&] { return app().target.node_id() == node && !app().is_bus_busy(); });
  }

  sim::CanSideOptions can_options{.sdo_timeout = std::chrono::milliseconds(300)};
  sim::drive::Config drive_config{.heartbeat_ms = 50};

  sim::vcan::VirtualBus bus_;
  sim::GatewaySim gw_;
  std::shared_ptr<canopen_gateway_sdk::FixedPortProvider> ports_ =
      std::make_shared<canopen_gateway_sdk::FixedPortProvider>();
  std::string path_;
  std::ostringstream err_;
  std::vector<std::string> log_;
  std::unique_ptr<ui::Shell> shell_;
};
