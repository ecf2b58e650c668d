/*
 * Holds the state behind a plot: series, reference lines and fills kept by id, the camera, and the
 * hovered and picked points. PlotWidgetBuilder collects options, and build() checks them and fills
 * in a widget made by PlotWidget::create(). Later, free functions swap, extend or relabel a
 * series, and update() applies interaction messages. Changes to plotted data or visibility raise
 * data_version, while points_run and run_offset tell a new set of points from an earlier set moved
 * forward. Highlights are built by make_highlight() and placed by project(), so an interaction's
 * camera is stored before its hover or pick is handled.
 */
#include "plot/plot_widget.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace plot {

namespace {
// Shared by all create() calls. Counting starts at 1, so 0 is not handed out as an instance id,
// and being atomic it lets widgets be created on several threads without sharing one.
std::atomic<std::uint64_t> g_next_instance{1};

// Linear scales pass whatever their base holds. A log base must exceed 1: at 1 the logarithm would
// divide by log(1) = 0, and NaN or infinity is stopped by isfinite.
bool valid_scale(const AxisScale& s) { return !s.is_log() || (std::isfinite(s.base) && s.base > 1.0); }
// Strictly less, so an empty range such as {3, 3} is refused along with a reversed one. NaN at
// either end also fails, because the comparison is then false.
bool valid_range(const std::pair<double, double>& r) { return r.first < r.second; }

// Merges several lambdas into one callable for std::visit, which picks the branch by overload
// resolution on the message type. A message alternative that no lambda accepts stops the build
// instead of being ignored at run time.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 16 deduces no aggregate without it
}  // namespace

// Maps a pixel to -1..1 across the view, then scales by the half extents. With w = 200 and px =
// 150, the fraction 0.75 becomes 0.5, giving cx + 0.5 * hw. Both w and h must be non-zero.
std::pair<double, double> PlotCamera::screen_to_world(float px, float py, float w, float h) const {
  // In exact arithmetic ox cancels out. Adding it last means the pixel offset is first combined
  // with the difference cx - ox, which loses fewer digits when cx and ox are large and close
  // together.
  const double wx = ((static_cast<double>(px) / w) * 2.0 - 1.0) * hw + (cx - ox) + ox;
  // The sign is flipped relative to x because pixel rows grow downwards: py = 0 yields cy + hh,
  // the top of the view.
  const double wy = (cy - oy) - ((static_cast<double>(py) / h) * 2.0 - 1.0) * hh + oy;
  return {wx, wy};
}

// Inverse of screen_to_world when that is called with the size of bounds. The result is relative
// to the plot's own corner, since only the width and height of bounds enter, and points outside
// the view are not clamped.
std::pair<double, double> PlotCamera::world_to_screen(double wx, double wy) const {
  return {((wx - cx) / hw + 1.0) * 0.5 * bounds.width, (1.0 - (wy - cy) / hh) * 0.5 * bounds.height};
}

// Both axes start with the same tick formatter and generator. build() then replaces or clears them
// per axis, so these are the defaults for whatever the caller left unset.
PlotWidget PlotWidget::create() {
  PlotWidget w;
  w.x_tick_formatter = share<std::string(const Tick&)>(ticks::format_tick);
  w.y_tick_formatter = w.x_tick_formatter;
  w.x_tick_generator = share<std::vector<Tick>(double, double)>(ticks::generate_ticks);
  w.y_tick_generator = w.x_tick_generator;
  w.instance_id = g_next_instance.fetch_add(1);
  w.data_version = 1;
  return w;
}

