// The block page end to end in the real window: the shell with the real App on the gateway
// simulator (a drive at node 1 behind the pty), driven by QTest on the real widgets: a program
// built with the mouse, saved and loaded through the non-blocking file dialog in a temporary
// folder, a broken file's notice, Clear's confirmation, and Run moving the drive until Stop halts it.

#include "ui/shell.hpp"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QHelpEvent>
#include <QToolTip>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>

#include "../support/e2e_fixture.hpp"
#include "gui_support.hpp"
#include "scratch/document/document.hpp"
#include "scratch/layout/layout.hpp"
#include "scratch/scratch_canvas_view.hpp"
#include "scratch/scratch_view.hpp"
#include "ui/kit.hpp"

namespace {

using namespace std::chrono_literals;
using scratch::document::BlockKind;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScratchEndToEndGui : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    gui_test::qt();
    settings::set_theme_mode(ThemeMode::Light);
    shell_.emplace(std::move(*app_));
    app_.reset();
    shell_->start(Task{});
    auto& w = shell_->window();
    w.resize(1256, 691);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto* tabs = find<ui::TabBar>("toolbar-tabs");
    ASSERT_TRUE(tabs);
    QTest::mouseClick(tabs->tab(static_cast<int>(MainTab::Scratch)), Qt::LeftButton);
    ASSERT_EQ(app().shell.top_page, MainTab::Scratch);
    canvas_ = w.scratch_page()->canvas();
  }
  void TearDown() override {
    if (shell_ && app().connected()) shell_->dispatch(Message::Disconnect{});
    shell_.reset();
    EndToEnd::TearDown();
  }

  const App& app() const { return shell_->app(); }
  bool node_known(std::uint8_t id) const {
    return std::any_of(app().dict.nodes.begin(), app().dict.nodes.end(), [&](const auto& n) { return n.node_id == id; });
  }
  const scratch::document::Workspace& workspace() const { return app().scratch.editor.workspace; }
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = shell_->window().findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void click(const char* name) {
    auto* w = find(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->isVisible()) << name;
    QTest::mouseClick(w, Qt::LeftButton);
  }
  /// A drive at `node` behind the simulated gateway, the port opened and the drive reported in;
  /// null (with a test failure) otherwise.
  std::shared_ptr<sim::drive::DriveRunner> connect_drive(std::uint8_t node) {
    auto drive = add_drive(node);
    EXPECT_TRUE(drive);
    if (!drive) return nullptr;
    shell_->dispatch(Message::Connect{path_});
    EXPECT_TRUE(app().connected());
    drive->start();
    if (!QTest::qWaitFor([&] { return node_known(node); }, 10000)) {
      ADD_FAILURE() << "node " << int(node) << " did not report in";
      return nullptr;
    }
    return drive;
  }
  /// The shell's file dialog once it is on screen, else null after 5 s.
  QFileDialog* shown_file_dialog() {
    QFileDialog* d = nullptr;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          for (auto* c : shell_->window().findChildren<QFileDialog*>())
            if (c->isVisible()) d = c;
          return d != nullptr;
        },
        5000));
    return d;
  }
  /// Waits for the shell's file dialog, picks `path` in it and accepts it.
  void answer_file_dialog(const std::filesystem::path& path, bool save) {
    QFileDialog* d = shown_file_dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    EXPECT_TRUE(d->isModal()) << "window-modal through open(), not exec()";
    d->selectFile(QString::fromStdString(path.string()));
    auto* box = d->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box);
    auto* ok = box->button(save ? QDialogButtonBox::Save : QDialogButtonBox::Open);
    ASSERT_TRUE(ok && ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
  }
  /// A press on the palette block, two moves and a release at `to` (canvas coordinates).
  void drag_from_palette(const scratch::layout::LaidOutBlock& b, QPoint to) {
    const QPoint from(static_cast<int>(b.rect.x + 6), static_cast<int>(b.rect.y + 6));
    QTest::mousePress(canvas_, Qt::LeftButton, {}, from);
    QTest::mouseMove(canvas_, (from + to) / 2);
    QTest::mouseMove(canvas_, to);
    QTest::mouseRelease(canvas_, Qt::LeftButton, {}, to);
  }
  /// The canvas point of a world point.
  QPoint screen(float x, float y) const {
    const auto& ed = app().scratch.editor;
    return {static_cast<int>(x * ed.zoom + ed.pan.x), static_cast<int>(y * ed.zoom + ed.pan.y)};
  }
  /// Drive 1 connected, selected, operational and enabled, Run enabled: controlword and mode on
  /// RPDO1, statusword and mode display on TPDO1; profile moves fast enough for the test's waits.
  void enable_drive(std::shared_ptr<sim::drive::DriveRunner>& drive, ui::RowButton* run) {
    drive = connect_drive(1);
    ASSERT_TRUE(drive);
    drive->with([](sim::drive::DriveSim& d) {
      map_drive_control_pdos(d);
      d.set_object(0x6081, 0, 600000);
      d.set_object(0x6083, 0, 4000000);
      d.set_object(0x6084, 0, 4000000);
      return 0;
    });
    shell_->dispatch(Message::SelectNode{NodeTarget::known(1)});
    QTest::qWait(1);
    EXPECT_FALSE(run->isEnabled()) << "pre-operational";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app().is_bus_busy(); }, 10000));
    shell_->dispatch(Message::SendNmt{NmtCommand::Start});
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->isEnabled(); }, 10000)) << "operational";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app().is_bus_busy(); }, 10000));
    for (auto [c, want] : {std::pair{drive::Cia402Command::Shutdown, drive::Cia402State::ReadyToSwitchOn},
                           std::pair{drive::Cia402Command::SwitchOn, drive::Cia402State::SwitchedOn},
                           std::pair{drive::Cia402Command::EnableOperation, drive::Cia402State::OperationEnabled}}) {
      shell_->dispatch(Message::SendControlword{c});
      ASSERT_TRUE(QTest::qWaitFor([&] { return app().drive_state_of(1) == want; }, 10000)) << display_name(c);
    }
  }
  /// Clicks into the block's number field, types `text` with key presses and commits it with Return.
  void type_into_field(scratch::document::BlockId block, const char* field, const char* text) {
    const auto laid = scratch::layout::find_laid_out(workspace(), block, std::nullopt, app().scratch.editor.known_nodes);
    ASSERT_TRUE(laid);
    const auto box = scratch::layout::field_rect(laid->segments, field);
    ASSERT_TRUE(box);
    QTest::mouseClick(canvas_, Qt::LeftButton, {}, screen(box->x + box->w / 2, box->y + box->h / 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app().scratch.editor.text_edit.has_value(); }, 2000));
    QTest::keyClicks(canvas_, text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app().scratch.editor.text_edit->text == text; }, 2000))
        << "the field shows what was typed: " << app().scratch.editor.text_edit->text;
    QTest::keyClick(canvas_, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app().scratch.editor.text_edit; }, 2000));
  }
  /// A text typed into a block field and the value the field then holds; none: refused.
  struct TypedCase {
    const char* typed;
    std::optional<double> stored;
  };
  /// Types each case into the field and checks what it holds and, for a refusal, the status line
  /// (`refusal` with %1 for the typed text).
  void expect_typed(scratch::document::BlockId block, const char* field, std::span<const TypedCase> cases,
                    const QString& refusal) {
    auto* status = find<QLabel>("status-line");
    ASSERT_TRUE(status);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed);
      const auto before = workspace().find_block(block)->fields.at(field);
      ASSERT_NO_FATAL_FAILURE(type_into_field(block, field, c.typed));
      EXPECT_EQ(workspace().find_block(block)->fields.at(field), c.stored.value_or(before));
      if (!c.stored) {
        EXPECT_EQ(status->text(), refusal.arg(QString::fromUtf8(c.typed)));
      }
    }
  }
  /// The block of `kind` with the lowest id.
  std::optional<scratch::document::BlockId> first_block(BlockKind kind) const {
    std::optional<scratch::document::BlockId> out;
    for (const auto& [id, b] : workspace().blocks())
      if (b.kind == kind && (!out || id < *out)) out = id;
    return out;
  }
  void clear_confirmed() {
    click("scratch-clear");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-confirm")->isVisible(); }, 2000));
    click("scratch-confirm-ok");
    ASSERT_TRUE(QTest::qWaitFor([&] { return workspace().blocks().empty(); }, 2000));
  }

  std::optional<ui::Shell> shell_;
  scratch::ScratchCanvas* canvas_ = nullptr;
};

