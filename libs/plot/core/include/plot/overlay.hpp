#pragma once
// The plot's overlay as a display list: boxes and texts with their rectangles, in painting order,
// and the click targets that emit messages. A pure function of the widget, its style and the
// size; the view paints it over the GL plot area.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plot/plot_widget.hpp"

namespace plot {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  bool operator==(const Rect&) const = default;
};

/// Width and height of a text at a size (pixels, line height included).
using TextMeasure = std::function<std::pair<float, float>(const std::string& text, float size)>;

inline constexpr float kLineHeight = 1.3f;
/// Hidden legend entries are drawn in this grey.
inline constexpr Color kHiddenGrey{120.0f / 255.0f, 120.0f / 255.0f, 120.0f / 255.0f, 1.0f};

struct LegendEntry {
  std::string label;
  std::uint64_t id = 0;
  Color color;
  std::optional<std::uint32_t> marker_shape;
  std::optional<LineStyle> line_style;
  bool hidden = false;
  bool operator==(const LegendEntry&) const = default;
};

/// Series with a label and a style, then labelled vertical and horizontal lines, then fills.
std::vector<LegendEntry> legend_entries(const PlotWidget& w);

struct OverlayItem {
  enum class Role : std::uint8_t {
    Frame, PlotArea, AxisTitleX, AxisTitleY, PointLabel, HelpButton, ReadoutBox, HelpPanel, HelpTitle, HelpLine,
    TickLabelX, TickLabelY, LegendBox, LegendHeader, LegendSwatch, LegendLabel
  };
  Role role;
  Rect rect;
  std::string text;                     ///< empty for boxes and swatches
  float text_size = 12;
  Color color;                          ///< text colour, or the swatch fill
  std::optional<ContainerStyle> box;    ///< a styled container drawn behind
  std::optional<PlotMessage> on_click;  ///< a button
  std::uint64_t id = 0;                 ///< legend entries: the item's id
  bool operator==(const OverlayItem&) const = default;
};

struct OverlayLayout {
  Rect plot_bounds;                 ///< the GL area, widget pixels
  std::vector<OverlayItem> under;   ///< painted before the plot: frame, plot area, axis titles
  std::vector<OverlayItem> over;    ///< painted after: point labels, corner overlay, tick labels, legend
  bool operator==(const OverlayLayout&) const = default;

  const OverlayItem* find(OverlayItem::Role role, std::size_t nth = 0) const;
  /// The message of the topmost button at the point.
  std::optional<PlotMessage> hit(float x, float y) const;
};

/// A tick's label as `formatter` writes it; a caller may keep the labels it has seen.
using TickText = std::function<std::string(const TickFormatter& formatter, const Tick& tick)>;

OverlayLayout layout_overlay(const PlotWidget& w, const PlotStyle& style, float width, float height,
                             const TextMeasure& measure, const TickText& tick_text = {});

/// What layout_overlay reads, without formatting or measuring a text: two equal keys give the same
/// layout in the same fonts. Tick labels are keyed on their ticks and formatters.
struct OverlayKey {
  struct Label {
    std::optional<std::string> text;
    std::optional<std::pair<float, float>> screen;
    bool hidden = false;
    bool operator==(const Label&) const = default;
  };
  float width = 0, height = 0;
  PlotStyle style;
  std::string x_label, y_label;
  float axis_label_size = 0, tick_label_size = 0;
  std::vector<Label> hovered, picked;
  std::vector<LegendEntry> legend;
  bool legend_shown = false, legend_collapsed = false;
  std::optional<LegendAlignment> legend_alignment;
  std::optional<std::pair<float, float>> legend_offset;
  bool cursor_readout_shown = false;
  std::optional<std::string> readout;
  bool controls_shown = false, controls_expanded = false;
  InputBindings bindings;
  const void* x_formatter = nullptr;
  const void* y_formatter = nullptr;
  std::vector<PositionedTick> x_ticks, y_ticks;
  bool operator==(const OverlayKey&) const = default;
};
OverlayKey overlay_key(const PlotWidget& w, const PlotStyle& style, float width, float height);

}  // namespace plot
