// The PDO and calibration pages in real widgets on the test run's X server, rendered from
// hand-set states; user actions are checked as the Messages they send, screenshots by sampled
// colours in both themes.

#include <QAbstractItemView>
#include <QCompleter>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "ui/main_window.hpp"
#include "ui/shell.hpp"
#include "ui/style.hpp"

namespace {

using data::PdoKind;

// Drives a real MainWindow from a hand-built App: a test edits app, calls render(), then presses
// widgets and reads what arrived in sent. The window's callback just records messages and nothing
// applies them to app, so a click changes no state by itself; each follow-up state, such as an
// open cell edit, is set by hand and rendered again. Tests that check a message count clear sent
// first or rely on SetUp having done so.
class DrivePagesTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Qt widgets need a QApplication, so this call has to come before MainWindow is built.
    gui_test::qt();
    // Locale and theme mode are process-wide settings that some tests change, so both are set
    // again for every test.
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    // The layout, the node entry and the target all use node id 5 and must agree; the expected
    // COB-ID 0x205 for the first RPDO is 0x200 + 5.
    app.dict.pdo_configs = data::default_pdo_layout(5);
    app.conn.port = PortState::connected("/dev/pts/9");
    data::NodeInfo n;
    n.node_id = 5;
    n.state = data::NodeState::Operational;
    app.dict.nodes.push_back(n);
    app.dict.target = NodeTarget::known(5);
    app.shell.drive_page = DrivePage::Tpdo;
    window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
    window->resize(1256, 760);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Drops whatever the first render and show may have sent, so that a test counts its own
    // messages alone.
    sent.clear();
  }
  void render() { window->render(app); }
  /// Runs the event loop until `pred` holds (false after a generous deadline).
  static bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
    // Tests the predicate before the deadline, so a condition that already holds returns at once.
    // Each 5 ms qWait runs the event loop, without which posted events and timers would never
    // fire.
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > ms) return false;
      QTest::qWait(5);
    }
    return true;
  }
  pdo::PdoPageView& page(PdoKind k) { return *window->page()->pdo_page(k); }
  // Gives the index in the whole pdo_configs list, not within one kind, because messages and
  // row_for() use that index. A missing PDO records a non-fatal failure and returns 0, so the test
  // carries on with the first entry.
  std::size_t first_of(PdoKind k, std::uint8_t number) const {
    for (std::size_t i = 0; i < app.dict.pdo_configs.size(); ++i)
      if (app.dict.pdo_configs[i].kind == k && app.dict.pdo_configs[i].number == number) return i;
    ADD_FAILURE() << "no PDO";
    return 0;
  }
  QStringList header_labels(PdoKind k) {
    QStringList out;
    // Takes direct children alone, so labels nested deeper in the header do not count. The order
    // is that in which the children were added, which the column comparisons depend on.
    for (auto* l : page(k).header()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) out << l->text();
    return out;
  }
  template <class T>
  std::vector<T> sent_of() const {
    // Filters in two steps: first the PdoPage messages, then those whose inner variant holds T.
    // Matches are copied out in sending order, so back() is the latest one.
    std::vector<T> out;
    for (const auto& m : sent)
      if (const auto* p = m.get_if<Message::PdoPage>())
        if (const auto* t = std::get_if<T>(&p->message.v)) out.push_back(*t);
    return out;
  }

  App app;
  std::vector<Message> sent;
  // Declared last and so destroyed first, while app and the sent vector its callback writes to are
  // still alive.
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(DrivePagesTest, TableColumnsRowsAndCells) {
  EXPECT_EQ(header_labels(PdoKind::TPDO),
            (QStringList{"Status", "COB ID", "Trans\nType", "Inhibit\nTime", "Event\nTimer", "Sync Start\nValue"}));
  EXPECT_EQ(header_labels(PdoKind::RPDO), (QStringList{"Status", "COB ID", "Trans\nType", "Event\nTimer"}));

  // Rows carry their position in the whole PDO list.
  const auto t1 = first_of(PdoKind::TPDO, 1);
  // An index above 0 is needed for the check to mean something: the first TPDO row must report its
  // place in the whole list, not row 0 of its own page.
  ASSERT_GT(t1, 0u);
  auto* row = page(PdoKind::TPDO).row_for(t1);
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 20, 20));
  EXPECT_EQ(sent_of<PdoPageMessage::SelectPdo>(), std::vector<PdoPageMessage::SelectPdo>{{t1}});

  // A cell press starts its edit; the edited cell is an input named by row and field.
  sent.clear();
  auto* cell = row->findChildren<QPushButton*>()[2];  // trans, inhibit, event
  QTest::mouseClick(cell, Qt::LeftButton);
  EXPECT_EQ(sent_of<PdoPageMessage::StartEditCell>(), (std::vector<PdoPageMessage::StartEditCell>{{t1, PdoField::Event}}));
  // Opens the edit by hand, on another cell than the one pressed, since StartEditCell was merely
  // recorded.
  app.pdo_table.edit_cell = PdoCell{t1, PdoField::Trans};
  app.pdo_table.edit_text = "200";
  render();
  auto* edit = window->findChild<QLineEdit*>(QString::fromStdString(pdo_cell_widget_id(t1, PdoField::Trans)));
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->isVisible());
  EXPECT_EQ(edit->text(), "200");
  sent.clear();
  edit->setFocus();
  // With the old text selected, typing replaces it; otherwise "300" would be added to "200".
  edit->selectAll();
  // Every keystroke reaches the text, past the field's range too (a spin box swallowed the third).
  QTest::keyClicks(edit, "300");
  ASSERT_FALSE(sent_of<PdoPageMessage::EditText>().empty());
  // Messages for earlier keystrokes may carry partial text, so the last one is compared.
  EXPECT_EQ(sent_of<PdoPageMessage::EditText>().back().text, "300");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(sent_of<PdoPageMessage::CommitEdit>().size(), 1u);

  // The enable switch asks for the other state.
  sent.clear();
  // Uses the row pointer fetched before render(), so the test relies on rendering to keep the row
  // widget. The enabled flag in app is untouched by the click, which is why the expected value is
  // its negation.
  QTest::mouseClick(row->toggle(), Qt::LeftButton);
  EXPECT_EQ(sent_of<PdoPageMessage::SetEnabled>(),
            (std::vector<PdoPageMessage::SetEnabled>{{t1, !app.dict.pdo_configs[t1].enabled}}));

  // Write is off while a manual read runs.
  EXPECT_TRUE(page(PdoKind::TPDO).write_button()->isEnabled());
  app.pdo_bus.read_watch.active = true;
  render();
  EXPECT_FALSE(page(PdoKind::TPDO).write_button()->isEnabled());
  EXPECT_TRUE(page(PdoKind::TPDO).read_button()->isEnabled());
}

