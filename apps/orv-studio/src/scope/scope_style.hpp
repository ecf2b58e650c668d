#pragma once
// The scope plot's colours in the light and dark themes.

#include "plot/style.hpp"

namespace scope {

/// The scope's plot style. The theme argument is not read: the studio's own light/dark choice
/// (the effective theme) decides, so the plot follows the application's setting.
plot::PlotStyle scope_plot_style(const plot::Theme& ignored);
plot::PlotStyle scope_plot_style(bool dark);
/// scope_plot_style as the plot's style callback.
plot::StyleFn scope_plot_style_fn();

}  // namespace scope
