#include "scratch/gpu/scene.hpp"

#include <gtest/gtest.h>

#include "scratch/canvas_input.hpp"
#include "scratch/frame_probe.hpp"
#include "scratch/gpu/primitive.hpp"

using namespace scratch::gpu;
using namespace scratch::gpu::scene;
using scratch::document::BlockKind;
using scratch::document::Workspace;
using scratch::editor::Editor;

namespace {

constexpr Rect kBounds{0, 0, 1000, 600};

/// Counts ops by kind: shape ops and text ops.
struct Census {
  std::size_t shapes = 0, texts = 0, stable = 0;
};
Census census(const FrameScene& f) {
  Census c;
  for (const auto& op : f.ops) {
    if (const auto* s = op.shapes()) {
      ++c.shapes;
      c.stable += s->stable;
    } else {
      ++c.texts;
    }
  }
  return c;
}

/// An editor with `n` stacks of hat + start, 300 apart in y, starting at world (60, 40).
Editor editor_with_stacks(int n) {
  Workspace ws;
  for (int i = 0; i < n; ++i) {
    const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.add_stack(hat, 60, 40 + 300.0f * i);
    ws.insert_after(hat, ws.spawn_block(BlockKind::MotionStart));
  }
  Editor ed;
  ed.set_workspace(std::move(ws));
  ed.set_canvas_height(kBounds.h);
  return ed;
}

}  // namespace

TEST(ScratchScene, EmptyProgramHasEveryFixedOpAndNoStackOps) {
  for (const bool untiled : {false, true}) {
    SCOPED_TRACE(untiled ? "untiled" : "tiled");
    Editor ed = editor_with_stacks(0);
    SceneCache cache;
    const auto f = build_frame_scene(ed, cache, kBounds, untiled);
    // background, grid, overlay, ghost text, palette panel, palette text, scrollbar; plus the
    // palette blocks (one layer tiled, one per visible block untiled).
    const auto c = census(f);
    EXPECT_EQ(c.texts, 2u) << "ghost text and palette text";
    const std::size_t palette_layers = cache.palette_layers.size();
    EXPECT_EQ(c.shapes, 5u + palette_layers);
    EXPECT_EQ(untiled ? palette_layers > 1 : palette_layers == 1, true);
    ASSERT_GE(f.ops.size(), 3u);
    EXPECT_TRUE(f.ops[0].shapes()->stable);                                   // background
    EXPECT_EQ(f.ops[1].shapes()->camera, (Camera{200, 0, 1}));                 // grid: program camera
    EXPECT_FALSE(f.ops[2].shapes()->stable);                                  // overlay
    EXPECT_TRUE(f.ops.back().shapes()->stable);                               // scrollbar
    EXPECT_EQ(f.ops.back().shapes()->clip, (Rect{0, 0, 200, 600}));
  }
}

TEST(ScratchScene, BackgroundUsesPaletteEntryZero) {
  Editor ed = editor_with_stacks(0);
  SceneCache cache;
  const auto f = build_frame_scene(ed, cache, kBounds, true);
  const auto& bg = f.ops[0].shapes()->shapes->layer.shapes.at(0);
  EXPECT_EQ(bg.style.kind, Style::Kind::Fill);
  EXPECT_NEAR(bg.style.color.r, 238 / 255.0f, 1e-4);
  EXPECT_NEAR(bg.style.color.g, 234 / 255.0f, 1e-4);
  EXPECT_NEAR(bg.style.color.b, 225 / 255.0f, 1e-4);
}

