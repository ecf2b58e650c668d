// The window's chrome in real widgets on the test run's X server: page frame, overlay and its
// backdrop, About, Settings and LSS dialogs, toolbar and status bar, screenshots in both themes.
// The views are rendered from hand-set states; every user action is checked as the Message it sends.

#include "ui/main_window.hpp"
#include "ui/kit.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSet>
#include <QScrollArea>
#include <QScrollBar>
#include <QMenu>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextDocument>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "orv_common/paths.hpp"
#include "ui/shell.hpp"
#include "ui/style.hpp"

namespace {

using data::NodeState;

data::NodeInfo node(std::uint8_t id, NodeState state) {
  data::NodeInfo n;
  n.node_id = id;
  n.state = state;
  return n;
}

// Whether `w` sits in an area the user can scroll sideways.
bool in_sideways_scroll(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(p); area && area->horizontalScrollBar()->isVisible())
      return true;
  return false;
}

// Texts a user sees cut off: each visible label, text button and pick list whose text needs more
// width than its box gives, or than its ancestors leave visible (unless `scrolling_ok` and the user
// can scroll it into view); "name 'text' needs N px, has M". A button that lays out a glyph and a
// label needs its whole row with the padding inside its border.
std::vector<std::string> clipped_texts(QWidget* root, bool scrolling_ok = false) {
  std::vector<std::string> out;
  const auto check = [&](QWidget* w, const QString& text, int need, QRect box, Qt::Alignment align) {
    QRegion seen = w->visibleRegion();
    if (seen.isEmpty()) return;  // scrolled out of view
    if (scrolling_ok && in_sideways_scroll(w)) seen = QRegion(w->rect());
    int left = box.left();
    if (align & Qt::AlignHCenter) left = box.left() + (box.width() - need) / 2;
    if (align & Qt::AlignRight) left = box.left() + box.width() - need;
    const QRect shown = seen.boundingRect() & box;
    if (need <= shown.width() && left >= shown.left() && left + need <= shown.left() + shown.width()) return;
    out.push_back(w->objectName().toStdString() + " '" + text.toStdString() + "' needs " + std::to_string(need) +
                  " px, has " + std::to_string(shown.width()) + " in " + w->metaObject()->className());
  };
  for (auto* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->wordWrap() || l->text().isEmpty() || Qt::mightBeRichText(l->text())) continue;
    // A line drawn cut with an ellipsis (the status line) carries its whole text in its tooltip.
    if (l->property("elided").toBool()) {
      if (ui::tooltip_text(l) != l->text()) out.push_back(l->objectName().toStdString() + " is cut without its tooltip");
      continue;
    }
    int need = 0;
    for (const auto& line : l->text().split('\n')) need = std::max(need, l->fontMetrics().horizontalAdvance(line));
    const QRect box = l->contentsRect().adjusted(l->margin(), 0, -l->margin(), 0);
    check(l, l->text(), need, box, QStyle::visualAlignment(l->layoutDirection(), l->alignment()));
  }
  for (auto* b : root->findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(root)) continue;
    if (!b->text().isEmpty()) {
      check(b, b->text(), b->sizeHint().width(), b->rect(), Qt::AlignLeft);
    } else if (b->layout()) {
      QString label;
      for (auto* l : b->findChildren<QLabel*>())
        if (l->isVisibleTo(b)) label += (label.isEmpty() ? "" : " ") + l->text();
      if (!label.isEmpty()) check(b, label, b->layout()->sizeHint().width(), b->rect(), Qt::AlignLeft);
    }
  }
  for (auto* c : root->findChildren<QComboBox*>()) {
    if (!c->isVisibleTo(root) || c->currentText().isEmpty()) continue;
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    check(c, c->currentText(), c->fontMetrics().horizontalAdvance(c->currentText()), field, Qt::AlignLeft);
  }
  return out;
}

