/*
 * Pins down the numbers of the block layout: estimated text widths feed field boxes, boxes feed
 * header widths, headers feed block heights, and heights stack up into chains, connection points,
 * drop gaps and the palette. The later tests take those results as input for hit testing and for
 * the editor's snapping. Expected values are worked out by hand from margins and heights, so
 * changing one layout constant moves the figures in several tests. Displayed words come from the
 * catalogue, and the literal English strings hold only while the language is "en".
 */
#include "scratch/layout/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "orv_common/i18n.hpp"
#include "scratch/editor/editor.hpp"

using namespace scratch::layout;
using scratch::document::BlockKind;
using scratch::document::BlockShape;
using scratch::document::LinkKind;

namespace {

// C++ has no zero-length arrays, so the empty node list is a span of length 0 over a one-element
// array. The 0 stored there is never part of the list.
constexpr std::uint8_t kNone[] = {0};
const std::span<const std::uint8_t> kNoNodes{kNone, 0};

/// Switches the catalogue language for one test.
struct Locale {
  explicit Locale(std::string_view code) { i18n::set_locale(code); }
  // Goes back to "en" rather than to the language that was set before, so nesting two of these
  // would not restore the outer one. As a destructor it also runs when a failed ASSERT leaves the
  // test early.
  ~Locale() { i18n::set_locale("en"); }
};

// Returns the first field segment with that name, or null when the block has none. The pointer
// leads into b.segments, so the block must outlive it.
const LaidOutSegment::Field* field_of(const LaidOutBlock& b, std::string_view name) {
  for (const auto& s : b.segments)
    if (const auto* f = s.field(); f && f->field == name) return f;
  return nullptr;
}

}  // namespace

// A Latin character counts 7.7 and a wide one 14, so "a中" is 7.7 + 14 = 21.7. Prefix length and
// character count go by characters, not UTF-8 bytes: a prefix of 2 in "a中b" covers both "a" and
// the three-byte "中".
TEST(ScratchLayoutText, EstimatesLatinAndWideCharacters) {
  EXPECT_FLOAT_EQ(estimate_text_width(""), 0.0f);
  EXPECT_FLOAT_EQ(estimate_text_width("ab"), 15.4f);
  EXPECT_FLOAT_EQ(estimate_text_width("中文"), 28.0f);
  EXPECT_FLOAT_EQ(estimate_text_width("a中"), 21.7f);
  EXPECT_FLOAT_EQ(estimate_prefix_width("a中b", 2), 21.7f);
  EXPECT_EQ(char_count("a中b"), 3u);
}

// A value counts as whole only within a small tolerance. 3.00005 falls inside it and prints "3",
// while 2.96 does not and is rounded to one decimal, which keeps the zero: "3.0".
TEST(ScratchLayoutText, NumberFieldsShowWholeNumbersOrOneDecimal) {
  const struct {
    float v;
    const char* want;
  } cases[] = {{3.00005f, "3"}, {2.5f, "2.5"}, {2.96f, "3.0"}, {-0.5f, "-0.5"}, {0.26f, "0.3"}, {150000, "150000"},
               {-2.0f, "-2"},};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.want) << c.v;
}

TEST(ScratchLayoutBlock, NarrowHeadersKeepTheMinimumWidth) {
  Locale zh("zh-CN");  // "断使能" is 42 wide: under the 56 that the margins leave
  const auto stack = measure_block(BlockKind::MotorDisable, kNoNodes, 10, 20);
  EXPECT_EQ(stack.rect, (Rect{10, 20, 80, 40}));
  const auto forever = measure_block(BlockKind::ControlForever, kNoNodes, 0, 0);
  // An empty C-block is a 40 header, a body of at least 24 and a 16 foot, which makes 80. The body
  // is indented by 16, leaving 80 - 16 = 64 of width, and its connection point lies another 12 in,
  // at 28.
  EXPECT_EQ(forever.rect, (Rect{0, 0, 80, 80}));
  EXPECT_EQ(forever.body_rect, (Rect{16, 40, 64, 24}));
  EXPECT_EQ(forever.body_point, (Point{28, 40}));
  EXPECT_EQ(forever.next_point, (Point{12, 80}));
  const auto hat = measure_block(BlockKind::EventWhenFlagClicked, kNoNodes, 0, 0);
  EXPECT_FLOAT_EQ(hat.rect.h, 48);
  EXPECT_FLOAT_EQ(hat.header_height, 48);
}