// Hands out a number that marks a fresh set of points, unique across all series in the process.
// Relaxed order is enough, since only uniqueness matters and no other data is published through
// the counter.
std::uint64_t next_points_run() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Checks come first, so a refused series leaves the widget unchanged. A series with an id already
// in use is replaced, and the new one stays hidden if that id was hidden, because hidden is not
// touched here.
std::expected<void, PlotError> PlotWidget::add_series(PlotSeries s) {
  if (!s.line_style && !s.marker_style) return std::unexpected(PlotError{PlotError::Kind::EmptySeriesStyle});
  if (s.point_colors && s.point_colors->size() != s.points.size())
    return std::unexpected(PlotError{PlotError::Kind::ColorCountMismatch});
  // Read before s is moved from, so the key does not depend on a moved-from object.
  const auto id = s.id;
  s.points_run = next_points_run();
  s.run_offset = 0;
  series.insert_or_assign(id, std::move(s));
  ++data_version;
  return {};
}

std::expected<void, PlotError> PlotWidget::remove_series(std::uint64_t id) {
  if (!series.erase(id)) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  // Dropping the id here lets a later series with the same id start out visible.
  hidden.erase(id);
  ++data_version;
  return {};
}

std::expected<void, PlotError> plot_series_set_label(PlotWidget& w, std::uint64_t id, std::string label) {
  auto* s = w.series.find(id);
  if (!s) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  s->points.clear();
  s->points_run = next_points_run();
  s->run_offset = 0;
  s->label = std::move(label);
  ++w.data_version;
  return {};
}

// Exchanges the point storage instead of copying, so on success the caller's vector holds the
// previous points and its memory can be reused. If the id is unknown, that vector is left as it
// was.
std::expected<void, PlotError> plot_series_replace(PlotWidget& w, std::uint64_t id, std::vector<Point>& points,
                                                   Color color, std::string label) {
  auto* s = w.series.find(id);
  if (!s) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  s->points.swap(points);
  s->points_run = next_points_run();
  s->run_offset = 0;
  s->color = color;
  s->label = std::move(label);
  ++w.data_version;
  return {};
}

// Takes a whole new vector but keeps points_run, declaring it the old data with the first dropped
// points gone and perhaps new ones at the end. The contents are not compared, so the caller must
// ensure that the surviving points are unchanged; otherwise plot_series_replace is the right call.
std::expected<void, PlotError> plot_series_scroll(PlotWidget& w, std::uint64_t id, std::vector<Point>& points,
                                                  std::size_t dropped, Color color, std::string label) {
  auto* s = w.series.find(id);
  if (!s) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  // Dropping more points than the series holds cannot be described as a shift of the current run,
  // so the data starts a new run. Dropping exactly all of them still continues the run.
  if (dropped > s->points.size()) return plot_series_replace(w, id, points, color, std::move(label));
  s->points.swap(points);
  s->run_offset += dropped;
  s->color = color;
  s->label = std::move(label);
  ++w.data_version;
  return {};
}

// Sliding-window update: removes points from the front, adds new ones at the back and keeps the
// run. Unlike plot_series_scroll, the caller passes just the new points.
std::expected<void, PlotError> plot_series_append(PlotWidget& w, std::uint64_t id, std::size_t dropped,
                                                  std::span<const Point> appended, Color color, std::string label) {
  auto* s = w.series.find(id);
  if (!s) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  // With a drop count beyond the current size, nothing old survives, so the appended points become
  // the whole series under a new run.
  if (dropped > s->points.size()) return plot_series_set_points(w, id, appended, color, std::move(label));
  s->points.erase_front(dropped);
  s->points.append(appended);
  // Keeps run_offset + index stable for surviving points. With an offset of 100 and 20 dropped,
  // the point at index 25 moves to index 5, and 100 + 25 and 120 + 5 both give 125.
  s->run_offset += dropped;
  s->color = color;
  s->label = std::move(label);
  ++w.data_version;
  return {};
}

// Copies the points in, so the caller's span need not outlive the call. The new points_run marks
// them as unrelated to the earlier contents.
std::expected<void, PlotError> plot_series_set_points(PlotWidget& w, std::uint64_t id, std::span<const Point> points,
                                                      Color color, std::string label) {
  auto* s = w.series.find(id);
  if (!s) return std::unexpected(PlotError{PlotError::Kind::SeriesNotFound, id});
  s->points.assign(points.begin(), points.end());
  s->points_run = next_points_run();
  s->run_offset = 0;
  s->color = color;
  s->label = std::move(label);
  ++w.data_version;
  return {};
}

