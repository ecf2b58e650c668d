// The LSS dialog in the real window against a simulated drive: the toolbar's LSS button opens it,
// typing and Apply renumber the drive, and the dialog follows the procedure to its end.

#include <QLabel>
#include <QLineEdit>

#include <functional>

#include "gui_sim_fixture.hpp"

namespace {

class LssDialogOnTheBus : public GuiSim {
 protected:
  /// Runs the event loop (the shell's timers with it) until `pred` holds; false after `ms`.
  static bool wait_for(const std::function<bool()>& pred, int ms = 15000) { return QTest::qWaitFor(pred, ms); }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }
};

TEST_F(LssDialogOnTheBus, TheNodeIdChangeRenumbersTheDrive) {
  auto drive = add_drive(5);
  ASSERT_TRUE(drive);
  start_studio();
  choose_port();
  ASSERT_TRUE(app().connected());
  drive->start();
  auto* nodes = find<QComboBox>("toolbar-node");
  ASSERT_TRUE(wait_for([&] { return nodes->findText(QStringLiteral("💡 #5")) >= 0; })) << "boot-up lists node 5";
  ASSERT_TRUE(choose("toolbar-node", QStringLiteral("💡 #5")));
  ASSERT_TRUE(wait_for([&] { return app().target.node_id() == 5 && !app().is_bus_busy(); })) << app().status_text;

  auto* lss_button = find<QWidget>("toolbar-lss");
  ASSERT_TRUE(lss_button->isEnabled()) << "connected";
  QTest::mouseClick(lss_button, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return find<QWidget>("lss-dialog")->isVisible(); }));
  EXPECT_EQ(text_of("lss-mode"), "Target: #5 — selective renumbering.");
  EXPECT_TRUE(find<QWidget>("lss-change")->isVisible());
  EXPECT_FALSE(find<QWidget>("lss-global")->isVisible());
  EXPECT_EQ(text_of("lss-log-empty"), "No activity yet.");

  auto* field = find<QLineEdit>("lss-change-input");
  QTest::keyClicks(field, "12");
  EXPECT_EQ(app().lss_node_id_input, "12");
  auto* apply = find<QWidget>("lss-change-apply");
  ASSERT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_TRUE(app().lss_node_id) << app().status_text;
  // While the change runs nothing else can be started from the dialog.
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(find<QWidget>("lss-fastscan-apply")->isEnabled());

  ASSERT_TRUE(wait_for([&] { return !app().lss_node_id; })) << app().status_text;
  EXPECT_EQ(text_of("lss-log-line-0"), "节点编号修改完成：5 → 12（已发 NMT Reset Comm）") << "newest first";
  EXPECT_TRUE(apply->isEnabled()) << "idle again";

  // NMT reset communication: the drive is node 12 now, stored, and the window follows it.
  ASSERT_TRUE(wait_for([&] { return drive->with([](auto& s) { return s.node_id(); }) == 12; }));
  EXPECT_TRUE(drive->with([](auto& s) { return s.lss().stored_node_id(); }) == 12);
  EXPECT_EQ(app().target, NodeTarget::online(12));
  EXPECT_EQ(text_of("lss-mode"), "Target: #12 — selective renumbering.");
  EXPECT_TRUE(wait_for([&] { return nodes->currentText().contains("#12"); })) << nodes->currentText().toStdString();
  EXPECT_GE(nodes->findText(QStringLiteral("💡 #12")), 0) << "listed online under the new ID";
  // Its heartbeat under the new ID puts it in the list as pre-operational.
  EXPECT_TRUE(wait_for([&] { return node_state(12) == data::NodeState::PreOperational; }));
}

}  // namespace
