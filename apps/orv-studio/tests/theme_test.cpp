/*
 * Checks the light and dark colour tables, how one of them is chosen, and how readable text is on
 * them. The choice depends on shared state, the theme mode and the desktop's darkness, which the
 * table test sets before each lookup and leaves at System and light. The contrast test reads both
 * tables directly, so the theme in effect doesn't matter to it.
 */
#include "theme/theme.hpp"

#include <gtest/gtest.h>

#include "settings.hpp"

namespace {

TEST(Palette, EveryComponentIsAnExactByteValue) {
  for (const auto* p : {&theme::kLight, &theme::kDark})
    for (std::size_t i = 0; i < 22; ++i) {
      const auto& c = p->entry(i);
      // Adding 0.5 and truncating rounds to the nearest byte, so a component such as 0.5 fails:
      // 127.5 is compared with 128.
      for (float v : {c.r, c.g, c.b}) EXPECT_EQ(v * 255.0f, static_cast<float>(static_cast<int>(v * 255.0f + 0.5f)));
      EXPECT_EQ(c.a, 1.0f);
    }
  EXPECT_EQ(theme::kLight.entry(16).bytes(), (std::array<int, 3>{148, 68, 25}));
  EXPECT_EQ(theme::kDark.entry(18).bytes(), (std::array<int, 3>{182, 139, 66}));
  EXPECT_EQ(theme::kDark.border, theme::kDark.row_selected) << "equal in the dark table, separate entries";
  EXPECT_NE(theme::kLight.border, theme::kLight.row_selected);
}

TEST(Palette, EffectiveThemeTable) {
  // Only System follows the desktop; the Light and Dark rows set the desktop to the opposite, so
  // ignoring the mode would fail.
  struct Case {
    settings::ThemeMode mode;
    bool desktop_dark;
    bool dark;
  } cases[] = {
      {settings::ThemeMode::System, false, false}, {settings::ThemeMode::System, true, true},
      {settings::ThemeMode::Light, true, false},   {settings::ThemeMode::Dark, false, true},
  };
  for (const auto& c : cases) {
    settings::set_theme_mode(c.mode);
    theme::set_system_theme_dark(c.desktop_dark);
    EXPECT_EQ(theme::is_dark_theme(), c.dark);
    // Compares addresses: palette() must return the table itself, not a copy.
    EXPECT_EQ(&theme::palette(), c.dark ? &theme::kDark : &theme::kLight);
    EXPECT_EQ(theme::toolkit_theme(c.dark)->name, c.dark ? "BR Studio Ember" : "BR Studio Paper");
  }
  settings::set_theme_mode(settings::ThemeMode::System);
  theme::set_system_theme_dark(false);
  EXPECT_EQ(theme::toolkit_theme(true).get(), theme::toolkit_theme(true).get()) << "built once";
  EXPECT_EQ(theme::toolkit_theme(false)->background, theme::kLight.surface);
}

}  // namespace

TEST(Palette, TextKeepsItsContrastAndADimmedLineStaysReadable) {
  // Opacity 1 gives fg and 0 gives bg; the mix is opaque, so contrast is measured between solid
  // colours.
  const auto blend = [](theme::Color fg, const theme::Color& bg, float a) {
    return theme::Color{fg.r * a + bg.r * (1 - a), fg.g * a + bg.g * (1 - a), fg.b * a + bg.b * (1 - a), 1};
  };
  // Black on white is the top of the scale; a colour against itself the bottom.
  EXPECT_NEAR(theme::contrast_ratio(theme::Color::rgb(0, 0, 0), theme::Color::rgb(255, 255, 255)), 21.0, 1e-6);
  EXPECT_NEAR(theme::contrast_ratio(theme::kLight.accent, theme::kLight.accent), 1.0, 1e-6);
  for (const auto* p : {&theme::kLight, &theme::kDark}) {
    SCOPED_TRACE(p == &theme::kLight ? "light" : "dark");
    for (const auto& back : {p->background, p->surface, p->surface_raised}) {
      EXPECT_GE(theme::contrast_ratio(p->text, back), 4.5);
      EXPECT_GE(theme::contrast_ratio(p->text_muted, back), 4.5);
      // The least opacity that keeps 4.5:1, and no less: a fading monitor line never drops below it.
      const float a = theme::readable_alpha(p->text, back);
      EXPECT_GT(a, 0.0f);
      EXPECT_LT(a, 1.0f);
      EXPECT_GE(theme::contrast_ratio(blend(p->text, back, a), back), 4.5);
      // Pins the result from below: an opacity over 0.02 higher than needed would still reach 4.5
      // here and fail.
      EXPECT_LT(theme::contrast_ratio(blend(p->text, back, a - 0.02f), back), 4.5);
    }
  }
  // A colour that cannot reach the ratio is used whole.
  EXPECT_EQ(theme::readable_alpha(theme::kLight.border_strong, theme::kLight.background), 1.0f);
}
