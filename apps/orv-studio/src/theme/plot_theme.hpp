#pragma once
// The studio's palette in the form the plot widget's style callbacks take.

#include "plot/style.hpp"
#include "theme/theme.hpp"

namespace theme {

/// Background, surface, text, muted text, border and the grid ink of `p`.
plot::Theme plot_theme(const StudioPalette& p, bool dark);
/// The plot theme of the effective studio theme.
inline plot::Theme plot_theme() { return plot_theme(palette(), is_dark_theme()); }

}  // namespace theme
