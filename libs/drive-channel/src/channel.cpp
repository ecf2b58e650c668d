// The drive channel's state machine: intents, answers and reports in, requests out.

#include "drive/channel/channel.hpp"

#include "drive/channel/pack.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace drive::channel {

namespace {

// CiA 402 controlword bits: bit 8 halts motion, bit 4 hands over a new set-point in profile
// position mode, the low four select the power state. Bits 5 and 6 (0x0060) mean something
// different in each mode, so the words below carry them along without reading them.
constexpr std::uint16_t kHaltBit = 0x0100;
constexpr std::uint16_t kNewSetpoint = 0x0010;
constexpr std::uint16_t kStateBits = 0x000F;
// Bit 12 of the statusword, tested in tell() after a mode 1 start. Its arrival lets the new
// set-point bit drop again.
constexpr std::uint16_t kSetpointAck = 0x1000;
// An SDO abort with this code is not reported as a failure at first: finish() puts the request
// back at the head of the queue and waits busy_backoff, until busy_retries tries are used up.
constexpr std::uint32_t kGatewayBusy = 0x0504'0005;
constexpr Object kControlword{0x6040, 0, 2};
constexpr Object kMode{0x6060, 0, 1};
constexpr Object kStatusword{0x6041, 0, 2};
constexpr Object kModeDisplay{0x6061, 0, 1};
constexpr Object kTargetPosition{0x607A, 0, 4};
constexpr Object kTargetVelocity{0x60FF, 0, 4};
constexpr Object kActualPosition{0x6064, 0, 4};
constexpr Object kActualVelocity{0x606C, 0, 4};

using Key = std::pair<std::uint16_t, std::uint8_t>;

// Cyclic synchronous position (8) and velocity (9). A drive in these modes follows its target
// object continuously, so a frame that enables it must also carry a target it can stand at.
bool cyclic(std::int8_t mode) { return mode == 8 || mode == 9; }
// Target position, velocity and torque, and the velocity offset, at sub-index 0 only. fill() gives
// these 0 instead of a configured default when nothing better is known.
bool motion_target(std::uint16_t index, std::uint8_t sub) {
  return sub == 0 && (index == 0x607A || index == 0x60FF || index == 0x6071 || index == 0x60B1);
}
/// An object whose write changes what the drive does.
bool motion_object(std::uint16_t index, std::uint8_t sub) {
  // 0x1400 to 0x17FF are the RPDO communication and mapping parameters: rewriting them changes
  // which frames the drive obeys, so they count like a command. A user's write to such an object
  // overtakes a run; a write to another object does not.
  return index == 0x6040 || index == 0x6060 || motion_target(index, sub) || (index >= 0x1400 && index <= 0x17FF);
}
// The commands that take the drive out of operation. They replace an owed halt and may fall back
// to SDO when no frame can go; SwitchOn and FaultReset are refused then.
bool stopping(PowerCommand c) {
  return c == PowerCommand::Shutdown || c == PowerCommand::DisableVoltage || c == PowerCommand::QuickStop ||
         c == PowerCommand::DisableOperation;
}
std::string_view nmt_name(NmtCommand c) {
  switch (c) {
    case NmtCommand::Start: return "Start";
    case NmtCommand::Stop: return "Stop";
    case NmtCommand::EnterPreOp: return "Enter Pre-Operational";
    case NmtCommand::ResetNode: return "Reset Node";
    case NmtCommand::ResetComm: return "Reset Communication";
  }
  return "?";
}
// Each entry is rounded down to whole bytes before it is added, as pack_rpdo() gives entries under
// 8 bits no byte. Mappings of 16, 8 and 4 bits give 2 + 1 + 0 = 3.
std::uint16_t byte_total(const data::PdoConfig& p) {
  std::uint16_t total = 0;
  for (const auto& m : p.mappings) total = static_cast<std::uint16_t>(total + m.bit_length / 8);
  return total;
}
// Looks at sub-index 0 alone. With bits 0 an entry of that index matches at whatever length;
// otherwise the length must be equal.
bool maps(const data::PdoConfig& p, std::uint16_t index, std::uint8_t bits) {
  return std::any_of(p.mappings.begin(), p.mappings.end(), [&](const data::PdoMappingEntry& m) {
    return m.index == index && m.sub_index == 0 && (bits == 0 || m.bit_length == bits);
  });
}

}  // namespace

// The names complete the phrase "the node is ...", which is why two of them are in lower case.
std::string_view state_name(data::NodeState s) {
  switch (s) {
    case data::NodeState::Stopped: return "Stopped";
    case data::NodeState::PreOperational: return "Pre-Operational";
    case data::NodeState::Offline: return "offline";
    case data::NodeState::Operational: return "Operational";
    default: return "in an unknown state";
  }
}

// Requests keep their order, this object's first and the other's behind them, which matters where
// a halt frame must leave before a mode change. Of two wake times the earlier stays; a missing one
// never displaces one that is set.
void Effects::append(Effects other) {
  for (auto& r : other.requests) requests.push_back(std::move(r));
  for (auto& e : other.events) events.push_back(std::move(e));
  for (auto& l : other.log) log.push_back(std::move(l));
  if (other.wake_at && (!wake_at || *other.wake_at < *wake_at)) wake_at = other.wake_at;
}

// The mask 0x6F includes the quick stop bit (bit 5), 0x4F leaves it out for the states where it
// has no meaning. Other bits are ignored: 0x1237 & 0x6F is 0x27, operation enabled. A pattern that
// fits no state counts as NotReady.
PowerState power_state(std::uint16_t sw) {
  if ((sw & 0x4F) == 0x00) return PowerState::NotReady;
  if ((sw & 0x4F) == 0x40) return PowerState::SwitchOnDisabled;
  if ((sw & 0x6F) == 0x21) return PowerState::ReadyToSwitchOn;
  if ((sw & 0x6F) == 0x23) return PowerState::SwitchedOn;
  if ((sw & 0x6F) == 0x27) return PowerState::OperationEnabled;
  if ((sw & 0x6F) == 0x07) return PowerState::QuickStopActive;
  if ((sw & 0x4F) == 0x0F) return PowerState::FaultReaction;
  if ((sw & 0x4F) == 0x08) return PowerState::Fault;
  return PowerState::NotReady;
}

// The controlword that asks for the state the drive is already in, so sending it causes no
// transition. It has no halt bit; callers add that. States outside the four cases, faults among
// them, get 0x0000.
std::uint16_t holding_word(std::uint16_t sw) {
  switch (power_state(sw)) {
    case PowerState::OperationEnabled: return 0x000F;
    case PowerState::SwitchedOn: return 0x0007;
    case PowerState::ReadyToSwitchOn: return 0x0006;
    case PowerState::QuickStopActive: return 0x0002;
    default: return 0x0000;
  }
}

// Corrects a statusword caught halfway up the enable chain, when the controlword already asks for
// a higher step. With 0x0231 (ready to switch on) and 0x000F the ranks are 1 and 3, so the result
// is (0x0231 & ~0x006F) | 0x0027 = 0x0237. If either value is missing, the statusword comes back
// as it was given.
std::optional<std::uint16_t> found_state(std::optional<std::uint16_t> sw, std::optional<std::uint32_t> cw) {
  if (!sw || !cw) return sw;
  // Steps of the enable chain: the statusword each reports, by the step's rank.
  constexpr std::uint16_t kStep[] = {0, 0x0021, 0x0023, 0x0027};
  const auto state = power_state(*sw);
  const int reached = state == PowerState::ReadyToSwitchOn ? 1 : state == PowerState::SwitchedOn ? 2 : 0;
  // The fault reset bit is tested first: a word that carries it asks for no step of the chain,
  // whatever its low bits say.
  const int asked = (*cw & 0x0080) != 0 ? 0
                    : (*cw & 0x000F) == 0x000F ? 3
                    : (*cw & 0x000F) == 0x0007 ? 2
                    : (*cw & 0x000F) == 0x0006 ? 1
                                               : 0;
  // Rank 0 covers every state other than the two intermediate ones, so a drive that is enabled, in
  // fault or switched off is left as reported. The same holds when the command asks for no more
  // than was reached.
  if (reached == 0 || asked <= reached) return sw;
  return static_cast<std::uint16_t>((*sw & ~0x006F) | kStep[asked]);
}

// SwitchOn and DisableOperation share 0x0007: the state the drive is in decides whether that word
// moves it up or down the chain.
std::uint16_t command_word(PowerCommand c) {
  switch (c) {
    case PowerCommand::Shutdown: return 0x0006;
    case PowerCommand::SwitchOn: return 0x0007;
    case PowerCommand::DisableVoltage: return 0x0000;
    case PowerCommand::QuickStop: return 0x0002;
    case PowerCommand::DisableOperation: return 0x0007;
    case PowerCommand::FaultReset: return 0x0080;
  }
  return 0;
}

