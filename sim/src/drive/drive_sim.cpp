/*
 * Simulates a CANopen drive node: an object dictionary built from an EDS file and the
 * configuration, with LSS, NMT, SDO, PDO, SYNC, heartbeat and emergency behaviour around it and a
 * motion model underneath. Time enters through on_frame and step, which bring the model up to the
 * given moment with advance and append what the node sends to the caller's vector. Writes by SDO
 * and RPDO meet in put, record and after_write, so both have the same side effects. PDO parameters
 * are kept twice, in the dictionary and in a resolved copy that put and load_defaults refresh.
 * Nothing here locks; DriveRunner holds its mutex around its calls.
 */
#include "sim/drive_sim.hpp"
#include "sim/drive_probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "eds/model.hpp"
#include "orv_common/paths.hpp"
#include "sim/vcan.hpp"

namespace sim::drive {
namespace {

using data::AccessType;
using data::DataType;
namespace ab = abort_code;

// Caps how far one integration step reaches: a gap of 2.5 ms is run by advance as 1, 1 and 0.5 ms.
constexpr double kMaxSubstep = 0.001;  // seconds per motion substep

// The mask drops the flag bits of a COB-ID, so callers can pass the dictionary value as it is:
// 0x40000181 becomes 0x181. Cutting the data at 8 bytes keeps it within a classic frame, which the
// unchecked dereference relies on.
CanFrame make_frame(std::uint32_t id, std::span<const std::uint8_t> data) {
  return *CanFrame::classic(id & 0x7FF, data.first(std::min<std::size_t>(data.size(), 8)));
}

std::size_t type_size(DataType t) {
  const auto s = t.size();
  return s == 0 ? 0 : s;
}

// Lowest byte first, and high bytes that do not fit are dropped: 0x1234 with n of 1 gives 34. An n
// of 0 gives an empty buffer.
Bytes le_bytes(std::uint32_t v, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// Short input is zero-extended and bytes after the fourth are ignored. The sign is not restored:
// an INTEGER8 of -1 reads as 255 here, which is why get_signed exists.
std::uint32_t le_value(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

// A default text as the EDS writes it: numbers (with $NODEID, a leading minus) or a string.
Bytes default_bytes(const eds::EdsObject& o, DataType type, std::uint8_t node) {
  const std::string& t = o.default_value;
  if (!type.is_scalar()) return Bytes(t.begin(), t.end());
  std::uint32_t v = 0;
  if (!t.empty() && t.front() == '-') {
    // Negated in 64 bits and then cut to 32, so "-5" becomes 0xFFFFFFFB and le_bytes leaves FB for
    // a one-byte type. Text that does not parse counts as 0.
    v = static_cast<std::uint32_t>(-static_cast<std::int64_t>(eds::parse_eds_int(t.substr(1)).value_or(0)));
  } else if (type == DataType::REAL32) {
    float f = std::strtof(t.c_str(), nullptr);
    // The dictionary holds the bit pattern of the float, not its rounded value: 1.0 is 0x3F800000,
    // stored as 00 00 80 3F.
    std::memcpy(&v, &f, 4);
  } else {
    v = eds::eval_node_id_expr(t, node);
  }
  return le_bytes(v, type_size(type));
}

bool readable(AccessType a) { return a != AccessType::Wo; }
// Asked for SDO downloads and also for RPDO mapping, since an RPDO writes into the object it maps.
bool writable(AccessType a) { return a == AccessType::Rw || a == AccessType::Wo || a == AccessType::Rww || a == AccessType::Rwr; }

// Four PDOs in each direction. A mapping record lies 0x200 above its communication record, 0x1400
// with 0x1600 and 0x1801 with 0x1A01, and check_pdo_write steps between the two by that offset.
bool is_rpdo_comm(std::uint16_t i) { return i >= 0x1400 && i <= 0x1403; }
bool is_tpdo_comm(std::uint16_t i) { return i >= 0x1800 && i <= 0x1803; }
bool is_mapping(std::uint16_t i) { return (i >= 0x1600 && i <= 0x1603) || (i >= 0x1A00 && i <= 0x1A03); }

}  // namespace

// Builds parallel vectors in which one position means the same object throughout; the map's order
// leaves the keys sorted. The value slots start with size 0 and get their content when
// load_defaults assigns each object's initial bytes.
DriveSim::Dictionary::Dictionary(std::map<Key, Object> objects) {
  keys_.reserve(objects.size());
  slots_.reserve(objects.size());
  objects_.reserve(objects.size());
  for (auto& [k, o] : objects) {
    keys_.push_back(k);
    slots_.push_back({o.type, static_cast<std::uint8_t>(o.type.size()), 0, {}});
    objects_.push_back(std::move(o));
  }
  long_.resize(keys_.size());
}

// Short values live inside the slot; longer ones go to the side buffer at the same position, with
// kLong as the size to mark it. Going back to a short value empties the side buffer, so no stale
// text stays behind.
void DriveSim::Dictionary::assign(Pos p, std::span<const std::uint8_t> bytes) {
  Slot& s = slots_[p];
  if (bytes.size() <= s.bytes.size()) {
    s.size = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
    long_[p].clear();
  } else {
    s.size = kLong;
    long_[p].assign(bytes.begin(), bytes.end());
  }
}

orv_common::Result<DriveSim> DriveSim::create(const Config& config) {
  std::filesystem::path path;
  if (config.eds) {
    path = *config.eds;
  } else {
    // With no resource directory the path is relative and depends on the working directory. A file
    // that is not there comes back as the parser's error instead of a drive.
    auto res = orv_common::paths::resource_dir();
    path = res ? *res / "CiA402.eds" : std::filesystem::path("res/CiA402.eds");
  }
  auto parsed = eds::parse_eds(path);
  if (!parsed) return std::unexpected(parsed.error());
  return DriveSim(*parsed, config);
}

// Everything is edited in the map first and moved into od_ once. Order decides who wins: the file,
// then fillers for what it lacks, then the configured overrides. Edits go into the initial bytes,
// because load_defaults copies those into the live values at the end and again at each reset.
DriveSim::DriveSim(const eds::EdsFile& file, const Config& config) : config_(config) {
  std::map<Key, Object> od;
  for (const auto& [k, o] : file.objects) {
    // Index 0 names no object; mapped_fields and apply_rpdo also pass over mapping entries that
    // point to it.
    if (o.index == 0) continue;
    // A record's header without a type of its own carries no value.
    if (o.sub_index == 0 && o.data_type_code == 0 && o.sub_number.value_or(0) > 0) continue;
    Object obj;
    obj.type = eds::data_type_from_code(o.data_type_code);
    obj.access = eds::access_from_code(o.access_code);
    obj.mappable = o.pdo_mapping;
    obj.initial = default_bytes(o, obj.type, config.node_id);
    // The expression is kept beside its result because set_node_id has to evaluate it again:
    // $NODEID+0x180 is 0x185 for node 5 but 0x187 for node 7.
    if (o.default_value.find("$NODEID") != std::string::npos) obj.node_expr = o.default_value;
    od[key(o.index, o.sub_index)] = std::move(obj);
  }
  // Objects the motion model needs, for files that lack them.
  auto ensure = [&](std::uint16_t index, DataType type, AccessType access, bool mappable, std::uint32_t init) {
    // An object the file has keeps its own type, access and default; the values listed below apply
    // to missing ones.
    if (od.contains(key(index, 0))) return;
    od[key(index, 0)] = Object{type, access, mappable, le_bytes(init, type_size(type)), {}};
  };
  ensure(0x1001, DataType::UNSIGNED8, AccessType::Ro, false, 0);
  if (config.cia402) {
  ensure(0x6040, DataType::UNSIGNED16, AccessType::Rww, true, 0);
  ensure(0x6041, DataType::UNSIGNED16, AccessType::Ro, true, 0);
  ensure(0x603F, DataType::UNSIGNED16, AccessType::Ro, true, 0);
  ensure(0x6060, DataType::INTEGER8, AccessType::Rw, true, 0);
  ensure(0x6061, DataType::INTEGER8, AccessType::Ro, true, 0);
  // If neither the configuration nor the file brings this object, its lookup yields kNone, and
  // put_at ignores a write to that.
  if (config.demand_value) ensure(0x6062, DataType::INTEGER32, AccessType::Ro, true, 0);
  ensure(0x6064, DataType::INTEGER32, AccessType::Ro, true, 0);
  ensure(0x6065, DataType::UNSIGNED32, AccessType::Rw, false, 10000);
  ensure(0x6067, DataType::UNSIGNED32, AccessType::Rw, false, 10);
  ensure(0x606C, DataType::INTEGER32, AccessType::Ro, true, 0);
  ensure(0x607A, DataType::INTEGER32, AccessType::Rw, true, 0);
  ensure(0x60F4, DataType::INTEGER32, AccessType::Ro, true, 0);
  ensure(0x60FF, DataType::INTEGER32, AccessType::Rw, true, 0);
  }
  if (config.tpdo_period_ms) {
    for (std::uint16_t comm = 0x1800; comm <= 0x1803; ++comm) {
      auto timer = od.find(key(comm, 5));
      // A TPDO whose file default has no event timer stays without one; the configured period
      // replaces non-zero timers alone.
      if (timer == od.end() || le_value(timer->second.initial) == 0) continue;
      // The inhibit time is zeroed along with the new period, since it could hold timed frames
      // back: an inhibit of 100 units is 10 ms and would stretch a 1 ms period to that.
      timer->second.initial = le_bytes(*config.tpdo_period_ms, timer->second.initial.size());
      if (auto inhibit = od.find(key(comm, 3)); inhibit != od.end())
        inhibit->second.initial = le_bytes(0, inhibit->second.initial.size());
    }
  }
  // Has to come before the LSS setup further down, which takes its address from these four values.
  if (config.identity) {
    const auto& id = *config.identity;
    const std::uint32_t v[] = {id.vendor, id.product, id.revision, id.serial};
    for (std::uint8_t s = 1; s <= 4; ++s) {
      auto& o = od[key(0x1018, s)];
      o.type = DataType::UNSIGNED32;
      o.access = AccessType::Ro;
      o.initial = le_bytes(v[s - 1], 4);
    }
  }
  if (config.heartbeat_ms) {
    auto& o = od[key(0x1017, 0)];
    o.type = DataType::UNSIGNED16;
    o.access = AccessType::Rw;
    o.initial = le_bytes(*config.heartbeat_ms, 2);
  }
  // Gets the map itself, so it must run before the map is moved into od_.
  if (config.cia402) calib_setup(od);
  od_ = Dictionary(std::move(od));
  // Looked up after od_ is built, because a position is a place in its vectors.
  motion_at_ = {od_.find(key(0x6041, 0)), od_.find(key(0x6064, 0)), od_.find(key(0x6062, 0)), od_.find(key(0x606C, 0)),
                od_.find(key(0x60F4, 0)), od_.find(key(0x6077, 0)), od_.find(key(0x6078, 0))};
  // A seed of 0 counts as not given, so seeds 0 and 1 start from the same state.
  noise_state_ = config.noise_seed ? config.noise_seed : 1;
  LssSlaveConfig lss{.node_id = config.node_id, .bitrate = config.bitrate,
                     .refused_bitrates = config.lss_refused_bitrates, .store_supported = config.lss_store_supported};
  // Read from the initial bytes, as the live values are still empty until load_defaults runs
  // below. A sub-index that does not exist leaves its part of the address at the default.
  for (std::uint8_t s = 1; s <= 4; ++s)
    if (const auto p = od_.find(key(0x1018, s)); p != Dictionary::kNone) lss.address[s - 1] = le_value(od_.object(p).initial);
  lss_ = LssSlave(std::move(lss));
  load_defaults(false);
}

// Recomputes the initial bytes of objects whose default depends on the node ID. The live values do
// not move until load_defaults, so the callers run that next; without it the node would go on
// using COB-IDs of the old ID.
void DriveSim::set_node_id(std::uint8_t node) {
  if (node == config_.node_id) return;
  config_.node_id = node;
  for (Dictionary::Pos p = 0; p < od_.size(); ++p) {
    Object& o = od_.object(p);
    if (!o.node_expr.empty()) o.initial = le_bytes(eds::eval_node_id_expr(o.node_expr, node), type_size(o.type));
  }
}

// With communication_only, objects 0x1000 to 0x1FFF go back to their defaults and the power state
// and motion are left alone. Otherwise the whole dictionary is restored and the drive starts over,
// disabled and at rest.
void DriveSim::load_defaults(bool communication_only) {
  for (Dictionary::Pos p = 0; p < od_.size(); ++p) {
    const auto index = static_cast<std::uint16_t>(od_.key_at(p) >> 8);
    if (communication_only && (index < 0x1000 || index > 0x1FFF)) continue;
    od_.assign(p, od_.object(p).initial);
  }
  // assign goes past put, which normally keeps the PDO copy current, so the copy is refreshed
  // here, before the early return.
  take_pdo_settings();
  if (communication_only) return;
  power_ = PowerState::SwitchOnDisabled;
  prev_controlword_ = 0;
  // The object and the remembered previous word go to 0 together, whatever default the file gives
  // the controlword.
  put(0x6040, 0, 0);
  // Demand and target start at the actual position, so the drive comes up with no distance between
  // them.
  pos_ = static_cast<double>(get_signed(0x6064, 0));
  demand_ = pos_;
  target_ = pos_;
  vel_ = 0;
  moving_ = setpoint_ack_ = homing_ = homed_ = false;
  next_target_.reset();
  enable_left_s_.reset();
  switch_on_left_s_.reset();
  reset_left_s_.reset();
  torque_ = 0;
  calib_reset();
  // Copied directly and without on_mode_change, as the state has just been reset above.
  put(0x6061, 0, get(0x6060, 0));
  publish_motion();
  update_statusword();
}

// ---- dictionary access ---------------------------------------------------------------------

std::optional<Bytes> DriveSim::object(std::uint16_t index, std::uint8_t sub) const {
  // A missing object gives nullopt; one that exists with no content gives an empty buffer.
  const auto p = od_.find(key(index, sub));
  if (p == Dictionary::kNone) return std::nullopt;
  const auto b = od_.value(p);
  return Bytes(b.begin(), b.end());
}

std::optional<std::uint32_t> DriveSim::object_u32(std::uint16_t index, std::uint8_t sub) const {
  auto b = object(index, sub);
  if (!b) return std::nullopt;
  return le_value(*b);
}

// Sets a value from outside the bus: no access check, no abort code and no entry in the write
// record. Frames the controlword causes are thrown away.
void DriveSim::set_object(std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  put(index, sub, value);
  std::vector<CanFrame> ignored;
  if (index == 0x6040) on_controlword(ignored);
  if (index == 0x6060 && get(0x6061, 0) != value) {
    put(0x6061, 0, value);
    on_mode_change();
  }
}

// The fallback stands in for a missing object, not for a zero: a file without 0x1005 yields 0x80
// as the SYNC identifier, while a stored 0 is returned as 0.
std::uint32_t DriveSim::get(std::uint16_t index, std::uint8_t sub, std::uint32_t fallback) const {
  const auto p = od_.find(key(index, sub));
  return p == Dictionary::kNone ? fallback : le_value(od_.value(p));
}

// The declared type decides how the stored bits are read: FE is -2 in an INTEGER8 and 254 in an
// UNSIGNED8.
std::int64_t DriveSim::get_signed(std::uint16_t index, std::uint8_t sub, std::int64_t fallback) const {
  const auto p = od_.find(key(index, sub));
  if (p == Dictionary::kNone) return fallback;
  const std::uint32_t v = le_value(od_.value(p));
  switch (od_.type(p)) {
    case DataType::INTEGER8: return static_cast<std::int8_t>(v);
    case DataType::INTEGER16: return static_cast<std::int16_t>(v);
    case DataType::INTEGER32: return static_cast<std::int32_t>(v);
    default: return v;
  }
}

// PDO parameters have to be written through here: put_at alone changes the dictionary but leaves
// rpdo_ and tpdo_ with the old settings.
void DriveSim::put(std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  put_at(od_.find(key(index, sub)), value);
  if (is_pdo_setting(index)) take_pdo_settings();
}

// A missing object is ignored silently, so callers need not check what the device has. A type
// without a fixed size is written as 4 bytes.
void DriveSim::put_at(Dictionary::Pos p, std::uint32_t value) {
  if (p == Dictionary::kNone) return;
  const auto n = od_.type_size(p);
  // In place: the motion model writes several objects on every step and frame.
  od_.set_word(p, value, n == 0 ? 4 : n);
}

// Resolves the PDO parameters into rpdo_ and tpdo_, with mapped objects as dictionary positions,
// so that matching a frame or building a TPDO needs no search by key.
void DriveSim::take_pdo_settings() {
  sync_id_ = get(0x1005, 0, 0x80) & 0x7FF;
  auto take = [&](PdoSettings& pdo, std::uint16_t comm, std::uint16_t mapping) {
    pdo.valid = pdo_valid(comm);
    pdo.cob = get(comm, 1);
    pdo.type = get(comm, 2);
    pdo.inhibit = get(comm, 3);
    pdo.timer = get(comm, 5);
    pdo.map.clear();
    const auto count = get(mapping, 0);
    for (std::uint32_t s = 1; s <= count; ++s) {
      // A mapping word is index, sub-index and bit length: 0x60410010 is object 0x6041, sub 0, 16
      // bits. A target that is not in the dictionary stays kNone, and tpdo_data sends zeros for
      // it.
      const auto word = get(mapping, static_cast<std::uint8_t>(s));
      pdo.map.push_back({word, od_.find(key(static_cast<std::uint16_t>(word >> 16), static_cast<std::uint8_t>(word >> 8)))});
    }
  };
  for (int n = 0; n < 4; ++n) {
    take(rpdo_[n], static_cast<std::uint16_t>(0x1400 + n), static_cast<std::uint16_t>(0x1600 + n));
    take(tpdo_[n], static_cast<std::uint16_t>(0x1800 + n), static_cast<std::uint16_t>(0x1A00 + n));
  }
}

// A set bit 31 means switched off. A missing record falls back to exactly that bit, so a PDO the
// file does not describe counts as off.
bool DriveSim::pdo_valid(std::uint16_t comm_index) const { return (get(comm_index, 1, 0x8000'0000) & 0x8000'0000) == 0; }

// A copy for the caller. Position and velocity are those last published, by load_defaults or
// advance, not extrapolated to the moment of the call.
State DriveSim::state() const {
  State s;
  s.nmt = nmt_;
  s.power = power_;
  s.controlword = static_cast<std::uint16_t>(get(0x6040, 0));
  s.statusword = static_cast<std::uint16_t>(get(0x6041, 0));
  s.mode_display = static_cast<std::int8_t>(get(0x6061, 0));
  s.position = static_cast<std::int32_t>(get(0x6064, 0));
  s.demand_position = static_cast<std::int32_t>(get(0x6062, 0));
  s.velocity = static_cast<std::int32_t>(get(0x606C, 0));
  s.peak_velocity = peak_velocity_;
  s.error_code = static_cast<std::uint16_t>(get(0x603F, 0));
  s.emergencies = emergencies_;
  s.boots = boots_;
  s.calib_runs = calib_.runs;
  s.calib_running = calib_.running;
  s.stores = calib_.stores;
  s.factory_snapshots = calib_.factory_snapshots;
  s.factory_restores = calib_.factory_restores;
  return s;
}

// ---- NMT, heartbeat ------------------------------------------------------------------------

std::vector<CanFrame> DriveSim::power_on(Clock::time_point now) {
  std::vector<CanFrame> out;
  // The order matters: LSS settles the node ID, set_node_id recomputes the defaults that depend on
  // it, load_defaults makes them live, and only then does boot send under that ID.
  lss_.power_on();
  set_node_id(lss_.active_node_id());
  load_defaults(false);
  // Restarts the motion clock, so the time before power-on is not integrated by the first advance.
  last_ = now;
  boot(now, out);
  return out;
}

void DriveSim::boot(Clock::time_point now, std::vector<CanFrame>& out) {
  // A configured node leaves through enter_nmt, which does its own clean-up; the other branch
  // bypasses that and has to clear the same state itself.
  if (lss_.configured()) {
    enter_nmt(Nmt::Initialising, now, out);
    return;
  }
  // Unconfigured: silent until LSS gives it an ID.
  nmt_ = Nmt::Initialising;
  upload_.reset();
  next_heartbeat_.reset();
  clear_pending_rpdos(DriveProbe::Refused::Why::Cleared);
}

void DriveSim::on_lss(const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out) {
  lss_.step(now);
  auto r = lss_.on_request(f.data(), now);
  // Replies made while LSS forbids sending are dropped, not queued for later.
  if (lss_.may_transmit(now))
    for (const auto& d : r.replies) out.push_back(make_frame(0x7E4, d));
  if (r.boot) {
    // A new ID restarts communication alone: the communication objects are reloaded, while power
    // state and motion carry on.
    set_node_id(lss_.active_node_id());
    load_defaults(true);
    boot(now, out);
  }
}

// Initialising is a passing state here: the boot-up message is sent and the node goes straight on
// to pre-operational. boot is what leaves a node without an ID in Initialising.
void DriveSim::enter_nmt(Nmt s, Clock::time_point now, std::vector<CanFrame>& out) {
  if (s == Nmt::Initialising) {
    // Boot-up, then pre-operational on its own.
    const std::uint8_t zero = 0;
    // Boot-up uses the heartbeat's identifier with a single zero byte.
    out.push_back(make_frame(0x700 + config_.node_id, std::span(&zero, 1)));
    ++boots_;
    s = Nmt::PreOperational;
    upload_.reset();
    // The first heartbeat comes one full period after boot-up; a period of 0 turns it off.
    const auto hb = get(0x1017, 0);
    next_heartbeat_ = hb ? std::optional(now + std::chrono::milliseconds(hb)) : std::nullopt;
  }
  // A start command to a node that is already operational must not reset SYNC counts and inhibit
  // times or send the event-driven TPDOs again.
  const bool was_operational = nmt_ == Nmt::Operational;
  nmt_ = s;
  if (s == Nmt::Operational && !was_operational) {
    for (int n = 0; n < 4; ++n) {
      tpdos_[n] = Tpdo{};
      // Event-driven TPDOs go out once on entering Operational, then by their timers.
      const auto type = get(0x1800 + n, 2);
      if ((type == 254 || type == 255) && pdo_valid(static_cast<std::uint16_t>(0x1800 + n))) {
        // Due at once, but not sent here: on_frame calls run_timers after the NMT command, and
        // that sends it.
        tpdos_[n].next_event = now;
      }
    }
  }
  // An RPDO still waiting for SYNC must not take effect in a later operational phase.
  if (s != Nmt::Operational) clear_pending_rpdos(DriveProbe::Refused::Why::Cleared);
}

// ---- frames in ----------------------------------------------------------------------------

bool DriveSim::addressed_by(const CanFrame& f) const {
  // Tells DriveRunner whether on_frame is worth calling, so it has to accept whatever on_frame
  // acts on; a frame missed here never reaches the drive. An SDO request passes even in Stopped,
  // where on_frame reports it as refused.
  if (f.id().is_extended()) return false;
  const std::uint32_t id = f.id().value();
  if (id == 0x7E5) return true;
  if (nmt_ == Nmt::Initialising) return false;
  if (id == 0x000 || id == sync_id_ || id == 0x600u + config_.node_id) return true;
  if (nmt_ != Nmt::Operational) return false;
  for (const auto& r : rpdo_)
    if (r.valid && (r.cob & 0x7FF) == id) return true;
  return false;
}

// Changes nothing in the drive but tells the probe about frames that were meant for this node and
// had no effect.
void DriveSim::not_addressed(const CanFrame& f) {
  if (!probe_ || f.id().is_extended()) return;
  const std::uint32_t id = f.id().value();
  using Why = DriveProbe::Refused::Why;
  if (id == 0x600u + config_.node_id && nmt_ == Nmt::Initialising) {
    const auto d = f.data();
    // Command specifier 1 with the expedited bit set: the one kind of download request that
    // carries its value along.
    if (d.size() == 8 && (d[0] >> 5) == 1 && (d[0] & 0x02)) {
      // With bit 0 set, bits 2 and 3 count the unused bytes: 0x2B leaves 2 unused, so the value
      // has 2 bytes. Without it the full 4 are taken.
      const std::size_t size = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
      probe_->on_refused({.path = DriveProbe::Taken::Path::Sdo,
                          .field = {static_cast<std::uint16_t>(d[1] | d[2] << 8), d[3], le_value(d.subspan(4, size))},
                          .why = Why::NotOperational});
    }
    return;
  }
  // The valid bit is ignored on purpose of the comparison, so that a frame for a switched-off RPDO
  // is recognised and reported as such.
  for (int n = 0; n < 4; ++n)
    if ((rpdo_[n].cob & 0x7FF) == id) {
      refuse_rpdo(n, f.data(), nmt_ != Nmt::Operational ? Why::NotOperational : Why::PdoNotValid);
      return;
    }
}

// Decodes data by the mapping as it stands now, not as it stood when the frame came; held frames
// must therefore be read before the mapping is reset.
std::vector<DriveProbe::Field> DriveSim::mapped_fields(int n, std::span<const std::uint8_t> data) const {
  const auto map = static_cast<std::uint16_t>(0x1600 + n);
  std::vector<DriveProbe::Field> out;
  std::size_t bit = 0;
  for (std::uint8_t s = 1, count = static_cast<std::uint8_t>(get(map, 0)); s <= count; ++s) {
    const auto entry = get(map, s);
    const auto bits = entry & 0xFF;
    // Stops at the first entry that is not whole bytes or runs past the data; the fields read
    // before it are still returned.
    if (bits % 8 != 0 || bit + bits > data.size() * 8) break;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bits / 8 && i < 4; ++i) v |= static_cast<std::uint32_t>(data[bit / 8 + i]) << (8 * i);
    bit += bits;
    if (const auto mi = static_cast<std::uint16_t>(entry >> 16); mi != 0)
      out.push_back({mi, static_cast<std::uint8_t>(entry >> 8), v});
  }
  return out;
}

// The valid bit plays no part, so a switched-off RPDO can be decoded too. nullopt means no RPDO
// has this identifier, an empty list that its mapping yields nothing.
std::optional<std::vector<DriveProbe::Field>> DriveSim::rpdo_fields(std::uint32_t id, std::span<const std::uint8_t> data) const {
  for (int n = 0; n < 4; ++n)
    if ((get(static_cast<std::uint16_t>(0x1400 + n), 1) & 0x7FF) == (id & 0x7FF)) return mapped_fields(n, data);
  return std::nullopt;
}

// Shows what the next SYNC would apply: RPDOs received but still waiting.
std::vector<DriveProbe::Field> DriveSim::held_rpdo_fields() const {
  std::vector<DriveProbe::Field> out;
  for (int n = 0; n < 4; ++n)
    if (rpdo_pending_[n])
      for (const auto& f : mapped_fields(n, *rpdo_pending_[n])) out.push_back(f);
  return out;
}

void DriveSim::refuse_rpdo(int n, std::span<const std::uint8_t> data, DriveProbe::Refused::Why why) {
  if (!probe_) return;
  DriveProbe::Refused r{.path = DriveProbe::Taken::Path::Rpdo, .why = why, .rpdo = static_cast<std::uint16_t>(0x1400 + n)};
  // One number per refused frame: the calls made for its fields below share it, so they can be
  // told to belong together.
  r.frame = ++refused_frames_;
  r.cob = rpdo_[n].cob & 0x7FF;
  r.len = static_cast<std::uint8_t>(std::min<std::size_t>(data.size(), 8));
  std::copy_n(data.begin(), r.len, r.data.begin());
  const auto fields = mapped_fields(n, data);
  // A frame its mapping reads nothing in is still a frame refused: object 0.
  if (fields.empty()) probe_->on_refused(r);
  for (const auto& field : fields) {
    r.field = field;
    probe_->on_refused(r);
  }
}

// Reports each held frame as refused before emptying the slots, since the report needs the data.
void DriveSim::clear_pending_rpdos(DriveProbe::Refused::Why why) {
  for (int n = 0; n < 4; ++n)
    if (rpdo_pending_[n]) refuse_rpdo(n, *rpdo_pending_[n], why);
  rpdo_pending_ = {};
}

std::vector<CanFrame> DriveSim::on_frame(const CanFrame& f, Clock::time_point now) {
  std::vector<CanFrame> out;
  on_frame(f, now, out);
  return out;
}

void DriveSim::on_frame(const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out) {
  out.clear();
  // LSS is looked at ahead of the NMT state because a node without an ID must still hear it; that
  // is how it gets one.
  if (f.id().is_extended()) return;
  if (f.id().value() == 0x7E5) {
    on_lss(f, now, out);
    return;
  }
  if (nmt_ == Nmt::Initialising) {
    not_addressed(f);
    return;
  }
  // The motion up to this moment belongs to the old setpoints, so it is run before the frame can
  // change them.
  advance(now, out);
  const std::uint32_t id = f.id().value();
  const auto d = f.data();
  const std::uint8_t node = config_.node_id;
  if (id == 0x000) {
    // The second byte picks the node, with 0 for every node on the bus.
    if (d.size() < 2 || (d[1] != 0 && d[1] != node)) return;
    if (probe_) probe_->on_write(DriveProbe::Taken::Path::Nmt, 0, 0, d[0]);
    switch (d[0]) {
      case 0x01: enter_nmt(Nmt::Operational, now, out); break;
      case 0x02: enter_nmt(Nmt::Stopped, now, out); break;
      case 0x80: enter_nmt(Nmt::PreOperational, now, out); break;
      case 0x81:
        clear_pending_rpdos(DriveProbe::Refused::Why::Cleared);  // read by the mapping they came for
        lss_.reset_application();  // an ID that was not stored is lost
        set_node_id(lss_.active_node_id());
        // Reloads the complete dictionary and puts the power state back to SwitchOnDisabled, so an
        // enabled drive drops out.
        load_defaults(false);
        boot(now, out);
        break;
      case 0x82:
        clear_pending_rpdos(DriveProbe::Refused::Why::Cleared);
        lss_.reset_communication();  // a node ID configured by LSS takes effect here
        set_node_id(lss_.active_node_id());
        // Communication objects only: unlike 0x81, this reset leaves an enabled drive enabled.
        load_defaults(true);
        boot(now, out);
        break;
      default: break;
    }
    run_timers(now, out);  // event-driven TPDOs go out on entering Operational
    return;
  }
  if (id == sync_id_) {
    on_sync(now, out);
    return;
  }
  if (id == 0x600u + node) {
    if (nmt_ != Nmt::Stopped) {
      on_sdo(f, now, out);
    } else if (probe_ && d.size() == 8 && (d[0] >> 5) == 1 && (d[0] & 0x02)) {
      const std::size_t size = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
      probe_->on_refused({.path = DriveProbe::Taken::Path::Sdo,
                          .field = {static_cast<std::uint16_t>(d[1] | d[2] << 8), d[3], le_value(d.subspan(4, size))},
                          .why = DriveProbe::Refused::Why::Stopped});
    }
    return;
  }
  bool taken = false;
  if (nmt_ == Nmt::Operational) {
    // No break after a match: RPDOs that share an identifier each receive the frame.
    for (int n = 0; n < 4; ++n)
      if (rpdo_[n].valid && (rpdo_[n].cob & 0x7FF) == id) {
        on_rpdo(n, f, now, out);
        taken = true;
      }
  }
  if (!taken) not_addressed(f);
}

// ---- SDO server ---------------------------------------------------------------------------

void DriveSim::on_sdo(const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out) {
  const auto d = f.data();
  // Requests shorter than 8 bytes get no answer, not even an abort.
  if (d.size() < 8) return;
  const std::uint8_t ccs = d[0] >> 5;
  const auto index = static_cast<std::uint16_t>(d[1] | d[2] << 8);
  const std::uint8_t sub = d[3];
  const std::uint32_t tx = 0x580u + config_.node_id;
  auto reply = [&](std::array<std::uint8_t, 8> b) { out.push_back(make_frame(tx, b)); };
  // Index and code go out lowest byte first: code 0x06010002 is sent as 02 00 01 06.
  auto abort = [&](std::uint16_t i, std::uint8_t s, std::uint32_t code) {
    reply({0x80, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), s, static_cast<std::uint8_t>(code),
           static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code >> 16),
           static_cast<std::uint8_t>(code >> 24)});
  };
  // An empty result means the object exists. Otherwise it is the abort code, which tells a missing
  // sub-index from a missing object.
  auto lookup = [&](std::uint16_t i, std::uint8_t s) -> std::optional<std::uint32_t> {
    if (od_.find(key(i, s)) != Dictionary::kNone) return std::nullopt;
    return od_.has_index(i) ? ab::kNoSub : ab::kNoObject;
  };

