// The drive's auto-calibration (mode -1): sub-mode 0x3000:01, progress 0x3000:02 (bit 0 done,
// bit 1 failed), support mask 0x3000:03, statusword bits 10 (done) and 13 (failed) at the end of a
// run, the result objects 0x3011..0x3014, and the CiA 301 store and restore objects
// 0x1010:01..04 and 0x1011:01..04 with their signatures.

#include <algorithm>

#include "sim/drive_sim.hpp"

namespace sim::drive {
namespace {

using data::AccessType;
using data::DataType;

constexpr std::uint32_t kSave = 0x65766173;  // "save"
constexpr std::uint32_t kLoad = 0x64616F6C;  // "load"
// SDO abort code for data that cannot be transferred or stored; used for a wrong signature and for
// a factory restore the drive does not support.
constexpr std::uint32_t kNoTransfer = 0x0800'0020;
constexpr std::int8_t kCalibMode = -1;

/// The result objects each sub-mode writes.
std::vector<std::pair<std::uint16_t, std::uint8_t>> results_of(std::int16_t submode) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
  auto range = [&](std::uint16_t index, std::uint8_t first, std::uint8_t last) {
    for (auto s = first; s <= last; ++s) out.emplace_back(index, s);
  };
  // Sub-mode 7 has no entry: it can run and finish like the others but writes no result.
  switch (submode) {
    case 1: range(0x3011, 1, 1); break;
    case 2: range(0x3011, 2, 3); break;
    case 3: range(0x3011, 6, 6); break;
    case 4: range(0x3013, 1, 9); break;
    case 5: range(0x3014, 1, 3); break;
    case 6: range(0x3012, 4, 4); break;
    case 8: range(0x3011, 4, 5); break;
    default: break;
  }
  return out;
}

// Setup, store, snapshot and restore all walk this list, so a sub-mode added to results_of outside
// 1 to 8 would be missed by each of them.
std::vector<std::pair<std::uint16_t, std::uint8_t>> all_results() {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
  for (std::int16_t s = 1; s <= 8; ++s)
    for (auto r : results_of(s)) out.push_back(r);
  return out;
}

}  // namespace

// Packs the object's address and the node, so a reader can tell where a value came from: 0x3011:02
// on node 5 gives 0x00110205.
std::uint32_t DriveSim::calib_result_value(std::uint16_t index, std::uint8_t sub, std::uint8_t node) {
  return static_cast<std::uint32_t>(index & 0xFF) << 16 | static_cast<std::uint32_t>(sub) << 8 | node;
}

// Entries already in od are overwritten. The start value is laid down low byte first, in as many
// bytes as the type has.
void DriveSim::calib_setup(std::map<Key, Object>& od) const {
  auto ensure = [&](std::uint16_t index, std::uint8_t sub, DataType type, AccessType access, std::uint32_t init) {
    auto& o = od[key(index, sub)];
    o.type = type;
    o.access = access;
    o.mappable = false;
    o.initial.assign(type.size(), 0);
    for (std::size_t i = 0; i < o.initial.size(); ++i) o.initial[i] = static_cast<std::uint8_t>(init >> (8 * i));
  };
  ensure(0x3000, 1, DataType::INTEGER16, AccessType::Rw, 0);
  ensure(0x3000, 2, DataType::UNSIGNED16, AccessType::Ro, 0);
  ensure(0x3000, 3, DataType::UNSIGNED32, AccessType::Ro, config_.calib_support_mask);
  for (auto [index, sub] : all_results()) ensure(index, sub, DataType::UNSIGNED32, AccessType::Ro, 0);
}

void DriveSim::calib_reset() {
  calib_.running = calib_.done = calib_.failed = false;
  calib_.left_s = 0;
}

