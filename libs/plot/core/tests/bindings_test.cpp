/*
 * Pins down the help text generated from input bindings, and how a lookup resolves modifiers,
 * buttons and keys.
 */
#include "plot/bindings.hpp"

#include <gtest/gtest.h>

using namespace plot;

TEST(HelpLines, DefaultBindingsWithLegend) {
  // The lines are in byte order, where a space sorts before a hyphen, so "Left double-click"
  // precedes "Left-click". The legend hint stands outside that order, at the end.
  const std::vector<std::string> want = {
      "ArrowDown: pan Down by 10%",
      "ArrowLeft: pan Left by 10%",
      "ArrowRight: pan Right by 10%",
      "ArrowUp: pan Up by 10%",
      "Ctrl + scroll: zoom at cursor",
      "Escape: clear picked points",
      "Left double-click: reset / autoscale",
      "Left-click: pick point",
      "Left-drag: pan",
      "Right-drag: box zoom",
      "Scroll: pan",
      "Click icon in legend to toggle visibility.",
  };
  EXPECT_EQ(help_lines(InputBindings::defaults(), true), want);
  auto without = help_lines(InputBindings::defaults(), false);
  EXPECT_EQ(without.size(), 11u);
  EXPECT_EQ(without.back(), "Scroll: pan");
  EXPECT_TRUE(help_lines(InputBindings::none(), false).empty());
}

TEST(HelpLines, NamesOfModifiersButtonsKeysAndFractions) {
  InputBindings b;
  b.scroll.set(Modifiers{Modifiers::kCtrl | Modifiers::kShift}, ScrollAction::Pan);
  b.keys.set(Key::character("a"), KeyAction::pan(PanDirection::Up, 0.25));
  b.keys.set(Key::character("b"), KeyAction::pan(PanDirection::Down, 0.125));
  b.keys.set(Key::unidentified(), KeyAction{KeyAction::Kind::ResetAutoscale});
  b.click.set(MouseButton::other(7), ClickAction::ClearPickedPoints);
  // Capitals sort before lower case, which puts the character keys last. A fraction of 0.125 is
  // 12.5 percent and is expected as 12, not 13.
  const std::vector<std::string> want = {
      "Ctrl + Shift + scroll: pan",
      "Mouse 7-click: clear picked points",
      "Unidentified: reset / autoscale",
      "a: pan Up by 25%",
      "b: pan Down by 12%",
  };
  EXPECT_EQ(help_lines(b, false), want);
}

// Ctrl with Shift has no default binding of its own and resolves to the one for Ctrl, whereas
// Shift alone does not fall back to the plain scroll.
TEST(InputBindings, ScrollFallsBackToCtrl) {
  const auto b = InputBindings::defaults();
  EXPECT_EQ(b.scroll_action(Modifiers{Modifiers::kCtrl | Modifiers::kShift}), ScrollAction::ZoomAtCursor);
  EXPECT_EQ(b.scroll_action(Modifiers{Modifiers::kShift}), std::nullopt);
  EXPECT_EQ(b.scroll_action(Modifiers{}), ScrollAction::Pan);
  EXPECT_EQ(b.drag_action(MouseButton::middle()), std::nullopt);
  EXPECT_EQ(b.key_action(Key::named("Escape"))->kind, KeyAction::Kind::ClearPickedPoints);
  // A character key and a named key differ even when their text is the same.
  EXPECT_FALSE(b.key_action(Key::character("Escape")));
}
