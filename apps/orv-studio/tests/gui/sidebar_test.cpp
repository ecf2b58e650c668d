// The object-dictionary sidebar in real widgets on the test run's X server: the painted list and
// its editor, the pinned header, the filter bar, the operation-mode panel and screenshots in both
// themes. The views are rendered from hand-set states; every user action is checked as the
// Message it sends.

#include "sdo/sidebar_view.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/od_entry.hpp"
#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "ui/main_window.hpp"
#include "ui/style.hpp"

namespace {

using data::AccessType;
using data::DataType;

class SidebarTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    app.dict.od_entries = {od_entry(0x1000, 0, "Device type", AccessType::Ro, DataType::UNSIGNED32, "0x00020192"),
                      od_entry(0x1017, 0, "Producer heartbeat"),
                      od_entry(0x1018, 0, "Number of entries", AccessType::Ro, DataType::UNSIGNED8, "4"),
                      od_entry(0x1018, 1, "Vendor-ID", AccessType::Ro, DataType::UNSIGNED32),
                      od_entry(0x1018, 2, "Product code", AccessType::Ro, DataType::UNSIGNED32),
                      od_entry(0x6040, 0, "Controlword"),
                      od_entry(0x6041, 0, "Statusword", AccessType::Ro),
                      od_entry(0x6060, 0, "Modes of operation", AccessType::Rw, DataType::INTEGER8),
                      od_entry(0x607A, 0, "Target position", AccessType::Rw, DataType::INTEGER32),
                      od_entry(0x6081, 0, "Profile velocity", AccessType::Rw, DataType::UNSIGNED32),
                      od_entry(0x2100, 0, "Write only", AccessType::Wo),
                      od_entry(0x2101, 0, "Gain", AccessType::Rw, DataType::REAL32, "1.500")};
    app.dict.od_entries[2].object_name = "Identity";
    app.conn.port = PortState::connected("/dev/pts/9");
    data::NodeInfo n;
    n.node_id = 5;
    n.state = data::NodeState::Operational;
    app.dict.nodes.push_back(n);
    app.dict.target = NodeTarget::known(5);
    window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
    window->resize(1256, 760);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    sent.clear();
  }
  void render() { window->render(app); }
  /// Runs the event loop until `pred` holds (false after a generous deadline).
  static bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  sdo::SidebarView& sidebar() { return *window->sidebar_view(); }
  sdo::OdRowsList& list() { return *sidebar().od_tab()->list(); }
  /// A point of the row showing entry `position` (x from the row's left, or from its right when negative).
  QPoint in_row(sdo::OdRowsList& l, std::size_t position, int x) {
    const QRect r = l.entry_rect(position);
    EXPECT_TRUE(r.isValid()) << "row " << position << " is listed";
    return {x >= 0 ? r.left() + x : r.right() + x, r.center().y()};
  }
  /// The sent messages of type T.
  template <class T>
  std::vector<T> sent_of() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (const auto* t = m.get_if<T>()) out.push_back(*t);
    return out;
  }
  std::size_t row_of(std::uint16_t index, std::uint8_t sub) const {
    for (std::size_t i = 0; i < app.dict.od_entries.size(); ++i)
      if (app.dict.od_entries[i].index == index && app.dict.od_entries[i].sub_index == sub) return i;
    ADD_FAILURE() << "no row";
    return 0;
  }

  App app;
  std::vector<Message> sent;
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(SidebarTest, PressesReadToggleAndEdit) {
  auto& l = list();
  ASSERT_EQ(l.objectName(), QString::fromLatin1(kOdListWidgetId));
  // 3 section headers; comm: 0x1000, 0x1017, the 0x1018 header; drive: 5 rows; manu: 2 rows.
  EXPECT_EQ(l.model()->rowCount(), 3 + 3 + 5 + 2);

  const auto cw = row_of(0x6040, 0);
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, cw, 40));
  EXPECT_EQ(sent_of<Message::ReadOdEntry>(), std::vector<Message::ReadOdEntry>{{cw}}) << "a press on the row reads";

  sent.clear();
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, cw, -60));
  EXPECT_TRUE(sent_of<Message::ReadOdEntry>().empty()) << "a press on the input does not read";
  EXPECT_EQ(sent_of<Message::SelectOdEntry>(), std::vector<Message::SelectOdEntry>{{cw}});
  auto* editor = window->findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(cw)));
  ASSERT_NE(editor, nullptr) << "the editor over the row carries the row's name";
  EXPECT_TRUE(editor->hasFocus());

  sent.clear();
  editor->selectAll();
  // The text goes on whole, as typed (not as -123): the write takes it or refuses it.
  QTest::keyClicks(editor, "  -12a3");
  ASSERT_FALSE(sent_of<Message::ValueEditorTextChanged>().empty());
  EXPECT_EQ(sent_of<Message::ValueEditorTextChanged>().back(), (Message::ValueEditorTextChanged{"  -12a3", cw}));
  app.sidebar.editor_texts[cw] = "  -12a3";
  app.sidebar.editor_active = cw;
  render();
  EXPECT_EQ(editor->text(), "  -12a3") << "the input shows what was typed";
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_EQ(sent_of<Message::WriteOdValue>(), std::vector<Message::WriteOdValue>{{cw}});

  // A REAL32 row keeps the decimal point.
  sent.clear();
  const auto gain = row_of(0x2101, 0);
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, gain, -60));
  auto* real = window->findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(gain)));
  ASSERT_NE(real, nullptr);
  real->selectAll();
  QTest::keyClicks(real, "1.5");
  EXPECT_EQ(sent_of<Message::ValueEditorTextChanged>().back(), (Message::ValueEditorTextChanged{"1.5", gain}));

  // A wo entry has an input, and a press on its row sends the read that the dispatch refuses.
  sent.clear();
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, row_of(0x2100, 0), 40));
  EXPECT_EQ(sent_of<Message::ReadOdEntry>().size(), 1u);

  // Section and group headers.
  sent.clear();
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, l.visualRect(l.model()->index(0, 0)).center());
  EXPECT_EQ(sent_of<Message::ToggleOdGroup>(), std::vector<Message::ToggleOdGroup>{{0}});
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, l.visualRect(l.model()->index(3, 0)).center());
  EXPECT_EQ(sent_of<Message::ToggleOdObject>(), std::vector<Message::ToggleOdObject>{{0x1018}});
}

