#pragma once
// The block canvas's frame scene: what one frame draws, as an ordered list of shape layers
// (signed-distance shapes with fill or stroke styles) and text runs, recorded on the CPU. The
// canvas widget builds one per frame with build_frame_scene and hands it to the GPU primitive.
// Stack layers, the palette and block outlines are cached across frames in a SceneCache.
//
//   scene::SceneCache cache;
//   auto frame = scene::build_frame_scene(editor, cache, {0, 0, 900, 600}, /*untiled=*/true);
//   // frame.ops: background, grid, stacks…, overlay, ghost text, popup, palette…, scrollbar
//
// GUI thread only; no Qt, no GL.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "scratch/editor/editor.hpp"
#include "scratch/layout/layout.hpp"

namespace scratch::gpu::scene {

using layout::LaidOutBlock;
using layout::Point;
using layout::Rect;

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

/// One piece of a shape: a rounded box or a grid tiling, added to or cut from what came before.
struct Prim {
  enum class Kind : std::uint8_t { Box = 0, Grid = 1 };
  Kind kind = Kind::Box;
  bool subtract = false;
  float x = 0, y = 0, w = 0, h = 0;        ///< box, or the area a grid covers
  std::array<float, 4> radii{};            ///< top-left, top-right, bottom-right, bottom-left
  float cell = 0, thickness = 0;           ///< grid only
  bool operator==(const Prim&) const = default;
};

/// A shape: its pieces combined in order (the first must be added).
struct Shape {
  std::vector<Prim> prims;
  Rect bounds() const;
  bool operator==(const Shape&) const = default;
};

struct Style {
  enum class Kind : std::uint8_t { Fill = 0, Stroke = 1 };
  Kind kind = Kind::Fill;
  Rgba color;
  float width = 0;  ///< stroke band width, centred on the edge
  bool operator==(const Style&) const = default;
};

struct ShapeEntry {
  std::shared_ptr<const Shape> shape;
  Style style;
  Point offset;  ///< added to every piece
  /// Draws the same: the same style and offset, and the same shape or an equal one.
  bool operator==(const ShapeEntry& o) const {
    return style == o.style && offset == o.offset && (shape == o.shape || *shape == *o.shape);
  }
};

/// The shapes of one layer; the first pushed is frontmost. `version` grows with every change so
/// that the renderer re-uploads only changed layers.
struct SdfLayer {
  std::vector<ShapeEntry> shapes;
  std::uint64_t version = 0;
  void push(std::shared_ptr<const Shape> s, Style style, Point offset = {}) {
    shapes.push_back({std::move(s), style, offset});
    ++version;
  }
};

/// A layer shared between the cache and the frame's ops; the primitive locks it to use it.
struct SharedLayer {
  std::mutex mutex;
  SdfLayer layer;
  std::uint64_t id = next_id();
  static std::uint64_t next_id();
};
using LayerHandle = std::shared_ptr<SharedLayer>;

struct Camera {
  float x = 0, y = 0, zoom = 1;
  bool operator==(const Camera&) const = default;
};

struct ShapeLayer {
  LayerHandle shapes;
  Camera camera;
  bool stable = false;
  std::optional<Rect> clip;  ///< screen coordinates
  /// Drawn once into an image of its own, placed on whole pixels, and that image laid over each
  /// frame: the drag ghost, which moves as a whole, and (untiled) each block of a stack, whose
  /// shapes stay the same when a gap moves it.
  bool moves_whole = false;
};

inline constexpr std::string_view kCanvasFont = "Noto Sans CJK SC";

struct TextSpec {
  std::shared_ptr<const std::string> content;
  std::string_view font = kCanvasFont;
  float size = 14;
  float line_height = 16.8f;
  std::uint8_t align_x = 1;  ///< 1 left, 2 centre, 3 right
  Point anchor;              ///< screen; the text is vertically centred on it
  float zoom = 1;
  Rgba color;
  Rect clip;
};

struct SceneOp {
  struct Text {
    std::vector<TextSpec> specs;
  };
  std::variant<Text, ShapeLayer> v;
  const Text* text() const { return std::get_if<Text>(&v); }
  const ShapeLayer* shapes() const { return std::get_if<ShapeLayer>(&v); }
};

/// Where the canvas sits in the target, filled by the primitive's prepare.
struct PixelRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelRect&) const = default;
};
struct ScissorBase {
  Point origin;                  ///< the canvas's top-left in logical window coordinates
  float scale = 1;               ///< physical pixels per logical pixel
  std::optional<PixelRect> full; ///< the canvas in physical pixels (untiled mode)
};
struct SharedScissor {
  std::mutex mutex;
  ScissorBase base;
};

