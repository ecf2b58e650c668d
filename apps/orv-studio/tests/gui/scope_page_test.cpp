// The Scope page in the real main window on the test run's X server, driven by clicks, with a
// simulated drive streaming its TPDOs through the gateway simulator on a pty: capture and the status
// row, the readout after Stop, the GL plot's colours in both themes, and the TPDO CSV log answered
// through the save dialog.

#include <QComboBox>
#include <QFileDialog>
#include <QPointer>
#include <QMouseEvent>
#include <QTest>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/e2e_fixture.hpp"
#include "data/text.hpp"
#include "gui_support.hpp"
#include "plot/plot_view.hpp"
#include "scope/scope.hpp"
#include "ui/shell.hpp"

namespace {

constexpr std::uint8_t kNode = 3;
constexpr std::uint32_t kTpdo1 = 0x180 + kNode, kTpdo2 = 0x280 + kNode;

/// A mouse move delivered to the widget: QTest::mouseMove without a button warps the shared X pointer.
void move_to(QWidget* w, QPoint pos) {
  QMouseEvent e(QEvent::MouseMove, QPointF(pos), QPointF(w->mapToGlobal(pos)), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

bool is_tpdo(const sim::vcan::Record& r) {
  const auto id = r.frame.id().raw();
  return id == kTpdo1 || id == kTpdo2;
}

class ScopePageTest : public EndToEnd {
 protected:
  ScopePageTest() { can_options.heartbeat_timeout = std::chrono::seconds(3); }

  void SetUp() override {
    gui_test::qt();
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    settings::set_theme_mode(ThemeMode::Light);
    if (gateway_bound) app_->conn.gateway_watch.bound = *gateway_bound;
    shell_ = std::make_unique<ui::Shell>(std::move(*app_));
    app_.reset();
    shell_->start(Task{});
    shell_->window().resize(1256, 691);
    shell_->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell_->window()));
  }
  void TearDown() override {
    if (shell_ && app().connected()) app().conn.link->close();
    shell_.reset();
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_)
        if (!l.starts_with("[EVT] NMT State")) std::cerr << "  log: " << l << "\n";
    }
    EndToEnd::TearDown();
  }

  const App& app() const { return shell_->app(); }
  void send(Message m) { shell_->dispatch(std::move(m)); }
  /// Runs the event loop (the shell's timers included) until `cond` holds.
  static bool wait(const std::function<bool()>& cond, int ms = 15000) { return QTest::qWaitFor(cond, ms); }
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = shell_->window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string text_of(const char* name) { return find<QLabel>(name)->text().toStdString(); }
  void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }
  std::size_t tpdo_records() const {
    const auto r = bus_.records();
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), is_tpdo));
  }

  /// Drive 3 connected, chosen as the target with its PDO setup done, pre-operational, its two
  /// TPDOs set to go out every millisecond once it runs.
  std::shared_ptr<sim::drive::DriveRunner> target_drive() {
    auto drive = add_drive(kNode);
    if (!drive) return nullptr;
    send(Message::Connect{path_});
    EXPECT_TRUE(app().connected());
    drive->start();
    EXPECT_TRUE(wait([&] {
      return std::any_of(app().dict.nodes.begin(), app().dict.nodes.end(), [](auto& n) { return n.node_id == kNode; });
    }));
    send(Message::SelectNode{NodeTarget::known(kNode)});
    // The PDO setup is decided and written (the sidebar's poll keeps the bus busy meanwhile).
    EXPECT_TRUE(wait([&] {
      return app().pdo_bus.auto_synced.contains(kNode) && !app().pdo_bus.auto_sync_queue && !app().pdo_bus.write_queue;
    }));
    drive->with([](sim::drive::DriveSim& d) {
      for (std::uint16_t comm : {0x1800, 0x1801}) {
        d.set_object(comm, 3, 0);  // no inhibit time
        d.set_object(comm, 5, 1);  // event timer 1 ms
      }
      return 0;
    });
    return drive;
  }
  void start_node() {
    send(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(wait([&] {
      const auto n = std::find_if(app().dict.nodes.begin(), app().dict.nodes.end(), [](auto& i) { return i.node_id == kNode; });
      return tpdo_records() > 0 && n != app().dict.nodes.end() && n->state == data::NodeState::Operational;
    }));
  }

  plot::PlotView* plot_view() {
    auto* v = find<plot::PlotView>("scope-plot");
    if (v) v->repaint();
    return v;
  }
  static QImage shot(plot::PlotView* v, const char* name) {
    QImage img = v->grab_picture();
    img.save(gui_test::shot_dir() + "/" + name);
    return img;
  }
  /// Whether some pixel of the plot area (legend left out) is within `tol` of `want`; its position.
  static std::optional<QPoint> find_pixel(const QImage& img, plot::PlotView* v, QColor want, int tol) {
    const auto layout = v->layout();
    const auto& area = layout.plot_bounds;
    const auto* legend = layout.find(plot::OverlayItem::Role::LegendBox);
    const double dpr = img.devicePixelRatio();
    for (int y = static_cast<int>(area.y) + 2; y < static_cast<int>(area.bottom()) - 2; ++y)
      for (int x = static_cast<int>(area.x) + 2; x < static_cast<int>(area.right()) - 2; ++x) {
        if (legend && legend->rect.contains(static_cast<float>(x), static_cast<float>(y))) continue;
        const QColor c = img.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
        if (std::abs(c.red() - want.red()) <= tol && std::abs(c.green() - want.green()) <= tol &&
            std::abs(c.blue() - want.blue()) <= tol)
          return QPoint(x, y);
      }
    return std::nullopt;
  }
  static QColor blend(QColor under, QColor over, double a) {
    auto mix = [a](int u, int o) { return static_cast<int>(std::lround(u + a * (o - u))); };
    return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()), mix(under.blue(), over.blue()));
  }
  static std::string grouped(std::size_t n) { return data::text::grouped(n); }
  static QColor qcolor(const plot::Color& c) {
    return QColor::fromRgbF(c.r, c.g, c.b);
  }

  std::unique_ptr<ui::Shell> shell_;
  std::optional<std::chrono::milliseconds> gateway_bound;  ///< the silent-gateway watch's bound
};