TEST_F(SidebarTest, TheEditedValueIsDrawnOnceByItsEditor) {
  // While a row is edited only its editor draws the value; the list painting it underneath as well
  // shows two texts a pixel apart.
  auto& l = list();
  const auto pos = row_of(0x607A, 0), other = row_of(0x6081, 0);
  app.dict.od_entries[pos].default_value = app.dict.od_entries[other].default_value = "88888888";
  render();
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, pos, -60));
  auto* editor = window->findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(pos)));
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(wait_for([&] { return editor->isVisible() && editor->text() == "88888888"; }));
  // What the list itself paints, without its children: ink inside a row's input box.
  QImage list_only(l.viewport()->size(), QImage::Format_ARGB32);
  list_only.fill(Qt::white);
  l.viewport()->render(&list_only, {}, {}, QWidget::DrawWindowBackground);
  const auto ink = [&](std::size_t row) {
    const QRect box = sdo::OdRowDelegate::input_rect(l.entry_rect(row)).adjusted(4, 4, -4, -4);
    const QColor ground = list_only.pixelColor(box.topLeft());
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = list_only.pixelColor(x, y);
        n += std::max({std::abs(c.red() - ground.red()), std::abs(c.green() - ground.green()),
                       std::abs(c.blue() - ground.blue())}) > 60;
      }
    return n;
  };
  EXPECT_GT(ink(other), 20) << "a row without the editor shows its value";
  EXPECT_EQ(ink(pos), 0) << "under the editor the list draws no second text";
}

