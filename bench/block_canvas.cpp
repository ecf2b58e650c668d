// The block canvas under a large program: 1,000 blocks in 50 stacks, one stack dragged across the
// canvas for 300 frames with snap previews, in a 1400 x 900 canvas. Prints frame-time p50 and p95
// and the scene's rebuild counts. Goal: p95 at most 16 ms.
//
//   xvfb-run -s "-screen 0 1920x1200x24" build/bench/bench-block_canvas [frames]

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app.hpp"
#include "plot/plot_view.hpp"
#include "scratch/scratch_canvas_view.hpp"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  constexpr int kStacks = 50, kPerStack = 20;
  constexpr int kW = 1400, kH = 900;

  plot::PlotView::install_default_format();
  QApplication qt(argc, argv);

  // Ten columns of five stacks: a hat and 19 blocks of the motion and motor kinds.
  using scratch::document::BlockKind;
  const BlockKind kinds[] = {BlockKind::MotorSetMode, BlockKind::MotionSetTarget, BlockKind::MotionStart,
                             BlockKind::MotionWaitFor, BlockKind::ControlWait};
  scratch::document::Workspace ws;
  std::vector<scratch::document::BlockId> roots;
  for (int s = 0; s < kStacks; ++s) {
    auto prev = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.add_stack(prev, 40.0f + 330.0f * (s % 10), 40.0f + 900.0f * static_cast<float>(s / 10));
    roots.push_back(prev);
    for (int b = 1; b < kPerStack; ++b) {
      const auto id = ws.spawn_block(kinds[b % 5]);
      ws.insert_after(prev, id);
      prev = id;
    }
  }

  App app;
  app.top_page = MainTab::Scratch;
  app.scratch.editor.set_workspace(std::move(ws));
  app.scratch.editor.set_canvas_height(kH);

  std::vector<Message> sent;
  scratch::ScratchCanvas canvas([&](Message m) { sent.push_back(std::move(m)); });
  canvas.resize(kW, kH);
  canvas.render(app);
  canvas.show();
  for (int i = 0; i < 50 && !canvas.isValid(); ++i) qt.processEvents(QEventLoop::AllEvents, 20);
  qt.processEvents();
  if (!canvas.gl_ready()) {
    std::fprintf(stderr, "no OpenGL 3.3 context\n");
    return 1;
  }

  // Pick up the second stack of the first row by its top block and drag it over the others.
  auto& page = app.scratch;
  const auto send = [&](const scratch::ScratchMessage& m) { page.update(m); };
  const float grab_x = 200 + 40 + 330 + 20, grab_y = 40 + 60;  // the block under the hat
  send(scratch::ScratchMessage::CanvasPressed{scratch::editor::MouseButton::Left, grab_x, grab_y, kH});

  using Clock = std::chrono::steady_clock;
  std::vector<double> frame_ms;
  std::uint64_t rebuilds = 0, rebuild_frames = 0, snaps = 0;
  for (int f = 0; f < frames; ++f) {
    // Sweep the pointer left and right across the canvas, down a little each frame.
    const float t = static_cast<float>(f) / static_cast<float>(frames);
    const float x = 220 + (kW - 260) * (0.5f + 0.5f * std::sin(t * 6.2832f * 3));
    const float y = 60 + (kH - 120) * t;
    const auto f0 = Clock::now();
    send(scratch::ScratchMessage::CanvasMoved{x, y, kH});
    canvas.render(app);
    canvas.repaint();
    canvas.makeCurrent();
    canvas.context()->functions()->glFinish();
    canvas.doneCurrent();
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
    const auto& cache = canvas.scene_cache();
    rebuilds += cache.rebuilds;
    rebuild_frames += cache.rebuilds > 0;
    snaps += page.editor.snap_preview.has_value();
  }
  send(scratch::ScratchMessage::CanvasReleased{scratch::editor::MouseButton::Left, 700, 450, kH});

  std::vector<double> sorted = frame_ms;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))]; };
  std::printf("blocks: %d in %d stacks, canvas %dx%d, %s\n", kStacks * kPerStack, kStacks, kW, kH,
              canvas.untiled() ? "untiled" : "tiled");
  std::printf("frames: %zu, frames with a snap preview: %llu\n", frame_ms.size(),
              static_cast<unsigned long long>(snaps));
  std::printf("frame time p50: %.1f ms, p95: %.1f ms (goal p95 <= 16 ms)\n", pct(0.5), pct(0.95));
  std::printf("rebuilds: %llu in %llu frames\n", static_cast<unsigned long long>(rebuilds),
              static_cast<unsigned long long>(rebuild_frames));
  return 0;
}