TEST(ScratchScene, OnlyTheActiveStackIsRebuiltWhileAGapOpens) {
  Editor ed = editor_with_stacks(3);
  SceneCache cache;
  build_frame_scene(ed, cache, kBounds, true);
  build_frame_scene(ed, cache, kBounds, true);
  EXPECT_EQ(cache.rebuilds, 0u) << "nothing changed";

  // Drag "enable motor" out of the palette (grab offset (-2, -2)); the probe is the pointer's
  // world point plus the offset, so (262, y) puts the candidate at world (60, y - 2).
  using scratch::editor::event::Moved;
  const auto palette = scratch::layout::layout_palette();  // held: `enable` refers into it
  const auto& enable = palette[2].blocks[0];
  ed.handle_event(scratch::editor::event::Pressed{enable.rect.x + 2, enable.rect.y + 2});
  ed.handle_event(Moved{262, 340 + 48 + 2});  // under the second stack's hat
  ASSERT_TRUE(ed.snap_preview);
  build_frame_scene(ed, cache, kBounds, true);
  ASSERT_TRUE(cache.active);
  EXPECT_EQ(cache.under.size(), 1u);
  EXPECT_EQ(cache.over.size(), 1u);
  EXPECT_EQ(cache.rebuilds, 2u) << "the split into under/over, and the active stack";
  EXPECT_FLOAT_EQ(cache.active->blocks[1].rect.y, 340 + 48 + 40) << "the start block moved down by the gap";

  ed.handle_event(Moved{263, 340 + 48 + 3});
  build_frame_scene(ed, cache, kBounds, true);
  EXPECT_EQ(cache.rebuilds, 0u) << "same gap";

  ed.handle_event(Moved{262, 340 + 88 + 2});  // the gap moves below the start block
  ASSERT_TRUE(ed.snap_preview);
  build_frame_scene(ed, cache, kBounds, true);
  EXPECT_EQ(cache.rebuilds, 1u) << "only the active stack";
  EXPECT_FLOAT_EQ(cache.active->blocks[1].rect.y, 340 + 48);
}

// Untiled, a block's layer lies at its origin and is shared by the blocks that draw the same: a
// gap moves the blocks under it by their cameras and keeps their layers (and their images); a
// block whose shapes change gets a layer of its own.
TEST(ScratchScene, UntiledBlocksKeepTheirLayersWhereAGapMovesThem) {
  Editor ed = editor_with_stacks(3);
  SceneCache cache;
  // The second stack's op of a layer: the stacks are drawn in order, and the first shares it.
  const auto op_of = [](const FrameScene& f, const LayerHandle& l) -> const ShapeLayer* {
    int seen = 0;
    for (const auto& op : std::span(f.ops).first(f.program))
      if (const auto* s = op.shapes(); s && s->shapes == l && seen++ == 1) return s;
    return nullptr;
  };
  const auto before = build_frame_scene(ed, cache, kBounds, true);
  ASSERT_EQ(cache.under.size(), 3u);
  const auto start = cache.under[1].layers.at(1);
  EXPECT_EQ(cache.under[0].layers.at(1), start) << "the same block in another stack shares it";
  EXPECT_NE(cache.under[1].layers.at(0), start);
  const auto* was = op_of(before, start);
  ASSERT_TRUE(was);
  EXPECT_TRUE(was->moves_whole);
  EXPECT_FLOAT_EQ(was->camera.y, 340 + 48) << "the camera carries the layer to the block";

  using scratch::editor::event::Moved;
  const auto palette = scratch::layout::layout_palette();  // held: `enable` refers into it
  const auto& enable = palette[2].blocks[0];
  ed.handle_event(scratch::editor::event::Pressed{enable.rect.x + 2, enable.rect.y + 2});
  ed.handle_event(Moved{262, 340 + 48 + 2});  // a gap under the second stack's hat
  ASSERT_TRUE(ed.snap_preview);
  const auto gapped = build_frame_scene(ed, cache, kBounds, true);
  ASSERT_TRUE(cache.active);
  EXPECT_EQ(cache.active->layers.at(1), start) << "moved by the gap, the same layer";
  const auto* now = op_of(gapped, start);
  ASSERT_TRUE(now);
  EXPECT_FLOAT_EQ(now->camera.y - was->camera.y, 40) << "only its camera moved";
  EXPECT_EQ(now->camera.x, was->camera.x);


  // Two set-target blocks, one with a wider value: their shapes differ, and so do their layers.
  Workspace ws;
  std::vector<scratch::document::BlockId> targets;
  for (int i = 0; i < 2; ++i) {
    const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.add_stack(hat, 60, 40 + 300.0f * i);
    targets.push_back(ws.spawn_block(BlockKind::MotionSetTarget));
    ws.insert_after(hat, targets.back());
  }
  ws.block_mut(targets[1])->fields["value"] = 123456789;
  Editor wide;
  wide.set_workspace(std::move(ws));
  wide.set_canvas_height(kBounds.h);
  SceneCache c2;
  build_frame_scene(wide, c2, kBounds, true);
  ASSERT_EQ(c2.under.size(), 2u);
  EXPECT_EQ(c2.under[0].layers.at(0), c2.under[1].layers.at(0)) << "the hats";
  EXPECT_NE(c2.under[0].layers.at(1), c2.under[1].layers.at(1)) << "the set-target blocks";
}