struct FrameScene {
  std::vector<SceneOp> ops;
  std::size_t program = 0;  ///< the leading ops that draw the program (background, grid, stacks)
  std::shared_ptr<SharedScissor> scissor_base = std::make_shared<SharedScissor>();
};

/// One stack's drawing: its blocks and one layer (tiled) or one layer per block (untiled, laid out
/// at the block's origin and shared by the blocks that draw the same).
struct StackLayer {
  std::vector<LaidOutBlock> blocks;
  std::vector<LayerHandle> layers;
};

using ShapeKey = std::tuple<std::uint8_t, float, float, float, float, float>;

struct SceneCache {
  struct UnderOverKey {
    bool has_active = false;
    document::BlockId active = 0;
    std::uint64_t revision = 0, nodes_version = 0;
    std::size_t stacks = 0;
    bool dark = false;
    bool untiled = false;
    std::string locale;  // block texts are translated
    bool operator==(const UnderOverKey&) const = default;
  };
  struct ActiveKey {
    document::BlockId root = 0;
    Point position;
    layout::DropGap gap;
    bool editing = false;
    document::BlockId edited = 0;
    std::uint64_t text_hash = 0;
    std::uint64_t revision = 0, nodes_version = 0;
    bool dark = false;
    bool untiled = false;
    std::string locale;
    bool operator==(const ActiveKey&) const = default;
  };
  struct FlatKey {
    std::uint64_t revision = 0, nodes_version = 0;
    bool editing = false;
    std::uint64_t text_hash = 0;
    std::string locale;
    bool operator==(const FlatKey&) const = default;
  };
  struct PaletteKey {
    float scroll = 0, height = 0;
    bool untiled = false, dark = false;
    std::string locale;  // the headings and labels are translated
    bool operator==(const PaletteKey&) const = default;
  };

  std::optional<UnderOverKey> under_over_key;
  std::vector<StackLayer> under, over;
  std::optional<ActiveKey> active_key;
  std::optional<StackLayer> active;
  std::optional<FlatKey> flat_key;
  std::vector<LaidOutBlock> flat;
  std::optional<PaletteKey> palette_key;
  std::vector<ShapeLayer> palette_layers;
  std::vector<TextSpec> palette_texts;
  std::size_t palette_culled = 0;
  /// The background, grid, palette panel and scrollbar layers, kept while they draw the same
  /// (their uploaded buffers serve again).
  std::array<LayerHandle, 4> steady_layers;
  /// The drag ghost's layer, kept while its shapes stay the same.
  LayerHandle ghost_layer;
  /// The snap preview's candidate place beside a ghost, kept while its shapes stay the same.
  LayerHandle candidate_layer;
  /// Untiled: the blocks' layers by the hash of their shapes, so that a block keeps its layer
  /// (and its image) wherever it moves.
  std::unordered_map<std::uint64_t, std::vector<LayerHandle>> block_layers;
  std::map<ShapeKey, std::shared_ptr<const Shape>> shapes;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> texts;

  // Statistics of the last frame.
  std::uint64_t rebuilds = 0;
  std::uint64_t culled = 0;
};

/// Block colours of a category.
Rgba category_fill(document::BlockCategory c);
Rgba category_outline(document::BlockCategory c);

std::shared_ptr<const Shape> rect_shape(float x, float y, float w, float h, float radius);
std::shared_ptr<const Shape> box_shape(float w, float h);
std::shared_ptr<const Shape> translate_shape(const std::shared_ptr<const Shape>& s, Point offset);
/// The cached outline of a block (at its own origin).
std::shared_ptr<const Shape> block_shape(SceneCache& cache, const LaidOutBlock& b);
/// Outline stroke, field boxes, then the fill (the first pushed is frontmost).
void push_block_shape(SdfLayer& layer, SceneCache& cache, const LaidOutBlock& b, Point offset = {});
StackLayer build_stack_layer(std::span<const LaidOutBlock> blocks, SceneCache& cache, bool untiled);
std::shared_ptr<const std::string> intern_text(SceneCache& cache, const std::string& text);

/// The shape op(s) of a stack with culling; returns the number of culled blocks.
std::size_t push_stack_ops(std::vector<SceneOp>& ops, const StackLayer& stack, Camera camera, Rect area, bool untiled);
/// One Text op with the segment texts of the blocks overlapping `clip`. `pan` and `zoom` map
/// world to screen (palette: pan (0, -scroll), zoom 0.8 for the sizes only).
void push_block_texts(std::vector<SceneOp>& ops, SceneCache& cache, std::span<const LaidOutBlock> blocks, Point pan,
                      float zoom, float text_zoom, Rect clip);

/// The frame's ops in their twelve steps; updates the cache and its statistics.
FrameScene build_frame_scene(const editor::Editor& ed, SceneCache& cache, Rect bounds, bool untiled);

}  // namespace scratch::gpu::scene