// What asks for the window's width, for a failure message: the bars' and the panels' least widths
// and, in the toolbar, each part's.
std::string width_report(ui::MainWindow* w) {
  std::string out;
  const auto add = [&](const char* name, const QWidget* x) {
    if (x && x->isVisible()) out += std::string(" ") + name + "=" + std::to_string(x->minimumSizeHint().width());
  };
  add("toolbar", w->toolbar());
  add("status", w->status_bar());
  add("sidebar", w->sidebar());
  add("page", w->page());
  // The widest part of the page, level by level.
  out += " | page:";
  for (const QWidget* at = w->page(); at;) {
    const QWidget* widest = nullptr;
    for (auto* c : at->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (!c->isWindow() && (!widest || c->minimumSizeHint().width() > widest->minimumSizeHint().width())) widest = c;
    if (widest)
      out += " " + widest->objectName().toStdString() + "(" + widest->metaObject()->className() + ")" +
             std::to_string(widest->minimumSizeHint().width());
    at = widest;
  }
  out += " |";
  for (auto* c : w->toolbar()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (c->isVisible()) out += " " + c->objectName().toStdString() + ":" + std::to_string(c->minimumSizeHint().width()) +
                               "/" + std::to_string(c->sizeHint().width());
  return out;
}

// Every text a user reads in `root`: labels, text buttons, pick lists and field hints, by name.
std::vector<std::pair<std::string, QString>> shown_texts(QWidget* root) {
  std::vector<std::pair<std::string, QString>> out;
  const auto add = [&](QWidget* w, const QString& t) {
    if (w->isVisibleTo(root) && !t.isEmpty() && !w->visibleRegion().isEmpty())
      out.emplace_back(w->objectName().toStdString(), t);
  };
  for (auto* l : root->findChildren<QLabel*>()) add(l, Qt::mightBeRichText(l->text()) ? QString() : l->text());
  for (auto* b : root->findChildren<QAbstractButton*>()) add(b, b->text());
  for (auto* c : root->findChildren<QComboBox*>()) add(c, c->currentText());
  for (auto* e : root->findChildren<QLineEdit*>()) add(e, e->text().isEmpty() ? e->placeholderText() : QString());
  return out;
}

bool has_cjk(const QString& t) {
  for (const QChar c : t) {
    const auto u = c.unicode();
    if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
  }
  return false;
}

// English words of a Chinese text: runs of two or more Latin letters that are not kept terms
// (protocol and object names, units, mode short names, names of the product and its data).
QStringList english_words(const QString& t) {
  static const QSet<QString> kept{
      "CAN", "CANopen", "CiA", "PDO", "RPDO", "TPDO", "SDO", "NMT", "LSS", "EDS", "SYNC", "EMCY", "COB", "ID",
      "IAP", "TX", "RX", "CSV", "JSON", "HTTP", "HTTPS", "URL", "UUID", "OD", "FIFO", "GPU", "PP", "VL", "PV",
      "PT", "HM", "IP", "CSP", "CSV", "CST", "NONE", "kbps", "ms", "us", "Hz", "rpm", "bit", "ORV", "BRISALT",
      "Studio", "EN", "Op", "Pre", "Start", "Stop", "Reset", "Comm", "Node", "RPDO", "TPDO", "CALIB", "SCOPE",
      "Controlword", "Statusword", "dev", "pts", "zip", "toml", "bin", "pk", "Fastscan", "Global", "Switch",
      "Klipper", "KLIPPER", "LED", "USB", "TUI",
      // Units and the motor's symbols of the calibration page.
      "LSB", "Wb", "mNm", "mrad", "Rs", "RS", "Kt", "Ld", "Lq", "sin", "phi"};
  QStringList out;
  static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
  // Hexadecimal numbers (0x1A00, 0xFF) hold letters but no words.
  static const QRegularExpression hex(QStringLiteral("0x[0-9A-Fa-f]+"));
  const QString plain = QString(t).replace(hex, QStringLiteral(" "));
  for (auto it = word.globalMatch(plain); it.hasNext();) {
    const QString w = it.next().captured();
    if (!kept.contains(w)) out << w;
  }
  return out;
}

class MainWindowTest : public TempHomeTest {
 protected:
  /// The whole studio as it starts (App::create, the shell, its window shown); its standard error
  /// goes to `err`.
  static std::unique_ptr<ui::Shell> start_studio(std::ostringstream& err) {
    AppServices services;
    services.diagnostics = &err;
    auto [created, task] = App::create(std::move(services));
    auto shell = std::make_unique<ui::Shell>(std::move(created));
    shell->start(std::move(task));
    shell->window().resize(1256, 691);
    shell->window().show();
    return shell;
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
    window->resize(1256, 691);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text_of(const char* name) { return find<QLabel>(name)->text(); }
  // Layout requests travel up one widget per event: let them all arrive.
  void settle() {
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
  }
  void render() { window->render(app); }

  App app;
  std::vector<Message> sent;
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(MainWindowTest, PageFrameFollowsTheDrivePageAndTheLanguage) {
  auto* page = window->page();
  EXPECT_EQ(page->shown_slot(), PageView::Slot::Scope);
  EXPECT_EQ(page->drive_tabs()->selected_id(), 3) << "SCOPE highlighted at start";
  EXPECT_EQ(text_of("page-title"), "Scope");

  app.shell.drive_page = DrivePage::Calib;
  render();
  EXPECT_EQ(page->shown_slot(), PageView::Slot::Calib);
  EXPECT_EQ(text_of("page-title"), "Calibration");
  EXPECT_EQ(text_of("page-icon"), ui::glyph_text(0xF0AD));
  EXPECT_EQ(page->drive_tabs()->selected_id(), 2);

  i18n::set_locale("zh-CN");
  app.shell.lang_zh = true;
  render();
  EXPECT_NE(text_of("page-title"), "Calibration");
  EXPECT_EQ(page->drive_tabs()->tab(2)->text(), "CALIB");
  EXPECT_EQ(page->drive_tabs()->tab(3)->text(), "SCOPE");

  QTest::mouseClick(page->drive_tabs()->tab(1), Qt::LeftButton);
  EXPECT_EQ(sent, std::vector<Message>{Message::SelectDrivePage{DrivePage::Tpdo}});

  app.shell.top_page = MainTab::Maint;
  render();
  EXPECT_FALSE(window->sidebar()->isVisible()) << "the page panel spans the body off the Control page";
  EXPECT_FALSE(page->drive_tabs()->isVisible());
}

TEST_F(MainWindowTest, OverlayShowsOneDialogAndItsBackdropPressRules) {
  auto* overlay = window->overlay();
  EXPECT_FALSE(overlay->isVisible());
  app.shell.dialogs.about = true;
  app.shell.dialogs.lss = true;
  render();
  EXPECT_TRUE(overlay->about()->isVisible());
  EXPECT_FALSE(overlay->lss()->isVisible());
  EXPECT_EQ(text_of("about-version"), "Version 0.1.2");

  app.shell.dialogs.about = false;
  render();
  EXPECT_TRUE(overlay->lss()->isVisible()) << "closing About reveals LSS";

  const QPoint corner(5, 5);
  QTest::mouseClick(overlay, Qt::RightButton, {}, corner);
  QTest::mouseClick(overlay, Qt::MiddleButton, {}, corner);
  QTest::mouseClick(overlay->lss(), Qt::LeftButton, {}, QPoint(overlay->lss()->width() / 2, 40));
  EXPECT_TRUE(sent.empty()) << "right, middle and presses inside the card do nothing";
  QTest::mouseClick(overlay, Qt::LeftButton, {}, corner);
  EXPECT_EQ(sent, std::vector<Message>{Message::CloseLssDialog{}});

  sent.clear();
  app.shell.dialogs.gateway_firmware = true;
  app.gateway_page.probing = true;
  render();
  QTest::mouseClick(overlay, Qt::LeftButton, {}, corner);
  EXPECT_TRUE(sent.empty()) << "the backdrop is inert while the gateway dialog is busy";
  auto* refresh = find<QWidget>("toolbar-refresh");
  QWidget* hit = window->childAt(refresh->mapTo(window.get(), refresh->rect().center()));
  EXPECT_TRUE(hit == overlay || overlay->isAncestorOf(hit)) << "nothing below the overlay takes the pointer";
}

TEST_F(MainWindowTest, SettingsSelectsStoredValuesAndSendsChoices) {
  app.shell.dialogs.settings = true;
  app.sync.period_us = 5000;
  render();
  auto* sync = find<QComboBox>("settings-sync-period");
  EXPECT_EQ(sync->currentIndex(), 2);
  EXPECT_EQ(sync->currentText(), "5 ms");
  app.sync.period_us = 500;
  render();
  EXPECT_EQ(sync->currentIndex(), 0);
  EXPECT_TRUE(sent.empty()) << "render sends nothing";
  emit sync->activated(3);
  EXPECT_EQ(sent, std::vector<Message>{Message::SyncPeriodChanged{10000}});
  sent.clear();
  QTest::mouseClick(find<QWidget>("settings-close"), Qt::LeftButton);
  EXPECT_EQ(sent, std::vector<Message>{Message::CloseSettings{}});
}

TEST_F(MainWindowTest, LssDialogEnablingLogAndEnter) {
  app.shell.dialogs.lss = true;
  for (int i = 1; i <= 12; ++i) app.lss.log.push_back("line " + std::to_string(i));
  render();
  EXPECT_EQ(text_of("lss-log-line-0"), "line 12");
  EXPECT_EQ(text_of("lss-log-line-9"), "line 3");
  EXPECT_FALSE(find<QWidget>("lss-fastscan-stop")->isEnabled());
  EXPECT_FALSE(find<QWidget>("lss-fastscan-apply")->isEnabled()) << "disconnected";
  EXPECT_TRUE(find<QWidget>("lss-global")->isVisible()) << "no target: the Global Switch section";

  auto* field = find<QLineEdit>("lss-global-input");
  field->setFocus();
  QTest::keyClicks(field, "7");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sent, std::vector<Message>{Message::LssGlobalIdInput{"7"}}) << "Enter while disconnected sends nothing";

  sent.clear();
  app.conn.port = PortState::connected("/dev/pts/3");
  app.lss.fastscan = LssFastscan{};
  render();
  EXPECT_TRUE(find<QWidget>("lss-fastscan-stop")->isEnabled());
  EXPECT_FALSE(find<QWidget>("lss-fastscan-apply")->isEnabled());
  QTest::mouseClick(find<QWidget>("lss-fastscan-stop"), Qt::LeftButton);
  EXPECT_EQ(sent, std::vector<Message>{Message::LssStop{}});

  app.lss.fastscan.reset();
  app.dict.target = NodeTarget::known(4);
  render();
  EXPECT_TRUE(find<QWidget>("lss-change")->isVisible());
  EXPECT_FALSE(find<QWidget>("lss-global")->isVisible());
  EXPECT_EQ(text_of("lss-mode"), "Target: #4 — selective renumbering.");
}

// An unusable config.toml and a log folder that cannot be made were said only on standard error
// (the first in Chinese under an English UI); the window showed "Ready".
TEST_F(MainWindowTest, StartUpProblemsWithItsFilesAreSaidOnTheStatusLine) {
  namespace fs = std::filesystem;
  const auto logs = *orv_common::paths::logs_dir();
  struct Case {
    const char* what;
    std::function<void()> make, undo;
    std::string said;
  };
  const Case cases[] = {
      {"config.toml is a folder", [] { fs::create_directories(config_file()); }, [] { fs::remove_all(config_file()); },
       "Settings not loaded: " + config_file().string() + " cannot be read ("},
      {"config.toml is not UTF-8", [] { write_config("theme = \"\xC3\x28\"\n"); }, [] { fs::remove(config_file()); },
       "Settings not loaded: " + config_file().string() + " is not usable (not UTF-8"},
      {"a file where the log folder goes",
       [&] {
         fs::remove_all(logs);  // the earlier cases' logs
         fs::create_directories(logs.parent_path());
         std::ofstream(logs) << "not a folder";
       },
       [&] { fs::remove(logs); }, "Application log not written: cannot create the log folder " + logs.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::ostringstream err;
    auto shell = start_studio(err);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell->window()));
    auto* status = shell->window().findChild<QLabel*>("status-line");
    ASSERT_TRUE(status);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(QString::fromStdString(c.said)); }, 10000))
        << status->text().toStdString();
    // The start's own work (the ticks) leaves it there.
    QTest::qWait(300);
    EXPECT_TRUE(status->text().startsWith(QString::fromStdString(c.said))) << status->text().toStdString();
    // The log writer says its own problems on the process's standard error, not through the App.
    if (!c.said.starts_with("Application log")) {
      EXPECT_NE(err.str().find(status->text().toStdString()), std::string::npos) << "and on standard error: " << err.str();
    }
    shell.reset();
    c.undo();
  }
}