TEST(ScratchLayoutBlock, HeaderSegmentsFollowEachOtherWithGaps) {
  // "wait" [1] "s": text 30.8, number box max(7.7 + 14, 30) = 30, then the unit.
  const auto b = measure_block(BlockKind::ControlWait, kNoNodes, 100, 50);
  ASSERT_EQ(b.segments.size(), 3u);
  EXPECT_FLOAT_EQ(b.segments[0].text()->x, 112);
  EXPECT_FLOAT_EQ(b.segments[0].text()->center_y, 70);
  const auto* f = b.segments[1].field();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text, "1");
  // The box is 22 high and centred on the text line: 70 - 11 = 59. The 6 is the gap between
  // neighbouring segments.
  EXPECT_EQ(f->rect, (Rect{112 + 30.8f + 6, 59, 30, 22}));
  EXPECT_FALSE(f->dropdown);
  const float unit_x = f->rect.x + 30 + 6;
  EXPECT_FLOAT_EQ(b.segments[2].text()->x, unit_x);
  const float end = unit_x + estimate_text_width(b.segments[2].text()->text);
  // 24 is the margin of 12 on both sides. With "s" as the unit, the content is 30.8 + 6 + 30 + 6 +
  // 7.7 = 80.5, so the block is 104.5 wide and the minimum of 80 does not apply.
  EXPECT_FLOAT_EQ(b.rect.w, std::max(end - 112 + 24, 80.0f));
}

// The same field value is laid out against two node lists, so the label depends on the list passed
// in and not on the block. For "#3" the width is max(15.4 + 14, 30) + 16 = 46.
TEST(ScratchLayoutBlock, NodePickerMarksUnknownNodesOffline) {
  scratch::document::Fields f{{"node", 3}};
  const std::uint8_t three[] = {3};
  const auto known = block_header(1, BlockKind::EventWhenFlagClicked, f, std::nullopt, three, 0, 0);
  const auto unknown = block_header(1, BlockKind::EventWhenFlagClicked, f, std::nullopt, kNoNodes, 0, 0);
  EXPECT_EQ(known.segments[1].field()->text, "#3");
  EXPECT_TRUE(known.segments[1].field()->dropdown);
  EXPECT_EQ(unknown.segments[1].field()->text, "#3 (offline)");
  // Box width max(text + 14, 30) + 16.
  EXPECT_FLOAT_EQ(known.segments[1].field()->rect.w, std::max(estimate_text_width("#3") + 14, 30.0f) + 16);
  // Without a stored "node" field the header falls back to node 1, which still has to be in the
  // list to lose the offline mark.
  const auto missing = block_header(1, BlockKind::EventWhenFlagClicked, {}, std::nullopt, kNoNodes, 0, 0);
  EXPECT_EQ(missing.segments[1].field()->text, "#1 (offline)");
}

