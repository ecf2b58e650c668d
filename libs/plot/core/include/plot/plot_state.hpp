#pragma once
// The per-view state of a plot on screen: the camera, copies of the widget's configuration, the
// render data built from its series, the tick lists, and the state of drags, hovering and picking.
// The view (Qt) owns one PlotState per PlotView; everything here runs on the GUI thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "plot/plot_widget.hpp"

namespace plot {

using Instant = std::chrono::steady_clock::time_point;

/// One drawn point in world coordinates.
// A point's world position; its marker size and flags are its series' (SeriesRenderInfo), so that
// a rebuild of a million points moves 16 bytes a point. No member initialisers: the render array
// grows without writing zeros that the copy overwrites at once.
struct RenderPoint {
  double x, y;
  bool operator==(const RenderPoint&) const = default;
};

/// An allocator whose elements start uninitialised (default-initialised) where std::allocator would
/// value-initialise them: `resize` then only moves the end.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

/// The render array: every drawn series' points, each series in a part of its own
/// (SeriesRenderInfo::first, count); between the parts lies room a series scrolls into.
using RenderPoints = std::vector<RenderPoint, UninitAllocator<RenderPoint>>;
inline constexpr std::uint32_t kPointWorldSize = 1;
inline constexpr std::uint32_t kNoMarker = 0xFFFFFFFFu;

/// One drawn series: a run of consecutive render points and its style.
struct SeriesRenderInfo {
  std::uint32_t width_mode = 2;  ///< 0 pixels, 1 world units, 2 no line
  float pixel_width = 1;
  double world_width = 0;
  std::uint32_t line_style = 0;  ///< 0 solid, 1 dotted, 2 dashed
  float style_param = 0;
  std::shared_ptr<const std::vector<std::uint64_t>> point_ids;  ///< index in the series' own points
  std::uint64_t series_id = 0;
  std::size_t first = 0, count = 0;
  /// The series' run and the run place of its first point (see PlotSeries), when the render points
  /// are the series' own points one for one; run 0 otherwise.
  std::uint64_t points_run = 0, run_offset = 0;
  Color color;
  std::uint32_t marker_type = kNoMarker;
  float marker_size = 1;
  std::uint32_t point_flags = 0;  ///< bit 0: marker size in world units
  bool pickable = false;
};

struct FillRenderItem {
  std::shared_ptr<const std::vector<std::pair<double, double>>> vertices;  ///< world, three per triangle
  Color color;
};

struct HighlightRenderItem {
  std::optional<ValueTransform> x_transform, y_transform;
  bool mask = false;
  float mask_padding = 0;
  std::uint32_t size_mode = 2;  ///< bit 0 world size; 2 no marker
  float pixel_size = 0;
  double world_size = 0;
  std::uint32_t marker_type = 0;
  double x = 0, y = 0;
  Color color;
  bool operator==(const HighlightRenderItem&) const = default;
};

struct DataBounds {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool operator==(const DataBounds&) const = default;
};

struct PlotState {
  // View.
  PlotCamera camera;
  // Copies of the widget's configuration.
  std::optional<std::pair<double, double>> x_range, y_range;
  AxisScale x_scale, y_scale;
  AxisLinkHandle x_link, y_link;
  std::uint64_t x_link_version = 0, y_link_version = 0;
  float pick_radius = 8.0f;
  bool hover_active = true;
  bool pick_bound = true;
  bool crosshair = false;
  std::optional<std::uint64_t> instance_id;
  std::uint64_t data_version = 0;
  // Render data.
  std::optional<DataBounds> data_bounds;
  std::shared_ptr<const RenderPoints> points = std::make_shared<RenderPoints>();
  std::size_t drawn_points = 0;   ///< the points of all series' parts, without the room between
  std::size_t copied_points = 0;  ///< points the last rebuild wrote into the render array
  std::shared_ptr<const std::vector<Color>> colors = std::make_shared<std::vector<Color>>();
  std::shared_ptr<const std::vector<SeriesRenderInfo>> series = std::make_shared<std::vector<SeriesRenderInfo>>();
  std::shared_ptr<const std::vector<FillRenderItem>> fills = std::make_shared<std::vector<FillRenderItem>>();
  std::shared_ptr<const std::vector<ReferenceLine>> vlines = std::make_shared<std::vector<ReferenceLine>>();
  std::shared_ptr<const std::vector<ReferenceLine>> hlines = std::make_shared<std::vector<ReferenceLine>>();
  std::shared_ptr<const std::vector<HighlightRenderItem>> highlights =
      std::make_shared<std::vector<HighlightRenderItem>>();
  std::uint64_t marker_version = 0, line_version = 0, fill_version = 0, highlight_version = 0;
  // Ticks.
  std::vector<PositionedTick> x_ticks, y_ticks;
  // Cursor and drags (screen coordinates).
  std::pair<float, float> cursor{0, 0};
  bool cursor_over = false;  ///< the stored cursor is over the plot now (not merely its last place)
  std::pair<float, float> crosshair_pos{0, 0};
  Modifiers modifiers;
  struct PendingPress {
    MouseButton button;
    std::pair<float, float> pos;
  };
  std::optional<PendingPress> pending_press;
  struct BoxZoom {
    std::optional<MouseButton> button;
    std::pair<float, float> start{0, 0}, current{0, 0};
    bool active = false, moved = false;
  } box_zoom;
  struct DragPan {
    std::optional<MouseButton> button;
    std::pair<double, double> start_cursor{0, 0};
    std::pair<double, double> start_center{0, 0};
    bool active = false;
  } drag_pan;
  struct DragSelection {
    std::optional<MouseButton> button;
    bool active = false;
  } selection;
  struct LastClick {
    MouseButton button;
    Instant at;
  };
  std::optional<LastClick> last_click;
  // Hover and picking.
  std::optional<std::pair<std::uint64_t, std::size_t>> hovered;
  std::optional<std::uint64_t> pending_click_pick;
  std::uint64_t pick_counter = 0;
  std::uint64_t last_pick_taken = 0;
  // Cursor readout.
  std::optional<CursorReadout> pending_readout;
  std::optional<Instant> last_readout_at;

