#include "scratch/frame_probe.hpp"

namespace scratch {

FrameProbe::Sample FrameProbe::take() {
  Sample s;
  // Intervals first: a frame recorded between the exchanges adds to the next take, never to a
  // total without its count.
  s.intervals = intervals.exchange(0);
  if (s.intervals != 0) s.total_interval_us = total_interval_us.exchange(0);
  s.calls = calls.exchange(0);
  s.last_interval_us = last_interval_us.load();
  s.rebuilds = rebuilds.load();
  s.culled = culled.load();
  return s;
}

namespace frame_probe {

void record_frame(FrameProbe& probe, FrameProbe::Clock::time_point now) {
  {
    std::lock_guard g(probe.lock);
    if (probe.last && now >= *probe.last) {
      const auto us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - *probe.last).count());
      probe.last_interval_us.store(us);
      probe.total_interval_us.fetch_add(us);
      probe.intervals.fetch_add(1);
    }
    probe.last = now;
  }
  probe.calls.fetch_add(1);
}

}  // namespace frame_probe

}  // namespace scratch