// Recomputes where a highlight's label goes. The old position is cleared first, so each early
// return leaves the highlight without one: no label, no camera, a failed transform or a point
// outside the view.
void PlotWidget::project(HighlightedPoint& h) const {
  h.screen.reset();
  if (!h.label || !camera) return;
  const PlotCamera& c = *camera;
  double px = h.point.x, py = h.point.y;
  // For markers sized in world units, the anchor moves by half the size on both axes. This happens
  // before the axis scale and transform are applied, so the shift is in data units.
  if (h.marker_style && h.marker_style->size.mode == MarkerSize::Mode::World) {
    px += h.marker_style->size.value * 0.5;
    py += h.marker_style->size.value * 0.5;
  }
  // The visible span is passed along with the value so that a transform relative to the view can
  // be resolved, which is why highlights must be projected again when the camera moves.
  auto tx = to_world(x_scale, h.x_transform, c.cx - c.hw, c.cx + c.hw, px);
  auto ty = to_world(y_scale, h.y_transform, c.cy - c.hh, c.cy + c.hh, py);
  if (!tx || !ty) return;
  const double sx = ((*tx - c.cx) / c.hw + 1.0) * 0.5 * c.bounds.width;
  const double sy = (1.0 - (*ty - c.cy) / c.hh) * 0.5 * c.bounds.height;
  // Points exactly on the border count as visible. A NaN coordinate fails these comparisons and so
  // yields no position.
  if (sx >= 0 && sx <= c.bounds.width && sy >= 0 && sy <= c.bounds.height)
    h.screen = std::pair{static_cast<float>(sx), static_cast<float>(sy)};
}

// Copies what the highlight needs out of the series, so it can be projected again without looking
// the series up. Returns nothing for an unknown series, an index past the end or a missing camera.
std::optional<HighlightedPoint> PlotWidget::make_highlight(std::uint64_t sid, std::size_t i,
                                                           const HoverFormatter& formatter) const {
  const PlotSeries* s = series.find(sid);
  if (!s || i >= s->points.size() || !camera) return std::nullopt;
  HighlightedPoint h;
  h.x_transform = s->x_transform;
  h.y_transform = s->y_transform;
  h.point = s->points[i];
  h.marker_style = s->marker_style;
  // Falls back to the series colour when the index lies beyond point_colors, since the functions
  // that change points leave that list alone and the lengths can differ.
  h.color = (s->point_colors && i < s->point_colors->size()) ? (*s->point_colors)[i] : s->color;
  // The formatter may decline by returning no text. The highlight is still returned then, but
  // project() gives it no screen position.
  if (formatter && *formatter) h.label = (*formatter)(HoverContext{s->label.value_or(""), sid, i, h.point, s->x_transform && s->x_transform->view_relative,
                                          s->y_transform && s->y_transform->view_relative});
  project(h);
  return h;
}

// A picked point is not hovered as well, so its pick label is not doubled. Without a hover
// formatter nothing is recorded.
void PlotWidget::hover_point(std::uint64_t sid, std::size_t i) {
  const PointKey key{sid, i};
  if (picked.contains(key) || !hover_formatter) return;
  auto h = make_highlight(sid, i, hover_formatter);
  if (!h) return;
  if (auto* old = hovered.find(key); old && *old == *h) return;
  hovered.insert_or_assign(key, std::move(*h));
}