// True means the write was dealt with here, even when refused; the reason for a refusal is then in
// abort. False leaves the object to the caller.
bool DriveSim::calib_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value,
                           std::optional<std::uint32_t>& abort) {
  if (index == 0x1010 && sub >= 1 && sub <= 4) {
    if (value != kSave) {
      abort = kNoTransfer;
      return true;
    }
    // Sub 4 replaces the factory snapshot with the present results. Subs 1 to 3 all do the same
    // thing: they make the present results the initial values.
    if (sub == 4) {
      calib_.factory.clear();
      for (auto [i, s] : all_results()) calib_.factory[key(i, s)] = get(i, s);
      ++calib_.factory_snapshots;
    } else {
      // What is stored survives a reset of the node.
      for (auto [i, s] : all_results())
        if (const auto p = od_.find(key(i, s)); p != Dictionary::kNone)
          od_.object(p).initial.assign(od_.value(p).begin(), od_.value(p).end());
      ++calib_.stores;
    }
    return true;
  }
  if (index == 0x1011 && sub >= 1 && sub <= 4) {
    if (value != kLoad || (sub == 4 && !config_.factory_restore_supported)) {
      abort = kNoTransfer;
      return true;
    }
    // Subs 1 to 3 accept the signature and change no value; only sub 4 writes the results back.
    if (sub == 4) {
      for (auto [i, s] : all_results()) {
        const auto it = calib_.factory.find(key(i, s));
        // A result with no snapshot goes back to 0.
        put(i, s, it == calib_.factory.end() ? 0 : it->second);
      }
      ++calib_.factory_restores;
    }
    return true;
  }
  return false;
}

// Called by on_controlword after the power state has moved and before the statusword is built, so
// both see the new state. Any controlword outside the mode or without operation enabled also
// clears an earlier done or failed.
void DriveSim::calib_on_controlword(std::uint16_t cw, std::uint16_t prev) {
  const bool in_mode = power_ == PowerState::OperationEnabled && static_cast<std::int8_t>(get(0x6061, 0)) == kCalibMode;
  if (!in_mode) {
    calib_reset();
    put(0x3000, 2, 0);
    return;
  }
  if ((cw & 0x0100) && calib_.running) {  // halt: the run is cancelled
    calib_reset();
    put(0x3000, 2, 0);
    return;
  }
  // Only a rising bit 4 starts a run: 0x000F then 0x001F does, a repeated 0x001F does not. A new
  // edge during a run starts over.
  if (!(cw & 0x0010) || (prev & 0x0010)) return;
  const auto submode = static_cast<std::int16_t>(get(0x3000, 1));
  calib_reset();
  put(0x3000, 2, 0);
  calib_.runs.push_back(submode);
  // Sub-mode 3 is bit 2 of the mask. The range test comes first, as it keeps the shift count
  // within 0 to 7.
  const bool offered = submode >= 1 && submode <= 8 && (config_.calib_support_mask >> (submode - 1) & 1u);
  if (!offered) {
    calib_.failed = true;
    put(0x3000, 2, 0x0002);
    return;
  }
  calib_.running = true;
  calib_.submode = submode;
  calib_.left_s = std::chrono::duration<double>(config_.calib_duration).count();
}

// dt is in seconds. A 0.5 s run stepped by 0.2 s ends on the third call, with -0.1 s left.
void DriveSim::calib_advance(double dt) {
  if (!calib_.running) return;
  calib_.left_s -= dt;
  if (calib_.left_s > 0) return;
  calib_.running = false;
  // A failed run leaves the results of the last good one in place.
  if (config_.calib_fail_mask >> (calib_.submode - 1) & 1u) {
    calib_.failed = true;
    put(0x3000, 2, 0x0002);
    return;
  }
  for (auto [i, s] : results_of(calib_.submode)) put(i, s, calib_result_value(i, s, config_.node_id));
  calib_.done = true;
  put(0x3000, 2, 0x0001);
}

// Both bits are 0 during a run, since calib_reset cleared the flags at its start;
// update_statusword adds them only in mode -1 with operation enabled.
std::uint16_t DriveSim::calib_statusword_bits() const {
  return static_cast<std::uint16_t>((calib_.done ? 0x0400 : 0) | (calib_.failed ? 0x2000 : 0));
}

}  // namespace sim::drive
