// The block canvas in the real main window on the test run's X server (GL 3.3 on llvmpipe): the
// frame and renderer diagnostics, read-backs of the drawn colours in both shape-renderer modes,
// and palette drags with QTest that add blocks to the workspace.

#include "ui/main_window.hpp"

#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <unistd.h>

#include "../support/temp_home.hpp"
#include "gui_support.hpp"
#include "scratch/gpu/scene.hpp"
#include "scratch/scratch_canvas_view.hpp"
#include "scratch/scratch_view.hpp"
#include "theme/theme.hpp"
#include "ui/kit.hpp"

namespace {

using scratch::ScratchCanvas;

/// Standard error into a file while alive.
struct CaptureStderr {
  std::string path = testing::TempDir() + "scratch_canvas_stderr.txt";
  int saved = -1;
  CaptureStderr() {
    std::fflush(stderr);
    saved = ::dup(2);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

class ScratchCanvasGui : public TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    // Read once per process, at the first frame.
    ::setenv("SCRATCH_FRAME_DEBUG", "1", 1);
    ::setenv("SCRATCH_SDF_DEBUG", "1", 1);
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    app.shell.top_page = MainTab::Scratch;
    window = std::make_unique<ui::MainWindow>([this](Message m) {
      if (auto* s = m.get_if<Message::Scratch>()) app.scratch.update(s->message);
      if (m.get_if<Message::ToggleLanguage>()) (void)app.update(std::move(m));
      window->render(app);
    });
    window->resize(1256, 691);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    canvas = window->scratch_page()->canvas();
    for (int i = 0; i < 50 && !canvas->gl_ready(); ++i) QTest::qWait(20);
  }
  QImage frame() {
    window->render(app);
    canvas->repaint();
    return canvas->grab_frame();
  }
  /// A screen point of the canvas inside the first laid-out block with this id.
  QPoint inside(scratch::document::BlockId id) {
    const auto b = scratch::layout::find_laid_out(app.scratch.editor.workspace, id, std::nullopt, {});
    const auto& ed = app.scratch.editor;
    return {static_cast<int>((b->rect.x + b->rect.w - 8) * ed.zoom + ed.pan.x),
            static_cast<int>((b->rect.y + b->rect.h / 2) * ed.zoom + ed.pan.y)};
  }

  /// A pixel to read back and the colour it should have.
  struct Probe {
    int x, y;
    theme::Color want;
    const char* what;
  };
  /// Draws a frame in each shape-renderer mode and checks the probes (at one pixel per unit).
  void expect_probes(std::span<const Probe> probes, int tol) {
    for (const bool untiled : {true, false}) {
      SCOPED_TRACE(untiled ? "untiled" : "tiled");
      canvas->set_untiled(untiled);
      const QImage img = frame();
      ASSERT_FALSE(img.isNull());
      if (img.devicePixelRatio() != 1.0) GTEST_SKIP() << "the probes assume one pixel per unit";
      for (const auto& p : probes) {
        const QColor got = img.pixelColor(p.x, p.y);
        EXPECT_TRUE(gui_test::near(got, p.want, tol)) << p.what << " at " << p.x << "," << p.y << ": "
                                                      << gui_test::describe(got) << " want " << gui_test::describe(p.want);
      }
    }
  }