TEST_F(ScratchEndToEndGui, ProgramBuiltWithTheMouseIsSavedClearedAndLoadedBack) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  auto* run = find<ui::RowButton>("scratch-run");
  ASSERT_TRUE(run);

  // Clear asks first: cancelled, the sample program stays.
  const auto sample_blocks = workspace().blocks().size();
  ASSERT_GT(sample_blocks, 0u);
  click("scratch-clear");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-confirm")->isVisible(); }, 2000));
  click("scratch-confirm-cancel");
  QTRY_VERIFY_WITH_TIMEOUT(!find("scratch-confirm")->isVisible(), 2000);
  EXPECT_EQ(workspace().blocks().size(), sample_blocks);
  clear_confirmed();
  EXPECT_FALSE(run->isEnabled()) << "empty workspace";

  // A hat and an "enable motor" dropped under it: one stack of two.
  const auto palette = scratch::layout::layout_palette();
  drag_from_palette(palette[0].blocks[0], {400, 120});
  ASSERT_EQ(workspace().stacks().size(), 1u);
  const auto hat = workspace().stacks()[0];
  drag_from_palette(palette[2].blocks[0], screen(hat.x + 6, hat.y + 48 + 6));
  ASSERT_EQ(workspace().stacks().size(), 1u);
  const auto* h = workspace().find_block(hat.root);
  ASSERT_TRUE(h && h->next);
  EXPECT_EQ(workspace().find_block(*h->next)->kind, BlockKind::MotorEnable);
  EXPECT_TRUE(app().scratch.modified);

  // Save: no file yet, so the dialog; the chosen name gets its ".json".
  const auto dir = root_ / "programs";
  std::filesystem::create_directories(dir);
  click("scratch-save");
  answer_file_dialog(dir / "prog", true);
  const auto saved = dir / "prog.json";
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(saved); }, 5000));
  QTRY_VERIFY_WITH_TIMEOUT(!app().scratch.modified, 2000);
  EXPECT_FALSE(std::filesystem::exists(dir / "prog.json.tmp"));
  const auto text = read_file(saved);
  EXPECT_EQ(text, scratch::document::to_pretty_json(workspace()).value());
  EXPECT_EQ(find<QLabel>("scratch-title")->text(), "prog.json");

  // Cleared, then loaded back through the open dialog (the cleared page asks before it).
  clear_confirmed();
  click("scratch-load");
  if (app().scratch.modified) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-confirm")->isVisible(); }, 2000));
    click("scratch-confirm-ok");
  }
  answer_file_dialog(saved, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !workspace().blocks().empty(); }, 5000));
  EXPECT_EQ(scratch::document::to_pretty_json(workspace()).value(), text);
  EXPECT_FALSE(app().scratch.modified);

  // A broken file keeps the workspace and shows the notice naming the file.
  const auto broken = dir / "broken.json";
  std::ofstream(broken) << "{ not a program";
  click("scratch-load");
  answer_file_dialog(broken, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-notice")->isVisible(); }, 5000));
  const auto notice = find<QLabel>("scratch-notice-text")->text().toStdString();
  EXPECT_EQ(notice.rfind("\"broken.json\" is not a recognizable SCRATCH script: ", 0), 0u) << notice;
  EXPECT_EQ(scratch::document::to_pretty_json(workspace()).value(), text);
  click("scratch-notice-close");
  QTRY_VERIFY_WITH_TIMEOUT(!find("scratch-notice")->isVisible(), 2000);
}

