// The block canvas under a large program: 1,000 blocks in 50 stacks, one stack dragged across the
// canvas for 300 frames with snap previews, in a 1400 x 900 canvas. Prints frame-time p50 and p95
// and the scene's rebuild counts. Goal: p95 at most 16 ms, and at most 1.3 times the p95 of the
// same loop with a canvas that only clears (what the window's composition and presentation cost
// alone), measured in the same run. The machine's load average is printed with the figures.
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
#include "load_average.hpp"
#include "verdict.hpp"
#include "plot/plot_view.hpp"
#include "scratch/scratch_canvas_view.hpp"

namespace {

/// The canvas with its own draw timed (scene, upload and GL work up to glFinish).
class TimedCanvas : public scratch::ScratchCanvas {
 public:
  using ScratchCanvas::ScratchCanvas;
  std::vector<double> draw_ms;
  bool bare = false;  ///< only clear: the frame is the window's own work
  int bare_paints = 0;

 protected:
  void paintGL() override {
    if (bare) {
      glClearColor(0.5f, 0.5f, 0.5f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ++bare_paints;
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    ScratchCanvas::paintGL();
    glFinish();
    draw_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
};

}  // namespace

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
  app.shell.top_page = MainTab::Scratch;
  app.scratch.editor.set_workspace(std::move(ws));
  app.scratch.editor.set_canvas_height(kH);

  std::vector<Message> sent;
  TimedCanvas canvas([&](Message m) { sent.push_back(std::move(m)); });
  canvas.resize(kW, kH);
  canvas.render(app);
  canvas.show();
  for (int i = 0; i < 50 && !canvas.gl_ready(); ++i) qt.processEvents(QEventLoop::AllEvents, 20);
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
  std::uint64_t rebuilds = 0, rebuild_frames = 0, snaps = 0, reusing = 0;
  for (int f = 0; f < frames; ++f) {
    // Sweep the pointer left and right across the canvas, down a little each frame.
    const float t = static_cast<float>(f) / static_cast<float>(frames);
    const float x = 220 + (kW - 260) * (0.5f + 0.5f * std::sin(t * 6.2832f * 3));
    const float y = 60 + (kH - 120) * t;
    const auto f0 = Clock::now();
    send(scratch::ScratchMessage::CanvasMoved{x, y, kH});
    canvas.render(app);
    // The whole presented frame: the update request, the draw and the window's composition.
    const auto drawn = page.frame_probe->calls.load();
    while (page.frame_probe->calls.load() == drawn) {
      if (Clock::now() - f0 > std::chrono::seconds(5)) {
        std::fprintf(stderr, "frame %d was never drawn\n", f);
        return 1;
      }
      qt.processEvents(QEventLoop::AllEvents);
    }
    if (canvas.make_current()) {
      QOpenGLContext::currentContext()->functions()->glFinish();
      canvas.done_current();
    }
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
    const auto& cache = canvas.scene_cache();
    rebuilds += cache.rebuilds;
    rebuild_frames += cache.rebuilds > 0;
    snaps += page.editor.snap_preview.has_value();
    reusing += canvas.reused_ops() > 0;
  }
  send(scratch::ScratchMessage::CanvasReleased{scratch::editor::MouseButton::Left, 700, 450, kH});

  std::vector<double> bare_ms;
  canvas.bare = true;
  for (int f = 0; f < std::min(frames, 100); ++f) {
    const auto f0 = Clock::now();
    const int painted = canvas.bare_paints;
    canvas.request_frame();
    while (canvas.bare_paints == painted && Clock::now() - f0 < std::chrono::seconds(5)) qt.processEvents(QEventLoop::AllEvents);
    if (canvas.make_current()) {
      QOpenGLContext::currentContext()->functions()->glFinish();
      canvas.done_current();
    }
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
  }

  const auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  // The draws of the measured frames only (the first ones came with the window's exposure).
  const std::vector<double> draws(canvas.draw_ms.end() - std::min(canvas.draw_ms.size(), frame_ms.size()),
                                  canvas.draw_ms.end());
  std::printf("blocks: %d in %d stacks, canvas %dx%d, %s, %s\n", kStacks * kPerStack, kStacks, kW, kH,
              canvas.untiled() ? "untiled" : "tiled",
              canvas.path() == scratch::ScratchCanvas::Path::Raster ? "raster path (drawn off-screen, painted as an image)"
                                                                    : "GL path");
  std::printf("frames: %zu, frames with a snap preview: %llu\n", frame_ms.size(),
              static_cast<unsigned long long>(snaps));
  const bool p95_ok = pct(frame_ms, 0.95) <= 16.0;
  std::printf("frame time p50: %.1f ms, p95: %.1f ms; goal p95 <= 16 ms: %s\n", pct(frame_ms, 0.5), pct(frame_ms, 0.95),
              verdict(frame_ms.size(), p95_ok));
  std::printf("of which the canvas's draw p50: %.1f ms, p95: %.1f ms\n", pct(draws, 0.5), pct(draws, 0.95));
  std::printf("rebuilds: %llu in %llu frames; frames started from an earlier frame's image: %llu\n",
              static_cast<unsigned long long>(rebuilds), static_cast<unsigned long long>(rebuild_frames),
              static_cast<unsigned long long>(reusing));
  std::printf("the window alone (a canvas that only clears) p50: %.1f ms, p95: %.1f ms\n", pct(bare_ms, 0.5),
              pct(bare_ms, 0.95));
  const double ratio = pct(frame_ms, 0.95) / std::max(pct(bare_ms, 0.95), 1e-9);
  const bool ratio_ok = ratio <= 1.3;
  std::printf("frame p95 / clear-only p95: %.2f; goal <= 1.3: %s (load %s)\n", ratio,
              verdict(std::min(frame_ms.size(), bare_ms.size()), ratio_ok), load_average().c_str());
  const bool all = !frame_ms.empty() && !bare_ms.empty() && p95_ok && ratio_ok;
  std::printf("goals: %s\n", all ? "all met" : "NOT all met");
  return all ? 0 : 2;
}
