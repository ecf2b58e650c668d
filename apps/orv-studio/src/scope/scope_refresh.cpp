// Scope::refresh: the running window's edge follows the samples smoothly, old samples go, and the
// channels are published as plot series.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "scope/scope.hpp"

namespace scope {

namespace {

// Identifiers are never reused, across all scopes of the process.
std::atomic<std::uint64_t> g_next_series_id{0};

constexpr double kMaxStepS = 0.25;      // longest time step the edge follows at once
constexpr double kLeadS = 0.25;         // how far the edge may run ahead of the newest sample
constexpr double kJumpS = 0.1;          // a lag beyond this is caught up at once
constexpr double kCreep = 0.001;        // otherwise the edge creeps by 0.1 % of the elapsed time

// Cuts the channel's first `n` points; those the series holds go from it with the next hand-over.
void cut_front(ScopeChannel& c, std::size_t n) {
  const std::size_t held = std::min(n, c.shown);
  c.dropped += held;
  c.shown -= held;
  c.points.erase_front(n);
}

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
        cut_front(c, static_cast<std::size_t>(front - c.points.begin()));
        if (const auto later = std::remove_if(c.points.begin(), c.points.end(), gone); later != c.points.end()) {
          c.points.erase(later, c.points.end());
          c.reshaped = true;
        }
        if (c.points.size() > kMaxPoints) cut_front(c, c.points.size() - kMaxPoints);
      }
      range = std::pair{cut, view_end};
    }
  }
  if (!plot) return;
  for (auto& c : channels) {
    if (!c.points.empty() && c.series_id) {
      if (!d) continue;
      // The series keeps its storage across frames: a scroll hands over the cut and the new points
      // alone, and only a reshaped channel is copied whole.
      const auto color = channel_color(c.index, c.subindex);
      if (c.reshaped)
        (void)plot::plot_series_set_points(*plot, *c.series_id, c.points, color, format_series_label(c));
      else
        (void)plot::plot_series_append(*plot, *c.series_id, c.dropped,
                                       std::span<const plot::Point>(c.points).subspan(c.shown), color,
                                       format_series_label(c));
      c.shown = c.points.size();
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
      c.shown = c.points.size();
      c.dropped = 0;
      c.reshaped = false;
      if (!c.visible) plot->update(plot::msg::ToggleVisibility{*c.series_id});
    }
  }
  if (range) plot->x_range = range;
}

}  // namespace scope