TEST_F(ScopePageTest, RunTracesTheMappedObjectsAndStopLeavesThemToInspect) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto* view = plot_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(find("scope-init-failed")->isVisible());
  ASSERT_TRUE(wait([&] { return view->ready(); })) << "the plot can draw: its GL context under Xvfb, or its raster path";
  EXPECT_EQ(text_of("scope-state"), "Scope stopped");

  click("scope-run");
  EXPECT_TRUE(app().scope_capture.capturing);
  EXPECT_EQ(text_of("scope-state"), "Scope capturing");
  // TPDO1: 0x6064 (statusword and mode display are no channels); TPDO2: 0x606C, 0x6077, 0x6078.
  ASSERT_TRUE(wait([&] { return app().scope.plot && app().scope.plot->series.size() == 4 && app().scope.fps > 0; }))
      << app().scope.channels.size() << " channels, " << app().scope.total_frames << " frames";
  EXPECT_EQ(text_of("scope-channels"), "Channels 4");

  click("scope-run");
  EXPECT_FALSE(app().scope_capture.capturing);
  const auto& s = app().scope;
  // Rates are a benchmark's business: a loaded machine slows the simulated drive's TPDOs.
  EXPECT_GT(s.total_frames, 0u);
  EXPECT_GT(s.fps, 0.0);
  EXPECT_LT(s.fps, 2 * 1000 * 1.5) << "two TPDOs at 1 kHz at most";
  EXPECT_EQ(text_of("scope-state"), "Scope stopped");
  EXPECT_EQ(text_of("scope-total"), "Total " + std::to_string(s.total_frames) + " frames");
  EXPECT_EQ(text_of("scope-fps"), fmt::format(" last run {:.1f} fps", s.fps));
  QTest::qWait(200);
  EXPECT_EQ(app().scope.total_frames, s.total_frames) << "a stopped scope takes no frames";

  // Light theme: the frame's ground, and a trace pixel in one of the channels' colours.
  ASSERT_TRUE(wait([&] { return app().scope.plot->hover_enabled; }));
  QImage light = shot(plot_view(), "scope-light.png");
  EXPECT_TRUE(gui_test::near(light.pixelColor(2, 2), theme::Color::rgb(238, 234, 225)))
      << gui_test::describe(light.pixelColor(2, 2));
  std::optional<QPoint> trace;
  for (const auto& c : s.channels) {
    trace = find_pixel(light, view, qcolor(scope::channel_color(c.index, c.subindex)), 6);
    if (trace) break;
  }
  ASSERT_TRUE(trace) << "no pixel of a trace colour in the plot area";

  // After Stop the pointer over a trace hovers its point (the readout).
  EXPECT_TRUE(app().scope.plot->hovered.empty());
  for (int dy : {0, -1, 1, -2, 2}) {
    move_to(view, *trace + QPoint(0, dy));
    if (wait([&] { return !app().scope.plot->hovered.empty(); }, 1000)) break;
  }
  EXPECT_FALSE(app().scope.plot->hovered.empty()) << "at " << trace->x() << "," << trace->y();

  // Dark theme: the plot is restyled on its next refresh; the grid's three tints.
  send(Message::ThemeSelected{ThemeMode::Dark});
  const QColor dark_ground(15, 13, 11);
  ASSERT_TRUE(wait([&] { return gui_test::near(plot_view()->grab_picture().pixelColor(2, 2), theme::Color::rgb(15, 13, 11)); }));
  QImage dark = shot(plot_view(), "scope-dark.png");
  for (double a : {0.32, 0.18, 0.09}) {
    const QColor tint = blend(dark_ground, QColor(180, 83, 31), a);
    EXPECT_TRUE(find_pixel(dark, view, tint, 3)) << "grid tint " << a << ": " << tint.red() << "," << tint.green()
                                                  << "," << tint.blue();
  }

  // The legend's header follows the language switch ("Legend" stayed in the Chinese window).
  const auto legend = [&] {
    const auto layout = plot_view()->layout();  // by value: find() points into it
    const auto* head = layout.find(plot::OverlayItem::Role::LegendHeader);
    return head ? head->text : std::string("(no legend)");
  };
  EXPECT_EQ(legend(), "▼ Legend");
  QTest::mouseClick(find("language-button"), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return app().shell.lang_zh; }));
  EXPECT_TRUE(wait([&] { return legend() == "▼ 图例"; })) << legend();
}