// The ghost's image is kept while its layer is: a drag at fractional positions (a zoom, a scaled
// pointer) must leave its shapes as they were and move only its camera.
TEST(ScratchScene, TheDragGhostKeepsItsLayerAndMovesByItsCamera) {
  Editor ed = editor_with_stacks(2);
  SceneCache cache;
  using scratch::editor::event::Moved;
  const auto palette = scratch::layout::layout_palette();  // held: `enable` refers into it
  const auto& enable = palette[2].blocks[0];
  ed.handle_event(scratch::editor::event::Pressed{enable.rect.x + 2.3f, enable.rect.y + 2.7f});
  // After the program's ops (whose untiled blocks are drawn through images too).
  const auto ghost_op = [](const FrameScene& f) -> const ShapeLayer* {
    const ShapeLayer* found = nullptr;
    for (const auto& op : std::span(f.ops).subspan(f.program))
      if (const auto* s = op.shapes(); s && s->moves_whole) {
        EXPECT_EQ(found, nullptr) << "one ghost layer";
        found = s;
      }
    return found;
  };
  ed.handle_event(Moved{500.37f, 90.61f});
  const auto a = build_frame_scene(ed, cache, kBounds, true);
  ed.handle_event(Moved{611.83f, 131.29f});
  const auto b = build_frame_scene(ed, cache, kBounds, true);
  const auto* ga = ghost_op(a);
  const auto* gb = ghost_op(b);
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->shapes, gb->shapes) << "the same layer, its shapes unchanged";
  EXPECT_FALSE(ga->shapes->layer.shapes.empty());
  EXPECT_NEAR(gb->camera.x - ga->camera.x, 611.83f - 500.37f, 1e-3);
  EXPECT_NEAR(gb->camera.y - ga->camera.y, 131.29f - 90.61f, 1e-3);
  // Its shapes sit where the ghost is: at its first block's place on the screen.
  const auto ghost = ed.drag_ghost();
  ASSERT_FALSE(ghost.empty());
  EXPECT_NEAR((ghost[0].rect.x + ed.pan.x / ed.zoom) * ed.zoom, gb->camera.x * gb->camera.zoom, 1e-3);
  EXPECT_NEAR((ghost[0].rect.y + ed.pan.y / ed.zoom) * ed.zoom, gb->camera.y * gb->camera.zoom, 1e-3);
  // Drawn after the program and before the ghost's texts.
  const auto at = [&](const FrameScene& f) {
    for (std::size_t i = f.program; i < f.ops.size(); ++i)
      if (const auto* s = f.ops[i].shapes(); s && s->moves_whole) return i;
    return f.ops.size();
  };
  ASSERT_LT(at(b) + 1, b.ops.size());
  EXPECT_NE(b.ops[at(b) + 1].text(), nullptr) << "the ghost's texts follow it";
}

