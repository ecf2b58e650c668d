/*
 * Builds the list of drawing ops for one frame of the block canvas from the editor's state.
 * build_frame_scene appends ops back to front, from the background to the scrollbar, whereas
 * inside a layer the shape pushed first lies in front. SceneCache carries work between frames: a
 * part is laid out again when its key differs, and a layer whose shapes did not change keeps its
 * SharedLayer. In untiled mode a block gets a layer and clip of its own; in tiled mode a stack
 * shares one layer. The overlay looks blocks up in cache.flat, so that layout is refreshed first.
 */
#include "scratch/gpu/scene.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "orv_common/i18n.hpp"
#include "scratch/gpu/primitive.hpp"
#include "theme/theme.hpp"

namespace scratch::gpu::scene {

namespace {

using document::BlockCategory;
using document::BlockShape;
using editor::HighlightKind;

constexpr float kPalette = editor::kPaletteWidth;
constexpr float kPaletteClipW = layout::kPaletteClipWidth;
constexpr Rgba kBlockText{0.168627f, 0.168627f, 0.168627f, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kWaiting{0.909804f, 0.639216f, 0.239216f, 1};

Rgba rgba(const theme::Color& c, float a = 1) { return {c.r, c.g, c.b, a * c.a}; }
Rgba with_alpha(Rgba c, float a) {
  c.a = a;
  return c;
}
Rgba entry(std::size_t i, float a = 1) { return rgba(theme::palette().entry(i), a); }

// Disjoint rectangles give a negative width or height: x spans 0–10 and 20–30 yield w = −10.
// Callers must test both sizes before using the result.
Rect intersect(const Rect& a, const Rect& b) {
  const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect to_screen(const Rect& r, Point pan, float z) { return {r.x * z + pan.x, r.y * z + pan.y, r.w * z, r.h * z}; }

std::uint64_t hash_text(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

ShapeLayer make_layer(Camera camera, bool stable, std::optional<Rect> clip = std::nullopt) {
  return {std::make_shared<SharedLayer>(), camera, stable, clip};
}

Prim box(float x, float y, float w, float h, float r = 0, bool subtract = false) {
  Prim p;
  p.x = x;
  p.y = y;
  p.w = std::max(w, 0.001f);
  p.h = std::max(h, 0.001f);
  p.radii = {r, r, r, r};
  p.subtract = subtract;
  return p;
}

/// The smallest rectangle holding both.
Rect united(const Rect& a, const Rect& b) {
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

Rect ghost_bounds(std::span<const LaidOutBlock> ghost) {
  if (ghost.empty()) return {};
  Rect r = ghost[0].rect;
  for (const auto& g : ghost.subspan(1)) r = united(r, g.rect);
  return r;
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The pointer refers into `blocks` and dies when that vector is laid out again. It is null when
// the id is absent, which callers must test.
const LaidOutBlock* find_block(std::span<const LaidOutBlock> blocks, document::BlockId id) {
  for (const auto& b : blocks)
    if (b.id == id) return &b;
  return nullptr;
}

/// The cached layer in place of `l`'s when both hold the same shapes; else `l`'s is cached.
void reuse_layer(LayerHandle& cached, ShapeLayer& l) {
  // The cached layer may still be held by an earlier frame's scene, hence the lock while its
  // shapes are read; `l` is new and not yet shared. On a match `l` keeps its own camera and clip
  // and takes over just the shapes handle.
  if (cached) {
    std::lock_guard g(cached->mutex);
    const auto& a = cached->layer.shapes;
    const auto& b = l.shapes->layer.shapes;
    if (std::equal(a.begin(), a.end(), b.begin(), b.end())) {
      l.shapes = cached;
      return;
    }
  }
  cached = l.shapes;
}

void frame_debug_line() {
  if (frame_debug()) std::fputs("[frame]\n", stderr);
}

}  // namespace

std::uint64_t SharedLayer::next_id() {
  static std::atomic<std::uint64_t> n{1};
  return n.fetch_add(1, std::memory_order_relaxed);
}

// Subtracting parts can only shrink the shape, so they are skipped; a shape without any other part
// has an empty rectangle. A tab does count, so a stack block of height h reaches h + 4 · s.
Rect Shape::bounds() const {
  std::optional<Rect> r;
  for (const auto& p : prims) {
    if (p.subtract) continue;
    const Rect box{p.x, p.y, p.w, p.h};
    r = r ? united(*r, box) : box;
  }
  return r.value_or(Rect{});
}

Rgba category_fill(BlockCategory c) {
  switch (c) {
    case BlockCategory::Event: return {0.94902f, 0.756863f, 0.305882f, 1};
    case BlockCategory::Control: return {0.909804f, 0.639216f, 0.239216f, 1};
    case BlockCategory::Motor: return {0.498039f, 0.639216f, 0.721569f, 1};
    case BlockCategory::Motion: return {0.654902f, 0.517647f, 0.752941f, 1};
    case BlockCategory::Monitor: return {0.498039f, 0.705882f, 0.603922f, 1};
  }
  return {};
}

Rgba category_outline(BlockCategory c) {
  const auto f = category_fill(c);
  return {f.r * 0.75f, f.g * 0.75f, f.b * 0.75f, 1};
}

std::shared_ptr<const Shape> rect_shape(float x, float y, float w, float h, float radius) {
  return std::make_shared<const Shape>(Shape{{box(x, y, w, h, radius)}});
}

std::shared_ptr<const Shape> box_shape(float w, float h) { return rect_shape(0, 0, w, h, 0); }

std::shared_ptr<const Shape> translate_shape(const std::shared_ptr<const Shape>& s, Point offset) {
  Shape t = *s;
  for (auto& p : t.prims) {
    p.x += offset.x;
    p.y += offset.y;
  }
  return std::make_shared<const Shape>(std::move(t));
}

// Geometry is built at the local origin and cached without the block's position, so blocks of
// equal shape and size share one Shape; the caller places it through the push offset.
std::shared_ptr<const Shape> block_shape(SceneCache& cache, const LaidOutBlock& b) {
  const float s = std::clamp(b.scale, 0.05f, 8.0f);
  const float w = b.rect.w, h = b.rect.h, hh = b.header_height;
  // Height of a C-block's mouth: what is left after the header and a footer of 16 · s. With s = 1,
  // h = 88 and hh = 40 it is 32, so the cut spans y 40 to 72.
  const float body = std::max(h - hh - 16 * s, 0.0f);
  // Each value that the drawing code below reads must be in the key, or two different outlines
  // would share an entry.
  const ShapeKey key{static_cast<std::uint8_t>(b.shape), w, h, hh, body, s};
  if (const auto it = cache.shapes.find(key); it != cache.shapes.end()) return it->second;
  Shape sh;
  const auto tab = [&](float x, float y) { sh.prims.push_back(box(x, y, 20 * s, 4 * s)); };
  // The extra 0.01 makes the cut cross the block's top edge instead of ending on it: started at y
  // = −0.01, it still reaches 4 · s deep.
  const auto notch = [&](float x, float y) { sh.prims.push_back(box(x, y, 20 * s, 4 * s + 0.01f, 0, true)); };
  switch (b.shape) {
    case BlockShape::Hat: {
      Prim p = box(0, 0, w, h);
      p.radii = {0.45f * h, 0.45f * h, 0, 0};
      sh.prims.push_back(p);
      tab(12 * s, h);
      break;
    }
    case BlockShape::Stack:
      sh.prims.push_back(box(0, 0, w, h));
      tab(12 * s, h);
      notch(12 * s, -0.01f);
      break;
    case BlockShape::CBlock:
      sh.prims.push_back(box(0, 0, w, h));
      sh.prims.push_back(box(16 * s, hh, w - 16 * s, body + 0.01f, 0, true));
      // 28 is the mouth's left edge at 16 plus the usual inset of 12, so a block placed at the
      // mouth's edge has its notch at this tab.
      tab(28 * s, hh);
      tab(12 * s, h);
      notch(12 * s, -0.01f);
      notch(28 * s, hh + body);
      break;
  }
  auto ptr = std::make_shared<const Shape>(std::move(sh));
  cache.shapes.emplace(key, ptr);
  return ptr;
}

void push_block_shape(SdfLayer& layer, SceneCache& cache, const LaidOutBlock& b, Point offset) {
  const auto outline = block_shape(cache, b);
  const auto cat = document::spec(b.kind).category;
  const Point at{b.rect.x + offset.x, b.rect.y + offset.y};
  // Front to back: the outline, then the field boxes, then the fill. Pushing the fill earlier
  // would hide the fields.
  layer.push(outline, {Style::Kind::Stroke, category_outline(cat), 1.5f}, at);
  for (const auto& seg : b.segments)
    if (const auto* f = seg.field())
      layer.push(box_shape(f->rect.w, f->rect.h), {Style::Kind::Fill, kWhite, 0},
                 {f->rect.x + offset.x, f->rect.y + offset.y});
  layer.push(outline, {Style::Kind::Fill, category_fill(cat), 0}, at);
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x100000001b3ull;
  return h ^ (h >> 29);
}
// Negative zero is folded into zero because the two compare equal; their differing bits would
// otherwise hash equal shapes apart.
std::uint64_t mix(std::uint64_t h, float v) { return mix(h, std::uint64_t{std::bit_cast<std::uint32_t>(v == 0 ? 0.0f : v)}); }

// Hashes the parts' values rather than the Shape pointer, so equal outlines built separately land
// in the same bucket. A collision costs nothing but a comparison: block_layer compares the shapes
// before it shares a layer.
std::uint64_t entries_hash(const std::vector<ShapeEntry>& es) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& e : es) {
    h = mix(mix(mix(h, std::uint64_t{static_cast<std::uint8_t>(e.style.kind)}), e.style.width), e.offset.x);
    h = mix(mix(mix(mix(mix(h, e.offset.y), e.style.color.r), e.style.color.g), e.style.color.b), e.style.color.a);
    for (const auto& p : e.shape->prims) {
      h = mix(mix(mix(h, std::uint64_t{static_cast<std::uint8_t>(p.kind)}), std::uint64_t{p.subtract}), p.x);
      h = mix(mix(mix(mix(mix(h, p.y), p.w), p.h), p.cell), p.thickness);
      for (const float r : p.radii) h = mix(h, r);
    }
  }
  return h;
}

/// A block's layer at its own origin: the one kept for a block that draws the same, else a new one.
LayerHandle block_layer(SceneCache& cache, const LaidOutBlock& b) {
  SdfLayer l;
  // Moved to the origin, two like blocks at different places produce the same shapes and can share
  // one layer; the camera supplies the place later.
  push_block_shape(l, cache, b, {-b.rect.x, -b.rect.y});
  // Bounded: a layer already handed out stays valid when the table starts over.
  if (cache.block_layers.size() > 4096) cache.block_layers.clear();
  auto& same_hash = cache.block_layers[entries_hash(l.shapes)];
  for (const auto& kept : same_hash)
    if (kept->layer.shapes == l.shapes) return kept;
  auto made = std::make_shared<SharedLayer>();
  made->layer = std::move(l);
  same_hash.push_back(made);
  return made;
}

}  // namespace

StackLayer build_stack_layer(std::span<const LaidOutBlock> blocks, SceneCache& cache, bool untiled) {
  StackLayer s;
  s.blocks.assign(blocks.begin(), blocks.end());
  if (!untiled) {
    auto l = std::make_shared<SharedLayer>();
    // Reversed because the first shape pushed lies in front and later blocks must cover earlier
    // ones. The untiled branch keeps block order, since there later ops draw on top and
    // push_stack_ops pairs layers[i] with blocks[i].
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) push_block_shape(l->layer, cache, *it);
    s.layers.push_back(std::move(l));
  } else {
    for (const auto& b : blocks) s.layers.push_back(block_layer(cache, b));
  }
  return s;
}

std::shared_ptr<const std::string> intern_text(SceneCache& cache, const std::string& text) {
  // operator[] leaves a null slot for new text, which is filled once; after that the same text
  // yields the same pointer from frame to frame.
  auto& slot = cache.texts[text];
  if (!slot) slot = std::make_shared<const std::string>(text);
  return slot;
}

std::size_t push_stack_ops(std::vector<SceneOp>& ops, const StackLayer& stack, Camera camera, Rect area, bool untiled) {
  const float z = camera.zoom;
  // Recovers the screen pan from the camera's world offset: a pan of 30 at zoom 2 is stored as 15.
  // A block at x = 100 then lands at 100 · 2 + 30 = 230, the same as (15 + 100) · 2 through its
  // own camera below.
  const Point pan{camera.x * z, camera.y * z};
  const auto visible = [&](const LaidOutBlock& b) -> std::optional<Rect> {
    // The tab hangs 4 · scale below the rectangle and the outline has a width, so testing the bare
    // rectangle would cull too early. Scale 1 at zoom 2 gives a margin of 14 pixels against a tab
    // of 8.
    const float m = b.scale * 6 * z + 2;
    Rect r = to_screen(b.rect, pan, z);
    r = {r.x - m, r.y - m, r.w + 2 * m, r.h + 2 * m};
    const Rect i = intersect(r, area);
    if (i.w > 0 && i.h > 0) return i;
    return std::nullopt;
  };
  std::size_t culled = 0;
  if (!untiled) {
    // A tiled stack is one layer, so it is drawn or culled whole: one visible block keeps it, and
    // the result is then 0 even if other blocks lie outside.
    const bool any = std::any_of(stack.blocks.begin(), stack.blocks.end(), [&](auto& b) { return visible(b).has_value(); });
    if (!any || stack.layers.empty()) return stack.blocks.size();
    ops.push_back({ShapeLayer{stack.layers[0], camera, false, std::nullopt}});
    return 0;
  }
  for (std::size_t i = 0; i < stack.blocks.size() && i < stack.layers.size(); ++i) {
    const auto& b = stack.blocks[i];
    // The block's layer lies at its origin: the camera carries it to its place.
    if (const auto clip = visible(b))
      ops.push_back({ShapeLayer{stack.layers[i], {camera.x + b.rect.x, camera.y + b.rect.y, camera.zoom}, false, clip, true}});
    else
      ++culled;
  }
  return culled;
}

// Appends exactly one text op, even when no block is visible; build_palette relies on that when it
// reads tmp[0]. `zoom` places the anchors, while `text_zoom` times the block's scale sizes the
// glyphs.
void push_block_texts(std::vector<SceneOp>& ops, SceneCache& cache, std::span<const LaidOutBlock> blocks, Point pan,
                      float zoom, float text_zoom, Rect clip) {
  SceneOp::Text t;
  const auto at = [&](float x, float y) { return Point{x * zoom + pan.x, y * zoom + pan.y}; };
  for (const auto& b : blocks) {
    if (!overlaps(to_screen(b.rect, pan, zoom), clip)) continue;
    for (const auto& seg : b.segments) {
      TextSpec spec;
      spec.zoom = text_zoom * b.scale;
      spec.color = kBlockText;
      spec.clip = clip;
      if (const auto* tx = seg.text()) {
        spec.content = intern_text(cache, tx->text);
        spec.anchor = at(tx->x, tx->center_y);
        t.specs.push_back(spec);
      } else if (const auto* f = seg.field()) {
        const float cy = f->rect.y + f->rect.h / 2;
        spec.content = intern_text(cache, f->text);
        if (!f->dropdown) {
          spec.align_x = 2;
          spec.anchor = at(f->rect.x + f->rect.w / 2, cy);
          t.specs.push_back(spec);
        } else {
          spec.anchor = at(f->rect.x + 7, cy);
          t.specs.push_back(spec);
          TextSpec arrow = spec;
          arrow.content = intern_text(cache, "▼");
          arrow.size = 9;
          arrow.line_height = 10.8f;
          arrow.align_x = 2;
          arrow.color = with_alpha(kBlockText, 0.7f);
          arrow.anchor = at(f->rect.x + f->rect.w - 8, cy);
          t.specs.push_back(arrow);
        }
      }
    }
  }
  ops.push_back({std::move(t)});
}

namespace {

/// Which of the overlay's shapes a layer takes: those in front of the drag ghost, the ghost with
/// its shadow, those behind it but the snap preview's candidate place, that place alone, or all
/// of them in one layer.
enum class OverlayPart : std::uint8_t { All, Front, Ghost, Back, Candidate };

// Pushes the parts front to back. Ghost and Candidate expect `ghost` laid out at the origin and
// get their place from the layer's camera; the rest is in world coordinates. Widths such as 2 / z
// cancel the zoom, so the line stays 2 pixels thick on screen.
void build_overlay(SdfLayer& l, const editor::Editor& ed, SceneCache& cache, std::span<const LaidOutBlock> ghost, bool dark,
                   OverlayPart part = OverlayPart::All) {
  const float z = ed.zoom;
  const Rgba accent = entry(16);
  const bool front = part == OverlayPart::All || part == OverlayPart::Front;
  const bool back = part == OverlayPart::All || part == OverlayPart::Back;
  // 1. Text edit: caret, box outline, selection.
  if (front && ed.text_edit) {
    if (const auto boxr = ed.edit_box()) {
      const auto& e = *ed.text_edit;
      const float tw = layout::estimate_text_width(e.text);
      // The text is centred in its box, as push_block_texts centres a plain field, so caret and
      // selection must start from the same left edge: box x = 10, width 60 and text width 40 give
      // tx = 20.
      const float tx = boxr->x + boxr->w / 2 - tw / 2;
      l.push(rect_shape(tx + layout::estimate_prefix_width(e.text, e.caret), boxr->y + 4, 1.5f / z, boxr->h - 8, 0),
             {Style::Kind::Fill, kBlockText, 0});
      l.push(rect_shape(boxr->x, boxr->y, boxr->w, boxr->h, 4), {Style::Kind::Stroke, accent, 2 / z});
      if (e.fresh)
        l.push(rect_shape(tx - 1, boxr->y + 3, tw + 2, boxr->h - 6, 0), {Style::Kind::Fill, with_alpha(accent, 0.35f), 0});
    }
  }
  // 2. The selected block.
  if (front && ed.selection)
    if (const auto* b = find_block(cache.flat, *ed.selection))
      l.push(block_shape(cache, *b), {Style::Kind::Stroke, accent, 2.5f / z}, {b->rect.x, b->rect.y});
  // 3. The drag ghost and its shadow (in a layer of its own: laid out at the origin).
  if (part == OverlayPart::All || part == OverlayPart::Ghost) {
    for (auto it = ghost.rbegin(); it != ghost.rend(); ++it) push_block_shape(l, cache, *it);
    // Pushed after the whole ghost, the shadow falls behind its blocks; pushed between them it
    // would darken the ones further back.
    const Rgba shadow{0, 0, 0, dark ? 0.45f : 0.18f};
    for (const auto& g : ghost) l.push(block_shape(cache, g), {Style::Kind::Fill, shadow, 0}, {g.rect.x + 5, g.rect.y + 5});
  }
  // The place a drop would take, beside a ghost: at the origin of a layer of its own.
  if (part == OverlayPart::Candidate) {
    if (ed.snap_preview && !ghost.empty()) {
      const Rect gb = ghost_bounds(ghost);
      const auto r = rect_shape(0, 0, gb.w, gb.h, 4);
      l.push(r, {Style::Kind::Stroke, with_alpha(accent, 0.95f), 2 / z});
      l.push(r, {Style::Kind::Fill, with_alpha(accent, 0.3f), 0});
    }
    // Ends here so that highlights and the snap point do not enter a layer that moves as a whole.
    return;
  }
  if (!back) return;
  // 4. Highlights.
  const Rgba running = dark ? Rgba{76 / 255.0f, 140 / 255.0f, 57 / 255.0f, 1} : Rgba{78 / 255.0f, 122 / 255.0f, 52 / 255.0f, 1};
  const Rgba error = dark ? Rgba{225 / 255.0f, 69 / 255.0f, 54 / 255.0f, 1} : Rgba{176 / 255.0f, 39 / 255.0f, 29 / 255.0f, 1};
  const float pulse = std::clamp(ed.pulse, 0.0f, 1.0f);
  for (const auto& h : ed.highlights) {
    const auto* b = find_block(cache.flat, h.block);
    if (!b) continue;
    const auto shape = block_shape(cache, *b);
    const Point at{b->rect.x, b->rect.y};
    switch (h.kind) {
      case HighlightKind::Running:
        l.push(shape, {Style::Kind::Fill, with_alpha(running, 0.22f), 0}, at);
        l.push(shape, {Style::Kind::Stroke, with_alpha(running, 0.55f + 0.45f * pulse), 2.5f / z}, at);
        break;
      case HighlightKind::Waiting:
      case HighlightKind::Warning:
        l.push(shape, {Style::Kind::Fill, with_alpha(kWaiting, 0.16f), 0}, at);
        l.push(shape, {Style::Kind::Stroke, with_alpha(kWaiting, 0.95f), 2.5f / z}, at);
        break;
      case HighlightKind::Error:
        l.push(shape, {Style::Kind::Fill, with_alpha(error, 0.2f), 0}, at);
        l.push(shape, {Style::Kind::Stroke, entry(19), 2.5f / z}, at);
        break;
    }
  }
  // 5. Snap preview.
  if (ed.snap_preview) {
    const auto& t = *ed.snap_preview;
    l.push(rect_shape(t.point.x - 5, t.point.y - 5, 10, 10, 5), {Style::Kind::Fill, with_alpha(accent, 0.95f), 0});
  }
}

// Bakes the scroll offset and clip into the cached layers and texts, so a change of either needs a
// rebuild; build_frame_scene holds scroll and height in its key.
void build_palette(SceneCache& cache, float scroll, float h, bool untiled) {
  cache.palette_layers.clear();
  cache.palette_texts.clear();
  cache.palette_culled = 0;
  const Rect clip{0, 0, kPaletteClipW, h};
  std::vector<LaidOutBlock> blocks;
  const auto cats = layout::layout_palette();
  for (const auto& c : cats)
    for (auto b : c.blocks) {
      b.rect.y -= scroll;  // the segments move with it below
      for (auto& seg : b.segments) {
        if (auto* f = std::get_if<layout::LaidOutSegment::Field>(&seg.v)) f->rect.y -= scroll;
        if (auto* t = std::get_if<layout::LaidOutSegment::Text>(&seg.v)) t->center_y -= scroll;
      }
      blocks.push_back(std::move(b));
    }
  const Camera panel{0, 0, 1};
  if (!untiled) {
    auto l = make_layer(panel, true, clip);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) push_block_shape(l.shapes->layer, cache, *it);
    cache.palette_layers.push_back(std::move(l));
  } else {
    for (const auto& b : blocks) {
      const float m = b.scale * 6 + 2;
      const Rect i = intersect({b.rect.x - m, b.rect.y - m, b.rect.w + 2 * m, b.rect.h + 2 * m}, clip);
      // A sliver of a pixel or less after clipping is dropped and counted; the count is kept
      // because a frame that reuses the palette still has to report it.
      if (i.w > 1 && i.h > 1) {
        auto l = make_layer(panel, true, i);
        push_block_shape(l.shapes->layer, cache, b);
        cache.palette_layers.push_back(std::move(l));
      } else {
        ++cache.palette_culled;
      }
    }
  }
  for (const auto& c : cats) {
    TextSpec t;
    t.content = intern_text(cache, document::label(c.category));
    // `cats` still has unscrolled positions, since the loop above shifted copies, so the heading
    // subtracts the scroll itself.
    t.anchor = {16, c.heading_y + 6 - scroll};
    t.color = entry(14);
    t.clip = clip;
    cache.palette_texts.push_back(t);
  }
  std::vector<SceneOp> tmp;
  push_block_texts(tmp, cache, blocks, {0, 0}, 1, 1, clip);
  for (auto& s : tmp[0].text()->specs) cache.palette_texts.push_back(s);
}

}  // namespace

FrameScene build_frame_scene(const editor::Editor& ed, SceneCache& cache, Rect bounds, bool untiled) {
  frame_debug_line();
  FrameScene scene;
  auto& ops = scene.ops;
  cache.rebuilds = 0;
  cache.culled = 0;
  const float W = bounds.w, H = bounds.h;
  const float z = ed.zoom;
  const Rect area{kPalette, 0, std::max(W - kPalette, 0.0f), H};
  // The editor's pan is in screen pixels and the camera adds its offset before the zoom, hence the
  // division; `z` must not be 0.
  const Camera program{ed.pan.x / z, ed.pan.y / z, z};
  const bool dark = theme::is_dark_theme();
  const auto& ws = ed.workspace;
  const auto edit = ed.edit_state();
  const std::uint64_t text_hash = ed.text_edit ? hash_text(ed.text_edit->text) : 0;

  // 1. Background.
  {
    auto l = make_layer({0, 0, 1}, true);
    l.shapes->layer.push(rect_shape(0, 0, W, H, 0), {Style::Kind::Fill, entry(0), 0});
    // Has to precede the move into `ops`. A steady_layers slot belongs to one op (0 background, 1
    // grid, 2 palette panel, 3 scrollbar); two ops sharing a slot would keep replacing each
    // other's layer.
    reuse_layer(cache.steady_layers[0], l);
    ops.push_back({std::move(l)});
  }
  // 2. Grid over the visible world; the major lines in front.
  {
    auto l = make_layer(program, true);
    const Point w0 = ed.to_world(area.x, 0), w1 = ed.to_world(area.x + area.w, H);
    for (const auto& [cell, thick, e] : {std::tuple{200.0f, 1.5f / z, 9}, std::tuple{40.0f, 1.0f / z, 8}}) {
      Shape g;
      Prim p;
      p.kind = Prim::Kind::Grid;
      p.x = w0.x;
      p.y = w0.y;
      p.w = std::max(w1.x - w0.x, 0.001f);
      p.h = std::max(w1.y - w0.y, 0.001f);
      p.cell = cell;
      p.thickness = thick;
      g.prims.push_back(p);
      l.shapes->layer.push(std::make_shared<const Shape>(std::move(g)), {Style::Kind::Fill, entry(static_cast<std::size_t>(e)), 0});
    }
    reuse_layer(cache.steady_layers[1], l);
    ops.push_back({std::move(l)});
  }

  // The flat layout the overlay reads.
  const SceneCache::FlatKey fk{ws.revision(), ed.known_nodes_version, ed.text_edit.has_value(), text_hash,
                               i18n::locale()};
  if (cache.flat_key != fk) {
    // build_overlay finds blocks in this layout, so it must be current before then. Anything more
    // that layout_stacks comes to depend on has to join the key, or outlines would be drawn at old
    // places.
    cache.flat = layout::layout_stacks(ws, edit, ed.known_nodes);
    cache.flat_key = fk;
  }

  // 3.–5. Stacks: under-layers, the active stack, over-layers.
  std::optional<document::BlockId> active_root;
  // Text editing wins over a snap preview. The stack concerned is the one whose layout changes
  // with typing or with the gap for a drop, so it is kept apart from the others.
  if (ed.text_edit)
    active_root = ws.root_of(ed.text_edit->block);
  else if (ed.snap_preview)
    active_root = ws.root_of(ed.snap_preview->block);
  std::optional<std::size_t> active_index;
  if (active_root)
    for (std::size_t i = 0; i < ws.stacks().size(); ++i)
      if (ws.stacks()[i].root == *active_root) active_index = i;

  const SceneCache::UnderOverKey uk{active_index.has_value(), active_index ? *active_root : 0, ws.revision(),
                                    ed.known_nodes_version, ws.stacks().size(), dark, untiled, i18n::locale()};
  if (cache.under_over_key != uk) {
    // Only the active stack changed: the others keep their layers (and their uploaded buffers).
    std::unordered_map<document::BlockId, StackLayer> kept;
    if (auto old = cache.under_over_key) {
      // Overwriting the two active fields before comparing shows whether anything else changed.
      // With stacks A, B, C and the active one going from B to C, the layers of A and C are set
      // aside, A is taken back and B is built anew.
      old->has_active = uk.has_active;
      old->active = uk.active;
      if (*old == uk)
        for (auto* side : {&cache.under, &cache.over})
          for (auto& st : *side)
            if (!st.blocks.empty()) kept.emplace(st.blocks.front().id, std::move(st));
    }
    cache.under.clear();
    cache.over.clear();
    const std::size_t n = ws.stacks().size();
    const std::size_t split = active_index.value_or(n);
    const auto build = [&](std::size_t from, std::size_t to, std::vector<StackLayer>& out) {
      for (std::size_t i = from; i < to; ++i) {
        const auto& s = ws.stacks()[i];
        // Found by root id: the map is keyed by a stack's first laid-out block, which therefore
        // has to be its root.
        if (const auto it = kept.find(s.root); it != kept.end()) {
          out.push_back(std::move(it->second));
          continue;
        }
        // Stacks outside the active one are laid out without a gap or edit state, which is why
        // neither is part of the key above.
        auto blocks = layout::layout_one(ws, s.root, {}, std::nullopt, ed.known_nodes, s.x, s.y).first;
        out.push_back(build_stack_layer(blocks, cache, untiled));
      }
    };
    if (layer_debug()) std::fputs("\t[layers] under\n", stderr);
    build(0, split, cache.under);
    if (layer_debug()) std::fputs("\t[layers] over\n", stderr);
    build(active_index ? split + 1 : n, n, cache.over);
    cache.under_over_key = uk;
    ++cache.rebuilds;
  }
  if (active_index) {
    const auto& s = ws.stacks()[*active_index];
    const SceneCache::ActiveKey ak{s.root, {s.x, s.y}, ed.drop_gap(), ed.text_edit.has_value(),
                                   ed.text_edit ? ed.text_edit->block : 0, text_hash, ws.revision(),
                                   ed.known_nodes_version, dark, untiled, i18n::locale()};
    // A change of the typed text or the drop gap alone alters this key but not the one above, so
    // just the active stack is rebuilt.
    if (cache.active_key != ak) {
      auto blocks = layout::layout_one(ws, s.root, ak.gap, edit, ed.known_nodes, s.x, s.y).first;
      cache.active = build_stack_layer(blocks, cache, untiled);
      cache.active_key = ak;
      ++cache.rebuilds;
    }
  } else {
    // Dropped so that the former active stack is not drawn a second time; it now stands among the
    // others.
    cache.active.reset();
    cache.active_key.reset();
  }
  // Shapes and then texts per stack, so that a stack in front also covers the texts of those
  // behind it.
  const auto push_stack = [&](const StackLayer& st) {
    cache.culled += push_stack_ops(ops, st, program, area, untiled);
    push_block_texts(ops, cache, st.blocks, ed.pan, z, z, area);
  };
  for (const auto& st : cache.under) push_stack(st);
  if (cache.active) push_stack(*cache.active);
  for (const auto& st : cache.over) push_stack(st);

  // 6. Overlay; 7. the ghost's texts.
  scene.program = ops.size();
  // World coordinates, used for the camera and the texts; drag_ghost_at_origin supplies the
  // shapes, so they stay equal while the pointer moves and reuse_layer can match them.
  const auto ghost = ed.drag_ghost();
  if (ghost.empty()) {
    auto l = make_layer(program, false);
    build_overlay(l.shapes->layer, ed, cache, ghost, dark);
    ops.push_back({std::move(l)});
  } else {
    // The place a drop would take (behind the rest of the overlay) moves as a whole, as the
    // ghost does: shading its outline and fill over the ghost's size again each frame was the
    // costliest part of a frame with a snap preview on a software renderer.
    if (ed.snap_preview) {
      const auto& at = ed.snap_preview->candidate;
      auto c = make_layer({program.x + at.x, program.y + at.y, z}, false);
      c.moves_whole = true;
      // Sized by the ghost laid out at the origin, whose size stays the same to the last bit.
      build_overlay(c.shapes->layer, ed, cache, ed.drag_ghost_at_origin(), dark, OverlayPart::Candidate);
      reuse_layer(cache.candidate_layer, c);
      ops.push_back({std::move(c)});
    }
    // The ops follow in the order candidate place, back, ghost, front. The caret and selection
    // thus stay above the ghost, the highlights below it.
    auto back = make_layer(program, false);
    build_overlay(back.shapes->layer, ed, cache, ghost, dark, OverlayPart::Back);
    ops.push_back({std::move(back)});
    // The ghost moves as a whole: its layer keeps its shapes (and their image) while only its
    // camera follows the pointer.
    auto g = make_layer({program.x + ghost[0].rect.x, program.y + ghost[0].rect.y, z}, false);
    g.moves_whole = true;
    build_overlay(g.shapes->layer, ed, cache, ed.drag_ghost_at_origin(), dark, OverlayPart::Ghost);
    reuse_layer(cache.ghost_layer, g);
    ops.push_back({std::move(g)});
    auto front = make_layer(program, false);
    build_overlay(front.shapes->layer, ed, cache, ghost, dark, OverlayPart::Front);
    if (!front.shapes->layer.shapes.empty()) ops.push_back({std::move(front)});
  }
  push_block_texts(ops, cache, ghost, ed.pan, z, z, area);

  // 8. Dropdown list.
  if (ed.popup) {
    const auto& p = *ed.popup;
    const float wl = p.width();
    const float top = p.anchor.y + p.anchor.h;
    // The 8 is 4 of padding above and below. Rows are placed with a literal 24 further down, which
    // has to agree with kPopupRowHeight, or the list would not fit its rows.
    const float height = static_cast<float>(p.options.size()) * editor::kPopupRowHeight + 8;
    auto l = make_layer(program, false);
    const auto list = rect_shape(p.anchor.x, top, wl, height, 4);
    l.shapes->layer.push(list, {Style::Kind::Stroke, entry(11), 1});
    l.shapes->layer.push(rect_shape(p.anchor.x + 1, top + 4 + 24 * static_cast<float>(p.selected), wl - 2, 24, 2),
                         {Style::Kind::Fill, entry(16, 0.22f), 0});
    l.shapes->layer.push(list, {Style::Kind::Fill, entry(2), 0});
    ops.push_back({std::move(l)});
    SceneOp::Text t;
    // Layer shapes are in world units but texts need screen coordinates, so the clip and the row
    // anchors go through pan and zoom here. Row 2 is centred at top + 4 + 48 + 12 = top + 64.
    const Rect clip = to_screen({p.anchor.x, top, wl, height}, ed.pan, z);
    for (std::size_t i = 0; i < p.options.size(); ++i) {
      TextSpec s;
      s.content = intern_text(cache, p.options[i].label);
      s.anchor = {ed.pan.x + z * (p.anchor.x + 6), ed.pan.y + z * (top + 4 + 24 * static_cast<float>(i) + 12)};
      s.zoom = z;
      s.color = entry(13);
      s.clip = clip;
      t.specs.push_back(s);
    }
    ops.push_back({std::move(t)});
  }

  // 9. Palette panel: the border line in front of the panel.
  {
    // Drawn after the program so that the panel covers blocks and lists reaching under it.
    auto l = make_layer({0, 0, 1}, true);
    l.shapes->layer.push(rect_shape(199, 0, 1, H, 0), {Style::Kind::Fill, entry(10), 0});
    l.shapes->layer.push(rect_shape(0, 0, kPalette, H, 0), {Style::Kind::Fill, entry(2), 0});
    reuse_layer(cache.steady_layers[2], l);
    ops.push_back({std::move(l)});
  }
  // 10., 11. Palette blocks and texts.
  const SceneCache::PaletteKey pk{ed.palette_scroll, H, untiled, dark, i18n::locale()};
  if (cache.palette_key != pk) {
    build_palette(cache, ed.palette_scroll, H, untiled);
    cache.palette_key = pk;
    ++cache.rebuilds;
  }
  for (const auto& l : cache.palette_layers) ops.push_back({l});
  // `culled` was reset for this frame, so the palette's count is added even when its layers were
  // reused.
  cache.culled += cache.palette_culled;
  ops.push_back({SceneOp::Text{cache.palette_texts}});

  // 12. Scrollbar.
  {
    auto l = make_layer({0, 0, 1}, true, Rect{0, 0, kPalette, H});
    const float hc = layout::palette_geometry();
    if (H > 0 && hc > H) {
      // The track is H − 6 long and the thumb takes the visible share of it, both at least 28. H =
      // 600 and content 1200 give a track of 594 and a thumb of 297; scroll 300 is halfway, so y =
      // 3 + 297 · 0.5 = 151.5.
      const float t = std::max(H - 6, 28.0f);
      const float len = std::min(t, std::max(t * H / hc, 28.0f));
      const float y = 3 + (t - len) * std::clamp(ed.palette_scroll / (hc - H), 0.0f, 1.0f);
      // The thumb in front of the track.
      l.shapes->layer.push(rect_shape(190, y, 7, len, 3.5f),
                           {Style::Kind::Fill, ed.scrollbar_drag ? entry(16, 0.85f) : entry(11), 0});
      l.shapes->layer.push(rect_shape(190, 3, 7, t, 3.5f), {Style::Kind::Fill, entry(10, 0.6f), 0});
    } else {
      // Nothing to scroll: a fully transparent shape keeps the layer from being empty.
      l.shapes->layer.push(rect_shape(0, 0, 1, 1, 0), {Style::Kind::Fill, {0, 0, 0, 0}, 0});
    }
    reuse_layer(cache.steady_layers[3], l);
    ops.push_back({std::move(l)});
  }
  return scene;
}

}  // namespace scratch::gpu::scene