// 0x010F: operation enabled with the halt bit set, so that enabling by itself sets nothing in
// motion. The halt bit is left out later, by motion() or once a stream's first frames have gone.
std::uint16_t enable_word() { return static_cast<std::uint16_t>(0x000F | kHaltBit); }

// Keeps the state bits and mode bits 5 and 6, sets halt and drops the rest, a pending new
// set-point included. A base of 0x005F becomes 0x014F.
std::uint16_t halt_word(std::uint16_t base) { return static_cast<std::uint16_t>((base & (kStateBits | 0x0060)) | kHaltBit); }

// The counterpart of halt_word(): the same bits are kept, halt is cleared and the new set-point
// bit is set. A base of 0x010F becomes 0x001F.
std::uint16_t start_word(std::uint16_t base) {
  return static_cast<std::uint16_t>((base & (kStateBits | 0x0060)) | kNewSetpoint);
}

// A drive found enabled, or in an unknown state, is left enabled but halted (0x010F). One found
// lower in the chain is put back there: 0x0231 gives 0x0006.
std::uint16_t leave_word(std::optional<std::uint16_t> found) {
  if (!found || power_state(*found) == PowerState::OperationEnabled) return enable_word();
  return holding_word(*found);
}

// Picks the RPDO that commands the drive. It must be enabled, fill 1 to 8 bytes and map the
// controlword with 16 bits and the mode with 8. The result is a copy; it is empty when none
// qualifies.
std::optional<data::PdoConfig> pick_control_rpdo(const std::vector<data::PdoConfig>& pdos) {
  const data::PdoConfig* best = nullptr;
  std::pair<bool, std::uint16_t> best_key{};
  for (const auto& p : pdos) {
    if (p.kind != data::PdoKind::RPDO || !p.enabled || p.mappings.empty()) continue;
    const auto total = byte_total(p);
    if (total < 1 || total > 8 || !maps(p, 0x6040, 16) || !maps(p, 0x6060, 8)) continue;
    // Pairs compare left to right and false sorts before true, so a PDO of exactly 3 bytes,
    // controlword and mode alone, beats all others; after that the shortest wins. Totals of 8, 3
    // and 5 choose 3, totals of 8 and 5 choose 5. On a tie the earlier one stays, as the
    // comparison is strict.
    const std::pair<bool, std::uint16_t> key{total != 3, total};
    if (!best || key < best_key) {
      best = &p;
      best_key = key;
    }
  }
  return best ? std::optional(*best) : std::nullopt;
}

DriveChannel::DriveChannel(std::string port, std::uint8_t node, ChannelTimes times)
    : port_(std::move(port)), node_(node), t_(times) {}

// ---- what the channel knows --------------------------------------------------------------------

