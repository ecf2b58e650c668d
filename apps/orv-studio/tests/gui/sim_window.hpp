#pragma once
// The studio's window on the test run's X server against simulated hardware: the end-to-end
// fixture (gateway simulator on a pty, drive simulators, the real serial link, App::create in a
// temporary HOME) with its pty listed as a USB gateway port, and a ui::Shell showing the window.
// Clicks and keys go through QTest on widgets found by object name; state is awaited with wait_for.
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

#include <gtest/gtest.h>

#include "../support/e2e_fixture.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "gui_support.hpp"
#include "ui/shell.hpp"

class SimWindowTest : public EndToEnd {
 protected:
  /// A serial number whose last four digits are the CRC of the rest, as check_port wants.
  static constexpr const char* kGatewaySerial = "GW241200010A09";

  void prepare_home() override { write_config("locale = \"en\"\ntheme = \"light\"\nauto_check_update = false\n"); }

  void SetUp() override {
    gui_test::qt();
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    // Listed from the refresh on: App::create read the ports before the pty was known.
    ports_->set({canopen_gateway_sdk::PortInfo{.name = path_, .serial_number = kGatewaySerial, .is_usb = true}});
    canopen_gateway_sdk::set_port_provider(ports_);
    shell_ = std::make_unique<ui::Shell>(std::move(*app_));
    app_.reset();
    shell_->window().resize(1256, 691);
    shell_->window().show();
    shell_->start(Task{});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell_->window()));
  }
  void TearDown() override {
    if (shell_ && app().connected()) shell_->dispatch(Message::Disconnect{});
    shell_.reset();
    canopen_gateway_sdk::set_port_provider(nullptr);
    EndToEnd::TearDown();
  }

  const App& app() const { return shell_->app(); }

  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = shell_->window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }

  /// Runs the event loop (the shell's timers with it) until `pred` holds; false after `timeout`.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
  }

  /// The combo box entry whose text contains `part`; -1 when there is none.
  static int entry_with(QComboBox* box, const QString& part) {
    for (int i = 0; i < box->count(); ++i)
      if (box->itemText(i).contains(part)) return i;
    return -1;
  }

  /// Refreshes the port list, picks the pty in the device picker, starts `drive` once connected and
  /// picks node `node` in the node picker when its boot-up lists it; true when it is the target
  /// with no bus job left.
  bool connect_and_select(sim::drive::DriveRunner& drive, std::uint8_t node) {
    QTest::mouseClick(find<QWidget>("toolbar-refresh"), Qt::LeftButton);
    auto* device = find<QComboBox>("toolbar-device");
    const int port = entry_with(device, QString::fromStdString(path_));
    EXPECT_GE(port, 0) << "the pty is listed";
    if (port < 0) return false;
    emit device->activated(port);
    if (!wait_for([&] { return app().connected(); })) return false;
    drive.start();
    auto* nodes = find<QComboBox>("toolbar-node");
    const QString online = QStringLiteral("💡 #%1").arg(node);
    if (!wait_for([&] { return nodes->findText(online) >= 0; })) return false;
    emit nodes->activated(nodes->findText(online));
    return wait_for([&] { return app().target.node_id() == node && !app().is_bus_busy(); });
  }

  std::shared_ptr<canopen_gateway_sdk::FixedPortProvider> ports_ =
      std::make_shared<canopen_gateway_sdk::FixedPortProvider>();
  std::unique_ptr<ui::Shell> shell_;
};