// EDS files the library skipped were said on standard error only, and a file cut in half entered
// the library silently: the window's status line says both at start, and the log lists each.
TEST_F(MainWindowTest, LibraryFilesSkippedOrCutShortAreSaidInTheWindow) {
  namespace fs = std::filesystem;
  const auto dir = *orv_common::paths::eds_dir();
  fs::create_directories(dir);
  std::ostringstream whole;
  whole << std::ifstream(fs::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds", std::ios::binary).rdbuf();
  std::ofstream(dir / "a-half.eds", std::ios::binary) << whole.str().substr(0, whole.str().size() / 2);
  std::ofstream(dir / "b-notes.eds") << "[FileInfo]\nFileName=notes\n";
  std::ostringstream err;
  auto shell = start_studio(err);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell->window()));
  auto* status = shell->window().findChild<QLabel*>("status-line");
  ASSERT_TRUE(status);
  const QString said = QString::fromStdString("EDS library: 2 files skipped or read in part (the log lists them): EDS library takes " +
                                              (dir / "a-half.eds").string() + " in part; missing from the file: ");
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith(said) || status->toolTip().startsWith(said); }, 10000))
      << status->text().toStdString();
  // The start's own ticks leave it there: it is held until the user acts.
  QTest::qWait(300);
  EXPECT_TRUE(shell->app().shell.status_held);
  EXPECT_TRUE(shell->app().shell.status_text.starts_with(said.toStdString())) << shell->app().shell.status_text;
  EXPECT_NE(err.str().find("[WARN] EDS library skips " + (dir / "b-notes.eds").string()), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("[WARN] EDS library takes " + (dir / "a-half.eds").string() + " in part"), std::string::npos)
      << err.str();
  shell.reset();
  fs::remove_all(dir);
}

