#include "plot/points.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "plot/plot_widget.hpp"

using namespace plot;

namespace {

std::vector<Point> run_of(double from, std::size_t n) {
  std::vector<Point> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({from + static_cast<double>(i), -(from + static_cast<double>(i))});
  return v;
}

}  // namespace

// Every operation leaves the points a plain vector would hold after the same steps, whatever room
// the cuts left ahead and whether the storage was moved back or grown on the way.
TEST(Points, HoldWhatAVectorHoldsAfterTheSameSteps) {
  struct Step {
    const char* what;
    std::function<void(Points&, std::vector<Point>&)> apply;
  };
  auto cut = [](std::size_t n) {
    return [n](Points& p, std::vector<Point>& v) {
      p.erase_front(n);
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
    };
  };
  auto add = [](double from, std::size_t n) {
    return [from, n](Points& p, std::vector<Point>& v) {
      const auto more = run_of(from, n);
      p.append(more);
      v.insert(v.end(), more.begin(), more.end());
    };
  };
  const Step steps[] = {
      {"append to an empty list", add(0, 100)},
      {"cut the front", cut(30)},
      {"append into the room behind", add(100, 20)},
      {"append past the room: the storage grows", add(120, 500)},
      {"cut most of it", cut(560)},
      {"append until the cut room is used: moved back to the start", add(620, 700)},
      {"one point at a time", [](Points& p, std::vector<Point>& v) {
         for (int i = 0; i < 50; ++i) {
           p.push_back({2000.0 + i, 1});
           v.push_back({2000.0 + i, 1});
         }
       }},
      {"cut in the middle", [](Points& p, std::vector<Point>& v) {
         p.erase(p.begin() + 3, p.begin() + 10);
         v.erase(v.begin() + 3, v.begin() + 10);
       }},
      {"cut the front through erase", [](Points& p, std::vector<Point>& v) {
         p.erase(p.begin(), p.begin() + 5);
         v.erase(v.begin(), v.begin() + 5);
       }},
      {"copied with room ahead: the copy holds the points alone", [](Points& p, std::vector<Point>&) {
         Points copy = p;
         p = copy;
       }},
      {"cut more than there are", cut(100'000)},
      {"append after the list emptied", add(5000, 10)},
      {"assigned", [](Points& p, std::vector<Point>& v) {
         v = run_of(9000, 64);
         p.erase_front(3);
         p.assign(v.begin(), v.end());
       }},
      {"swapped with a vector while cut", [](Points& p, std::vector<Point>& v) {
         p.erase_front(4);
         v.erase(v.begin(), v.begin() + 4);
         std::vector<Point> other = run_of(-10, 3);
         p.swap(other);
         EXPECT_EQ(other, v);  // the old points come back as a plain vector
         v = run_of(-10, 3);
       }},
      {"moved from", [](Points& p, std::vector<Point>& v) {
         p.erase_front(1);
         v.erase(v.begin());
         Points taken = std::move(p);
         EXPECT_TRUE(p.empty());
         p.push_back({1, 1});  // the moved-from list is usable
         EXPECT_EQ(p.size(), 1u);
         p = std::move(taken);
       }},
  };
  Points p;
  std::vector<Point> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.apply(p, want);
    ASSERT_EQ(p, want);
    ASSERT_EQ(p.size(), want.size());
    if (!want.empty()) {
      EXPECT_EQ(p.front(), want.front());
      EXPECT_EQ(p.back(), want.back());
      EXPECT_EQ(p[want.size() / 2], want[want.size() / 2]);
      EXPECT_EQ(p.data(), &p.front());
    }
  }
}

// A scope's scroll: a cut from the front leaves the points where they were, and the storage is
// moved only about once per window's worth of appended points, within twice the window's size.
TEST(Points, AScrollMovesThePointsOnlyOncePerWindow) {
  constexpr std::size_t kWindow = 6000, kStep = 16, kFrames = 4000;
  Points p = run_of(0, kWindow);
  double next = kWindow;
  std::size_t moves = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    const Point* second = &p[kStep];
    p.erase_front(kStep);
    ASSERT_EQ(p.data(), second);
    const Point* before = p.data();
    p.append(run_of(next, kStep));
    next += kStep;
    moves += p.data() != before;
    ASSERT_EQ(p.size(), kWindow);
    ASSERT_EQ(p.front().x, next - kWindow);
    ASSERT_EQ(p.back().x, next - 1);
    ASSERT_LE(p.capacity(), 2 * (kWindow + kStep));
  }
  EXPECT_LE(moves, kFrames * kStep / kWindow + 2);
}

// The series' own hand-over: only the cut and the new points reach it, and it keeps its run.
TEST(PlotSeriesAppend, CutsAndAppendsAsAScroll) {
  auto w = PlotWidget::create();
  PlotSeries s;
  s.id = 1;
  s.points = run_of(0, 10);
  s.line_style = LineStyle{};
  ASSERT_TRUE(w.add_series(s));
  const auto run = w.series.find(1)->points_run;
  const auto version = w.data_version;
  const auto more = run_of(10, 4);
  ASSERT_TRUE(plot_series_append(w, 1, 3, more, Color{1, 0, 0, 1}, "a"));
  const auto* got = w.series.find(1);
  auto want = run_of(3, 11);
  EXPECT_EQ(got->points, want);
  EXPECT_EQ(got->points_run, run);
  EXPECT_EQ(got->run_offset, 3u);
  EXPECT_EQ(got->label, "a");
  EXPECT_GT(w.data_version, version);

  // More cut than the series holds: its points are the new ones, in a run of their own.
  ASSERT_TRUE(plot_series_append(w, 1, 12, more, {}, "b"));
  EXPECT_EQ(w.series.find(1)->points, more);
  EXPECT_NE(w.series.find(1)->points_run, run);
  EXPECT_EQ(w.series.find(1)->run_offset, 0u);

  ASSERT_TRUE(plot_series_set_points(w, 1, want, {}, "c"));
  EXPECT_EQ(w.series.find(1)->points, want);
  EXPECT_EQ(plot_series_append(w, 2, 0, more, {}, "x").error().kind, PlotError::Kind::SeriesNotFound);
  EXPECT_EQ(plot_series_set_points(w, 2, more, {}, "x").error().kind, PlotError::Kind::SeriesNotFound);
}
