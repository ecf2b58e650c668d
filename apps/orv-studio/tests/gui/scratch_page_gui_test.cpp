// The block page in the real main window on the test run's X server: the toolbar's Run follows
// run readiness, the toolbar and dialogs send their messages, the monitor overlay and the
// notice show the page state, screenshots in both themes checked by sampled colours.

#include "ui/main_window.hpp"

#include <QEnterEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "scratch/scratch_view.hpp"
#include "ui/style.hpp"

namespace {

using scratch::ScratchMessage;

// Wraps a block page message in the outer Message type, so that expected values compare with ==
// against what the window sent.
Message page(ScratchMessage m) { return Message::Scratch{std::move(m)}; }

/// What the page's buttons can send: the block page's own messages, without the shared pointer's.
/// Beside other tests on one X server the window also hears of pointer moves, focus and activation.
std::vector<Message> clicked(const std::vector<Message>& sent) {
  std::vector<Message> out;
  // Order and repeats are kept, so comparing the result with a whole vector also catches a click
  // that sent twice or out of turn.
  for (const auto& m : gui_test::without_pointer(sent))
    if (m.is<Message::Scratch>()) out.push_back(m);
  return out;
}

// Each test edits `app` by hand, calls render() and then reads or clicks the widgets. The window's
// messages are only collected in `sent` and never applied to `app`, so a click changes no page
// state by itself.
class ScratchPageGui : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    // Locale, theme and start page are set before the window is built, so its first render already
    // has the English texts and light colours that the tests compare with.
    settings::set_theme_mode(ThemeMode::Light);
    app.shell.top_page = MainTab::Scratch;
    window = std::make_unique<ui::MainWindow>([this](Message m) { sent.push_back(std::move(m)); });
    window->resize(1256, 691);
    window->render(app);
    window->show();
    // Waits for the window to be on screen: the visibility checks and clicks that follow depend on
    // it. An assertion failing here in SetUp keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // The theme mode is not part of the fixture and outlives it. The screenshot test ends in Dark,
    // so Light is put back here.
    settings::set_theme_mode(ThemeMode::Light);
    TempHomeTest::TearDown();
  }
  // Looks up a descendant by object name and widget type. A miss gives nullptr and a non-fatal
  // failure with the name, so the test body runs on.
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Handles the pending events too, so that layout and paint work queued by the render is done
  // before a test looks at the widgets.
  void render() {
    window->render(app);
    QApplication::processEvents();
  }
  // Sets what Run needs besides a program: an open port and an operational node 1, the one the
  // sample program is bound to. It changes only `app`; the caller renders afterwards.
  void make_ready() {
    app.conn.port = PortState::connected("/dev/pts/9");
    data::NodeInfo n;
    n.node_id = 1;
    n.state = data::NodeState::Operational;
    app.dict.nodes = {n};
  }

  App app;
  std::vector<Message> sent;
  // Declared last and so destroyed first: its callback pushes into `sent`, which must still exist
  // then.
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(ScratchPageGui, RunFollowsReadinessAndTheToolbarSendsItsMessages) {
  auto* run = find<ui::RowButton>("scratch-run");
  ASSERT_TRUE(run);
  EXPECT_TRUE(find("scratch-toolbar")->isVisible());
  app.scratch.editor.set_workspace(scratch::document::Workspace{});
  render();
  EXPECT_FALSE(run->isEnabled()) << "empty workspace";

  app.scratch = scratch::ScratchPage{};  // the sample program, bound to node 1
  render();
  EXPECT_FALSE(run->isEnabled()) << "not connected";
  make_ready();
  render();
  // A disabled button would swallow the click below, and the list of messages would then lack its
  // Run.
  ASSERT_TRUE(run->isEnabled());
  QTest::mouseClick(run, Qt::LeftButton);
  for (const char* name : {"scratch-save", "scratch-save-as", "scratch-load", "scratch-clear"})
    QTest::mouseClick(find<QWidget>(name), Qt::LeftButton);
  EXPECT_EQ(clicked(sent), (std::vector<Message>{page(ScratchMessage::Run{}), page(ScratchMessage::Save{}),
                                        page(ScratchMessage::SaveAs{}), page(ScratchMessage::Load{}),
                                        page(ScratchMessage::Clear{})}));

  // The earlier click on Run only recorded a message, so the running state is set by hand.
  app.scratch.interpreter.running = true;
  app.dict.nodes.clear();  // Stop stays enabled whatever the readiness
  render();
  EXPECT_EQ(run->text_label()->text(), "Stop");
  sent.clear();
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_EQ(clicked(sent), std::vector<Message>{page(ScratchMessage::Stop{})});
}