TEST_F(MainWindowTest, ToolbarFollowsTheConnection) {
  app.conn.gateway_can_bitrate = 100000;
  render();
  auto* device = find<QComboBox>("toolbar-device");
  EXPECT_EQ(device->count(), 1) << "no ports: only close-device";
  EXPECT_EQ(device->currentIndex(), -1);
  EXPECT_EQ(find<ui::IconTextRow>("toolbar-bitrate-box")->label()->text(), "1000K");
  EXPECT_FALSE(find<QWidget>("toolbar-lss")->isEnabled());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(find<QWidget>(("toolbar-nmt-" + std::to_string(i)).c_str())->isEnabled());

  app.conn.ports = {"/dev/pts/3"};
  app.conn.port = PortState::connected("/dev/pts/3");
  app.dict.nodes = {node(2, NodeState::Operational)};
  app.dict.target = NodeTarget::known(7);
  render();
  EXPECT_EQ(device->currentText(), "/dev/pts/3");
  EXPECT_EQ(find<QComboBox>("toolbar-bitrate")->currentText(), "1000K");
  auto* nodes = find<QComboBox>("toolbar-node");
  EXPECT_EQ(nodes->itemText(1), "💡 #2");
  EXPECT_EQ(nodes->currentText(), "#7") << "a target missing from the list";
  for (int i = 0; i < 5; ++i) {
    auto* b = find<QWidget>(("toolbar-nmt-" + std::to_string(i)).c_str());
    EXPECT_TRUE(b->isEnabled());
    EXPECT_FALSE(b->property("lit").toBool());
  }
  app.dict.target = NodeTarget::online(2);
  render();
  EXPECT_TRUE(find<QWidget>("toolbar-nmt-0")->property("lit").toBool());
  EXPECT_TRUE(sent.empty());
  QTest::mouseClick(find<QWidget>("toolbar-nmt-1"), Qt::LeftButton);
  emit device->activated(0);
  EXPECT_EQ(sent, (std::vector<Message>{Message::SendNmt{NmtCommand::Stop}, Message::Disconnect{}}));
}

TEST_F(MainWindowTest, StatusBarSidebarButtonAndTxFifo) {
  auto* bar = window->status_bar();
  EXPECT_FALSE(bar->tx_fifo_button()->isVisible()) << "no indicator while disconnected";
  EXPECT_EQ(bar->sidebar_button()->glyph(), 0xEBF3u);
  bar->sidebar_button()->click();
  EXPECT_EQ(sent, std::vector<Message>{Message::ToggleSidebar{}});
  app.sidebar.hidden = true;
  render();
  EXPECT_EQ(bar->sidebar_button()->glyph(), 0xEC02u);
  EXPECT_FALSE(window->sidebar()->isVisible());

  app.conn.port = PortState::connected("/dev/pts/3");
  app.sync.tx_fifo_stats.display = serial::TxFifoStats::Display{10, 1, 64};
  app.sync.tx_fifo_stats.history = {3, 64};
  app.sync.tx_fifo_stats.peak = 80;
  render();
  EXPECT_TRUE(bar->tx_fifo_button()->isVisible());
  EXPECT_EQ(bar->tx_fifo_label()->text(), "TX 1–64 pk 80");
  EXPECT_EQ(bar->tx_fifo_label()->palette().color(QPalette::WindowText), ui::qcolor(theme::kLight.warning));

  // A line longer than the window (the PDO set-up's changes) widened it past the screen.
  const int width = window->width();
  app.shell.status_text = "Node 1: PDO auto-setup written — " + std::string(400, 'x');
  render();
  settle();
  EXPECT_EQ(window->width(), width);
  EXPECT_TRUE(bar->tx_fifo_button()->isVisible());
  EXPECT_LE(bar->tx_fifo_button()->geometry().right(), bar->width()) << "the row's right end stays in view";

  // The pointer resting on the cut line shows it whole, in an inactive window too.
  auto* line = find<QLabel>("status-line");
  QTest::mouseMove(line, QPoint(20, line->height() / 2));
  const auto shown_tip = [&] {
    for (auto* t : window->findChildren<QLabel*>("tooltip"))
      if (t->isVisible()) return t->text().toStdString();
    return std::string();
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shown_tip().empty(); }, 5000)) << "no tooltip on the cut status line";
  EXPECT_EQ(shown_tip(), app.shell.status_text);

  // A click lists the last lines, newest first, each whole.
  app.shell.status_history = {"Node 1: PDO auto-setup written — " + std::string(400, 'x'), "SDO write refused"};
  render();
  QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(20, line->height() / 2));
  auto* menu = window->findChild<QMenu*>("status-history");
  ASSERT_TRUE(menu);
  EXPECT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
  QStringList listed;
  for (auto* a : menu->actions()) listed << a->text();
  EXPECT_EQ(listed, (QStringList{"SDO write refused", QString::fromStdString(app.shell.status_history.front())}));
  menu->close();
}