// A write dropped unsent (a newer command overtook it) says so on its row, in the danger colour,
// where a pending one is muted; the typed text stays and the row's editor opens with it.
TEST_F(SidebarTest, AWriteNotSentIsSaidOnItsRow) {
  auto& l = list();
  const auto pos = row_of(0x607A, 0);
  const auto danger_ink = [&] {
    render();
    QImage painted(l.viewport()->size(), QImage::Format_ARGB32);
    painted.fill(Qt::white);
    l.viewport()->render(&painted, {}, {}, QWidget::DrawWindowBackground);
    const QRect box = sdo::OdRowDelegate::input_rect(l.entry_rect(pos)).adjusted(4, 4, -4, -4);
    const auto d = theme::palette().danger.bytes();
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = painted.pixelColor(x, y);
        n += std::abs(c.red() - d[0]) < 40 && std::abs(c.green() - d[1]) < 40 && std::abs(c.blue() - d[2]) < 40;
      }
    return n;
  };
  app.sdo_book.od_writes_waiting.push_back({pos, "5000", {}, false});
  EXPECT_EQ(danger_ink(), 0) << "a write still waiting is no error";
  app.sdo_book.od_writes_waiting.clear();
  app.sdo_book.od_writes_not_sent[pos] = {5, 0x607A, 0, "5000"};
  EXPECT_GT(danger_ink(), 20) << "the row says the write was not sent";
  EXPECT_TRUE(l.rows_model()->rows.shows_not_sent(pos));
  // Written for another node, the same row says nothing.
  app.sdo_book.od_writes_not_sent[pos].node = 6;
  EXPECT_EQ(danger_ink(), 0);
  app.sdo_book.od_writes_not_sent[pos].node = 5;
  render();
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, pos, -60));
  auto* editor = window->findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(pos)));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "5000") << "the typed value, to send again";
}

TEST_F(SidebarTest, DisconnectedInputsAreReadOnly) {
  app.conn.port = PortState{};
  render();
  auto& l = list();
  const auto cw = row_of(0x6040, 0);
  QTest::mouseClick(l.viewport(), Qt::LeftButton, {}, in_row(l, cw, -60));
  EXPECT_TRUE(sent.empty()) << "a read-only input takes the press and sends nothing";
  EXPECT_EQ(window->findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(cw))), nullptr);
  EXPECT_FALSE(l.rows_model()->rows.enabled);
  EXPECT_EQ(l.rows_model()->rows.mark(app.dict.od_entries[cw]), sdo::ReadMark::None) << "no unknown-value dot";
}

TEST_F(SidebarTest, FilterPinnedHeaderAndEmptyText) {
  auto* filter = sidebar().od_tab()->filter();
  QTest::keyClicks(filter, "ctrl");
  ASSERT_FALSE(sent_of<Message::SetOdFilterText>().empty());
  EXPECT_EQ(sent_of<Message::SetOdFilterText>().back().text, "ctrl");

  app.sidebar.od_filter_text = "no such thing";
  render();
  EXPECT_TRUE(sidebar().od_tab()->empty_text()->isVisible());
  EXPECT_FALSE(sidebar().od_tab()->pinned_header()->isVisible());
  auto* clear = window->findChild<QWidget*>("sdo-filter-clear");
  ASSERT_TRUE(clear && clear->isVisible());
  sent.clear();
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(sent_of<Message::SetOdFilterText>(), std::vector<Message::SetOdFilterText>{{""}});

  app.sidebar.od_filter_text.clear();
  app.sidebar.od_list_scroll = {4 * 40 + 34, 300.0f};  // the top of the drive section
  render();
  auto* pinned = sidebar().od_tab()->pinned_header();
  EXPECT_TRUE(pinned->isVisible());
  sent.clear();
  QTest::mouseClick(pinned, Qt::LeftButton, {}, QPoint(40, 16));
  EXPECT_EQ(sent_of<Message::ToggleOdGroup>(), std::vector<Message::ToggleOdGroup>{{1}});
}

TEST_F(SidebarTest, AboutTakesTheKeyboardFromTheFilterAndGivesItBack) {
  // The About dialog has no input: it takes the keyboard itself, so typing filters nothing.
  auto* filter = sidebar().od_tab()->filter();
  QTest::mouseClick(filter, Qt::LeftButton);
  ASSERT_TRUE(filter->hasFocus());
  app.shell.dialogs.about = true;
  render();
  auto* about = window->overlay()->about();
  ASSERT_TRUE(about->isVisible());
  auto* f = QApplication::focusWidget();
  EXPECT_TRUE(f == about || about->isAncestorOf(f));
  sent.clear();
  QTest::keyClicks(QApplication::focusWidget(), "ctrl");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(sent_of<Message::SetOdFilterText>().empty());
  EXPECT_EQ(filter->text(), "");
  app.shell.dialogs.about = false;
  render();
  EXPECT_TRUE(filter->hasFocus()) << "closing gives the keyboard back";
}