TEST_F(DrivePagesTest, CellInputTaskFocusesAndSelects) {
  // The shell serves the dispatch's focus request on the edited cell's input.
  app.shell.drive_page = DrivePage::Tpdo;
  // Looked up before app is moved into the shell; afterwards the fixture's app is moved-from and
  // must not be searched or rendered.
  const auto t1 = first_of(PdoKind::TPDO, 1);
  app.pdo_table.edit_cell = PdoCell{t1, PdoField::Event};
  app.pdo_table.edit_text = "20";
  app.pdo_table.widget_requests.focus_select = PdoCell{t1, PdoField::Event};
  ui::Shell shell{std::move(app)};  // App is move-only (the maintenance page holds its worker)
  shell.start(Task{});
  shell.window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.window()));
  // A widget has keyboard focus only in the active window, so the window is activated before the
  // dispatch and the hasFocus() check.
  shell.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&shell.window()));
  shell.dispatch(Message::Noop{});
  auto* edit = shell.window().findChild<QLineEdit*>(QString::fromStdString(pdo_cell_widget_id(t1, PdoField::Event)));
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(edit->selectedText(), "20");
}

TEST_F(DrivePagesTest, MappingEditorUnderTheSelectedRow) {
  const auto r1 = first_of(PdoKind::RPDO, 1);
  app.shell.drive_page = DrivePage::Rpdo;
  auto& cfg = app.dict.pdo_configs[r1];
  // 16 + 8 bits make 3 bytes, which leaves 5 of the 8 free, as the info line below expects.
  cfg.mappings = {{"Controlword", 0x6040, 0, data::DataType::UNSIGNED16, 16},
                  {"Modes of operation", 0x6060, 0, data::DataType::INTEGER8, 8}};
  data::OdEntry target;
  target.index = 0x607A;
  target.name = "Target position";
  target.data_type = data::DataType::INTEGER32;
  target.access = data::AccessType::Rw;
  target.pdo_mappable = true;
  target.category = data::OdCategory::DriveProfile;
  // Copies access, mappability and category, so both entries qualify alike. Each is 32 bits wide
  // and its 4 bytes fit in the 5 free ones, hence two choices.
  data::OdEntry velocity = target;
  velocity.index = 0x6081;
  velocity.name = "Profile velocity";
  velocity.data_type = data::DataType::UNSIGNED32;
  app.dict.od_entries = {target, velocity};
  app.pdo_table.selected = r1;
  render();
  auto* editor = page(PdoKind::RPDO).editor();
  ASSERT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->findChild<QLabel*>("pdo-map-info")->text(), "COB-ID 0x205 · 3 B used · 5 B free · 2 entries");
  // Boxes count from 0: the two mapped entries take 0 and 1, so box 2 is the one that adds.
  auto* add = editor->box(2);
  ASSERT_NE(add, nullptr);
  // Typing filters the choices; picking one adds it.
  ASSERT_EQ(add->count(), 2);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::mouseClick(add->lineEdit(), Qt::LeftButton);
  QTest::keyClicks(add->lineEdit(), "Target");
  auto* popup = add->completer()->popup();
  ASSERT_TRUE(wait_for([&] { return popup->isVisible(); })) << "typing opens the offered rows";
  EXPECT_EQ(add->completer()->completionCount(), 1) << "typing filters the choices";
  // An item view receives mouse input on its viewport, and visualRect() is in viewport
  // coordinates, so the click goes there and not to the popup itself.
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(popup->model()->index(0, 0)).center());
  ASSERT_TRUE(wait_for([&] { return !sent_of<PdoPageMessage::MapAdd>().empty(); }));
  // Gives a late second message time to arrive before the count is checked.
  QTest::qWait(20);
  ASSERT_EQ(sent_of<PdoPageMessage::MapAdd>().size(), 1u) << "one choice, one message";
  EXPECT_EQ(sent_of<PdoPageMessage::MapAdd>()[0], (PdoPageMessage::MapAdd{r1, 0}));

  sent.clear();
  // The suffix counts from 0, so this removes the second entry, Modes of operation. The earlier
  // MapAdd was never applied, so the list still has two.
  auto* remove = editor->findChild<QWidget*>("pdo-map-remove-1");
  ASSERT_NE(remove, nullptr);
  ASSERT_TRUE(remove->isVisible() && remove->isEnabled());
  QTest::qWait(20);  // the editor's lines are laid out
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(sent_of<PdoPageMessage::MapRemove>(), (std::vector<PdoPageMessage::MapRemove>{{r1, 1}}));

  // The bar: two mapped segments and the free one, with the entry's tooltip.
  auto* bar = page(PdoKind::RPDO).row_for(r1)->bar();
  // Controlword is 16 bits at offset 0, so its tooltip names bytes 0 to 1.
  ASSERT_EQ(bar->segments().size(), 3u);
  EXPECT_EQ(ui::tooltip_text(bar->segment(0)), "0x6040:00/Controlword(U16) · B0-1");
}