  App app;
  std::unique_ptr<ui::MainWindow> window;
  ScratchCanvas* canvas = nullptr;
};

TEST_F(ScratchCanvasGui, FrameAndRendererDiagnosticsReachStandardError) {
  ASSERT_TRUE(canvas->gl_ready()) << "no GL 3.3 context on this display";
  CaptureStderr cap;
  frame();
  const std::string err = cap.finish();
  EXPECT_NE(err.find("[frame]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[sdfstats] entries="), std::string::npos) << err;
}

TEST_F(ScratchCanvasGui, ReadBackShowsBackgroundAndBlockFillInBothModes) {
  ASSERT_TRUE(canvas->gl_ready());
  const auto& ws = app.scratch.editor.workspace;
  const auto hat = ws.stacks().at(0).root;  // the sample program's hat (event colour)
  const auto fill = scratch::gpu::scene::category_fill(scratch::document::BlockCategory::Event);
  const theme::Color want_fill{fill.r, fill.g, fill.b, 1};
  for (const bool untiled : {true, false}) {
    SCOPED_TRACE(untiled ? "untiled" : "tiled");
    canvas->set_untiled(untiled);
    const QImage img = frame();
    ASSERT_FALSE(img.isNull());
    const double dpr = img.devicePixelRatio();
    const auto at = [&](QPoint p) { return img.pixelColor(static_cast<int>(p.x() * dpr), static_cast<int>(p.y() * dpr)); };
    // Far right and low, in the middle of a 40-unit grid cell: no block, no grid line.
    const auto& ed = app.scratch.editor;
    const auto mid = [](float screen, float pan) { return static_cast<int>(std::floor((screen - pan) / 40) * 40 + 20 + pan); };
    const QColor bg = at({mid(static_cast<float>(canvas->width() - 45), ed.pan.x),
                          mid(static_cast<float>(canvas->height() - 45), ed.pan.y)});
    EXPECT_TRUE(gui_test::near(bg, theme::Color::rgb(238, 234, 225), 6)) << gui_test::describe(bg);
    const QColor block = at(inside(hat));
    EXPECT_TRUE(gui_test::near(block, want_fill, 6)) << gui_test::describe(block) << " want "
                                                     << gui_test::describe(want_fill);
  }
}

TEST_F(ScratchCanvasGui, DraggingAPaletteBlockAddsItAtTheDropPointOrUnderAHat) {
  auto& ed = app.scratch.editor;
  ed.set_workspace(scratch::document::Workspace{});
  const auto& palette = scratch::layout::layout_palette();
  const auto& enable = palette[2].blocks[0];  // "enable motor"
  const QPoint grab(static_cast<int>(enable.rect.x + 6), static_cast<int>(enable.rect.y + 6));
  const auto drag = [&](QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, from);
    QTest::mouseMove(canvas, (from + to) / 2);
    QTest::mouseMove(canvas, to);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
  };
  drag(grab, {700, 400});
  ASSERT_EQ(ed.workspace.stacks().size(), 1u);
  const auto s = ed.workspace.stacks()[0];
  EXPECT_EQ(ed.workspace.find_block(s.root)->kind, scratch::document::BlockKind::MotorEnable);
  // The block's top-left keeps the grab offset (palette scale 0.8 at zoom 1).
  EXPECT_NEAR(s.x, 700 - 200 - (grab.x() - enable.rect.x), 1.0);
  EXPECT_NEAR(s.y, 400 - (grab.y() - enable.rect.y), 1.0);

  // A hat from the palette, then the block dropped right under it links there.
  const auto& hat = palette[0].blocks[0];
  drag({static_cast<int>(hat.rect.x + 6), static_cast<int>(hat.rect.y + 6)}, {300, 100});
  ASSERT_EQ(ed.workspace.stacks().size(), 2u);
  const auto hat_stack = ed.workspace.stacks()[1];
  const QPoint under(static_cast<int>(200 + hat_stack.x + 6), static_cast<int>(hat_stack.y + 48 + 6));
  drag(grab, under);
  const auto* h = ed.workspace.find_block(hat_stack.root);
  ASSERT_TRUE(h->next);
  EXPECT_EQ(ed.workspace.find_block(*h->next)->kind, scratch::document::BlockKind::MotorEnable);
  EXPECT_EQ(ed.workspace.stacks().size(), 2u);
}

}  // namespace

namespace {

TEST_F(ScratchCanvasGui, TextRunsGrowWithTheLargestSceneAndNeverShrink) {
  ASSERT_TRUE(canvas->gl_ready());
  auto& ed = app.scratch.editor;
  ed.set_workspace(scratch::document::Workspace{});
  frame();
  EXPECT_GE(canvas->text_renderer_count(), 2u) << "the ghost's and the palette's at least";
  scratch::document::Workspace ws;
  for (int i = 0; i < 3; ++i) ws.add_stack(ws.spawn_block(scratch::document::BlockKind::MotionStart), 40, 40 + 60.0f * i);
  ed.set_workspace(std::move(ws));
  frame();
  EXPECT_EQ(canvas->text_renderer_count(), 5u) << "one more per stack";
  ed.set_workspace(scratch::document::Workspace{});
  frame();
  EXPECT_EQ(canvas->text_renderer_count(), 5u);
}

}  // namespace

