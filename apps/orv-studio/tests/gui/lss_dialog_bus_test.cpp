// The LSS dialog in the real window against a simulated drive: the toolbar's LSS button opens it,
// typing and Apply renumber the drive, and the dialog follows the procedure to its end.

#include <QApplication>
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
  /// LSS and NMT frames on the bus that renumber, store or reset a node.
  std::size_t renumbering_frames() const {
    std::size_t n = 0;
    for (const auto& r : bus_.records()) {
      const auto id = r.frame.id().value();
      const auto d = r.frame.data();
      if (d.empty()) continue;
      if (id == 0x7E5 && (d[0] == 0x11 || d[0] == 0x17)) ++n;  // configure node ID, store
      if (id == 0x000 && (d[0] == 0x81 || d[0] == 0x82)) ++n;  // NMT reset node, reset communication
    }
    return n;
  }
  static QWidget* focused() { return QApplication::focusWidget(); }
  /// The drive `drive` (node 5) booted and chosen in the connected window, the LSS dialog opened by
  /// its toolbar button.
  void open_dialog_on_node_5(const std::shared_ptr<sim::drive::DriveRunner>& drive) {
    ASSERT_TRUE(drive);
    start_studio();
    choose_port();
    ASSERT_TRUE(app().connected());
    drive->start();
    auto* nodes = find<QComboBox>("toolbar-node");
    ASSERT_TRUE(wait_for([&] { return nodes->findText(QStringLiteral("💡 #5")) >= 0; })) << "boot-up lists node 5";
    ASSERT_TRUE(choose("toolbar-node", QStringLiteral("💡 #5")));
    ASSERT_TRUE(wait_for([&] { return app().dict.target.node_id() == 5 && !app().is_bus_busy(); })) << app().shell.status_text;
    auto* lss_button = find<QWidget>("toolbar-lss");
    ASSERT_TRUE(lss_button->isEnabled()) << "connected";
    QTest::mouseClick(lss_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return find<QWidget>("lss-dialog")->isVisible(); }));
  }
};

TEST_F(LssDialogOnTheBus, TheNodeIdChangeRenumbersTheDrive) {
  auto drive = add_drive(5);
  ASSERT_NO_FATAL_FAILURE(open_dialog_on_node_5(drive));
  auto* nodes = find<QComboBox>("toolbar-node");
  EXPECT_EQ(text_of("lss-mode"), "Target: #5 — selective renumbering.");
  EXPECT_TRUE(find<QWidget>("lss-change")->isVisible());
  EXPECT_FALSE(find<QWidget>("lss-global")->isVisible());
  EXPECT_EQ(text_of("lss-log-empty"), "No activity yet.");

  auto* field = find<QLineEdit>("lss-change-input");
  QTest::keyClicks(field, "12");
  EXPECT_EQ(app().lss.node_id_input, "12");
  auto* apply = find<QWidget>("lss-change-apply");
  ASSERT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_TRUE(app().lss.node_id) << app().shell.status_text;
  // While the change runs nothing else can be started from the dialog.
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(find<QWidget>("lss-fastscan-apply")->isEnabled());

  ASSERT_TRUE(wait_for([&] { return !app().lss.node_id; })) << app().shell.status_text;
  EXPECT_EQ(text_of("lss-log-line-0"), "Node ID change done: 5 → 12 (NMT Reset Comm sent)") << "newest first";
  EXPECT_TRUE(apply->isEnabled()) << "idle again";

  // NMT reset communication: the drive is node 12 now, stored, and the window follows it.
  ASSERT_TRUE(wait_for([&] { return drive->with([](auto& s) { return s.node_id(); }) == 12; }));
  EXPECT_TRUE(drive->with([](auto& s) { return s.lss().stored_node_id(); }) == 12);
  EXPECT_EQ(app().dict.target, NodeTarget::online(12));
  EXPECT_EQ(text_of("lss-mode"), "Target: #12 — selective renumbering.");
  EXPECT_TRUE(wait_for([&] { return nodes->currentText().contains("#12"); })) << nodes->currentText().toStdString();
  EXPECT_GE(nodes->findText(QStringLiteral("💡 #12")), 0) << "listed online under the new ID";
  // Its heartbeat under the new ID puts it in the list as pre-operational.
  EXPECT_TRUE(wait_for([&] { return node_state(12) == data::NodeState::PreOperational; }));
}

// A drive that refuses to store the new ID was reported "changed", as if the ID would outlast a
// power cycle.
TEST_F(LssDialogOnTheBus, ARefusedStoreIsSaidWhereTheUserActedAndOnTheStatusLine) {
  auto drive = add_drive(5, [](sim::drive::Config& c) { c.lss_store_supported = false; });
  ASSERT_NO_FATAL_FAILURE(open_dialog_on_node_5(drive));
  QTest::keyClicks(find<QLineEdit>("lss-change-input"), "12");
  auto* apply = find<QWidget>("lss-change-apply");
  ASSERT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return !app().lss.node_id; })) << app().shell.status_text;
  const QString said = QStringLiteral(
      "LSS node ID changed 5 → 12 (NMT Reset Comm sent), but not stored: store configuration refused (0x01); "
      "the new ID is active until power-off");
  EXPECT_EQ(text_of("lss-log-line-0"), said) << "newest first, in the dialog";
  EXPECT_TRUE(wait_for([&] { return text_of("status-line") == said; })) << text_of("status-line").toStdString();
  // The drive runs under 12 and keeps 5 for the next power-on.
  ASSERT_TRUE(wait_for([&] { return drive->with([](auto& s) { return s.node_id(); }) == 12; }));
  EXPECT_EQ(drive->with([](auto& s) { return s.lss().stored_node_id(); }), 5);
  EXPECT_TRUE(wait_for([&] { return node_state(12) == data::NodeState::PreOperational; }));
  EXPECT_EQ(text_of("status-line"), said) << "the heartbeats that follow leave it";
}