TEST_F(MainWindowTest, SplitterHoverComesBackThroughTheState) {
  auto* strip = find<QWidget>("splitter");
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), strip->mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(strip, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(strip, &leave);
  EXPECT_EQ(sent, (std::vector<Message>{Message::SplitterHovered{}, Message::SplitterUnhovered{}}));

  auto strip_colour = [&] {
    const QImage img = window->grab().toImage();
    return gui_test::sample(img, window.get(), strip, {2, 3});
  };
  const QColor plain = strip_colour();
  app.sidebar.splitter_hovered = true;
  render();
  const QColor hovered = strip_colour();
  EXPECT_TRUE(gui_test::near(hovered, theme::kLight.hover)) << gui_test::describe(hovered);
  EXPECT_FALSE(gui_test::near(plain, theme::kLight.hover)) << gui_test::describe(plain);
}

TEST_F(MainWindowTest, ScreenshotsFollowThePalettes) {
  struct Shot {
    const char* name;
    ThemeMode mode;
    bool system_dark;
    const theme::StudioPalette* want;
  };
  const Shot shots[] = {{"light", ThemeMode::Light, false, &theme::kLight},
                        {"dark", ThemeMode::Dark, false, &theme::kDark},
                        {"system-dark", ThemeMode::System, true, &theme::kDark}};
  for (const auto& s : shots) {
    SCOPED_TRACE(s.name);
    settings::set_theme_mode(s.mode);
    theme::set_system_theme_dark(s.system_dark);
    render();
    const QImage img = window->grab().toImage();
    img.save(gui_test::shot_dir() + QStringLiteral("/main-window-%1.png").arg(QLatin1String(s.name)));
    auto* status = window->status_bar();
    const QColor bar = gui_test::sample(img, window.get(), status, {status->width() / 2, 2});
    EXPECT_TRUE(gui_test::near(bar, s.want->background)) << gui_test::describe(bar);
    auto* header = find<QWidget>("page-header");
    const QColor head = gui_test::sample(img, window.get(), header, {header->width() / 2, header->height() - 3});
    EXPECT_TRUE(gui_test::near(head, s.want->surface)) << gui_test::describe(head);
  }
  theme::set_system_theme_dark(false);
}

TEST_F(MainWindowTest, EveryScrollBarFollowsTheTheme) {
  // A log longer than its card, and a PDO table wider than the window: both scroll.
  for (int i = 0; i < 60; ++i) app.maint.log.push_back("line " + std::to_string(i));
  for (const ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    settings::set_theme_mode(mode);
    const auto& p = theme::palette();
    int seen = 0;
    for (const MainTab tab : {MainTab::Maint, MainTab::Control}) {
      app.shell.top_page = tab;
      app.shell.drive_page = DrivePage::Tpdo;
      render();
      window->resize(tab == MainTab::Control ? QSize(700, 600) : QSize(1177, 720));
      settle();
      for (auto* bar : window->findChildren<QScrollBar*>()) {
        if (!bar->isVisibleTo(window.get()) || bar->visibleRegion().isEmpty()) continue;
        ++seen;
        // Only the theme's colours: the thumb, its hover colour and the panels behind a clear
        // track (and their blends at the rounded corners), never a light bevel in the dark theme
        // or a dark one in the light theme.
        // As composed in the window: a clear track shows what lies behind it.
        const QImage img = window->grab(QRect(bar->mapTo(window.get(), QPoint(0, 0)), bar->size())).toImage();
        const auto lum = [](const theme::Color& c) { return (c.r + c.g + c.b) * 255 / 3; };
        const bool dark = mode == ThemeMode::Dark;
        const float limit = dark ? std::max({lum(p.border_strong), lum(p.text_faint), lum(p.surface_raised)}) + 8
                                 : std::min({lum(p.border_strong), lum(p.text_faint), lum(p.background)}) - 8;
        for (int y = 0; y < img.height(); ++y)
          for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            const float l = (c.red() + c.green() + c.blue()) / 3.0f;
            if (dark ? l > limit : l < limit) {
              ADD_FAILURE() << (dark ? "dark " : "light ") << bar->objectName().toStdString() << " in "
                            << bar->parentWidget()->metaObject()->className() << " at " << x << "," << y << ": "
                            << gui_test::describe(c);
              y = img.height();
              break;
            }
          }
      }
    }
    EXPECT_GE(seen, 2) << "the log's and the table's scroll bars were on screen";
  }
  settings::set_theme_mode(ThemeMode::Light);
}