TEST_F(ScopePageTest, TheLogButtonWritesARowForEveryFrameUntilTheDisconnect) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  const auto path = (root_ / "capture.csv").string();

  click("scope-log");
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(wait([&] { return (dialog = shell_->window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
  EXPECT_TRUE(app().shell.file_dialog_requests.tpdo_log_save == false) << "the request became the dialog";
  dialog->selectFile(QString::fromStdString(path));
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its Save button
  ASSERT_TRUE(wait([&] { return app().tpdo_log_recording(); }));
  EXPECT_EQ(app().tpdo_log.path(), path);

  bus_.clear_records();
  ASSERT_NO_FATAL_FAILURE(start_node());
  ASSERT_TRUE(wait([&] { return tpdo_records() >= 1500; }));
  send(Message::SendNmt{NmtCommand::Stop});
  // Every TPDO frame the drive sent is on file before the port closes.
  std::size_t sent = 0;
  ASSERT_TRUE(wait([&] {
    const auto n = tpdo_records();
    const bool settled = n == sent;
    sent = n;
    QTest::qWait(100);
    return settled && app().tpdo_log.seq() >= sent;
  }));
  send(Message::Disconnect{});
  EXPECT_FALSE(app().tpdo_log_recording());

  std::ifstream in(path);
  std::string line;
  std::size_t rows = 0, tpdo_rows = 0;
  std::uint64_t last_seq = 0;
  bool header_done = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (!header_done) {
      EXPECT_TRUE(line.starts_with("seq,host_t,node,channel,ts_us,ts_us_hex,rel_us,cob_id,dlc,data")) << line;
      header_done = true;
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    ASSERT_GE(f.size(), 10u) << line;
    ++rows;
    EXPECT_EQ(std::stoull(f[0]), ++last_seq) << "seq runs without a gap";
    if (f[7] == fmt::format("0x{:03X}", kTpdo1) || f[7] == fmt::format("0x{:03X}", kTpdo2)) ++tpdo_rows;
  }
  EXPECT_EQ(tpdo_rows, sent) << "one row for every TPDO frame sent";
  EXPECT_EQ(rows, app().tpdo_log.seq()) << "every counted row is on file, the last ones flushed at the close";
  // The close cut the log: the status line says so, with the rows the file holds.
  ASSERT_GE(rows, 1500u);
  EXPECT_EQ(text_of("status-line"), "Serial port closed — interrupted: TPDO log stopped after " + grouped(rows) + " rows");
}

// While the scope runs its figures change many times a second. A label whose text changes must
// repaint alone: painted over its parents, each new figure repainted the page, its panel and the
// window under it, and a window composed through GL pays a full composition for every such repaint.
TEST_F(ScopePageTest, ARunningScopeRepaintsItsFiguresAndPlotButNothingUnderThem) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto* view = plot_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait([&] { return view->ready(); }));
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.fps > 0 && app().scope.total_frames > 0; }));
  QTest::qWait(500);  // the run's first texts and layout

  auto* panel = find("page-panel");
  struct Paints : QObject {
    QWidget* root;
    QWidget* panel;
    std::map<QWidget*, int> by_widget;
    bool disturbed = false;
    Paints(QWidget* r, QWidget* p) : root(r), panel(p) { qApp->installEventFilter(this); }
    ~Paints() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Expose && o == root->windowHandle()) disturbed = true;  // another test's window
      // A figure whose text changed length (a frame rate that lost a digit on a loaded machine)
      // moves its neighbours, and the layout repaints what lies under them: not a figure's repaint.
      if ((e->type() == QEvent::Move || e->type() == QEvent::Resize) && o->isWidgetType() &&
          panel->isAncestorOf(static_cast<QWidget*>(o)))
        disturbed = true;
      if (e->type() == QEvent::Paint && o->isWidgetType()) {
        auto* w = static_cast<QWidget*>(o);
        if (w == root || root->isAncestorOf(w)) ++by_widget[w];
      }
      return false;
    }
  };
  // Labels repaint for their own new text; the plot (and the GL surface in it) for its frames. The
  // page's panel and what it holds are watched: beside it the sidebar repaints its polled values.
  auto* total = find<QLabel>("scope-total");
  const auto may_paint = [&](QWidget* w) {
    return qobject_cast<QLabel*>(w) || view == w || view->isAncestorOf(w) || (w != panel && !panel->isAncestorOf(w));
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    Paints paints(&shell_->window(), panel);
    const auto before = app().scope.total_frames;
    QTest::qWait(1500);
    if (paints.disturbed) continue;
    ASSERT_GT(app().scope.total_frames, before) << "the count moved";
    EXPECT_GT(paints.by_widget[total], 0) << "the new count reached the screen";
    std::string others;
    for (const auto& [w, n] : paints.by_widget)
      if (!may_paint(w)) others += fmt::format("{} '{}' x{}; ", w->metaObject()->className(), w->objectName().toStdString(), n);
    EXPECT_EQ(others, "") << "painted besides the changed labels and the plot";
    return;
  }
  FAIL() << "every measurement was disturbed by an exposure or a relayout";
}

