// The sidebar and the drive pages end to end: the real main window and shell, the gateway
// simulator on a pty with a drive behind it, driven by QTest mouse and key events on the real
// widgets; what reaches the drive is read back from the simulator.

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <fstream>
#include <iostream>
#include <set>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/e2e_fixture.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "eds/reader.hpp"
#include "gui_support.hpp"
#include "plot/plot_view.hpp"
#include "sdo/abort_text.hpp"
#include "sdo/od_list.hpp"
#include "sdo/sidebar.hpp"
#include "ui/kit.hpp"
#include "ui/main_window.hpp"
#include "ui/shell.hpp"

namespace {

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;
using data::PdoKind;

class PagesEndToEnd : public EndToEnd {
 protected:
  static constexpr std::uint8_t kNode = 3;

  // The probe slows the drive's heartbeat to 1 s: the gateway must not call it lost meanwhile.
  PagesEndToEnd() {
    can_options.heartbeat_timeout = 3s;
    // Long enough for the page to show the run, short enough for the suite.
    drive_config.calib_duration = 1000ms;
    drive_config.calib_support_mask = 0x05;
  }
  void SetUp() override {
    EndToEnd::SetUp();
    gui_test::qt();
    settings::set_theme_mode(ThemeMode::Light);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
    }
    if (shell_) {
      shell_->app().conn.link->close();
      shell_.reset();
    }
    EndToEnd::TearDown();
  }

  /// The drive booted, the window shown over the connected App and the drive chosen as the target.
  /// `before_select` runs in the shown window before the node is chosen.
  void start_window(const std::function<void()>& before_select = {}) {
    drive_ = add_drive(kNode);
    ASSERT_TRUE(drive_);
    ASSERT_TRUE(open());
    drive_->start();
    ASSERT_TRUE(pump_until([&] { return has_node(kNode); }));
    // After the boot-up (its reset loads the defaults): RPDO1 carries controlword and mode, TPDO1
    // statusword, position and mode display, as the drive commands want them.
    drive_->with([](sim::drive::DriveSim& d) {
      d.set_object(0x1600, 1, 0x60400010);
      d.set_object(0x1600, 2, 0x60600008);
      d.set_object(0x1A00, 3, 0x60610008);
      d.set_object(0x1A00, 0, 3);
      return 0;
    });
    shell_ = std::make_unique<ui::Shell>(std::move(*app_));
    app_.reset();
    shell_->start(Task{});
    auto& w = shell_->window();
    w.resize(1256, 800);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    if (before_select) before_select();
    shell_->dispatch(Message::SelectNode{NodeTarget::known(kNode)});
    ASSERT_TRUE(wait_for([&] { return app().dict.target.node_id() == kNode && !app().probe.node_probe && !app().is_bus_busy(); },
                         15000))
        << "the probe and the PDO sync of the new target end";
  }
  /// NMT Start, then the drive's TPDO feedback reaches the App.
  void operational() {
    shell_->dispatch(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(wait_for([&] {
      const auto& s = app();
      const auto n = std::find_if(s.dict.nodes.begin(), s.dict.nodes.end(), [](auto& i) { return i.node_id == kNode; });
      return n != s.dict.nodes.end() && n->state == data::NodeState::Operational && s.live_feedback_of(kNode) &&
             !s.is_bus_busy();
    }, 15000));
  }

  const App& app() const { return shell_->app(); }
  ui::MainWindow& window() { return shell_->window(); }
  sdo::OdRowsList& list() { return *window().sidebar_view()->od_tab()->list(); }

  /// Runs the event loop until `pred` holds (false after a generous deadline).
  static bool wait_for(const std::function<bool()>& pred, int ms = 8000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > ms) return false;
      QTest::qWait(5);
    }
    return true;
  }
  /// No SDO job and no background read in flight. A job started meanwhile cancels the poll's read,
  /// and a gateway that is still busy with it refuses the job's request: a user's write would then
  /// be lost (logged as refused) and the step under test would not happen.
  bool sdo_idle() const {
    // The calibration page's support-mask read is not counted as a job either.
    return !app().is_bus_busy() && !app().sdo_book.auto_poll_read && !app().probe.calib_support_poll.armed;
  }
  /// Waits until the SDO side is idle; what follows at once runs before the next Tick can poll.
  void wait_sdo_idle() { ASSERT_TRUE(wait_for([&] { return sdo_idle(); }, 15000)) << "the bus gets idle"; }
  /// Clicks `w` once it is enabled (and, for a button that starts an SDO job, once the bus is idle).
  void click_when_enabled(QWidget* w, const char* what, bool sdo_job = false) {
    ASSERT_NE(w, nullptr) << what;
    ASSERT_TRUE(wait_for([&] { return w->isVisible() && w->isEnabled() && (!sdo_job || sdo_idle()); }, 15000))
        << what << " is enabled";
    QTest::mouseClick(w, Qt::LeftButton);
  }

  std::size_t row(std::uint16_t index, std::uint8_t sub) const {
    for (std::size_t i = 0; i < app().dict.od_entries.size(); ++i)
      if (app().dict.od_entries[i].index == index && app().dict.od_entries[i].sub_index == sub) return i;
    ADD_FAILURE() << "no row " << index;
    return 0;
  }
  /// Scrolls the list so that entry `position` is in view and returns its rectangle.
  QRect show_row(std::size_t position) {
    auto& l = list();
    QRect r = l.entry_rect(position);
    if (r.isValid() && l.viewport()->rect().contains(r)) return r;
    EXPECT_TRUE(wait_for([&] { return l.verticalScrollBar()->maximum() > 0; }));
    l.verticalScrollBar()->setValue(std::max(0, l.verticalScrollBar()->value() + r.top() - 60));
    EXPECT_TRUE(wait_for([&] {
      r = l.entry_rect(position);
      return r.isValid() && l.viewport()->rect().contains(r);
    }));
    return r;
  }
  /// Frames of gateway command `cmd` for (index, sub) of the drive sent so far.
  std::size_t sdo_frames(std::uint8_t cmd, std::uint16_t index, std::uint8_t sub) const {
    // The node travels in the frame's sequence byte, the address in the payload.
    std::size_t n = 0;
    for (const auto& f : gw_.received(cmd))
      if (f.seq == kNode && f.payload.size() >= 3 && f.payload[0] == (index & 0xFF) && f.payload[1] == index >> 8 &&
          f.payload[2] == sub)
        ++n;
    return n;
  }
  std::size_t reads_of(std::uint16_t index, std::uint8_t sub) const {
    return sdo_frames(codec::cmd::kSdoRead, index, sub);
  }
  std::size_t writes_of(std::uint16_t index, std::uint8_t sub) const {
    return sdo_frames(codec::cmd::kSdoWrite, index, sub);
  }
  std::optional<std::uint32_t> drive_value(std::uint16_t index, std::uint8_t sub) {
    return drive_->with([&](sim::drive::DriveSim& d) { return d.object_u32(index, sub); });
  }
  QLineEdit* editor_of(std::size_t position) {
    return window().findChild<QLineEdit*>(QString::fromStdString(value_editor_widget_id(position)));
  }
  /// Presses the value input of a row and waits for the editor to take the focus.
  QLineEdit* open_editor(std::size_t position) {
    const QRect r = show_row(position);
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, QPoint(r.right() - 60, r.center().y()));
    QLineEdit* e = nullptr;
    EXPECT_TRUE(wait_for([&] { return (e = editor_of(position)) && e->hasFocus() && app().sidebar.editor_active == position; }));
    return e;
  }

  /// Opens the editor of entry `position`, types `text` and waits until the App holds it; the
  /// Enter is the caller's.
  QLineEdit* type_into(std::size_t position, const char* text) {
    auto* e = open_editor(position);
    if (!e) return nullptr;
    QTest::keyClicks(e, text);
    EXPECT_TRUE(wait_for([&] { return app().sidebar.editor_texts.contains(position); }));
    return e;
  }

  /// Presses the value input of entry `position` in `rows` (a list that shows it without scrolling)
  /// and waits for its editor to take the focus.
  QLineEdit* open_editor_in(sdo::OdRowsList& rows, std::size_t position) {
    const QRect r = rows.entry_rect(position);
    EXPECT_TRUE(r.isValid()) << "row " << position << " is listed";
    QTest::mouseClick(rows.viewport(), Qt::LeftButton, {}, QPoint(r.right() - 60, r.center().y()));
    QLineEdit* e = nullptr;
    EXPECT_TRUE(wait_for([&] { return (e = editor_of(position)) && e->hasFocus() && app().sidebar.editor_active == position; }));
    return e;
  }
  /// One typed value and what must come of it: the drive's new value, or a refusal.
  struct Typed {
    const char* text;
    std::optional<std::uint32_t> written;  // none: refused, nothing written
  };
  /// Types each text into the value editor of (index, sub) in `rows` (the OD list when null) and
  /// presses Enter: the editor shows the text as typed, and the drive gets exactly its value or
  /// nothing, with "Invalid … input" and `reason` (what the type takes) on the status line. An
  /// empty text is a typed digit taken back.
  void type_values(sdo::OdRowsList* rows, std::uint16_t index, std::uint8_t sub, std::span<const Typed> cases,
                   const char* reason) {
    const auto pos = row(index, sub);
    const QString name = QString::fromStdString(app().dict.od_entries[pos].name);
    auto* status = window().findChild<QLabel*>("status-line");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
      auto* e = rows ? open_editor_in(*rows, pos) : open_editor(pos);
      ASSERT_TRUE(e);
      QTest::keyClicks(e, *c.text ? c.text : "1");
      if (!*c.text) QTest::keyClick(e, Qt::Key_Backspace);
      EXPECT_EQ(e->text(), QString::fromUtf8(c.text)) << "the field shows what was typed";
      ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.contains(pos); }));
      EXPECT_EQ(app().sidebar.editor_texts.at(pos), c.text);
      const auto writes = writes_of(index, sub);
      const auto before = drive_value(index, sub);
      ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
      QTest::keyClick(e, Qt::Key_Return);
      if (c.written) {
        EXPECT_TRUE(wait_for([&] { return drive_value(index, sub) == c.written && sdo_idle(); }))
            << "drive holds " << drive_value(index, sub).value_or(0);
        continue;
      }
      EXPECT_TRUE(wait_for([&] {
        return status->text() ==
               QStringLiteral("Invalid %1 input: '%2' %3").arg(name, QString::fromUtf8(c.text), QString::fromUtf8(reason));
      })) << status->text().toStdString();
      ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
      EXPECT_EQ(writes_of(index, sub), writes) << "nothing was sent";
      EXPECT_EQ(drive_value(index, sub), before);
    }
  }

  /// The PDO row as the page shows it: the draft, else the drive's.
  const data::PdoConfig& shown_pdo(std::size_t row) const { return pdo::page_row(app().pdo_table, app().dict.pdo_configs, row); }
  std::size_t pdo_of(PdoKind kind, std::uint8_t number) const {
    for (std::size_t i = 0; i < app().dict.pdo_configs.size(); ++i)
      if (app().dict.pdo_configs[i].kind == kind && app().dict.pdo_configs[i].number == number) return i;
    ADD_FAILURE() << "no PDO " << int(number);
    return 0;
  }
  /// Presses a table cell (the `button`-th of the row) and returns its input once it has the
  /// focus with its text selected.
  QLineEdit* start_cell(pdo::PdoRowView* r, std::size_t pdo, PdoField field, int button) {
    const auto cells = r->findChildren<QPushButton*>();
    EXPECT_GT(cells.size(), button);
    if (cells.size() <= button) return nullptr;
    QTest::mouseClick(cells[button], Qt::LeftButton);
    QLineEdit* edit = nullptr;
    EXPECT_TRUE(wait_for([&] {
      edit = window().findChild<QLineEdit*>(QString::fromStdString(pdo_cell_widget_id(pdo, field)));
      return edit && edit->isVisible() && edit->hasFocus();
    })) << "the pressed cell's input takes the focus";
    if (!edit) return nullptr;
    EXPECT_TRUE(edit->selectedText() == edit->text()) << "its text is selected, so typing replaces it";
    return edit;
  }
  /// Types `text` into a pressed cell, then Enter; returns what the cell showed before Enter.
  QString edit_cell(pdo::PdoRowView* r, std::size_t pdo, PdoField field, int button, const char* text) {
    auto* edit = start_cell(r, pdo, field, button);
    EXPECT_NE(edit, nullptr);
    if (!edit) return {};
    QTest::keyClicks(edit, text);
    const QString shown = edit->text();
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(wait_for([&] { return !app().pdo_table.edit_cell; }));
    return shown;
  }
  /// Opens the mode tab's picker by the pointer and clicks `mode` in its list.
  void pick_mode(sdo::ModePanelView& panel, data::OperationMode mode) {
    auto* picker = panel.picker();
    const auto label = QString::fromStdString(mode.label());
    QTest::mouseClick(picker, Qt::LeftButton);
    auto* view = picker->view();
    ASSERT_TRUE(wait_for([&] { return view->isVisible(); }));
    QTest::qWait(QApplication::doubleClickInterval() + 50);  // the list ignores a release right after it opens
    int at = -1;
    for (int i = 0; i < picker->count(); ++i)
      if (picker->itemText(i).endsWith(label)) at = i;
    ASSERT_GE(at, 0);
    view->scrollTo(view->model()->index(at, 0));
    const QRect item = view->visualRect(view->model()->index(at, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(wait_for([&] { return app().drive_panel.selected_mode == mode; })) << "picked " << picker->currentText().toStdString();
  }
  /// The value text the sidebar shows for (index, sub).
  std::string shown_value(std::uint16_t index, std::uint8_t sub) const {
    return sdo::value_text(app().dict.od_entries[row(index, sub)]);
  }

  /// The studio's own EDS file, its line ends as LF.
  static std::string default_eds_text() {
    std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
    std::string eds((std::istreambuf_iterator<char>(in)), {});
    std::erase(eds, '\r');
    return eds;
  }
  /// Opens the sidebar's EDS picker and picks `path` in its file dialog, as the user does.
  void pick_eds(const std::filesystem::path& path) {
    ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
    QTest::mouseClick(window().findChild<QWidget*>("sdo-eds-picker"), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait_for([&] { return (dialog = window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
    dialog->selectFile(QString::fromStdString(path.string()));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its Open button
  }

  std::shared_ptr<sim::drive::DriveRunner> drive_;
  std::unique_ptr<ui::Shell> shell_;
};

TEST_F(PagesEndToEnd, SidebarReadsWritesAndDropsEdits) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  const auto pv = row(0x6081, 0);
  drive_->with([](sim::drive::DriveSim& d) {
    d.set_object(0x6081, 0, 1234);
    return 0;
  });

  // A press on the row, away from its input, reads the object.
  const QRect r = show_row(pv);
  const auto before = reads_of(0x6081, 0);
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, QPoint(r.left() + 30, r.center().y()));
  ASSERT_TRUE(wait_for([&] { return app().dict.od_entries[pv].default_value == "1234"; }))
      << app().dict.od_entries[pv].default_value;
  EXPECT_GT(reads_of(0x6081, 0), before);

  // A press on the input does not read; typing and Enter write the drive's object.
  auto* e = open_editor(pv);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "1234") << "the row shows the drive's value";
  EXPECT_EQ(e->selectedText(), e->text()) << "the editor's text is selected";
  const auto reads = reads_of(0x6081, 0);
  QTest::keyClicks(e, "2500");
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::keyClick(e, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return drive_value(0x6081, 0) == 2500u; }));
  EXPECT_EQ(reads_of(0x6081, 0), reads) << "the press on the input read nothing";

  // Escape drops the typed text; nothing is written.
  e = open_editor(pv);
  ASSERT_TRUE(e);
  QTest::keyClicks(e, "777");
  ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.contains(pv); }));
  QTest::keyClick(e, Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.empty(); }));
  EXPECT_TRUE(wait_for([&] { return e->text() == "2500"; })) << "the input shows the value again";

  // A click elsewhere drops it too, once the focus has moved.
  e = open_editor(pv);
  ASSERT_TRUE(e);
  QTest::keyClicks(e, "888");
  ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.contains(pv); }));
  QTest::mouseClick(window().sidebar_view()->od_tab()->filter(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.empty() && !app().sidebar.editor_active; }));
  ASSERT_TRUE(wait_for([&] { return !app().is_bus_busy(); }));
  EXPECT_EQ(drive_value(0x6081, 0), 2500u) << "nothing written";
}