TEST_F(DrivePagesTest, TheFreeBytesSegmentFollowsTheLanguage) {
  const auto t3 = first_of(PdoKind::TPDO, 3);
  // Fetches the row and bar anew on every call, so no pointer is held across render(). An empty
  // bar yields an empty string, because back() on an empty vector is undefined.
  auto free_label = [&] {
    const auto& segs = page(PdoKind::TPDO).row_for(t3)->bar()->segments();
    return segs.empty() ? std::string() : segs.back().label;
  };
  ASSERT_EQ(free_label(), "8 bytes free");
  // The PDO is unchanged; only the language changes.
  i18n::set_locale("zh-CN");
  app.shell.lang_zh = true;
  render();
  EXPECT_EQ(free_label(), "剩余 8 字节");
  i18n::set_locale("en");
  app.shell.lang_zh = false;
  render();
  EXPECT_EQ(free_label(), "8 bytes free");
}

TEST_F(DrivePagesTest, ScreenshotsFollowThePalettes) {
  const auto t1 = first_of(PdoKind::TPDO, 1), t2 = first_of(PdoKind::TPDO, 2);
  app.dict.pdo_configs[t1].enabled = true;
  app.dict.pdo_configs[t1].mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16}};
  // Selection and hover sit on different rows, so one screenshot shows both fills.
  app.pdo_table.selected = t1;
  app.pdo_table.hovered = t2;
  for (auto mode : {ThemeMode::Light, ThemeMode::Dark}) {
    settings::set_theme_mode(mode);
    // Read after the mode is set, so the expected colours belong to the theme being drawn.
    const auto& p = theme::palette();
    render();
    // Lets pending layout and paint events run before the grab.
    QTest::qWait(50);
    auto* root = window->page();
    const QImage img = root->grab().toImage();
    img.save(gui_test::shot_dir() + (mode == ThemeMode::Light ? "/tpdo-light.png" : "/tpdo-dark.png"));
    auto* sel = page(PdoKind::TPDO).row_for(t1);
    auto* hov = page(PdoKind::TPDO).row_for(t2);
    const QColor s = gui_test::sample(img, root, sel, QPoint(3, 3));
    EXPECT_TRUE(gui_test::near(s, p.row_selected)) << gui_test::describe(s);
    const QColor h = gui_test::sample(img, root, hov, QPoint(3, 3));
    EXPECT_TRUE(gui_test::near(h, p.row_alt)) << gui_test::describe(h);
    auto* sw = sel->toggle();
    const QColor on = gui_test::sample(img, root, sw, QPoint(6, sw->height() / 2));
    EXPECT_TRUE(gui_test::near(on, p.accent)) << "the switch is on " << gui_test::describe(on);
    // The mapped segment: accent at 0.36 over the selected row's fill.
    auto* seg = sel->bar()->segment(0);
    const QColor m = gui_test::sample(img, root, seg, QPoint(2, 2));
    // Source-over mixing per channel: an accent of 1.0 over a row fill of 0.5 gives 0.36 + 0.32 =
    // 0.68.
    const auto blend = [&](float a, float b) { return a * 0.36f + b * 0.64f; };
    const theme::Color want{blend(p.accent.r, p.row_selected.r), blend(p.accent.g, p.row_selected.g),
                            blend(p.accent.b, p.row_selected.b), 1};
    EXPECT_TRUE(gui_test::near(m, want, 6)) << gui_test::describe(m) << " vs " << gui_test::describe(want);
    // One mapping takes segment 0, so the free bytes are segment 1.
    auto* free = sel->bar()->segment(1);
    const QColor f = gui_test::sample(img, root, free, QPoint(2, 2));
    EXPECT_TRUE(gui_test::near(f, p.row_selected)) << "the free segment has no fill " << gui_test::describe(f);
  }
  // The loop uses non-fatal checks throughout, so a colour mismatch still reaches this reset.
  settings::set_theme_mode(ThemeMode::Light);
}