namespace {

using scratch::document::BlockKind;

/// The colour of a palette entry, for comparing read-backs.
theme::Color entry_color(std::size_t i) { return theme::palette().entry(i); }

/// b over a at coverage t.
theme::Color mix(const scratch::gpu::scene::Rgba& a, const scratch::gpu::scene::Rgba& b, float t) {
  return {a.r * (1 - t) + b.r * t, a.g * (1 - t) + b.g * t, a.b * (1 - t) + b.b * t, 1};
}

TEST_F(ScratchCanvasGui, GridLinesAndTheirCrossingsCarryTheirLevelsTint) {
  ASSERT_TRUE(canvas->gl_ready());
  auto& ed = app.scratch.editor;
  ed.set_workspace(scratch::document::Workspace{});
  // Half-pixel pan: the lines (1 px minor, 1.5 px major at zoom 1) centre on pixel centres.
  ed.pan = {200.5f, 0.5f};
  const auto bg = entry_color(0), minor = entry_color(8), major = entry_color(9);
  const Probe probes[] = {
      {220, 20, bg, "inside a cell"},
      {241, 20, bg, "beside a minor column"},
      {240, 20, minor, "minor column"},
      {220, 40, minor, "minor row"},
      {240, 40, minor, "minor crossing"},
      {242, 40, minor, "minor row beside the crossing"},
      {243, 40, minor, "minor row past the column's band"},
      {400, 20, major, "major column"},
      {220, 200, major, "major row"},
      {400, 200, major, "major crossing"},
  };
  expect_probes(probes, 4);
}

TEST_F(ScratchCanvasGui, BlockOutlineLiesOverItsFillAndFieldsStayWhite) {
  ASSERT_TRUE(canvas->gl_ready());
  auto& ed = app.scratch.editor;
  scratch::document::Workspace ws;
  const auto id = ws.spawn_block(BlockKind::MotionSetTarget);
  ws.add_stack(id, 50, 50);  // edges off the grid lines
  ed.set_workspace(std::move(ws));
  const auto b = scratch::layout::find_laid_out(ed.workspace, id, std::nullopt, {});
  ASSERT_TRUE(b);
  const auto* field = [&]() -> const scratch::layout::LaidOutSegment::Field* {
    for (const auto& s : b->segments)
      if (const auto* f = s.field()) return f;
    return nullptr;
  }();
  ASSERT_TRUE(field) << "the block has a value field";
  const auto cat = scratch::document::spec(BlockKind::MotionSetTarget).category;
  const auto fill = scratch::gpu::scene::category_fill(cat), outline = scratch::gpu::scene::category_outline(cat);
  const auto bg = scratch::gpu::scene::Rgba{238 / 255.0f, 234 / 255.0f, 225 / 255.0f, 1};
  const int left = static_cast<int>(b->rect.x + ed.pan.x), mid = static_cast<int>(b->rect.y + 20 + ed.pan.y);
  // The 1.5-unit stroke centred on the edge covers 3/4 of the pixels on either side of it.
  const Probe probes[] = {
      {left - 1, mid, mix(bg, outline, 0.75f), "outline over the background"},
      {left, mid, mix(fill, outline, 0.75f), "outline over the fill"},
      {left + 5, mid, mix(fill, outline, 0), "fill"},
      {static_cast<int>(field->rect.x + ed.pan.x) + 3, static_cast<int>(field->rect.y + field->rect.h / 2 + ed.pan.y),
       theme::Color::rgb(255, 255, 255), "field"},
  };
  expect_probes(probes, 6);
}

/// Pixels of two read-backs that differ by more than `tol` in a channel, and the first of them.
std::pair<int, QPoint> differing(const QImage& a, const QImage& b, int tol = 2) {
  int n = 0;
  QPoint first(-1, -1);
  for (int y = 0; y < std::min(a.height(), b.height()); ++y)
    for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      if (std::abs(p.red() - q.red()) > tol || std::abs(p.green() - q.green()) > tol || std::abs(p.blue() - q.blue()) > tol) {
        if (n++ == 0) first = {x, y};
      }
    }
  return {n, first};
}