// The read-back that follows a refused write replaced the refusal with "SDO response [OK]
// 6060:00 = 0x00000000" within milliseconds, a successful read to the eye.
TEST_F(PagesEndToEnd, ARefusedWriteStaysOnTheStatusLineUntilTheUsersNextAction) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  const auto mode = row(0x6060, 0);
  const auto before = drive_value(0x6060, 0);
  auto* e = open_editor(mode);
  ASSERT_TRUE(e);
  const auto reads = reads_of(0x6060, 0);
  QTest::keyClicks(e, "127");
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::keyClick(e, Qt::Key_Return);
  // The refusal, then the read-back's answer puts the drive's value in the row.
  ASSERT_TRUE(wait_for([&] { return reads_of(0x6060, 0) > reads && shown_value(0x6060, 0) != "127" && sdo_idle(); }))
      << shown_value(0x6060, 0);
  EXPECT_EQ(drive_value(0x6060, 0), before);
  const QString refused = "Write refused: 0x6060:00 = 127 — value range of parameter exceeded (0x06090030)";
  EXPECT_EQ(status->text(), refused);
  // A scroll is no new request: the poll reads the rows come into view, and its answers leave the
  // refusal where it is.
  const auto all_reads = gw_.received(codec::cmd::kSdoRead).size();
  const auto pv = row(0x6081, 0);
  const QRect r = show_row(pv);
  ASSERT_TRUE(wait_for([&] { return gw_.received(codec::cmd::kSdoRead).size() > all_reads + 1 && sdo_idle(); }));
  EXPECT_EQ(status->text(), refused);

  // The user's next action (a read of another row) replaces it.
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, QPoint(r.left() + 30, r.center().y()));
  EXPECT_TRUE(wait_for([&] { return status->text().startsWith("SDO response [OK] 6081:00"); }))
      << status->text().toStdString();
}