// While the scope runs most renders change its figures alone, and the page then sets nothing else;
// the rest of the page still follows the state: a language switch mid-run relabels the buttons and
// the figures, and Stop shows the stopped page.
TEST_F(ScopePageTest, WhileOnlyTheFiguresChangeTheRestOfThePageStillFollowsTheState) {
  ASSERT_TRUE(target_drive());
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto* view = plot_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait([&] { return view->ready(); }));
  auto* run = find<ui::RowButton>("scope-run");
  ASSERT_TRUE(run);
  const auto run_text = [&] { return run->text_label()->text().toStdString(); };
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.total_frames > 0; }));
  const std::string first = text_of("scope-total");
  ASSERT_TRUE(wait([&] { return text_of("scope-total") != first; })) << "the count moves on the page";
  EXPECT_EQ(run_text(), "Stop");
  EXPECT_EQ(text_of("scope-state"), "Scope capturing");

  QTest::mouseClick(find("language-button"), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return app().shell.lang_zh; }));
  EXPECT_TRUE(wait([&] { return run_text() == "停止"; })) << run_text();
  EXPECT_TRUE(wait([&] { return text_of("scope-total").starts_with("累计 "); })) << text_of("scope-total");
  EXPECT_NE(text_of("scope-state"), "Scope capturing");
  const std::string zh_total = text_of("scope-total");
  ASSERT_TRUE(wait([&] { return text_of("scope-total") != zh_total; })) << "the count still moves";

  click("scope-run");
  EXPECT_FALSE(app().scope_capture.capturing);
  EXPECT_TRUE(wait([&] { return run_text() == "采集"; })) << run_text();
  EXPECT_EQ(text_of("scope-total"), "累计 " + std::to_string(app().scope.total_frames) + " 帧");
}

