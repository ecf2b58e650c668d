/*
 * Maps a CalibState to the plain values the calibration page draws: pick list entries, buttons,
 * the phase badge, tiles and result cards. The functions keep nothing between calls and send
 * nothing, so the view runs them again on each render. The pick list and the tiles both come from
 * the supported sub-modes, and tile_look then styles one tile that submode_tiles made. Labels
 * leave here as translation keys; the view translates them.
 */
#include "calib/calib_page.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace calib {

namespace {

using P = CalibPhase;

// One row of a result card. The unit is shown as it stands, and is_signed says whether the raw 32
// bits are read as two's complement.
struct RowSpec {
  std::uint8_t sub;
  std::string_view key;
  std::string_view unit;
  bool is_signed;
};

// card() pairs entry i with slot i of the state's array, so the order here is the order of the
// slots. The view makes 6, 9 and 3 rows for these three tables; a new entry needs its count
// changed there too.
constexpr RowSpec kMotor[] = {
    {1, "calib.res.motor.rs", "mΩ", false},    {2, "calib.res.motor.ld", "µH", false},
    {3, "calib.res.motor.lq", "µH", false},    {4, "calib.res.motor.flux", "µWb", false},
    {5, "calib.res.motor.kt", "mNm/A", false}, {6, "calib.res.motor.dir", "-", true},
};
constexpr RowSpec kSensor[] = {
    {1, "calib.res.sensor.hall_off1", "LSB", true},  {2, "calib.res.sensor.hall_off2", "LSB", true},
    {3, "calib.res.sensor.hall_gain1", "LSB", true}, {4, "calib.res.sensor.hall_gain2", "LSB", true},
    {5, "calib.res.sensor.sin_phi", "×10⁻³", true},  {6, "calib.res.sensor.cos_off1", "LSB", true},
    {7, "calib.res.sensor.cos_off2", "LSB", true},   {8, "calib.res.sensor.cos_gain1", "LSB", true},
    {9, "calib.res.sensor.cos_gain2", "LSB", true},
};
constexpr RowSpec kPhase[] = {
    {1, "calib.res.phase.scale", "×10⁻⁶", false},
    {2, "calib.res.phase.rad_off", "mrad", true},
    {3, "calib.res.phase.pos_max", "µm", false},
};

template <std::size_t N, std::size_t M>
ResultCard card(std::string_view title, std::uint16_t index, const RowSpec (&spec)[N],
                const std::array<std::optional<std::uint32_t>, M>& slots) {
  // A table longer than its slot array would read past the array's end, and a shorter one would
  // drop results without a word.
  static_assert(N == M);
  ResultCard c{title, {}};
  for (std::size_t i = 0; i < N; ++i) {
    ResultRow r;
    r.object = fmt::format("0x{:04X}:{:02X}", index, spec[i].sub);
    r.label_key = spec[i].key;
    r.unit = spec[i].unit;
    // An empty slot leaves the value empty, which the view draws as a dash; a result of zero is
    // still shown as "0". The raw word 0xFFFFFFFE reads "-2" in a signed row and "4294967294" in
    // an unsigned one.
    if (slots[i])
      r.value = spec[i].is_signed ? std::to_string(static_cast<std::int32_t>(*slots[i])) : std::to_string(*slots[i]);
    c.rows.push_back(std::move(r));
  }
  return c;
}

}  // namespace

std::vector<CalibSubmode> pick_list_options(const CalibState& state) {
  std::vector<CalibSubmode> out{CalibSubmode::All};
  for (const auto s : supported_submodes(state.supported_mask, kMasterSubmodes)) out.push_back(s);
  return out;
}