// The language button, clicked, switches the window's language; its controls stay where they were
// (in Chinese a click aimed at NMT Pre-Op sent NMT Stop).
TEST_F(MainWindowTest, TheLanguageSwitchMovesNoControlOfTheToolbar) {
  const QStringList connected_names = {"toolbar-node", "toolbar-lss", "toolbar-nmt-0", "toolbar-nmt-1",
                                       "toolbar-nmt-2", "toolbar-nmt-3", "toolbar-nmt-4", "toolbar-tabs-0",
                                       "toolbar-tabs-1", "toolbar-tabs-2", "toolbar-menu", "toolbar-device",
                                       "toolbar-refresh"};
  // Disconnected, the device list shows its placeholder and the boxes stand in for the lists: the
  // placeholder's width in each language moved the bit rate and the refresh button.
  const QStringList disconnected_names = {"toolbar-device", "toolbar-bitrate-box", "toolbar-refresh",
                                          "toolbar-node-box", "toolbar-lss", "toolbar-nmt-0", "toolbar-tabs-0",
                                          "toolbar-menu"};
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    const QStringList& names = connected ? connected_names : disconnected_names;
    if (connected) {
      app.conn.port = PortState::connected("/dev/pts/3");
      app.dict.nodes = {node(5, NodeState::PreOperational)};
      app.dict.target = NodeTarget::online(5);
    } else {
      app.conn.port = {};
      app.conn.ports = {"/dev/ttyS0", "/tmp/ttyO"};
      app.dict.nodes.clear();
      app.dict.target = NodeTarget::none();
    }
    render();
    settle();
    const auto places = [&] {
      std::vector<QRect> out;
      for (const auto& n : names) {
        auto* w = window->findChild<QWidget*>(n);
        EXPECT_TRUE(w && w->isVisible()) << n.toStdString();
        out.push_back(w ? QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()) : QRect());
      }
      return out;
    };
    const auto click_language = [&] {
      sent.clear();
      QTest::mouseClick(find("language-button"), Qt::LeftButton);
      ASSERT_EQ(sent.size(), 1u);
      (void)app.update(std::move(sent.front()));
      render();
      settle();
    };
    // Disconnected, the window starts in Chinese: a list first laid out in one language kept
    // that width until its rows changed.
    if (!connected) {
      i18n::set_locale("zh-CN");
      app.shell.lang_zh = true;
      window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
      window->resize(1256, 691);
      render();
      window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      settle();
    }
    const auto first = places();
    click_language();
    ASSERT_EQ(app.shell.lang_zh, connected) << "the button switched the language";
    const auto second = places();
    click_language();
    ASSERT_EQ(app.shell.lang_zh, !connected) << "and back";
    const auto again = places();
    for (int i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i].toStdString());
      EXPECT_EQ(second[i], first[i]) << "moved by the first switch";
      EXPECT_EQ(again[i], first[i]) << "moved by the switch back";
    }
  }
  i18n::set_locale("en");
  app.shell.lang_zh = false;
}

// The boxes that stand in for the bit-rate and node lists while disconnected draw their whole text
// in both languages (the box's padding cut the foot of "无" off).
TEST_F(MainWindowTest, TheStandInBoxesDrawTheirWholeText) {
  app.conn.port = {};
  for (const char* locale : {"en", "zh-CN"}) {
    SCOPED_TRACE(locale);
    i18n::set_locale(locale);
    app.shell.lang_zh = locale != std::string("en");
    render();
    settle();
    for (const char* name : {"toolbar-bitrate-box", "toolbar-node-box"}) {
      SCOPED_TRACE(name);
      auto* box = find<ui::IconTextRow>(name);
      ASSERT_TRUE(box && box->isVisible());
      const QLabel* label = box->label();
      EXPECT_GE(label->height(), label->fontMetrics().height()) << label->text().toStdString();
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
      EXPECT_TRUE(box->rect().contains(QRect(label->mapTo(box, QPoint(0, 0)), label->size())));
    }
  }
  i18n::set_locale("en");
  app.shell.lang_zh = false;
}

TEST_F(MainWindowTest, LanguageToggleLeavesNoEnglishText) {
  app.shell.dialogs.about = true;
  i18n::set_locale("zh-CN");
  app.shell.lang_zh = true;
  render();
  i18n::set_locale("en");
  std::vector<QString> english;
  for (const char* key : {"toolbar.device", "toolbar.node", "pdo.title.osc", "pdo.subtitle.osc", "pdo.title.drive",
                          "about.description", "about.close", "about.feature.nmt"})
    english.push_back(QString::fromStdString(tr(key)));
  i18n::set_locale("zh-CN");
  for (auto* l : window->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(window.get())) continue;
    for (const auto& e : english) EXPECT_NE(l->text(), e) << l->objectName().toStdString();
  }
  i18n::set_locale("en");
}

// Every page, sidebar section and dialog of the window, as the walks below show them.
struct View {
  const char* name;
  MainTab tab;
  DrivePage page;
  Dialogs dialogs;
  SidebarSection section = SidebarSection::OdList;
  void apply(App& app) const {
    app.shell.top_page = tab;
    app.shell.drive_page = page;
    app.shell.dialogs = dialogs;
    app.sidebar.section = section;
  }
};
const View views[] = {
    {"scope", MainTab::Control, DrivePage::Scope, {}},
    {"tpdo", MainTab::Control, DrivePage::Tpdo, {}},
    {"rpdo", MainTab::Control, DrivePage::Rpdo, {}},
    {"calib", MainTab::Control, DrivePage::Calib, {}},
    {"mode panel", MainTab::Control, DrivePage::Tpdo, {}, SidebarSection::ModeParams},
    {"scratch", MainTab::Scratch, DrivePage::Scope, {}},
    {"maint", MainTab::Maint, DrivePage::Scope, {}},
    {"about", MainTab::Control, DrivePage::Scope, {.about = true}},
    {"settings", MainTab::Control, DrivePage::Scope, {.settings = true}},
    {"gateway", MainTab::Control, DrivePage::Scope, {.gateway_firmware = true}},
    {"lss", MainTab::Control, DrivePage::Scope, {.lss = true}},
};