// What the window shows is what a fresh canvas draws of the same page, after each frame of a drag
// made with the mouse: the picture read back from the X server, not the canvas's own image, so a
// part of the window a frame left unpainted, or painted from an image kept between frames that
// no longer holds the page, shows up.
TEST_F(ScratchEndToEndGui, TheWindowShowsWhatAFreshCanvasDrawsThroughADragWithTheMouse) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  ASSERT_TRUE(QTest::qWaitFor([&] { return canvas_->gl_ready(); }, 10000));
  // Two stacks of a hat and two blocks.
  clear_confirmed();
  const auto palette = scratch::layout::layout_palette();
  drag_from_palette(palette[0].blocks[0], {300, 120});
  drag_from_palette(palette[0].blocks[0], {650, 120});
  ASSERT_EQ(workspace().stacks().size(), 2u);
  for (const auto& st : workspace().stacks()) {
    drag_from_palette(palette[2].blocks[0], screen(st.x + 6, st.y + 48 + 6));
    drag_from_palette(palette[2].blocks[0], screen(st.x + 6, st.y + 48 + 6));
  }
  const auto stacks = workspace().stacks();
  ASSERT_EQ(stacks.size(), 2u);
  const auto rect_of = [&](scratch::document::BlockId id) {
    const auto r = scratch::layout::find_laid_out(workspace(), id, std::nullopt, app().scratch.editor.known_nodes)->rect;
    const auto a = screen(r.x, r.y), b = screen(r.x + r.w, r.y + r.h);
    return QRect(a, b);
  };
  const auto second = workspace().find_block(stacks[0].root)->next;
  ASSERT_TRUE(second);
  auto& w = shell_->window();
  // A tooltip window over the canvas would stand in the read-back.
  struct NoToolTips : QObject {
    bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::ToolTip; }
  } no_tooltips;
  canvas_->installEventFilter(&no_tooltips);
  const auto shown = [&] {
    const QPoint at = canvas_->mapTo(&w, QPoint(0, 0));
    return w.screen()->grabWindow(w.winId(), at.x(), at.y(), canvas_->width(), canvas_->height()).toImage();
  };
  const auto fresh_frame = [&] {
    scratch::ScratchCanvas fresh([](Message) {});
    fresh.set_untiled(canvas_->untiled());
    fresh.resize(canvas_->size());
    fresh.move(0, w.frameGeometry().bottom() + 20);  // clear of the window read back
    fresh.render(app());
    fresh.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    return fresh.grab_frame();
  };
  QPoint at = rect_of(*second).center(), grab = at - rect_of(*second).topLeft();
  const QRect hat = rect_of(stacks[1].root);
  const QPoint under_hat = QPoint(hat.x() + 4, hat.bottom() + 5) + grab;
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const auto move = [&](QPoint to) {
    at = to;
    QTest::mouseMove(canvas_, to);
  };
  const Step steps[] = {
      {"the lower part of the first stack picked up", [&] {
         QTest::mousePress(canvas_, Qt::LeftButton, {}, at);
         move(at + QPoint(25, 10));
       }},
      {"moved on a little", [&] { move(at + QPoint(40, 30)); }},
      {"held under the second stack's hat", [&] {
         move(under_hat);
         EXPECT_TRUE(app().scratch.editor.snap_preview.has_value());
       }},
      {"nudged by a pixel", [&] { move(at + QPoint(1, 0)); }},
      {"dragged away over the empty canvas", [&] {
         move(QPoint(canvas_->width() - 150, canvas_->height() - 80));
         EXPECT_FALSE(app().scratch.editor.snap_preview.has_value());
       }},
      {"back under the hat", [&] { move(under_hat); }},
      {"dropped into the gap", [&] {
         QTest::mouseRelease(canvas_, Qt::LeftButton, {}, at);
         EXPECT_EQ(workspace().root_of(*second), std::optional(stacks[1].root));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto presented = app().scratch.frame_probe->calls.load();
    step.act();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app().scratch.frame_probe->calls.load() != presented; }, 5000))
        << "no frame drawn";
    QTest::qWait(50);  // the window's flush to the server
    const QImage got = shown();
    const QImage want = fresh_frame();
    ASSERT_FALSE(want.isNull());
    if (want.devicePixelRatio() != 1.0) GTEST_SKIP() << "the read-back assumes one pixel per unit";
    ASSERT_EQ(got.size(), want.size());
    int n = 0;
    QPoint first;
    for (int y = 0; y < want.height(); ++y)
      for (int x = 0; x < want.width(); ++x)
        if (qRgb(qRed(got.pixel(x, y)), qGreen(got.pixel(x, y)), qBlue(got.pixel(x, y))) !=
            qRgb(qRed(want.pixel(x, y)), qGreen(want.pixel(x, y)), qBlue(want.pixel(x, y))) && n++ == 0)
          first = QPoint(x, y);
    EXPECT_EQ(n, 0) << "pixels the window shows otherwise than a fresh canvas, first at " << first.x() << ","
                    << first.y();
  }
  canvas_->removeEventFilter(&no_tooltips);
}

