/*
 * Checks the statistics kept on transmit FIFO levels and the bar chart drawn from them. record()
 * gathers levels into an open window, and sample() closes it once a second has passed, turning it
 * into the displayed figures, one history entry and the peak. The chart then lays the history out
 * in sixty slots. Times are passed in, so nothing here waits.
 */
#include "serial/tx_fifo.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using serial::ChartRect;
using serial::TxFifoStats;
// An hour past the clock's epoch, so it can't be mistaken for a default-constructed instant.
const TxFifoStats::Instant fifo_t0{std::chrono::hours(1)};

TEST(TxFifoStats, WindowClosesOnceASecondHasPassed) {
  TxFifoStats s;
  s.sample(fifo_t0);
  EXPECT_EQ(s, TxFifoStats{}) << "no window start before the first level";
  s.record(10, fifo_t0);
  s.record(30, fifo_t0 + 100ms);
  s.record(20, fifo_t0 + 200ms);
  // Count, sum, smallest and largest: 10 + 30 + 20 = 60 over three levels.
  EXPECT_EQ(s.window, (TxFifoStats::Window{3, 60, 10, 30}));
  s.sample(fifo_t0 + 999ms);
  EXPECT_TRUE(s.window) << "less than the interval: nothing taken";
  s.sample(fifo_t0 + 1000ms);
  EXPECT_FALSE(s.window);
  // The average is 60 / 3 = 20. The history keeps the window's largest level, not its average.
  EXPECT_EQ(s.display, (TxFifoStats::Display{20.0f, 10, 30}));
  EXPECT_EQ(s.history, (std::deque<std::uint16_t>{30}));
  EXPECT_EQ(s.peak, 30);

  // An interval without levels changes neither display nor history, but restarts the window.
  s.sample(fifo_t0 + 2100ms);
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.window_start, fifo_t0 + 2100ms);
  s.record(5, fifo_t0 + 2200ms);
  s.sample(fifo_t0 + 3000ms);
  EXPECT_EQ(s.history.size(), 1u) << "the restarted window has not run a second yet";
  s.sample(fifo_t0 + 3100ms);
  EXPECT_EQ(s.history, (std::deque<std::uint16_t>{30, 5}));
  EXPECT_EQ(s.peak, 30) << "the peak is all-time";

  s.reset();
  EXPECT_EQ(s, TxFifoStats{});
}

TEST(TxFifoStats, TrendKeepsTheLastSixtyIntervalsAndTheChartPutsTheNewestRight) {
  TxFifoStats s;
  auto t = fifo_t0;
  // Each call records at the window's start and samples exactly 1000 ms later, so it always closes
  // one interval.
  auto interval_with = [&](std::uint16_t level) {
    s.record(level, t);
    t += 1000ms;
    s.sample(t);
  };
  for (std::uint16_t i = 1; i <= 59; ++i) interval_with(i);
  auto bars = serial::tx_fifo_chart(s.history, 120, 20);
  ASSERT_EQ(bars.size(), 59u);
  // Slots are 120 / 60 = 2 px wide. Level 1 of 59 would be 20 / 59, about 0.3 px, and is raised to
  // 1, which puts its top at 19.
  EXPECT_EQ(bars.front(), (ChartRect{2, 19, 1, 1})) << "oldest in slot 1, at least 1 px high";
  EXPECT_EQ(bars[58 - 1].h, 20.0f * 58 / 59);
  EXPECT_EQ(bars.back(), (ChartRect{118, 0, 1, 20})) << "newest, the largest, full height in slot 59";

  interval_with(60);
  interval_with(61);
  ASSERT_EQ(s.history.size(), 60u);
  EXPECT_EQ(s.history.front(), 2) << "the 61st interval pushed the oldest out";
  bars = serial::tx_fifo_chart(s.history, 120, 20);
  ASSERT_EQ(bars.size(), 60u);
  EXPECT_EQ(bars.front().x, 0);
}

TEST(TxFifoChart, EmptyAndFlatHistories) {
  EXPECT_TRUE(serial::tx_fifo_chart({}, 120, 20).empty());
  const auto zeros = serial::tx_fifo_chart({0, 0, 0}, 30, 10);
  ASSERT_EQ(zeros.size(), 3u);
  // With only zeros the largest level is 0, and the scale must not divide by it.
  for (const auto& b : zeros) {
    EXPECT_EQ(b.h, 1) << "a zero is still one pixel high";
    EXPECT_EQ(b.y, 9);
    EXPECT_EQ(b.w, 1) << "a slot narrower than 2 px still gives 1 px bars";
  }
  EXPECT_EQ(zeros.back().x, 59 * 0.5f);
  const auto ones = serial::tx_fifo_chart({1}, 60, 10);
  EXPECT_EQ(ones.front().h, 10) << "scale 1 for a largest value of 1";
}

}  // namespace