// The text-fit walk, in two tests: the English window's start width on a 1280 x 800 screen (its
// size at 1177 x 720 and at its smallest, and the TPDO table whole at that size), and the rest.
class TextFitTest : public MainWindowTest {
 protected:
  enum class Part { AllButEnglishStartWidth, EnglishStartWidth };
  void walk(Part part);
};

TEST_F(TextFitTest, EveryTextFitsOnEveryPageDialogAndMenuInBothLanguagesAndThemes) {
  walk(Part::AllButEnglishStartWidth);
}

TEST_F(TextFitTest, EnglishWindowKeepsItsStartWidthOnA1280ScreenAndShowsTheTpdoTableWhole) {
  walk(Part::EnglishStartWidth);
}

void TextFitTest::walk(Part part) {
  const bool start_width_part = part == Part::EnglishStartWidth;
  app.conn.ports = {"/dev/pts/3"};
  app.conn.port = PortState::connected("/dev/pts/3");
  app.conn.gateway_can_bitrate = 1000000;
  app.dict.nodes = {node(5, NodeState::Operational)};
  app.dict.target = NodeTarget::online(5);
  app.sync.tx_fifo_stats.display = serial::TxFifoStats::Display{10, 1, 64};
  app.sync.tx_fifo_stats.history = {3, 64, 12};
  app.sync.tx_fifo_stats.peak = 80;
  // The operation-mode tab with its longest labels: the profile-position controls, a state line.
  app.drive_panel.selected_mode = data::OperationMode::PP;
  app.observed.drive_feedback[5] = 0x0240u | (1u << 16) | (1u << 24) | (1u << 25);  // switch on disabled, PP
  // A status message longer than any window: it is cut in the status line, never widens the window.
  for (int i = 0; i < 40; ++i) app.shell.status_text += "/0123456789";

  const QRect screen = window->screen()->availableGeometry();
  // The start sizes on a 1280 x 800 screen and on a 1920 x 1080 one, and the smallest size the
  // window allows (an empty size asks for it on every view).
  for (const QSize size : {QSize(1177, 720), QSize(1600, 972), QSize()}) {
    for (const bool zh : {false, true}) {
      // The English start width at 1177 x 720 and at the smallest size, and the TPDO table whole
      // at 1177 x 720 in both languages: their own part.
      const bool start_width = !zh && size != QSize(1600, 972);
      if (start_width_part && !start_width && size != QSize(1177, 720)) continue;
      for (const ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        i18n::set_locale(zh ? "zh-CN" : "en");
        app.shell.lang_zh = zh;
        settings::set_theme_mode(mode);
        window->resize(size.isEmpty() ? QSize(1, 1) : size);
        for (const auto& v : views) {
          const std::string where =
              (size.isEmpty() ? std::string("smallest")
                              : std::to_string(size.width()) + "x" + std::to_string(size.height())) +
              (zh ? " zh " : " en ") + (mode == ThemeMode::Dark ? "dark " : "light ") + v.name;
          SCOPED_TRACE(where);
          v.apply(app);
          render();
          settle();
          if (size.isEmpty()) {
            window->resize(1, 1);
            settle();
          }
          // At the smallest size a wide table may scroll sideways.
          const bool tpdo_whole = size == QSize(1177, 720) && v.tab == MainTab::Control && v.page == DrivePage::Tpdo;
          if (start_width_part) {
            if (tpdo_whole)
              for (const auto& c : clipped_texts(window.get())) ADD_FAILURE() << c;
          } else if (!tpdo_whole) {
            for (const auto& c : clipped_texts(window.get(), size.isEmpty())) ADD_FAILURE() << c;
          }
          if (std::getenv("ORV_GUI_SHOTS") && !size.isEmpty()) {
            window->grab().save(gui_test::shot_dir() + QStringLiteral("/fit-%1.png").arg(QString::fromStdString(where).replace(' ', '-')));
          }
          // One language at a time; the port path and the language toggle's "中文" are not ours to translate.
          if (size == QSize(1177, 720) && !start_width_part) {
            for (const auto& [name, text] : shown_texts(window.get())) {
              if (text == "/dev/pts/3" || text == QStringLiteral("中文") || text == "EN") continue;
              if (!zh) {
                EXPECT_FALSE(has_cjk(text)) << name << " '" << text.toStdString() << "'";
              } else {
                EXPECT_TRUE(english_words(text).isEmpty()) << name << " '" << text.toStdString() << "': "
                                                           << english_words(text).join(' ').toStdString();
              }
            }
          }
          const bool size_checked_here = start_width_part == start_width;
          if (size_checked_here && !size.isEmpty()) {
            EXPECT_EQ(window->size(), size) << "the window keeps the size it was given:" << width_report(window.get());
          } else if (size_checked_here) {
            EXPECT_LE(window->width(), 1177) << "the smallest window fits the start size on a 1280 x 800 screen:"
                                             << width_report(window.get());
          }
          // A start size wider than the test screen cannot fit it; the size check above holds it.
          if (window->frameGeometry().width() <= screen.width()) {
            EXPECT_LE(window->frameGeometry().right(), screen.right()) << "the window stays on its screen";
          }
        }
        app.shell.dialogs = {};
        render();
        if (start_width_part) continue;
        QTest::mouseClick(find<QWidget>("toolbar-menu"), Qt::LeftButton);
        auto* menu = window->toolbar()->menu();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        for (const auto& c : clipped_texts(menu)) ADD_FAILURE() << (zh ? "zh menu: " : "en menu: ") << c;
        for (const auto& [name, text] : shown_texts(menu)) {
          if (!zh) {
            EXPECT_FALSE(has_cjk(text)) << "menu " << name << " '" << text.toStdString() << "'";
          } else {
            EXPECT_TRUE(english_words(text).isEmpty()) << "menu " << name << " '" << text.toStdString() << "'";
          }
        }
        EXPECT_TRUE(screen.contains(menu->geometry())) << "the menu opens on the screen";
        menu->close();
      }
    }
  }
  i18n::set_locale("en");
  settings::set_theme_mode(ThemeMode::Light);
}

