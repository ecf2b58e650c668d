#pragma once
// The GUI harness against simulated hardware: the gateway simulator on a pty listed as a USB
// gateway (serial "GW241200010A09", which the identity check accepts), drive simulators on its CAN
// bus, App::create with the real serial link and a temporary HOME, and the shell's main window on
// the test run's X server.
//
//   class MyGuiTest : public GuiSim {};
//   TEST_F(MyGuiTest, X) {
//     auto drive = add_drive(3);
//     start_studio();
//     choose_port();                  // the device picker, as the user picks it
//     drive->start();                 // its boot-up reaches the node picker
//     QTRY_VERIFY_WITH_TIMEOUT(has_node(3), 10000);
//   }

#include <QComboBox>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "gui_support.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "ui/shell.hpp"

class GuiSim : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    write_config("locale = \"en\"\ntheme = \"light\"\nauto_check_update = false\n");
    gw_.attach_bus(bus_, can_options);
    auto p = gw_.start();
    ASSERT_TRUE(p) << p.error().to_string();
    port_ = *p;
    ports_->set({canopen_gateway_sdk::PortInfo{port_, std::string("GW241200010A09"), std::string("ORV"),
                                               std::string("CAN gateway"), 0x0483, 0x5740, true}});
    canopen_gateway_sdk::set_port_provider(ports_);
  }
  void TearDown() override {
    if (shell_ && app().connected()) shell_->dispatch(Message::Disconnect{});
    shell_.reset();
    canopen_gateway_sdk::set_port_provider(nullptr);
    TempHomeTest::TearDown();
  }

  /// The gateway's CAN side as SetUp attaches it; a test's constructor may change it.
  sim::CanSideOptions can_options{.sdo_timeout = std::chrono::milliseconds(300)};

  /// A drive simulator at the gateway's bit rate (heartbeat 50 ms), not started; `tweak` edits
  /// its settings.
  std::shared_ptr<sim::drive::DriveRunner> add_drive(std::uint8_t node,
                                                     const std::function<void(sim::drive::Config&)>& tweak = {}) {
    sim::drive::Config cfg;
    cfg.heartbeat_ms = 50;
    cfg.node_id = node;
    cfg.bitrate = gw_.can_bitrate();
    if (tweak) tweak(cfg);
    auto d = sim::drive::DriveSim::create(cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    if (!d) return nullptr;
    auto runner = std::make_shared<sim::drive::DriveRunner>(bus_, std::move(*d), std::chrono::microseconds(1000));
    gw_.add_drive(runner);
    return runner;
  }

  /// The studio on the simulated gateway; `log` gets its log lines.
  void start_studio(std::vector<std::string>* log = nullptr) {
    auto [app, start_task] = App::create();
    if (log) app.shell.log_tap = [log](const std::string& line) { log->push_back(line); };
    shell_ = std::make_unique<ui::Shell>(std::move(app));
    shell_->start(std::move(start_task));
    window().resize(1256, 691);
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }

  ui::MainWindow& window() { return shell_->window(); }
  const App& app() const { return shell_->app(); }
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  /// Picks the entry whose text holds `text` in a pick list, as a user's choice does (activated).
  bool choose(const char* list, const QString& text) {
    auto* combo = find<QComboBox>(list);
    for (int i = 0; combo && i < combo->count(); ++i)
      if (combo->itemText(i).contains(text)) {
        emit combo->activated(i);
        return true;
      }
    return false;
  }
  /// The device picker lists the simulator's pty; choosing it connects.
  void choose_port() {
    ASSERT_TRUE(choose("toolbar-device", QString::fromStdString(port_))) << "the pty is not in the device list";
    QTRY_VERIFY_WITH_TIMEOUT(app().connected(), 10000);
  }
  bool has_node(std::uint8_t node) const { return node_state(node).has_value(); }
  std::optional<data::NodeState> node_state(std::uint8_t node) const {
    for (const auto& n : app().dict.nodes)
      if (n.node_id == node) return n.state;
    return std::nullopt;
  }

  sim::vcan::VirtualBus bus_;
  sim::GatewaySim gw_;
  std::string port_;
  std::shared_ptr<canopen_gateway_sdk::FixedPortProvider> ports_ =
      std::make_shared<canopen_gateway_sdk::FixedPortProvider>();
  std::unique_ptr<ui::Shell> shell_;
};
