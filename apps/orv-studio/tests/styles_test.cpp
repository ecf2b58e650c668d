/*
 * Calls the theme's style functions with a palette and a status, and compares the fills, borders,
 * text colours and shadows they return with palette entries or literal numbers. The outline button
 * is checked on both palettes, the other looks on one of them. The tests share nothing but
 * constants, so their order does not matter. A change to a look in the theme has to be made here
 * as well.
 */
#include "theme/styles.hpp"

#include <gtest/gtest.h>

namespace {

using namespace theme;
using S = ButtonStatus;

// An alpha below 1 tells a scaled alpha from a fixed one: a wash that scaled with it would come
// out at 0.04 and not at 0.08.
constexpr Color kHalf{0.2f, 0.4f, 0.6f, 0.5f};

TEST(OutlineButtonStyle, DisabledScalesAlphaAndHoverWashesAtFixedAlpha) {
  for (const auto* p : {&kLight, &kDark}) {
    // Disabled multiplies the colour's alpha by 0.35, so 0.5 becomes 0.175 for border and text
    // alike.
    const auto disabled = outline_button_style(*p, kHalf, S::Disabled);
    EXPECT_FLOAT_EQ(disabled.border.color.a, 0.175f);
    EXPECT_FLOAT_EQ(disabled.text.a, 0.175f);
    EXPECT_FALSE(disabled.fill);
    const auto hovered = outline_button_style(*p, kHalf, S::Hovered);
    // ASSERT, since the next line dereferences the optional fill.
    ASSERT_TRUE(hovered.fill);
    EXPECT_FLOAT_EQ(hovered.fill->a, 0.08f) << "the wash ignores the colour's own alpha";
    EXPECT_FLOAT_EQ(hovered.border.color.a, 0.5f);
    EXPECT_FALSE(outline_button_style(*p, kHalf, S::Pressed).fill) << "only hovered is washed";
    EXPECT_EQ(hovered.border.width, 1);
    EXPECT_EQ(hovered.border.radius, Radius::all(4));
  }
}

TEST(ButtonStyles, StatusTableOfTheStandardToolbarGhostAndMenuLooks) {
  const auto& p = kLight;
  const auto c = p.success;
  // Whole styles are compared, so the raised fill checked next for Active holds for Disabled too.
  EXPECT_EQ(standard_button_style(p, c, S::Disabled), standard_button_style(p, c, S::Active));
  EXPECT_EQ(standard_button_style(p, c, S::Active).fill, p.surface_raised);
  EXPECT_EQ(standard_button_style(p, c, S::Hovered).border, (Border{c, 1.5f, Radius::all(6)}));
  EXPECT_EQ(standard_button_style(p, c, S::Pressed).fill, p.active);

  // With the flag set, an Active toolbar button gets the border a hovered standard button has;
  // without it, the standard look returns unchanged.
  EXPECT_EQ(toolbar_button_style(p, c, true, S::Active).border, (Border{c, 1.5f, Radius::all(6)}));
  EXPECT_EQ(toolbar_button_style(p, c, false, S::Active), standard_button_style(p, c, S::Active));
  EXPECT_EQ(toolbar_button_style(p, c, true, S::Disabled).border, (Border{p.border, 1, Radius::all(6)}))
      << "a disabled button is always plain";

  EXPECT_FALSE(ghost_button_style(p, S::Pressed).fill) << "a pressed ghost button is not filled";
  EXPECT_EQ(ghost_button_style(p, S::Hovered).fill, p.hover);
  // A pressed menu item keeps the hover fill, whereas a pressed ghost button loses it.
  EXPECT_EQ(menu_item_style(p, S::Pressed).fill, p.hover);
  EXPECT_FALSE(menu_item_style(p, S::Disabled).fill);
  EXPECT_EQ(cell_button_style(p, S::Hovered).fill, with_alpha(p.accent, 0.07f));
  // An empty optional never equals a colour, so a pressed cell must carry a transparent fill
  // rather than none.
  EXPECT_EQ(cell_button_style(p, S::Pressed).fill, kTransparent);
}

TEST(TabStyles, TheTabUnderThePointerIsHoveredEvenWhenSelected) {
  const auto& p = kDark;
  // With both flags true the hover fill wins; with the first alone the tab shows the accent fill
  // and a white icon.
  const auto t = main_tab_style(p, tab_status(true, true));
  EXPECT_EQ(t.label_fill, p.hover);
  EXPECT_EQ(t.text, p.text);
  EXPECT_EQ(main_tab_style(p, tab_status(true, false)).label_fill, p.accent);
  EXPECT_EQ(main_tab_style(p, tab_status(true, false)).icon, kWhite);
  EXPECT_EQ(main_tab_style(p, tab_status(false, false)).text, p.text_muted);
  EXPECT_EQ(page_tab_style(p, TabStatus::Active).text, p.accent);
  EXPECT_EQ(page_tab_style(p, TabStatus::Disabled).label_border, kTransparent);
}

TEST(ContainerStyles, RowsGroupsAndCornerTable) {
  const auto& p = kLight;
  // Counting starts at 0, so rows 0, 2 and 4 are filled and 1, 3 and 5 are not.
  for (std::size_t row = 0; row < 6; ++row)
    EXPECT_EQ(striped_row_style(p, row).fill.has_value(), row % 2 == 0) << "row " << row;
  const auto idle = od_group_style(p, false);
  // The idle border already takes its width of 1 in a transparent colour, so highlighting only has
  // to change the colour.
  EXPECT_EQ(idle.border, (Border{kTransparent, 1, Radius::all(6)})) << "hover must not shift the content";
  EXPECT_FALSE(idle.fill);
  EXPECT_EQ(od_group_style(p, true).border.color, p.accent);

  // Headers round the first two corners and footers the last two.
  EXPECT_EQ(footer_band_style(p).border.radius, (Radius{0, 0, 7, 7}));
  EXPECT_EQ(page_header_style(p).border.radius, (Radius{7, 7, 0, 0}));
  EXPECT_EQ(od_footer_style(p).border.radius, (Radius{0, 0, 6, 6}));
  EXPECT_EQ(header_band_style(p).border.width, 0) << "a colour with width 0 draws nothing";
  EXPECT_EQ(modal_backdrop_style(p).fill, with_alpha(kBlack, 0.55f));
  EXPECT_EQ(keycap_style(p), (ContainerStyle{std::nullopt, p.surface_raised, {p.border, 1, Radius::all(2)}, {}}));
  EXPECT_EQ(maint_card_style(p).shadow, (Shadow{with_alpha(kBlack, 0.08f), 0, 1, 3}));
  // The border halves the given alpha: 0.5 becomes 0.25, which a float holds exactly, so EXPECT_EQ
  // is enough.
  EXPECT_EQ(calib_banner_style(p, p.hover, kHalf).border.color.a, 0.25f);
  // One alpha goes to both fill and border, so that the panel fades as a whole.
  const auto fading = fading_panel_style(p, 0.3f);
  EXPECT_EQ(fading.fill->a, 0.3f);
  EXPECT_EQ(fading.border.color.a, 0.3f);
}

TEST(OtherStyles, InputsCardMenuRulesAndCheckbox) {
  const auto& p = kDark;
  using I = InputStatus;
  // Hovered and Focused show a border of width 1, the other two none; Disabled alone changes the
  // text colour.
  for (auto [s, width, value] : {std::tuple{I::Active, 0.0f, p.text}, std::tuple{I::Hovered, 1.0f, p.text},
                                 std::tuple{I::Focused, 1.0f, p.text}, std::tuple{I::Disabled, 0.0f, p.text_faint}}) {
    const auto st = value_editor_input_style(p, s);
    EXPECT_EQ(st.border.width, width);
    EXPECT_EQ(st.value, value);
  }
  const auto card = dialog_card_style(p);
  EXPECT_EQ(card.header_fill, p.surface_raised);
  EXPECT_EQ(card.radius, 10);
  EXPECT_EQ(card.close_glyph, p.text_muted);
  EXPECT_EQ(menu_bar_style(p).menu_shadow, (Shadow{with_alpha(kBlack, 0.18f), 0, 3, 8}));
  EXPECT_EQ(strong_divider_style(p).color, p.border);
  // The caller's colour reaches the check mark while the box is Active; Disabled replaces it with
  // the faint text colour.
  EXPECT_EQ(mode_bit_checkbox_style(p, p.violet, CheckboxStatus::Active).check, p.violet);
  EXPECT_EQ(mode_bit_checkbox_style(p, p.violet, CheckboxStatus::Disabled).check, p.text_faint);
  EXPECT_EQ(mode_bit_checkbox_style(p, p.violet, CheckboxStatus::Disabled).text, p.text_faint);
}

}  // namespace