// The file dialogs open where the user's files are: the documents folder (the home folder when
// there is none), never the working folder; after a save, where that program went.
TEST_F(ScratchEndToEndGui, FileDialogsOpenInTheDocumentsFolderThenWhereTheLastProgramWent) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  const auto home = root_ / "home";
  std::filesystem::create_directories(home);
  set_env("HOME", home.string());
  const auto open_dialog = [&](const char* button) {
    click(button);
    if (app().scratch.confirm) click("scratch-confirm-ok");
    return shown_file_dialog();
  };
  // The dialog deletes itself once closed.
  const auto dismiss = [](QFileDialog* dialog) {
    QPointer<QFileDialog> guard(dialog);
    dialog->reject();
    QTRY_VERIFY_WITH_TIMEOUT(!guard || !guard->isVisible(), 2000);
  };
  const auto canonical = [](const QString& p) {
    return std::filesystem::weakly_canonical(p.toStdString());
  };

  auto* d = open_dialog("scratch-load");
  ASSERT_TRUE(d);
  EXPECT_EQ(canonical(d->directory().absolutePath()), std::filesystem::weakly_canonical(home));
  dismiss(d);

  std::filesystem::create_directories(home / "Documents");
  d = open_dialog("scratch-load");
  ASSERT_TRUE(d);
  EXPECT_EQ(canonical(d->directory().absolutePath()), std::filesystem::weakly_canonical(home / "Documents"));
  dismiss(d);

  const auto dir = root_ / "programs";
  std::filesystem::create_directories(dir);
  click("scratch-save");
  answer_file_dialog(dir / "prog.json", true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(dir / "prog.json"); }, 5000));
  d = open_dialog("scratch-load");
  ASSERT_TRUE(d);
  EXPECT_EQ(canonical(d->directory().absolutePath()), std::filesystem::weakly_canonical(dir));
  dismiss(d);
}

