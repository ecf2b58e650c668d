#pragma once
// The input events of the block editor, kept light so that page messages can carry them.

#include <cstdint>
#include <string>
#include <variant>

namespace scratch::editor {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Other = 3 };

enum class NamedKey : std::uint8_t {
  Enter, Tab, Space, ArrowDown, ArrowLeft, ArrowRight, ArrowUp, End, Home, Backspace, Delete, Escape, Other
};

/// A key: a named key, a character key (its text), or an unidentified key.
struct Key {
  enum class Kind : std::uint8_t { Named = 0, Character = 1, Unidentified = 2 };
  Kind kind = Kind::Unidentified;
  NamedKey named = NamedKey::Other;
  std::string character;
  static Key named_key(NamedKey k) { return {Kind::Named, k, {}}; }
  static Key character_key(std::string c) { return {Kind::Character, NamedKey::Other, std::move(c)}; }
  bool is(NamedKey k) const { return kind == Kind::Named && named == k; }
  bool operator==(const Key&) const = default;
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const Modifiers&) const = default;
};

namespace event {
struct Pressed { float x = 0, y = 0; MouseButton button = MouseButton::Left; bool operator==(const Pressed&) const = default; };
struct Moved { float x = 0, y = 0; bool operator==(const Moved&) const = default; };
struct Released { float x = 0, y = 0; MouseButton button = MouseButton::Left; bool operator==(const Released&) const = default; };
/// Deltas in pixels; a positive dy means the wheel turned away from the user.
struct Wheel {
  bool ctrl = false, shift = false;
  float x = 0, y = 0, dx = 0, dy = 0;
  bool operator==(const Wheel&) const = default;
};
struct KeyPress { Key key; bool operator==(const KeyPress&) const = default; };
struct Text { std::string text; bool operator==(const Text&) const = default; };
}  // namespace event

/// One input of `Editor::handle_event`, positions in widget pixels.
using EditorEvent = std::variant<event::Pressed, event::Moved, event::Released, event::Wheel, event::KeyPress, event::Text>;

}  // namespace scratch::editor