TEST_F(ScratchCanvasGui, FramesStartedFromTheLastImageEqualAFreshCanvasFrame) {
  ASSERT_TRUE(canvas->gl_ready());
  auto& ed = app.scratch.editor;
  std::vector<scratch::document::BlockId> heads, targets;
  const auto pan = ed.pan;
  // Each mode starts from the same three stacks.
  const auto start = [&] {
    scratch::document::Workspace ws;
    heads.clear();
    targets.clear();
    for (int s = 0; s < 3; ++s) {
      auto prev = ws.spawn_block(BlockKind::EventWhenFlagClicked);
      ws.add_stack(prev, 40 + 260.0f * s, 40);
      heads.push_back(prev);
      for (const auto k : {BlockKind::MotionSetTarget, BlockKind::MotionStart}) {
        const auto id = ws.spawn_block(k);
        ws.insert_after(prev, id);
        if (k == BlockKind::MotionSetTarget) targets.push_back(id);
        prev = id;
      }
    }
    ed.set_workspace(std::move(ws));
    ed.pan = pan;
  };
  const auto fresh_frame = [&] {
    ScratchCanvas fresh([](Message) {});
    fresh.set_untiled(canvas->untiled());
    fresh.resize(canvas->size());
    fresh.render(app);
    fresh.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    return fresh.grab_frame();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  QPoint at, grab;  // the pointer during the drag, and where it holds the ghost
  const auto on_screen = [&](scratch::document::BlockId id) {
    const auto r = scratch::layout::find_laid_out(ed.workspace, id, std::nullopt, {})->rect;
    return QRect(static_cast<int>(r.x * ed.zoom + ed.pan.x), static_cast<int>(r.y * ed.zoom + ed.pan.y),
                 static_cast<int>(r.w * ed.zoom), static_cast<int>(r.h * ed.zoom));
  };
  const auto move = [&](QPoint to) {
    at = to;
    QTest::mouseMove(canvas, to);
  };
  const Step steps[] = {
      {"unchanged", [] {}},
      {"a block selected", [&] { ed.selection = heads[1]; }},
      {"another block selected", [&] { ed.selection = heads[2]; }},
      // Same width, so only the first stack's text op changes.
      {"a value changed", [&] { ed.workspace.block_mut(targets[0])->fields["value"] += 400; }},
      {"a block added to the second stack", [&] { ed.workspace.insert_after(heads[1], ed.workspace.spawn_block(BlockKind::MotorEnable)); }},
      // The ghost's old and new places, the snap preview and the gap it opens, over other stacks.
      {"the lower part of the first stack picked up", [&] {
         at = inside(targets[0]);
         grab = at - on_screen(targets[0]).topLeft();
         QTest::mousePress(canvas, Qt::LeftButton, {}, at);
         move(at + QPoint(30, 12));
       }},
      {"the ghost held under the second stack's hat", [&] {
         const QRect hat = on_screen(heads[1]);
         move(QPoint(hat.x() + 4, hat.y() + hat.height() + 4) + grab);
         EXPECT_TRUE(ed.snap_preview.has_value());
       }},
      {"the ghost dragged on to the right", [&] { move(at + QPoint(190, 9)); }},
      // The ghost's own image, kept while it moves, must follow what it is drawn from.
      {"the ghost nudged by a pixel", [&] { move(at + QPoint(1, 0)); }},
      {"the held ghost in the dark theme", [] { settings::set_theme_mode(ThemeMode::Dark); }},
      {"the held ghost moved in the light theme", [&] {
         settings::set_theme_mode(ThemeMode::Light);
         move(at + QPoint(-37, 21));
       }},
      // The blocks a gap moves are drawn through images kept between frames: each must follow
      // its block when the gap closes and opens again, and when a block's shapes change under it.
      {"the ghost back under the second stack's hat", [&] {
         const QRect hat = on_screen(heads[1]);
         move(QPoint(hat.x() + 4, hat.y() + hat.height() + 4) + grab);
         EXPECT_TRUE(ed.snap_preview.has_value());
       }},
      {"a field below the open gap widened", [&] { ed.workspace.block_mut(targets[1])->fields["value"] = 123456789; }},
      // The snap preview's place is drawn through an image of its own too: moved straight from
      // one stack to another, it must leave nothing at the place it left.
      {"the ghost moved on under the third stack's hat", [&] {
         const auto was = ed.snap_preview;
         ASSERT_TRUE(was.has_value());
         const QRect hat = on_screen(heads[2]);
         move(QPoint(hat.x() + 4, hat.y() + hat.height() + 4) + grab);
         ASSERT_TRUE(ed.snap_preview.has_value());
         EXPECT_NE(ed.snap_preview->candidate, was->candidate);
       }},
      {"the ghost back under the second stack's hat again", [&] {
         const QRect hat = on_screen(heads[1]);
         move(QPoint(hat.x() + 4, hat.y() + hat.height() + 4) + grab);
         EXPECT_TRUE(ed.snap_preview.has_value());
       }},
      {"the gap closed again", [&] {
         move(QPoint(canvas->width() - 120, canvas->height() - 40));
         EXPECT_FALSE(ed.snap_preview.has_value());
       }},
      {"the ghost dropped", [&] { QTest::mouseRelease(canvas, Qt::LeftButton, {}, at); }},
      {"the dropped blocks picked up again and dropped into the gap under the second stack's hat", [&] {
         at = inside(targets[0]);
         grab = at - on_screen(targets[0]).topLeft();
         QTest::mousePress(canvas, Qt::LeftButton, {}, at);
         move(at + QPoint(-30, -12));
         const QRect hat = on_screen(heads[1]);
         move(QPoint(hat.x() + 4, hat.y() + hat.height() + 4) + grab);
         EXPECT_TRUE(ed.snap_preview.has_value());
         QTest::mouseRelease(canvas, Qt::LeftButton, {}, at);
         EXPECT_EQ(ed.workspace.root_of(targets[0]), std::optional(heads[1]));
       }},
      {"the last stack's head removed", [&] { ed.workspace.remove_chain(heads[2]); ed.selection.reset(); }},
      {"the view panned", [&] { ed.pan = {ed.pan.x + 13, ed.pan.y + 7}; }},
      {"the dark theme", [] { settings::set_theme_mode(ThemeMode::Dark); }},
  };
  // On the raster path a frame repaints only the part of the window it changed: the region its
  // own repaint covered must hold every pixel in which it differs from the frame before.
  const bool raster = canvas->path() == ScratchCanvas::Path::Raster;
  struct PaintRegions : QObject {
    QRegion region;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } painted;
  canvas->installEventFilter(&painted);
  QImage before;
  std::size_t reusing = 0;
  for (const bool untiled : {true, false}) {
    canvas->set_untiled(untiled);
    settings::set_theme_mode(ThemeMode::Light);
    start();
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.what) + (untiled ? " (untiled)" : " (tiled)"));
      const auto presented = app.scratch.frame_probe->calls.load();
      painted.region = {};
      step.change();
      window->render(app);
      const bool new_frame =
          raster && QTest::qWaitFor([&] { return app.scratch.frame_probe->calls.load() != presented; }, 2000);
      const QRegion repainted = painted.region;
      const QImage got = frame();
      const auto reused = canvas->reused_ops();
      reusing += reused > 0;
      const QImage want = fresh_frame();
      ASSERT_EQ(got.size(), want.size());
      const auto [n, first] = differing(got, want);
      EXPECT_EQ(n, 0) << "first at " << first.x() << "," << first.y() << " after " << reused << " reused ops";
      if (new_frame && !before.isNull() && want.devicePixelRatio() == 1.0) {
        int outside = 0;
        for (int y = 0; y < want.height(); ++y)
          for (int x = 0; x < want.width(); ++x)
            outside += want.pixel(x, y) != before.pixel(x, y) && !repainted.contains(QPoint(x, y));
        EXPECT_EQ(outside, 0) << "changed pixels the frame's repaint left as they were";
      }
      before = want;
    }
  }
  canvas->removeEventFilter(&painted);
  EXPECT_GT(reusing, 0u) << "no frame started from an earlier image";
}