std::optional<data::PdoConfig> DriveChannel::control_rpdo() const {
  // Works on a copy: pdos_ is the layout last told, and the values in pdo_written_ are laid over
  // it at each call. That way an RPDO switched off by a write stops being used without waiting for
  // a new layout.
  auto pdos = pdos_;
  for (auto& p : pdos) {
    if (p.kind != data::PdoKind::RPDO) continue;
    if (const auto c = pdo_written_.find(p.comm_index); c != pdo_written_.end()) {
      // Bit 31 of a PDO's COB-ID entry marks it as not valid, and the low 11 bits are the CAN
      // identifier: 0x80000201 means disabled, with identifier 0x201.
      p.enabled = (c->second & 0x8000'0000u) == 0;
      p.cob_id = c->second & 0x7FF;
    }
    // A mapping count of 0 leaves nothing mapped, and pick_control_rpdo() skips such a PDO.
    // Another count leaves the held mapping in place, because the count alone does not tell which
    // objects are mapped.
    if (const auto m = pdo_written_.find(p.mapping_index); m != pdo_written_.end() && m->second == 0) p.mappings.clear();
  }
  return pick_control_rpdo(pdos);
}

// An empty result means a control frame may go now. The checks run from the port inwards to the
// PDO, so the text names the outermost obstacle. Callers ask this before emit_frame(), which
// itself tests only for the PDO.
std::optional<std::string> DriveChannel::no_frames_why() const {
  if (!link_.port_open) return "the port is closed";
  if (!link_.up) return "the link is down";
  if (!link_.gateway_answers) return "the gateway does not answer";
  if (nmt_waiting_) return fmt::format("NMT {} waits for the halt", nmt_name(*nmt_waiting_));
  // After another NMT command the last known node state can no longer be relied on, so frames stop
  // at once. An outstanding Start does not block by itself, but the node must still be seen
  // Operational.
  if (nmt_outstanding_ && *nmt_outstanding_ != NmtCommand::Start)
    return fmt::format("NMT {} was sent", nmt_name(*nmt_outstanding_));
  if (nmt_ != data::NodeState::Operational) return fmt::format("the node is {}", state_name(nmt_));
  if (!control_rpdo()) return std::string("no enabled RPDO maps 0x6040:00 + 0x6060:00");
  return std::nullopt;
}

bool DriveChannel::enabled_reported() const {
  return report_ && power_state(report_->statusword) == PowerState::OperationEnabled;
}

// Only a reported velocity other than 0 counts as motion; a report without one gives false.
// needs_halt() therefore also looks at the commanded word and the reported power state.
bool DriveChannel::moving() const {
  if (!report_) return false;
  if (report_->velocity) return *report_->velocity != 0;
  return false;
}

// A command younger than command_settle beats the report, since the report may still show the
// state from before it. With 0x000F just sent and "switched on" reported this gives 0xF; once the
// time has passed, the report wins and gives 0x7. Without a report the old command serves, then a
// value read by SDO, then 0.
std::uint16_t DriveChannel::state_bits(Instant now) const {
  const auto cw = commanded_.find({0x6040, 0});
  if (cw != commanded_.end() && now - cw->second.at < t_.command_settle)
    return static_cast<std::uint16_t>(cw->second.value & kStateBits);
  if (report_) return holding_word(report_->statusword);
  if (cw != commanded_.end()) return static_cast<std::uint16_t>(cw->second.value & kStateBits);
  if (const auto r = read_.find({0x6040, 0}); r != read_.end()) return static_cast<std::uint16_t>(r->second.value & kStateBits);
  return 0;
}

// The word that repeats the present situation: state bits plus the halt bit and mode bits 5 and 6
// last commanded, or else last read. The new set-point bit is never carried over, so sending this
// word again cannot start a positioning move twice.
std::uint16_t DriveChannel::base_word(Instant now) const {
  std::uint16_t w = state_bits(now);
  const auto cw = commanded_.find({0x6040, 0});
  if (cw != commanded_.end()) {
    w |= static_cast<std::uint16_t>(cw->second.value & (kHaltBit | 0x0060));
  } else if (const auto r = read_.find({0x6040, 0}); r != read_.end()) {
    w |= static_cast<std::uint16_t>(r->second.value & (kHaltBit | 0x0060));
  } else if (enabled_reported()) {
    w |= kHaltBit;  // a drive nobody here commanded: a new command never starts it
  }
  return w;
}

// The mode to put into the next frame. The commanded one comes first: a frame that carried the old
// reported mode would undo a mode change the drive has not shown yet. The cast restores the sign,
// so a raw 0xFF is -1.
std::int8_t DriveChannel::mode_now() const {
  if (const auto m = commanded_.find({0x6060, 0}); m != commanded_.end()) return static_cast<std::int8_t>(m->second.value);
  if (report_ && report_->mode) return *report_->mode;
  if (const auto r = read_.find({0x6061, 0}); r != read_.end()) return static_cast<std::int8_t>(r->second.value);
  if (const auto r = read_.find({0x6060, 0}); r != read_.end()) return static_cast<std::int8_t>(r->second.value);
  return 0;
}

// The mode the drive says it runs in, with the commanded one only as a last resort, the reverse of
// mode_now(). motion() and StreamBegin check against this, since a mode asked for may not be
// active yet.
std::optional<std::int8_t> DriveChannel::running_mode() const {
  if (report_ && report_->mode) return report_->mode;
  if (const auto r = read_.find({0x6061, 0}); r != read_.end()) return static_cast<std::int8_t>(r->second.value);
  if (const auto m = commanded_.find({0x6060, 0}); m != commanded_.end()) return static_cast<std::int8_t>(m->second.value);
  return std::nullopt;
}

// The target at which a cyclic drive stands still: 0 for velocity, its own actual position for
// position mode. Empty in other modes, and in mode 8 while no position is known.
std::optional<std::int32_t> DriveChannel::hold_value(std::int8_t mode) const {
  if (mode == 9) return 0;
  if (mode == 8) {
    if (report_ && report_->position) return report_->position;
    if (const auto r = read_.find({0x6064, 0}); r != read_.end()) return static_cast<std::int32_t>(r->second.value);
  }
  return std::nullopt;
}

// Supplies a mapped object the caller did not set, from the strongest source down: last command,
// the drive's own report in a cyclic mode, a value read by SDO, the configured default. Motion
// targets stop at 0 before the defaults are reached, so a stored default never becomes a
// set-point.
std::optional<std::uint32_t> DriveChannel::fill(std::uint16_t index, std::uint8_t sub, std::int8_t mode) const {
  if (const auto c = commanded_.find({index, sub}); c != commanded_.end()) return c->second.value;
  if (sub == 0 && report_) {
    if (mode == 8 && index == 0x607A && report_->position) return static_cast<std::uint32_t>(*report_->position);
    if (mode == 9 && index == 0x60FF && report_->velocity) return static_cast<std::uint32_t>(*report_->velocity);
  }
  if (const auto r = read_.find({index, sub}); r != read_.end()) return r->second.value;
  if (motion_target(index, sub)) return 0;
  if (const auto d = defaults_.find({index, sub}); d != defaults_.end()) return d->second;
  return std::nullopt;
}

// A halt already owed always counts. Otherwise the channel must have sent a command that drives,
// its last word must lack the halt bit, and the drive must be asked to run, report enabled or
// move. After 0x010F the answer is no; after 0x001F it is yes.
bool DriveChannel::needs_halt() const {
  if (halt_) return true;
  if (!driven_) return false;
  const auto cw = commanded_.find({0x6040, 0});
  const bool halted = cw != commanded_.end() && (cw->second.value & kHaltBit) != 0;
  const bool asks_enabled = cw != commanded_.end() && (cw->second.value & kStateBits) == 0x000F;
  return !halted && (asks_enabled || enabled_reported() || moving());
}

View DriveChannel::view() const {
  View v;
  for (const auto& [k, c] : commanded_) v.commanded[k] = c.value;
  v.reported = report_;
  v.halt_owed = halt_.has_value();
  if (halt_) v.halt_word = halt_->word;
  v.nmt_waiting = nmt_waiting_;
  // A request in flight has already left queue_, so it is not part of this count.
  v.queued = queue_.size();
  v.in_flight = in_flight_.has_value();
  return v;
}

// ---- the record ----------------------------------------------------------------------------------

void DriveChannel::record(Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value, Token token,
                          Instant now) {
  // A long session's log stays bounded: the oldest quarter goes at once.
  if (sent_.size() >= kSentKept) sent_.erase(sent_.begin(), sent_.begin() + kSentKept / 4);
  // The sequence number rises for each record, NMT commands included, so it orders commands even
  // when they share one instant.
  sent_.push_back({++seq_, now, path, index, sub, value, token});
  // An NMT command has no object; it is logged under index 0 and must not enter commanded_ as if
  // it were one.
  if (path == Path::Nmt) return;
  commanded_[{index, sub}] = {value, seq_, now};
  // Stays set until the drive boots, even when the write is refused later: from here on the
  // channel is answerable for stopping this drive.
  if (index == 0x6040 || index == 0x6060 || motion_target(index, sub)) driven_ = true;
}

// Runs twice for an SDO write: from pump() when it leaves and from finish() when it is
// acknowledged. Only the COB-ID (sub 1) of the communication objects and the count (sub 0) of the
// mapping objects matter. The index alone is enough as key, because the two ranges do not overlap.
void DriveChannel::note_written(std::uint16_t index, std::uint8_t sub, std::uint32_t value, bool acknowledged) {
  const bool comm = index >= 0x1400 && index <= 0x15FF && sub == 1;
  const bool mapping = index >= 0x1600 && index <= 0x17FF && sub == 0;
  if (!comm && !mapping) return;
  // What takes the control RPDO away counts from the moment it leaves; what gives it back, once taken.
  const bool takes_away = comm ? (value & 0x8000'0000u) != 0 : value == 0;
  if (takes_away || acknowledged) pdo_written_[index] = value;
}

// ---- sending ---------------------------------------------------------------------------------------

Effects DriveChannel::emit_frame(std::uint16_t word, std::int8_t mode, std::optional<std::int32_t> hold, Instant now,
                                 std::optional<std::pair<Object, std::uint32_t>> set) {
  Effects fx;
  const auto pdo = control_rpdo();
  if (!pdo) return fx;
  // The caller's values win in this order: word, mode, the one object in set, the hold target of a
  // cyclic mode; fill() supplies the rest. An entry nobody knows is sent as 0 and then counts as a
  // given value.
  const auto packed = pack_rpdo(*pdo, [&](const data::PdoMappingEntry& m, std::size_t) -> std::optional<std::uint32_t> {
    if (m.index == 0x6040 && m.sub_index == 0) return word;
    // Through uint8 first, so a negative mode keeps to its byte: -1 goes as 0xFF and not as
    // 0xFFFFFFFF.
    if (m.index == 0x6060 && m.sub_index == 0) return static_cast<std::uint8_t>(mode);
    if (set && set->first.index == m.index && set->first.sub == m.sub_index) return set->second;
    if (hold && m.sub_index == 0 && ((mode == 8 && m.index == 0x607A) || (mode == 9 && m.index == 0x60FF)))
      return static_cast<std::uint32_t>(*hold);
    return fill(m.index, m.sub_index, mode).value_or(0);
  });
  Frame f;
  f.cob_id = pdo->cob_id;
  f.data = packed.data;
  f.dlc = packed.dlc;
  std::string text = fmt::format("[SEND] RPDO 0x{:03X} node {}:", pdo->cob_id, node_);
  // Filled-in fields are recorded like those the caller chose. The drive received them all the
  // same, and the next frame repeats them through commanded_ so that a mapped value does not
  // change between frames. Token 0 marks them as belonging to no SDO request.
  for (const auto& field : packed.fields) {
    record(Path::Rpdo, field.index, field.sub, field.value, 0, now);
    text += fmt::format(" 0x{:04X}:{:02X}=0x{:X}", field.index, field.sub, field.value);
  }
  fx.requests.push_back(f);
  fx.log.push_back(std::move(text));
  return fx;
}

// Only queues; pump() does the sending. The token comes from the same counter as door_request(),
// so the two kinds of request never share one. A request for the front still goes behind waiting
// halts: before [Halt, A, B] it gives [Halt, new, A, B].
Token DriveChannel::queue_sdo(Effects& fx, bool write, Object o, std::uint32_t value, Origin from, Pending::Role role,
                              bool front, Instant now) {
  (void)fx;
  (void)now;
  Pending p;
  p.token = next_token_++;
  p.write = write;
  p.object = o;
  p.value = value;
  p.from = from;
  p.role = role;
  if (front) {
    // Halts go before every queued request, in the order they were made.
    auto at = std::find_if(queue_.begin(), queue_.end(), [](const Pending& q) {
      return q.role != Pending::Role::Halt && q.role != Pending::Role::HaltStateRead;
    });
    queue_.insert(at, p);
  } else {
    queue_.push_back(p);
  }
  return p.token;
}

// Only the head of the queue is examined, so a request waiting out a busy gateway also holds back
// those behind it and the order is kept. The fence keeps the lane empty for a while after a
// cancelled request.
bool DriveChannel::wants_lane(Instant now) const {
  if (in_flight_ || queue_.empty() || !link_.port_open || !link_.up) return false;
  if (fence_until_ && now < *fence_until_) return false;
  return !queue_.front().retry_at || now >= *queue_.front().retry_at;
}

// Sends at most one request, and only while the lane is open and nothing is in flight. On a shared
// port PortChannels opens the lane, for one node at a time.
Effects DriveChannel::pump(Instant now) {
  Effects fx;
  if (!lane_open_ || !wants_lane(now)) return fx;
  fence_until_.reset();
  Pending p = queue_.front();
  queue_.pop_front();
  p.retry_at.reset();
  p.sent_at = now;
  // Taken before record() raises the counter. For a read it is stored with the value and tells
  // which commands had already gone out when the value was asked for.
  p.seq_at_send = seq_;
  if (p.write) {
    // The value counts as commanded from the moment it leaves, not from its acknowledgement. If
    // the write fails, finish() takes it back, unless something newer has replaced it.
    record(Path::Sdo, p.object.index, p.object.sub, p.value, p.token, now);
    note_written(p.object.index, p.object.sub, p.value, false);
    if (p.role == Pending::Role::Halt && halt_) halt_->sdo_in_flight = true;
  }
  fx.requests.push_back(SdoRequest{p.token, p.write, p.object, p.value});
  fx.log.push_back(p.write ? fmt::format("[SEND] SDO 0x{:04X}:{:02X} <- 0x{:X} node {}", p.object.index, p.object.sub,
                                         p.value, node_)
                           : fmt::format("[SEND] SDO read 0x{:04X}:{:02X} node {}", p.object.index, p.object.sub, node_));
  in_flight_ = p;
  return fx;
}

Effects DriveChannel::send_nmt(NmtCommand c, Instant now) {
  Effects fx;
  record(Path::Nmt, 0, 0, static_cast<std::uint8_t>(c), 0, now);
  fx.requests.push_back(NmtFrame{c});
  fx.log.push_back(fmt::format("[SEND] NMT 0x{:02X} node {} ({})", static_cast<std::uint8_t>(c), node_, nmt_name(c)));
  // Stays outstanding until a NodeSeen shows the expected state or a boot-up. Except for Start, it
  // blocks control frames for that time.
  nmt_outstanding_ = c;
  // A node that resets gives up its motion and its commands, so there is nothing left to halt.
  if (c == NmtCommand::ResetNode && halt_) fx.append(end_halt(now, "Reset Node was sent"));
  return fx;
}

// Reports a refusal with token 0 and leaves the channel's state untouched; a caller that has
// already armed something must disarm it itself.
Effects DriveChannel::refuse(std::string why) {
  Effects fx;
  fx.log.push_back(fmt::format("[ERR] node {}: {}", node_, why));
  fx.events.push_back({EventKind::Refused, 0, std::move(why)});
  return fx;
}

// ---- halts -----------------------------------------------------------------------------------------

Effects DriveChannel::start_halt(Instant now, bool force_sdo) {
  Effects fx;
  // Evaluated before anything is sent, because emit_frame() fills commanded_. Without one of these
  // three sources the state bits would be 0, which tells the drive to switch its voltage off
  // instead of stopping under control.
  const bool known = report_ || commanded_.contains({0x6040, 0}) || read_.contains({0x6040, 0});
  // Starts from a fresh record, so retry times and failure flags of an earlier halt do not carry
  // over. The word comes from base_word(): after a commanded 0x000F it is 0x010F.
  halt_ = OwedHalt{};
  halt_->word = halt_word(base_word(now));
  halt_->sent_at = now;
  // With the port closed nothing can leave, but the halt stays owed. tell() sends it by SDO, with
  // the state read first, once the link is back and the gateway answers.
  if (!link_.port_open) {
    fx.events.push_back({EventKind::HaltOwed, 0, "the port is closed: the halt is owed until it opens again"});
    return fx;
  }
  const auto why = no_frames_why();
  if (!force_sdo && !why) {
    // The frame goes out in the present mode and, in a cyclic mode, with a target that stands
    // still. An RPDO is not acknowledged, so halt_watch_ starts a timer: if no report ends the
    // halt within halt_confirm, tick() repeats it by SDO.
    fx.append(emit_frame(halt_->word, mode_now(), hold_value(mode_now()), now));
    halt_watch_ = now;
    fx.log.push_back(fmt::format("[HALT] node {}: 0x{:04X} by RPDO", node_, halt_->word));
    return fx;
  }
  if (!known) halt_->read_state_first = true;
  fx.log.push_back(fmt::format("[HALT] node {}: by SDO ({})", node_, why.value_or("not taken by RPDO")));
  fx.append(halt_by_sdo(now));
  return fx;
}

// May be called repeatedly for one halt: it refreshes the flags, but queues nothing while a halt
// write or its state read is waiting or in flight. It stops the RPDO watch, since from here on the
// SDO answer decides.
Effects DriveChannel::halt_by_sdo(Instant now) {
  Effects fx;
  if (!halt_) return fx;
  halt_watch_.reset();
  halt_->by_sdo = true;
  halt_->failed = false;
  halt_->retry_at.reset();
  const bool queued = std::any_of(queue_.begin(), queue_.end(), [](const Pending& p) {
    return p.role == Pending::Role::Halt || p.role == Pending::Role::HaltStateRead;
  }) || (in_flight_ && (in_flight_->role == Pending::Role::Halt || in_flight_->role == Pending::Role::HaltStateRead));
  if (queued) return fx;
  const bool stopped = nmt_ == data::NodeState::Stopped || nmt_outstanding_ == NmtCommand::Stop;
  if (stopped && link_.port_open) {
    // A Stopped node answers no SDO; Pre-Operational lets the halt in and keeps its PDOs off.
    fx.append(send_nmt(NmtCommand::EnterPreOp, now));
    // Makes finish() send NMT Stop again after the halt is acknowledged, so the node ends up in
    // the state it was found in.
    halt_->back_to_stopped = true;
  }
  // Where the state is unknown or may have changed, the statusword is read first, and finish()
  // builds the halt word from it and queues the write.
  if (halt_->read_state_first) {
    queue_sdo(fx, false, kStatusword, 0, Origin::studio(), Pending::Role::HaltStateRead, true, now);
  } else {
    // The halt word is queued first. The hold target comes after it as a plain front request,
    // which queue_sdo() places behind the halt, so the drive is already halted when its target
    // changes.
    queue_sdo(fx, true, kControlword, halt_->word, Origin::studio(), Pending::Role::Halt, true, now);
    const auto mode = mode_now();
    if (const auto hold = hold_value(mode); hold && cyclic(mode))
      queue_sdo(fx, true, mode == 8 ? kTargetPosition : kTargetVelocity, static_cast<std::uint32_t>(*hold),
                Origin::studio(), Pending::Role::Plain, true, now);
  }
  return fx;
}

// Closes an owed halt for whatever reason the text gives: an acknowledgement, a fitting report, a
// newer command, a reset. Without an owed halt it does nothing and raises no event, so HaltTaken
// comes once per halt.
Effects DriveChannel::end_halt(Instant now, const std::string& by) {
  (void)now;
  Effects fx;
  if (!halt_) return fx;
  halt_.reset();
  halt_watch_.reset();
  fx.events.push_back({EventKind::HaltTaken, 0, by});
  fx.log.push_back(fmt::format("[HALT] node {}: halt ended: {}", node_, by));
  return fx;
}

// ---- intents -----------------------------------------------------------------------------------------

Effects DriveChannel::overtake(Origin from, Token keep) {
  // A user's command outranks a running program. All runs seen so far are marked as overtaken, and
  // queued plain writes that would still drive the motor are dropped, each with an event for its
  // token. If run 7 was the latest, take() now refuses run 7 and accepts run 8. Halts, reads and
  // the request in flight stay.
  Effects fx;
  if (!from.user()) return fx;
  overtaken_run_ = latest_run_;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->token != keep && it->write && it->role == Pending::Role::Plain && motion_object(it->object.index, it->object.sub)) {
      fx.events.push_back({EventKind::Overtaken, it->token,
                           fmt::format("0x{:04X}:{:02X} not written: a newer command came first", it->object.index,
                                       it->object.sub)});
      fx.log.push_back(fmt::format("[WARN] node {}: queued write of 0x{:04X}:{:02X} dropped for a newer command", node_,
                                   it->object.index, it->object.sub));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return fx;
}

Effects DriveChannel::enable(Origin from, Instant now) {
  Effects fx;
  // Needs a report; take() holds an Enable back until a statusword has been read.
  const auto ps = power_state(report_->statusword);
  if (ps == PowerState::Fault || ps == PowerState::FaultReaction) return refuse("the drive is in fault: reset it first");
  // From these states the drive needs two steps: 0x0006 now, and 0x010F from tell() once it
  // reports ready. From a higher state 0x010F goes directly.
  const bool from_off = ps == PowerState::SwitchOnDisabled || ps == PowerState::NotReady;
  const std::uint16_t word = from_off ? command_word(PowerCommand::Shutdown) : enable_word();
  // The step gives tell() something to continue and tick() a deadline to report if the drive never
  // gets there.
  step_ = Step{from_off ? Step::Want::Ready : Step::Want::Enabled, now + t_.state_wait, from};
  if (halt_) fx.append(end_halt(now, "a newer command"));
  const auto why = no_frames_why();
  if (!why) {
    fx.append(emit_frame(word, mode_now(), hold_value(mode_now()), now));
  } else if (from.source == Origin::Source::Calibration || from.source == Origin::Source::Sidebar) {
    // Without frames only calibration and the sidebar may enable by SDO. Other origins are
    // refused, and the step is cleared so that no timeout is announced for a command that never
    // left.
    queue_sdo(fx, true, kControlword, word, from, Pending::Role::Plain, false, now);
  } else {
    step_.reset();
    return refuse(fmt::format("not enabled: {}", *why));
  }
  return fx;
}

Effects DriveChannel::set_mode(std::int8_t mode, Origin from, Instant now) {
  Effects fx;
  // A moving or unhalted drive is halted before its mode changes, as a target valid in one mode
  // means something else in another.
  const bool halt_first = needs_halt() || (enabled_reported() && (base_word(now) & kHaltBit) == 0);
  const auto why = no_frames_why();
  if (!why) {
    std::uint16_t word = base_word(now);
    if (halt_first) {
      // Two frames in this order: halt in the old mode, then the new mode under the same halted
      // word. From mode 3 with 0x000F to mode 9 that is 0x010F in mode 3, then 0x010F in mode 9
      // with a target velocity of 0, if it is mapped.
      fx.append(start_halt(now, false));
      word = halt_->word;
    }
    fx.append(emit_frame(word, mode, (word & kHaltBit) ? hold_value(mode) : std::nullopt, now));
  } else {
    if (halt_first) fx.append(start_halt(now, true));
    queue_sdo(fx, true, kMode, static_cast<std::uint8_t>(mode), from, Pending::Role::Plain, false, now);
  }
  // Asked on both paths, because neither an RPDO nor a write's acknowledgement proves the mode is
  // active. The answer is kept as 0x6061, which running_mode() consults.
  queue_sdo(fx, false, kModeDisplay, 0, from, Pending::Role::ModeConfirm, false, now);
  return fx;
}

Effects DriveChannel::motion(const Motion& m, Origin from, Instant now) {
  // Motion is allowed only in the mode the drive runs in. A mode that was asked for but is not
  // shown yet leads to a refusal, not to a target read in the wrong mode.
  const auto run = running_mode();
  if (!run) return refuse("its mode of operation is not known yet");
  if (*run != m.mode) return refuse(fmt::format("the drive runs in mode {}, not {}", *run, m.mode));
  if (!report_ || power_state(report_->statusword) == PowerState::Fault) return refuse("the drive's state is not known");
  const auto why = no_frames_why();
  if (why) return refuse(fmt::format("not sent: {}", *why));
  Effects fx;
  if (halt_) fx.append(end_halt(now, "a newer command"));
  // Built without the halt bit: this is the word that releases the drive. With state bits 0x000F
  // and bits 0x0040, a start in mode 1 gives 0x004F and then 0x005F.
  std::uint16_t word = static_cast<std::uint16_t>(state_bits(now) | (m.bits & 0x0060));
  if (m.mode == 1 && m.kind == MotionKind::Start) {
    word |= kNewSetpoint;
    // Starts the handshake: tell() clears the new set-point bit once the drive acknowledges it,
    // and tick() halts the drive if that does not happen in time.
    setpoint_wait_ = now + t_.state_wait;
  }
  if (cyclic(m.mode)) {
    // Where the drive stands: the first set-point it follows is one step from there.
    const auto actual = m.mode == 8 ? (report_->position ? std::optional<std::int32_t>(*report_->position) : std::nullopt)
                                    : std::optional<std::int32_t>(report_->velocity.value_or(0));
    if (!actual) return refuse("the drive's actual position is not known");
    const auto target = m.mode == 8 ? kTargetPosition : kTargetVelocity;
    const auto pdo = control_rpdo();
    // If the target is mapped, the release and the target reach the drive in one frame, so it
    // never runs on an old target.
    if (pdo && maps(*pdo, target.index, 0)) {
      fx.append(emit_frame(word, m.mode, std::nullopt, now, std::pair{target, static_cast<std::uint32_t>(*actual)}));
    } else {
      // Otherwise the target must arrive first. It goes by SDO, and the releasing word waits in
      // after_hold_ until finish() sees the write acknowledged; if it fails, the word is dropped
      // and the halt stays.
      queue_sdo(fx, true, target, static_cast<std::uint32_t>(*actual), from, Pending::Role::CspHold, false, now);
      after_hold_ = {word, m.mode};
    }
    return fx;
  }
  fx.append(emit_frame(word, m.mode, std::nullopt, now));
  return fx;
}

// The entry for each intent. It settles who may command, makes sure the state is known where
// needed, carries the intent out and then lets pump() use the lane. The returned token is 0 when
// no SDO request stands for the intent, as with frames and refusals.
std::pair<Token, Effects> DriveChannel::take(const Intent& intent, Origin from, Instant now) {
  const bool program = from.source == Origin::Source::Program || from.source == Origin::Source::Calibration;
  if (program && from.run != 0) {
    // Runs are compared by number, so everything up to the overtaken run stays locked out and the
    // next higher number may command again. Run 0 stands for no run and is not checked.
    if (from.run <= overtaken_run_) return {0, refuse("a newer command took the drive from this run")};
    latest_run_ = std::max(latest_run_, from.run);
  }
  const bool is_read = std::holds_alternative<Read>(intent);
  const bool plain_write = std::holds_alternative<Write>(intent) &&
                           !motion_object(std::get<Write>(intent).object.index, std::get<Write>(intent).object.sub);
  // A halt is the one intent accepted with the port closed: start_halt() keeps it as owed.
  if (!link_.port_open && !std::holds_alternative<Halt>(intent)) return {0, refuse("the port is closed")};
  // A statusword first where nothing says which state the drive is in.
  const bool needs_state = std::holds_alternative<Enable>(intent) || std::holds_alternative<Motion>(intent) ||
                           std::holds_alternative<StreamBegin>(intent);
  // The intent is parked and a statusword read is queued; finish() calls take() again with it once
  // the answer has set report_. There is one slot, so a later intent of this kind replaces the one
  // parked before.
  if (needs_state && !report_) {
    Effects fx;
    deferred_ = std::pair{intent, from};
    const auto token = queue_sdo(fx, false, kStatusword, 0, from, Pending::Role::StateRead, false, now);
    fx.append(pump(now));
    fx.wake_at = next_wake();
    return {token, fx};
  }
  Effects fx;
  Token token = 0;
  // Reads and writes that do not touch motion leave a program's run alone; everything else from a
  // user overtakes it.
  if (!is_read && !plain_write) fx.append(overtake(from, 0));
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Enable>) {
          fx.append(enable(from, now));
        } else if constexpr (std::is_same_v<T, StateCommand>) {
          const auto word = command_word(i.command);
          const auto why = no_frames_why();
          if (halt_ && stopping(i.command)) fx.append(end_halt(now, "a newer command"));
          if (!why) {
            fx.append(emit_frame(word, mode_now(), hold_value(mode_now()), now));
          } else if (stopping(i.command)) {
            // Goes to the front because it stops the drive; waiting writes and reads can follow
            // it.
            token = queue_sdo(fx, true, kControlword, word, from, Pending::Role::Plain, true, now);
            fx.log.push_back(fmt::format("[SEND] node {}: 0x{:04X} by SDO ({})", node_, word, *why));
          } else {
            fx.append(refuse(fmt::format("not sent: {}", *why)));
          }
        } else if constexpr (std::is_same_v<T, SetMode>) {
          fx.append(set_mode(i.mode, from, now));
        } else if constexpr (std::is_same_v<T, Motion>) {
          fx.append(motion(i, from, now));
        } else if constexpr (std::is_same_v<T, SetTarget>) {
          // Sent under base_word(), which repeats the halt bit as it stands: a new target changes
          // a running drive at once but does not start a halted one.
          const auto pdo = control_rpdo();
          if (!no_frames_why() && pdo && maps(*pdo, i.object.index, 0))
            fx.append(emit_frame(base_word(now), mode_now(), std::nullopt, now, std::pair{i.object, i.raw}));
          else
            token = queue_sdo(fx, true, i.object, i.raw, from, Pending::Role::Plain, false, now);
        } else if constexpr (std::is_same_v<T, Halt>) {
          if (needs_halt()) fx.append(start_halt(now, false));
          else fx.log.push_back(fmt::format("[HALT] node {}: nothing set it going, nothing to halt", node_));
        } else if constexpr (std::is_same_v<T, Leave>) {
          // The word for handing the drive over: the one the caller found earlier, else the one
          // that holds the reported state, else 0.
          const auto word = i.found.value_or(report_ ? holding_word(report_->statusword) : 0);
          if (!no_frames_why())
            fx.append(emit_frame(word, mode_now(), hold_value(mode_now()), now));
          else
            token = queue_sdo(fx, true, kControlword, word, from, Pending::Role::Plain, true, now);
        } else if constexpr (std::is_same_v<T, Nmt>) {
          // Start takes nothing away from the drive and goes at once. The other commands can cut
          // off its PDO control while it moves, so they wait for the halt.
          if (i.command == NmtCommand::Start) {
            fx.append(send_nmt(i.command, now));
          } else if (needs_halt()) {
            nmt_waiting_ = i.command;
            fx.log.push_back(fmt::format("[HALT] node {}: NMT {} goes once the drive is halted", node_, nmt_name(i.command)));
            // An RPDO halt is not enough here. The waiting command is released when the halt's SDO
            // write is answered, so a halt sent by frame is repeated by SDO.
            if (!halt_ || !halt_->by_sdo) {
              if (!halt_) fx.append(start_halt(now, true));
              else fx.append(halt_by_sdo(now));
            }
          } else {
            fx.append(send_nmt(i.command, now));
          }
        } else if constexpr (std::is_same_v<T, Write>) {
          // Writing the mode object directly takes the same path as SetMode, so the halt before it
          // and the confirming read are not bypassed.
          if (i.object.index == 0x6060 && i.object.sub == 0) {
            fx.append(set_mode(static_cast<std::int8_t>(i.raw), from, now));
          } else {
            auto raw = i.raw;
            // A written word never starts motion either: it asks for operation enabled halted.
            if (i.object.index == 0x6040 && i.object.sub == 0 && (raw & kStateBits) == 0x000F) raw |= kHaltBit;
            token = queue_sdo(fx, true, i.object, raw, from, Pending::Role::Plain, false, now);
          }
        } else if constexpr (std::is_same_v<T, Read>) {
          token = queue_sdo(fx, false, i.object, 0, from, Pending::Role::Plain, false, now);
        } else if constexpr (std::is_same_v<T, StreamBegin>) {
          const auto run = running_mode();
          // An unknown running mode compares unequal to every mode and is refused as well; the
          // message then shows 0.
          if (!cyclic(i.mode) || run != i.mode) {
            fx.append(refuse(fmt::format("no stream: the drive runs in mode {}", run.value_or(0))));
            return;
          }
          if (!enabled_reported()) {
            fx.append(refuse("no stream: the drive is not in operation enabled"));
            return;
          }
          // A new number for each stream, so a StreamSent that still belongs to an earlier one is
          // ignored.
          ++generation_;
          stream_mode_ = i.mode;
          // The plan has to start where the drive is, or its first set-point would be a jump. If
          // the report lacks the value, it is read by SDO and finish() issues the plan.
          const auto actual = i.mode == 8 ? report_->position : report_->velocity;
          if (!actual) {
            token = queue_sdo(fx, false, i.mode == 8 ? kActualPosition : kActualVelocity, 0, from,
                              Pending::Role::StreamStartRead, false, now);
            return;
          }
          plan_start_ = *actual;
          fx.requests.push_back(StreamPlan{generation_, i.mode, *actual});
          // The stream starts halted with 0x010F. Only when tell() hears that frames have really
          // gone out does the word change to 0x000F.
          fx.requests.push_back(StreamWord{static_cast<std::uint16_t>(0x000F | kHaltBit), generation_});
          stream_armed_ = true;
        } else if constexpr (std::is_same_v<T, StreamEnd>) {
          if (!stream_mode_) return;
          // Both paths get the halt: the stream's own frames through StreamWord and the drive
          // through start_halt(). Without a stream there is nothing to end.
          const auto word = halt_word(base_word(now));
          fx.requests.push_back(StreamWord{word, generation_});
          stream_mode_.reset();
          stream_armed_ = false;
          fx.append(start_halt(now, false));
        }
      },
      intent);
  fx.append(pump(now));
  fx.wake_at = next_wake();
  return {token, fx};
}