// The snap preview's place beside a ghost is drawn through an image of its own, as the ghost is:
// from one stack's preview to another's, with none between, and at fractional pointer positions,
// it keeps its layer (sized by the ghost, which stays the same) and moves by its camera alone,
// drawn before the rest of the overlay.
TEST(ScratchScene, TheSnapPreviewsPlaceKeepsItsLayerFromOnePreviewToTheNext) {
  // A hat with a block under it, and a loose stack of three whose ghost's size is summed from
  // its blocks' (at fractional places, where a sum may differ in its last bit).
  Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(hat, 60, 40);
  ws.insert_after(hat, ws.spawn_block(BlockKind::MotionStart));
  auto prev = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(prev, 400, 300);
  for (int i = 0; i < 2; ++i) {
    const auto id = ws.spawn_block(BlockKind::MotionStart);
    ws.insert_after(prev, id);
    prev = id;
  }
  Editor ed;
  ed.set_workspace(std::move(ws));
  ed.set_canvas_height(kBounds.h);
  SceneCache cache;
  using scratch::editor::event::Moved;
  ed.handle_event(scratch::editor::event::Pressed{400 + ed.pan.x + 5.3f, 300 + ed.pan.y + 5.7f});
  // The overlay's layers drawn through images, in drawing order.
  const auto moving = [](const FrameScene& f) {
    std::vector<std::pair<std::size_t, const ShapeLayer*>> out;
    for (std::size_t i = f.program; i < f.ops.size(); ++i)
      if (const auto* s = f.ops[i].shapes(); s && s->moves_whole) out.emplace_back(i, s);
    return out;
  };
  struct Step {
    const char* what;
    float x, y;  ///< where the ghost's top-left is dragged to, world
    bool preview;
  };
  const Step steps[] = {
      {"under the hat", 60.37f, 88.61f, true},
      {"nudged there", 61.93f, 87.17f, true},
      {"nudged there again", 59.71f, 89.29f, true},
      {"away from the stacks", 500.5f, 250.25f, false},
      {"back under the hat", 60.83f, 88.13f, true},
  };
  LayerHandle place;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ed.handle_event(Moved{step.x * ed.zoom + ed.pan.x + 5.3f, step.y * ed.zoom + ed.pan.y + 5.7f});
    ASSERT_EQ(ed.snap_preview.has_value(), step.preview);
    ASSERT_EQ(ed.drag_ghost().size(), 3u);
    const auto f = build_frame_scene(ed, cache, kBounds, true);
    const auto layers = moving(f);
    ASSERT_EQ(layers.size(), step.preview ? 2u : 1u) << "the ghost, and the preview's place with a preview";
    if (!step.preview) continue;
    const auto* c = layers.front().second;
    EXPECT_EQ(layers.front().first, f.program) << "the place first: behind the rest of the overlay";
    ASSERT_FALSE(c->shapes->layer.shapes.empty());
    if (place) {
      EXPECT_EQ(c->shapes, place) << "the same layer, its shapes unchanged";
    }
    place = c->shapes;
    // Its shapes start at the candidate's place, which its camera carries them to.
    const auto& at = ed.snap_preview->candidate;
    EXPECT_NEAR((at.x + ed.pan.x / ed.zoom) * ed.zoom, c->camera.x * c->camera.zoom, 1e-3);
    EXPECT_NEAR((at.y + ed.pan.y / ed.zoom) * ed.zoom, c->camera.y * c->camera.zoom, 1e-3);
  }
}

TEST(ScratchScene, StacksBehindThePaletteAreCulledInTiledMode) {
  Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  ws.add_stack(hat, -600, 40);  // screen x -400 … behind the palette
  const auto seen = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(seen, 100, 40);
  Editor ed;
  ed.set_workspace(std::move(ws));
  SceneCache cache;
  const auto tiled = build_frame_scene(ed, cache, kBounds, false);
  EXPECT_EQ(cache.culled, 1u);
  std::size_t stack_ops = 0;
  for (const auto& op : tiled.ops)
    if (const auto* s = op.shapes(); s && !s->stable && s->camera.x != 0) ++stack_ops;
  EXPECT_EQ(stack_ops, 2u) << "the visible stack and the overlay";

  // Untiled: the visible block's op is clipped to its grown rectangle inside the program area.
  SceneCache c2;
  const auto untiled = build_frame_scene(ed, c2, kBounds, true);
  bool found = false;
  for (const auto& op : untiled.ops)
    if (const auto* s = op.shapes(); s && s->clip && !s->stable) {
      found = true;
      EXPECT_GE(s->clip->x, 200);
      EXPECT_FLOAT_EQ(s->clip->x, 300 - 8);  // margin scale · 6 · z + 2
    }
  EXPECT_TRUE(found);
}