  switch (ccs) {
    case 1: {  // initiate download
      // A new request ends an upload in progress; segment requests that follow are then aborted.
      upload_.reset();
      // What it refuses goes into the probe's record, with the value as the request carried it.
      const auto refuse = [&](std::uint32_t code) {
        if (probe_ && (d[0] & 0x02))
          probe_->on_refused({.path = DriveProbe::Taken::Path::Sdo,
                              .field = {index, sub, le_value(d.subspan(4, (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4))},
                              .why = DriveProbe::Refused::Why::Aborted,
                              .code = code});
        abort(index, sub, code);
      };
      // The first failing check picks the abort code, in the order existence, access, kind of
      // transfer, length.
      if (auto missing = lookup(index, sub)) return refuse(*missing);
      const Object& o = od_.object(od_.find(key(index, sub)));
      if (!writable(o.access)) return refuse(ab::kReadOnly);
      if (!(d[0] & 0x02)) return refuse(ab::kCommand);  // segmented downloads: not offered
      // When the request does not state a size, the type's own size is assumed and the length
      // check passes. A stated one must match: 0x2B announces 2 bytes and is refused for an
      // INTEGER32.
      const std::size_t size = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : (type_size(o.type) ? type_size(o.type) : 4);
      if (!o.type.is_scalar() || size != type_size(o.type)) return refuse(ab::kLength);
      const std::uint32_t value = le_value(d.subspan(4, size));
      // Frames the write sets off are appended by the call itself, so they go out ahead of the
      // confirmation.
      if (auto code = sdo_write(index, sub, value, size, now, out)) return refuse(*code);
      reply({0x60, d[1], d[2], sub, 0, 0, 0, 0});
      return;
    }
    case 2: {  // initiate upload
      upload_.reset();
      if (auto missing = lookup(index, sub)) return abort(index, sub, *missing);
      const auto at = od_.find(key(index, sub));
      if (!readable(od_.object(at).access)) return abort(index, sub, ab::kWriteOnly);
      const auto v = od_.value(at);
      if (v.size() <= 4 && !v.empty()) {
        // The reverse of the download size: 4 bytes give 0x43, 2 bytes 0x4B and 1 byte 0x4F.
        std::array<std::uint8_t, 8> b{static_cast<std::uint8_t>(0x43 | ((4 - v.size()) << 2)), d[1], d[2], sub};
        std::copy(v.begin(), v.end(), b.begin() + 4);
        return reply(b);
      }
      // The value is copied, so writes during the transfer cannot mix old and new bytes. An empty
      // value takes this way too, with an announced size of 0.
      upload_ = Upload{index, sub, Bytes(v.begin(), v.end()), 0, false};
      const auto n = static_cast<std::uint32_t>(v.size());
      reply({0x41, d[1], d[2], sub, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
      return;
    }
    case 3: {  // upload segment
      if (!upload_) return abort(0, 0, ab::kCommand);
      const bool toggle = (d[0] & 0x10) != 0;
      // The toggle bit starts at 0 and must alternate; a repeated or skipped segment ends the
      // transfer with an abort naming the object.
      if (toggle != upload_->toggle) {
        const auto u = *upload_;
        upload_.reset();
        return abort(u.index, u.sub, ab::kToggle);
      }
      const std::size_t n = std::min<std::size_t>(7, upload_->data.size() - upload_->offset);
      const bool last = upload_->offset + n >= upload_->data.size();
      std::array<std::uint8_t, 8> b{};
      // Holds the toggle, the number of unused bytes and the end mark. For 10 bytes the first
      // segment has 7 and header 0x00, the second has 3 and header 0x10 + 0x08 + 0x01 = 0x19.
      b[0] = static_cast<std::uint8_t>((toggle ? 0x10 : 0) | ((7 - n) << 1) | (last ? 1 : 0));
      std::copy_n(upload_->data.begin() + static_cast<std::ptrdiff_t>(upload_->offset), n, b.begin() + 1);
      upload_->offset += n;
      upload_->toggle = !toggle;
      if (last) upload_.reset();
      return reply(b);
    }
    case 4: upload_.reset(); return;  // the client aborted
    default: return abort(index, sub, ab::kCommand);
  }
}

// Returns the abort code for an SDO write that breaks the PDO rules and changes nothing itself.
// Objects outside the PDO records pass.
std::optional<std::uint32_t> DriveSim::check_pdo_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value) const {
  if (is_rpdo_comm(index) || is_tpdo_comm(index)) {
    const bool valid = pdo_valid(index);
    if (sub == 1) {
      // Without pdo_extended_ids the identifier must be a non-zero 11-bit one: 0x40000205 passes,
      // 0x20000205 is refused for its extended-frame bit.
      if (!config_.pdo_extended_ids && ((value & 0x2000'0000) || (value & 0x1FFF'FFFF) > 0x7FF || (value & 0x7FF) == 0))
        return ab::kRange;
      // In strict mode a PDO cannot be switched on while its mapping has no entries.
      if (config_.strict_pdo && (value & 0x8000'0000) == 0 && get(static_cast<std::uint16_t>(index + 0x200), 0) == 0)
        return ab::kRange;
      // A valid PDO keeps its identifier: invalidate it first.
      if (valid && (value & 0x8000'0000) == 0 && (value & 0x7FF) != (get(index, 1) & 0x7FF)) return ab::kRange;
    } else if (sub == 2) {
      if (valid) return ab::kDeviceState;
      // 241 to 253 are refused as transmission types: up to 240 depend on SYNC, 254 and 255 are
      // event-driven.
      if (value > 240 && value < 254) return ab::kRange;
    } else if (sub == 3 && is_tpdo_comm(index) && valid) {
      return ab::kDeviceState;
    }
    return std::nullopt;
  }
  if (!is_mapping(index)) return std::nullopt;
  const auto comm = static_cast<std::uint16_t>(index - 0x200);
  // Sets the order a master has to follow: switch the PDO off, write 0 to sub 0, write the
  // entries, write their count to sub 0, switch the PDO on.
  if (pdo_valid(comm)) return ab::kDeviceState;
  const bool tx = index >= 0x1A00;
  if (sub == 0) {
    if (config_.max_pdo_entries && value > config_.max_pdo_entries) return ab::kRange;
    if (config_.strict_pdo)
      for (std::uint8_t s = 1; s <= value; ++s)
        if (get(index, s) == 0) return ab::kRange;
    if (value > 8) return ab::kMappingTooLong;
    // The mapped lengths must fit one frame: entries of 16, 32 and 32 bits make 80 and are
    // refused, 32 and 32 just fit.
    std::uint32_t bits = 0;
    for (std::uint8_t s = 1; s <= value; ++s) bits += get(index, s) & 0xFF;
    if (bits > 64) return ab::kMappingTooLong;
    return std::nullopt;
  }
  // Entries change only while sub 0 is 0.
  if (get(index, 0) != 0) return ab::kDeviceState;
  // Clearing an entry names no object, so the checks below do not apply.
  if (value == 0) return std::nullopt;
  const auto mi = static_cast<std::uint16_t>(value >> 16);
  const auto ms = static_cast<std::uint8_t>(value >> 8);
  const auto bits = value & 0xFF;
  const auto found = od_.find(key(mi, ms));
  if (found == Dictionary::kNone) return ab::kNoObject;
  const Object& o = od_.object(found);
  if (!o.mappable || !o.type.is_scalar()) return ab::kNotMappable;
  // A TPDO reads the object it maps and an RPDO writes it, so each direction asks for its own
  // access right.
  if (tx ? !readable(o.access) : !writable(o.access)) return ab::kNotMappable;
  if (bits != o.type.pdo_bits()) return ab::kLength;
  return std::nullopt;
}

std::optional<std::uint32_t> DriveSim::sdo_write(std::uint16_t index, std::uint8_t sub, std::uint32_t value,
                                                 std::size_t, Clock::time_point now, std::vector<CanFrame>& out) {
  // The checks come before the first change, so a refused write leaves the object as it was.
  if (auto code = check_pdo_write(index, sub, value)) return code;
  // True means calib_write has dealt with the write itself and it must not reach put; refused then
  // holds the abort code, or nothing if it was accepted.
  if (std::optional<std::uint32_t> refused; calib_write(index, sub, value, refused)) {
    // A store or restore taken is a write the drive took, though it changes no object.
    if (!refused && probe_) probe_->on_write(DriveProbe::Taken::Path::Sdo, index, sub, value);
    return refused;
  }
  if (index == 0x6060 && sub == 0) {
    const auto mode = static_cast<std::int8_t>(value);
    // Modes the device does not have give a range error; one it has but cannot enter now gives a
    // device-state error.
    if (mode < -1 || mode > 10 || mode == 5 || std::ranges::count(config_.refused_modes, mode) != 0) return ab::kRange;
    if (!mode_change_allowed(mode)) return ab::kDeviceState;
  }
  put(index, sub, value);
  record(Write::Path::Sdo, index, sub, value);
  after_write(index, sub, now, out);
  return std::nullopt;
}

// Side effects shared by SDO and RPDO writes. They read the new value back from the dictionary, so
// put has to come first.
void DriveSim::after_write(std::uint16_t index, std::uint8_t sub, Clock::time_point now, std::vector<CanFrame>& out) {
  if (index == 0x6040) on_controlword(out);
  // The I/O node's outputs are wired to its inputs.
  if (!config_.cia402 && index == 0x6200) put(0x6000, sub, get(0x6200, sub));
  // sdo_write has already turned such a mode away, so this catches one from an RPDO and puts back
  // the mode on display.
  if (index == 0x6060 && std::ranges::count(config_.refused_modes, static_cast<std::int8_t>(get(0x6060, 0))) != 0)
    put(0x6060, 0, get(0x6061, 0));
  // Writing the mode already in force changes nothing and does not trigger on_mode_change.
  if (index == 0x6060 && get(0x6061, 0) != get(0x6060, 0)) {
    put(0x6061, 0, get(0x6060, 0));
    on_mode_change();
  }
  if (index == 0x1017) {
    const auto hb = get(0x1017, 0);
    // The new period counts from this write, not from the last heartbeat.
    next_heartbeat_ = hb ? std::optional(now + std::chrono::milliseconds(hb)) : std::nullopt;
  }
  if (is_tpdo_comm(index) && (sub == 1 || sub == 2 || sub == 5)) {
    auto& t = tpdos_[index - 0x1800];
    // Forgetting the last data and the SYNC count makes the TPDO start afresh under its new
    // settings; an event-driven one becomes due at once.
    t = Tpdo{};
    const auto type = get(index, 2);
    if (nmt_ == Nmt::Operational && pdo_valid(index) && (type == 254 || type == 255)) t.next_event = now;
  }
}

// ---- PDOs ---------------------------------------------------------------------------------

void DriveSim::on_sync(Clock::time_point now, std::vector<CanFrame>& out) {
  if (nmt_ != Nmt::Operational) return;
  // Held RPDOs are applied before the TPDOs are built, so the answers to this SYNC already contain
  // the values just written.
  for (int n = 0; n < 4; ++n) {
    if (rpdo_pending_[n]) {
      const Bytes data = *rpdo_pending_[n];
      rpdo_pending_[n].reset();
      apply_rpdo(n, data, now, out);
    }
  }
  for (int n = 0; n < 4; ++n) {
    if (!tpdo_[n].valid) continue;
    const auto type = tpdo_[n].type;
    auto& t = tpdos_[n];
    if (type >= 1 && type <= 240) {
      // Type n sends on every n-th SYNC: type 3 on the third, the sixth and so on.
      if (++t.sync_count >= type) {
        t.sync_count = 0;
        send_tpdo(n, now, out);
      }
    } else if (type == 0) {
      // Type 0 sends on a SYNC only if the data differ from the last frame; before the first frame
      // there is nothing to compare with, so it goes out.
      if (tpdo_data(n) != t.last_sent) send_tpdo(n, now, out);
    }
  }
}

void DriveSim::on_rpdo(int n, const CanFrame& f, Clock::time_point now, std::vector<CanFrame>& out) {
  const Bytes data(f.data().begin(), f.data().end());
  // The counter moves only for RPDOs that carry the controlword, as the conditions are tested in
  // order. With a setting of 3, the third and sixth of those frames are lost.
  if (config_.loses_control_frames != 0 && maps_controlword(n) && ++control_frames_ % config_.loses_control_frames == 0) {
    refuse_rpdo(n, data, DriveProbe::Refused::Why::Lost);
    return;
  }
  const auto type = rpdo_[n].type;
  if (type <= 240) {
    // One frame is held per RPDO: a newer one before the SYNC takes its place, and the older is
    // reported as replaced.
    if (rpdo_pending_[n]) refuse_rpdo(n, *rpdo_pending_[n], DriveProbe::Refused::Why::Replaced);
    rpdo_pending_[n] = data;
    return;
  }
  apply_rpdo(n, data, now, out);
}

bool DriveSim::maps_controlword(int n) const {
  const auto map = static_cast<std::uint16_t>(0x1600 + n);
  // The shift drops the bit length, so 0x60400010 is compared as 0x604000: index and sub-index
  // alone.
  for (std::uint32_t s = 1; s <= get(map, 0); ++s)
    if ((get(map, static_cast<std::uint8_t>(s)) >> 8) == 0x604000) return true;
  return false;
}

void DriveSim::apply_rpdo(int n, const Bytes& data, Clock::time_point now, std::vector<CanFrame>& out) {
  const auto map = static_cast<std::uint16_t>(0x1600 + n);
  const auto count = get(map, 0);
  std::size_t bit = 0;
  // Collects what was written so that side effects run after the loop: a controlword mapped ahead
  // of a target must already find the new target in the dictionary.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> written;
  for (std::uint8_t s = 1; s <= count; ++s) {
    const auto entry = get(map, s);
    const auto bits = entry & 0xFF;
    if (bits % 8 != 0 || bit + bits > data.size() * 8) return;  // too short: CiA 301 ignores the PDO
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bits / 8; ++i) v |= static_cast<std::uint32_t>(data[bit / 8 + i]) << (8 * i);
    bit += bits;
    const auto mi = static_cast<std::uint16_t>(entry >> 16);
    const auto ms = static_cast<std::uint8_t>(entry >> 8);
    if (mi == 0) continue;
    // A refused mode drops this entry alone; its bits are already counted, so the entries after it
    // are still read from the right place.
    if (mi == 0x6060 && ms == 0 && !mode_change_allowed(static_cast<std::int8_t>(v))) {
      if (probe_)
        probe_->on_refused({.path = DriveProbe::Taken::Path::Rpdo,
                            .field = {mi, ms, v},
                            .why = DriveProbe::Refused::Why::ModeRefused,
                            .rpdo = static_cast<std::uint16_t>(0x1400 + n)});
      continue;
    }
    put(mi, ms, v);
    record(Write::Path::Rpdo, mi, ms, v);
    written.emplace_back(mi, ms);
  }
  for (auto [i, s] : written) after_write(i, s, now, out);
}

std::optional<DriveSim::PdoBytes> DriveSim::tpdo_data(int n) const {
  PdoBytes data;
  for (const auto& e : tpdo_[n].map) {
    const auto bits = e.word & 0xFF;
    // A mapping that does not fit the buffer yields nothing, and send_tpdo then sends no frame
    // instead of a cut one.
    if (data.size + bits / 8 > data.bytes.size()) return std::nullopt;
    const auto v = e.target == Dictionary::kNone ? 0 : le_value(od_.value(e.target));
    for (std::size_t i = 0; i < bits / 8; ++i) data.bytes[data.size++] = static_cast<std::uint8_t>(i < 4 ? v >> (8 * i) : 0);
  }
  return data;
}

// Does not look at the inhibit time itself: run_timers checks it before calling, while on_sync
// sends regardless.
void DriveSim::send_tpdo(int n, Clock::time_point now, std::vector<CanFrame>& out) {
  auto data = tpdo_data(n);
  if (!data) return;
  out.push_back(make_frame(tpdo_[n].cob, data->span()));
  auto& t = tpdos_[n];
  t.last_sent = *data;
  // The inhibit time counts in units of 100 microseconds: 25 means 2.5 ms.
  const auto inhibit_100us = tpdo_[n].inhibit;
  t.inhibit_until = now + std::chrono::microseconds(100 * inhibit_100us);
}

void DriveSim::run_timers(Clock::time_point now, std::vector<CanFrame>& out) {
  if (next_heartbeat_ && now >= *next_heartbeat_ && nmt_ != Nmt::Initialising) {
    const auto state = static_cast<std::uint8_t>(nmt_);
    out.push_back(make_frame(0x700 + config_.node_id, std::span(&state, 1)));
    // At least 1 ms, so the next due time always moves forward. With a period of 100, a beat due
    // at 100 and sent at 105 is followed by one at 200; sent at 350, by one at 450.
    const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(get(0x1017, 0), 1));
    next_heartbeat_ = *next_heartbeat_ + period;
    if (*next_heartbeat_ <= now) next_heartbeat_ = now + period;  // a long gap: no burst of stale beats
  }
  if (nmt_ != Nmt::Operational) return;
  for (int n = 0; n < 4; ++n) {
    const auto type = tpdo_[n].type;
    if (!tpdo_[n].valid || (type != 254 && type != 255)) continue;
    auto& t = tpdos_[n];
    // The due time is left as it is, so a timer that runs out during the inhibit time sends as
    // soon as that ends.
    if (t.inhibit_until && now < *t.inhibit_until) continue;
    const auto timer = std::chrono::milliseconds(tpdo_[n].timer);
    const bool timer_due = t.next_event && now >= *t.next_event;
    // A change needs an earlier frame to compare with; the first frame comes from the event set on
    // entering Operational.
    const bool changed = t.last_sent && tpdo_data(n) != t.last_sent;
    if (!timer_due && !changed) continue;
    send_tpdo(n, now, out);
    if (config_.timer_catch_up && timer_due && timer.count() > 0) {
      // One frame for every period the step came late, the rhythm kept from the timer's due time.
      auto next = *t.next_event + timer;
      // With a 10 ms timer due at 100 and a step at 135, the frame above is followed by three more
      // for 110, 120 and 130, and the next is due at 140. At most nine are added, after which the
      // rhythm restarts from now.
      for (int missed = 0; next <= now && missed < 9; ++missed, next += timer) send_tpdo(n, now, out);
      t.next_event = next <= now ? now + timer : next;
      continue;
    }
    // A frame sent because of a change restarts the timer from now, so the timed frame follows a
    // full period later.
    if (timer.count() > 0) {
      // Keep the timer's rhythm from its own due time, as long as the steps keep up.
      auto next = (timer_due ? *t.next_event : now) + timer;
      t.next_event = next <= now ? now + timer : next;
    } else {
      // With no timer set, later frames are sent for changes alone.
      t.next_event.reset();
    }
  }
}

// ---- time -------------------------------------------------------------------------------------

void DriveSim::inject_fault(std::uint16_t code) { fault(code, pending_out_); }

std::vector<CanFrame> DriveSim::step(Clock::time_point now) {
  std::vector<CanFrame> out;
  step(now, out);
  return out;
}

void DriveSim::step(Clock::time_point now, std::vector<CanFrame>& out) {
  out.clear();
  // Frames left by inject_fault go out first, and pending_out_ takes over the emptied buffer.
  out.swap(pending_out_);  // both keep a buffer: no allocation per step
  lss_.step(now);
  if (nmt_ == Nmt::Initialising) return;
  advance(now, out);
  run_timers(now, out);
  // Frames made while LSS forbids sending are lost, not postponed; the timers behind them have
  // already moved on.
  if (!lss_.may_transmit(now)) out.clear();
}

// Says when step next has work, with max() for never. DriveRunner sleeps by this answer, so
// anything added to advance or run_timers that depends on time must show up here too, or it will
// run late.
Clock::time_point DriveSim::next_due(Clock::time_point now) const {
  auto due = Clock::time_point::max();
  auto at = [&](std::optional<Clock::time_point> t) {
    if (t && *t < due) due = *t;
  };
  if (!pending_out_.empty()) return now;
  at(lss_.next_due());
  if (nmt_ == Nmt::Initialising) return due;
  // The motion model integrates only in these states, and a calibration counts down.
  if (calib_.running || enable_left_s_ || switch_on_left_s_ || reset_left_s_ || power_ == PowerState::OperationEnabled || power_ == PowerState::QuickStopActive) return now;
  at(next_heartbeat_);
  if (nmt_ != Nmt::Operational) return due;
  for (int n = 0; n < 4; ++n) {
    const auto type = tpdo_[n].type;
    if (!tpdo_[n].valid || (type != 254 && type != 255)) continue;
    const auto& t = tpdos_[n];
    // An inhibit time still running pushes the frame back: a timer due at 100 with sending blocked
    // until 104 gives 104.
    const auto free_at = t.inhibit_until && *t.inhibit_until > now ? *t.inhibit_until : now;
    at(t.next_event ? std::max(*t.next_event, free_at) : t.next_event);
    if (t.last_sent && tpdo_data(n) != t.last_sent) at(free_at);
  }
  return due;
}

void DriveSim::advance(Clock::time_point now, std::vector<CanFrame>& out) {
  if (!last_) last_ = now;
  double dt = std::chrono::duration<double>(now - *last_).count();
  // A second call for the same moment, or for an earlier one, changes nothing, and last_ does not
  // go back.
  if (dt <= 0) return;
  last_ = now;
  calib_advance(dt);
  // The countdown is dropped when it ends even if the state has changed meanwhile; only a drive
  // still in SwitchedOn gets enabled.
  if (enable_left_s_ && (*enable_left_s_ -= dt) <= 0) {
    enable_left_s_.reset();
    if (power_ == PowerState::SwitchedOn) {
      power_ = PowerState::OperationEnabled;
      hold_csp_position();
    }
  }
  if (switch_on_left_s_ && (*switch_on_left_s_ -= dt) <= 0) {
    switch_on_left_s_.reset();
    if (power_ == PowerState::ReadyToSwitchOn) power_ = PowerState::SwitchedOn;
  }
  if (reset_left_s_ && (*reset_left_s_ -= dt) <= 0) {
    reset_left_s_.reset();
    if (power_ == PowerState::Fault) clear_fault(out);
  }
  // Kept for the torque estimate, since the loop below uses up dt and changes vel_.
  const double v0 = vel_, span = dt;
  // At rest the model has nothing to integrate, however long the drive slept.
  while (dt > 0 && (power_ == PowerState::OperationEnabled || power_ == PowerState::QuickStopActive)) {
    // The power state is tested again for each substep, so integration stops as soon as one of
    // them takes the drive out of operation.
    const double h = std::min(dt, kMaxSubstep);
    motion(h, out);
    dt -= h;
  }
  if (config_.measured_noise) {
    // The load a current loop sees: holding torque while enabled, more while it accelerates.
    const bool powered = power_ == PowerState::OperationEnabled || power_ == PowerState::QuickStopActive;
    // The mean acceleration over the whole call sets the load: from 0 to 1000 in 10 ms is 100000
    // per second, which adds 200 to the 30. span is above 0 because of the return near the top.
    torque_ = powered ? 30.0 + 0.002 * std::abs(vel_ - v0) / span : 0.0;
  }
  // The probe comes last, after the motion objects and the statusword have been brought up to this
  // moment.
  publish_motion();
  update_statusword();
  probe_step(now);
}

// ---- the write record ------------------------------------------------------------------------

void DriveSim::record(Write::Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  // The probe hears of the write whether or not record_writes is set.
  if (probe_)
    probe_->on_write(path == Write::Path::Sdo ? DriveProbe::Taken::Path::Sdo : DriveProbe::Taken::Path::Rpdo, index, sub,
                     value);
  if (!config_.record_writes) return;
  // A full record loses its oldest quarter in one go, so the remaining entries are not shifted for
  // each new write.
  if (writes_.size() >= kMaxWrites) writes_.erase(writes_.begin(), writes_.begin() + kMaxWrites / 4);
  writes_.push_back({path, index, sub, value});
}

// ---- emergencies ----------------------------------------------------------------------------

void DriveSim::emcy(std::uint16_t code, std::uint8_t error_register, std::vector<CanFrame>& out) {
  // No emergency is sent in these two states, nor when bit 31 of 0x1014 is set, and emergencies_
  // counts just those that were produced.
  if (nmt_ == Nmt::Stopped || nmt_ == Nmt::Initialising) return;
  const auto cob = get(0x1014, 0, 0x80u + config_.node_id);
  if (cob & 0x8000'0000) return;
  // Code lowest byte first, then the error register: 0x8611 starts with 11 86. The five bytes not
  // named are zero.
  const std::array<std::uint8_t, 8> b{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                      error_register};
  out.push_back(make_frame(cob, b));
  ++emergencies_;
}

}  // namespace sim::drive