// A second toggle on the same point removes the pick and stops there. Otherwise the hover entry
// gives way to the pick, and it is gone even when no pick formatter is set or no highlight can be
// made.
void PlotWidget::toggle_pick(std::uint64_t sid, std::size_t i) {
  const PointKey key{sid, i};
  if (picked.erase(key)) return;
  hovered.erase(key);
  if (!pick_formatter) return;
  auto h = make_highlight(sid, i, pick_formatter);
  if (!h) return;
  if (auto* old = picked.find(key); old && *old == *h) return;
  picked.insert_or_assign(key, std::move(*h));
}

void PlotWidget::update(const PlotMessage& m) {
  std::visit(Overloaded{
                 [&](const msg::ToggleLegend&) { legend_collapsed = !legend_collapsed; },
                 [&](const msg::ToggleControls&) { controls_expanded = !controls_expanded; },
                 [&](const msg::ToggleVisibility& t) {
                   // The hidden set is keyed by id alone, so an id used by both a series and a
                   // line hides both. Unknown ids are reported and leave hidden and data_version
                   // unchanged.
                   if (series.contains(t.id) || fills.contains(t.id) || vlines.contains(t.id) ||
                       hlines.contains(t.id)) {
                     // erase reports whether the id was there: if it was, the item is now shown;
                     // if not, it gets hidden.
                     if (!hidden.erase(t.id)) hidden.insert(t.id);
                     ++data_version;
                   } else {
                     std::printf("Toggle visibility: series not found: %llu\n", static_cast<unsigned long long>(t.id));
                     std::fflush(stdout);
                   }
                 },
                 [&](const Interaction& in) {
                   // Has to precede the hover and pick handling below, since new highlights are
                   // projected with the stored camera. Existing ones are projected again only if
                   // the camera really changed.
                   if (in.camera && (!camera || *camera != *in.camera)) {
                     camera = in.camera;
                     for (auto& [k, h] : hovered) project(h);
                     for (auto& [k, h] : picked) project(h);
                   }
                   switch (in.kind.kind) {
                     case InteractionKind::Kind::Hover:
                       // Hovering replaces the earlier hover, so moving to a picked or unknown
                       // point leaves nothing hovered.
                       hovered.clear();
                       hover_point(in.kind.series, in.kind.index);
                       break;
                     case InteractionKind::Kind::ClearHover: hovered.clear(); break;
                     case InteractionKind::Kind::TogglePick: toggle_pick(in.kind.series, in.kind.index); break;
                     case InteractionKind::Kind::ClearPicks: picked.clear(); break;
                     case InteractionKind::Kind::None: break;
                   }
                   // Clearing comes before setting, so a message carrying both ends with the new
                   // readout. Ticks missing from the message keep their earlier values.
                   if (in.clear_readout) cursor_readout.reset();
                   if (in.readout) cursor_readout = in.readout;
                   if (in.x_ticks) x_ticks = *in.x_ticks;
                   if (in.y_ticks) y_ticks = *in.y_ticks;
                 },
             },
             m);
}

PlotStyle PlotWidget::refresh_style(const Theme& theme) const {
  // The callback runs before the lock is taken, so a failing one leaves the cache whole.
  PlotStyle s = style_fn && *style_fn ? (*style_fn)(theme) : default_style(theme);
  style_cache.set(s);
  return s;
}

// View-relative coordinates are fractions of the view and print as percentages, others with two
// decimals: 0.256 becomes "25.6%" if relative and "0.26" if not. An empty label drops the first
// line.
std::string default_hover_formatter(const std::string& label, const HighlightedPoint& p) {
  auto coord = [](double v, const std::optional<ValueTransform>& t) {
    if (t && t->view_relative) return fmt::format("{:.1f}%", v * 100.0);
    return fmt::format("{:.2f}", v);
  };
  const std::string xy = fmt::format("x: {}, y: {}", coord(p.point.x, p.x_transform), coord(p.point.y, p.y_transform));
  if (label.empty()) return xy;
  return fmt::format("{}\n{}", label, xy);
}

// ---- builder ----