TEST(ScratchScene, BlockShapesAreCachedAndLayeredOutlineFirst) {
  Editor ed = editor_with_stacks(0);
  SceneCache cache;
  const auto wait = scratch::layout::measure_block(BlockKind::ControlWait, {}, 0, 0);
  const auto a = block_shape(cache, wait);
  const auto b = block_shape(cache, wait);
  EXPECT_EQ(a.get(), b.get());
  ASSERT_EQ(a->prims.size(), 3u);  // body, tab, notch
  EXPECT_TRUE(a->prims[2].subtract);
  SdfLayer l;
  push_block_shape(l, cache, wait);
  ASSERT_EQ(l.shapes.size(), 3u);  // outline, the one field box, fill
  EXPECT_EQ(l.shapes[0].style.kind, Style::Kind::Stroke);
  EXPECT_FLOAT_EQ(l.shapes[0].style.width, 1.5f);
  EXPECT_EQ(l.shapes[1].style.color, (Rgba{1, 1, 1, 1}));
  EXPECT_EQ(l.shapes[2].style.color, category_fill(scratch::document::BlockCategory::Control));
  const auto c = block_shape(cache, scratch::layout::measure_block(BlockKind::ControlForever, {}, 0, 0));
  EXPECT_EQ(c->prims.size(), 6u);
  EXPECT_EQ(intern_text(cache, "x").get(), intern_text(cache, "x").get());
}

TEST(ScratchScene, ScrollbarOnlyWhenThePaletteOverflows) {
  Editor ed = editor_with_stacks(0);
  SceneCache cache;
  const float hc = scratch::layout::palette_geometry();
  auto f = build_frame_scene(ed, cache, {0, 0, 1000, hc + 10}, true);
  EXPECT_EQ(f.ops.back().shapes()->shapes->layer.shapes.size(), 1u) << "a transparent placeholder";
  EXPECT_EQ(f.ops.back().shapes()->shapes->layer.shapes[0].style.color.a, 0);
  f = build_frame_scene(ed, cache, {0, 0, 1000, hc / 2}, true);
  EXPECT_EQ(f.ops.back().shapes()->shapes->layer.shapes.size(), 2u) << "thumb and track";
}

TEST(ScratchPrimitiveSettings, TilesVariableAndAdapters) {
  using T = AdapterType;
  const GpuAdapter cpu{"llvmpipe", "gl", T::Cpu}, igpu{"Intel", "gl", T::IntegratedGpu};
  const std::vector<GpuAdapter> both{igpu, cpu}, only_cpu{cpu};
  EXPECT_FALSE(decide_sdf_untiled(only_cpu, "  ON "));
  EXPECT_TRUE(decide_sdf_untiled(both, "False"));
  EXPECT_TRUE(decide_sdf_untiled(only_cpu, "yes")) << "left to the adapters";
  EXPECT_FALSE(decide_sdf_untiled(both, std::nullopt));
  EXPECT_TRUE(decide_sdf_untiled(only_cpu, std::nullopt));
  EXPECT_FALSE(decide_sdf_untiled({}, std::nullopt));
  EXPECT_EQ(adapter_type_from_gl("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa"), T::Cpu);
  EXPECT_EQ(adapter_type_from_gl("Mesa Intel(R) UHD Graphics 620", "Intel"), T::IntegratedGpu);
}

