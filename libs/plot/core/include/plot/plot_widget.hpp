#pragma once
// The state a page owns for one plot: series, reference lines, fills, highlights, view settings
// and callbacks, its builder, its errors and its message. No Qt; GUI thread only (the style cache
// is locked because the view reads it while it paints).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "plot/axis_link.hpp"
#include "plot/bindings.hpp"
#include "plot/ordered_map.hpp"
#include "plot/plot_message.hpp"
#include "plot/points.hpp"
#include "plot/style.hpp"
#include "plot/ticks.hpp"
#include "plot/transform.hpp"

namespace plot {

/// A reference-counted callback, shared by builder, widget and view.
template <class Sig>
using Shared = std::shared_ptr<const std::function<Sig>>;
template <class Sig, class F>
Shared<Sig> share(F&& f) {
  return std::make_shared<const std::function<Sig>>(std::forward<F>(f));
}

struct LineWidth {
  enum class Mode : std::uint8_t { Pixels, World };
  Mode mode = Mode::Pixels;
  double value = 1.0;
  static LineWidth pixels(float v) { return {Mode::Pixels, v}; }
  static LineWidth world(double v) { return {Mode::World, v}; }
  bool operator==(const LineWidth&) const = default;
};

struct LinePattern {
  enum class Kind : std::uint32_t { Solid = 0, Dotted = 1, Dashed = 2 };
  Kind kind = Kind::Solid;
  float param = 0;  ///< dotted: spacing, dashed: dash length (pixels)
  bool operator==(const LinePattern&) const = default;
};

struct LineStyle {
  LineWidth width;
  LinePattern pattern;
  bool operator==(const LineStyle&) const = default;
};

struct MarkerSize {
  enum class Mode : std::uint8_t { Pixels, World };
  Mode mode = Mode::Pixels;
  double value = 4.0;
  static MarkerSize pixels(float v) { return {Mode::Pixels, v}; }
  static MarkerSize world(double v) { return {Mode::World, v}; }
  bool operator==(const MarkerSize&) const = default;
};

struct MarkerStyle {
  MarkerSize size;
  std::uint32_t shape = 0;  ///< 0 circle, 1 ring, 2 square, 3 star, 4 triangle
  bool operator==(const MarkerStyle&) const = default;
};

struct PlotSeries {
  std::uint64_t id = 0;
  std::optional<std::string> label;          ///< present and non-empty: in the legend
  Points points;
  std::optional<std::vector<Color>> point_colors;  ///< one per point when present
  Color color;
  std::optional<LineStyle> line_style;       ///< absent: no line
  std::optional<MarkerStyle> marker_style;   ///< absent: no markers
  std::optional<ValueTransform> x_transform, y_transform;
  bool pickable = false;
  // Kept by the plot: the run of points these belong to, new with every change but a scroll
  // (plot_series_scroll), and the place of points[0] in that run.
  std::uint64_t points_run = 0;
  std::uint64_t run_offset = 0;
};

/// A run number no series has had yet.
std::uint64_t next_points_run();

struct ReferenceLine {
  std::uint64_t id = 0;
  double value = 0;  ///< x of a vertical line, y of a horizontal one
  std::optional<ValueTransform> transform;
  std::optional<std::string> label;
  Color color;
  LineStyle style;
  bool operator==(const ReferenceLine&) const = default;
};

struct SeriesFill {
  std::uint64_t id = 0;
  std::optional<std::string> label;
  std::uint64_t first = 0, second = 0;  ///< the two curves: series or reference line ids
  Color color;
};

struct HighlightedPoint {
  std::optional<ValueTransform> x_transform, y_transform;
  Point point;
  std::optional<MarkerStyle> marker_style;
  Color color;
  std::optional<std::string> label;
  std::optional<std::pair<float, float>> screen;  ///< widget pixels, while inside the bounds
  bool mask = false;        ///< draw a contrast box behind the marker
  float mask_padding = 0;   ///< pixels
  bool operator==(const HighlightedPoint&) const = default;
};

struct HoverContext {
  std::string series_label;
  std::uint64_t series_id = 0;
  std::size_t index = 0;
  Point point;
  bool x_view_relative = false, y_view_relative = false;  ///< the series' axis is drawn relative to the view
};

struct PointKey {
  std::uint64_t series = 0;
  std::size_t index = 0;
  bool operator==(const PointKey&) const = default;
};
struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const { return std::hash<std::uint64_t>{}(k.series * 1000003u ^ k.index); }
};

enum class HAlign : std::uint8_t { Left, Center, Right };
enum class VAlign : std::uint8_t { Top, Center, Bottom };
struct LegendAlignment {
  HAlign horizontal = HAlign::Left;
  VAlign vertical = VAlign::Top;
  bool operator==(const LegendAlignment&) const = default;
};