// The poll's answers replaced every notice that was not held: an NMT notice, or an "Invalid …
// input" refusal, vanished under "SDO response [OK] …" once a scroll brought new rows into view.
TEST_F(PagesEndToEnd, ANoticeStaysThroughThePollsAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  // Brings rows into view that were never read and waits for the poll to read some of them.
  auto scroll_to = [&](std::size_t position) {
    const auto reads = gw_.received(codec::cmd::kSdoRead).size();
    show_row(position);
    ASSERT_TRUE(wait_for([&] { return gw_.received(codec::cmd::kSdoRead).size() > reads + 1 && sdo_idle(); }, 15000))
        << "the poll reads the rows come into view";
  };

  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  click_when_enabled(window().findChild<QWidget*>("toolbar-nmt-2"), "NMT Pre-Op");
  ASSERT_TRUE(wait_for([&] { return status->text().startsWith("NMT ") && status->text().endsWith("sent to node 3"); }))
      << status->text().toStdString();
  const QString nmt = status->text();
  ASSERT_NO_FATAL_FAILURE(scroll_to(row(0x6081, 0)));
  EXPECT_EQ(status->text(), nmt);

  const auto pv = row(0x6081, 0);
  auto* e = type_into(pv, "abc");
  ASSERT_TRUE(e);
  QTest::keyClick(e, Qt::Key_Return);
  const QString invalid = QStringLiteral("Invalid %1 input: 'abc' (an integer from 0 to 4294967295)")
                              .arg(QString::fromStdString(app().dict.od_entries[pv].name));
  ASSERT_TRUE(wait_for([&] { return status->text() == invalid; })) << status->text().toStdString();
  ASSERT_NO_FATAL_FAILURE(scroll_to(app().dict.od_entries.size() - 1));
  EXPECT_EQ(status->text(), invalid);
}

// On choosing a node the automatic PDO setup replaced a TPDO1 mapping of the user's own with its
// fixed record, and said only "PDO config write done".
TEST_F(PagesEndToEnd, TheAutomaticPdoSetupSaysWhatItReplaced) {
  ASSERT_NO_FATAL_FAILURE(start_window([&] {
    drive_->with([](sim::drive::DriveSim& d) {
      d.set_object(0x1A00, 0, 0);
      d.set_object(0x1A00, 1, 0x60410010);
      d.set_object(0x1A00, 2, 0x60640020);
      d.set_object(0x1A00, 3, 0x60770010);
      d.set_object(0x1A00, 0, 3);
      d.set_object(0x1800, 2, 254);
      d.set_object(0x1800, 5, 5);
      return 0;
    });
  }));
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  EXPECT_EQ(drive_value(0x1A00, 2), 0x60610008u) << "the fixed record is written";
  const QString said =
      "Node 3: PDO auto-setup written — TPDO1 was 0x6041/0x6064/0x6077, event 5 ms, now 0x6041/0x6061, on SYNC";
  EXPECT_EQ(status->text(), said);
  QTest::qWait(300);  // the poll's answers leave it
  EXPECT_EQ(status->text(), said);
}

// An EDS file past the reader's object limit was loaded in part as "[OK] EDS loaded", and one with
// NUL bytes in it lost the objects around them.
TEST_F(PagesEndToEnd, AnEdsFileReadInPartOrNotAtAllIsSaidSo) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  std::string big = "[DeviceInfo]\nVendorNumber=0x1\nProductNumber=0x402\n";
  for (std::size_t i = 0; i < eds::kMaxObjects + 3; ++i)
    big += fmt::format("[{:X}sub{:X}]\nParameterName=x\nDataType=0x0007\n", 0x2000 + i / 255, 1 + i % 255);
  std::string nul = "[DeviceInfo]\nVendorNumber=0x1\nProductNumber=0x402\n[1000]\nParameterName=Device type\n";
  using namespace std::string_literals;
  nul += "DataType=0x0007\n\0[1001]\nParameterName=Error register\nDataType=0x0005\n"s;
  struct Case {
    const char* name;
    const std::string& text;
    std::string said;
  };
  // An XML description picked with "All files" emptied the dictionary as "[OK] … 0 objects".
  const std::string xml = "<?xml version=\"1.0\"?>\n<ISO15745ProfileContainer><ProfileBody>\n"
                          "<CANopenObjectList><CANopenObject index=\"1000\"/></CANopenObjectList>\n"
                          "</ProfileBody></ISO15745ProfileContainer>\n";
  const Case cases[] = {
      {"big.eds", big, "[WARN] EDS loaded in part: big.eds · "},
      {"drive.xdd", xml, "[ERR] EDS parse failed: no object sections found (not an EDS file?)"},
      {"nul.eds", nul, "[ERR] EDS parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = root_ / c.name;
    std::ofstream(path, std::ios::binary) << c.text;
    ASSERT_NO_FATAL_FAILURE(pick_eds(path));
    ASSERT_TRUE(wait_for([&] { return status->text().startsWith(QString::fromStdString(c.said)); }, 20000))
        << status->text().toStdString();
    EXPECT_FALSE(status->text().contains("[OK]")) << status->text().toStdString();
    QTest::qWait(300);  // the poll's answers leave it
    EXPECT_TRUE(status->text().startsWith(QString::fromStdString(c.said))) << status->text().toStdString();
  }
  EXPECT_TRUE(status->text().endsWith("the file holds NUL bytes")) << status->text().toStdString();
  EXPECT_EQ(app().dict.eds_name, "big.eds") << "the refused files left the dictionary as it was";
  EXPECT_FALSE(app().dict.od_entries.empty());
}

// A file that describes only PDO 1 of each kind showed the other six as "COB-ID 0x000, enabled"
// (NMT's identifier), and offered its 64-bit object for mapping as a 32-bit one. Loaded over a
// drive whose PDOs were read, the drive's PDOs stay.
TEST_F(PagesEndToEnd, PdosTheEdsFileDoesNotDescribeShowWhatTheDriveHoldsAnd64BitObjectsAreNotOffered) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);

  // The studio's file without PDOs 2-4 (sections and list entries), with a 64-bit object and, to
  // compare, a 32-bit one, both mappable.
  std::set<std::string> gone;
  for (const std::uint16_t base : {0x1400, 0x1600, 0x1800, 0x1A00})
    for (std::uint16_t k = 1; k <= 3; ++k) gone.insert(fmt::format("{:04X}", base + k));
  std::istringstream in(default_eds_text());
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('['))
      sections.push_back({line, {}});
    else if (!sections.empty())
      sections.back().second.push_back(line);
  }
  std::string eds;
  std::size_t dropped = 0;
  for (const auto& [head, lines] : sections) {
    if (head.size() >= 6 && gone.contains(head.substr(1, 4)) && (head[5] == ']' || head[5] == 's')) {
      ++dropped;
      continue;
    }
    eds += head + "\n";
    if (head != "[OptionalObjects]" && head != "[ManufacturerObjects]") {
      for (const auto& l : lines) eds += l + "\n";
      continue;
    }
    std::vector<std::string> listed;
    for (const auto& l : lines) {
      const auto eq = l.find("=0x");
      if (eq != std::string::npos && !l.starts_with("SupportedObjects") && !gone.contains(l.substr(eq + 3)))
        listed.push_back(l.substr(eq + 1));
    }
    if (head == "[ManufacturerObjects]") listed.insert(listed.end(), {"0x2100", "0x2101"});
    eds += fmt::format("SupportedObjects={}\n", listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) eds += fmt::format("{}={}\n", i + 1, listed[i]);
    eds += "\n";
  }
  // Each object and its subs: 6 communication subs of an RPDO, 7 of a TPDO, 9 of a mapping.
  ASSERT_EQ(dropped, 3u * 7 + 3u * 8 + 6u * 10) << "every section of PDOs 2-4 is left out";
  struct Extra {
    const char *index, *name, *type;
  };
  for (const auto& x : {Extra{"2100", "Energy counter", "0x001B"}, Extra{"2101", "Energy limit", "0x0007"}})
    eds += fmt::format("[{}]\nParameterName={}\nObjectType=0x7\nDataType={}\nAccessType=rw\nDefaultValue=0\nPDOMapping=1\n\n",
                       x.index, x.name, x.type);
  const auto path = root_ / "pdo1.eds";
  std::ofstream(path, std::ios::binary) << eds;
  ASSERT_NO_FATAL_FAILURE(pick_eds(path));
  ASSERT_TRUE(wait_for([&] { return status->text().startsWith("[OK] EDS loaded: pdo1.eds · "); }, 20000))
      << status->text().toStdString();
  ASSERT_TRUE(status->text().endsWith(", 8 PDOs")) << status->text().toStdString();

  for (const auto kind : {PdoKind::TPDO, PdoKind::RPDO}) {
    SCOPED_TRACE(std::string(data::to_string(kind)));
    const bool tpdo = kind == PdoKind::TPDO;
    QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(tpdo ? DrivePage::Tpdo : DrivePage::Rpdo)),
                      Qt::LeftButton);
    auto& page = *window().page()->pdo_page(kind);
    // Shown for the first time, the page lays its rows out one below the other on a later turn.
    ASSERT_TRUE(wait_for([&] {
      auto *first = page.row_for(pdo_of(kind, 1)), *last = page.row_for(pdo_of(kind, 4));
      return page.isVisible() && first && last && last->isVisible() && last->y() > first->y();
    }));
    const auto& p = theme::palette();
    const QImage img = page.grab().toImage();
    for (std::uint8_t k = 1; k <= 4; ++k) {
      SCOPED_TRACE(int(k));
      auto* r = page.row_for(pdo_of(kind, k));
      ASSERT_NE(r, nullptr);
      QString cob;
      for (auto* t : r->findChildren<QLabel*>())
        if (t->text().startsWith("0x")) cob = t->text();
      auto* sw = r->toggle();
      // Off: the knob on the left, the grey track on the right; on: the accent track on the left.
      const QColor left = gui_test::sample(img, &page, sw, QPoint(6, sw->height() / 2));
      const QColor right = gui_test::sample(img, &page, sw, QPoint(sw->width() - 6, sw->height() / 2));
      if (k == 1) {
        EXPECT_EQ(cob, QString::fromStdString(fmt::format("0x{:03X}", (tpdo ? 0x180 : 0x200) + kNode)));
        EXPECT_TRUE(sw->on());
        EXPECT_TRUE(gui_test::near(left, p.accent)) << "the switch is drawn on: " << gui_test::describe(left);
        continue;
      }
      // The file does not describe it, but the drive's own PDO was read: the row shows what the drive
      // holds (a description changes nothing the device confirmed), never NMT's identifier.
      const std::uint16_t comm = (tpdo ? 0x1800 : 0x1400) + k - 1;
      const auto held = drive_->with([&](sim::drive::DriveSim& d) { return d.object(comm, 1); });
      ASSERT_TRUE(held && held->size() >= 4);
      std::uint32_t raw = 0;
      for (int b = 3; b >= 0; --b) raw = raw << 8 | (*held)[b];
      EXPECT_EQ(cob, QString::fromStdString(fmt::format("0x{:03X}", raw & 0x7FF)));
      EXPECT_EQ(sw->on(), (raw & 0x80000000u) == 0) << "COB-ID " << cob.toStdString();
      if (sw->on())
        EXPECT_TRUE(gui_test::near(left, p.accent)) << "the switch is drawn on: " << gui_test::describe(left);
      else
        EXPECT_TRUE(gui_test::near(right, p.border_strong) && !gui_test::near(left, p.accent))
            << "the switch is drawn off: " << gui_test::describe(left) << " / " << gui_test::describe(right);
    }

    // PDO 3's mapping editor (the drive holds it empty), opened from its row: the 32-bit object is
    // offered, the 64-bit one not, in the list or by typing.
    const auto p2 = pdo_of(kind, 3);
    auto* r2 = page.row_for(p2);
    QTest::mouseClick(r2, Qt::LeftButton, {}, QPoint(r2->width() - 20, 20));
    ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == p2 && page.editor()->isVisible(); }));
    auto* add = page.editor()->findChild<QComboBox*>("pdo-map-add");
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(wait_for([&] { return add->isVisible() && add->count() > 0; }));
    QStringList offered;
    for (int i = 0; i < add->count(); ++i) offered << add->itemText(i);
    EXPECT_EQ(offered.filter(QRegularExpression("^0x2101 ")).size(), 1) << offered.join(" | ").toStdString();
    EXPECT_TRUE(offered.filter("0x2100").isEmpty()) << offered.filter("0x2100").join(" | ").toStdString();
    QTest::mouseClick(add->lineEdit(), Qt::LeftButton);
    QTest::keyClicks(add->lineEdit(), "0x210");
    auto* popup = add->completer()->popup();
    ASSERT_TRUE(wait_for([&] { return popup->isVisible(); })) << "typing offers what matches";
    EXPECT_EQ(add->completer()->completionCount(), 1);
    EXPECT_TRUE(popup->model()->index(0, 0).data().toString().startsWith("0x2101 "))
        << popup->model()->index(0, 0).data().toString().toStdString();
    QTest::keyClick(popup, Qt::Key_Escape);
  }
}