TEST(ScratchPrimitiveSettings, ScissorAndTextArea) {
  EXPECT_EQ(scissor_full({10.4f, 20.6f, 100, 50}, 2, 300, 200), (PixelRect{21, 41, 200, 100}));
  EXPECT_EQ(scissor_full({0, 0, 500, 500}, 1, 300, 200), (PixelRect{0, 0, 300, 200}));
  const PixelRect full{21, 41, 200, 100};
  EXPECT_EQ(clip_scissor({5, 5, 10, 10}, {10.4f, 20.6f}, 2, full), (PixelRect{31, 51, 20, 20}));
  EXPECT_EQ(clip_scissor({500, 45, 10, 10}, {0, 0}, 1, full), (PixelRect{220, 45, 1, 10})) << "pinned inside";

  TextSpec t;
  t.clip = {0, 0, 0, 10};
  EXPECT_FALSE(primitive::text_area(t, 10, 10, 1, 100, 100)) << "empty clip";
  t.clip = {0, 0, 50, 50};
  t.align_x = 2;
  t.anchor = {20, 30};
  t.zoom = 2;
  t.color = {1, 0.5f, 0, 1};
  const auto a = primitive::text_area(t, 10, 8, 1.5f, 100, 100);
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(a->left, (20 - 5 * 2) * 1.5f);
  EXPECT_FLOAT_EQ(a->top, (30 - 4 * 2) * 1.5f);
  EXPECT_FLOAT_EQ(a->scale, 3);
  EXPECT_EQ(a->g, 128);
  EXPECT_EQ(a->clip_right, 75);
}

TEST(ScratchFrameProbe, CountsCallsAndIntervals) {
  scratch::FrameProbe p;
  const auto t0 = scratch::FrameProbe::Clock::time_point{} + std::chrono::seconds(5);
  scratch::frame_probe::record_frame(p, t0);
  scratch::frame_probe::record_frame(p, t0 + std::chrono::microseconds(16667));
  scratch::frame_probe::record_frame(p, t0 + std::chrono::microseconds(16667 + 20000));
  const auto s = p.take();
  EXPECT_EQ(s.calls, 3u);
  EXPECT_EQ(s.intervals, 2u);
  EXPECT_EQ(s.total_interval_us, 36667u);
  EXPECT_EQ(s.last_interval_us, 20000u);
  EXPECT_EQ(p.take().calls, 0u) << "taken";
}

TEST(ScratchCanvasInput, WheelLinesArePixelsAndOutsideSendsNothing) {
  using scratch::CanvasInput;
  using scratch::ScratchMessage;
  CanvasInput in;
  in.kind = CanvasInput::Kind::Wheel;
  in.x = 300;
  in.y = 200;
  in.width = 1000;
  in.height = 600;
  in.line_delta = {0, 1};
  EXPECT_EQ(scratch::canvas_message(in), ScratchMessage(ScratchMessage::CanvasWheel{300, 200, 0, 30, 600}));
  in.pixel_delta = Point{0, 12};
  EXPECT_EQ(scratch::canvas_message(in), ScratchMessage(ScratchMessage::CanvasWheel{300, 200, 0, 12, 600}));
  in.kind = CanvasInput::Kind::Pressed;
  in.x = 1000;  // just past the right edge
  EXPECT_FALSE(scratch::canvas_message(in));
  in.x = -1;
  EXPECT_FALSE(scratch::canvas_message(in));
  in.x = 10;
  EXPECT_EQ(scratch::canvas_message(in),
            ScratchMessage(ScratchMessage::CanvasPressed{scratch::editor::MouseButton::Left, 10, 200, 600}));
}

TEST(ScratchCanvasInput, CursorRules) {
  using scratch::CursorShape;
  Editor ed = editor_with_stacks(1);
  SceneCache cache;
  build_frame_scene(ed, cache, kBounds, true);
  const float hc = scratch::layout::palette_geometry();
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{190, 10}, 1000, hc + 10), CursorShape::None)
      << "no scrollbar when everything fits";
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{190, 10}, 1000, hc / 2), CursorShape::Pointer);
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, std::nullopt, 1000, 600), CursorShape::None);
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{200 + 60 + 4, 40 + 48 + 4}, 1000, hc + 10), CursorShape::Grab);
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{900, 500}, 1000, hc + 10), CursorShape::None);
  const auto palette = scratch::layout::layout_palette();  // held: `first` refers into it
  const auto& first = palette[0].blocks[0];
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{first.rect.x + 2, first.rect.y + 2}, 1000, hc + 10),
            CursorShape::Grab);
  const auto& box = *cache.flat[0].segments[1].field();  // the hat's node picker
  EXPECT_EQ(scratch::cursor_shape(ed, cache.flat, Point{200 + box.rect.x + 2, box.rect.y + 2}, 1000, hc + 10),
            CursorShape::Text);
}