struct PlotError {
  enum class Kind : std::uint8_t {
    EmptySeriesStyle, SeriesNotFound, InvalidRange, InvalidLogBase, ColorCountMismatch, FillSameSeries,
    FillCurveNotFound
  };
  Kind kind;
  std::uint64_t id = 0;  ///< SeriesNotFound, FillCurveNotFound
  bool operator==(const PlotError&) const = default;
};

using HoverFormatter = Shared<std::optional<std::string>(const HoverContext&)>;
using CursorFormatter = Shared<std::string(double, double)>;
using TickFormatter = Shared<std::string(const Tick&)>;
using TickGenerator = Shared<std::vector<Tick>(double, double)>;

/// The last style the callback produced, behind a reader-writer lock; copies take a snapshot.
class StyleCache {
 public:
  StyleCache() = default;
  StyleCache(const StyleCache& o) : style_(o.get()) {}
  StyleCache& operator=(const StyleCache& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  PlotStyle get() const {
    std::shared_lock lock(mutex_);
    return style_;
  }
  void set(PlotStyle s) {
    std::unique_lock lock(mutex_);
    style_ = std::move(s);
  }

 private:
  mutable std::shared_mutex mutex_;
  PlotStyle style_;
};

struct PlotWidget {
  OrderedMap<std::uint64_t, PlotSeries> series;
  OrderedMap<std::uint64_t, ReferenceLine> vlines, hlines;
  OrderedMap<std::uint64_t, SeriesFill> fills;
  std::unordered_set<std::uint64_t> hidden;
  OrderedMap<PointKey, HighlightedPoint, PointKeyHash> hovered, picked;
  std::optional<std::pair<double, double>> x_range, y_range;
  AxisScale x_scale, y_scale;
  std::optional<double> aspect_ratio;
  std::optional<PlotCamera> camera;
  std::vector<PositionedTick> x_ticks, y_ticks;
  std::optional<CursorReadout> cursor_readout;
  std::string x_label, y_label;
  InputBindings bindings = InputBindings::defaults();
  StyleFn style_fn = default_style_fn();
  mutable StyleCache style_cache;  // refreshed while the view paints
  HoverFormatter hover_formatter, pick_formatter;
  CursorFormatter cursor_formatter;
  TickFormatter x_tick_formatter, y_tick_formatter;
  TickGenerator x_tick_generator, y_tick_generator;
  AxisLinkHandle x_link, y_link;
  float pick_radius = 8.0f;
  float tick_label_size = 10.0f;
  float axis_label_size = 16.0f;
  std::optional<std::pair<float, float>> legend_offset;
  std::optional<LegendAlignment> legend_alignment;
  bool legend_shown = true;
  bool legend_collapsed = false;
  std::string legend_title = "Legend";  ///< the legend's header, in the host's language
  bool controls_shown = true;
  bool controls_expanded = false;
  bool hover_enabled = true;
  bool cursor_readout_shown = true;
  bool crosshair = false;
  bool autoscale_on_update = false;
  bool view_dirty = false;
  std::uint64_t instance_id = 0;
  std::uint64_t data_version = 1;

  /// Defaults, a fresh `instance_id` and `data_version` 1.
  static PlotWidget create();

  /// Inserts or replaces (in place) by the series' id.
  std::expected<void, PlotError> add_series(PlotSeries s);
  std::expected<void, PlotError> remove_series(std::uint64_t id);
  void clear_hover() { hovered.clear(); }
  /// Applies a message; never fails.
  void update(const PlotMessage& m);
  void hover_point(std::uint64_t series_id, std::size_t index);
  void toggle_pick(std::uint64_t series_id, std::size_t index);
  /// A copy of the cached style.
  PlotStyle style() const { return style_cache.get(); }
  /// Calls the style callback with the theme and caches the result.
  PlotStyle refresh_style(const Theme& theme) const;