// A byte of a code page (0x94, "ö" in 850) in a [Comments] line refused the whole file; the same
// byte anywhere else is refused, and the dictionary loaded before stays.
TEST_F(PagesEndToEnd, ANonUtf8ByteIsTakenInTheCommentsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);
  const std::string clean = default_eds_text();
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = clean;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const auto objects = app().dict.od_entries.size();
  ASSERT_GT(objects, 50u);

  const auto path = root_ / "comment850.eds";
  std::ofstream(path, std::ios::binary) << with("Line1=Default dictionary", "Line1=Ger\x94t: default dictionary");
  ASSERT_NO_FATAL_FAILURE(pick_eds(path));
  const QString loaded = QStringLiteral("[OK] EDS loaded: comment850.eds · %1 objects, 8 PDOs").arg(objects);
  ASSERT_TRUE(wait_for([&] { return status->text() == loaded; }, 20000)) << status->text().toStdString();
  EXPECT_EQ(app().dict.eds_name, "comment850.eds");
  const auto last = row(0x2011, 0);
  EXPECT_EQ(app().dict.od_entries[last].name, "Encoder res.") << "the objects after the comments are read";
  EXPECT_TRUE(show_row(last).isValid()) << "and listed";

  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"description850.eds", with("Description=MOTX-402B", "Description=Ger\x94t MOTX-402B")},  // before [Comments]
      {"mandatory850.eds", with("[MandatoryObjects]\n", "[MandatoryObjects]\n;Ger\x94t\n")},  // the section after it
      {"name850.eds", with("ParameterName=Encoder res.", "ParameterName=Encoder r\x94s.")},
  };
  const std::string said = "[ERR] EDS parse failed: Cannot read the file: stream did not contain valid UTF-8";
  const auto times_said = [&] { return log_with(said).size(); };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::ofstream(root_ / c.name, std::ios::binary) << c.text;
    const auto before = times_said();
    ASSERT_NO_FATAL_FAILURE(pick_eds(root_ / c.name));
    EXPECT_TRUE(wait_for([&] { return times_said() > before; }, 20000)) << status->text().toStdString();
    EXPECT_EQ(status->text().toStdString(), said);
    EXPECT_EQ(app().dict.eds_name, "comment850.eds") << "the dictionary is kept";
    EXPECT_EQ(app().dict.od_entries.size(), objects);
    EXPECT_EQ(app().dict.od_entries[last].name, "Encoder res.");
  }
}

TEST_F(PagesEndToEnd, AShownDialogOwnsTheKeyboardAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* lss_button = window().findChild<QWidget*>("toolbar-lss");
  auto* lss = window().overlay()->lss();
  const auto in_lss = [&] {
    auto* f = QApplication::focusWidget();
    return f && lss->isAncestorOf(f);
  };
  const auto focused = [] { return QApplication::focusWidget(); };

  // The filter has the keyboard; the dialog takes it, Tab keeps it inside, Escape gives it back.
  auto* filter = window().sidebar_view()->od_tab()->filter();
  QTest::mouseClick(filter, Qt::LeftButton);
  QTest::keyClicks(focused(), "guard");
  ASSERT_TRUE(wait_for([&] { return app().sidebar.od_filter_text == "guard"; }));
  click_when_enabled(lss_button, "LSS");
  ASSERT_TRUE(wait_for([&] { return lss->isVisible() && in_lss(); })) << "the dialog takes the keyboard";
  EXPECT_EQ(focused(), lss) << "the card holds it: a field gets it by a click or Tab";
  QTest::keyClick(focused(), Qt::Key_Tab);
  auto* field = qobject_cast<QLineEdit*>(focused());
  ASSERT_NE(field, nullptr) << "Tab: its first input field";
  QTest::keyClicks(focused(), "12");
  EXPECT_EQ(field->text(), "12");
  QTest::keyClick(focused(), Qt::Key_Backspace);
  QTest::keyClick(focused(), Qt::Key_Backspace);
  std::set<QWidget*> visited;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_TRUE(in_lss()) << "Tab " << i << " stays in the dialog";
    visited.insert(focused());
  }
  EXPECT_GE(visited.size(), 2u) << "Tab moves between the dialog's fields";
  QTest::keyClick(focused(), Qt::Key_Backtab);
  EXPECT_TRUE(in_lss());
  QTest::keyClicks(filter, "x");  // a key addressed to the page behind is dropped
  EXPECT_EQ(filter->text(), "guard");
  EXPECT_TRUE(in_lss());
  QTest::keyClick(focused(), Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !app().shell.dialogs.lss && !lss->isVisible(); }));
  EXPECT_EQ(focused(), filter) << "the keyboard is back where it was";
  QTest::keyClicks(focused(), " time");
  ASSERT_TRUE(wait_for([&] { return app().sidebar.od_filter_text == "guard time"; }));

  // Guard time written from its row; with the dialog open, "5" and Enter stay in the dialog (on its
  // card: no field was chosen), and the row behind neither becomes 775 nor is written to the drive.
  const auto guard = row(0x100C, 0);
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  auto* e = open_editor(guard);
  ASSERT_TRUE(e);
  QTest::keyClicks(e, "77");
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::keyClick(e, Qt::Key_Return);
  // The row takes the value once the drive acknowledged it.
  ASSERT_TRUE(wait_for([&] { return drive_value(0x100C, 0) == 77u && shown_value(0x100C, 0) == "77"; }));
  const auto writes = writes_of(0x100C, 0);
  click_when_enabled(lss_button, "LSS");
  ASSERT_TRUE(wait_for([&] { return lss->isVisible() && in_lss(); }));
  EXPECT_EQ(focused(), lss);
  QTest::keyClicks(focused(), "5");
  QTest::keyClicks(e, "9");  // addressed to the editor behind
  EXPECT_TRUE(app().lss.node_id_input.empty()) << "no field was chosen: the keys reach none";
  EXPECT_TRUE(app().sidebar.editor_texts.empty()) << "the row behind holds no typed text";
  EXPECT_EQ(shown_value(0x100C, 0), "77");
  QTest::keyClick(e, Qt::Key_Return);
  QTest::keyClick(focused(), Qt::Key_Return);
  EXPECT_FALSE(app().lss.node_id) << "Enter on the card starts no renumbering";
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  EXPECT_EQ(writes_of(0x100C, 0), writes) << "nothing typed reached the row behind the dialog";
}

constexpr const char* kInt32 = "(an integer from -2147483648 to 2147483647)";

