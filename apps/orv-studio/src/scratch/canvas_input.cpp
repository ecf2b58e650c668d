/*
 * Turns mouse input over the block canvas into page messages and picks the pointer shape and
 * hovered block. The functions keep no state: the caller passes the event or cursor, the canvas
 * size, the editor and the flat block layout. Palette and scrollbar tests use canvas coordinates,
 * while blocks, fields and the popup are tested in world coordinates through Editor::to_world.
 */
#include "scratch/canvas_input.hpp"

namespace scratch {

namespace {
constexpr float kPixelsPerLine = 30;
}

std::optional<ScratchMessage> canvas_message(const CanvasInput& in) {
  // Written as a negated conjunction so that a NaN coordinate or size fails too. The right and
  // bottom edges are outside: x equal to width gives no message.
  if (!(in.x >= 0 && in.y >= 0 && in.x < in.width && in.y < in.height)) return std::nullopt;
  using K = CanvasInput::Kind;
  switch (in.kind) {
    case K::Moved: return ScratchMessage::CanvasMoved{in.x, in.y, in.height};
    case K::Pressed: return ScratchMessage::CanvasPressed{in.button, in.x, in.y, in.height};
    case K::Released: return ScratchMessage::CanvasReleased{in.button, in.x, in.y, in.height};
    case K::Wheel: {
      const layout::Point d =
          in.pixel_delta ? *in.pixel_delta : layout::Point{in.line_delta.x * kPixelsPerLine, in.line_delta.y * kPixelsPerLine};
      return ScratchMessage::CanvasWheel{in.x, in.y, d.x, d.y, in.height};
    }
  }
  return std::nullopt;
}

CursorShape cursor_shape(const editor::Editor& ed, std::span<const layout::LaidOutBlock> flat,
                         std::optional<layout::Point> cursor, float width, float height) {
  if (!cursor || cursor->x < 0 || cursor->y < 0 || cursor->x >= width || cursor->y >= height) return CursorShape::None;
  const float x = cursor->x, y = cursor->y;
  // The scrollbar strip reacts only while the palette content is taller than the canvas.
  if (height > 0 && layout::palette_geometry() > height && x >= 188 && x <= 199 && y >= 0 && y <= height)
    return CursorShape::Pointer;
  const layout::Point w = ed.to_world(x, y);
  if (ed.popup) {
    const auto& p = *ed.popup;
    const float top = p.anchor.y + p.anchor.h;
    const float h = static_cast<float>(p.options.size()) * editor::kPopupRowHeight + 8;
    if (w.x >= p.anchor.x && w.x <= p.anchor.x + p.width() && w.y >= top && w.y <= top + h) return CursorShape::Pointer;
  }
  // Fields are tested before the drag state, so the pointer stays Text over a field even while
  // something is dragged.
  if (x >= editor::kPaletteWidth && layout::hit_test(flat, w.x, w.y)) return CursorShape::Text;
  if (!std::holds_alternative<editor::drag::None>(ed.drag)) return CursorShape::Grabbing;
  if (x < editor::kPaletteWidth) return ed.palette_kind_at(x, y) ? CursorShape::Grab : CursorShape::None;
  for (auto it = flat.rbegin(); it != flat.rend(); ++it)
    if (it->rect.contains(w.x, w.y)) return CursorShape::Grab;
  return CursorShape::None;
}

std::optional<editor::BlockId> canvas_block_at(const editor::Editor& ed, std::span<const layout::LaidOutBlock> flat,
                                               std::optional<layout::Point> cursor, float width, float height) {
  if (!cursor || cursor->x < editor::kPaletteWidth || cursor->y < 0 || cursor->x >= width || cursor->y >= height)
    return std::nullopt;
  if (ed.popup || !std::holds_alternative<editor::drag::None>(ed.drag)) return std::nullopt;
  // The layout's rectangles are in world coordinates, so the cursor is converted first. Blocks
  // with id 0 are passed over below.
  const layout::Point w = ed.to_world(cursor->x, cursor->y);
  // Pre-order: a body's blocks come after their C-block, so the last hit is the innermost.
  for (auto it = flat.rbegin(); it != flat.rend(); ++it)
    if (it->id != 0 && it->rect.contains(w.x, w.y)) return it->id;
  return std::nullopt;
}

}  // namespace scratch
