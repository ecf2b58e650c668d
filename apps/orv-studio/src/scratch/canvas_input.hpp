#pragma once
// What the block canvas widget makes of its mouse input and which pointer it shows, apart from
// Qt: only events with the cursor inside the canvas become page messages; wheel lines count 30
// pixels each, pixel deltas pass unchanged.

#include <optional>

#include "scratch/gpu/scene.hpp"
#include "scratch/scratch_message.hpp"

namespace scratch {

struct CanvasInput {
  enum class Kind : std::uint8_t { Moved, Pressed, Released, Wheel };
  Kind kind = Kind::Moved;
  editor::MouseButton button = editor::MouseButton::Left;
  float x = 0, y = 0;              ///< canvas coordinates
  float width = 0, height = 0;     ///< the canvas size
  std::optional<layout::Point> pixel_delta{};  ///< wheel in pixels, when the device reports them
  layout::Point line_delta{};                ///< wheel in lines otherwise
};

/// The page message of one mouse event; none outside the canvas.
std::optional<ScratchMessage> canvas_message(const CanvasInput& in);

enum class CursorShape : std::uint8_t { None = 0, Pointer = 1, Text = 2, Grabbing = 3, Grab = 4 };

/// The pointer over the canvas by the first rule that matches (scrollbar, popup list, field,
/// drag, palette block, canvas block). `flat` is the current flat layout (the scene cache's).
CursorShape cursor_shape(const editor::Editor& ed, std::span<const layout::LaidOutBlock> flat,
                         std::optional<layout::Point> cursor, float width, float height);

/// The workspace block under the cursor (the innermost where blocks nest); none over the palette, a
/// popup, a drag or empty canvas.
std::optional<editor::BlockId> canvas_block_at(const editor::Editor& ed, std::span<const layout::LaidOutBlock> flat,
                                               std::optional<layout::Point> cursor, float width, float height);

}  // namespace scratch