// Each dropdown value shows its own option's name, never the first option's (modes 7-10 are not
// "NoMode", condition 3 is not "target reached").
TEST(ScratchLayoutBlock, EveryDropdownValueShowsItsOwnName) {
  // Values with no matching option, such as mode 5, mode -3 and condition 4, are shown as plain
  // numbers.
  struct Case {
    BlockKind kind;
    const char* field;
    float value;
    const char* shown;
  };
  const Case cases[] = {
      {BlockKind::MotorSetMode, "mode", 0, "NoMode"}, {BlockKind::MotorSetMode, "mode", 7, "IP"},
      {BlockKind::MotorSetMode, "mode", 8, "CSP"},    {BlockKind::MotorSetMode, "mode", 9, "CSV"},
      {BlockKind::MotorSetMode, "mode", 10, "CST"},   {BlockKind::MotorSetMode, "mode", 5, "5"},
      {BlockKind::MotorSetMode, "mode", -3, "-3"},    {BlockKind::MotionWaitFor, "cond", 3, "trajectory done"},
      {BlockKind::MotionWaitFor, "cond", 0, "target reached"}, {BlockKind::MotionWaitFor, "cond", 4, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    const scratch::document::Fields f{{c.field, c.value}};
    const auto h = block_header(1, c.kind, f, std::nullopt, kNoNodes, 0, 0);
    const auto it = std::find_if(h.segments.begin(), h.segments.end(),
                                 [&](const auto& s) { return s.field() && s.field()->field == c.field; });
    ASSERT_NE(it, h.segments.end());
    EXPECT_EQ(it->field()->text, c.shown);
  }
}

// The edit state overrides the stored value for the one block and field it names. The text is
// shown raw, since passing "12." through number formatting would drop the trailing dot while the
// user is still typing, and the box is sized from that raw text.
TEST(ScratchLayoutBlock, EditedFieldShowsTheTypedText) {
  scratch::document::Workspace ws;
  const auto w = ws.spawn_block(BlockKind::ControlWait);
  ws.add_stack(w, 0, 0);
  const EditState e{w, "secs", "12."};
  const auto b = find_laid_out(ws, w, e, kNoNodes);
  ASSERT_TRUE(b);
  const auto* f = field_of(*b, "secs");
  EXPECT_EQ(f->text, "12.");
  EXPECT_FLOAT_EQ(f->rect.w, std::max(estimate_text_width("12.") + 14, 30.0f));
}

TEST(ScratchLayoutChain, CBlockBodiesNestAndPushTheNextBlockDown) {
  scratch::document::Workspace ws;
  const auto outer = ws.spawn_block(BlockKind::ControlForever);
  const auto inner = ws.spawn_block(BlockKind::ControlForever);
  const auto leaf = ws.spawn_block(BlockKind::MotionStart);
  const auto after = ws.spawn_block(BlockKind::MotionStop);
  ws.add_stack(outer, 10, 20);
  // The insertions build the tree that the index-based checks below rely on, so a refused one ends
  // the test at once.
  ASSERT_TRUE(ws.insert_into_body(outer, inner));
  ASSERT_TRUE(ws.insert_into_body(inner, leaf));
  ASSERT_TRUE(ws.insert_after(outer, after));

  const auto [blocks, height] = layout_one(ws, outer, {}, std::nullopt, kNoNodes, 10, 20);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].id, outer);  // pre-order: C-block, its body, then its next
  EXPECT_EQ(blocks[1].id, inner);
  EXPECT_EQ(blocks[2].id, leaf);
  EXPECT_EQ(blocks[3].id, after);
  // The inner C-block holds one 40-high block: 40 + 40 + 16.
  EXPECT_FLOAT_EQ(blocks[1].rect.h, 96);
  // Each nesting level adds the 16 indent and the 40 header: from (10, 20) to (26, 60), then to
  // (42, 100).
  EXPECT_EQ((Point{blocks[1].rect.x, blocks[1].rect.y}), (Point{26, 60}));
  EXPECT_EQ((Point{blocks[2].rect.x, blocks[2].rect.y}), (Point{42, 100}));  // x + 32
  EXPECT_FLOAT_EQ(blocks[1].next_point.y, 60 + 96);
  EXPECT_FLOAT_EQ(blocks[0].body_rect->h, 96);  // outer body: the inner block's full height
  EXPECT_FLOAT_EQ(blocks[0].rect.h, 40 + 96 + 16);
  EXPECT_FLOAT_EQ(blocks[3].rect.y, 20 + 152);
  // The returned height covers the whole chain, not just the outer block: 152 for the C-block with
  // its contents plus 40 for the block after it.
  EXPECT_FLOAT_EQ(height, 152 + 40);
}

