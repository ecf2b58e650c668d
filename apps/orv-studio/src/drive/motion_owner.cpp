#include "drive/motion_owner.hpp"

#include <cmath>
#include <utility>

#include "drive/cia402.hpp"
#include "drive/rpdo_writes.hpp"

namespace drive {

namespace {
// A velocity this far below the one before the halt is the drive braking.
constexpr double kFalling = 0.5;
}  // namespace

void MotionOwner::command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw, Instant now) {
  commanded_.command(node, index, sub, raw);
  if (index == 0x6040 && sub == 0) {
    nodes_[node].commanded_cw_at = now;
    nodes_[node].cw_doubted = false;
    ++nodes_[node].words;
  }
  if ((sub == 0 && (index == 0x6040 || index == 0x6060)) || motion_target(index, sub)) nodes_[node].driven = true;
}

void MotionOwner::forget(std::uint8_t node) {
  commanded_.forget(node);
  nodes_.erase(node);
  std::erase_if(unsure_, [node](const auto& k) { return std::get<0>(k) == node; });
}

std::optional<std::uint32_t> MotionOwner::rpdo_written(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
  if (unsure_.contains({node, index, sub}))
    return sub == 1 ? 0x8000'0000u | (commanded_.value(node, index, sub).value_or(0) & 0x7FF) : 0u;
  return commanded_.value(node, index, sub);
}

void MotionOwner::forget_reports() {
  for (auto& [node, n] : nodes_) {
    n.position.reset();
    n.velocity.reset();
    n.position_changed = false;
    n.speed.reset();
    n.statusword.reset();
    n.halt.reset();
  }
}

void MotionOwner::report(std::uint8_t node, std::uint16_t statusword, std::optional<std::int32_t> position,
                         std::optional<std::int32_t> velocity, Instant now) {
  auto& n = nodes_[node];
  // A doubted word counts once the drive shows its state.
  if (const auto cmd = commanded_.value(node, 0x6040, 0); !cmd || (*cmd & 0x008F) == controlword_holding(statusword))
    n.cw_doubted = false;
  if (velocity)
    n.speed = std::abs(static_cast<double>(*velocity));
  else
    n.speed.reset();
  n.velocity = velocity;
  n.statusword = statusword;
  n.position_changed = position && n.position && *position != *n.position;
  n.position = position;
  if (!n.halt) return;
  auto& h = *n.halt;
  // Taken: the drive left operation enabled, brakes or came to stand by its velocity, or its
  // position stayed put for kStandingFor after moving. The target-reached bit says nothing here (a
  // profile velocity at speed shows it too); without either value the halt is repeated by SDO once
  // the wait is over. A drive that stood already shows nothing of a halt, and in a cyclic mode it
  // stands whenever its set-point does: there only leaving operation enabled counts.
  bool taken = decode_statusword(statusword) != Cia402State::OperationEnabled;
  if (position && h.position_at_send && *position != *h.position_at_send) h.moved = true;
  const bool was_moving = h.moved || h.speed_at_send.value_or(0) >= 0.5;
  if (h.cyclic || !was_moving) {
    if (taken) n.halt.reset();
    return;
  }
  if (!taken && n.speed) taken = *n.speed < 0.5 || (h.speed_at_send && *n.speed < *h.speed_at_send * kFalling);
  if (!taken && position) {
    if (h.still_at != position) {
      h.still_at = position;
      h.still_since = now;
      h.still_reports = 0;
    }
    ++h.still_reports;
    taken = now - h.still_since >= kStandingFor && h.still_reports >= kStandingReports;
  }
  if (taken) n.halt.reset();
}

bool MotionOwner::moving(std::uint8_t node) const {
  const auto it = nodes_.find(node);
  if (it == nodes_.end()) return false;
  return it->second.speed ? *it->second.speed >= 0.5 : it->second.position_changed;
}

bool MotionOwner::needs_halt(std::uint8_t node, std::uint16_t base) const {
  const auto it = nodes_.find(node);
  if (it == nodes_.end() || !it->second.driven) return false;
  // A halted word asks for no halt once the drive shows it taken; until then (a frame a silent
  // gateway may have dropped) the halt is still owed.
  if ((base & 0x0100) != 0) return it->second.halt.has_value();
  return (base & 0x008F) == 0x000F || enabled(it->second.statusword) || moving(node);
}

std::vector<std::uint8_t> MotionOwner::nodes() const {
  std::vector<std::uint8_t> out;
  for (const auto& [node, n] : nodes_) out.push_back(node);
  return out;
}

