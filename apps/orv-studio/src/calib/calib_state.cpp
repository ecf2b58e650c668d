/*
 * Turns sub-modes and phases into label keys, and applies the supported mask to everything that
 * picks, queues or marks a sub-mode. One predicate decides what the mask permits, so the list
 * filter, the All queue, the selection fallback and the unsupported marks agree. The read lists
 * name the objects to fetch after a run, and the slot lookup says where a fetched value belongs.
 * No function sends anything: they work on the record or the arguments passed in.
 */
#include "calib/calib_state.hpp"

#include "orv_common/i18n.hpp"

namespace calib {

namespace {
constexpr bool allowed(std::optional<std::uint32_t> mask, std::int16_t s) {
  // The bound of 32 is tested before the shift, which would be undefined for a larger count. With
  // a mask of 0x05, sub-modes 1 and 3 pass; 33 and above fail under any mask but pass without one.
  return s > 0 && s < 0x7fff && (!mask || (s <= 32 && (*mask >> (s - 1) & 1u)));
}
}  // namespace

std::string_view submode_label_key(CalibSubmode s) {
  switch (value(s)) {
    case 0: return "calib.submode.none";
    case 1: return "calib.submode.resistance";
    case 2: return "calib.submode.inductance";
    case 3: return "calib.submode.encoder_dir";
    case 4: return "calib.submode.hall_sensor";
    case 5: return "calib.submode.phase_scale";
    case 6: return "calib.submode.encoder_linearization";
    case 7: return "calib.submode.cogging";
    case 8: return "calib.submode.flux";
    default: return "calib.submode.all";
  }
}

std::string submode_label(CalibSubmode s) { return tr(submode_label_key(s)); }

std::string_view phase_label_key(CalibPhase p) {
  switch (p) {
    case CalibPhase::Idle: return "calib.phase.idle";
    case CalibPhase::SetMode: return "calib.phase.set_mode";
    case CalibPhase::Enable: return "calib.phase.enable";
    case CalibPhase::WriteSubmode: return "calib.phase.write_submode";
    case CalibPhase::Start: return "calib.phase.start";
    case CalibPhase::Running: return "calib.phase.running";
    case CalibPhase::Done: return "calib.phase.done";
    case CalibPhase::Error: return "calib.phase.error";
    case CalibPhase::Saving: return "calib.phase.saving";
    case CalibPhase::Saved: return "calib.phase.saved";
    case CalibPhase::Interrupted: return "calib.phase.interrupted";
  }
  // Reached only by a value that is no enumerator; with no default above, compiler switch warnings
  // can point out a phase left without a label.
  return "calib.phase.idle";
}

void CalibState::reset() {
  // Starting from a default record clears every field not copied below, so a new field that must
  // survive a reset needs its own line here.
  CalibState fresh;
  fresh.supported_mask = supported_mask;
  fresh.submode = submode;
  fresh.poll_count = poll_count;
  *this = std::move(fresh);
}

std::optional<std::uint32_t>* CalibState::result_slot(std::uint16_t index, std::uint8_t sub) {
  // Sub-indices count from 1 and the arrays from 0: 0x3013:09 lands in sensor_params[8].
  if (index == 0x3011 && sub >= 1 && sub <= 6) return &motor_params[sub - 1];
  if (index == 0x3013 && sub >= 1 && sub <= 9) return &sensor_params[sub - 1];
  if (index == 0x3014 && sub >= 1 && sub <= 3) return &phase_params[sub - 1];
  return nullptr;
}

SubmodeResult* CalibState::result_of(CalibSubmode s) {
  const auto v = value(s);
  // All is 0x7fff and has no entry, so callers must expect a null pointer for it.
  if (v < 0 || v >= static_cast<std::int16_t>(kSubmodes)) return nullptr;
  return &submode_results[static_cast<std::size_t>(v)];
}

std::vector<CalibSubmode> supported_submodes(std::optional<std::uint32_t> mask, std::span<const CalibSubmode> list) {
  std::vector<CalibSubmode> out;
  for (auto s : list)
    if (allowed(mask, value(s))) out.push_back(s);
  return out;
}

std::optional<std::pair<CalibSubmode, std::deque<CalibSubmode>>> all_mode_queue(std::optional<std::uint32_t> mask) {
  const auto list = supported_submodes(mask, kMasterSubmodes);
  if (list.empty()) return std::nullopt;
  // A mask of 0xC0 gives Flux first with Cogging queued, since the master order puts 8 before 7.
  return std::pair{list.front(), std::deque<CalibSubmode>(list.begin() + 1, list.end())};
}

void pick_supported_submode(CalibState& state) {
  const auto s = value(state.submode);
  // An unknown mask leaves the selection alone, as do None, All and negative values.
  if (!state.supported_mask || s < 1 || s > 0x7ffe || allowed(state.supported_mask, s)) return;
  const auto list = supported_submodes(state.supported_mask, std::span(kMasterSubmodes).subspan(1));
  state.submode = list.empty() ? CalibSubmode::None : list.front();
}

void mark_unsupported_submodes(CalibState& state) {
  if (!state.supported_mask) return;
  for (std::int16_t s = 1; s <= 8; ++s) {
    auto& r = state.submode_results[static_cast<std::size_t>(s)];
    // Only an untouched entry is marked, so a run's own outcome is kept.
    if (!allowed(state.supported_mask, s) && r == SubmodeResult::None) r = SubmodeResult::Unsupported;
  }
}

std::vector<ResultRead> submode_result_reads(CalibSubmode s) {
  auto range = [](std::uint16_t index, std::uint8_t first, std::uint8_t last) {
    std::vector<ResultRead> out;
    for (auto sub = first; sub <= last; ++sub) out.push_back({index, sub});
    return out;
  };
  // Together these cases cover the same 19 objects as all_result_reads, so a change to one list
  // belongs in the other.
  switch (value(s)) {
    case 1: return {{0x3011, 1}};
    case 2: return {{0x3011, 2}, {0x3011, 3}};
    case 3: return {{0x3011, 6}};
    case 4: return range(0x3013, 1, 9);
    case 5: return range(0x3014, 1, 3);
    case 6: return {{0x3012, 4}};
    case 8: return {{0x3011, 4}, {0x3011, 5}};
    default: return {};
  }
}

std::vector<ResultRead> all_result_reads() {
  std::vector<ResultRead> out;
  for (std::uint8_t s = 1; s <= 6; ++s) out.push_back({0x3011, s});
  for (std::uint8_t s = 1; s <= 9; ++s) out.push_back({0x3013, s});
  for (std::uint8_t s = 1; s <= 3; ++s) out.push_back({0x3014, s});
  out.push_back({0x3012, 4});
  return out;
}

}  // namespace calib
