// The Tick takes the block canvas's frame probe: the mean frame interval since the last Tick as a
// frame sample, the scene counters copied, the probe emptied.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;

class CanvasStats : public AppFixture {};

TEST_F(CanvasStats, TickTakesTheMeanIntervalAndCopiesTheSceneCounters) {
  auto& probe = *app_.scratch.frame_probe;
  const auto t0 = scratch::FrameProbe::Clock::time_point{} + 5s;
  for (const auto at : {0us, 16667us, 36667us}) scratch::frame_probe::record_frame(probe, t0 + at);
  probe.rebuilds = 3;
  probe.culled = 41;
  app_.update(Message::Tick{});
  EXPECT_EQ(app_.shell.perf.frame_count, 1u);
  EXPECT_FLOAT_EQ(app_.shell.perf.last_frame_ms, 36667.0f / 2 / 1000);
  EXPECT_EQ(app_.shell.perf.rebuilds, 3u);
  EXPECT_EQ(app_.shell.perf.culled, 41u);
  EXPECT_EQ(probe.intervals.load(), 0u);
  EXPECT_EQ(probe.calls.load(), 0u);

  // No frame since: no sample, the counters of the last frame still copied.
  probe.rebuilds = 0;
  advance(50ms);
  app_.update(Message::Tick{});
  EXPECT_EQ(app_.shell.perf.frame_count, 1u);
  EXPECT_EQ(app_.shell.perf.rebuilds, 0u);
  // The last instant survives the take: the next frame measures from it.
  scratch::frame_probe::record_frame(probe, t0 + 60000us);
  app_.update(Message::Tick{});
  EXPECT_EQ(app_.shell.perf.frame_count, 2u);
  EXPECT_FLOAT_EQ(app_.shell.perf.last_frame_ms, 23.333f);
}

}  // namespace