TEST_F(SidebarTest, WheelScrollReportsOffsetAndViewport) {
  for (std::uint16_t i = 0; i < 60; ++i) app.dict.od_entries.push_back(od_entry(0x2200 + i, 0, "Extra"));
  render();
  auto& l = list();
  ASSERT_TRUE(wait_for([&] { return l.verticalScrollBar()->maximum() > 0; })) << "the list is laid out";
  QWheelEvent wheel(QPointF(50, 50), l.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120), Qt::NoButton,
                    {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(l.viewport(), &wheel);
  ASSERT_TRUE(wait_for([&] { return !sent_of<Message::OdListScrolled>().empty(); }));
  const auto s = sent_of<Message::OdListScrolled>().back();
  EXPECT_GT(s.offset, 0);
  EXPECT_EQ(s.offset, l.verticalScrollBar()->value());
  EXPECT_EQ(s.viewport, l.viewport()->height());
}

TEST_F(SidebarTest, LargeDictionaryAddsNoWidgets) {
  const auto before = list().findChildren<QWidget*>().size();
  for (std::uint16_t i = 0; i < 5000; ++i) app.dict.od_entries.push_back(od_entry(0x2000 + i / 4, i % 4, "Object"));
  render();
  EXPECT_GT(list().model()->rowCount(), 1000);
  EXPECT_EQ(list().findChildren<QWidget*>().size(), before);
}

TEST_F(SidebarTest, ModePanelEnablingAndCommands) {
  using C = drive::Cia402Command;
  app.sidebar.section = SidebarSection::ModeParams;
  app.dict.supported_modes = 0x7F;
  app.drive_panel.selected_mode = data::OperationMode::PP;
  app.observed.drive_feedback[5] = 0x0238 | 1u << 16 | 1u << 24 | 1u << 25;  // a fault reported with bit 5
  app.note_command(5, 0x6040, 0, 0x010F);  // the halt last commanded to the target
  render();
  auto& panel = *sidebar().mode_tab();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.picker()->count(), 8);
  EXPECT_EQ(panel.picker()->currentText(), QString::fromStdString("● " + data::OperationMode(data::OperationMode::PP).label()));
  for (auto c : {C::Shutdown, C::SwitchOn, C::EnableOperation, C::DisableOperation, C::QuickStop})
    EXPECT_FALSE(panel.command_button(c)->isEnabled()) << static_cast<int>(c);
  EXPECT_TRUE(panel.command_button(C::DisableVoltage)->isEnabled());
  ASSERT_TRUE(panel.command_button(C::FaultReset)->isEnabled());
  QTest::mouseClick(panel.command_button(C::FaultReset), Qt::LeftButton);
  EXPECT_EQ(sent_of<Message::SendControlword>(), std::vector<Message::SendControlword>{{C::FaultReset}});
  EXPECT_EQ(window->findChild<QLabel*>("mode-live-text")->text(), "Fault · PP");

  // Operation enabled: Resume (bit 8 set) clears the halt.
  sent.clear();
  app.observed.drive_feedback[5] = 0x0237 | 1u << 16 | 1u << 24 | 1u << 25;
  render();
  auto* halt = window->findChild<ui::RowButton*>("mode-halt");
  EXPECT_EQ(halt->text_label()->text(), "Resume");
  ASSERT_TRUE(halt->isEnabled());
  QTest::mouseClick(halt, Qt::LeftButton);
  ASSERT_EQ(sent_of<Message::ModeCommand>().size(), 1u);
  EXPECT_EQ(sent_of<Message::ModeCommand>()[0].button, (ModeButton{false, 3, data::OperationMode::PP}));
  EXPECT_EQ(window->findChild<QLabel*>("mode-live-text")->text(), "Operation enabled · halted · PP");

  // The drive runs in PV while the panel is set for PP: Resume would run it at PV's target, so
  // it is greyed with the start button; a turning drive's Halt stays offered.
  sent.clear();
  app.observed.drive_feedback[5] = 0x0237 | 3u << 16 | 1u << 24 | 1u << 25;
  render();
  EXPECT_EQ(halt->text_label()->text(), "Resume");
  EXPECT_FALSE(halt->isEnabled());
  EXPECT_FALSE(window->findChild<ui::RowButton*>("mode-start")->isEnabled());
  QTest::mouseClick(halt, Qt::LeftButton);
  EXPECT_TRUE(sent_of<Message::ModeCommand>().empty());
  app.note_command(5, 0x6040, 0, 0x000F);
  render();
  EXPECT_EQ(halt->text_label()->text(), "Halt");
  ASSERT_TRUE(halt->isEnabled());
  QTest::mouseClick(halt, Qt::LeftButton);
  ASSERT_EQ(sent_of<Message::ModeCommand>().size(), 1u);
  EXPECT_TRUE(sent_of<Message::ModeCommand>()[0].button.set);
  app.note_command(5, 0x6040, 0, 0x010F);
  app.observed.drive_feedback[5] = 0x0237 | 1u << 16 | 1u << 24 | 1u << 25;

  // The parameter list shows the mode's pairs that the dictionary has (607A, 6081 of PP).
  EXPECT_EQ(panel.params()->model()->rowCount(), 2);
  sent.clear();
  emit panel.picker()->activated(1);
  EXPECT_EQ(sent_of<Message::SelectMode>(), std::vector<Message::SelectMode>{{data::OperationMode::PP}});
}