TEST(ScratchLayoutChain, DropGapsOpenAfterATargetOrAtABodyMouth) {
  scratch::document::Workspace ws;
  const auto loop = ws.spawn_block(BlockKind::ControlForever);
  const auto next = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(loop, 0, 0);
  ASSERT_TRUE(ws.insert_after(loop, next));

  // The gap opens inside the empty body and replaces its minimum height instead of adding to it.
  // The loop grows to 40 + 50 + 16 = 106 and pushes the next block down by the same amount.
  const auto body = layout_stacks(ws, DropGap{loop, 50, DropGap::Kind::BodyMouth}, std::nullopt, kNoNodes);
  EXPECT_FLOAT_EQ(body[0].body_rect->h, 50);  // max(gap + 0, 24)
  EXPECT_FLOAT_EQ(body[1].rect.y, 40 + 50 + 16);
  // Here the loop keeps its 80 and the gap lies between the two blocks, so the follower starts at
  // 110.
  const auto after = layout_stacks(ws, DropGap{loop, 30, DropGap::Kind::After}, std::nullopt, kNoNodes);
  EXPECT_FLOAT_EQ(after[1].rect.y, 80 + 30);
}

TEST(ScratchLayoutPoints, NextPointsThenBodyPointsPerBlock) {
  scratch::document::Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  const auto loop = ws.spawn_block(BlockKind::ControlRepeat);
  ws.add_stack(hat, 0, 0);
  ASSERT_TRUE(ws.insert_after(hat, loop));
  const auto blocks = layout_stacks(ws, std::nullopt, kNoNodes);
  // Points come grouped by kind, so the loop's Body point is last although it lies above the
  // loop's Next point. The loop starts at 48, under the hat, which puts its body at 48 + 40 = 88.
  const auto pts = connection_points(blocks);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0], (ConnectionPoint{hat, 12, 48, ConnectionKind::Next}));
  EXPECT_EQ(pts[1], (ConnectionPoint{loop, 12, 48 + 80, ConnectionKind::Next}));
  EXPECT_EQ(pts[2], (ConnectionPoint{loop, 28, 88, ConnectionKind::Body}));
}

TEST(ScratchLayoutPalette, FiveCategoriesWithoutTheTrajectoryBlock) {
  const auto p = layout_palette();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_FLOAT_EQ(p[0].heading_y, 14);
  ASSERT_FALSE(p[0].blocks.empty());
  // The heading check further down adds only this block's height, so it holds only while the hat
  // is alone in its category.
  const auto& first = p[0].blocks[0];
  EXPECT_EQ(first.kind, BlockKind::EventWhenFlagClicked);
  EXPECT_FLOAT_EQ(first.rect.x, 16);
  EXPECT_FLOAT_EQ(first.rect.y, 40);
  EXPECT_FLOAT_EQ(first.rect.h, 48 * first.scale);
  EXPECT_EQ(first.segments[1].field()->text, "#1");  // node 1 counts as known in the palette
  // The second category's heading: the hat's scaled height + 10, then 8 more.
  EXPECT_FLOAT_EQ(p[1].heading_y, 40 + 48 * first.scale + 10 + 8);
  std::size_t n = 0;
  for (const auto& c : p)
    for (const auto& b : c.blocks) {
      EXPECT_NE(b.kind, BlockKind::MotionSetTrajectory);
      // At most the palette's scale, shrunk further only as far as the clip needs; never cut by it.
      EXPECT_LE(b.scale, kPaletteScale);
      EXPECT_LE(b.rect.x + b.rect.w, kPaletteClipWidth - 4 + 0.01f) << static_cast<int>(b.kind);
      // A block below the normal scale must end right at the limit, 4 short of the clip. This
      // catches shrinking more than needed, which the upper bound above would let through.
      if (b.scale < kPaletteScale) {
        EXPECT_NEAR(b.rect.x + b.rect.w, kPaletteClipWidth - 4, 0.01f);
      }
      ++n;
    }
  EXPECT_EQ(n, 13u);
  const auto& last = p.back().blocks.back();
  EXPECT_FLOAT_EQ(palette_geometry(), last.rect.y + last.rect.h + 8);
}