// Typed values reach the drive exactly as typed or not at all: no character is dropped on the way,
// so 2.5, 1e3 and " 12 34" are refused rather than written as 25, 13 or 1234.
TEST_F(PagesEndToEnd, SidebarValuesAreWrittenAsTypedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  const Typed guard_time[] = {  // UNSIGNED16
      {"2.5", {}}, {"1e3", {}}, {" 12 34", {}}, {"abc", {}}, {"-1", {}}, {"65536", {}}, {"0x10000", {}},
      {"", {}}, {"0x10", 16}, {"65535", 65535}, {"0", 0}, {" 250 ", 250},
  };
  ASSERT_NO_FATAL_FAILURE(type_values(nullptr, 0x100C, 0, guard_time, "(an integer from 0 to 65535)"));
  const Typed target_position[] = {  // INTEGER32
      {"2.5", {}}, {"-1.5", {}}, {"1e3", {}}, {"2147483648", {}}, {"- 5", {}}, {"+-5", {}},
      {"-2147483648", 0x80000000u}, {"2147483647", 0x7FFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"0x10", 16}, {"+300", 300},
  };
  ASSERT_NO_FATAL_FAILURE(type_values(nullptr, 0x607A, 0, target_position, kInt32));
}

// The operation-mode panel's rows follow the same rule: "-1.5" typed as a target velocity is
// refused, never sent as -15 (ten times the typed speed, applied at once by an enabled drive).
TEST_F(PagesEndToEnd, ModePanelValuesAreWrittenAsTypedOrRefused) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* sidebar = window().sidebar_view();
  QTest::mouseClick(sidebar->tab(1), Qt::LeftButton);
  auto& panel = *sidebar->mode_tab();
  ASSERT_TRUE(wait_for([&] { return panel.isVisible(); }));
  // Profile velocity from the picker's list, by the pointer.
  ASSERT_NO_FATAL_FAILURE(pick_mode(panel, data::OperationMode::PV));
  auto& rows = *panel.params();
  ASSERT_TRUE(wait_for([&] { return rows.entry_rect(row(0x60FF, 0)).isValid(); })) << "target velocity is listed";
  const Typed target_velocity[] = {  // INTEGER32
      {"-1.5", {}}, {"2.5", {}}, {"1e3", {}}, {" 12 34", {}}, {"abc", {}}, {"-2147483649", {}}, {"2147483648", {}},
      {"", {}}, {"-15", 0xFFFFFFF1u}, {"0x10", 16}, {"-2147483648", 0x80000000u}, {"1500", 1500},
  };
  // The refusals said only "Invalid Target velocity input: '…'", without what the object takes.
  ASSERT_NO_FATAL_FAILURE(type_values(&rows, 0x60FF, 0, target_velocity, kInt32));
}

// The mode Update showed "Mode updated" and the 0x6060 row at the new mode as soon as it was sent,
// before the drive said anything; a refused mode stayed in the picker.
TEST_F(PagesEndToEnd, AModeIsPendingUntilTheDriveConfirmsItAndARefusalPutsItBack) {
  drive_config.refused_modes = {data::OperationMode(data::OperationMode::HM).number()};
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* sidebar = window().sidebar_view();
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);
  const auto pos = row(0x6060, 0);
  QTest::mouseClick(sidebar->tab(1), Qt::LeftButton);
  auto& panel = *sidebar->mode_tab();
  ASSERT_TRUE(wait_for([&] { return panel.isVisible(); }));
  auto* update = window().findChild<QWidget*>("mode-update");

  // Homing, which this drive refuses: pending at the click, then the refusal and why, and the
  // picker back at the drive's mode.
  ASSERT_NO_FATAL_FAILURE(pick_mode(panel, data::OperationMode::HM));
  const auto drive_mode = drive_value(0x6060, 0);
  ASSERT_NO_FATAL_FAILURE(click_when_enabled(update, "Update", true));
  EXPECT_EQ(status->text(), "Mode Homing (6) sent — pending until the drive confirms it");
  EXPECT_TRUE(sdo::row_context(app()).shows_pending(pos));
  EXPECT_TRUE(wait_for([&] {
    return status->text().toStdString() == "Write refused: 0x6060:00 = 6 — " + sdo::abort_meaning(0x06090030);
  })) << status->text().toStdString();
  EXPECT_EQ(drive_value(0x6060, 0), drive_mode);
  const auto drives = data::OperationMode::from_number(static_cast<std::int8_t>(drive_mode.value_or(0)));
  EXPECT_TRUE(wait_for([&] { return app().drive_panel.selected_mode == drives && !app().drive_panel.mode_confirm_deadline; }))
      << "the picker shows " << panel.picker()->currentText().toStdString();
  EXPECT_FALSE(app().motion.value(kNode, 0x6060, 0)) << "the refused mode is not what the frames carry";

  // Profile position, which it takes: pending at the click, "Mode updated" once the mode display
  // says so.
  ASSERT_NO_FATAL_FAILURE(pick_mode(panel, data::OperationMode::PP));
  ASSERT_NO_FATAL_FAILURE(click_when_enabled(update, "Update", true));
  EXPECT_EQ(status->text(), "Mode Profile Position (1) sent — pending until the drive confirms it");
  EXPECT_TRUE(sdo::row_context(app()).shows_pending(pos));
  EXPECT_TRUE(wait_for([&] { return status->text() == "Mode updated: Profile Position (1)"; }))
      << status->text().toStdString();
  EXPECT_EQ(drive_value(0x6060, 0), 1u);
  EXPECT_EQ(drive_->state().mode_display, 1);

  // The dictionary tab's row shows the drive's mode, unmarked.
  QTest::mouseClick(sidebar->tab(0), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return list().isVisible(); }));
  auto* e = open_editor(pos);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "1");
  EXPECT_FALSE(list().rows_model()->rows.shows_pending(pos));
}

// The mapping editor keeps the keyboard where the user was: after an add that fills the last byte
// it is in the entry just added, not in entry 1's box with its text selected (the next keys would
// replace entry 1). Each box shows its text from the start, the object's index first.
TEST_F(PagesEndToEnd, MappingEditorKeepsTheKeyboardWhereTheUserWas) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Tpdo)), Qt::LeftButton);
  auto& page = *window().page()->pdo_page(PdoKind::TPDO);
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < app().dict.pdo_configs.size() && !target; ++i) {
    const auto& p = app().dict.pdo_configs[i];
    if (p.kind == PdoKind::TPDO && p.free_bytes() >= 4) target = i;
  }
  ASSERT_TRUE(target) << "a TPDO with room";
  auto* r = page.row_for(*target);
  ASSERT_NE(r, nullptr);
  QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(r->width() - 20, 20));
  auto* editor = page.editor();
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == *target && editor->isVisible(); }));
  auto* add = editor->findChild<QComboBox*>("pdo-map-add");
  ASSERT_NE(add, nullptr);
  // Fill the PDO from the add box: 16-bit objects, an 8-bit one for an odd last byte.
  while (shown_pdo(*target).free_bytes() > 0) {
    const auto free = shown_pdo(*target).free_bytes();
    const auto count = shown_pdo(*target).mappings.size();
    ASSERT_TRUE(add->isVisible());
    QTest::mouseClick(add->lineEdit(), Qt::LeftButton);
    ASSERT_TRUE(add->hasFocus());
    QTest::keyClicks(add->lineEdit(), free >= 2 ? "0x6077" : "0x6061");
    auto* popup = add->completer()->popup();
    ASSERT_TRUE(wait_for([&] { return popup->isVisible(); })) << "typing offers the object";
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return shown_pdo(*target).mappings.size() == count + 1; }));
    QTest::qWait(20);
    if (shown_pdo(*target).free_bytes() > 0) {
      EXPECT_TRUE(add->hasFocus()) << "the add box keeps the keyboard";
    }
  }
  const auto last = shown_pdo(*target).mappings.size() - 1;
  ASSERT_TRUE(wait_for([&] { return !add->isVisible(); })) << "no room left: no add box";
  ASSERT_GE(last, 1u);
  auto* added = editor->box(last);
  ASSERT_NE(added, nullptr);
  auto* first = editor->box(0);
  ASSERT_NE(first, nullptr);
  const QString first_text = first->currentText();
  EXPECT_EQ(QApplication::focusWidget(), added) << "the keyboard is in the entry just added";
  EXPECT_FALSE(added->lineEdit()->hasSelectedText());
  EXPECT_FALSE(first->hasFocus());
  EXPECT_FALSE(first->lineEdit()->hasSelectedText());
  const QString added_text = added->currentText();
  QTest::keyClicks(QApplication::focusWidget(), "x");
  EXPECT_EQ(first->currentText(), first_text) << "entry 1 keeps its object";
  EXPECT_NE(added->currentText(), added_text) << "the key went to the entry the user was at";
  for (std::size_t k = 0; k < last; ++k)
    if (auto* b = editor->box(k)) {
      EXPECT_EQ(b->lineEdit()->cursorPosition(), 0) << "box " << k << " shows its start";
    }
}

