/*
 * Derives a plot's default look from the colours of a theme, and offers that derivation as a
 * shared function object.
 */
#include "plot/style.hpp"

namespace plot {

PlotStyle default_style(const Theme& t) {
  PlotStyle s;
  s.frame.background = t.background;
  s.plot_area.background = t.background;
  s.legend.text = t.text;
  s.legend.background = t.surface;
  s.legend.border_color = t.border;
  s.legend.border_width = 1;
  s.legend.border_radius = 5;
  s.help_panel.text = t.text;
  s.help_panel.background = t.surface;
  s.help_panel.border_radius = 2;
  // Copied only once the panel is filled in, so the readout box, and from it the point label, take
  // over its radius of 2.
  s.readout_box = s.help_panel;
  s.point_label = s.readout_box;
  s.point_label.text = t.text.with_alpha(t.text.a * 0.7f);
  s.point_label.background = t.surface.with_alpha(t.surface.a * 0.7f);
  s.grid_colors = {t.grid.with_alpha(0.45f), t.grid.with_alpha(0.28f), t.grid.with_alpha(0.10f)};
  s.tick_label_color = t.text_muted;
  s.axis_label_color = t.text;
  return s;
}

StyleFn default_style_fn() {
  // Built on the first call; later calls return the same pointer, so holders compare equal.
  static const StyleFn fn = std::make_shared<const std::function<PlotStyle(const Theme&)>>(default_style);
  return fn;
}

}  // namespace plot