// Untiled, each block's image lies on the nearest whole pixel: at a zoom that puts the blocks' edges
// between pixels, the blocks of a stack must still meet, with no row of the background showing
// where one block ends and the next begins.
TEST_F(ScratchCanvasGui, TheBlocksOfAStackMeetAtAnyZoom) {
  ASSERT_TRUE(canvas->gl_ready());
  auto& ed = app.scratch.editor;
  scratch::document::Workspace ws;
  auto prev = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(prev, 37, 41);
  for (int i = 0; i < 6; ++i) {
    const auto id = ws.spawn_block(i % 2 ? BlockKind::MotionStart : BlockKind::MotorEnable);
    ws.insert_after(prev, id);
    prev = id;
  }
  ed.set_workspace(std::move(ws));
  const auto blocks = scratch::layout::layout_stacks(ed.workspace, std::nullopt, {});
  ASSERT_EQ(blocks.size(), 7u);
  constexpr int bg[3] = {238, 234, 225};
  for (const bool untiled : {true, false}) {
    canvas->set_untiled(untiled);
    for (const float zoom : {0.8f, 0.9f, 1.1f, 1.25f, 1.37f}) {
      SCOPED_TRACE(std::string(untiled ? "untiled" : "tiled") + " at zoom " + std::to_string(zoom));
      ed.zoom = zoom;
      const QImage img = frame();
      ASSERT_FALSE(img.isNull());
      if (img.devicePixelRatio() != 1.0) GTEST_SKIP() << "the rows assume one pixel per unit";
      for (std::size_t k = 1; k < blocks.size(); ++k) {
        // Right of the tab and the notch, left of the fields' end.
        const int x = static_cast<int>((blocks[k].rect.x + 60) * zoom + ed.pan.x);
        const int y = static_cast<int>(std::floor(blocks[k].rect.y * zoom + ed.pan.y));
        for (int row = y - 1; row <= y + 1; ++row) {
          const QColor got = img.pixelColor(x, row);
          const int off = std::abs(got.red() - bg[0]) + std::abs(got.green() - bg[1]) + std::abs(got.blue() - bg[2]);
          EXPECT_GT(off, 60) << "the background at " << x << "," << row << " between blocks " << k - 1 << " and " << k
                             << ": " << gui_test::describe(got);
        }
      }
    }
  }
}

