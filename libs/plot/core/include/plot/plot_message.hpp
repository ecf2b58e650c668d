#pragma once
// The plot's message: what its view emits and PlotWidget::update consumes. A light header for
// the application's own message type; every record compares with ==.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plot/bindings.hpp"
#include "plot/ticks.hpp"

namespace plot {

struct Bounds {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

/// The view: centre, half extents, render origin (world units) and the widget's bounds.
struct PlotCamera {
  double cx = 0, cy = 0, hw = 1, hh = 1, ox = 0, oy = 0;
  Bounds bounds;
  bool operator==(const PlotCamera&) const = default;
  /// Offsets from the origin are formed first and the origin is added last.
  std::pair<double, double> screen_to_world(float px, float py, float w, float h) const;
  std::pair<double, double> world_to_screen(double wx, double wy) const;
};

struct CursorReadout {
  std::string text;
  double x = 0, y = 0;
  bool operator==(const CursorReadout&) const = default;
};

/// A drag with a button that has no drag binding, in data coordinates.
struct SelectionEvent {
  enum class Phase : std::uint8_t { Start, Move, End };
  Phase phase = Phase::Start;
  MouseButton button;
  double x = 0, y = 0;
  bool operator==(const SelectionEvent&) const = default;
};

struct InteractionKind {
  enum class Kind : std::uint8_t { None, Hover, ClearHover, TogglePick, ClearPicks };
  Kind kind = Kind::None;
  std::uint64_t series = 0;  ///< Hover, TogglePick
  std::size_t index = 0;     ///< Hover, TogglePick
  static InteractionKind hover(std::uint64_t s, std::size_t i) { return {Kind::Hover, s, i}; }
  static InteractionKind toggle_pick(std::uint64_t s, std::size_t i) { return {Kind::TogglePick, s, i}; }
  bool operator==(const InteractionKind&) const = default;
};

struct Interaction {
  InteractionKind kind;
  std::optional<CursorReadout> readout;
  bool clear_readout = false;
  std::optional<std::vector<PositionedTick>> x_ticks, y_ticks;
  std::optional<SelectionEvent> selection;  ///< ignored by PlotWidget::update
  std::optional<PlotCamera> camera;
  static Interaction of(InteractionKind k) {
    Interaction i;
    i.kind = k;
    return i;
  }
  bool operator==(const Interaction&) const = default;
};

namespace msg {
struct ToggleLegend { bool operator==(const ToggleLegend&) const = default; };
struct ToggleControls { bool operator==(const ToggleControls&) const = default; };
struct ToggleVisibility { std::uint64_t id = 0; bool operator==(const ToggleVisibility&) const = default; };
}  // namespace msg

/// What the view emits and `PlotWidget::update` consumes.
using PlotMessage = std::variant<msg::ToggleLegend, msg::ToggleControls, msg::ToggleVisibility, Interaction>;

}  // namespace plot
