#pragma once
// The calibration page as plain data: the sub-mode pick list, the seven buttons and their
// enabling, the phase badge, the sub-mode tiles and the three result cards. No Qt here;
// calib/calib_page_view.cpp builds the widgets from these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calib/calib_state.hpp"

namespace calib {

/// A colour of the palette, named as there.
enum class Role : std::uint8_t { Accent, Danger, Warning, Success, Neutral, TextMuted, TextFaint, Text, SurfaceRaised, Hover, Active, Border };

/// All, then every sub-mode of the master list the mask allows (all without a mask).
std::vector<CalibSubmode> pick_list_options(const CalibState& state);

struct Button {
  char32_t glyph = 0;
  std::string_view label_key;
  Role color = Role::Accent;
  bool enabled = false;
  CalibAction action = CalibAction::Start;
  int pad_h = 10;
  bool operator==(const Button&) const = default;
};
/// Start, Cancel, Fault Reset, Save, Save as factory, Restore factory defaults, Read Results.
/// Cancel is offered whenever the page can send and a run or the All sequence is under way.
std::vector<Button> control_buttons(const CalibState& state, bool can_send);

struct Badge {
  char32_t glyph = 0;
  Role color = Role::TextMuted;
  Role fill = Role::SurfaceRaised;
  std::string_view label_key;
  bool operator==(const Badge&) const = default;
};
Badge phase_badge(CalibPhase phase);

struct Tile {
  CalibSubmode submode = CalibSubmode::None;
  SubmodeResult result = SubmodeResult::None;
  bool selected = false;
  bool operator==(const Tile&) const = default;
};
/// One tile per sub-mode the mask allows (never All), selected when it is the selection or All is.
std::vector<Tile> submode_tiles(const CalibState& state);

struct TileLook {
  char32_t glyph = 0;
  Role glyph_color = Role::TextFaint;
  std::optional<Role> fill;
  Role border = Role::Border;
  float border_alpha = 1;
  float border_width = 1;
  Role label = Role::Text;
};
TileLook tile_look(const Tile& t);

struct ResultRow {
  std::string object;      ///< "0x3011:01"
  std::string_view label_key;
  std::string_view unit;
  std::optional<std::string> value;  ///< none: "—"
};
struct ResultCard {
  std::string_view title_key;
  std::vector<ResultRow> rows;
};
/// Motor (0x3011:01–06), sensor (0x3013:01–09) and phase (0x3014:01–03) cards; 0x3012:04 is not shown.
std::vector<ResultCard> result_cards(const CalibState& state);

}  // namespace calib