// ---- contrast of every text as drawn ------------------------------------------------------------

double luminance(QColor c) {
  const auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
}
double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A text as the user sees it: the widget's part of the window's image, its most frequent colour
// taken as the ground and the pixel that stands out from it most as the ink. Antialiasing only
// lowers the figure. Not measured: marks without a letter or digit (separators, the icon font's
// glyphs), controls that are switched off, and what a modal dialog covers.
struct Contrast {
  std::string what;
  double ratio = 21;
  QColor ground, ink;
};
std::vector<Contrast> text_contrasts(QWidget* root, const QImage& img) {
  std::vector<Contrast> out;
  const double dpr = img.devicePixelRatio();
  std::vector<QWidget*> dialogs;
  for (auto* w : root->findChildren<QWidget*>())
    if (w->objectName().endsWith("-dialog") && w->isVisibleTo(root)) dialogs.push_back(w);
  const auto measure = [&](QWidget* w, const QString& text) {
    if (!w->isVisibleTo(root) || !w->isEnabled() || w->visibleRegion().isEmpty()) return;
    if (std::none_of(text.begin(), text.end(), [](QChar c) {
          return c.isLetterOrNumber() && !(c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF);
        }))
      return;
    if (!dialogs.empty() && std::none_of(dialogs.begin(), dialogs.end(), [w](QWidget* d) { return d->isAncestorOf(w); }))
      return;
    const QRect local = w->visibleRegion().boundingRect();
    const QRect at(w->mapTo(root, local.topLeft()) * dpr, local.size() * dpr);
    const QRect box = at & img.rect();
    if (box.width() < 2 || box.height() < 2) return;
    std::map<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) ++counts[img.pixel(x, y) | 0xFF000000u];
    const QColor ground(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    Contrast c{w->objectName().toStdString() + " '" + text.left(40).toStdString() + "'", 1, ground, ground};
    for (const auto& [rgb, n] : counts)
      if (const double r = contrast(QColor(rgb), ground); r > c.ratio) {
        c.ratio = r;
        c.ink = QColor(rgb);
      }
    out.push_back(c);
  };
  for (auto* l : root->findChildren<QLabel*>()) measure(l, Qt::mightBeRichText(l->text()) ? QString() : l->text());
  for (auto* b : root->findChildren<QAbstractButton*>()) measure(b, b->text());
  for (auto* c : root->findChildren<QComboBox*>()) measure(c, c->currentText().isEmpty() ? c->placeholderText() : c->currentText());
  for (auto* e : root->findChildren<QLineEdit*>()) measure(e, e->text().isEmpty() ? e->placeholderText() : e->text());
  return out;
}

// In the dark theme the device list's "No device selected" stood at 1.28:1 against its box.
TEST_F(MainWindowTest, EveryTextKeepsItsContrastOnEveryPageInBothThemes) {
  window->resize(1256, 760);
  for (const bool connected : {false, true}) {
    app.conn.ports = {"/dev/pts/3"};
    app.conn.port = connected ? PortState::connected("/dev/pts/3") : PortState::disconnected();
    app.dict.nodes = {node(5, NodeState::Operational)};
    app.dict.target = connected ? NodeTarget::online(5) : NodeTarget{};
    app.observed.drive_feedback.clear();
    if (connected) app.observed.drive_feedback[5] = 0x0237u | (1u << 16) | (1u << 24) | (1u << 25);
    for (const ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
      settings::set_theme_mode(mode);
      for (const auto& v : views) {
        const std::string where = std::string(connected ? "connected " : "disconnected ") +
                                  (mode == ThemeMode::Dark ? "dark " : "light ") + v.name;
        SCOPED_TRACE(where);
        v.apply(app);
        render();
        settle();
        const QImage img = window->grab().toImage();
        for (const auto& c : text_contrasts(window.get(), img))
          if (c.ratio < 4.5)
            ADD_FAILURE() << c.what << " at " << fmt::format("{:.2f}", c.ratio) << ":1, ink "
                          << gui_test::describe(c.ink) << " on " << gui_test::describe(c.ground);
      }
    }
  }
  settings::set_theme_mode(ThemeMode::Light);
}

TEST_F(MainWindowTest, ToolbarKeepsItsHeightOnConnectAndDisconnect) {
  auto* bar = window->toolbar();
  QApplication::processEvents();
  const int disconnected = bar->height();
  app.conn.ports = {"/dev/pts/3"};
  app.conn.port = PortState::connected("/dev/pts/3");
  render();
  QApplication::processEvents();
  EXPECT_EQ(bar->height(), disconnected);
  app.conn.port = {};
  render();
  QApplication::processEvents();
  EXPECT_EQ(bar->height(), disconnected);
}

TEST_F(MainWindowTest, NodePickerOpensBelowItsBoxOnTheScreen) {
  app.conn.ports = {"/dev/pts/3"};
  app.conn.port = PortState::connected("/dev/pts/3");
  app.dict.target = NodeTarget::known(100);  // far down the 128 choices: the style would centre the list on it
  render();
  auto* picker = find<QComboBox>("toolbar-node");
  QTest::mouseClick(picker, Qt::LeftButton);
  QWidget* popup = picker->view()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  const QRect screen = picker->screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(popup->geometry())) << popup->geometry().y();
  EXPECT_GE(popup->geometry().top(), picker->mapToGlobal(QPoint(0, picker->height())).y());
  QTest::keyClick(picker->view(), Qt::Key_Escape);
}

}  // namespace