// A running scope refreshes on every window frame; the refresh changes the scope alone, so those
// frames render the scope page and the status bar, and the sidebar's dictionary list, the toolbar
// and the dialogs only on the ticks that changed them.
TEST_F(ScopePageTest, AScopeFrameRendersThePageNotTheWholeWindow) {
  ASSERT_TRUE(target_drive());
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto* view = plot_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait([&] { return view->ready(); }));
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.total_frames > 0; }));
  auto& window = shell_->window();
  const auto full = window.full_renders(), scope = window.scope_renders();
  const auto frames = app().scope.total_frames;
  ASSERT_TRUE(wait([&] { return window.scope_renders() >= scope + 10; }, 10000))
      << "scope frames rendered without the whole window";
  EXPECT_GT(app().scope.total_frames, frames) << "the capture went on";
  EXPECT_GT(window.full_renders(), full) << "the ticks still render the window";
}

// While the scope runs, most updates render the scope page alone or nothing at all; a choice the
// user makes meanwhile still reaches the views that show it: a longer window picked from the
// keyboard shows in the pick list and in the status row, and the capture goes on.
TEST_F(ScopePageTest, AWindowPickedWhileRunningReachesThePage) {
  ASSERT_TRUE(target_drive());
  ASSERT_NO_FATAL_FAILURE(start_node());
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.total_frames > 0; }));
  QTest::qWait(300);  // window frames drive the refresh now
  EXPECT_EQ(text_of("scope-window-text"), "Window 10s");

  auto* pick = find<QComboBox>("scope-window");
  pick->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(pick, Qt::Key_Down);
  EXPECT_TRUE(wait([&] { return text_of("scope-window-text") == "Window 20s"; })) << text_of("scope-window-text");
  EXPECT_EQ(pick->currentText().toStdString(), "20s");
  const auto frames = app().scope.total_frames;
  const std::string total = text_of("scope-total");
  EXPECT_TRUE(wait([&] { return text_of("scope-total") != total; })) << "the count still moves on the page";
  EXPECT_GT(app().scope.total_frames, frames);
  EXPECT_TRUE(app().scope_capture.capturing);
}