TEST_F(PagesEndToEnd, WheelScrollMakesThePollReadTheRowsInView) {
  // A first scroll tells the App the viewport's height, so the poll reads only what is in view.
  ASSERT_NO_FATAL_FAILURE(start_window([&] {
    auto& l = list();
    ASSERT_TRUE(wait_for([&] { return l.verticalScrollBar()->maximum() > 0; }));
    l.verticalScrollBar()->setValue(1);
    l.verticalScrollBar()->setValue(0);
    ASSERT_TRUE(wait_for([&] { return app().sidebar.od_list_scroll.viewport.has_value(); }));
  }));
  ASSERT_TRUE(wait_for([&] { return !app().sidebar.od_poll_needed; }, 15000)) << "the poll reads what is in view";
  const auto& s = app();
  const auto all = sdo::visible_od_positions(s.dict.od_entries, s.sidebar.od_groups_collapsed, s.sidebar.od_filter_text, 0, std::nullopt,
                                             s.sidebar.od_expanded);
  const auto shown = sdo::visible_od_positions(s.dict.od_entries, s.sidebar.od_groups_collapsed, s.sidebar.od_filter_text,
                                               s.sidebar.od_list_scroll.offset, s.sidebar.od_list_scroll.viewport, s.sidebar.od_expanded);
  // The list's last pollable row out of view that nothing has read yet (the probe and the PDO
  // sync read some objects themselves).
  std::optional<std::size_t> last;
  for (auto p : all) {
    const auto& e = s.dict.od_entries[p];
    const bool pollable = e.access != data::AccessType::Wo && e.access != data::AccessType::Const &&
                          e.data_type.is_scalar();
    if (pollable && std::find(shown.begin(), shown.end(), p) == shown.end() && reads_of(e.index, e.sub_index) == 0)
      last = p;
  }
  ASSERT_TRUE(s.sidebar.od_list_scroll.viewport) << "the node switch keeps the list's viewport";
  ASSERT_TRUE(last) << "rows out of view are left unread: " << all.size() << " rows, " << shown.size() << " in view";
  ASSERT_GT(*last, shown.empty() ? 0 : shown.back());
  const auto e = s.dict.od_entries[*last];

  auto& l = list();
  for (int i = 0; i < 400 && l.verticalScrollBar()->value() < l.verticalScrollBar()->maximum(); ++i) {
    QWheelEvent wheel(QPointF(50, 50), l.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(l.viewport(), &wheel);
  }
  ASSERT_TRUE(wait_for([&] { return reads_of(e.index, e.sub_index) > 0; }, 15000))
      << "the poll reads the rows scrolled into view";
}

TEST_F(PagesEndToEnd, ModeTabWritesTheModeAndEnablesTheDrive) {
  using C = drive::Cia402Command;
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(operational());
  auto* sidebar = window().sidebar_view();
  QTest::mouseClick(sidebar->tab(1), Qt::LeftButton);
  auto& panel = *sidebar->mode_tab();
  ASSERT_TRUE(wait_for([&] { return panel.isVisible(); }));

  // Profile position from the picker, then Update: the drive's 0x6060 becomes 1 and the picker
  // shows the mode the drive confirmed.
  const auto pp = QString::fromStdString(data::OperationMode(data::OperationMode::PP).label());
  int at = -1;
  for (int i = 0; i < panel.picker()->count(); ++i)
    if (panel.picker()->itemText(i).endsWith(pp)) at = i;
  ASSERT_GE(at, 0);
  emit panel.picker()->activated(at);
  ASSERT_TRUE(wait_for([&] { return app().drive_panel.selected_mode == data::OperationMode::PP; }));
  click_when_enabled(window().findChild<QWidget*>("mode-update"), "Update", true);
  ASSERT_TRUE(wait_for([&] { return drive_value(0x6060, 0) == 1u && !app().drive_panel.mode_confirm_deadline; }));
  EXPECT_EQ(drive_->state().mode_display, 1);
  EXPECT_TRUE(wait_for([&] { return panel.picker()->currentText() == "● " + pp; }))
      << panel.picker()->currentText().toStdString();

  // The state machine's buttons, each once the state allows it.
  click_when_enabled(panel.command_button(C::Shutdown), "Shut Down");
  click_when_enabled(panel.command_button(C::SwitchOn), "Switch On");
  click_when_enabled(panel.command_button(C::EnableOperation), "Enable Op");
  ASSERT_TRUE(wait_for([&] { return drive_->state().power == sim::drive::PowerState::OperationEnabled; }));
  EXPECT_TRUE(wait_for([&] {
    return window().findChild<QLabel*>("mode-live-text")->text() == "Operation enabled · halted · PP";
  }));
  // Enabling starts no motion: the drive holds the halt bit and stands, and the panel shows it
  // enabled and halted (its Halt button offers Resume).
  EXPECT_EQ(drive_->state().controlword & 0x0100, 0x0100) << std::hex << drive_->state().controlword;
  auto* halt = window().findChild<ui::RowButton*>("mode-halt");
  ASSERT_NE(halt, nullptr);
  EXPECT_TRUE(wait_for([&] { return halt->text_label()->text() == "Resume"; })) << halt->text_label()->text().toStdString();
  EXPECT_EQ(drive_->state().velocity, 0);
}

TEST_F(PagesEndToEnd, TpdoPageEditsWritesAndMapsIntoTheDrive) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Tpdo)), Qt::LeftButton);
  auto& page = *window().page()->pdo_page(PdoKind::TPDO);
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);

  const auto t1 = pdo_of(PdoKind::TPDO, 1);
  auto* r1 = page.row_for(t1);
  ASSERT_NE(r1, nullptr);
  QTest::mouseClick(r1, Qt::LeftButton, {}, QPoint(r1->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == t1; }));

  // Out of range, or off the inhibit time's 100 µs steps: the cell shows what was typed, then the
  // entry is refused, with what the cell takes, and nothing changes (no spin box keeps 7000 of
  // 70000). The refusals said no more than "Invalid Event timer input: '70000'".
  struct Refused {
    PdoField field;
    int button;  // the cells' buttons: trans, inhibit, event, sync
    const char* text;
    const char* label;
    const char* takes;
  };
  constexpr auto kEvent = "(an integer from 0 to 65535)", kInhibit = "(a multiple of 100 from 0 to 65500)",
                 kTrans = "(an integer from 0 to 240 or from 252 to 255)";
  const Refused refused[] = {{PdoField::Event, 2, "70000", "Event timer", kEvent},
                             {PdoField::Inhibit, 1, "65536", "Inhibit time", kInhibit},
                             {PdoField::Trans, 0, "300", "Trans type", kTrans},
                             {PdoField::Inhibit, 1, "2050", "Inhibit time", kInhibit},
                             {PdoField::Event, 2, "2.5", "Event timer", kEvent},
                             {PdoField::Trans, 0, "1e3", "Trans type", kTrans},
                             {PdoField::Trans, 0, "245", "Trans type", kTrans},
                             {PdoField::Event, 2, " 12 34", "Event timer", kEvent},
                             {PdoField::Sync, 3, "abc", "Sync start", "(an integer from 0 to 240)"},
                             {PdoField::Trans, 0, "-1", "Trans type", kTrans},
                             {PdoField::Event, 2, "0x10", "Event timer", kEvent}};  // decimal texts only
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const auto before = shown_pdo(t1);
    EXPECT_EQ(edit_cell(r1, t1, c.field, c.button, c.text), c.text);
    EXPECT_EQ(shown_pdo(t1), before);
    EXPECT_TRUE(wait_for([&] {
      return status->text() == QStringLiteral("Invalid %1 input: '%2' %3").arg(c.label, c.text, c.takes);
    })) << status->text().toStdString();
  }

  // TPDO1: event timer 20, transmission type 255 and inhibit time 2000 µs typed, then Write: the
  // drive holds them (the inhibit time in 100 µs) and the cells show them.
  EXPECT_EQ(edit_cell(r1, t1, PdoField::Event, 2, "20"), "20");
  EXPECT_EQ(edit_cell(r1, t1, PdoField::Trans, 0, "255"), "255");
  EXPECT_EQ(edit_cell(r1, t1, PdoField::Inhibit, 1, "2000"), "2000");
  EXPECT_EQ(shown_pdo(t1).event_timer_ms, 20);
  EXPECT_EQ(shown_pdo(t1).transmission_type, 255);
  click_when_enabled(page.write_button(), "Write", true);
  ASSERT_TRUE(wait_for([&] {
    return drive_value(0x1800, 5) == 20u && drive_value(0x1800, 2) == 255u && drive_value(0x1800, 3) == 20u;
  })) << "event timer " << drive_value(0x1800, 5).value_or(0) << ", type " << drive_value(0x1800, 2).value_or(0);
  ASSERT_TRUE(wait_for([&] { return !app().pdo_bus.write_queue; }));
  const auto cells = r1->findChildren<QPushButton*>();
  EXPECT_EQ(cells[0]->text(), "255");
  EXPECT_EQ(cells[1]->text(), "2000");
  EXPECT_EQ(cells[2]->text(), "20");
  EXPECT_EQ(shown_value(0x1800, 5), "20") << "the sidebar shows what the write put into the drive";

  // A TPDO with room for two more objects: the add box offers what typing matches; a click on the
  // offered row maps 0x6077, arrows and Enter map 0x6078, Write puts both into the drive.
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < app().dict.pdo_configs.size() && !target; ++i) {
    const auto& p = app().dict.pdo_configs[i];
    const bool has = std::any_of(p.mappings.begin(), p.mappings.end(),
                                 [](auto& m) { return m.index == 0x6077 || m.index == 0x6078; });
    if (p.kind == PdoKind::TPDO && p.free_bytes() >= 4 && !has) target = i;
  }
  ASSERT_TRUE(target) << "the drive has a TPDO with four free bytes";
  const auto slot = app().dict.pdo_configs[*target].mappings.size();
  const std::uint16_t map_index = 0x1A00 + app().dict.pdo_configs[*target].number - 1;
  auto* r = page.row_for(*target);
  ASSERT_NE(r, nullptr);
  QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(r->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == *target && page.editor()->isVisible(); }));
  auto* add = page.editor()->findChild<QComboBox*>("pdo-map-add");
  ASSERT_NE(add, nullptr);
  const int all = add->count();
  auto* popup = add->completer()->popup();
  QTest::mouseClick(add->lineEdit(), Qt::LeftButton);
  QTest::keyClicks(add->lineEdit(), "6077");
  ASSERT_TRUE(wait_for([&] { return popup->isVisible(); })) << "typing opens the offered rows";
  EXPECT_GE(add->completer()->completionCount(), 1);
  EXPECT_LT(add->completer()->completionCount(), all) << "typing filters the choices";
  const QRect offered = popup->visualRect(popup->model()->index(0, 0));
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, offered.center());
  ASSERT_TRUE(wait_for([&] { return shown_pdo(*target).mappings.size() > slot; }));
  ASSERT_TRUE(wait_for([&] { return add->currentText().isEmpty(); })) << "the add box is empty again";

  QTest::keyClicks(add->lineEdit(), "6078");
  ASSERT_TRUE(wait_for([&] { return popup->isVisible(); }));
  QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return shown_pdo(*target).mappings.size() > slot + 1; }));
  QTest::qWait(50);  // a second message for the same choice would arrive on the next turns
  const auto& m = shown_pdo(*target).mappings;
  ASSERT_EQ(m.size(), slot + 2) << "each choice maps once";
  EXPECT_EQ(m[slot].index, 0x6077);
  EXPECT_EQ(m[slot + 1].index, 0x6078);

  click_when_enabled(page.write_button(), "Write", true);
  ASSERT_TRUE(wait_for([&] {
    return drive_value(map_index, static_cast<std::uint8_t>(slot + 1)) == 0x60770010u &&
           drive_value(map_index, static_cast<std::uint8_t>(slot + 2)) == 0x60780010u &&
           drive_value(map_index, 0) == slot + 2 && !app().pdo_bus.write_queue;
  })) << "the drive's mapping " << std::hex << map_index;
  EXPECT_EQ(shown_value(map_index, 0), std::to_string(slot + 2)) << "the sidebar's count is the drive's";
  auto* bar = page.row_for(*target)->bar();
  ASSERT_TRUE(wait_for([&] { return bar->segments().size() >= slot + 2; }));
  const auto tip = bar->segments()[slot].tooltip.value_or("");
  EXPECT_EQ(tip.rfind("0x6077:00/", 0), 0u) << tip;

  // Escape restores a cell; a click on another row commits it.
  auto* edit = start_cell(r1, t1, PdoField::Event, 2);
  ASSERT_NE(edit, nullptr);
  QTest::keyClicks(edit, "77");
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.edit_text == "77"; }));
  QTest::keyClick(edit, Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !app().pdo_table.edit_cell; }));
  EXPECT_EQ(shown_pdo(t1).event_timer_ms, 20);
  EXPECT_TRUE(wait_for([&] { return r1->findChildren<QPushButton*>()[2]->text() == "20"; }));
  edit = start_cell(r1, t1, PdoField::Event, 2);
  ASSERT_NE(edit, nullptr);
  QTest::keyClicks(edit, "30");
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.edit_text == "30"; }));
  QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(r->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return !app().pdo_table.edit_cell; }));
  EXPECT_EQ(shown_pdo(t1).event_timer_ms, 30) << "committed once the focus moved";
}