// Saving over a program keeps the file as private as its owner made it, and a save that cannot
// land tells the user why on the status line, not only that it failed.
TEST_F(ScratchEndToEndGui, SavingOverAProgramKeepsItsModeAndAFailureSaysWhy) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  const auto dir = root_ / "programs";
  std::filesystem::create_directories(dir);
  const auto file = dir / "private.json";
  std::ofstream(file) << scratch::document::kSampleDocument;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  click("scratch-load");
  if (app().scratch.modified) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-confirm")->isVisible(); }, 2000));
    click("scratch-confirm-ok");
  }
  answer_file_dialog(file, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app().scratch.file_path == file; }, 5000));
  clear_confirmed();

  click("scratch-save");  // the page knows its file: no dialog
  QTRY_VERIFY_WITH_TIMEOUT(!app().scratch.modified, 5000);
  EXPECT_EQ(read_file(file), scratch::document::to_pretty_json(workspace()).value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left beside the program";

  // The name now belongs to a folder: the new file cannot be renamed over it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "inside");
  drag_from_palette(scratch::layout::layout_palette()[0].blocks[0], {400, 120});
  ASSERT_TRUE(app().scratch.modified);
  click("scratch-save");
  auto* line = find<QLabel>("status-line");
  ASSERT_TRUE(line);
  QTRY_VERIFY_WITH_TIMEOUT(line->text().startsWith("Save failed: "), 5000);
  EXPECT_TRUE(line->text().contains("Is a directory")) << line->text().toStdString();
  EXPECT_TRUE(line->text().contains(QString::fromStdString(file.string()))) << line->text().toStdString();
  EXPECT_TRUE(app().scratch.modified);
}