// ---- calibration page ------------------------------------------------------------------------

TEST_F(DrivePagesTest, CalibrationButtonsValuesAndStripes) {
  app.shell.drive_page = DrivePage::Calib;
  app.calib.phase = calib::CalibPhase::Running;
  app.calib.active = true;
  // 0x05 is binary 101: bits 0 and 2 are set, which stand for numbers 1 and 3. That gives two
  // tiles, and three picker choices with All.
  app.calib.supported_mask = 0x05;
  // The same bit pattern goes into two parameters to show that display depends on the parameter:
  // index 0 reads as unsigned 4294967295, index 5 as signed -1. Index 1 is left unset and shows a
  // dash.
  app.calib.motor_params[0] = 0xFFFFFFFF;
  app.calib.motor_params[5] = 0xFFFFFFFF;
  render();
  auto& c = *window->page()->calib_page();
  using A = calib::CalibAction;
  for (auto a : {A::Start, A::FaultReset, A::Save, A::SaveFactory, A::RestoreFactory})
    EXPECT_FALSE(c.button(a)->isEnabled()) << static_cast<int>(a);
  EXPECT_TRUE(c.button(A::Cancel)->isEnabled());
  EXPECT_TRUE(c.button(A::ReadResults)->isEnabled());
  QTest::mouseClick(c.button(A::Cancel), Qt::LeftButton);
  // Rendering must send nothing itself, since sent was last cleared in SetUp and the Cancel click
  // has to be its sole message.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Message(Message::CalibCommand{::CalibCommand{calib::command_value(A::Cancel)}}));
  EXPECT_EQ(c.picker()->count(), 3) << "All, 1 and 3";
  EXPECT_EQ(c.tile_count(), 2u);
  EXPECT_EQ(c.value_label(0, 0)->text(), "4294967295");
  EXPECT_EQ(c.value_label(0, 5)->text(), "-1");
  EXPECT_EQ(c.value_label(0, 1)->text(), "—");
  EXPECT_EQ(c.badge_label()->text(), QString::fromStdString(tr("calib.phase.running")));

  QTest::qWait(30);
  const auto& p = theme::palette();
  auto* root = window->page();
  const QImage img = root->grab().toImage();
  img.save(gui_test::shot_dir() + "/calib-light.png");
  // Neighbouring result rows use different fills, raised for row 0 and plain for row 1, sampled
  // near the corner.
  const QColor first = gui_test::sample(img, root, c.result_row(0, 0), QPoint(2, 2));
  const QColor second = gui_test::sample(img, root, c.result_row(0, 1), QPoint(2, 2));
  EXPECT_TRUE(gui_test::near(first, p.surface_raised)) << gui_test::describe(first);
  EXPECT_TRUE(gui_test::near(second, p.surface)) << gui_test::describe(second);
}

}  // namespace