PlotWidgetBuilder& PlotWidgetBuilder::with_x_label(std::string t) {
  if (!t.empty()) x_label_ = std::move(t);
  return *this;
}
PlotWidgetBuilder& PlotWidgetBuilder::with_y_label(std::string t) {
  if (!t.empty()) y_label_ = std::move(t);
  return *this;
}
// Stored unchecked, as are the scales; build() reports bad values, which keeps the setters
// chainable.
PlotWidgetBuilder& PlotWidgetBuilder::with_x_range(double min, double max) { x_range_ = {min, max}; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_range(double min, double max) { y_range_ = {min, max}; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_x_scale(AxisScale s) { x_scale_ = s; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_scale(AxisScale s) { y_scale_ = s; return *this; }
// A ratio that is not finite and positive leaves any earlier one in place, yet still marks the
// aspect as given, so build() writes the stored value and raises data_version.
PlotWidgetBuilder& PlotWidgetBuilder::with_aspect_ratio(double r) {
  aspect_given_ = true;
  if (std::isfinite(r) && r > 0) aspect_ = r;
  return *this;
}
// The list setters replace what an earlier call stored; they do not add to it.
PlotWidgetBuilder& PlotWidgetBuilder::with_series(std::vector<PlotSeries> s) { series_ = std::move(s); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_vlines(std::vector<ReferenceLine> l) { vlines_ = std::move(l); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_hlines(std::vector<ReferenceLine> l) { hlines_ = std::move(l); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_fills(std::vector<SeriesFill> f) { fills_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_style(StyleFn f) { style_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_hover_formatter(HoverFormatter f) { hover_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_pick_formatter(HoverFormatter f) { pick_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_cursor_formatter(CursorFormatter f) { cursor_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_x_tick_formatter(TickFormatter f) { x_fmt_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_tick_formatter(TickFormatter f) { y_fmt_ = std::move(f); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_x_tick_labels(bool shown) { x_labels_shown_ = shown; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_tick_labels(bool shown) { y_labels_shown_ = shown; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_x_tick_generator(TickGenerator g) { x_gen_ = std::move(g); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_tick_generator(TickGenerator g) { y_gen_ = std::move(g); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_x_link(AxisLinkHandle l) { x_link_ = std::move(l); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_y_link(AxisLinkHandle l) { y_link_ = std::move(l); return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_bindings(InputBindings b) { bindings_ = std::move(b); return *this; }
// Zero, negative and NaN radii all become 0, because r > 0 is false for each.
PlotWidgetBuilder& PlotWidgetBuilder::with_pick_radius(float r) { pick_radius_ = r > 0 ? r : 0.0f; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_tick_label_size(float s) { tick_label_size_ = s; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_axis_label_size(float s) { axis_label_size_ = s; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_legend_offset(float x, float y) { legend_offset_ = {x, y}; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_legend_alignment(LegendAlignment a) { legend_alignment_ = a; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_hide_legend(bool hide) { hide_legend_ = hide; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_autoscale_on_update(bool on) { autoscale_ = on; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_hover_enabled(bool on) { hover_enabled_ = on; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_cursor_readout_shown(bool on) { readout_shown_ = on; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_crosshair(bool on) { crosshair_ = on; return *this; }
PlotWidgetBuilder& PlotWidgetBuilder::with_controls_shown(bool on) { controls_shown_ = on; return *this; }

// Scales and ranges are checked before a widget is created; series and fills are checked while
// being added, and a failure there discards the partial widget. The builder is const and its
// options are copied, so it can build several widgets, each with its own instance id and point
// runs.
std::expected<PlotWidget, PlotError> PlotWidgetBuilder::build() const {
  using K = PlotError::Kind;
  if ((x_scale_ && !valid_scale(*x_scale_)) || (y_scale_ && !valid_scale(*y_scale_)))
    return std::unexpected(PlotError{K::InvalidLogBase});
  if ((x_range_ && !valid_range(*x_range_)) || (y_range_ && !valid_range(*y_range_)))
    return std::unexpected(PlotError{K::InvalidRange});

  PlotWidget w = PlotWidget::create();
  if (x_label_) w.x_label = *x_label_;
  if (y_label_) w.y_label = *y_label_;
  w.x_range = x_range_;
  w.y_range = y_range_;
  if (x_scale_) w.x_scale = *x_scale_;
  if (y_scale_) w.y_scale = *y_scale_;
  w.data_version += 2;  // both axis scales are written
  if (aspect_given_) {
    w.aspect_ratio = aspect_;
    ++w.data_version;
  }
  if (style_) w.style_fn = style_;
  // HoverContext carries just flags for view-relative axes, while default_hover_formatter reads
  // them from transforms. A temporary point with relative identity transforms passes the flags on
  // without altering the coordinates.
  w.hover_formatter = hover_ ? *hover_
                             : share<std::optional<std::string>(const HoverContext&)>(
                                   [](const HoverContext& c) -> std::optional<std::string> {
                                     HighlightedPoint p;
                                     p.point = c.point;
                                     if (c.x_view_relative) p.x_transform = ValueTransform::identity().relative();
                                     if (c.y_view_relative) p.y_transform = ValueTransform::identity().relative();
                                     return default_hover_formatter(c.series_label, p);
                                   });
  if (pick_) w.pick_formatter = *pick_;
  if (cursor_) w.cursor_formatter = *cursor_;
  if (x_fmt_) w.x_tick_formatter = *x_fmt_;
  if (y_fmt_) w.y_tick_formatter = *y_fmt_;
  // Runs after the custom formatters are applied, so turning labels off wins over a formatter
  // supplied for the same axis.
  if (x_labels_shown_ && !*x_labels_shown_) w.x_tick_formatter.reset();
  if (y_labels_shown_ && !*y_labels_shown_) w.y_tick_formatter.reset();
  if (x_gen_) w.x_tick_generator = *x_gen_;
  if (y_gen_) w.y_tick_generator = *y_gen_;
  if (x_link_) w.x_link = x_link_;
  if (y_link_) w.y_link = y_link_;
  if (bindings_) w.bindings = *bindings_;
  if (pick_radius_) w.pick_radius = *pick_radius_;
  if (tick_label_size_) w.tick_label_size = *tick_label_size_;
  if (axis_label_size_) w.axis_label_size = *axis_label_size_;
  if (legend_offset_) w.legend_offset = legend_offset_;
  if (legend_alignment_) w.legend_alignment = legend_alignment_;
  if (hide_legend_ && *hide_legend_) w.legend_shown = false;
  if (autoscale_) w.autoscale_on_update = *autoscale_;
  if (hover_enabled_) w.hover_enabled = *hover_enabled_;
  if (readout_shown_) w.cursor_readout_shown = *readout_shown_;
  if (crosshair_) w.crosshair = *crosshair_;
  if (controls_shown_) w.controls_shown = *controls_shown_;

  // Stops at the first series that add_series refuses. If two share an id, the later one remains.
  for (const auto& s : series_)
    if (auto r = w.add_series(s); !r) return std::unexpected(r.error());
  for (const auto& l : vlines_) {
    w.vlines.insert_or_assign(l.id, l);
    ++w.data_version;
  }
  for (const auto& l : hlines_) {
    w.hlines.insert_or_assign(l.id, l);
    ++w.data_version;
  }
  // Must follow the series and line loops, because both ends of a fill are looked up in the
  // finished widget. An end may be a series or a reference line, but not another fill.
  for (const auto& f : fills_) {
    if (f.first == f.second) return std::unexpected(PlotError{K::FillSameSeries});
    for (auto id : {f.first, f.second})
      if (!w.series.contains(id) && !w.vlines.contains(id) && !w.hlines.contains(id))
        return std::unexpected(PlotError{K::FillCurveNotFound, id});
    w.fills.insert_or_assign(f.id, f);
    ++w.data_version;
  }
  return w;
}

}  // namespace plot
