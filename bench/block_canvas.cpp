// The block canvas under large programs: 1,000, 3,000 and 10,000 blocks (the largest document the
// studio loads) in stacks of 20, ten stacks a row, one stack dragged across the canvas for 300
// frames with snap previews (after 30 untimed ones), in a 1400 x 900 canvas. Prints, for each size, frame-time p50 and
// p95 (and apart, those of the frames whose snap preview opens, moves or closes a gap in a stack),
// the canvas's own draw and the scene's rebuild counts, and the same loop with a canvas that
// only clears (what the window's composition and presentation cost alone) beside it.
// Goals: frame p95 at most 8 ms over 1,000 blocks and at most 16 ms over 10,000; from each size
// to the next, frame p50 and p95 grow at most linearly in the blocks. The machine's load average
// is printed with the figures.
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
#include <optional>
#include <string>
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
      gl()->glClearColor(0.5f, 0.5f, 0.5f, 1);
      gl()->glClear(GL_COLOR_BUFFER_BIT);
      ++bare_paints;
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    ScratchCanvas::paintGL();
    gl()->glFinish();
    draw_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
};

struct Figures {
  int blocks = 0;
  std::vector<double> frame_ms, draw_ms, bare_ms;
  std::vector<double> gap_ms, still_ms;  ///< frames whose snap preview opened, moved or closed a gap, and the others
  std::uint64_t rebuilds = 0, rebuild_frames = 0, snaps = 0, reusing = 0;
  bool untiled = false, raster = false;
  std::string load;
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kPerStack = 20, kPerRow = 10;
constexpr int kW = 1400, kH = 900;

// One drag over a program of `stacks` stacks; nothing when the canvas could not draw.
std::optional<Figures> measure(QApplication& qt, int stacks, int frames) {
  // Rows of ten stacks: a hat and 19 blocks of the motion and motor kinds.
  using scratch::document::BlockKind;
  const BlockKind kinds[] = {BlockKind::MotorSetMode, BlockKind::MotionSetTarget, BlockKind::MotionStart,
                             BlockKind::MotionWaitFor, BlockKind::ControlWait};
  scratch::document::Workspace ws;
  for (int s = 0; s < stacks; ++s) {
    auto prev = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.add_stack(prev, 40.0f + 330.0f * (s % kPerRow), 40.0f + 900.0f * static_cast<float>(s / kPerRow));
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
  // Beside busy loops the first context can take more than a second to come up.
  for (int i = 0; i < 500 && !canvas.gl_ready(); ++i) qt.processEvents(QEventLoop::AllEvents, 20);
  qt.processEvents();
  if (!canvas.gl_ready()) {
    std::fprintf(stderr, "no OpenGL 3.3 context\n");
    return std::nullopt;
  }

  // Pick up the second stack of the first row by its top block and drag it over the others.
  auto& page = app.scratch;
  const auto send = [&](const scratch::ScratchMessage& m) { page.update(m); };
  const float grab_x = 200 + 40 + 330 + 20, grab_y = 40 + 60;  // the block under the hat
  send(scratch::ScratchMessage::CanvasPressed{scratch::editor::MouseButton::Left, grab_x, grab_y, kH});

  using Clock = std::chrono::steady_clock;
  Figures f;
  f.blocks = stacks * kPerStack;
  // The first frames of a process pay for its caches and the renderer's first programs: a few
  // frames of the same drag go before the timed ones.
  constexpr int kWarmUp = 30;
  for (int k = -kWarmUp; k < frames; ++k) {
    // Sweep the pointer left and right across the canvas, down a little each frame.
    // The untimed frames creep from the start of the sweep.
    const float t = k < 0 ? 0.0005f * static_cast<float>(k + kWarmUp) : static_cast<float>(k) / static_cast<float>(frames);
    const float x = 220 + (kW - 260) * (0.5f + 0.5f * std::sin(t * 6.2832f * 3));
    const float y = 60 + (kH - 120) * t;
    const auto f0 = Clock::now();
    send(scratch::ScratchMessage::CanvasMoved{x, y, kH});
    canvas.render(app);
    // The whole presented frame: the update request, the draw and the window's composition.
    const auto drawn = page.frame_probe->calls.load();
    while (page.frame_probe->calls.load() == drawn) {
      if (Clock::now() - f0 > std::chrono::seconds(5)) {
        std::fprintf(stderr, "frame %d was never drawn\n", k);
        return std::nullopt;
      }
      qt.processEvents(QEventLoop::AllEvents);
    }
    if (canvas.make_current()) {
      QOpenGLContext::currentContext()->functions()->glFinish();
      canvas.done_current();
    }
    if (k < 0) continue;
    f.frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
    const auto& cache = canvas.scene_cache();
    f.rebuilds += cache.rebuilds;
    f.rebuild_frames += cache.rebuilds > 0;
    // A rebuild in a drag is the active stack's: its gap opened, moved or closed.
    (cache.rebuilds > 0 ? f.gap_ms : f.still_ms).push_back(f.frame_ms.back());
    f.snaps += page.editor.snap_preview.has_value();
    f.reusing += canvas.reused_ops() > 0;
  }
  f.load = load_average();
  send(scratch::ScratchMessage::CanvasReleased{scratch::editor::MouseButton::Left, 700, 450, kH});

  canvas.bare = true;
  for (int k = 0; k < std::min(frames, 100); ++k) {
    const auto f0 = Clock::now();
    const int painted = canvas.bare_paints;
    canvas.request_frame();
    while (canvas.bare_paints == painted && Clock::now() - f0 < std::chrono::seconds(5)) qt.processEvents(QEventLoop::AllEvents);
    if (canvas.make_current()) {
      QOpenGLContext::currentContext()->functions()->glFinish();
      canvas.done_current();
    }
    f.bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
  }
  // The draws of the measured frames only (the first ones came with the window's exposure).
  f.draw_ms.assign(canvas.draw_ms.end() - std::min(canvas.draw_ms.size(), f.frame_ms.size()), canvas.draw_ms.end());
  f.untiled = canvas.untiled();
  f.raster = canvas.path() == scratch::ScratchCanvas::Path::Raster;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  plot::PlotView::install_default_format();
  QApplication qt(argc, argv);

  struct Size {
    int stacks;
    double p95_goal_ms;  ///< none: 0
  };
  const Size sizes[] = {{50, 8.0}, {150, 0}, {500, 16.0}};
  std::vector<Figures> all;
  for (const auto& size : sizes) {
    auto f = measure(qt, size.stacks, frames);
    if (!f) return 1;
    all.push_back(std::move(*f));
  }

  bool ok = true;
  std::printf("canvas %dx%d, %s, %s; %d frames of a drag with snap previews per size\n", kW, kH,
              all.front().untiled ? "untiled" : "tiled",
              all.front().raster ? "raster path (drawn off-screen, painted as an image)" : "GL path", frames);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const auto& f = all[k];
    std::printf("\n%d blocks in %d stacks: frames %zu, with a snap preview %llu (load %s)\n", f.blocks,
                f.blocks / kPerStack, f.frame_ms.size(), static_cast<unsigned long long>(f.snaps), f.load.c_str());
    std::printf("  frame time p50: %.1f ms, p95: %.1f ms", pct(f.frame_ms, 0.5), pct(f.frame_ms, 0.95));
    if (const double goal = sizes[k].p95_goal_ms; goal > 0) {
      const bool met = pct(f.frame_ms, 0.95) <= goal;
      std::printf("; goal p95 <= %.0f ms: %s", goal, verdict(f.frame_ms.size(), met));
      ok = ok && met && !f.frame_ms.empty();
    }
    std::printf("\n  of which the canvas's draw p50: %.1f ms, p95: %.1f ms\n", pct(f.draw_ms, 0.5), pct(f.draw_ms, 0.95));
    std::printf("  frames that open, move or close a gap: %zu, p50: %.1f ms, p95: %.1f ms; the others p50: %.1f ms, p95: %.1f ms\n",
                f.gap_ms.size(), pct(f.gap_ms, 0.5), pct(f.gap_ms, 0.95), pct(f.still_ms, 0.5), pct(f.still_ms, 0.95));
    std::printf("  rebuilds: %llu in %llu frames; frames started from an earlier frame's image: %llu\n",
                static_cast<unsigned long long>(f.rebuilds), static_cast<unsigned long long>(f.rebuild_frames),
                static_cast<unsigned long long>(f.reusing));
    std::printf("  the window alone (a canvas that only clears) p50: %.1f ms, p95: %.1f ms; frame p95 / its p95: %.2f\n",
                pct(f.bare_ms, 0.5), pct(f.bare_ms, 0.95), pct(f.frame_ms, 0.95) / std::max(pct(f.bare_ms, 0.95), 1e-9));
  }
  // Linear or better: from each size to the next, the time grows no faster than the blocks (a
  // quarter over for the measurement's noise, the smallest figures held to a floor of 1 ms).
  bool linear = true;
  for (std::size_t k = 1; k < all.size(); ++k) {
    const double grow = static_cast<double>(all[k].blocks) / all[k - 1].blocks * 1.25;
    for (double p : {0.5, 0.95})
      linear = linear && pct(all[k].frame_ms, p) <= std::max(pct(all[k - 1].frame_ms, p), 1.0) * grow;
  }
  std::printf("\ngrowth of frame p50 and p95 with the blocks (");
  for (std::size_t k = 0; k < all.size(); ++k)
    std::printf("%s%d: %.1f / %.1f ms", k ? ", " : "", all[k].blocks, pct(all[k].frame_ms, 0.5),
                pct(all[k].frame_ms, 0.95));
  std::printf("): linear or better: %s\n", verdict(all.back().frame_ms.size(), linear, "FASTER THAN LINEAR"));
  ok = ok && linear;
  std::printf("goals: %s\n", ok ? "all met" : "NOT all met");
  return ok ? 0 : 2;
}
