#include "scratch/editor/editor.hpp"

#include <gtest/gtest.h>

using namespace scratch::editor;
using scratch::document::BlockKind;
using scratch::document::LinkKind;
using scratch::layout::Rect;

namespace {

/// An editor over: a hat at world (40, 40) followed by wait, start, stop; and a lone wait stack
/// at (400, 300). With pan (200, 0) and zoom 1, world (x, y) is on screen at (x + 200, y).
struct EditorFixture : ::testing::Test {
  Editor ed;
  BlockId hat = 0, wait = 0, start = 0, stop = 0, lone = 0;

  void SetUp() override {
    Workspace ws;
    hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    wait = ws.spawn_block(BlockKind::ControlWait);
    start = ws.spawn_block(BlockKind::MotionStart);
    stop = ws.spawn_block(BlockKind::MotionStop);
    lone = ws.spawn_block(BlockKind::ControlWait);
    ws.add_stack(hat, 40, 40);
    ws.insert_after(hat, wait);
    ws.insert_after(wait, start);
    ws.insert_after(start, stop);
    ws.add_stack(lone, 400, 300);
    ed.set_workspace(std::move(ws));
    ed.set_canvas_height(600);
  }

  bool press(float sx, float sy, MouseButton b = MouseButton::Left) { return ed.handle_event(event::Pressed{sx, sy, b}); }
  bool move(float sx, float sy) { return ed.handle_event(event::Moved{sx, sy}); }
  bool release(float sx, float sy) { return ed.handle_event(event::Released{sx, sy, MouseButton::Left}); }
  bool key(NamedKey k) { return ed.handle_event(event::KeyPress{Key::named_key(k)}); }
  bool type(std::string t) { return ed.handle_event(event::Text{std::move(t)}); }

  /// Screen centre of a block's field box.
  std::pair<float, float> field_centre(BlockId id, std::string_view field) {
    const auto b = scratch::layout::find_laid_out(ed.workspace, id, std::nullopt, ed.known_nodes);
    const auto r = *scratch::layout::field_rect(b->segments, field);
    return {(r.x + r.w / 2) * ed.zoom + ed.pan.x, (r.y + r.h / 2) * ed.zoom + ed.pan.y};
  }
  double field(BlockId id, const char* name) { return ed.workspace.find_block(id)->fields.at(name); }
  std::vector<BlockId> chain(BlockId id) {
    std::vector<BlockId> out;
    ed.workspace.collect_chain(id, out);
    return out;
  }
  bool is_stack(BlockId id) {
    for (const auto& s : ed.workspace.stacks())
      if (s.root == id) return true;
    return false;
  }
};

}  // namespace

TEST_F(EditorFixture, TypingKeepsEveryCharacterInAFreshEdit) {
  const auto [x, y] = field_centre(wait, "secs");
  EXPECT_TRUE(press(x, y));
  ASSERT_TRUE(ed.text_edit);
  EXPECT_EQ(ed.text_edit->text, "1");
  EXPECT_EQ(ed.selection, wait);
  // What is typed is what the field shows: a letter is kept, never skipped.
  for (const char* t : {"1", "2", "a", "中"}) EXPECT_TRUE(type(t));
  EXPECT_EQ(ed.text_edit->text, "12a中");
  EXPECT_EQ(ed.text_edit->caret, 4u);
  EXPECT_TRUE(key(NamedKey::Backspace));
  EXPECT_TRUE(key(NamedKey::Backspace));
  for (const char* t : {".", "5"}) EXPECT_TRUE(type(t));
  EXPECT_EQ(ed.text_edit->text, "12.5");
  EXPECT_TRUE(key(NamedKey::Enter));
  EXPECT_FALSE(ed.text_edit);
  EXPECT_FLOAT_EQ(field(wait, "secs"), 12.5f);
  EXPECT_FALSE(ed.refused_edit);
}