// While the scope runs, most renders find nothing but its counts changed and make no other text
// of the page. A log started and stopped from the page's own button meanwhile still shows there:
// its file and its rows as they grow, then the button's own text again, the counts moving on.
TEST_F(ScopePageTest, ALogStartedAndStoppedWhileRunningShowsOnTheButton) {
  ASSERT_TRUE(target_drive());
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto* log = find<ui::RowButton>("scope-log");
  ASSERT_TRUE(log);
  const auto log_text = [&] { return log->text_label()->text().toStdString(); };
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.total_frames > 0; }));
  const std::string first = text_of("scope-total");
  ASSERT_TRUE(wait([&] { return text_of("scope-total") != first; })) << "the counts move: renders of counts alone";
  EXPECT_EQ(log_text(), "Log to file");

  const auto path = (root_ / "running.csv").string();
  click("scope-log");
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(wait([&] { return (dialog = shell_->window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
  dialog->selectFile(QString::fromStdString(path));
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its Save button
  ASSERT_TRUE(wait([&] { return app().tpdo_log_recording(); }));
  const auto shown_rows = [&]() -> std::optional<std::uint64_t> {
    const std::string t = log_text(), head = "Logging to running.csv · ", tail = " lines";
    if (!t.starts_with(head) || !t.ends_with(tail)) return std::nullopt;
    std::string digits;
    for (char c : t.substr(head.size(), t.size() - head.size() - tail.size()))
      if (c >= '0' && c <= '9') digits += c;
    return digits.empty() ? std::nullopt : std::optional(std::stoull(digits));
  };
  ASSERT_TRUE(wait([&] { return shown_rows().has_value(); })) << log_text();
  const auto rows = *shown_rows();
  EXPECT_TRUE(wait([&] { return shown_rows() > rows; })) << "the rows grow on the button: " << log_text();
  EXPECT_TRUE(wait([&] {
    const auto r = shown_rows();
    return r && *r <= app().tpdo_log.rows_written() && *r + 2000 > app().tpdo_log.rows_written();
  })) << log_text() << " against " << app().tpdo_log.rows_written() << " written";

  click("scope-log");
  ASSERT_FALSE(app().tpdo_log_recording());
  EXPECT_TRUE(wait([&] { return log_text() == "Log to file"; })) << log_text();
  const std::string total = text_of("scope-total");
  EXPECT_TRUE(wait([&] { return text_of("scope-total") != total; })) << "the counts still move";
  EXPECT_TRUE(app().scope_capture.capturing);
}

// A capture showed "Scope capturing" and its last rate through a silence, and again after the
// port had closed.
TEST_F(ScopePageTest, ASilentCaptureAndAClosedPortAreSaidOnThePage) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(start_node());
  click("scope-run");
  ASSERT_TRUE(wait([&] { return app().scope.fps > 0 && text_of("scope-fps") != " 0.0 fps"; }));
  EXPECT_EQ(text_of("scope-state"), "Scope capturing");

  gw_.set_frozen(true);  // the gateway stops answering: no frame comes
  ASSERT_TRUE(wait([&] { return text_of("scope-state").starts_with("Scope capturing · no data for "); }))
      << text_of("scope-state") << "; " << text_of("status-line");
  EXPECT_EQ(text_of("scope-fps"), " 0.0 fps");
  EXPECT_TRUE(app().scope_capture.capturing) << "it still captures: frames may come back";
  gw_.set_frozen(false);

  gw_.hang_up();  // the device vanishes
  ASSERT_TRUE(wait([&] { return !app().connected(); }));
  EXPECT_EQ(text_of("scope-state"), "Scope stopped: Serial port closed");
  EXPECT_FALSE(app().scope_capture.capturing);
  // The last rate is the stopped capture's, not a current one (it read " 199.3 fps" after the
  // reconnect too).
  EXPECT_EQ(text_of("scope-fps"), fmt::format(" last run {:.1f} fps", app().scope.fps));

  // The user connects again: the cause of the old stop is no news any more.
  auto again = gw_.reopen();
  ASSERT_TRUE(again) << again.error().to_string();
  send(Message::Connect{*again});
  ASSERT_TRUE(wait([&] { return app().connected(); }));
  EXPECT_TRUE(wait([&] { return text_of("scope-state") == "Scope stopped"; })) << text_of("scope-state");
  EXPECT_TRUE(text_of("scope-fps").starts_with(" last run ")) << text_of("scope-fps");
}

class ScopeCutTest : public ScopePageTest {
 protected:
  ScopeCutTest() { gateway_bound = std::chrono::milliseconds(1500); }
  /// The data rows of the CSV file at `path`.
  static std::size_t rows_in(const std::string& path) {
    std::ifstream in(path);
    std::size_t rows = 0;
    for (std::string l; std::getline(in, l);) rows += !l.empty() && l[0] != '#' && !l.starts_with("seq,");
    return rows;
  }
  /// The Log button, then the save dialog's answer `path`; the log runs.
  void start_log(const std::string& path) {
    click("scope-log");
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait([&] { return (dialog = shell_->window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
    dialog->selectFile(QString::fromStdString(path));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its Save button
    ASSERT_TRUE(wait([&] { return app().tpdo_log_recording() && app().tpdo_log.path() == path; }));
  }
  std::size_t log_lines_with(std::string_view part) {
    std::lock_guard lk(log_m_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// A TPDO log cut by a silent gateway was reported "[OK] TPDO file log stopped", as if the user had
// stopped it, and one cut by a lost link was closed without a word.
TEST_F(ScopeCutTest, ACutTpdoLogSaysItsCauseAndTheRowsInItsFile) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_NO_FATAL_FAILURE(start_node());
  struct Case {
    const char* what;
    std::function<void()> cut;
    const char* cause;
  };
  const Case cases[] = {
      {"the gateway goes silent", [&] { gw_.set_frozen(true); }, "Gateway not responding (no frame for 1.5 s)"},
      {"the device vanishes", [&] { gw_.hang_up(); }, "Serial port closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = (root_ / fmt::format("cut{}.csv", ++n)).string();
    ASSERT_NO_FATAL_FAILURE(start_log(path));
    ASSERT_TRUE(wait([&] { return app().tpdo_log.seq() >= 300; }));
    c.cut();
    ASSERT_TRUE(wait([&] { return !app().tpdo_log_recording(); }));
    const auto rows = rows_in(path);
    EXPECT_GE(rows, 300u);
    EXPECT_EQ(text_of("status-line"), std::string(c.cause) + " — interrupted: TPDO log stopped after " + grouped(rows) + " rows");
    EXPECT_EQ(log_lines_with(fmt::format("[WARN] TPDO file log {} stopped after {} rows: {}", path, grouped(rows), c.cause)), 1u);
    EXPECT_EQ(log_lines_with("[OK] TPDO file log stopped"), 0u) << "no stop the user asked for";
    // The line stays through what the studio does on its own meanwhile.
    QTest::qWait(300);
    EXPECT_EQ(text_of("status-line"), std::string(c.cause) + " — interrupted: TPDO log stopped after " + grouped(rows) + " rows");
    gw_.set_frozen(false);  // it answers again: the frames flow on for the next case
    ASSERT_TRUE(wait([&] { return !app().conn.gateway_watch.silent || !app().connected(); }));
    // Heard again, the gateway's own news (its bit rate read back) replaced the cut within a second.
    QTest::qWait(1500);
    EXPECT_EQ(text_of("status-line"), std::string(c.cause) + " — interrupted: TPDO log stopped after " + grouped(rows) + " rows");
  }
}

// "Log to file" opened in the studio's working folder (the source tree, by the README's recipe)
// while the block page's dialogs opened in the documents folder: one rule for every dialog.
TEST_F(ScopeCutTest, TheLogDialogOpensInTheDocumentsFolderThenWhereTheLastLogWent) {
  const auto home = root_ / "home";
  std::filesystem::create_directories(home / "Documents");
  set_env("HOME", home.string());
  const auto shown_folder = [&] {
    click("scope-log");
    QFileDialog* dialog = nullptr;
    EXPECT_TRUE(wait([&] { return (dialog = shell_->window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
    if (!dialog) return std::filesystem::path();
    const auto dir = std::filesystem::weakly_canonical(dialog->directory().absolutePath().toStdString());
    QPointer<QFileDialog> guard(dialog);
    dialog->reject();
    EXPECT_TRUE(wait([&] { return !guard || !guard->isVisible(); }));
    return dir;
  };
  EXPECT_EQ(shown_folder(), std::filesystem::weakly_canonical(home / "Documents"));

  const auto logs = root_ / "logs";
  std::filesystem::create_directories(logs);
  click("scope-log");
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(wait([&] { return (dialog = shell_->window().findChild<QFileDialog*>()) && dialog->isVisible(); }));
  dialog->setDirectory(QString::fromStdString(logs.string()));
  static_cast<QDialog*>(dialog)->accept();  // its Save button, with the proposed name
  ASSERT_TRUE(wait([&] { return app().tpdo_log_recording(); }));
  EXPECT_EQ(std::filesystem::path(*app().tpdo_log.path()).parent_path(), logs);
  click("scope-log");  // stops it
  ASSERT_TRUE(wait([&] { return !app().tpdo_log_recording(); }));
  EXPECT_EQ(shown_folder(), std::filesystem::weakly_canonical(logs));
}

}  // namespace