// ---- told ----------------------------------------------------------------------------------------------

// ---- the door's requests ----------------------------------------------------------------------

namespace {
// Requests kept in flight or given up at most this many, and this long: the gateway answers or
// gives up well within it, and the oldest would only be a stray's match.
constexpr std::size_t kDoorKept = 256;
}  // namespace

void DriveChannel::prune_door(Instant now) {
  // Both queues are ordered by time, so looking at the front is enough. A request moved to
  // given_up_ gets a new time and so a second full period: with a watchdog of 2 s it waits up to 4
  // s, then can match a late answer for another 4 s.
  const auto keep_for = t_.lane_watchdog * 2;
  // A request unanswered that long was given up by its caller without saying so.
  while (!door_.empty() && (now - door_.front().at > keep_for || door_.size() > kDoorKept)) {
    given_up_.push_back(door_.front());
    given_up_.back().at = now;
    door_.pop_front();
  }
  while (!given_up_.empty() && (now - given_up_.front().at > keep_for || given_up_.size() > kDoorKept))
    given_up_.pop_front();
}

// Only notes a request that the caller sends itself, so that door_answer() can later tell whose
// answer arrives.
Token DriveChannel::door_request(bool write, Object o, std::uint32_t value, Instant now) {
  prune_door(now);
  const auto token = next_token_++;
  door_.push_back({token, write, o, value, now});
  return token;
}