std::optional<std::uint32_t> MotionOwner::frame_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                                     std::int8_t mode, std::optional<std::uint32_t> read,
                                                     std::optional<std::uint32_t> fallback) const {
  if (const auto v = commanded_.value(node, index, sub)) return v;
  // A cyclic set-point away from where the drive is, is a step it follows at full speed.
  if (const auto it = nodes_.find(node); it != nodes_.end() && sub == 0) {
    if (mode == 8 && index == 0x607A && it->second.position) return static_cast<std::uint32_t>(*it->second.position);
    if (mode == 9 && index == 0x60FF && it->second.velocity) return static_cast<std::uint32_t>(*it->second.velocity);
  }
  if (read) return read;
  // The dictionary's default is no value the drive holds: a motion target asks for none.
  if (motion_target(index, sub)) return 0;
  return fallback;
}

bool MotionOwner::enabled(std::optional<std::uint16_t> statusword) {
  return statusword && decode_statusword(*statusword) == Cia402State::OperationEnabled;
}

std::uint16_t MotionOwner::base_controlword(std::uint8_t node, std::optional<std::uint16_t> sw,
                                            std::optional<std::uint16_t> read, Instant now) const {
  const auto cmd = commanded_.value(node, 0x6040, 0);
  const auto it = nodes_.find(node);
  if (!sw) {
    if (cmd) return static_cast<std::uint16_t>(*cmd);
    return read.value_or(0x0000);
  }
  const auto held = controlword_holding(*sw);
  // Nothing commanded since a read of the drive's word: the statusword gives its state bits, the
  // read the rest (a halt a statusword does not show, so that a Resume knows the drive is halted).
  if (!cmd) return read ? static_cast<std::uint16_t>((*read & ~0x008F) | held) : held;
  const auto word = static_cast<std::uint16_t>(*cmd);
  // A word that may never have reached the drive is not one it is taking.
  const bool doubted = this->doubted(node);
  const bool fresh = !doubted && it != nodes_.end() && it->second.commanded_cw_at &&
                     now - *it->second.commanded_cw_at < kCommandSettle;
  // A drive on its way up the enable chain (ready, switched on, operation enabled) is still taking
  // the word commanded: a word built from the state it passes through would undo the command.
  const auto asked = word & 0x008F;
  const bool on_the_way = (asked == 0x000F && (held == 0x0006 || held == 0x0007)) || (asked == 0x0007 && held == 0x0006);
  const bool stepping = on_the_way && !doubted && it != nodes_.end() && it->second.commanded_cw_at &&
                        now - *it->second.commanded_cw_at < kStateStepWait;
  // The word's state-machine bits as the drive holds them now; the mode bits stay the studio's.
  if (fresh || stepping || asked == held) return word;
  if ((word & 0x008F) == (held | 0x0080)) return static_cast<std::uint16_t>(word & ~0x0080);  // a fault reset done
  return static_cast<std::uint16_t>((word & ~0x008F) | held);
}

std::optional<data::PdoConfig> MotionOwner::control_rpdo(std::uint8_t node, const std::vector<data::PdoConfig>& pdos) const {
  return pick_control_rpdo(
      with_rpdo_writes(pdos, [&](std::uint16_t index, std::uint8_t sub) { return rpdo_written(node, index, sub); }));
}

void MotionOwner::halt_sent_by_rpdo(std::uint8_t node, std::uint16_t controlword, Instant now, bool cyclic) {
  auto& n = nodes_[node];
  HaltWatch h;
  h.controlword = controlword;
  h.sent = now;
  h.speed_at_send = n.speed;
  h.still_since = now;
  h.position_at_send = n.position;
  h.cyclic = cyclic;
  h.words_before = n.words;
  n.halt = h;
}

bool MotionOwner::take_stream_start(std::uint8_t node) {
  const auto it = nodes_.find(node);
  return it != nodes_.end() && it->second.stream_start != 0 && --it->second.stream_start == 0;
}

void MotionOwner::halt_settled(std::uint8_t node) {
  if (const auto it = nodes_.find(node); it != nodes_.end()) it->second.halt.reset();
}

bool MotionOwner::halt_watched(std::uint8_t node) const {
  const auto it = nodes_.find(node);
  return it != nodes_.end() && it->second.halt.has_value();
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> MotionOwner::take_unconfirmed_halts(Instant now) {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
  for (auto& [node, n] : nodes_) {
    if (!n.halt || now - n.halt->sent < kHaltConfirmWait) continue;
    // Another word went after it: that one is what the drive is asked now.
    if (n.words == n.halt->words_before) out.emplace_back(node, n.halt->controlword);
    n.halt.reset();
  }
  return out;
}

}  // namespace drive
