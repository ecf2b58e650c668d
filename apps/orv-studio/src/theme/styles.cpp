/*
 * Turns palette colours and widget state into plain style records, with no state of its own, so
 * equal arguments give equal records. Container styles mostly go through three small builders that
 * differ in how they treat the border; button styles build on one another, with the toolbar
 * starting from the standard button and the menu item from the ghost button. A colour left unset
 * in a record means inherited text or no fill, which differs from an explicit transparent colour.
 */
#include "theme/styles.hpp"

namespace theme {

namespace {

// The corner radius lives in the border record, so even a borderless fill needs one, here
// transparent and of width 0.
ContainerStyle filled(Color fill, float radius = 0) { return {std::nullopt, fill, {kTransparent, 0, Radius::all(radius)}, {}}; }
// As filled, but with a visible 1 px border.
ContainerStyle framed(Color fill, Color border, float radius) {
  return {std::nullopt, fill, {border, 1, Radius::all(radius)}, {}};
}
/// A fill with a border colour of width 0 (draws no border) and the given corners.
ContainerStyle band(Color fill, Color border, Radius r = {}) { return {std::nullopt, fill, {border, 0, r}, {}}; }

}  // namespace

ContainerStyle page_background_style(const StudioPalette& p) { return filled(p.background); }
ContainerStyle content_panel_style(const StudioPalette& p) { return framed(p.background, p.border, 8); }
ContainerStyle sidebar_panel_style(const StudioPalette& p) { return framed(p.surface, p.border, 8); }
ContainerStyle splitter_handle_style(const StudioPalette&, Color c) { return filled(c, 3); }
ContainerStyle splitter_grip_style(const StudioPalette&, Color c) { return filled(c, 1.5f); }
// Black in both themes, so the page behind is darkened whatever the palette; the dim overlay below
// does the same at a lower alpha.
ContainerStyle modal_backdrop_style(const StudioPalette&) { return filled(with_alpha(kBlack, 0.55f)); }
ContainerStyle dim_overlay_style(const StudioPalette&) { return filled(with_alpha(kBlack, 0.35f)); }
ContainerStyle inset_box_style(const StudioPalette& p) { return framed(p.surface_raised, p.border, 4); }
// The default record: inherited text, no fill and a border of width 0, so it draws nothing.
ContainerStyle plain_style(const StudioPalette&) { return {}; }
ContainerStyle surface_style(const StudioPalette& p) { return filled(p.surface); }
ContainerStyle raised_fill_style(const StudioPalette& p) { return filled(p.surface_raised); }
ContainerStyle divider_fill_style(const StudioPalette& p) { return filled(p.divider); }
ContainerStyle color_fill_style(const StudioPalette&, Color c) { return filled(c); }
ContainerStyle header_band_style(const StudioPalette& p) { return band(p.surface_raised, p.border); }
ContainerStyle mapping_band_style(const StudioPalette& p) { return band(p.surface_raised, p.divider); }
ContainerStyle transparent_frame_style(const StudioPalette& p) { return {std::nullopt, std::nullopt, {p.border, 0, {}}, {}}; }
ContainerStyle plot_frame_style(const StudioPalette& p) { return band(p.background, p.border); }
// Radius runs top-left, top-right, bottom-right, bottom-left, so only the bottom corners are
// rounded. The 7 is what remains inside an 8 px corner after a 1 px border.
ContainerStyle footer_band_style(const StudioPalette& p) { return band(p.surface_raised, p.border, {0, 0, 7, 7}); }
ContainerStyle od_footer_style(const StudioPalette& p) { return band(p.surface_raised, p.border, {0, 0, 6, 6}); }
// The mirror of the footer band: only the top corners are rounded.
ContainerStyle page_header_style(const StudioPalette& p) { return band(p.surface, p.border, {7, 7, 0, 0}); }
ContainerStyle edit_cell_style(const StudioPalette& p) { return {std::nullopt, std::nullopt, {p.accent, 1, {}}, {}}; }
ContainerStyle card_style(const StudioPalette& p) { return framed(p.surface, p.border, 6); }
ContainerStyle maint_card_style(const StudioPalette& p) {
  auto s = framed(p.surface, p.border, 8);
  // Offset 0 across and 1 down with a blur of 3, in black at alpha 0.08.
  s.shadow = Shadow{with_alpha(kBlack, 0.08f), 0, 1, 3};
  return s;
}
ContainerStyle scratch_panel_style(const StudioPalette& p) { return framed(p.surface, p.border_strong, 8); }
ContainerStyle fading_panel_style(const StudioPalette& p, float alpha) {
  // The text colour stays unset, so alpha fades the panel but not the text in it.
  return framed(with_alpha(p.surface_raised, alpha), with_alpha(p.border, alpha), 6);
}
ContainerStyle keycap_style(const StudioPalette& p) { return framed(p.surface_raised, p.border, 2); }
ContainerStyle tooltip_style(const StudioPalette& p) {
  auto s = framed(p.surface, p.border, 4);
  // Sets its own text colour, so a tooltip does not inherit that of the widget it belongs to.
  s.text = p.text;
  return s;
}
ContainerStyle od_row_style(const StudioPalette& p, bool hovered) {
  // The border width is 0 in both states, so hovering changes only the fill. Without hover there
  // is no fill and the ground behind shows.
  return {std::nullopt, hovered ? std::optional(p.hover) : std::nullopt, {p.border, 0, Radius::all(4)}, {}};
}
ContainerStyle od_group_style(const StudioPalette& p, bool hovered) {
  return {std::nullopt, hovered ? std::optional(p.hover) : std::nullopt,
          {hovered ? p.accent : kTransparent, 1, Radius::all(6)}, {}};
}
ContainerStyle toggle_highlight_style(const StudioPalette& p, bool hovered) {
  return {std::nullopt, hovered ? std::optional(p.hover) : std::nullopt, {}, {}};
}
ContainerStyle striped_row_style(const StudioPalette& p, std::size_t row) {
  // Counting from 0, rows 0, 2 and 4 get the raised fill, and rows 1 and 3 show what is behind
  // them.
  return {std::nullopt, row % 2 == 0 ? std::optional(p.surface_raised) : std::nullopt, {}, {}};
}
ContainerStyle calib_banner_style(const StudioPalette&, Color fill, Color edge) {
  // An edge colour at alpha 0.8 gives a border at 0.4; the fill is used unchanged.
  return {std::nullopt, fill, {scale_alpha(edge, 0.5f), 1, Radius::all(10)}, {}};
}
ContainerStyle calib_submode_style(const StudioPalette&, Color fill, Color border, float border_width) {
  // The caller picks the border width as well as the colours; only the radius is fixed.
  return {std::nullopt, fill, {border, border_width, Radius::all(6)}, {}};
}

// ---- buttons -------------------------------------------------------------------------------

ButtonStyle standard_button_style(const StudioPalette& p, Color c, ButtonStatus s) {
  ButtonStyle b;
  b.text = p.text;
  switch (s) {
    case ButtonStatus::Hovered: b.fill = p.hover; b.border = {c, 1.5f, Radius::all(6)}; break;
    case ButtonStatus::Pressed: b.fill = p.active; b.border = {c, 1.5f, Radius::all(6)}; break;
    // These two states ignore c, so the caller's colour shows only during interaction.
    case ButtonStatus::Active:
    case ButtonStatus::Disabled: b.fill = p.surface_raised; b.border = {p.border, 1, Radius::all(6)}; break;
  }
  return b;
}

ButtonStyle toolbar_button_style(const StudioPalette& p, Color c, bool selected, ButtonStatus s) {
  // Handled before selection is looked at, so a selected but disabled button loses its coloured
  // border. Passing Active gives the same look as Disabled would.
  if (s == ButtonStatus::Disabled) return standard_button_style(p, c, ButtonStatus::Active);
  auto b = standard_button_style(p, c, s);
  // Only Active needs this, since hovered and pressed already carry the same border.
  if (s == ButtonStatus::Active && selected) b.border = {c, 1.5f, Radius::all(6)};
  return b;
}

ButtonStyle outline_button_style(const StudioPalette&, Color c, ButtonStatus s) {
  ButtonStyle b;
  // Shared by border and text so they fade together: an opaque c drops to alpha 0.35 when
  // disabled.
  const Color line = s == ButtonStatus::Disabled ? scale_alpha(c, 0.35f) : c;
  b.text = line;
  b.border = {line, 1, Radius::all(4)};
  // Other states keep the fill unset, so a pressed button looks like an active one.
  if (s == ButtonStatus::Hovered) b.fill = with_alpha(c, 0.08f);
  return b;
}

ButtonStyle ghost_button_style(const StudioPalette& p, ButtonStatus s) {
  ButtonStyle b;
  b.text = p.text;
  b.border = {kTransparent, 0, Radius::all(4)};
  if (s == ButtonStatus::Hovered) b.fill = p.hover;
  return b;
}

ButtonStyle menu_item_style(const StudioPalette& p, ButtonStatus s) {
  auto b = ghost_button_style(p, s);
  // Adds the pressed case that the ghost button leaves unfilled, so the item keeps its hover fill
  // while it is clicked.
  if (s == ButtonStatus::Pressed) b.fill = p.hover;
  return b;
}

ButtonStyle cell_button_style(const StudioPalette& p, ButtonStatus s) {
  ButtonStyle b;
  b.text = kBlack;
  b.border = {p.divider, 0, {}};
  // Pressed falls back to transparent along with the other states; only hovering tints the cell.
  b.fill = s == ButtonStatus::Hovered ? with_alpha(p.accent, 0.07f) : kTransparent;
  return b;
}

// ---- tab labels ----------------------------------------------------------------------------

TabStyle main_tab_style(const StudioPalette& p, TabStatus s) {
  // The bar fields keep their defaults; only the label is styled here.
  TabStyle t;
  t.label_radius = 6;
  switch (s) {
    case TabStatus::Active: t.label_fill = p.accent; t.label_border = p.accent; t.icon = t.text = kWhite; break;
    case TabStatus::Hovered: t.label_fill = p.hover; t.label_border = p.border_strong; t.icon = t.text = p.text; break;
    // Disabled stands for a tab that is neither selected nor hovered, as tab_status gives it, so
    // it gets muted text but still a visible label box.
    case TabStatus::Disabled:
      t.label_fill = p.surface_raised; t.label_border = p.border; t.icon = t.text = p.text_muted; break;
  }
  return t;
}

TabStyle page_tab_style(const StudioPalette& p, TabStatus s) {
  TabStyle t;
  t.label_radius = 6;
  switch (s) {
    // Softer than a main tab: the chosen label uses the active fill with accent text, where the
    // main tab uses a solid accent fill with white text.
    case TabStatus::Active: t.label_fill = p.active; t.label_border = p.active; t.icon = t.text = p.accent; break;
    case TabStatus::Hovered: t.label_fill = p.hover; t.label_border = p.border_strong; t.icon = t.text = p.text; break;
    case TabStatus::Disabled:
      t.label_fill = kTransparent; t.label_border = kTransparent; t.icon = t.text = p.text_muted; break;
  }
  return t;
}

// ---- cards and menus -----------------------------------------------------------------------

CardStyle dialog_card_style(const StudioPalette& p) {
  // Filled by position, so the order must follow CardStyle's fields: card, header, body and footer
  // fills, radius 10, width 1, border, then the header, body and footer texts and the close glyph.
  // Swapping two colours would still compile.
  return {p.surface, p.surface_raised, p.surface, p.surface, 10, 1, p.border, p.text, p.text, p.text, p.text_muted};
}

MenuBarStyle menu_bar_style(const StudioPalette& p) {
  MenuBarStyle m;
  // Only the opened menu gets colours; the bar and the path highlight stay transparent by default.
  m.menu_fill = p.surface;
  m.menu_border = {p.border, 1, Radius::all(6)};
  m.menu_shadow = Shadow{with_alpha(kBlack, 0.18f), 0, 3, 8};
  return m;
}

// ---- text inputs ---------------------------------------------------------------------------

InputStyle cell_input_style(const StudioPalette& p, InputStatus) {
  // The status is ignored and the border has width 0, so focus does not change the look of the
  // input.
  return {kTransparent, {p.accent, 0, {}}, kTransparent, p.text_muted, p.text, p.accent};
}

InputStyle value_editor_input_style(const StudioPalette& p, InputStatus s) {
  // Hover and focus look the same; otherwise the accent border is kept at width 0 and not drawn.
  const bool lit = s == InputStatus::Hovered || s == InputStatus::Focused;
  return {kTransparent, {p.accent, lit ? 1.0f : 0.0f, Radius::all(3)}, kTransparent, p.text_faint,
          s == InputStatus::Disabled ? p.text_faint : p.text, p.accent};
}

InputStyle bare_input_style(const StudioPalette& p, InputStatus) {
  // Differs from the cell input in its transparent border colour and fainter placeholder.
  return {kTransparent, {kTransparent, 0, {}}, kTransparent, p.text_faint, p.text, p.accent};
}

// ---- rules and checkboxes ------------------------------------------------------------------

RuleStyle divider_style(const StudioPalette& p) { return {p.divider, 0}; }
RuleStyle strong_divider_style(const StudioPalette& p) { return {p.border, 0}; }
RuleStyle color_divider_style(const StudioPalette&, Color c) { return {c, 0}; }

CheckboxStyle mode_bit_checkbox_style(const StudioPalette& p, Color c, CheckboxStatus s) {
  const bool off = s == CheckboxStatus::Disabled;
  // Disabling fades the label and the check mark; the box fill and border stay the same.
  return {off ? p.text_faint : p.text, p.surface_raised, off ? p.text_faint : c, {p.border, 1, Radius::all(3)}};
}

}  // namespace theme