// Matches an answer by its object. Waiting requests come first and give Bound::Current, those
// given up come next and give Bound::Late; with no match the default DoorAnswer is returned. The
// request is removed, so each one is answered once.
DriveChannel::DoorAnswer DriveChannel::door_answer(std::uint16_t index, std::uint8_t sub, Instant now,
                                                   bool busy_refusal) {
  prune_door(now);
  Instant asked_at{};
  const auto take = [&](std::deque<DoorRequest>& from, Bound bound) -> std::optional<DoorAnswer> {
    const auto same = [&](const DoorRequest& d) { return d.object.index == index && d.object.sub == sub; };
    auto it = std::find_if(from.begin(), from.end(), same);
    // A busy refusal concerns the request sent last, so the newest match is taken instead of the
    // oldest. base() points one past the element found from behind, hence the - 1.
    if (busy_refusal && it != from.end()) it = std::find_if(from.rbegin(), from.rend(), same).base() - 1;
    if (it == from.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    const DoorAnswer out{bound, it->token, it->write, it->value};
    asked_at = it->at;
    from.erase(it);
    return out;
  };
  if (auto a = take(door_, Bound::Current)) {
    // The gateway serves a node's requests one at a time, in order, and refuses a second at once:
    // a request sent before the one answered got no answer and never will (it went into a silence).
    // Left waiting, it would take the answer of the next request of its object.
    if (!busy_refusal)
      while (!door_.empty() && door_.front().at < asked_at) {
        given_up_.push_back(door_.front());
        given_up_.back().at = now;
        door_.pop_front();
      }
    return *a;
  }
  if (auto a = take(given_up_, Bound::Late)) return *a;
  return {};
}

// Gives up the waiting requests of one index, at all its sub-indices, or all of them when no index
// is given. They stay known for a while, so a late answer is recognised and not taken for a stray.
void DriveChannel::door_give_up(Instant now, std::optional<std::uint16_t> index) {
  std::erase_if(door_, [&](DoorRequest& d) {
    if (index && d.object.index != *index) return false;
    d.at = now;
    given_up_.push_back(d);
    return true;
  });
  prune_door(now);
}

void DriveChannel::door_give_up_request(Token token, Instant now) {
  const auto it = std::find_if(door_.begin(), door_.end(), [&](const DoorRequest& d) { return d.token == token; });
  if (it == door_.end()) return;
  auto d = *it;
  door_.erase(it);
  d.at = now;
  given_up_.push_back(d);
  prune_door(now);
}

// Token 0 stands for no request. The limit here is one lane_watchdog, half of what prune_door()
// allows, so a request can stop being waited for while it is still held for matching.
bool DriveChannel::door_waits(Token token, Instant now) const {
  return token != 0 && std::any_of(door_.begin(), door_.end(), [&](const DoorRequest& d) {
           return d.token == token && now - d.at < t_.lane_watchdog;
         });
}

// An SDO answer names only its object, not a request. With at most one request in flight,
// comparing index and sub-index is enough to find the token.
std::optional<Token> DriveChannel::bind(std::uint16_t index, std::uint8_t sub) const {
  if (!in_flight_ || in_flight_->object.index != index || in_flight_->object.sub != sub) return std::nullopt;
  return in_flight_->token;
}

Effects DriveChannel::answer(std::uint16_t index, std::uint8_t sub, std::uint8_t status, std::uint32_t value, Instant now) {
  const auto token = bind(index, sub);
  if (!token) {
    Effects fx;
    fx.log.push_back(fmt::format("[WARN] node {}: stray SDO answer 0x{:04X}:{:02X} (status {}, 0x{:08X}) taken by no request",
                                 node_, index, sub, status, value));
    fx.events.push_back({EventKind::Stray, 0, fmt::format("0x{:04X}:{:02X}", index, sub), value});
    return fx;
  }
  return tell(Answer{*token, status, value}, now);
}

// The request has already left in_flight_ when this runs. Status 0 is success, 2 is an abort with
// its code in value, and anything else means no answer; the watchdog and a lost link pass 1.
Effects DriveChannel::finish(Pending p, std::uint8_t status, std::uint32_t value, Instant now) {
  Effects fx;
  if (status == 2 && value == kGatewayBusy && p.busy_tries < t_.busy_retries) {
    // The same request, with its token and role, returns to the head of the queue. The caller
    // hears nothing yet; only after the last allowed try does the abort count as a failure.
    ++p.busy_tries;
    p.retry_at = now + t_.busy_backoff;
    queue_.push_front(p);
    return fx;
  }
  const bool ok = status == 0;
  const auto detail = ok ? std::string() : status == 2 ? fmt::format("abort 0x{:08X}", value) : std::string("no answer");
  using Role = Pending::Role;
  switch (p.role) {
    case Role::Plain:
      if (p.write) {
        if (ok) {
          note_written(p.object.index, p.object.sub, p.value, true);
        } else if (const auto c = commanded_.find({p.object.index, p.object.sub});
                   c != commanded_.end() && c->second.value == p.value) {
          commanded_.erase(c);  // refused: frames carry the drive's own value again
        }
      } else if (ok) {
        read_[{p.object.index, p.object.sub}] = {value, p.seq_at_send};
      }
      fx.events.push_back({ok ? EventKind::Answered : EventKind::Failed, p.token, detail, value});
      break;
    case Role::ModeConfirm:
      if (ok) read_[{0x6061, 0}] = {value, p.seq_at_send};
      fx.events.push_back({ok ? EventKind::Answered : EventKind::Failed, p.token, detail, value});
      break;
    case Role::StateRead:
      if (ok) {
        // Only the statusword is known from this read; position, velocity and mode stay empty
        // until a real report arrives.
        report_ = Report{static_cast<std::uint16_t>(value), {}, {}, {}};
        report_at_ = now;
      }
      // Emptied before take() runs, so that the intent is carried out once and the slot is free
      // again.
      if (auto d = std::exchange(deferred_, std::nullopt)) {
        if (!ok) {
          fx.append(refuse("its statusword could not be read: " + detail));
        } else {
          auto [tok, more] = take(d->first, d->second, now);
          (void)tok;
          fx.append(std::move(more));
        }
      }
      break;
    case Role::HaltStateRead:
      if (!halt_) break;
      // A state that cannot be read leaves the bare halt bit: it stops the drive, switched off.
      halt_->word = ok ? static_cast<std::uint16_t>(holding_word(static_cast<std::uint16_t>(value)) | kHaltBit) : kHaltBit;
      halt_->read_state_first = false;
      if (ok && power_state(static_cast<std::uint16_t>(value)) != PowerState::OperationEnabled) {
        report_ = Report{static_cast<std::uint16_t>(value), {}, {}, {}};
      }
      queue_sdo(fx, true, kControlword, halt_->word, Origin::studio(), Role::Halt, true, now);
      break;
    case Role::Halt:
      // The halt may have been ended by a report or a newer command while its write was under way;
      // its answer then changes nothing.
      if (!halt_) break;
      halt_->sdo_in_flight = false;
      if (ok) {
        // Both are copied first, because end_halt() destroys the record they come from.
        const bool restop = halt_->back_to_stopped;
        const auto word = halt_->word;
        fx.append(end_halt(now, "its SDO write was acknowledged"));
        if (restop) fx.append(send_nmt(NmtCommand::Stop, now));
        // A synchronous control RPDO applies a frame the drive took before at the next SYNC: the
        // halt stands behind it on the same path. Never before a Reset Node waiting.
        const auto pdo = control_rpdo();
        if (!restop && pdo && pdo->transmission_type <= 240 && nmt_waiting_ != NmtCommand::ResetNode &&
            nmt_ == data::NodeState::Operational && link_.gateway_answers)
          fx.append(emit_frame(word, mode_now(), hold_value(mode_now()), now));
      } else {
        // The halt stays owed. tick() tries again after halt_retry, and clearing by_sdo also lets
        // tell() resend it when a lost link comes back.
        halt_->failed = true;
        halt_->by_sdo = false;
        halt_->read_state_first = true;  // its state may have changed by the next try
        halt_->retry_at = now + t_.halt_retry;
        fx.events.push_back({EventKind::HaltOwed, p.token, "could not be halted: " + detail, value});
        fx.log.push_back(fmt::format("[ERR] Drive {} could not be halted: SDO 0x6040:00 not confirmed ({})", node_, detail));
      }
      // The waiting NMT command goes whether the halt succeeded or not, so a drive that does not
      // answer cannot hold it up for good.
      if (nmt_waiting_) {
        const auto c = *std::exchange(nmt_waiting_, std::nullopt);
        fx.append(send_nmt(c, now));
      }
      break;
    case Role::CspHold:
      // Only now is the halt released: the drive has confirmed that its target equals its actual
      // value.
      if (ok && after_hold_) {
        const auto [word, mode] = *std::exchange(after_hold_, std::nullopt);
        fx.append(emit_frame(word, mode, std::nullopt, now));
      } else {
        after_hold_.reset();
        fx.append(refuse("the hold at the actual position was not taken (" + detail + "): the halt stays"));
      }
      break;
    case Role::StreamStartRead:
      // The stream may have been ended or the drive rebooted while the read was under way;
      // stream_mode_ is empty then and no plan goes out.
      if (!ok || !stream_mode_) {
        fx.append(refuse("no stream: its start could not be read (" + detail + ")"));
        stream_mode_.reset();
        break;
      }
      plan_start_ = static_cast<std::int32_t>(value);
      fx.requests.push_back(StreamPlan{generation_, *stream_mode_, plan_start_});
      fx.requests.push_back(StreamWord{static_cast<std::uint16_t>(0x000F | kHaltBit), generation_});
      stream_armed_ = true;
      break;
  }
  return fx;
}

// The entry for everything the channel hears. Each kind updates what it knows and may add
// follow-up requests; afterwards pump() uses the lane if the event has freed it.
Effects DriveChannel::tell(const Told& told, Instant now) {
  Effects fx;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Answer>) {
          if (!in_flight_ || in_flight_->token != t.token) {
            fx.log.push_back(fmt::format("[WARN] node {}: stray answer for token {} taken by no request", node_, t.token));
            fx.events.push_back({EventKind::Stray, t.token, "stray", t.value});
            return;
          }
          // The lane is freed before finish(), so that whatever finish() queues can leave in the
          // same call.
          auto p = *std::exchange(in_flight_, std::nullopt);
          fx.append(finish(std::move(p), t.status, t.value, now));
        } else if constexpr (std::is_same_v<T, Report>) {
          const auto pos = t.position;
          // Tracks how long the position has stayed exactly the same. A change restarts both the
          // clock and the count of reports.
          if (!still_at_ || pos != still_at_) {
            still_at_ = pos;
            still_since_ = now;
            still_reports_ = 0;
          }
          ++still_reports_;
          report_ = t;
          report_at_ = now;
          const auto ps = power_state(t.statusword);
          // With a velocity in the report, 0 means standing. Without one, the position must be
          // unchanged for t_.standing and over kStandingReports reports, so neither a pause
          // between reports nor a quick burst of them is enough.
          const bool standing = (t.velocity && *t.velocity == 0) ||
                                (!t.velocity && pos && now - still_since_ >= t_.standing && still_reports_ >= kStandingReports);
          // The report must be later than the halt; one of the same instant may still describe the
          // drive before it. A drive that is not enabled needs no further halt.
          if (halt_ && now > halt_->sent_at && (ps != PowerState::OperationEnabled || standing))
            fx.append(end_halt(now, ps != PowerState::OperationEnabled ? "the drive reports it is not enabled"
                                                                     : "the drive reports it stands"));
          if (step_) {
            // Second half of enable(). A drive that went straight to switched on is accepted too,
            // and the deadline starts afresh for the remaining step.
            if (step_->want == Step::Want::Ready && (ps == PowerState::ReadyToSwitchOn || ps == PowerState::SwitchedOn)) {
              const std::uint16_t word = enable_word();
              step_->want = Step::Want::Enabled;
              step_->deadline = now + t_.state_wait;
              if (!no_frames_why())
                fx.append(emit_frame(word, mode_now(), hold_value(mode_now()), now));
              else
                queue_sdo(fx, true, kControlword, word, step_->from, Pending::Role::Plain, false, now);
            } else if (step_->want == Step::Want::Enabled && ps == PowerState::OperationEnabled) {
              step_.reset();
              fx.events.push_back({EventKind::Answered, 0, "operation enabled"});
            }
          }
          // The drive has taken the set-point, so the new set-point bit is withdrawn. The drive
          // reacts to its rising edge, and without this frame the next start would show no edge.
          if (setpoint_wait_ && (t.statusword & kSetpointAck)) {
            setpoint_wait_.reset();
            if (!no_frames_why())
              fx.append(emit_frame(static_cast<std::uint16_t>(base_word(now) & ~kNewSetpoint), mode_now(), std::nullopt, now));
          }
        } else if constexpr (std::is_same_v<T, NodeSeen>) {
          nmt_ = t.state;
          if (nmt_outstanding_) {
            // Both resets are expected to end in Pre-Operational. A boot-up clears every
            // outstanding command, whatever state comes with it.
            const auto want = *nmt_outstanding_ == NmtCommand::Start      ? data::NodeState::Operational
                              : *nmt_outstanding_ == NmtCommand::Stop     ? data::NodeState::Stopped
                              : *nmt_outstanding_ == NmtCommand::EnterPreOp ? data::NodeState::PreOperational
                                                                            : data::NodeState::PreOperational;
            if (t.state == want || t.boot_up) nmt_outstanding_.reset();
          }
          if (t.boot_up) {
            // The drive starts from its own values: nothing commanded or read before holds.
            commanded_.clear();
            read_.clear();
            pdo_written_.clear();
            report_.reset();
            driven_ = false;
            step_.reset();
            setpoint_wait_.reset();
            stream_mode_.reset();
            stream_armed_ = false;
            if (halt_) fx.append(end_halt(now, "the drive booted"));
          }
        } else if constexpr (std::is_same_v<T, Link>) {
          const bool was_sending = link_.port_open && link_.up;
          const bool was_heard = was_sending && link_.gateway_answers;
          link_ = t;
          const bool sending = t.port_open && t.up;
          if (!t.gateway_answers || !sending) report_.reset();  // what it reported is not current
          // The request in flight can no longer be answered. It is cancelled and the lane fenced,
          // so that a late answer does not meet a new request for the same object.
          if (was_sending && !sending && in_flight_) {
            auto p = *std::exchange(in_flight_, std::nullopt);
            fx.requests.push_back(CancelSdo{p.token});
            fence_until_ = now + t_.fence;
            fx.log.push_back(fmt::format("[WARN] node {}: SDO 0x{:04X}:{:02X} given up: the link is down", node_,
                                         p.object.index, p.object.sub));
            // A lost halt does not pass through finish(), which would count it as failed at the
            // drive and release a waiting NMT command. It stays owed, and its state is read again
            // first, as the drive may have changed meanwhile.
            if (p.role == Pending::Role::Halt || p.role == Pending::Role::HaltStateRead) {
              if (halt_) {
                halt_->by_sdo = false;
                halt_->sdo_in_flight = false;
                halt_->failed = true;
                halt_->read_state_first = true;
              }
              fx.events.push_back({EventKind::HaltOwed, p.token, "the link is down: the halt is owed"});
            } else {
              fx.append(finish(std::move(p), 1, 0, now));
            }
          }
          // Acts on the change from not heard to heard only. Clearing by_sdo when the link was
          // lost is what lets a halt sent earlier by SDO pass this check.
          if (sending && t.gateway_answers && !was_heard && halt_ && !halt_->by_sdo) {
            // Back: the owed halt goes again, from the state the drive reports now.
            halt_->read_state_first = true;
            fx.append(halt_by_sdo(now));
          }
        } else if constexpr (std::is_same_v<T, Layout>) {
          pdos_ = t.held;
          defaults_ = t.defaults;
        } else if constexpr (std::is_same_v<T, StreamSent>) {
          // Counts only for the present stream, once, and only if at least one frame left: until
          // then the drive has no streamed target to follow.
          if (!stream_armed_ || t.generation != generation_ || t.frames == 0 || !stream_mode_) return;
          stream_armed_ = false;
          const std::uint16_t word = 0x000F;
          fx.requests.push_back(StreamWord{word, generation_});
          const auto target = *stream_mode_ == 8 ? kTargetPosition : kTargetVelocity;
          // The control frame carries the plan's starting value, so it does not contradict the
          // first streamed set-points when it releases the halt.
          if (!no_frames_why())
            fx.append(emit_frame(word, *stream_mode_, std::nullopt, now,
                                 std::pair{target, static_cast<std::uint32_t>(plan_start_)}));
        }
      },
      told);
  fx.append(pump(now));
  fx.wake_at = next_wake();
  return fx;
}

