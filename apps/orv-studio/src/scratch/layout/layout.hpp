#pragma once
// Geometry of block programs in world coordinates (pixels at zoom 1, y down): block headers with
// their text and field boxes, chains and C-block bodies, the connection points a dragged chain can
// snap to, the palette, and field hit tests. Pure functions; nothing here keeps state.
//
//   auto blocks = scratch::layout::layout_stacks(ws, std::nullopt, known_nodes);
//   auto points = scratch::layout::connection_points(blocks);
//   auto hit = scratch::layout::hit_test(blocks, x, y);      // the field box under (x, y)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scratch/document/workspace.hpp"

namespace scratch::layout {

using document::BlockCategory;
using document::BlockId;
using document::BlockKind;
using document::BlockShape;
using document::Fields;
using document::Workspace;

inline constexpr float kHatHeaderHeight = 48;
inline constexpr float kHeaderHeight = 40;
inline constexpr float kMargin = 12;       ///< before the first and after the last segment
inline constexpr float kSegmentGap = 6;
inline constexpr float kFieldHeight = 22;
inline constexpr float kMinBlockWidth = 80;
inline constexpr float kBodyIndent = 16;   ///< the C-block's left arm
inline constexpr float kMinBodyHeight = 24;
inline constexpr float kBottomArm = 16;
inline constexpr float kPaletteScale = 0.8f;
/// The palette's drawing is clipped at this x; a block too wide for it at kPaletteScale is shrunk to fit.
inline constexpr float kPaletteClipWidth = 174;
inline constexpr float kValueTolerance = 0.0001f;

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(float px, float py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

/// One visible piece of a header.
struct LaidOutSegment {
  struct Text {
    std::string text;
    float x = 0;
    float center_y = 0;  ///< the header's centre line
    bool operator==(const Text&) const = default;
  };
  struct Field {
    std::string text;    ///< what the box shows
    std::string field;   ///< the block field it edits
    Rect rect;
    bool dropdown = false;  ///< dropdowns and node pickers carry an arrow
    bool operator==(const Field&) const = default;
  };
  std::variant<Text, Field> v;
  const Text* text() const { return std::get_if<Text>(&v); }
  const Field* field() const { return std::get_if<Field>(&v); }
  bool operator==(const LaidOutSegment&) const = default;
};

struct LaidOutBlock {
  std::vector<LaidOutSegment> segments;
  BlockId id = 0;             ///< 0 outside the workspace (palette, ghost of a new block)
  Rect rect;                  ///< whole block, body and bottom arm included
  Point next_point;
  Point body_point;           ///< (0, 0) for blocks other than C-blocks
  std::optional<Rect> body_rect;
  float header_height = kHeaderHeight;
  float scale = 1.0f;         ///< 0.8 in the palette
  BlockShape shape = BlockShape::Stack;
  BlockKind kind = BlockKind::ControlWait;
  bool operator==(const LaidOutBlock&) const = default;
};

enum class ConnectionKind : std::uint8_t { Next = 0, Body = 1 };

struct ConnectionPoint {
  BlockId block = 0;
  float x = 0, y = 0;
  ConnectionKind kind = ConnectionKind::Next;
  bool operator==(const ConnectionPoint&) const = default;
};

/// An opening left in a chain to preview a drop.
struct DropGap {
  enum class Kind : std::uint8_t { After = 0, BodyMouth = 1, None = 2 };
  BlockId target = 0;
  float height = 0;
  Kind kind = Kind::None;
  bool operator==(const DropGap&) const = default;
};

struct PaletteCategory {
  std::vector<LaidOutBlock> blocks;
  float heading_y = 0;
  BlockCategory category = BlockCategory::Event;
};

struct SnapTarget {
  BlockId block = 0;
  Point point;
  Point candidate;  ///< where the dragged block's top-left lands: (point.x - 12, point.y)
  ConnectionKind kind = ConnectionKind::Next;
  bool operator==(const SnapTarget&) const = default;
};

struct FieldHit {
  BlockId block = 0;
  std::string field;
  Rect rect;
  bool dropdown = false;
  bool operator==(const FieldHit&) const = default;
};

/// The number field being edited and what has been typed.
struct EditState {
  BlockId block = 0;
  std::string_view field;
  std::string_view text;
};

struct Header {
  float width = 0;
  float header_height = 0;
  std::vector<LaidOutSegment> segments;
};

/// Width of a text in the canvas font without shaping: 14 per wide (CJK, fullwidth, emoji)
/// character, 7.7 per other character.
float estimate_text_width(std::string_view utf8);
/// The same, for the first `chars` characters only.
float estimate_prefix_width(std::string_view utf8, std::size_t chars);
/// Number of Unicode scalars of a UTF-8 text.
std::size_t char_count(std::string_view utf8);

/// A number field's text: the whole number when within 0.0001 of it, else one decimal.
std::string format_number(double v);
/// Round half away from zero to a 64-bit integer, saturating, NaN as 0.
std::int64_t round_i64(double v);

Header block_header(BlockId id, BlockKind kind, const Fields& fields, const std::optional<EditState>& edit,
                    std::span<const std::uint8_t> known_nodes, float x, float y);

/// The chain from `first` laid out at (x, y), bodies included, in pre-order; and its height.
std::pair<std::vector<LaidOutBlock>, float> layout_one(const Workspace& ws, BlockId first, const DropGap& gap,
                                                       const std::optional<EditState>& edit,
                                                       std::span<const std::uint8_t> known_nodes, float x, float y);

/// A lone block of the kind with its default fields (id 0, empty body).
LaidOutBlock measure_block(BlockKind kind, std::span<const std::uint8_t> known_nodes, float x, float y);

/// Every stack at its position, in stack order, as one flat list.
std::vector<LaidOutBlock> layout_stacks(const Workspace& ws, const std::optional<EditState>& edit,
                                        std::span<const std::uint8_t> known_nodes);
/// The same with a drop gap opened (the frame scene's preview).
std::vector<LaidOutBlock> layout_stacks(const Workspace& ws, const DropGap& gap, const std::optional<EditState>& edit,
                                        std::span<const std::uint8_t> known_nodes);

std::optional<LaidOutBlock> find_laid_out(const Workspace& ws, BlockId id, const std::optional<EditState>& edit,
                                          std::span<const std::uint8_t> known_nodes);

std::vector<ConnectionPoint> connection_points(std::span<const LaidOutBlock> blocks);

/// The five categories with their blocks at palette scale, labels in the current language.
std::vector<PaletteCategory> layout_palette();
/// Height of the palette's content.
float palette_geometry();

std::optional<Rect> field_rect(std::span<const LaidOutSegment> segments, std::string_view field);

/// The topmost field box containing (x, y), edges included.
std::optional<FieldHit> hit_test(std::span<const LaidOutBlock> blocks, float x, float y);

}  // namespace scratch::layout
