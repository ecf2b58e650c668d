#pragma once
// What the block canvas's GL files share: the pipeline that outlives a frame (its programs, the
// layers' buffers, the text atlas and the images kept between frames), and the pixel areas and
// hashes a frame compares by. Only the canvas's own files include it.

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "scratch/scratch_canvas_view.hpp"

namespace scratch {

using gpu::scene::FrameScene;
using gpu::scene::Prim;
using gpu::scene::SceneOp;
using gpu::scene::Style;
using gpu::scene::TextSpec;

constexpr int kAtlasSize = 2048;
/// How many frames a layer of the overlay drawn through an image outlives its last use.
constexpr std::uint64_t kSpriteFrames = 600;
constexpr float kEdge = 2.0f;  // as in the shape shader

/// An instance kind of the shape shader.
enum : int { kFill = 0, kStroke = 1, kGridRows = 2, kFillStroked = 3 };

/// Target pixels (rows top-down), half open; empty when it has no width or height.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const Area&) const = default;
  long long pixels() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
  Area operator&(const Area& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Area operator|(const Area& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
  static Area of(const gpu::scene::PixelRect& r) {
    return {static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w), static_cast<int>(r.y + r.h)};
  }
  /// The pixels a shape of these float edges may touch, with a margin for rounding.
  static Area around(float x0, float y0, float x1, float y1) {
    const auto lo = [](float v) { return static_cast<int>(std::clamp(std::floor(v) - 2.0f, -1e8f, 1e8f)); };
    const auto hi = [](float v) { return static_cast<int>(std::clamp(std::ceil(v) + 2.0f, -1e8f, 1e8f)); };
    return {lo(x0), lo(y0), hi(x1), hi(y1)};
  }
};

struct Instance {
  float box[4];
  float color[4];
  float style[4];
  float offset[2];
  float stroke[4];
};

/// Folds values into a hash that equal ops share (and different ones rarely do).
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  Hash& add(std::uint64_t v) {
    h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 29;
    return *this;
  }
  Hash& add(float v) { return add(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v == 0 ? 0.0f : v))); }
  Hash& add(const gpu::scene::Rgba& c) { return add(c.r).add(c.g).add(c.b).add(c.a); }
  Hash& add(const layout::Rect& r) { return add(r.x).add(r.y).add(r.w).add(r.h); }
};

std::uint64_t specs_hash(std::span<const TextSpec> specs);

struct ScratchPipeline {
  /// GPU copy of one shape layer.
  struct LayerBuffers {
    GLuint vao = 0, instances = 0, prims = 0, prims_tex = 0;
    std::uint64_t version = ~0ull;
    GLsizei count = 0;
    std::uint64_t frame = 0;  ///< last frame that used it
    /// The backmost instances that are opaque square-cornered boxes (world rects, colours): on a
    /// pixel-aligned camera they are drawn as scissored clears instead of shaded quads.
    std::vector<std::pair<layout::Rect, gpu::scene::Rgba>> clears;
    GLsizei attrib_from = 0;  ///< the first instance the attribute pointers start at
    std::vector<gpu::scene::ShapeEntry> entries;  ///< what was uploaded, to compare frames by
    layout::Rect world;  ///< the union of the instances' quads, world units
    std::uint64_t hash = 0;  ///< of the entries
  };
  /// A colour texture with a framebuffer that draws into it.
  struct Image {
    GLuint fbo = 0, tex = 0;
    GLsizei w = 0, h = 0;
  };
  /// The image of a layer drawn through an image (the drag ghost, a stack's block), drawn with
  /// premultiplied colours over a clear background, and what it was drawn from. Its pixel (0, 0),
  /// top-down, lies at (x0, y0) from the pixel the layer's camera puts its origin on.
  struct Sprite {
    Image image;
    int x0 = 0, y0 = 0;
    std::uint64_t version = ~0ull;
    float zoom = 0, scale = 0;
    std::uint64_t frame = 0;  ///< last frame that used it
    bool overlay = false;     ///< laid over the program's image (kept longer than a block's)
  };
  /// What the pixels of an op depend on besides the op.
  struct FrameKey {
    GLsizei w = 0, h = 0;
    float scale = 0;
    std::optional<gpu::scene::PixelRect> full;
    bool operator==(const FrameKey&) const = default;
  };
  /// The ops an image holds, with what they were drawn from and where they could draw.
  struct Record {
    bool valid = false;
    FrameKey key;
    std::vector<SceneOp> ops;
    std::vector<std::uint64_t> versions;  ///< per op: its layer's uploaded version
    std::vector<Area> areas;              ///< per op: the pixels it could touch (empty: none)
    std::vector<std::uint64_t> hashes;    ///< per op: equal for ops that draw the same
    std::vector<std::vector<Area>> spec_areas;  ///< per text op: what each spec's quad covers
  };
  /// One atlas entry: a text rasterised at one pixel size.
  struct AtlasEntry {
    int x = 0, y = 0, w = 0, h = 0;
    float bw = 0, bh = 0;  ///< logical size at zoom 1
    std::uint64_t frame = 0;
  };
  /// The quads of one Text op.
  struct TextRun {
    GLuint vao = 0, vbo = 0;
    GLsizei vertices = 0;
    Area area;  ///< what its quads cover
    std::vector<Area> spec_areas;  ///< per spec: what its quad covers
    std::optional<std::uint64_t> inputs;  ///< the hash of what its quads were made from
  };