TEST_F(PagesEndToEnd, CalibrationPageRunsASubmodeAndCancelsOnAStoppedDrive) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_TRUE(wait_for([&] { return app().calib.supported_mask == 0x05u; })) << "the probe read the support mask";
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Calib)), Qt::LeftButton);
  auto& page = *window().page()->calib_page();
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  using A = calib::CalibAction;

  // Sub-mode 1 (the pick list offers All, 1 and 3), then Start: Running, then its results.
  ASSERT_EQ(page.picker()->count(), 3);
  emit page.picker()->activated(1);
  ASSERT_TRUE(wait_for([&] { return app().calib.submode == calib::CalibSubmode::Resistance; }));
  click_when_enabled(page.button(A::Start), "Start", true);
  ASSERT_TRUE(wait_for([&] { return page.badge_label()->text() == QString::fromStdString(tr("calib.phase.running")); }))
      << page.badge_label()->text().toStdString();
  EXPECT_TRUE(page.button(A::Cancel)->isEnabled());
  const auto rs = std::to_string(sim::drive::DriveSim::calib_result_value(0x3011, 1, kNode));
  ASSERT_TRUE(wait_for([&] { return page.value_label(0, 0)->text() == QString::fromStdString(rs); }, 15000))
      << "the motor card shows the stator resistance: " << page.value_label(0, 0)->text().toStdString();
  EXPECT_EQ(drive_->state().calib_runs, (std::vector<std::int16_t>{1}));
  EXPECT_EQ(page.value_label(0, 1)->text(), "—") << "inductance did not run";

  // The run ends with the mode it found written back (0, no mode) before the drive is stopped.
  ASSERT_TRUE(wait_for([&] { return !app().calib_bus.prior_mode && drive_->state().mode_display == 0; }, 15000))
      << "the mode before the calibration is restored";
  // With the drive Stopped the run cannot get going; Cancel leaves it and the page is Idle again.
  ASSERT_TRUE(wait_for([&] { return page.button(A::Start)->isEnabled() && !app().is_bus_busy(); }));
  shell_->dispatch(Message::SendNmt{NmtCommand::Stop});
  ASSERT_TRUE(wait_for([&] {
    const auto& s = app();
    const auto n = std::find_if(s.dict.nodes.begin(), s.dict.nodes.end(), [](auto& i) { return i.node_id == kNode; });
    return n != s.dict.nodes.end() && n->state == data::NodeState::Stopped;
  }));
  click_when_enabled(page.button(A::Start), "Start");
  click_when_enabled(page.button(A::Cancel), "Abort");
  EXPECT_TRUE(wait_for([&] { return page.badge_label()->text() == QString::fromStdString(tr("calib.phase.idle")); }))
      << page.badge_label()->text().toStdString();
  EXPECT_FALSE(app().calib.active);
  EXPECT_EQ(drive_->state().calib_runs.size(), 1u) << "nothing ran on the stopped drive";
}

// "Factory defaults restored" was said 1.5 s after the restore went out, though the drive refused it.
TEST_F(PagesEndToEnd, AFactoryRestoreTheDriveRefusesIsSaidRefused) {
  drive_config.factory_restore_supported = false;
  ASSERT_NO_FATAL_FAILURE(start_window());
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Calib)), Qt::LeftButton);
  auto& page = *window().page()->calib_page();
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  using A = calib::CalibAction;
  click_when_enabled(page.button(A::RestoreFactory), "Restore factory defaults", true);
  ASSERT_TRUE(wait_for([&] { return app().calib.factory_restore_armed; }));
  click_when_enabled(page.button(A::RestoreFactory), "Restore factory defaults, again");
  const QString refused = QString::fromStdString(
      "Factory defaults not restored: the drive refused 0x1011:04 — " + sdo::abort_meaning(0x08000020));
  ASSERT_TRUE(wait_for([&] { return status->text() == refused; })) << status->text().toStdString();
  QTest::qWait(2500);  // past the moment the studio said it restored
  EXPECT_EQ(status->text(), refused);
  EXPECT_EQ(drive_->state().factory_restores, 0u);
}

// The stopped scope's plot was drawn again for the ticks that brought an Operational drive's
// frames, though nothing on it changed; skipping such work must not hide what the drive reports.
TEST_F(PagesEndToEnd, AStoppedScopeDrawsNothingForLiveFramesAndTheDrivesFaultStillShows) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(operational());
  auto* plot = window().findChild<plot::PlotView*>("scope-plot");
  ASSERT_NE(plot, nullptr);
  ASSERT_TRUE(wait_for([&] { return plot->isVisible() && plot->ready(); }));
  QTest::mouseClick(window().findChild<QWidget*>("sidebar-tab-1"), Qt::LeftButton);
  auto* live = window().findChild<QLabel*>("mode-live-text");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(wait_for([&] { return live->isVisible() && !live->text().isEmpty() && !live->text().startsWith("Fault"); }))
      << live->text().toStdString();
  wait_sdo_idle();
  QTest::qWait(300);

  auto tpdos = [&] {
    const auto r = bus_.records();
    return std::count_if(r.begin(), r.end(), [](const sim::vcan::Record& x) { return x.frame.id().raw() == 0x180u + kNode; });
  };
  const auto drawn = plot->frames_drawn();
  const auto before = tpdos();
  ASSERT_TRUE(wait_for([&] { return tpdos() >= before + 5; }, 10000)) << "the drive sends its TPDOs";
  QTest::qWait(200);  // the last of them drained by a Tick
  EXPECT_EQ(plot->frames_drawn(), drawn);

  drive_->with([](sim::drive::DriveSim& d) {
    d.inject_fault(0x2310);
    return 0;
  });
  EXPECT_TRUE(wait_for([&] { return live->text().startsWith("Fault"); })) << live->text().toStdString();
}

