/*
 * Builds the default input bindings, resolves which scroll action a set of modifiers triggers, and
 * turns a set of bindings into readable help text. Drag, scroll, click, double-click and key
 * bindings sit in separate tables, so one button can serve several gestures. The help text is made
 * from the bindings passed in, not from the defaults, so rebound inputs show up in it; the small
 * naming functions supply the words for each line.
 */
#include "plot/bindings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace plot {

InputBindings InputBindings::defaults() {
  InputBindings b;
  b.drag.set(MouseButton::left(), DragAction::Pan);
  b.drag.set(MouseButton::right(), DragAction::BoxZoom);
  b.scroll.set(Modifiers{}, ScrollAction::Pan);
  b.scroll.set(Modifiers{Modifiers::kCtrl}, ScrollAction::ZoomAtCursor);
  b.click.set(MouseButton::left(), ClickAction::PickPoint);
  b.double_click.set(MouseButton::left(), ClickAction::ResetAutoscale);
  b.keys.set(Key::named("Escape"), KeyAction{KeyAction::Kind::ClearPickedPoints});
  // The pan amount is a fraction, not a percentage: 0.1 appears in the help as 10%.
  b.keys.set(Key::named("ArrowLeft"), KeyAction::pan(PanDirection::Left, 0.1));
  b.keys.set(Key::named("ArrowRight"), KeyAction::pan(PanDirection::Right, 0.1));
  b.keys.set(Key::named("ArrowUp"), KeyAction::pan(PanDirection::Up, 0.1));
  b.keys.set(Key::named("ArrowDown"), KeyAction::pan(PanDirection::Down, 0.1));
  return b;
}

// A binding for exactly these modifiers wins. Failing that, a set that includes Ctrl uses the
// plain Ctrl binding, so with the defaults Ctrl+Shift still zooms at the cursor, while Shift alone
// gives no action.
std::optional<ScrollAction> InputBindings::scroll_action(Modifiers m) const {
  if (auto a = scroll.get(m)) return a;
  if (m.contains(Modifiers::kCtrl)) return scroll.get(Modifiers{Modifiers::kCtrl});
  return std::nullopt;
}

namespace {

std::string button_name(const MouseButton& b) {
  switch (b.kind) {
    case MouseButton::Kind::Left: return "Left";
    case MouseButton::Kind::Right: return "Right";
    case MouseButton::Kind::Middle: return "Middle";
    case MouseButton::Kind::Back: return "Back";
    case MouseButton::Kind::Forward: return "Forward";
    case MouseButton::Kind::Other: return fmt::format("Mouse {}", b.code);
  }
  return {};
}

// Names come out in the fixed order below, whatever way the bits were combined: Ctrl and Alt give
// "Ctrl + Alt". Bits other than these four are passed over.
std::string modifier_names(Modifiers m) {
  std::string out;
  auto add = [&](std::uint32_t bit, const char* name) {
    if (!(m.bits & bit)) return;
    if (!out.empty()) out += " + ";
    out += name;
  };
  add(Modifiers::kCtrl, "Ctrl");
  add(Modifiers::kShift, "Shift");
  add(Modifiers::kAlt, "Alt");
  add(Modifiers::kLogo, "Logo");
  return out.empty() ? "No modifier" : out;
}

std::string key_name(const Key& k) {
  if (k.kind == Key::Kind::Unidentified) return "Unidentified";
  return k.text;
}

// Anything but Pan reads as the other action here and in scroll_name, so a new enumerator needs
// its own case.
const char* drag_name(DragAction a) { return a == DragAction::Pan ? "pan" : "box zoom"; }
const char* scroll_name(ScrollAction a) { return a == ScrollAction::Pan ? "pan" : "zoom at cursor"; }
const char* click_name(ClickAction a) {
  switch (a) {
    case ClickAction::PickPoint: return "pick point";
    case ClickAction::ResetAutoscale: return "reset / autoscale";
    case ClickAction::ClearPickedPoints: return "clear picked points";
  }
  return "";
}
const char* direction_name(PanDirection d) {
  switch (d) {
    case PanDirection::Left: return "Left";
    case PanDirection::Right: return "Right";
    case PanDirection::Up: return "Up";
    case PanDirection::Down: return "Down";
  }
  return "";
}
std::string key_action_name(const KeyAction& a) {
  switch (a.kind) {
    case KeyAction::Kind::ResetAutoscale: return "reset / autoscale";
    case KeyAction::Kind::ClearPickedPoints: return "clear picked points";
    case KeyAction::Kind::Pan: return fmt::format("pan {} by {:.0f}%", direction_name(a.direction), a.fraction * 100.0);
  }
  return {};
}

}  // namespace

std::vector<std::string> help_lines(const InputBindings& b, bool legend_shown) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : b.drag.entries) lines.push_back(fmt::format("{}-drag: {}", button_name(k), drag_name(v)));
  for (const auto& [k, v] : b.scroll.entries) {
    // Zero bits are handled here, giving "Scroll: pan" rather than "No modifier + scroll: pan".
    const std::string what = k.bits == 0 ? std::string("Scroll") : fmt::format("{} + scroll", modifier_names(k));
    lines.push_back(fmt::format("{}: {}", what, scroll_name(v)));
  }
  for (const auto& [k, v] : b.click.entries) lines.push_back(fmt::format("{}-click: {}", button_name(k), click_name(v)));
  for (const auto& [k, v] : b.double_click.entries)
    lines.push_back(fmt::format("{} double-click: {}", button_name(k), click_name(v)));
  for (const auto& [k, v] : b.keys.entries) lines.push_back(fmt::format("{}: {}", key_name(k), key_action_name(v)));
  // Sorting whole lines mixes the tables and makes the order independent of how bindings were
  // added. A space sorts before a hyphen, so "Left double-click" precedes "Left-click". The legend
  // hint is added afterwards to stay last.
  std::sort(lines.begin(), lines.end());
  if (legend_shown) lines.emplace_back("Click icon in legend to toggle visibility.");
  return lines;
}

}  // namespace plot
