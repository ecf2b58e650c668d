/*
 * Builds the plot's colours from one dark flag and wraps them as the plot's style callback. The
 * callback holds no colours and reads the application's theme at each call, so it need not be
 * replaced when the theme changes.
 */
#include "scope/scope_style.hpp"

#include "theme/theme.hpp"

namespace scope {

plot::PlotStyle scope_plot_style(bool dark) {
  using plot::Color;
  const Color ground = dark ? Color::rgb8(15, 13, 11) : Color::rgb8(238, 234, 225);
  const Color ink = dark ? Color::rgb8(232, 201, 168, 0.9f) : Color::rgb8(74, 68, 59, 0.9f);
  const Color box = dark ? Color::rgb8(30, 24, 21, 0.95f) : Color::rgb8(255, 254, 251, 0.95f);
  const Color border = Color::rgb8(180, 83, 31, dark ? 0.6f : 0.45f);
  auto boxed = [&](Color background) {
    plot::ContainerStyle s;
    s.text = ink;
    s.background = background;
    s.border_color = border;
    s.border_width = 1;
    s.border_radius = 4;
    return s;
  };
  plot::PlotStyle s;
  s.frame.background = ground;
  s.plot_area.background = ground;
  s.legend = s.help_panel = s.readout_box = boxed(box);
  // Differs from the other boxes only in its ground's opacity, 0.92 dark and 0.94 light.
  s.point_label = boxed(dark ? Color::rgb8(30, 24, 21, 0.92f) : Color::rgb8(255, 254, 251, 0.94f));
  const Color grid = Color::rgb8(180, 83, 31);
  // One hue at three strengths, falling from the first to the third; the light ground gets the
  // stronger set.
  s.grid_colors = dark ? std::array{grid.with_alpha(0.32f), grid.with_alpha(0.18f), grid.with_alpha(0.09f)}
                       : std::array{grid.with_alpha(0.42f), grid.with_alpha(0.24f), grid.with_alpha(0.13f)};
  s.tick_label_color = ink;
  s.axis_label_color = ink;
  return s;
}

plot::PlotStyle scope_plot_style(const plot::Theme&) { return scope_plot_style(theme::is_dark_theme()); }

plot::StyleFn scope_plot_style_fn() {
  return std::make_shared<const std::function<plot::PlotStyle(const plot::Theme&)>>(
      [](const plot::Theme& t) { return scope_plot_style(t); });
}

}  // namespace scope