// A text that is no number of the field's kind is refused whole (12a3 is not stored as 123), and
// the refusal is kept for the page to report.
TEST_F(EditorFixture, CommittedTextsAreTakenWholeOrRefused) {
  auto ws = ed.workspace;
  const BlockId repeat = ws.spawn_block(BlockKind::ControlRepeat);
  ws.add_stack(repeat, 400, 420);
  ed.set_workspace(std::move(ws));
  struct Case {
    BlockId block;
    const char* field;
    const char* typed;
    std::optional<double> stored;  // none: refused, the field keeps `before`
    double before;
  };
  const Case cases[] = {
      {wait, "secs", "-", {}, 1.0f},         {wait, "secs", "1.2.3", {}, 1.0f},   {wait, "secs", "3-", {}, 1.0f},
      {wait, "secs", "12a3", {}, 1.0f},      {wait, "secs", "1 2", {}, 1.0f},     {wait, "secs", "1,5", {}, 1.0f},
      {wait, "secs", "inf", {}, 1.0f},       {wait, "secs", "0x10", {}, 1.0f},    {wait, "secs", "1e3", 1000.0f, 1.0f},
      {wait, "secs", "-0.25", -0.25f, 1000.0f},
      // An integer field: no decimal point, every 32-bit integer exactly, nothing beyond.
      {repeat, "times", "2.5", {}, 10.0f},   {repeat, "times", "16777217", 16777217.0, 10.0f},
      {repeat, "times", "2147483648", {}, 16777217.0}, {repeat, "times", "0x10", 16.0f, 16777217.0},
      {repeat, "times", "-3", -3.0f, 16.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto [x, y] = field_centre(c.block, c.field);
    press(x, y);
    ASSERT_TRUE(ed.text_edit);
    type(c.typed);
    EXPECT_EQ(ed.text_edit->text, c.typed);
    key(NamedKey::Enter);
    EXPECT_EQ(field(c.block, c.field), c.stored.value_or(c.before));
    if (c.stored) {
      EXPECT_FALSE(ed.refused_edit);
    } else {
      ASSERT_TRUE(ed.refused_edit);
      EXPECT_EQ(ed.refused_edit->field, c.field);
      EXPECT_EQ(ed.refused_edit->text, c.typed);
      EXPECT_EQ(ed.refused_edit->label, c.block == wait ? "wait" : "repeat") << "the caption before the field";
      // The refusal of an integer field names the range it takes; a decimal wait takes any number.
      EXPECT_EQ(ed.refused_edit->limit, c.block == wait ? std::nullopt
                                                         : std::optional(scratch::document::FieldLimit{INT32_MIN, INT32_MAX}));
      EXPECT_EQ(ed.refused_edit->integer, c.block != wait);
    }
    ed.refused_edit.reset();
  }
  // Escape drops an edit without a refusal.
  const auto [x, y] = field_centre(wait, "secs");
  press(x, y);
  EXPECT_TRUE(key(NamedKey::Backspace));  // fresh: empties the text
  EXPECT_EQ(ed.text_edit->text, "");
  EXPECT_TRUE(ed.text_edit->edited);
  EXPECT_TRUE(key(NamedKey::Escape));
  EXPECT_FALSE(ed.text_edit);
  EXPECT_FALSE(ed.refused_edit);
  EXPECT_EQ(field(wait, "secs"), -0.25);
}

TEST_F(EditorFixture, CaretKeysAndAPressOutsideCommit) {
  const auto [x, y] = field_centre(wait, "secs");
  press(x, y);
  type("25");
  EXPECT_TRUE(key(NamedKey::Home));
  type("1");  // not fresh any more: inserts at the caret
  EXPECT_EQ(ed.text_edit->text, "125");
  EXPECT_TRUE(key(NamedKey::Delete));
  EXPECT_EQ(ed.text_edit->text, "15");
  EXPECT_TRUE(key(NamedKey::End));
  EXPECT_TRUE(key(NamedKey::Backspace));
  EXPECT_EQ(ed.text_edit->text, "1");
  EXPECT_FALSE(key(NamedKey::Space));  // not the edit's key
  press(900, 900);                     // empty canvas: commits, then pans
  EXPECT_FALSE(ed.text_edit);
  EXPECT_FLOAT_EQ(field(wait, "secs"), 1.0f);
  EXPECT_TRUE(std::holds_alternative<drag::Panning>(ed.drag));
}

TEST_F(EditorFixture, ZoomStopsAtItsLimitsAndKeepsThePointUnderThePointer) {
  const float sx = 500, sy = 300;
  const auto before = ed.to_world(sx, sy);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(ed.handle_event(event::Wheel{true, false, sx, sy, 0, 120}));
  EXPECT_FLOAT_EQ(ed.zoom, 2.5f);
  auto after = ed.to_world(sx, sy);
  EXPECT_NEAR(after.x, before.x, 1e-3);
  EXPECT_NEAR(after.y, before.y, 1e-3);
  for (int i = 0; i < 80; ++i) ed.handle_event(event::Wheel{true, false, sx, sy, 0, -120});
  EXPECT_FLOAT_EQ(ed.zoom, 0.3f);
  after = ed.to_world(sx, sy);
  EXPECT_NEAR(after.x, before.x, 1e-3);
  // Ctrl over the palette zooms too; without Ctrl the palette only scrolls.
  ed.handle_event(event::Wheel{true, false, 50, 50, 0, 120});
  EXPECT_FLOAT_EQ(ed.zoom, 0.33f);
  const auto pan = ed.pan;
  ed.set_canvas_height(100);
  ed.handle_event(event::Wheel{false, false, 50, 50, 0, -90});
  EXPECT_FLOAT_EQ(ed.palette_scroll, 90);
  EXPECT_EQ(ed.pan, pan);
  ed.handle_event(event::Wheel{false, true, 500, 50, 5, 40});  // Shift: horizontal by the vertical delta
  EXPECT_FLOAT_EQ(ed.pan.x, pan.x + 40);
  EXPECT_FLOAT_EQ(ed.pan.y, pan.y);
}

TEST_F(EditorFixture, DraggingOntoThePaletteDeletesAndEscapeRestores) {
  // Mid-chain: press on "start" (world y 40 + 48 + 40 = 128 .. 168).
  press(260, 140);
  ASSERT_TRUE(std::holds_alternative<drag::Chain>(ed.drag));
  EXPECT_EQ(ed.selection, start);
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, wait}));  // taken out of the tree while dragged
  move(100, 140);
  EXPECT_TRUE(key(NamedKey::Escape));
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, wait, start, stop}));
  EXPECT_EQ(ed.workspace.find_block(start)->link, LinkKind::Next);

  press(260, 140);
  move(100, 140);
  EXPECT_TRUE(release(100, 140));
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, wait}));
  EXPECT_FALSE(ed.workspace.find_block(start));
  EXPECT_FALSE(ed.workspace.find_block(stop));
  EXPECT_FALSE(ed.selection);

  // A stack root: Escape puts it back at its position; a drop on the palette deletes the stack.
  press(610, 310);
  move(700, 500);
  key(NamedKey::Escape);
  ASSERT_TRUE(is_stack(lone));
  EXPECT_EQ(ed.workspace.stacks().back(), (scratch::document::StackEntry{lone, 400, 300}));
  press(245, 45);  // the hat
  move(50, 45);
  release(50, 45);
  EXPECT_FALSE(ed.workspace.find_block(hat));
  EXPECT_FALSE(ed.workspace.find_block(wait));
  EXPECT_EQ(ed.workspace.blocks().size(), 1u);
}