std::vector<Button> control_buttons(const CalibState& s, bool can_send) {
  const bool finished = s.phase == P::Idle || s.phase == P::Done || s.phase == P::Error || s.phase == P::Saved ||
                        s.phase == P::Interrupted;
  // Needs active to be false as well as the phase: between the sub-modes of an All sequence
  // calib_submode_done() leaves the phase at Done but sets active again, and nothing may be stored
  // then.
  const bool store = can_send && !s.active && s.phase != P::Running;
  // The view fills its buttons by position and finds them by action value, so this order must stay
  // in step with its object names and with CalibAction. An armed factory button changes its label
  // to the confirm text.
  return {
      {0xF04B, "calib.btn.start_auto", Role::Accent, can_send && finished, CalibAction::Start, 14},
      {0xF04D, "calib.btn.cancel", Role::Danger, can_send && (s.active || s.all_mode), CalibAction::Cancel, 10},
      {0xF2EA, "calib.btn.fault_reset", Role::Warning, can_send && !s.active, CalibAction::FaultReset, 10},
      {0xF0C7, "calib.btn.save", Role::Success, store, CalibAction::Save, 10},
      {0xF275, s.factory_save_armed ? "calib.btn.save_factory_confirm" : "calib.btn.save_factory",
       s.factory_save_armed ? Role::Danger : Role::Warning, store, CalibAction::SaveFactory, 10},
      {0xF021, s.factory_restore_armed ? "calib.btn.restore_factory_confirm" : "calib.btn.restore_factory", Role::Danger,
       store, CalibAction::RestoreFactory, 10},
      {0xF019, "calib.btn.read_results", Role::Neutral, can_send, CalibAction::ReadResults, 10},
  };
}

Badge phase_badge(CalibPhase phase) {
  const auto key = phase_label_key(phase);
  switch (phase) {
    case P::Idle: return {0xF05A, Role::TextMuted, Role::SurfaceRaised, key};
    case P::SetMode:
    case P::Enable:
    case P::WriteSubmode:
    case P::Start: return {0xF05A, Role::Accent, Role::Hover, key};
    case P::Running: return {0xF110, Role::Warning, Role::Hover, key};
    case P::Done:
    case P::Saved: return {0xF05D, Role::Success, Role::Hover, key};
    case P::Error:
    case P::Interrupted: return {0xF05C, Role::Danger, Role::Hover, key};
    case P::Saving: return {0xF05A, Role::Warning, Role::Hover, key};
  }
  // Reached only by a value that matches no case above; it looks like Idle.
  return {0xF05A, Role::TextMuted, Role::SurfaceRaised, key};
}

std::vector<Tile> submode_tiles(const CalibState& state) {
  std::vector<Tile> out;
  for (const auto s : supported_submodes(state.supported_mask, kMasterSubmodes)) {
    const auto v = value(s);
    // The range is checked before indexing: a sub-mode whose value is negative or at least
    // kSubmodes has no slot and shows as None.
    const auto result = v >= 0 && static_cast<std::size_t>(v) < kSubmodes ? state.submode_results[static_cast<std::size_t>(v)]
                                                                          : SubmodeResult::None;
    out.push_back({s, result, state.submode == s || state.submode == CalibSubmode::All});
  }
  return out;
}

TileLook tile_look(const Tile& t) {
  TileLook l;
  switch (t.result) {
    case SubmodeResult::None: l.glyph = 0xF111; l.glyph_color = Role::TextFaint; break;
    case SubmodeResult::Running: l.glyph = 0xF110; l.glyph_color = Role::Warning; break;
    case SubmodeResult::Done: l.glyph = 0xF05D; l.glyph_color = Role::Success; break;
    case SubmodeResult::Failed: l.glyph = 0xF05C; l.glyph_color = Role::Danger; break;
    case SubmodeResult::Unsupported: l.glyph = 0xF059; l.glyph_color = Role::TextMuted; break;
  }
  l.label = t.selected ? Role::Accent : Role::Text;
  // Selection outranks the result for fill and border, while the glyph keeps showing the result: a
  // selected failed tile has an accent border and a danger glyph. Unselected None and Unsupported
  // tiles keep the TileLook defaults, without a fill.
  if (t.selected) {
    l.fill = Role::Active;
    l.border = Role::Accent;
    l.border_alpha = 0.6f;
    l.border_width = 1.5f;
  } else if (t.result == SubmodeResult::Running) {
    l.fill = Role::Hover;
    l.border = Role::Warning;
    l.border_alpha = 0.5f;
  } else if (t.result == SubmodeResult::Done || t.result == SubmodeResult::Failed) {
    l.fill = Role::Hover;
    l.border = t.result == SubmodeResult::Done ? Role::Success : Role::Danger;
    l.border_alpha = 0.4f;
  }
  return l;
}

std::vector<ResultCard> result_cards(const CalibState& s) {
  return {card("calib.res.motor_title", 0x3011, kMotor, s.motor_params),
          card("calib.res.sensor_title", 0x3013, kSensor, s.sensor_params),
          card("calib.res.phase_title", 0x3014, kPhase, s.phase_params)};
}

}  // namespace calib