 private:
  std::optional<HighlightedPoint> make_highlight(std::uint64_t series_id, std::size_t index,
                                                 const HoverFormatter& formatter) const;
  void project(HighlightedPoint& h) const;
};

/// Empties the series' points (keeping their storage) and sets its label.
std::expected<void, PlotError> plot_series_set_label(PlotWidget& w, std::uint64_t id, std::string label);
/// Swaps the series' points with `points` (the caller gets the old list back), then sets colour
/// and label. The per-point colour count is not checked again: readers check their bounds.
std::expected<void, PlotError> plot_series_replace(PlotWidget& w, std::uint64_t id, std::vector<Point>& points,
                                                   Color color, std::string label);
/// As plot_series_replace, for a series that scrolls: `points` must be the series' points without
/// their first `dropped`, with new points after them. The drawing then reduces only what changed.
/// More dropped points than the series has is taken as a replace.
std::expected<void, PlotError> plot_series_scroll(PlotWidget& w, std::uint64_t id, std::vector<Point>& points,
                                                  std::size_t dropped, Color color, std::string label);
/// A scroll that hands over only its change: cuts the series' first `dropped` points and appends
/// `appended`, copying no other point. The series keeps its run, as with plot_series_scroll. More
/// dropped points than the series has is taken as a replace of its points by `appended`.
std::expected<void, PlotError> plot_series_append(PlotWidget& w, std::uint64_t id, std::size_t dropped,
                                                  std::span<const Point> appended, Color color, std::string label);
/// Copies `points` into the series' storage, which stays (a replace that reuses the room held).
std::expected<void, PlotError> plot_series_set_points(PlotWidget& w, std::uint64_t id, std::span<const Point> points,
                                                      Color color, std::string label);

/// "{label}\nx: {}, y: {}" (or without the label line), two decimals or a view-relative percentage.
std::string default_hover_formatter(const std::string& series_label, const HighlightedPoint& point);

class PlotWidgetBuilder {
 public:
  PlotWidgetBuilder() = default;
  PlotWidgetBuilder& with_x_label(std::string t);
  PlotWidgetBuilder& with_y_label(std::string t);
  PlotWidgetBuilder& with_x_range(double min, double max);
  PlotWidgetBuilder& with_y_range(double min, double max);
  PlotWidgetBuilder& with_x_scale(AxisScale s);
  PlotWidgetBuilder& with_y_scale(AxisScale s);
  PlotWidgetBuilder& with_aspect_ratio(double r);
  PlotWidgetBuilder& with_series(std::vector<PlotSeries> s);
  PlotWidgetBuilder& with_vlines(std::vector<ReferenceLine> l);
  PlotWidgetBuilder& with_hlines(std::vector<ReferenceLine> l);
  PlotWidgetBuilder& with_fills(std::vector<SeriesFill> f);
  PlotWidgetBuilder& with_style(StyleFn f);
  PlotWidgetBuilder& with_hover_formatter(HoverFormatter f);
  PlotWidgetBuilder& with_pick_formatter(HoverFormatter f);
  PlotWidgetBuilder& with_cursor_formatter(CursorFormatter f);
  PlotWidgetBuilder& with_x_tick_formatter(TickFormatter f);
  PlotWidgetBuilder& with_y_tick_formatter(TickFormatter f);
  PlotWidgetBuilder& with_x_tick_labels(bool shown);
  PlotWidgetBuilder& with_y_tick_labels(bool shown);
  PlotWidgetBuilder& with_x_tick_generator(TickGenerator g);
  PlotWidgetBuilder& with_y_tick_generator(TickGenerator g);
  PlotWidgetBuilder& with_x_link(AxisLinkHandle l);
  PlotWidgetBuilder& with_y_link(AxisLinkHandle l);
  PlotWidgetBuilder& with_bindings(InputBindings b);
  PlotWidgetBuilder& with_pick_radius(float r);
  PlotWidgetBuilder& with_tick_label_size(float s);
  PlotWidgetBuilder& with_axis_label_size(float s);
  PlotWidgetBuilder& with_legend_offset(float x, float y);
  PlotWidgetBuilder& with_legend_alignment(LegendAlignment a);
  PlotWidgetBuilder& with_hide_legend(bool hide);
  PlotWidgetBuilder& with_autoscale_on_update(bool on);
  PlotWidgetBuilder& with_hover_enabled(bool on);
  PlotWidgetBuilder& with_cursor_readout_shown(bool on);
  PlotWidgetBuilder& with_crosshair(bool on);
  PlotWidgetBuilder& with_controls_shown(bool on);

  std::expected<PlotWidget, PlotError> build() const;

 private:
  std::optional<std::string> x_label_, y_label_;
  std::optional<std::pair<double, double>> x_range_, y_range_;
  std::optional<AxisScale> x_scale_, y_scale_;
  std::optional<double> aspect_;
  bool aspect_given_ = false;
  std::vector<PlotSeries> series_;
  std::vector<ReferenceLine> vlines_, hlines_;
  std::vector<SeriesFill> fills_;
  StyleFn style_;
  std::optional<HoverFormatter> hover_, pick_;
  std::optional<CursorFormatter> cursor_;
  std::optional<TickFormatter> x_fmt_, y_fmt_;
  std::optional<bool> x_labels_shown_, y_labels_shown_;
  std::optional<TickGenerator> x_gen_, y_gen_;
  AxisLinkHandle x_link_, y_link_;
  std::optional<InputBindings> bindings_;
  std::optional<float> pick_radius_, tick_label_size_, axis_label_size_;
  std::optional<std::pair<float, float>> legend_offset_;
  std::optional<LegendAlignment> legend_alignment_;
  std::optional<bool> hide_legend_, autoscale_, hover_enabled_, readout_shown_, crosshair_, controls_shown_;
};

}  // namespace plot
