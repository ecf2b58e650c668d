#pragma once
// The plot's interaction layer: one update per input event keeps the PlotState in step with the
// PlotWidget, moves the view as the bindings say, finds hovered points and reports everything the
// widget must store as one Interaction message. The view maps its toolkit's events onto `Event`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "plot/picking.hpp"
#include "plot/plot_state.hpp"

namespace plot {

struct Event {
  enum class Kind : std::uint8_t {
    CursorEntered, CursorLeft, CursorMoved, ButtonPressed, ButtonReleased, WheelScrolled,
    KeyPressed, KeyReleased, ModifiersChanged, Other
  };
  Kind kind = Kind::Other;
  MouseButton button;     ///< ButtonPressed, ButtonReleased
  float dx = 0, dy = 0;   ///< WheelScrolled: lines or pixels, taken alike
  Key key;                ///< KeyPressed, KeyReleased
  Modifiers modifiers;    ///< ModifiersChanged

  static Event of(Kind k) {
    Event e;
    e.kind = k;
    return e;
  }
  static Event press(MouseButton b) {
    Event e = of(Kind::ButtonPressed);
    e.button = b;
    return e;
  }
  static Event release(MouseButton b) {
    Event e = of(Kind::ButtonReleased);
    e.button = b;
    return e;
  }
  static Event wheel(float dx, float dy) {
    Event e = of(Kind::WheelScrolled);
    e.dx = dx;
    e.dy = dy;
    return e;
  }
  static Event key_press(Key k) {
    Event e = of(Kind::KeyPressed);
    e.key = std::move(k);
    return e;
  }
  static Event modifiers_changed(Modifiers m) {
    Event e = of(Kind::ModifiersChanged);
    e.modifiers = m;
    return e;
  }
};

/// The cursor in window coordinates: over the plot, over it under another layer, or unknown.
struct Cursor {
  enum class Kind : std::uint8_t { Available, Levitating, Unavailable };
  Kind kind = Kind::Unavailable;
  float x = 0, y = 0;
  static Cursor at(float x, float y) { return {Kind::Available, x, y}; }
  static Cursor levitating(float x, float y) { return {Kind::Levitating, x, y}; }
  static Cursor unavailable() { return {}; }
};

/// Publish a message (no redraw request with it), ask for a redraw, or nothing.
struct UpdateResult {
  std::optional<PlotMessage> publish;
  bool redraw = false;
};

/// Everything one frame's renderer needs: a copy of the state (shared arrays by reference), the
/// grid colours of the current style and the widget's instance.
struct Primitive {
  PlotState state;
  std::array<Color, 3> grid_colors{};
  std::uint64_t instance_id = 0;
};

/// The CPU search threshold: 5000 render points and more are picked on the GPU.
inline constexpr std::size_t kGpuPickThreshold = 5000;
/// The readout is published at most once per this interval.
inline constexpr std::chrono::milliseconds kReadoutInterval{33};
inline constexpr std::chrono::milliseconds kDoubleClickInterval{350};

namespace program {

/// One update for one event, in the fourteen steps of the cycle. `bounds` and `cursor` are in
/// window coordinates; `now` drives the double-click guard and the readout throttle.
UpdateResult update(const PlotWidget& w, PlotState& st, const Event& ev, const Bounds& bounds, const Cursor& cursor,
                    Instant now, PickChannel& picks);
/// The frame's primitive; changes nothing.
Primitive draw(const PlotWidget& w, const PlotState& st);

}  // namespace program

/// The nearest candidate marker within its radius plus `pick_radius` of the cursor (screen
/// coordinates); ties go to the earlier point.
std::optional<std::pair<std::uint64_t, std::size_t>> nearest_marker(const RenderPoints& points,
                                                                    const std::vector<SeriesRenderInfo>& infos,
                                                                    const PlotCamera& camera, float cursor_x,
                                                                    float cursor_y, float pick_radius,
                                                                    const Bounds& bounds);


}  // namespace plot