// The earliest moment at which tick() has something to do, empty if nothing is pending. A time
// already past is returned unchanged and means at once.
std::optional<Instant> DriveChannel::next_wake() const {
  std::optional<Instant> w;
  const auto at = [&w](std::optional<Instant> t) {
    if (t && (!w || *t < *w)) w = t;
  };
  if (in_flight_) at(in_flight_->sent_at + t_.lane_watchdog);
  if (!queue_.empty()) at(queue_.front().retry_at);
  at(fence_until_);
  if (halt_watch_) at(*halt_watch_ + t_.halt_confirm);
  if (halt_) at(halt_->retry_at);
  if (step_) at(step_->deadline);
  at(setpoint_wait_);
  return w;
}

// Handles whatever has run out of time. The lane comes first, so a halt whose answer never came is
// marked as failed and given its retry time before the retry check below sees it.
Effects DriveChannel::tick(Instant now) {
  Effects fx;
  if (in_flight_ && now - in_flight_->sent_at >= t_.lane_watchdog) {
    auto p = *std::exchange(in_flight_, std::nullopt);
    fx.requests.push_back(CancelSdo{p.token});
    // For this time no request is sent. An answer arriving late is then a stray and cannot be
    // bound to the next request, which might name the same object.
    fence_until_ = now + t_.fence;
    fx.log.push_back(fmt::format("[WARN] node {}: SDO 0x{:04X}:{:02X} given up: no answer", node_, p.object.index,
                                 p.object.sub));
    fx.append(finish(std::move(p), 1, 0, now));
  }
  // Set only by a halt sent as a frame. end_halt() and halt_by_sdo() clear it, so reaching this
  // point means no report has shown the frame taking effect.
  if (halt_watch_ && now - *halt_watch_ >= t_.halt_confirm && halt_) {
    fx.log.push_back(fmt::format("[HALT] node {}: RPDO halt not seen taken, sent again by SDO", node_));
    fx.append(halt_by_sdo(now));
  }
  if (halt_ && halt_->failed && halt_->retry_at && now >= *halt_->retry_at && link_.port_open && link_.up &&
      link_.gateway_answers)
    fx.append(halt_by_sdo(now));
  if (step_ && now >= step_->deadline) {
    const auto want = step_->want == Step::Want::Ready ? "ready to switch on" : "operation enabled";
    step_.reset();
    fx.events.push_back({EventKind::StepTimedOut, 0, fmt::format("drive {} did not reach {}", node_, want)});
    fx.log.push_back(fmt::format("[ERR] Drive {} did not reach {}", node_, want));
  }
  if (setpoint_wait_ && now >= *setpoint_wait_) {
    setpoint_wait_.reset();
    fx.events.push_back({EventKind::SetpointNotTaken, 0, fmt::format("drive {} did not take the set-point", node_)});
    fx.log.push_back(fmt::format("[ERR] Drive {} did not take the set-point", node_));
    // Whether the drive took the target is uncertain, so it is halted: it might still start on it
    // late.
    if (needs_halt() || driven_) fx.append(start_halt(now, false));
  }
  fx.append(pump(now));
  fx.wake_at = next_wake();
  return fx;
}