TEST(ScratchLayoutHit, TopmostFieldBoxWinsEdgesIncluded) {
  scratch::document::Workspace ws;
  const auto a = ws.spawn_block(BlockKind::ControlWait);
  const auto b = ws.spawn_block(BlockKind::ControlWait);
  ws.add_stack(a, 0, 0);
  ws.add_stack(b, 0, 0);  // same place, drawn above
  const auto blocks = layout_stacks(ws, std::nullopt, kNoNodes);
  const auto box = *field_rect(blocks[0].segments, "secs");
  // Probes the bottom-left corner, so both the left and the bottom edge must count as inside. Both
  // blocks have their box there, and the one laid out later wins.
  const auto hit = hit_test(blocks, box.x, box.y + box.h);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->block, b);
  EXPECT_EQ(hit->field, "secs");
  EXPECT_FALSE(hit_test(blocks, box.x - 0.5f, box.y));
  EXPECT_FALSE(field_rect(blocks[0].segments, "nope"));
}

TEST(ScratchSnap, RadiusIsStrictAndTheEarlierPointWinsTies) {
  using scratch::editor::nearest_snap_point;
  // Candidates sit 12 left of their points.
  const ConnectionPoint pts[] = {{1, 112, 0, ConnectionKind::Next}, {2, 112, 20, ConnectionKind::Next},
                                 {3, 112, -20, ConnectionKind::Next}};
  const float zoom = 2;
  const float r = 30 / zoom;
  // At zoom 2 the radius is 30 / 2 = 15. A probe exactly 15 from the candidate at x = 100 misses,
  // and one 14.99 away hits.
  EXPECT_FALSE(nearest_snap_point({pts, 1}, BlockKind::MotionStart, 100 + r, 0, zoom));
  EXPECT_TRUE(nearest_snap_point({pts, 1}, BlockKind::MotionStart, 100 + r - 0.01f, 0, zoom));
  // Leaves out the first point, which would match at distance 0. The other two are each 20 away,
  // one below and one above, so only their order decides.
  const auto tie = nearest_snap_point({pts + 1, 2}, BlockKind::MotionStart, 100, 0, 1);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->block, 2u);
  EXPECT_EQ(tie->candidate, (Point{100, 20}));
  EXPECT_FALSE(nearest_snap_point(pts, BlockKind::EventWhenFlagClicked, 100, 0, 1));  // hats start stacks
  // A zoom of 0 counts as 0.01: radius 3000.
  EXPECT_TRUE(nearest_snap_point({pts, 1}, BlockKind::MotionStart, 2000, 0, 0));
}

// The points are taken from the full layout, so they include those of the chain being dragged.
// Filtering has to cover the whole chain from the given block on: the loop is not the dragged
// block itself but hangs below it.
TEST(ScratchSnap, AChainNeverSnapsIntoItself) {
  scratch::document::Workspace ws;
  const auto hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  const auto top = ws.spawn_block(BlockKind::MotionStart);
  const auto loop = ws.spawn_block(BlockKind::ControlForever);
  ws.add_stack(hat, 0, 0);
  ws.add_stack(top, 0, 200);
  ASSERT_TRUE(ws.insert_after(top, loop));
  const auto pts = connection_points(layout_stacks(ws, std::nullopt, kNoNodes));
  // Probe right at the loop's body point: only the hat's point is foreign, and it is far away.
  const auto body = std::find_if(pts.begin(), pts.end(), [&](auto& p) { return p.kind == ConnectionKind::Body; });
  // The probe sits exactly on the candidate of the loop's own body, so without the filter this
  // would be a perfect match.
  EXPECT_FALSE(scratch::editor::nearest_snap_point_for_chain(pts, ws, top, body->x - 12, body->y, 1));
  const auto t = scratch::editor::nearest_snap_point_for_chain(pts, ws, top, 0, 48, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->block, hat);
  // The only point in reach is the hat's own, and a hat cannot go under another block anyway.
  EXPECT_FALSE(scratch::editor::nearest_snap_point_for_chain(pts, ws, hat, 0, 48, 1));
}
