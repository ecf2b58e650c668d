#pragma once
// Which mouse buttons, wheel modifiers and keys do what on a plot, and the help panel's lines.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plot {

struct MouseButton {
  enum class Kind : std::uint8_t { Left, Right, Middle, Back, Forward, Other };
  Kind kind = Kind::Left;
  std::uint16_t code = 0;  ///< Other only

  static MouseButton left() { return {Kind::Left}; }
  static MouseButton right() { return {Kind::Right}; }
  static MouseButton middle() { return {Kind::Middle}; }
  static MouseButton other(std::uint16_t code) { return {Kind::Other, code}; }
  bool operator==(const MouseButton& o) const { return kind == o.kind && (kind != Kind::Other || code == o.code); }
};

/// A modifier bit set.
struct Modifiers {
  static constexpr std::uint32_t kShift = 1, kCtrl = 2, kAlt = 4, kLogo = 8;
  std::uint32_t bits = 0;
  bool contains(std::uint32_t m) const { return (bits & m) == m; }
  bool operator==(const Modifiers&) const = default;
};

/// A logical key: a named key ("Escape", "ArrowLeft", …), a character key or an unidentified key.
struct Key {
  enum class Kind : std::uint8_t { Named, Character, Unidentified };
  Kind kind = Kind::Unidentified;
  std::string text;  ///< the name or the character text

  static Key named(std::string name) { return {Kind::Named, std::move(name)}; }
  static Key character(std::string text) { return {Kind::Character, std::move(text)}; }
  static Key unidentified() { return {}; }
  bool operator==(const Key& o) const { return kind == o.kind && (kind == Kind::Unidentified || text == o.text); }
};

enum class DragAction : std::uint8_t { Pan = 0, BoxZoom = 1 };
enum class ScrollAction : std::uint8_t { Pan = 0, ZoomAtCursor = 1 };
enum class ClickAction : std::uint8_t { PickPoint = 0, ResetAutoscale = 1, ClearPickedPoints = 2 };
enum class PanDirection : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

struct KeyAction {
  enum class Kind : std::uint8_t { ResetAutoscale = 0, ClearPickedPoints = 1, Pan = 2 };
  Kind kind = Kind::ResetAutoscale;
  PanDirection direction = PanDirection::Left;  ///< Pan only
  double fraction = 0;                          ///< Pan only: share of the visible range
  static KeyAction pan(PanDirection d, double f) { return {Kind::Pan, d, f}; }
  bool operator==(const KeyAction&) const = default;
};

/// A small map with unique keys compared by `==`, kept in insertion order.
template <class K, class V>
struct BindingMap {
  std::vector<std::pair<K, V>> entries;
  void set(K key, V value) {
    for (auto& [k, v] : entries)
      if (k == key) {
        v = std::move(value);
        return;
      }
    entries.emplace_back(std::move(key), std::move(value));
  }
  std::optional<V> get(const K& key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return v;
    return std::nullopt;
  }
  bool operator==(const BindingMap&) const = default;
};

struct InputBindings {
  BindingMap<MouseButton, DragAction> drag;
  BindingMap<Modifiers, ScrollAction> scroll;
  BindingMap<MouseButton, ClickAction> click;
  BindingMap<MouseButton, ClickAction> double_click;
  BindingMap<Key, KeyAction> keys;
  double box_zoom_margin = 0.02;
  float click_tolerance = 4.0f;  ///< pixels

  /// Left drag pans, Right drag box-zooms, the wheel pans, Ctrl + wheel zooms at the cursor, a Left
  /// click picks, a Left double-click autoscales, Escape clears picks, the arrows pan by 10 %.
  static InputBindings defaults();
  /// Empty maps (nothing bound), default margin and tolerance.
  static InputBindings none() { return {}; }

  std::optional<DragAction> drag_action(const MouseButton& b) const { return drag.get(b); }
  std::optional<ClickAction> click_action(const MouseButton& b) const { return click.get(b); }
  std::optional<ClickAction> double_click_action(const MouseButton& b) const { return double_click.get(b); }
  /// Exactly this set, else (when it holds Ctrl) Ctrl alone.
  std::optional<ScrollAction> scroll_action(Modifiers m) const;
  std::optional<KeyAction> key_action(const Key& k) const { return keys.get(k); }
  bool operator==(const InputBindings&) const = default;
};

/// The help panel's lines below its title: one per binding, sorted by bytes, and the legend hint
/// last when a legend is shown.
std::vector<std::string> help_lines(const InputBindings& bindings, bool legend_shown);

}  // namespace plot