// Keys go to the field the user chose: a click on Fastscan's Start ID, "9" and Enter start Fastscan,
// and nothing renumbers, stores or resets the selected drive.
TEST_F(LssDialogOnTheBus, KeysReachOnlyTheFieldTheUserChose) {
  auto drive = add_drive(2);
  ASSERT_TRUE(drive);
  start_studio();
  choose_port();
  drive->start();
  auto* nodes = find<QComboBox>("toolbar-node");
  ASSERT_TRUE(wait_for([&] { return nodes->findText(QStringLiteral("💡 #2")) >= 0; }));
  ASSERT_TRUE(choose("toolbar-node", QStringLiteral("💡 #2")));
  ASSERT_TRUE(wait_for([&] { return app().dict.target.node_id() == 2 && !app().is_bus_busy(); })) << app().shell.status_text;
  const auto stored = drive->with([](auto& s) { return s.lss().stored_node_id(); });
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));

  auto* lss_button = find<QWidget>("toolbar-lss");
  QTest::mouseClick(lss_button, Qt::LeftButton);
  auto* dialog = find<QWidget>("lss-dialog");
  ASSERT_TRUE(wait_for([&] { return dialog->isVisible(); }));
  auto* change = find<QLineEdit>("lss-change-input");
  auto* start_id = find<QLineEdit>("lss-fastscan-input");
  EXPECT_EQ(focused(), dialog) << "the dialog holds the keyboard, no field does";
  // Keys before any choice reach no field and start nothing.
  QTest::keyClicks(focused(), "9");
  QTest::keyClick(focused(), Qt::Key_Return);
  EXPECT_TRUE(change->text().isEmpty());
  EXPECT_TRUE(start_id->text().isEmpty());
  EXPECT_FALSE(app().lss.node_id || app().lss.fastscan);

  // Tab cycles through the dialog's own fields: the node-ID field, then Start ID, then back.
  QTest::keyClick(focused(), Qt::Key_Tab);
  EXPECT_EQ(focused(), change);
  QTest::keyClick(focused(), Qt::Key_Tab);
  EXPECT_EQ(focused(), start_id);
  QTest::keyClick(focused(), Qt::Key_Tab);
  EXPECT_EQ(focused(), change);

  // A click on the label "Start ID" or into its field gives the keyboard to that field; Enter there
  // starts Fastscan only.
  struct Click {
    const char* what;
    QWidget* target;
  };
  const Click clicks[] = {{"label", find<QWidget>("lss-fastscan-label")}, {"field", start_id}};
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.what);
    QTest::mouseClick(change, Qt::LeftButton);
    ASSERT_EQ(focused(), change);
    QTest::mouseClick(c.target, Qt::LeftButton, {}, QPoint(4, c.target->height() / 2));
    EXPECT_EQ(focused(), start_id);
    start_id->selectAll();
    QTest::keyClicks(focused(), "9");
    EXPECT_EQ(start_id->text(), "9");
    EXPECT_TRUE(change->text().isEmpty()) << "nothing typed reached the node-ID field";
    EXPECT_EQ(app().lss.fastscan_base_input, "9");
    QTest::keyClick(focused(), Qt::Key_Return);
    EXPECT_TRUE(app().lss.fastscan) << app().shell.status_text;
    EXPECT_FALSE(app().lss.node_id);
    ASSERT_TRUE(wait_for([&] { return !app().lss.fastscan; })) << "the scan ends: no unconfigured node";
  }
  EXPECT_EQ(renumbering_frames(), 0u) << "no node-ID change reached the bus";
  EXPECT_EQ(drive->with([](auto& s) { return s.node_id(); }), 2);
  EXPECT_EQ(drive->with([](auto& s) { return s.lss().stored_node_id(); }), stored);
  EXPECT_EQ(app().dict.target.node_id(), 2);

  // Ctrl+A in the node-ID field selects its text and leaves the keyboard there: what is typed next
  // replaces it.
  QTest::mouseClick(change, Qt::LeftButton);
  QTest::keyClicks(focused(), "12");
  QTest::keyClick(focused(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(focused(), change);
  EXPECT_EQ(change->selectedText(), "12");
  QTest::keyClicks(focused(), "7");
  EXPECT_EQ(change->text(), "7");
  EXPECT_EQ(app().lss.node_id_input, "7");

  // A field opens empty when the dialog opens again.
  QTest::mouseClick(change, Qt::LeftButton);
  QTest::keyClicks(change, "12");
  QTest::keyClick(focused(), Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !dialog->isVisible(); }));
  QTest::mouseClick(lss_button, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return dialog->isVisible(); }));
  EXPECT_TRUE(change->text().isEmpty());
  EXPECT_TRUE(start_id->text().isEmpty());
  EXPECT_TRUE(app().lss.node_id_input.empty());
}

}  // namespace