TEST_F(ScratchEndToEndGui, RunFollowsTheDriveAndTheSampleProgramMovesItUntilStop) {
  auto* run = find<ui::RowButton>("scratch-run");
  ASSERT_TRUE(run);
  ASSERT_FALSE(workspace().blocks().empty()) << "the built-in sample program";
  EXPECT_FALSE(run->isEnabled()) << "not connected";

  std::shared_ptr<sim::drive::DriveRunner> drive;
  ASSERT_NO_FATAL_FAILURE(enable_drive(drive, run));

  // Run: the sample homes the drive, then moves it to 150000 and back to 50000, for ever.
  const auto start = drive->state().position;
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_TRUE(app().scratch.running());
  QTRY_COMPARE_WITH_TIMEOUT(run->text_label()->text(), QStringLiteral("Stop"), 2000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(drive->state().position - start) > 10000; }, 20000))
      << "the drive stays at " << start;
  // The second set-point goes once the first move has ended at its target.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !log_with("= 50000 node 1").empty(); }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return drive->state().velocity != 0; }, 20000)) << "moving on";

  // The gateway reports its TX FIFO full: a profile move streams no set-points, so the monitor
  // claims none lost (it counts set-points sent into a full FIFO, not the reports).
  const auto monitor_says = [&](const QString& part) {
    for (auto* l : shell_->window().findChildren<QLabel*>())
      if (l->objectName().startsWith("scratch-monitor-line-") && l->isVisible() && l->text().contains(part))
        return true;
    return false;
  };
  gw_.set_tx_fifo_level(128);
  EXPECT_FALSE(QTest::qWaitFor([&] { return monitor_says("TX FIFO"); }, 1000));
  gw_.set_tx_fifo_level(0);

  // Stop: the drive is halted and comes to rest.
  QTest::mouseClick(run, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!app().scratch.running(), 2000);
  QTRY_COMPARE_WITH_TIMEOUT(run->text_label()->text(), QStringLiteral("Run"), 2000);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const auto st = drive->state();
        return (st.controlword & 0x0100) != 0 && st.velocity == 0;
      },
      10000))
      << "controlword 0x" << std::hex << drive->state().controlword << std::dec << ", velocity "
      << drive->state().velocity;
  EXPECT_EQ(drive->state().emergencies, 0u);
  // The window says the run stopped and which way its halt went.
  auto* status = find<QLabel>("status-line");
  ASSERT_TRUE(status);
  const QString by_rpdo = QStringLiteral("Stopped · halt 0x%1 → drive 1 by RPDO")
                              .arg(QString::number(drive->state().controlword, 16).rightJustified(4, '0').toUpper());
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == by_rpdo; }, 5000)) << status->text().toStdString();
  EXPECT_TRUE(monitor_says(by_rpdo));

  // Run again with the control RPDO switched off from the sidebar: Stop's halt goes by SDO, and
  // the window says so.
  QTest::mouseClick(run, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drive->state().velocity != 0; }, 20000)) << "moving again";
  std::size_t row = 0;
  while (row < app().dict.od_entries.size() && !(app().dict.od_entries[row].index == 0x1400 && app().dict.od_entries[row].sub_index == 1)) ++row;
  ASSERT_LT(row, app().dict.od_entries.size());
  shell_->dispatch(Message::ValueEditorTextChanged{"0x80000201", row});
  shell_->dispatch(Message::WriteOdValue{row});
  ASSERT_TRUE(QTest::qWaitFor([&] { return drive->with([](sim::drive::DriveSim& d) { return d.object_u32(0x1400, 1).value_or(0); }) == 0x80000201u; }, 10000));
  QTest::mouseClick(run, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!app().scratch.running(), 2000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text().startsWith("Stopped · halt 0x") && status->text().contains("→ drive 1 by SDO ("); }, 5000))
      << status->text().toStdString();
  EXPECT_TRUE(monitor_says("→ drive 1 by SDO ("));
  EXPECT_TRUE(QTest::qWaitFor([&] { return (drive->state().controlword & 0x0100) != 0 && drive->state().velocity == 0; }, 10000))
      << "the SDO halt reached the drive";
}

