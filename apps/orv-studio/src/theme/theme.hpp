#pragma once
// Light and dark palettes, the effective theme and the toolkit themes built from them. Plain data:
// the Qt side turns a palette into style sheets and a QPalette.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace theme {

/// An opaque colour; components are n/255.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  static constexpr Color rgb(int r, int g, int b) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f};
  }
  /// The 0..255 component values, rounded.
  constexpr std::array<int, 3> bytes() const {
    auto to = [](float v) { return static_cast<int>(v * 255.0f + 0.5f); };
    return {to(r), to(g), to(b)};
  }
  bool operator==(const Color&) const = default;
};

/// 22 named colours, in this order.
struct StudioPalette {
  Color background, surface, surface_raised, hover, active, row_alt, row_selected, ink, accent_wash, accent_tint,
      border, border_strong, divider, text, text_muted, text_faint, accent, success, warning, danger, neutral, violet;

  /// Entry `i` (0..21) in field order.
  const Color& entry(std::size_t i) const;
  bool operator==(const StudioPalette&) const = default;
};

extern const StudioPalette kLight;
extern const StudioPalette kDark;

/// The contrast ratio of two opaque colours by their relative luminance, 1 to 21 (alpha ignored).
double contrast_ratio(const Color& a, const Color& b);
/// The least opacity at which `text` blended over `back` keeps `ratio`; 1 when full opacity falls short.
float readable_alpha(const Color& text, const Color& back, double ratio = 4.5);

/// The desktop's last reported colour scheme was dark. False at start; GUI thread.
bool system_theme_dark();
void set_system_theme_dark(bool dark);

/// Dark when the theme in force is Dark, or System with a dark desktop.
bool is_dark_theme();
/// The palette of the effective theme.
const StudioPalette& palette();

/// A toolkit theme: a name and six colours; the toolkit derives its other shades from them.
struct ToolkitTheme {
  std::string name;
  Color background, text, primary, success, warning, danger;
};

/// "BR Studio Paper" (light) or "BR Studio Ember" (dark), each built once per process and shared.
std::shared_ptr<const ToolkitTheme> toolkit_theme(bool dark);

}  // namespace theme