// Blocks first drawn in Chinese, then the language button clicked: the canvas shows them in
// English as a canvas made afresh does ("当 运行 被点击" stayed in the English window).
TEST_F(ScratchCanvasGui, TheBlocksFollowTheLanguageSwitch) {
  ASSERT_TRUE(canvas->gl_ready());
  scratch::document::Workspace ws;
  auto prev = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(prev, 300, 60);
  const auto id = ws.spawn_block(BlockKind::MotorEnable);
  ws.insert_after(prev, id);
  app.scratch.editor.set_workspace(std::move(ws));
  auto* button = window->findChild<QWidget*>(QStringLiteral("language-button"));
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(app.shell.lang_zh);
  for (const bool untiled : {true, false}) {
    SCOPED_TRACE(untiled ? "untiled" : "tiled");
    canvas->set_untiled(untiled);
    if (!app.shell.lang_zh) QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(app.shell.lang_zh);
    (void)frame();  // drawn in Chinese
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_FALSE(app.shell.lang_zh);
    const QImage got = frame();
    ScratchCanvas fresh([](Message) {});
    fresh.set_untiled(untiled);
    fresh.resize(canvas->size());
    fresh.render(app);
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    const QImage want = fresh.grab_frame();
    ASSERT_EQ(got.size(), want.size());
    const auto [n, first] = differing(got, want);
    EXPECT_EQ(n, 0) << "first at " << first.x() << "," << first.y();
  }
}

}  // namespace