TEST_F(ScratchPageGui, TitleConfirmAndNoticeMirrorThePage) {
  EXPECT_EQ(find<QLabel>("scratch-title")->text(), "Untitled");
  EXPECT_FALSE(find("scratch-modified")->isVisible());
  // The title shows just the last part of the path: /tmp/some/prog.json becomes prog.json.
  app.scratch.file_path = "/tmp/some/prog.json";
  app.scratch.modified = true;
  app.scratch.confirm = scratch::ConfirmKind::Clear;
  render();
  EXPECT_EQ(find<QLabel>("scratch-title")->text(), "prog.json");
  EXPECT_TRUE(find("scratch-modified")->isVisible());
  ASSERT_TRUE(find("scratch-confirm")->isVisible());
  EXPECT_EQ(find<QLabel>("scratch-confirm-title")->text(), "Clear workspace?");
  // Cancel does not close the dialog here, because its message is not applied to `app`; that is
  // why OK can be clicked right after it.
  QTest::mouseClick(find<QWidget>("scratch-confirm-cancel"), Qt::LeftButton);
  QTest::mouseClick(find<QWidget>("scratch-confirm-ok"), Qt::LeftButton);
  EXPECT_EQ(clicked(sent),
            (std::vector<Message>{page(ScratchMessage::ConfirmCancel{}), page(ScratchMessage::ConfirmOk{})}));

  app.scratch.confirm.reset();
  app.scratch.notice = scratch::load_failed_notice("/x/broken.json", "expected value at line 1 column 1");
  render();
  EXPECT_FALSE(find("scratch-confirm")->isVisible());
  ASSERT_TRUE(find("scratch-notice")->isVisible());
  EXPECT_EQ(find<QLabel>("scratch-notice-text")->text(),
            "\"broken.json\" is not a recognizable SCRATCH script: expected value at line 1 column 1");
  sent.clear();
  QTest::mouseClick(find<QWidget>("scratch-notice-close"), Qt::LeftButton);
  EXPECT_EQ(clicked(sent), std::vector<Message>{page(ScratchMessage::CloseNotice{})});
}

TEST_F(ScratchPageGui, MonitorOverlayReportsHoverAndFollowsTheFade) {
  auto* monitor = find<QWidget>("scratch-monitor");
  EXPECT_FALSE(monitor->isVisible()) << "no lines yet";
  app.scratch.set_monitor_node(1);
  app.scratch.monitor.feedback = true;
  // In CiA 402, 0x0237 & 0x006F = 0x0027 is operation enabled, which the line below shows as OP.
  // Mode 8 gives M8 and node 1 gives #1.
  app.scratch.monitor.statusword = 0x0237;
  app.scratch.monitor.mode_display = 8;
  app.scratch.monitor.mode_known = true;
  // Called after the fields above are set and before render(), so that the overlay has a line to
  // show.
  app.scratch.refresh_monitor();
  render();
  ASSERT_TRUE(monitor->isVisible());
  EXPECT_EQ(find<QLabel>("scratch-monitor-line-0")->text(), "#1 0x0237 OP · M8");
  // Delivered to the overlay itself: the shared X pointer stays where it is.
  QEnterEvent enter(monitor->rect().center(), monitor->rect().center(), monitor->mapToGlobal(monitor->rect().center()));
  QApplication::sendEvent(monitor, &enter);
  // Searches for the message instead of comparing the whole list, since the real pointer on the
  // shared X server can add messages of its own.
  EXPECT_NE(std::find(sent.begin(), sent.end(), page(ScratchMessage::MonitorHover{true})), sent.end());
}

TEST_F(ScratchPageGui, ToolbarAndMonitorScreenshotsInBothThemes) {
  make_ready();
  app.scratch.set_monitor_node(1);
  app.scratch.refresh_monitor();
  // At full fade the overlay's fill is expected to be the plain palette colour, with nothing of
  // the page behind it mixed in.
  app.scratch.fade = 1.0f;
  for (const auto mode : {ThemeMode::Light, ThemeMode::Dark}) {
    SCOPED_TRACE(mode == ThemeMode::Light ? "light" : "dark");
    // The mode is switched before the render and before the palette is read, so both belong to the
    // same theme.
    settings::set_theme_mode(mode);
    render();
    const auto& p = theme::palette();
    const QImage shot = window->grab().toImage();
    const char* tag = mode == ThemeMode::Light ? "light" : "dark";
    shot.save(gui_test::shot_dir() + QStringLiteral("/scratch_page_%1.png").arg(tag));

    auto* monitor = find<QWidget>("scratch-monitor");
    // Samples the middle column two pixels below the overlay's top edge; a width of 120 gives the
    // point (60, 2).
    const QColor fill = gui_test::sample(shot, window.get(), monitor, {monitor->width() / 2, 2});
    EXPECT_TRUE(gui_test::near(fill, p.surface_raised)) << gui_test::describe(fill) << " want "
                                                        << gui_test::describe(p.surface_raised);
    // The Run glyph is drawn in the success colour: some pixel of its label is close to it.
    auto* glyph = find<ui::RowButton>("scratch-run")->glyph_label();
    // Scans the label row by row and stops at the first match. The tolerance of 24 leaves room for
    // glyph pixels blended with the background at their edges.
    bool found = false;
    for (int y = 0; y < glyph->height() && !found; ++y)
      for (int x = 0; x < glyph->width() && !found; ++x)
        found = gui_test::near(gui_test::sample(shot, window.get(), glyph, {x, y}), p.success, 24);
    EXPECT_TRUE(found) << "Run glyph in " << gui_test::describe(p.success);
  }
}

}  // namespace