// An unwritten edit of TPDO1 (the × of 0x6041, Write not pressed) decoded the drive's frames by the
// edited mapping: the panel said "Operation enabled" after the drive had faulted.
TEST_F(PagesEndToEnd, AnUnwrittenMappingEditLeavesLiveFramesDecodedByTheDrivesMapping) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(operational());
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Tpdo)), Qt::LeftButton);
  auto& page = *window().page()->pdo_page(PdoKind::TPDO);
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  const auto t1 = pdo_of(PdoKind::TPDO, 1);
  auto* r1 = page.row_for(t1);
  ASSERT_NE(r1, nullptr);
  QTest::mouseClick(r1, Qt::LeftButton, {}, QPoint(r1->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == t1 && page.editor()->isVisible(); }));
  const auto& held = app().dict.pdo_configs[t1].mappings;
  const auto slot = std::find_if(held.begin(), held.end(), [](auto& m) { return m.index == 0x6041; }) - held.begin();
  ASSERT_LT(static_cast<std::size_t>(slot), held.size()) << "TPDO1 carries the statusword";
  auto* title = page.editor()->findChild<QLabel*>("pdo-map-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "TPDO1 mapping");

  auto* remove = page.editor()->findChild<QPushButton*>(QStringLiteral("pdo-map-remove-%1").arg(slot));
  click_when_enabled(remove, "×");
  ASSERT_TRUE(wait_for([&] {
    const auto& m = shown_pdo(t1).mappings;
    return std::none_of(m.begin(), m.end(), [](auto& e) { return e.index == 0x6041; });
  }));
  EXPECT_TRUE(wait_for([&] { return title->text().startsWith("TPDO1 mapping — not written"); }))
      << title->text().toStdString();

  // The drive faults; its frames still carry the statusword, and the mode panel follows it.
  QTest::mouseClick(window().findChild<QWidget*>("sidebar-tab-1"), Qt::LeftButton);
  auto* live = window().findChild<QLabel*>("mode-live-text");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(wait_for([&] { return live->isVisible() && !live->text().isEmpty() && !live->text().startsWith("Fault"); }))
      << live->text().toStdString();
  drive_->with([](sim::drive::DriveSim& d) {
    d.inject_fault(0x2310);
    return 0;
  });
  EXPECT_TRUE(wait_for([&] { return live->text().startsWith("Fault"); })) << live->text().toStdString();
  const auto fb = app().live_feedback_of(kNode);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->statusword, drive_->state().statusword);
  EXPECT_EQ(drive_value(0x1A00, static_cast<std::uint8_t>(slot + 1)), 0x60410010u) << "nothing was written";

  // Write: the drive holds the edit, and the page no longer calls it unwritten.
  click_when_enabled(page.write_button(), "Write", true);
  ASSERT_TRUE(wait_for([&] { return drive_value(0x1A00, 0) == held.size() && !app().pdo_bus.write_queue; }))
      << "the drive's TPDO1 has " << drive_value(0x1A00, 0).value_or(0) << " entries";
  EXPECT_TRUE(wait_for([&] { return title->text() == "TPDO1 mapping"; })) << title->text().toStdString();
}

// A PDO row edited and not written had no mark once its editor was closed: the collapsed table
// looked as the drive holds it.
TEST_F(PagesEndToEnd, AnEditedPdoRowIsMarkedUntilTheDriveHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(operational());
  QTest::mouseClick(window().page()->drive_tabs()->tab(static_cast<int>(DrivePage::Tpdo)), Qt::LeftButton);
  auto& page = *window().page()->pdo_page(PdoKind::TPDO);
  ASSERT_TRUE(wait_for([&] { return page.isVisible(); }));
  const auto t1 = pdo_of(PdoKind::TPDO, 1), t2 = pdo_of(PdoKind::TPDO, 2);
  auto* r1 = page.row_for(t1);
  auto* r2 = page.row_for(t2);
  ASSERT_TRUE(r1 && r2);
  const auto mark_of = [&](pdo::PdoRowView* r, std::size_t pdo) {
    return r->findChild<QLabel*>(QStringLiteral("pdo-row-pending-%1").arg(pdo));
  };
  auto* m1 = mark_of(r1, t1);
  auto* m2 = mark_of(r2, t2);
  ASSERT_TRUE(m1 && m2);
  const auto marked = [](QLabel* m) { return m->isVisible() && !m->text().isEmpty(); };
  // Ink where the mark is drawn, against the row's own background at its left edge.
  const auto inked = [](QLabel* m) {
    const QImage img = m->grab().toImage();
    const QRgb ground = img.pixel(0, img.height() / 2);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) != ground) return true;
    return false;
  };
  EXPECT_FALSE(marked(m1) || marked(m2)) << "rows as the drive holds them carry no mark";

  // An event timer typed into the collapsed TPDO2 row: that row is marked, TPDO1 is not.
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  edit_cell(r2, t2, PdoField::Event, 2, "250");
  ASSERT_EQ(shown_pdo(t2).event_timer_ms, 250);
  ASSERT_NE(app().pdo_table.selected, std::optional(t2)) << "the row stays collapsed";
  EXPECT_TRUE(wait_for([&] { return marked(m2); }));
  EXPECT_TRUE(inked(m2)) << "the mark is drawn";
  EXPECT_EQ(ui::tooltip_text(m2), "Edited, not written: the drive holds its own values until Write");
  EXPECT_FALSE(marked(m1));

  // A mapping entry removed in the opened TPDO1 keeps its row marked once the editor is closed.
  QTest::mouseClick(r1, Qt::LeftButton, {}, QPoint(r1->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return app().pdo_table.selected == t1 && page.editor()->isVisible(); }));
  const auto& held = app().dict.pdo_configs[t1].mappings;
  const auto slot = std::find_if(held.begin(), held.end(), [](auto& m) { return m.index == 0x6041; }) - held.begin();
  ASSERT_LT(static_cast<std::size_t>(slot), held.size());
  click_when_enabled(page.editor()->findChild<QPushButton*>(QStringLiteral("pdo-map-remove-%1").arg(slot)), "×");
  QTest::mouseClick(r1, Qt::LeftButton, {}, QPoint(r1->width() - 20, 20));
  ASSERT_TRUE(wait_for([&] { return !app().pdo_table.selected && !page.editor()->isVisible(); }));
  EXPECT_TRUE(wait_for([&] { return marked(m1) && marked(m2); }));
  EXPECT_TRUE(inked(m1));

  // Write: the drive holds both rows, and the marks go.
  click_when_enabled(page.write_button(), "Write", true);
  ASSERT_TRUE(wait_for([&] { return drive_value(0x1801, 5) == 250u && !app().pdo_bus.write_queue; }, 15000))
      << "TPDO2's event timer on the drive: " << drive_value(0x1801, 5).value_or(0);
  EXPECT_TRUE(wait_for([&] { return !marked(m1) && !marked(m2); }))
      << m1->text().toStdString() << " / " << m2->text().toStdString();
}

// A typed value the drive refused stayed in the row when the read-back was refused too: 5 typed
// into an object of the EDS that the drive lacks showed 5 ever after.
TEST_F(PagesEndToEnd, ARefusedWriteLeavesTheRowAtTheConfirmedValue) {
  // The drive's dictionary without 0x2011 (Encoder res.), which the studio's EDS lists.
  std::string eds = default_eds_text();
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"SupportedObjects=5\n", "SupportedObjects=4\n"},
                                 {"5=0x2011\n", ""}}) {
    const auto at = eds.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    eds.replace(at, from.size(), to);
  }
  const auto section = eds.find("[2011]");
  ASSERT_NE(section, std::string::npos);
  eds.erase(section, eds.find("\n[", section) - section + 1);
  const auto path = root_ / "no2011.eds";
  std::ofstream(path) << eds;
  drive_config.eds = path;
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);

  const auto pos = row(0x2011, 0);
  const auto before = shown_value(0x2011, 0);
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  auto* e = open_editor(pos);
  ASSERT_TRUE(e);
  QTest::keyClicks(e, "5");
  ASSERT_TRUE(wait_for([&] { return app().sidebar.editor_texts.contains(pos); }));
  const auto reads = reads_of(0x2011, 0);
  ASSERT_NO_FATAL_FAILURE(wait_sdo_idle());
  QTest::keyClick(e, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return reads_of(0x2011, 0) > reads && sdo_idle(); })) << "the refusal, then the read-back";
  EXPECT_EQ(status->text().toStdString(),
            "Write refused: 0x2011:00 = 5 — " + sdo::abort_meaning(0x06020000));
  EXPECT_EQ(shown_value(0x2011, 0), before);
  e = open_editor(pos);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text().toStdString(), before) << "the row shows the value it had, not the refused one";
}

// A typed write to a node in NMT Stopped was dropped, and only the log file said why.
TEST_F(PagesEndToEnd, AWriteToAStoppedNodeIsRefusedInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  auto* status = window().findChild<QLabel*>("status-line");
  ASSERT_NE(status, nullptr);
  QTest::mouseClick(window().findChild<QWidget*>("toolbar-nmt-1"), Qt::LeftButton);  // Stop
  ASSERT_TRUE(wait_for([&] {
    const auto n = std::find_if(app().dict.nodes.begin(), app().dict.nodes.end(), [](auto& i) { return i.node_id == kNode; });
    return n != app().dict.nodes.end() && n->state == data::NodeState::Stopped && sdo_idle();
  }));
  const auto pos = row(0x6081, 0);
  const auto before = shown_value(0x6081, 0);
  const auto writes = writes_of(0x6081, 0);
  auto* e = type_into(pos, "4321");
  ASSERT_TRUE(e);
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] {
    return status->text() == "Node #3 is in NMT STOP — SDO disabled (CiA-301). Send NMT Start first";
  })) << status->text().toStdString();
  QTest::qWait(200);
  EXPECT_EQ(writes_of(0x6081, 0), writes) << "nothing was sent";
  EXPECT_EQ(shown_value(0x6081, 0), before);
  EXPECT_EQ(status->text().toStdString(), "Node #3 is in NMT STOP — SDO disabled (CiA-301). Send NMT Start first")
      << "it stays through the heartbeats that follow";
}

}  // namespace