// ---- the port ------------------------------------------------------------------------------------------

DriveChannel& PortChannels::node(std::uint8_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    it = nodes_.emplace(id, DriveChannel(port_, id, times_)).first;
    // New channels begin with a closed lane. They may queue and send frames, but an SDO leaves
    // only when grant() opens the lane.
    it->second.open_lane(false);
  }
  return it->second;
}

// Gives the port's single SDO lane to one node. As long as a channel is busy nobody gets it, so
// there is never more than one request on the gateway per port.
Effects PortChannels::grant(Instant now) {
  Effects fx;
  for (auto& [id, ch] : nodes_)
    if (ch.busy()) return fx;
  // Round robin from the node after the last one granted.
  std::vector<DriveChannel*> order;
  // With nodes 1, 3 and 5 and 3 served last, the order is 5, 1, 3. The last one comes at the end,
  // so a node with a long queue cannot shut out the others.
  for (auto it = nodes_.upper_bound(last_granted_); it != nodes_.end(); ++it) order.push_back(&it->second);
  for (auto it = nodes_.begin(); it != nodes_.end() && it->first <= last_granted_; ++it) order.push_back(&it->second);
  for (auto* ch : order) {
    if (!ch->wants_lane(now)) continue;
    // The lane is open only during this tick(), whose pump() sends the request. It is closed again
    // before another channel runs.
    ch->open_lane(true);
    fx.append(ch->tick(now));
    ch->open_lane(false);
    last_granted_ = ch->node();
    break;
  }
  return fx;
}

Effects PortChannels::route(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t status,
                            std::uint32_t value, Instant now) {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    Effects fx;
    fx.log.push_back(fmt::format("[WARN] node {}: stray SDO answer 0x{:04X}:{:02X} taken by no request", node, index, sub));
    fx.events.push_back({EventKind::Stray, 0, fmt::format("0x{:04X}:{:02X}", index, sub), value});
    return fx;
  }
  // The answer ends the request and frees the lane, so grant() follows at once and the next node
  // need not wait for a timer.
  auto fx = it->second.answer(index, sub, status, value, now);
  fx.append(grant(now));
  return fx;
}

// Halts each drive that was set going and has no halt owed yet; one already owed is not started
// again, which would reset its progress. Frames leave at once for all nodes, while SDO halts queue
// and grant() sends them one at a time.
Effects PortChannels::halt_driven(HaltReason why, Instant now) {
  Effects fx;
  for (auto& [id, ch] : nodes_)
    if (ch.needs_halt() && !ch.view().halt_owed) fx.append(ch.take(channel::Halt{why}, Origin::studio(), now).second);
  fx.append(grant(now));
  return fx;
}

}  // namespace drive::channel
