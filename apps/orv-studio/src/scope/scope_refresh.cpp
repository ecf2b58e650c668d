// Scope::refresh: the running window's edge follows the samples smoothly, old samples go, and the
// channels are published as plot series.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "scope/scope.hpp"

namespace scope {

namespace {

// Identifiers are never reused, across all scopes of the process.
std::atomic<std::uint64_t> g_next_series_id{0};

constexpr double kMaxStepS = 0.25;      // longest time step the edge follows at once
constexpr double kLeadS = 0.25;         // how far the edge may run ahead of the newest sample
constexpr double kJumpS = 0.1;          // a lag beyond this is caught up at once
constexpr double kCreep = 0.001;        // otherwise the edge creeps by 0.1 % of the elapsed time

}  // namespace

void Scope::refresh(Instant now) {
  const bool d = std::exchange(dirty, false);
  std::optional<std::pair<double, double>> range;
  if (running && !last_data_at) last_data_at = now;  // the quiet time counts from the capture's start
  if (!running) {
    last_refresh.reset();
  } else if (total_frames > 0) {
    if (!last_refresh) {
      view_end = newest_t;
    } else {
      const double dt = std::min(std::chrono::duration<double>(now - *last_refresh).count(), kMaxStepS);
      const double predicted = view_end + dt;
      const double err = newest_t - predicted;
      const double correction = err > kJumpS ? err : err < -kJumpS ? -kCreep * dt : std::clamp(err, -kCreep * dt, kCreep * dt);
      view_end = std::min(predicted + correction, std::max(newest_t + kLeadS, view_end));
    }
    last_refresh = now;
    if (view_end > 0) {
      const double cut = std::max(view_end - window_s(), 0.0);
      for (auto& c : channels) {
        // NaN times go too: `t >= cut` is false for them. Times only grow, so what goes is a front
        // cut, which the plot takes as a scroll.
        auto gone = [cut](const plot::Point& p) { return !(p.x >= cut); };
        const auto front = std::find_if_not(c.points.begin(), c.points.end(), gone);
        c.dropped += static_cast<std::size_t>(front - c.points.begin());
        c.points.erase(c.points.begin(), front);
        if (std::erase_if(c.points, gone) > 0) c.reshaped = true;
        if (c.points.size() > kMaxPoints) {
          c.dropped += c.points.size() - kMaxPoints;
          c.points.erase(c.points.begin(), c.points.end() - kMaxPoints);
        }
      }
      range = std::pair{cut, view_end};
    }
  }
  if (!plot) return;
  for (auto& c : channels) {
    if (!c.points.empty() && c.series_id) {
      if (!d) continue;
      // The exchange buffer keeps its room across frames: a window a few samples longer than the
      // last must not move and page-fault all of them again.
      if (c.scratch.capacity() < c.points.size()) c.scratch.reserve(c.points.size() + c.points.size() / 4);
      c.scratch.assign(c.points.begin(), c.points.end());
      if (c.reshaped)
        (void)plot::plot_series_replace(*plot, *c.series_id, c.scratch, channel_color(c.index, c.subindex),
                                        format_series_label(c));
      else
        (void)plot::plot_series_scroll(*plot, *c.series_id, c.scratch, c.dropped, channel_color(c.index, c.subindex),
                                       format_series_label(c));
      c.dropped = 0;
      c.reshaped = false;
    } else if (c.series_id) {
      if (d) (void)plot::plot_series_set_label(*plot, *c.series_id, format_series_label(c));
      c.reshaped = true;
    } else {
      plot::PlotSeries s;
      const std::uint64_t id = g_next_series_id.fetch_add(1);
      s.id = id;
      s.label = format_series_label(c);
      s.points = c.points;
      s.color = channel_color(c.index, c.subindex);
      s.line_style = plot::LineStyle{plot::LineWidth::pixels(1.2f), {}};
      s.pickable = true;
      if (!plot->add_series(std::move(s))) continue;  // tried again on the next refresh
      c.series_id = id;
      c.dropped = 0;
      c.reshaped = false;
      if (!c.visible) plot->update(plot::msg::ToggleVisibility{*c.series_id});
    }
  }
  if (range) plot->x_range = range;
}

}  // namespace scope
