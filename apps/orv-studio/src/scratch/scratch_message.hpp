#pragma once
// The block page's messages (nested in Message::Scratch): canvas input, keyboard, toolbar, the
// monitor overlay, the fade timer, the confirm dialog and the load-failed notice.
//
//   Message::Scratch{scratch::ScratchMessage::Run{}}
//   Message::Scratch{scratch::ScratchMessage::CanvasPressed{MouseButton::Left, 250, 80, 600}}

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "scratch/editor/editor_event.hpp"

namespace scratch {

struct ScratchMessage {
  using MouseButton = editor::MouseButton;

  /// Positions in canvas pixels; `height` is the canvas widget's height.
  struct CanvasPressed {
    MouseButton button = MouseButton::Left;
    float x = 0, y = 0, height = 0;
    bool operator==(const CanvasPressed&) const = default;
  };
  struct CanvasMoved {
    float x = 0, y = 0, height = 0;
    bool operator==(const CanvasMoved&) const = default;
  };
  struct CanvasReleased {
    MouseButton button = MouseButton::Left;
    float x = 0, y = 0, height = 0;
    bool operator==(const CanvasReleased&) const = default;
  };
  /// Deltas already in pixels (wheel lines × 30).
  struct CanvasWheel {
    float x = 0, y = 0, dx = 0, dy = 0, height = 0;
    bool operator==(const CanvasWheel&) const = default;
  };
  /// A key press (key, its text, the modifiers), a key release or a change of modifiers.
  struct Key {
    enum class Kind : std::uint8_t { Pressed = 0, Released = 1, ModifiersChanged = 2 };
    Kind kind = Kind::Pressed;
    editor::Key key;
    std::string text;
    editor::Modifiers modifiers;
    bool operator==(const Key&) const = default;
  };
  struct Run { bool operator==(const Run&) const = default; };
  struct Stop { bool operator==(const Stop&) const = default; };
  struct Save { bool operator==(const Save&) const = default; };
  struct SaveAs { bool operator==(const SaveAs&) const = default; };
  struct Load { bool operator==(const Load&) const = default; };
  struct Clear { bool operator==(const Clear&) const = default; };
  struct MonitorHover { bool hovered = false; bool operator==(const MonitorHover&) const = default; };
  struct FadeFrame { bool operator==(const FadeFrame&) const = default; };
  struct ConfirmOk { bool operator==(const ConfirmOk&) const = default; };
  struct ConfirmCancel { bool operator==(const ConfirmCancel&) const = default; };
  struct CloseNotice { bool operator==(const CloseNotice&) const = default; };

  using Variant = std::variant<CanvasPressed, CanvasMoved, CanvasReleased, CanvasWheel, Key, Run, Stop, Save, SaveAs,
                               Load, Clear, MonitorHover, FadeFrame, ConfirmOk, ConfirmCancel, CloseNotice>;
  Variant v = FadeFrame{};

  ScratchMessage() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ScratchMessage>)
  ScratchMessage(T&& x) : v(std::forward<T>(x)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  /// The toolbar's Run.
  bool is_run() const { return is<Run>(); }
  bool operator==(const ScratchMessage&) const = default;
};

}  // namespace scratch