// A refused Run says why in the window: on the status line, on the page's monitor, and in the
// tooltip of the block the preflight marked (the pointer resting on it, as a user's would).
TEST_F(ScratchEndToEndGui, ARefusedRunSaysWhyAndTheMarkedBlocksTooltipNamesItsProblem) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  auto* run = find<ui::RowButton>("scratch-run");
  ASSERT_TRUE(run);
  auto drive = connect_drive(1);
  ASSERT_TRUE(drive);
  shell_->dispatch(Message::SelectNode{NodeTarget::known(1)});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app().is_bus_busy(); }, 10000));
  shell_->dispatch(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(QTest::qWaitFor([&] { return run->isEnabled(); }, 10000)) << "operational";

  // "set target" aimed at the statusword, which the drive only reports.
  const auto file = root_ / "readonly.json";
  std::ofstream(file) << R"json({"version": 2, "stacks": [{"x": 40.0, "y": 40.0, "blocks": [
    {"kind": "event_whenflagclicked", "fields": {"node": 1}},
    {"kind": "motion_set_target", "fields": {"target": 24641, "value": 5}}]}]})json";
  click("scratch-load");
  if (app().scratch.modified) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("scratch-confirm")->isVisible(); }, 2000));
    click("scratch-confirm-ok");
  }
  answer_file_dialog(file, false);
  QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("scratch-title")->text(), QStringLiteral("readonly.json"), 5000);
  std::optional<scratch::document::BlockId> target;
  for (const auto& [id, b] : workspace().blocks())
    if (b.kind == BlockKind::MotionSetTarget) target = id;
  ASSERT_TRUE(target);

  const QString problem = QStringLiteral("target object is read-only (0x6041)");
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_FALSE(app().scratch.running());
  auto* status = find<QLabel>("status-line");
  ASSERT_TRUE(status);
  QTRY_COMPARE_WITH_TIMEOUT(status->text(), "Run refused: " + problem, 2000);
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        for (auto* l : shell_->window().findChildren<QLabel*>())
          if (l->objectName().startsWith("scratch-monitor-line-") && l->isVisible() && l->text().contains(problem))
            return true;
        return false;
      }(),
      2000);

  // The pointer rests on the marked block, left of its fields: the tooltip names the problem.
  const auto laid = scratch::layout::find_laid_out(workspace(), *target, std::nullopt, app().scratch.editor.known_nodes);
  ASSERT_TRUE(laid);
  const QPoint on_block = screen(laid->rect.x + 6, laid->rect.y + laid->header_height / 2);
  QTest::mouseMove(canvas_, on_block - QPoint(20, 0));
  QTest::mouseMove(canvas_, on_block);
  // A synthesized move wakes no tooltip timer under Xvfb: the event the resting pointer brings.
  QHelpEvent rest(QEvent::ToolTip, on_block, canvas_->mapToGlobal(on_block));
  QApplication::sendEvent(canvas_, &rest);
  QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
  EXPECT_EQ(QToolTip::text(), problem);
}

