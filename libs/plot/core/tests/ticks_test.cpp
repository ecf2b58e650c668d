/*
 * These tests pin down the spacing, levels and labels of generated ticks. Most of them build ticks
 * for a range and then pass some to format_tick, so a wrong step shows up both as a number and as
 * a label. The last test formats hand-made ticks (value, step, level) to check the text apart from
 * the generator.
 */
#include "plot/ticks.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace plot;
using plot::ticks::format_tick;
using plot::ticks::generate_ticks;

TEST(GenerateTicks, ZeroToTen) {
  auto t = generate_ticks(0, 10);
  ASSERT_EQ(t.size(), 21u);
  EXPECT_EQ(t[0].step, 0.5);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double v = static_cast<double>(i) * 0.5;
    EXPECT_NEAR(t[i].value, v, 1e-12);
    // Majors fall on every tenth step (0, 5, 10) and level 1 on the fifth step between them (2.5,
    // 7.5); the rest are level 2.
    const std::uint8_t want = (v == 0 || v == 5 || v == 10) ? 0 : (v == 2.5 || v == 7.5) ? 1 : 2;
    EXPECT_EQ(t[i].level, want) << v;
  }
  EXPECT_EQ(format_tick(t.front()), "0.0");
  EXPECT_EQ(format_tick(t[1]), "0.5");
  EXPECT_EQ(format_tick(t.back()), "10.0");
}

TEST(GenerateTicks, TableOfRanges) {
  struct Case {
    double min, max;
    std::size_t count;
    double step;
    const char* first_label;
    const char* last_label;
  };
  const Case cases[] = {
      {0, 100, 21, 5, "0", "100"},
      {-1, 1, 21, 0.1, "-1.0", "1.0"},
      {0.1, 0.12, 20, 0.001, "0.100", "0.119"},  // accumulation pushes the 21st past the end
      {0.1001, 0.1002, 11, 0.00001, "0.10010", "0.10020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    auto t = generate_ticks(c.min, c.max);
    // ASSERT stops here on a wrong count, so front() and back() below never run on an empty
    // result.
    ASSERT_EQ(t.size(), c.count);
    EXPECT_DOUBLE_EQ(t[0].step, c.step);
    EXPECT_EQ(format_tick(t.front()), c.first_label);
    EXPECT_EQ(format_tick(t.back()), c.last_label);
  }
  auto h = generate_ticks(0, 100);
  EXPECT_EQ(h[10].level, 0);  // 50
  EXPECT_EQ(h[5].level, 1);   // 25
}

TEST(GenerateTicks, NearZeroTickKeepsItsSign) {
  auto t = generate_ticks(-1, 1);
  const auto& z = t[10];
  // Ten additions of 0.1 to -1 end just below zero, so the tick at index 10 is no exact 0 and its
  // label carries a minus sign.
  EXPECT_LT(z.value, 0);
  EXPECT_GT(z.value, -1e-15);
  EXPECT_EQ(z.level, 0);
  EXPECT_EQ(format_tick(z), "-0.0");
  EXPECT_EQ(format_tick(t[7]), "-0.3");
  EXPECT_EQ(format_tick(t[13]), "0.3");
}

TEST(GenerateTicks, DegenerateRangesGiveNothingOrOneTick) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(generate_ticks(3, 3).empty());
  EXPECT_TRUE(generate_ticks(5, 1).empty());
  EXPECT_TRUE(generate_ticks(0, inf).empty());
  EXPECT_TRUE(generate_ticks(nan, 1).empty());
  EXPECT_TRUE(generate_ticks(0, nan).empty());
  // 5e-324 is the smallest positive double: the range is not empty, yet it yields just the tick at
  // 0, with step 1.
  auto t = generate_ticks(0, 5e-324);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].value, 0);
  EXPECT_EQ(t[0].step, 1.0);
}

TEST(FormatTick, DecimalsFollowTheStep) {
  EXPECT_EQ(format_tick({0.25, 0.05, 2}), "0.25");
  EXPECT_EQ(format_tick({0.125, 0.025, 2}), "0.12");  // ties to even on the exact value
  EXPECT_EQ(format_tick({1e20, 1e19, 0}), "100000000000000000000");
  // Rounding -0.4 to no decimals keeps the sign.
  EXPECT_EQ(format_tick({-0.4, 1, 0}), "-0");
  EXPECT_EQ(format_tick({1, 0, 0}), "");  // no usable decimal count
}