  GLuint shape_program = 0, text_program = 0, image_program = 0, image_vao = 0;
  GLint u_camera = -1, u_canvas = -1, u_prims = -1, u_dpr = -1, u_target = -1, u_atlas = -1;
  GLint u_image_rect = -1, u_image_target = -1, u_image_origin = -1, u_image = -1;
  std::unordered_map<std::uint64_t, Sprite> sprites;  ///< by layer id
  std::unordered_map<std::uint64_t, LayerBuffers> layers;
  GLuint atlas = 0;
  int shelf_x = 0, shelf_y = 0, shelf_h = 0;
  std::uint64_t atlas_generation = 0;  ///< grows each time the atlas starts over
  std::unordered_map<std::string, AtlasEntry> entries;
  std::vector<TextRun> text_runs;
  /// The image of the program's ops (those before the overlay), kept up to date where they
  /// change, so that a drag over a still program draws only the overlay and what follows it.
  Image snapshot;
  Record program;  ///< what the snapshot holds
  /// The image of the program's leading steady ops (background and grid), which the snapshot is
  /// redrawn over, and those ops.
  Image ground;
  Record ground_ops;
  /// The last frame, while the target still holds its image (only its ops drew into it since):
  /// a frame may then redraw only where its ops differ from the last frame's.
  Record shown;
  GLint shown_target = -1;
  std::size_t reused = 0;  ///< ops of the last frame not drawn but taken from an earlier image
  /// The target's pixels the last draw may have changed (top row 0); the whole target unless it
  /// redrew only where its ops differ from the frame before.
  std::optional<Area> drawn;
  std::uint64_t frame = 0;
  // Statistics of the frame for the [sdfstats] line.
  std::uint64_t stat_entries = 0, stat_tiles = 0, stat_segs = 0, stat_shapes = 0, stat_rebuilds = 0,
                stat_overflow = 0;

  void release(QOpenGLFunctions_3_3_Core& gl);
  static void drop_image(QOpenGLFunctions_3_3_Core& gl, Image& image);
  /// Makes the image at (w, h) unless it has that size, leaving `target` bound for drawing; false
  /// (and no image) when it cannot be made.
  static bool make_image(QOpenGLFunctions_3_3_Core& gl, Image& image, GLuint target, GLsizei w, GLsizei h);
  /// Copies the pixels from (x0, y0) to (x1, y1), in GL's bottom-up pixels.
  static void copy(QOpenGLFunctions_3_3_Core& gl, GLuint from, GLuint to, GLint x0, GLint y0, GLint x1, GLint y1);
  /// Whether an op draws the same pixels as an op recorded with its layer at `b_version` (given
  /// the same FrameKey).
  bool same_op(const SceneOp& a, const SceneOp& b, std::uint64_t b_version) const;
  /// Where ops `now` (placed at `areas`, hashed as `hashes`) may draw other pixels than the ops
  /// of `was`: none when nothing changed. The shared prefix and suffix and, between them, ops
  /// paired in order where they draw the same, are left out: a pixel that no other op touches
  /// sees the same ops in the same order in both.
  Area changed(const Record& was, std::span<const SceneOp> now, std::span<const Area> areas,
               std::span<const std::uint64_t> hashes, std::span<const std::vector<Area>* const> spec_areas) const;
  void record(Record& r, const FrameKey& key, std::span<const SceneOp> ops, std::span<const Area> areas,
              std::span<const std::uint64_t> hashes, std::span<const std::vector<Area>* const> spec_areas) const;

  static void drop(QOpenGLFunctions_3_3_Core& gl, LayerBuffers& l);

  /// Draws the layer `l` (uploaded as `lb`) over the bound framebuffer of (tw, th) pixels through its
  /// sprite, drawing the sprite first when it does not hold the layer at this zoom and scale;
  /// the layer's origin goes to the nearest whole pixel. The scissor in force applies. False
  /// (nothing drawn) when the layer is too large for an image.
  bool draw_moving(QOpenGLFunctions_3_3_Core& gl, LayerBuffers& lb, const gpu::scene::ShapeLayer& l, float scale,
                   GLsizei tw, GLsizei th, const std::optional<std::array<GLint, 4>>& scissor);

  bool init(QOpenGLFunctions_3_3_Core& gl);

  /// Uploads a layer when it changed since its last upload.
  LayerBuffers& upload(QOpenGLFunctions_3_3_Core& gl, gpu::scene::SharedLayer& shared);

  /// A grid as quads along its lines instead of one quad over its whole area: one per column,
  /// reaching across the area, and one per row that leaves the columns' bands to them.
  static void push_grid_lines(std::vector<Instance>& out, const Instance& whole, const Prim& g, layout::Point offset);

  /// The atlas entry of a text at a pixel size; rasterised on first use.
  const AtlasEntry* text_entry(QOpenGLFunctions_3_3_Core& gl, const TextSpec& spec, float scale);

  void trim(QOpenGLFunctions_3_3_Core& gl);
};

}  // namespace scratch