// A block field takes the whole typed text or refuses it, saying so on the status line: 12a3 is
// refused, not stored as 123.
TEST_F(ScratchEndToEndGui, BlockFieldsTakeTheWholeTextOrRefuseIt) {
  const auto wait = first_block(BlockKind::ControlWait);
  ASSERT_TRUE(wait) << "the sample program has a wait block";
  const TypedCase cases[] = {{"12a3", {}}, {"2.5.1", {}}, {" 1 2", {}}, {"abc", {}}, {"0x10", {}},
                             {"2.5", 2.5},  {"1e1", 10.0},   {"-0.5", -0.5}};
  expect_typed(*wait, "secs", cases, QStringLiteral("Invalid wait input: '%1'"));
}

// Block numbers above 16,777,216 were refused with "Invalid to input" and no reason, and a file
// holding 16777217 loaded as 16777216: a target position takes every INTEGER32 as typed, refuses
// the rest naming the range, and what it took goes through a file and reaches the drive.
TEST_F(ScratchEndToEndGui, ATargetPositionTakesEveryIntegerOfItsTypeThroughAFileToTheDrive) {
  ASSERT_TRUE(canvas_) << "the block canvas needs the xcb platform with OpenGL";
  const auto target = first_block(BlockKind::MotionSetTarget);
  ASSERT_TRUE(target) << "the sample program moves to a target position";
  ASSERT_EQ(workspace().find_block(*target)->fields.at("target"), 0x607A);
  const TypedCase cases[] = {{"16777217", 16777217},       {"2147483647", 2147483647}, {"2147483648", {}},
                             {"-2147483648", -2147483648.0}, {"-2147483649", {}},       {"1e3", {}},
                             {"2.5", {}},                   {"16777217", 16777217}};
  expect_typed(*target, "value", cases,
               QStringLiteral("Invalid to input: '%1' (an integer from -2147483648 to 2147483647)"));

  // Saved, cleared and loaded back: the file holds the integer as typed.
  const auto saved = root_ / "big-target.json";
  click("scratch-save");
  answer_file_dialog(saved, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(saved) && !app().scratch.modified; }, 5000));
  EXPECT_NE(read_file(saved).find("\"value\": 16777217\n"), std::string::npos) << read_file(saved);
  clear_confirmed();
  click("scratch-load");
  if (app().scratch.confirm) click("scratch-confirm-ok");
  answer_file_dialog(saved, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first_block(BlockKind::MotionSetTarget).has_value(); }, 5000));
  EXPECT_EQ(workspace().find_block(*first_block(BlockKind::MotionSetTarget))->fields.at("value"), 16777217);

  // Run: after homing, the first move's set-point reaches the drive whole.
  auto* run = find<ui::RowButton>("scratch-run");
  ASSERT_TRUE(run);
  std::shared_ptr<sim::drive::DriveRunner> drive;
  ASSERT_NO_FATAL_FAILURE(enable_drive(drive, run));
  QTest::mouseClick(run, Qt::LeftButton);
  ASSERT_TRUE(app().scratch.running());
  const auto drive_target = [&] {
    return drive->with([](sim::drive::DriveSim& d) {
      return static_cast<std::int32_t>(d.object_u32(0x607A, 0).value_or(0));
    });
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return drive_target() == 16777217; }, 30000)) << "0x607A = " << drive_target();
  QTest::mouseClick(run, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!app().scratch.running(), 2000);
}

}  // namespace
