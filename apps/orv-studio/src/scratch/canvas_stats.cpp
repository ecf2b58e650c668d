// The Tick's share of the block canvas's frame probe: frame time and scene counters into the
// statistics.

#include "app.hpp"

void App::take_canvas_frame_stats() {
  const auto s = scratch.frame_probe->take();
  std::optional<float> ms;
  if (s.intervals > 0)
    ms = static_cast<float>(s.total_interval_us) / static_cast<float>(s.intervals) / 1000.0f;
  note_frame_sample(ms);
  shell.perf.rebuilds = s.rebuilds;
  shell.perf.culled = s.culled;
}