// Halt and Resume take turns on one button; the header decided its row by the current text's
// width, so at some sidebar widths the button jumped to the row below when it turned to Resume.
TEST_F(SidebarTest, TheHaltButtonKeepsItsPlaceWhenItTurnsToResume) {
  app.sidebar.section = SidebarSection::ModeParams;
  app.dict.supported_modes = 0x7F;
  app.drive_panel.selected_mode = data::OperationMode::PV;
  app.observed.drive_feedback[5] = 0x0237 | 3u << 16 | 1u << 24 | 1u << 25;  // operation enabled, PV
  auto* halt = window->findChild<ui::RowButton*>("mode-halt");
  ASSERT_NE(halt, nullptr);
  const auto place = [&](std::uint16_t controlword, const char* text) {
    app.note_command(5, 0x6040, 0, controlword);
    render();
    EXPECT_TRUE(wait_for([&] { return halt->text_label()->text() == text; })) << text;
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return QRect(halt->mapTo(window.get(), QPoint(0, 0)), halt->size());
  };
  for (const char* locale : {"en", "zh-CN"}) {
    i18n::set_locale(locale);
    for (int width = 200; width <= 480; width += 4) {
      SCOPED_TRACE(fmt::format("{}, sidebar {} px", locale, width));
      app.sidebar.width = static_cast<float>(width);
      const QRect halting = place(0x000F, locale == std::string("en") ? "Halt" : "暂停");
      const QRect resuming = place(0x010F, locale == std::string("en") ? "Resume" : "继续");
      // The same row and place; the two glyphs may differ by a pixel.
      EXPECT_EQ(halting.top(), resuming.top());
      EXPECT_LE(std::abs(halting.left() - resuming.left()), 1);
      EXPECT_LE(std::abs(halting.width() - resuming.width()), 1);
    }
  }
  i18n::set_locale("en");
}