TEST_F(EditorFixture, AChainDropSnapsBelowATargetOrBecomesAStack) {
  // Grab the lone wait by its top-left corner region and drop it right under the hat.
  press(605, 305);
  const auto& c = std::get<drag::Chain>(ed.drag);
  EXPECT_TRUE(c.was_stack_root);
  EXPECT_EQ(c.grab, (scratch::layout::Point{-5, -5}));
  move(245 + 5, 88 + 5);  // probe = world (45, 88): 5 from the hat's candidate (40, 88)
  ASSERT_TRUE(ed.snap_preview);
  EXPECT_EQ(ed.snap_preview->block, hat);
  const auto gap = ed.drop_gap();
  EXPECT_EQ(gap.kind, scratch::layout::DropGap::Kind::After);
  EXPECT_FLOAT_EQ(gap.height, 40);
  release(250, 93);
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, lone, wait, start, stop}));
  EXPECT_FALSE(ed.snap_preview);

  press(260, 140);  // now "wait" (the old one) sits at y 128: drag it far away
  release(900, 700);
  EXPECT_TRUE(is_stack(wait));
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, lone}));
}

TEST_F(EditorFixture, APaletteBlockDropsAtThePointerOrUnderAHat) {
  const auto palette = scratch::layout::layout_palette();
  const auto& enable = palette[2].blocks[0];  // Motor: enable motor
  ASSERT_EQ(enable.kind, BlockKind::MotorEnable);
  const float gx = enable.rect.x + 4, gy = enable.rect.y + 4;
  press(gx, gy);
  ASSERT_TRUE(std::holds_alternative<drag::NewBlock>(ed.drag));
  move(700, 500);
  EXPECT_EQ(ed.drag_ghost().size(), 1u);
  release(700, 500);
  ASSERT_TRUE(ed.selection);
  const BlockId dropped = *ed.selection;
  ASSERT_TRUE(is_stack(dropped));
  EXPECT_EQ(ed.workspace.stacks().back(), (scratch::document::StackEntry{dropped, 700 - 200 - 4, 500 - 4}));

  press(gx, gy);
  move(240 + 4, 88 + 4);
  release(240 + 4, 88 + 4);
  const BlockId linked = *ed.selection;
  EXPECT_EQ(chain(hat)[1], linked);
  EXPECT_EQ(ed.workspace.find_block(linked)->kind, BlockKind::MotorEnable);

  const auto n = ed.workspace.blocks().size();
  press(gx, gy);
  EXPECT_TRUE(release(gx + 10, gy));  // dropped back on the palette: nothing
  EXPECT_EQ(ed.workspace.blocks().size(), n);
}

