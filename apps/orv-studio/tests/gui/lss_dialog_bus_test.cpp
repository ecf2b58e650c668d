// The LSS dialog in the real window against a simulated drive: the toolbar's LSS button opens it,
// typing and Apply renumber the drive, and the dialog follows the procedure to its end.

#include <QLineEdit>

#include "sim_window.hpp"

namespace {

class LssDialogOnTheBus : public SimWindowTest {};

TEST_F(LssDialogOnTheBus, TheNodeIdChangeRenumbersTheDrive) {
  auto drive = add_drive(5);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(connect_and_select(*drive, 5)) << app().status_text;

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
  // The status line moves on with the probe of node 12; the log keeps the outcome.
  EXPECT_EQ(log_with("[OK] LSS"), std::vector<std::string>{"[OK] LSS 节点编号 5 -> 12（已发 NMT Reset Comm）"});
  EXPECT_EQ(text_of("lss-log-line-0"), "节点编号修改完成：5 → 12（已发 NMT Reset Comm）") << "newest first";
  EXPECT_TRUE(apply->isEnabled()) << "idle again";

  // NMT reset communication: the drive is node 12 now, stored, and the window follows it.
  ASSERT_TRUE(wait_for([&] { return drive->with([](auto& s) { return s.node_id(); }) == 12; }));
  EXPECT_TRUE(drive->with([](auto& s) { return s.lss().stored_node_id(); }) == 12);
  EXPECT_EQ(app().target, NodeTarget::online(12));
  EXPECT_EQ(text_of("lss-mode"), "Target: #12 — selective renumbering.");
  auto* nodes = find<QComboBox>("toolbar-node");
  EXPECT_TRUE(wait_for([&] { return nodes->currentText().contains("#12"); })) << nodes->currentText().toStdString();
  EXPECT_GE(nodes->findText(QStringLiteral("💡 #12")), 0) << "listed online under the new ID";
  // Its heartbeat under the new ID puts it in the list as pre-operational.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& n : app().nodes)
      if (n.node_id == 12 && n.state == data::NodeState::PreOperational) return true;
    return false;
  }));
}

}  // namespace
