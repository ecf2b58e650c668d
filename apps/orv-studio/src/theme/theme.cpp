/*
 * Holds the light and dark palettes, decides which one applies, and computes the contrast between
 * colours. The choice combines the theme mode from the settings with an atomic flag for the
 * desktop's scheme, which counts only in System mode. It is made anew on each palette() call, so a
 * kept reference goes on naming the old palette after a switch.
 */
#include "theme/theme.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "settings.hpp"

namespace theme {

namespace {

// The WCAG relative luminance: sRGB channels in 0 to 1 are made linear, then weighted. Alpha is
// ignored, so blend translucent colours first.
double luminance(const Color& c) {
  const auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

}  // namespace

double contrast_ratio(const Color& a, const Color& b) {
  const double la = luminance(a), lb = luminance(b);
  // The order of the arguments does not matter. Black against white gives 1.05 / 0.05 = 21, and
  // equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Finds about the lowest opacity at which text over back still reaches ratio. If even opaque text
// falls short, the answer is 1, so a result of 1 does not prove the ratio is met.
float readable_alpha(const Color& text, const Color& back, double ratio) {
  const auto blend = [&](float a) {
    return Color{text.r * a + back.r * (1 - a), text.g * a + back.g * (1 - a), text.b * a + back.b * (1 - a), 1};
  };
  if (contrast_ratio(blend(1), back) < ratio) return 1;
  float lo = 0, hi = 1;  // contrast grows with opacity
  for (int i = 0; i < 20; ++i) {
    const float mid = (lo + hi) / 2;
    (contrast_ratio(blend(mid), back) >= ratio ? hi : lo) = mid;
  }
  // hi has met the ratio at each step, while lo may fall just short. Twenty halvings leave a gap
  // of about one millionth.
  return hi;
}

namespace {
constexpr Color c(int r, int g, int b) { return Color::rgb(r, g, b); }
std::atomic<bool> g_system_dark{false};
}  // namespace

// Every colour a text is drawn in keeps 4.5:1 against the grounds texts sit on (background,
// surface, raised surface; the accent also against the active and washed fills of a chosen tab).
const StudioPalette kLight{
    c(238, 234, 225), c(255, 254, 251), c(246, 245, 241), c(243, 226, 214), c(233, 210, 192), c(247, 243, 236),
    c(239, 230, 217), c(22, 24, 26),    c(231, 216, 202), c(224, 198, 178), c(225, 222, 214), c(201, 195, 182),
    c(239, 235, 226), c(26, 29, 32),    c(92, 86, 76),    c(108, 104, 94),  c(148, 68, 25),   c(73, 115, 49),
    c(138, 96, 0),    c(176, 39, 29),   c(107, 101, 92),  c(122, 75, 143),
};

const StudioPalette kDark{
    c(22, 24, 26),  c(30, 33, 36),    c(38, 41, 46),    c(46, 50, 56),   c(69, 40, 24),   c(34, 38, 42),
    c(51, 56, 61),  c(16, 18, 20),    c(49, 36, 29),    c(75, 47, 31),   c(51, 56, 61),   c(69, 75, 82),
    c(38, 41, 46),  c(242, 239, 233), c(166, 158, 144), c(149, 145, 140), c(210, 133, 86), c(105, 158, 89),
    c(182, 139, 66), c(231, 106, 94), c(150, 144, 133), c(178, 125, 208),
};

const Color& StudioPalette::entry(std::size_t i) const {
  const Color* all[] = {&background, &surface, &surface_raised, &hover,  &active,    &row_alt,    &row_selected, &ink,
                        &accent_wash, &accent_tint, &border,  &border_strong, &divider, &text, &text_muted, &text_faint,
                        &accent, &success, &warning, &danger, &neutral, &violet};
  // An index of 22 or more gives the background and does not read past the table.
  return *all[i < 22 ? i : 0];
}

// Relaxed order is enough because the flag guards no other data.
bool system_theme_dark() { return g_system_dark.load(std::memory_order_relaxed); }
void set_system_theme_dark(bool dark) { g_system_dark.store(dark, std::memory_order_relaxed); }

bool is_dark_theme() {
  const auto mode = settings::theme_mode();
  return mode == settings::ThemeMode::Dark || (mode == settings::ThemeMode::System && system_theme_dark());
}

const StudioPalette& palette() { return is_dark_theme() ? kDark : kLight; }

std::shared_ptr<const ToolkitTheme> toolkit_theme(bool dark) {
  static std::once_flag once[2];
  static std::shared_ptr<const ToolkitTheme> slot[2];
  const int i = dark ? 1 : 0;
  // Each theme has its own flag and slot, so it is built once, on first use, even with several
  // threads calling; later calls share the same object.
  std::call_once(once[i], [&] {
    const auto& p = dark ? kDark : kLight;
    slot[i] = std::make_shared<const ToolkitTheme>(ToolkitTheme{
        dark ? "BR Studio Ember" : "BR Studio Paper", p.surface, p.text, p.accent, p.success, p.warning, p.danger});
  });
  return slot[i];
}

}  // namespace theme