TEST_F(EditorFixture, NodePickerOffersKnownNodes) {
  ed.workspace.block_mut(hat)->fields["node"] = 200;
  const std::uint8_t known[] = {5, 2};
  ed.set_known_nodes(known);
  auto [x, y] = field_centre(hat, "node");
  press(x, y);
  ASSERT_TRUE(ed.popup);
  ASSERT_EQ(ed.popup->options.size(), 2u);
  EXPECT_EQ(ed.popup->options[0], (PopupOption{2, "#2"}));
  EXPECT_EQ(ed.popup->options[1], (PopupOption{5, "#5"}));
  EXPECT_EQ(ed.popup->selected, 0u);
  key(NamedKey::Escape);
  EXPECT_FALSE(ed.popup);

  ed.set_known_nodes({});
  ed.workspace.block_mut(hat)->fields["node"] = 0;
  std::tie(x, y) = field_centre(hat, "node");
  press(x, y);
  ASSERT_TRUE(ed.popup);
  ASSERT_EQ(ed.popup->options.size(), 1u);
  EXPECT_EQ(ed.popup->options[0].label, "#1");
  EXPECT_TRUE(key(NamedKey::Enter));
  EXPECT_FLOAT_EQ(field(hat, "node"), 1);
}

TEST_F(EditorFixture, DropdownOpensClosesAndWritesTheChosenRow) {
  Workspace ws;
  const auto mode = ws.spawn_block(BlockKind::MotorSetMode);  // mode 3 (PV) by default
  ws.add_stack(mode, 0, 0);
  ed.set_workspace(std::move(ws));
  const auto [x, y] = field_centre(mode, "mode");
  press(x, y);
  ASSERT_TRUE(ed.popup);
  EXPECT_EQ(ed.popup->selected, 3u);  // none, pp, vl, pv, …
  press(x, y);                        // the same field again: just closes
  EXPECT_FALSE(ed.popup);

  press(x, y);
  for (int i = 0; i < 10; ++i) key(NamedKey::ArrowDown);
  EXPECT_EQ(ed.popup->selected, ed.popup->options.size() - 1);
  const Rect a = ed.popup->anchor;
  const float row1_y = a.y + a.h + 4 + 24 * 1.5f;  // world; pan (200, 0)
  press(a.x + 10 + 200, row1_y);
  EXPECT_FALSE(ed.popup);
  EXPECT_FLOAT_EQ(field(mode, "mode"), 1);  // pp
}

TEST_F(EditorFixture, BackspaceDeletesTheSelectionAndOtherButtonsDoNothing) {
  const auto rev = ed.workspace.revision();
  EXPECT_FALSE(press(260, 100, MouseButton::Right));
  EXPECT_FALSE(ed.handle_event(event::Released{260, 100, MouseButton::Right}));
  EXPECT_EQ(ed.workspace.revision(), rev);
  EXPECT_TRUE(std::holds_alternative<drag::None>(ed.drag));

  press(260, 100);  // "wait": detached while held
  release(260, 100);  // dropped where it was: snaps back under the hat
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, wait, start, stop}));
  EXPECT_TRUE(key(NamedKey::Delete));
  EXPECT_EQ(chain(hat), (std::vector<BlockId>{hat, start, stop}));
  EXPECT_TRUE(key(NamedKey::Backspace));  // nothing selected: still consumed
  EXPECT_FALSE(key(NamedKey::Enter));
}

TEST_F(EditorFixture, ScrollbarTrackPressCentresTheThumb) {
  const float c = scratch::layout::palette_geometry();
  ed.set_canvas_height(c / 2);
  const float h = ed.canvas_height;
  EXPECT_TRUE(press(193, h - 10));
  EXPECT_TRUE(ed.scrollbar_drag);
  const float t = std::max(h - 6, 28.0f);
  const float l = std::min(t, std::max(28.0f, h * t / c));
  const float range = t - l;
  const float want = std::min(range, std::max(h - 10 - l / 2 - 3, 0.0f)) / range * (c - h);
  EXPECT_NEAR(ed.palette_scroll, want, 1e-3);
  move(193, 0);
  EXPECT_FLOAT_EQ(ed.palette_scroll, 0);
  release(193, 0);
  EXPECT_FALSE(ed.scrollbar_drag);
  // A new canvas height clamps a scroll past the end.
  ed.palette_scroll = 1e6f;
  ed.set_canvas_height(h);
  EXPECT_FLOAT_EQ(ed.palette_scroll, c - h);
}

TEST_F(EditorFixture, KnownNodesAndWorkspaceChangesRebuildTheCache) {
  const auto n0 = ed.cached_layout().rebuilds;
  ed.cached_layout();
  EXPECT_EQ(ed.cached_layout().rebuilds, n0);
  const std::uint8_t one[] = {1};
  ed.set_known_nodes(one);
  ed.set_known_nodes(one);  // unchanged: same version
  EXPECT_EQ(ed.known_nodes_version, 1u);
  EXPECT_EQ(ed.cached_layout().rebuilds, n0 + 1);
  ed.set_workspace(Workspace{});
  EXPECT_TRUE(ed.cached_layout().blocks.empty());
}
