#pragma once
// Colours, the plot's style record and the default style built from a small theme palette.

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace plot {

/// RGBA, each 0..1.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  static constexpr Color rgb8(int r, int g, int b, float a = 1.0f) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a};
  }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  bool operator==(const Color&) const = default;
};

/// The look of one container: what the toolkit's container style holds.
struct ContainerStyle {
  std::optional<Color> text;
  std::optional<Color> background;
  Color border_color{0, 0, 0, 0};
  float border_width = 0;
  float border_radius = 0;
  Color shadow_color{0, 0, 0, 0};
  float shadow_dx = 0, shadow_dy = 0, shadow_blur = 0;
  bool operator==(const ContainerStyle&) const = default;
};

struct PlotStyle {
  ContainerStyle frame;
  ContainerStyle plot_area;
  ContainerStyle legend;
  ContainerStyle help_panel;
  ContainerStyle readout_box;
  ContainerStyle point_label;
  std::array<Color, 3> grid_colors{};  ///< tick levels 0, 1, 2
  Color tick_label_color;
  Color axis_label_color;
  bool operator==(const PlotStyle&) const = default;
};

/// The colours of the application's theme that the default style reads. The plot knows nothing of
/// the application: it converts its own palette into this.
struct Theme {
  bool dark = false;
  Color background = Color::rgb8(250, 250, 250);
  Color surface = Color::rgb8(255, 255, 255);
  Color text = Color::rgb8(30, 30, 30);
  Color text_muted = Color::rgb8(100, 100, 100);
  Color border = Color::rgb8(200, 200, 200);
  Color grid = Color::rgb8(128, 128, 128);
  bool operator==(const Theme&) const = default;
};

using StyleFn = std::shared_ptr<const std::function<PlotStyle(const Theme&)>>;

/// Frame and plot area on the background; legend on the surface with a 1 px border and radius 5;
/// help panel and readout on the surface with radius 2; point labels as the readout at 70 %
/// opacity; grid at 0.45, 0.28 and 0.10 of the grid colour.
PlotStyle default_style(const Theme& theme);
StyleFn default_style_fn();

}  // namespace plot