  /// Centre (0, 0), half extents (5/3, 1), nothing built.
  static PlotState create();

  /// Fits the view to the data bounds (or [-1, 1]) and the fixed ranges, with a 5 % margin.
  void autoscale(bool publish_links, bool keep_origin);
  /// Writes the view to the links and records their new versions.
  void publish_links();
  /// Adopts a link's view when its version moved; true when something was pulled.
  bool pull_links();
  /// Keeps the half height at ratio · hw · h / w; true when it changed.
  bool apply_aspect(std::optional<double> ratio);
  /// Places the generators' ticks on screen; ticks outside the plot or unmappable are dropped.
  void update_ticks(const TickGenerator& x_gen, const TickGenerator& y_gen);

  /// Rebuilds points, colours, series runs, bounds, reference lines and fill meshes from the widget.
  void rebuild(const PlotWidget& w);
  /// Mirrors the widget's hovered and picked points; true when the list changed.
  bool sync_highlights(const PlotWidget& w);

  std::size_t point_count() const { return drawn_points; }

  /// What the render array holds of each series from the last rebuild, so that the next one copies
  /// only what a scroll appended (shared by copies of the state; a copy rebuilds from scratch).
  struct Copies;
  std::shared_ptr<Copies> copies;
};

// Supporting operations of the rebuild, public for their tests.
std::vector<ReferenceLine> collect_ref_lines(const OrderedMap<std::uint64_t, ReferenceLine>& lines,
                                             const PlotWidget& w);
std::vector<HighlightRenderItem> collect_highlights(const PlotWidget& w);
using FillRange = std::optional<std::pair<double, double>>;
struct Window {
  double x0, x1, y0, y1;
};
std::optional<FillRenderItem> build_fill_mesh(const SeriesFill& fill, const PlotWidget& w, const FillRange& fx,
                                              const FillRange& fy, const Window& view);
std::vector<std::pair<double, double>> series_world_points(const PlotSeries& s, const PlotWidget& w,
                                                           const Window& view);
std::vector<std::pair<double, double>> increasing_x(const std::vector<std::pair<double, double>>& pts);
std::optional<double> interpolate_at(const std::vector<std::pair<double, double>>& p, std::size_t k, double x);
void push_quad(std::vector<std::pair<double, double>>& v, std::pair<double, double> a, std::pair<double, double> b,
               std::pair<double, double> c, std::pair<double, double> d);

}  // namespace plot
