#pragma once
// What should be running, as App::subscription describes it: event filters, timers and
// listeners, in a fixed order. The shell compares each new batch with what runs and starts or
// stops the difference; a source returned again keeps running.

#include <chrono>
#include <optional>
#include <vector>

#include "message.hpp"

struct Source {
  enum class Kind : std::uint8_t {
    CursorMovedFilter,   ///< cursor moves give SidebarDragMoved with the position
    LeftReleaseFilter,   ///< left button released
    EscapeFilter,        ///< Escape key pressed (no releases, no modifiers alone)
    LeftPressFilter,     ///< left button pressed
    Timer,
    WindowFrames,        ///< each drawn frame gives AnimationFrame with its time
    SystemTheme,         ///< the desktop's colour-scheme changes
    CloseRequests,       ///< the window's close requests
    ScratchEvents,       ///< the block page's own event stream
  };
  Kind kind{};
  std::chrono::milliseconds period{0};  ///< timers only
  std::optional<Message> message;       ///< what the filter or timer sends

  static Source timer(std::chrono::milliseconds period, Message m) { return {Kind::Timer, period, std::move(m)}; }
  static Source filter(Kind kind, Message m) { return {kind, {}, std::move(m)}; }
  static Source listener(Kind kind) { return {kind, {}, std::nullopt}; }
  bool operator==(const Source&) const = default;
};

using Subscription = std::vector<Source>;

inline constexpr std::chrono::milliseconds kTickPeriod{50};
inline constexpr std::chrono::milliseconds kFastTickPeriod{5};
inline constexpr std::chrono::milliseconds kEngineTickPeriod{50};
inline constexpr std::chrono::milliseconds kAnimationPeriod{16};
inline constexpr std::chrono::milliseconds kScratchRunPeriod{10};
inline constexpr std::chrono::milliseconds kScratchFadePeriod{16};