// The mode panel's header keeps Update and Halt where they are whichever mode is chosen (Profile
// Position's long name moved Update onto a row of its own) and in both languages: each mode chosen
// from the picker's list and each language from the status bar's button, as a user does.
TEST_F(SidebarTest, TheModeHeaderKeepsItsButtonsInEveryModeAndLanguage) {
  auto* picker = window->findChild<QComboBox*>("mode-picker");
  auto* language = window->findChild<QWidget*>("language-button");
  ASSERT_TRUE(picker && language);
  // What the clicks sent goes through App::update and back into the window, as the shell does.
  const auto take_sent = [&] {
    auto messages = std::exchange(sent, {});
    for (auto& m : messages) (void)app.update(std::move(m));
    render();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  const auto choose_row = [&](int row) {
    QTest::mouseClick(picker, Qt::LeftButton);
    auto* list = picker->view();
    ASSERT_TRUE(wait_for([&] { return list->isVisible(); })) << "a click opens the mode list";
    // The list takes no click for a moment after it opens (a double click's time): its keys choose.
    QTest::keyClick(list, Qt::Key_Home);
    for (int i = 0; i < row; ++i) QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), row) << "the keys reach the list's entry";
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return !list->isVisible(); })) << "the choice closes the list";
    take_sent();
  };
  const auto place = [&](const char* name) {
    auto* w = window->findChild<QWidget*>(name);
    EXPECT_TRUE(w) << name;
    return w ? QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()) : QRect();
  };
  QTest::mouseClick(window->findChild<QWidget*>("sidebar-tab-1"), Qt::LeftButton);
  take_sent();
  ASSERT_TRUE(picker->isVisible()) << "the tab shows the mode panel";
  // The power commands' and Disable Voltage's columns: each button's left edge and width.
  const auto command_columns = [&] {
    std::vector<std::pair<int, int>> out;
    for (auto* b : window->findChildren<QWidget*>(QRegularExpression("^mode-cmd-")))
      out.emplace_back(b->mapTo(window.get(), QPoint(0, 0)).x(), b->width());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int width = 240; width <= 480; width += 40) {
    app.sidebar.width = static_cast<float>(width);
    render();
    std::optional<std::pair<QRect, QRect>> first;
    std::optional<std::vector<std::pair<int, int>>> first_columns;
    for (const bool zh : {false, true}) {
      if (app.shell.lang_zh != zh) {
        QTest::mouseClick(language, Qt::LeftButton);
        take_sent();
      }
      ASSERT_EQ(app.shell.lang_zh, zh) << "the language button switched the language";
      const int modes = picker->count();
      ASSERT_GE(modes, 9) << "every mode is offered";
      for (int row = 0; row < modes; ++row) {
        SCOPED_TRACE(fmt::format("{}, sidebar {} px, row {}", zh ? "zh-CN" : "en", width, row));
        const auto before = app.drive_panel.selected_mode;
        ASSERT_NO_FATAL_FAILURE(choose_row(row));
        EXPECT_EQ(picker->currentIndex(), row) << "the row clicked is the one shown";
        if (row > 0) {
          EXPECT_NE(app.drive_panel.selected_mode, before) << "the keys chose a mode";
        }
        const std::pair now{place("mode-update"), place("mode-halt")};
        if (!first) first = now;
        EXPECT_EQ(now.first, first->first) << "Update moved";
        EXPECT_EQ(now.second, first->second) << "Halt moved";
        const auto columns = command_columns();
        ASSERT_EQ(columns.size(), 7u) << "the power commands and Disable Voltage are there";
        if (!first_columns) first_columns = columns;
        EXPECT_EQ(columns, *first_columns) << "a power command moved to another column";
      }
    }
    QTest::mouseClick(language, Qt::LeftButton);
    take_sent();
    ASSERT_FALSE(app.shell.lang_zh);
  }
}

TEST_F(SidebarTest, ScreenshotsFollowThePalettes) {
  for (auto mode : {ThemeMode::Light, ThemeMode::Dark}) {
    settings::set_theme_mode(mode);
    const auto& pal = theme::palette();
    const auto cw = row_of(0x6040, 0);
    app.sidebar.od_hovered_row = cw;
    app.sidebar.od_list_scroll = {0, 300.0f};
    render();
    QTest::qWait(50);
    auto* root = window->sidebar();
    const QImage img = root->grab().toImage();
    img.save(gui_test::shot_dir() + (mode == ThemeMode::Light ? "/sidebar-light.png" : "/sidebar-dark.png"));
    auto& l = list();
    const QRect hovered = l.entry_rect(cw);
    const QColor hover = gui_test::sample(img, root, l.viewport(), QPoint(hovered.left() + 6, hovered.top() + 3));
    EXPECT_TRUE(gui_test::near(hover, pal.hover)) << gui_test::describe(hover) << " vs " << gui_test::describe(pal.hover);
    const QRect plain = l.entry_rect(row_of(0x1017, 0));
    const QColor row = gui_test::sample(img, root, l.viewport(), QPoint(plain.left() + 6, plain.top() + 3));
    EXPECT_TRUE(gui_test::near(row, pal.surface)) << gui_test::describe(row);
    auto* pinned = sidebar().od_tab()->pinned_header();
    const QColor head = gui_test::sample(img, root, pinned, QPoint(pinned->width() - 4, 33));
    EXPECT_TRUE(gui_test::near(head, pal.border)) << "the header's divider " << gui_test::describe(head);
    auto* bar = window->findChild<QWidget*>("sdo-filter-bar");
    const QColor foot = gui_test::sample(img, root, bar, QPoint(bar->width() / 2, 3));
    EXPECT_TRUE(gui_test::near(foot, pal.surface_raised)) << gui_test::describe(foot);
  }
  settings::set_theme_mode(ThemeMode::Light);
}

}  // namespace
