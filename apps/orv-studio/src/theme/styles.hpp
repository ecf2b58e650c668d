#pragma once
// The widget styles: for each styled widget one function from the palette (and the widget's
// parameters and status) to a plain style record. No Qt here; ui/style.cpp turns records into
// style-sheet fragments and the views paint the rest. Callers pass theme::palette() at draw time,
// so a theme switch restyles every widget on its next render.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "theme/theme.hpp"

namespace theme {

inline constexpr Color kTransparent{0, 0, 0, 0};
inline constexpr Color kBlack{0, 0, 0, 1};
inline constexpr Color kWhite{1, 1, 1, 1};

/// `c` with alpha `a` (replaces the alpha).
constexpr Color with_alpha(Color c, float a) { return {c.r, c.g, c.b, a}; }
/// `c` with its alpha multiplied by `k`.
constexpr Color scale_alpha(Color c, float k) { return {c.r, c.g, c.b, c.a * k}; }

/// Corner radii: top-left, top-right, bottom-right, bottom-left.
struct Radius {
  float tl = 0, tr = 0, br = 0, bl = 0;
  static constexpr Radius all(float r) { return {r, r, r, r}; }
  bool operator==(const Radius&) const = default;
};

struct Border {
  Color color = kTransparent;
  float width = 0;  ///< 0 draws nothing, whatever the colour
  Radius radius;
  bool operator==(const Border&) const = default;
};

struct Shadow {
  Color color = kTransparent;
  float dx = 0, dy = 0, blur = 0;
  bool operator==(const Shadow&) const = default;
};

// ---- containers ----------------------------------------------------------------------------

struct ContainerStyle {
  std::optional<Color> text;  ///< none: inherited
  std::optional<Color> fill;
  Border border;
  std::optional<Shadow> shadow;
  bool operator==(const ContainerStyle&) const = default;
};

ContainerStyle page_background_style(const StudioPalette& p);
ContainerStyle content_panel_style(const StudioPalette& p);
ContainerStyle sidebar_panel_style(const StudioPalette& p);
ContainerStyle splitter_handle_style(const StudioPalette& p, Color c);
ContainerStyle splitter_grip_style(const StudioPalette& p, Color c);
ContainerStyle modal_backdrop_style(const StudioPalette& p);
ContainerStyle dim_overlay_style(const StudioPalette& p);
ContainerStyle inset_box_style(const StudioPalette& p);
ContainerStyle plain_style(const StudioPalette& p);
ContainerStyle surface_style(const StudioPalette& p);
ContainerStyle raised_fill_style(const StudioPalette& p);
ContainerStyle divider_fill_style(const StudioPalette& p);
ContainerStyle color_fill_style(const StudioPalette& p, Color c);
ContainerStyle header_band_style(const StudioPalette& p);
ContainerStyle mapping_band_style(const StudioPalette& p);
ContainerStyle transparent_frame_style(const StudioPalette& p);
ContainerStyle plot_frame_style(const StudioPalette& p);
ContainerStyle footer_band_style(const StudioPalette& p);
ContainerStyle od_footer_style(const StudioPalette& p);
ContainerStyle page_header_style(const StudioPalette& p);
ContainerStyle edit_cell_style(const StudioPalette& p);
ContainerStyle card_style(const StudioPalette& p);
ContainerStyle maint_card_style(const StudioPalette& p);
ContainerStyle scratch_panel_style(const StudioPalette& p);
/// `alpha` replaces the alpha of both the fill and the border colour.
ContainerStyle fading_panel_style(const StudioPalette& p, float alpha);
ContainerStyle keycap_style(const StudioPalette& p);
ContainerStyle tooltip_style(const StudioPalette& p);
ContainerStyle od_row_style(const StudioPalette& p, bool hovered);
/// Keeps a 1 px transparent border when not hovered, so hovering does not shift the content.
ContainerStyle od_group_style(const StudioPalette& p, bool hovered);
ContainerStyle toggle_highlight_style(const StudioPalette& p, bool hovered);
/// Filled on even rows only.
ContainerStyle striped_row_style(const StudioPalette& p, std::size_t row);
/// Border: the edge colour with its alpha halved.
ContainerStyle calib_banner_style(const StudioPalette& p, Color fill, Color edge);
ContainerStyle calib_submode_style(const StudioPalette& p, Color fill, Color border, float border_width);

// ---- buttons -------------------------------------------------------------------------------

enum class ButtonStatus : std::uint8_t { Active, Hovered, Pressed, Disabled };

struct ButtonStyle {
  std::optional<Color> fill;
  Color text = kBlack;
  Border border;
  std::optional<Shadow> shadow;
  bool operator==(const ButtonStyle&) const = default;
};

/// Hovered and pressed get a 1.5 px border in `c`; active and disabled look alike.
ButtonStyle standard_button_style(const StudioPalette& p, Color c, ButtonStatus s);
/// As standard, but active and selected also keeps the 1.5 px border; disabled is always plain.
ButtonStyle toolbar_button_style(const StudioPalette& p, Color c, bool selected, ButtonStatus s);
/// Border and text in `c`; hovered adds a wash of `c` at alpha 0.08; disabled scales alpha by 0.35.
ButtonStyle outline_button_style(const StudioPalette& p, Color c, ButtonStatus s);
/// Filled only while hovered (not while pressed).
ButtonStyle ghost_button_style(const StudioPalette& p, ButtonStatus s);
ButtonStyle menu_item_style(const StudioPalette& p, ButtonStatus s);
ButtonStyle cell_button_style(const StudioPalette& p, ButtonStatus s);

// ---- tab labels ----------------------------------------------------------------------------

/// A tab under the pointer is Hovered (also the selected one); else the selected tab is Active;
/// every other tab is Disabled.
enum class TabStatus : std::uint8_t { Active, Hovered, Disabled };
constexpr TabStatus tab_status(bool selected, bool hovered) {
  return hovered ? TabStatus::Hovered : selected ? TabStatus::Active : TabStatus::Disabled;
}

struct TabStyle {
  std::optional<Color> bar_fill;
  std::optional<Color> bar_border;
  float bar_border_width = 0;
  Color label_fill = kTransparent;
  Color label_border = kTransparent;
  float label_border_width = 1;
  float label_radius = 0;
  Color icon = kBlack;
  std::optional<Color> icon_fill = kTransparent;
  float icon_radius = 4;
  Color text = kBlack;
  bool operator==(const TabStyle&) const = default;
};

TabStyle main_tab_style(const StudioPalette& p, TabStatus s);
TabStyle page_tab_style(const StudioPalette& p, TabStatus s);

// ---- cards and menus -----------------------------------------------------------------------

struct CardStyle {
  Color card_fill, header_fill, body_fill, footer_fill;
  float radius = 0;
  float border_width = 0;
  Color border;
  Color header_text, body_text, footer_text, close_glyph;
  bool operator==(const CardStyle&) const = default;
};
CardStyle dialog_card_style(const StudioPalette& p);

struct MenuBarStyle {
  Color bar_fill = kTransparent;
  Border bar_border;
  std::optional<Shadow> bar_shadow;
  Color menu_fill;
  Border menu_border;
  std::optional<Shadow> menu_shadow;
  Color path_fill = kTransparent;
  Border path_border;
  bool operator==(const MenuBarStyle&) const = default;
};
MenuBarStyle menu_bar_style(const StudioPalette& p);

// ---- text inputs ---------------------------------------------------------------------------

enum class InputStatus : std::uint8_t { Active, Hovered, Focused, Disabled };

struct InputStyle {
  Color fill = kTransparent;
  Border border;
  Color icon = kTransparent;
  Color placeholder, value, selection;
  bool operator==(const InputStyle&) const = default;
};
InputStyle cell_input_style(const StudioPalette& p, InputStatus s);
/// Border width 1 exactly when hovered or focused; the value is faint exactly when disabled.
InputStyle value_editor_input_style(const StudioPalette& p, InputStatus s);
InputStyle bare_input_style(const StudioPalette& p, InputStatus s);

// ---- rules and checkboxes ------------------------------------------------------------------

struct RuleStyle {
  Color color;
  float radius = 0;
  bool operator==(const RuleStyle&) const = default;
};
RuleStyle divider_style(const StudioPalette& p);
RuleStyle strong_divider_style(const StudioPalette& p);
RuleStyle color_divider_style(const StudioPalette& p, Color c);

enum class CheckboxStatus : std::uint8_t { Active, Hovered, Disabled };

struct CheckboxStyle {
  std::optional<Color> text;
  Color box_fill;
  Color check;
  Border border;
  bool operator==(const CheckboxStyle&) const = default;
};
/// The box's on/off state changes none of the colours.
CheckboxStyle mode_bit_checkbox_style(const StudioPalette& p, Color c, CheckboxStatus s);

}  // namespace theme
