/*
 * Maps a studio palette onto the plot widget's theme, with the raised surface as plot surface and
 * the faint text colour as grid ink.
 */
#include "theme/plot_theme.hpp"

namespace theme {

namespace {
plot::Color to_plot(const Color& c) { return {c.r, c.g, c.b, c.a}; }
}  // namespace

plot::Theme plot_theme(const StudioPalette& p, bool dark) {
  plot::Theme t;
  t.dark = dark;
  t.background = to_plot(p.background);
  t.surface = to_plot(p.surface_raised);
  t.text = to_plot(p.text);
  t.text_muted = to_plot(p.text_muted);
  t.border = to_plot(p.border);
  t.grid = to_plot(p.text_faint);
  return t;
}

}  // namespace theme