namespace {

/// Paint events of one widget.
struct PaintCount : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A window first shown on the drive page: the canvas is made when the block page is first shown.
class ScratchCanvasFirstShown : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    gui_test::qt();
    i18n::set_locale("en");
    settings::set_theme_mode(ThemeMode::Light);
    app.scratch.editor.set_workspace(scratch::document::Workspace{});
    window = std::make_unique<ui::MainWindow>([this](Message m) {
      if (auto* s = m.get_if<Message::SelectPage>()) app.shell.top_page = s->tab;
      if (auto* s = m.get_if<Message::Scratch>()) app.scratch.update(s->message);
      window->render(app);
    });
    window->resize(1256, 691);
    window->render(app);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void show_page(MainTab t) {
    auto* tabs = window->findChild<ui::TabBar*>(QStringLiteral("toolbar-tabs"));
    ASSERT_TRUE(tabs);
    QTest::mouseClick(tabs->tab(static_cast<int>(t)), Qt::LeftButton);
    ASSERT_EQ(app.shell.top_page, t);
  }

  App app;
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(ScratchCanvasFirstShown, TheCanvasComesWithThePageDrawsChangesOnlyAndTakesClicks) {
  // Before: no GL widget of the canvas in the window, which would compose every repaint through GL.
  EXPECT_EQ(window->scratch_page()->canvas(), nullptr);
  for (auto* gl : window->findChildren<QOpenGLWidget*>())
    EXPECT_NE(gl->objectName().toStdString(), "scratch-canvas") << "made with the window";

  show_page(MainTab::Scratch);
  ScratchCanvas* canvas = window->scratch_page()->canvas();
  ASSERT_TRUE(canvas);
  PaintCount count;
  canvas->drawn_widget()->installEventFilter(&count);
  ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->isVisible() && canvas->gl_ready(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count.paints > 0; }, 10000)) << "the first frame";
  EXPECT_EQ(canvas->size(), window->findChild<QWidget*>(QStringLiteral("scratch-canvas-area"))->size());
  EXPECT_EQ(canvas->drawn_widget()->size(), canvas->size());
  // ORV_PLOT_RENDERER forces the canvas's path as it does the plot's.
  const QByteArray forced = qgetenv("ORV_PLOT_RENDERER");
  if (forced == "gl") {
    EXPECT_EQ(canvas->path(), ScratchCanvas::Path::Gl);
  } else if (forced == "raster") {
    EXPECT_EQ(canvas->path(), ScratchCanvas::Path::Raster);
  }
  // On the raster path the window still holds no GL widget at all: Qt would compose its every
  // flush through GL from then on.
  const auto gl_widgets = window->findChildren<QOpenGLWidget*>();
  if (canvas->path() == ScratchCanvas::Path::Raster)
    EXPECT_TRUE(gl_widgets.isEmpty()) << gl_widgets.front()->objectName().toStdString();
  else
    EXPECT_TRUE(gl_widgets.contains(qobject_cast<QOpenGLWidget*>(canvas->drawn_widget())));

  // Nothing changed: renders of the window draw nothing.
  QTest::qWait(200);
  count.paints = 0;
  for (int i = 0; i < 10; ++i) {
    window->render(app);
    QTest::qWait(30);
  }
  EXPECT_EQ(count.paints, 0);

  // A palette block dragged onto the canvas with the mouse lands in the workspace and is drawn.
  const QImage before = canvas->grab_frame();
  const auto palette = scratch::layout::layout_palette();  // held: `enable` refers into it
  const auto& enable = palette[2].blocks[0];
  const QPoint from(static_cast<int>(enable.rect.x + 6), static_cast<int>(enable.rect.y + 6)), to(700, 400);
  QTest::mousePress(canvas, Qt::LeftButton, {}, from);
  QTest::mouseMove(canvas, (from + to) / 2);
  QTest::mouseMove(canvas, to);
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
  ASSERT_EQ(app.scratch.editor.workspace.stacks().size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return count.paints > 0; }, 10000)) << "the change is drawn";
  const QImage after = canvas->grab_frame();
  const QPoint on_block = to * after.devicePixelRatio();
  EXPECT_NE(after.pixelColor(on_block), before.pixelColor(on_block)) << "the dropped block";
  // And the window shows that picture.
  const QImage shown = canvas->grab().toImage();
  EXPECT_EQ(shown.pixelColor(on_block), after.pixelColor(on_block));

  // The page left and shown again keeps its canvas.
  show_page(MainTab::Control);
  show_page(MainTab::Scratch);
  EXPECT_EQ(window->scratch_page()->canvas(), canvas);
}

}  // namespace
