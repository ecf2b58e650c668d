/*
 * Static description of the block kinds: their category, shape, label segments, editable fields,
 * default values and saved names. Two tables, kSpecs and kNames, are indexed by the BlockKind
 * value, and the lookups below go through them. Field names tie the parts together: a segment
 * names a field, the default tables give its value and number format, and a block's Fields map
 * holds the current value under the same name. Some answers depend on those current values: the
 * segments shown for a trajectory, and the format and range of a target value.
 */
#include "scratch/document/block_kind.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "orv_common/i18n.hpp"

namespace scratch::document {

namespace {

using Text = Segment::Text;
using Number = Segment::Number;
using Dropdown = Segment::Dropdown;
using NodePicker = Segment::NodePicker;

// The second number is the value stored in the field, not the position in the list: 5 is absent,
// so hm at position 5 stores 6.
constexpr DropdownOption kModeOptions[] = {
    {"scratch.mode.none", 0}, {"scratch.mode.pp", 1}, {"scratch.mode.vl", 2},
    {"scratch.mode.pv", 3},   {"scratch.mode.pt", 4}, {"scratch.mode.hm", 6},
    {"scratch.mode.ip", 7},   {"scratch.mode.csp", 8}, {"scratch.mode.csv", 9},
    {"scratch.mode.cst", 10},
};
// Object indexes in decimal: 24831 is 0x60FF, 24698 is 0x607A and 24689 is 0x6071.
// field_is_decimal and field_limit compare the stored value with the last two.
constexpr DropdownOption kTargetOptions[] = {
    {"scratch.target.velocity", 24831},
    {"scratch.target.position", 24698},
    {"scratch.target.torque", 24689},
};
// Numbers 1 to 9 follow the order of waveform_shape in the stream job, and segments() switches on
// them, so renumbering must be done in all three places.
constexpr DropdownOption kProfileOptions[] = {
    {"scratch.profile.ptp", 0},      {"scratch.profile.sine", 1},      {"scratch.profile.square", 2},
    {"scratch.profile.triangle", 3}, {"scratch.profile.sawtooth", 4},  {"scratch.profile.ramp", 5},
    {"scratch.profile.trapezoid", 6}, {"scratch.profile.step", 7},     {"scratch.profile.scurve", 8},
    {"scratch.profile.chirp", 9},
};
constexpr DropdownOption kCondOptions[] = {
    {"scratch.cond.target", 0}, {"scratch.cond.enabled", 1}, {"scratch.cond.no_fault", 2},
    {"scratch.cond.traj_done", 3},
};

const Segment kSegWhenFlag[] = {{Text{"scratch.block.when_flag"}}, {NodePicker{"node"}}};
const Segment kSegWait[] = {{Text{"scratch.block.wait"}}, {Number{"secs"}}, {Text{"scratch.unit.sec"}}};
const Segment kSegRepeat[] = {{Text{"scratch.block.repeat"}}, {Number{"times"}}, {Text{"scratch.unit.times"}}};
const Segment kSegForever[] = {{Text{"scratch.block.forever"}}};
const Segment kSegEnable[] = {{Text{"scratch.block.motor_enable"}}};
const Segment kSegDisable[] = {{Text{"scratch.block.motor_disable"}}};
const Segment kSegFaultReset[] = {{Text{"scratch.block.motor_fault_reset"}}};
const Segment kSegSetMode[] = {{Text{"scratch.block.set_mode"}}, {Dropdown{"mode", kModeOptions}}};
const Segment kSegSetTarget[] = {{Text{"scratch.block.set"}},
                                 {Dropdown{"target", kTargetOptions}},
                                 {Text{"scratch.block.to"}},
                                 {Number{"value"}}};
// Two fixed segments, then one (text, number) pair per field from index 2 on.
const Segment kSegSetTraj[] = {
    {Text{"scratch.block.set_traj"}},  {Dropdown{"profile", kProfileOptions}},
    {Text{"scratch.field.vmax"}},      {Number{"vmax"}},
    {Text{"scratch.field.amax"}},      {Number{"amax"}},
    {Text{"scratch.field.dmax"}},      {Number{"dmax"}},
    {Text{"scratch.field.amplitude"}}, {Number{"amplitude"}},
    {Text{"scratch.field.freq"}},      {Number{"frequency"}},
    {Text{"scratch.field.offset"}},    {Number{"offset"}},
    {Text{"scratch.field.phase"}},     {Number{"phase"}},
    {Text{"scratch.field.duty"}},      {Number{"duty"}},
    {Text{"scratch.field.freq_end"}},  {Number{"freq_end"}},
};
const Segment kSegStart[] = {{Text{"scratch.block.start"}}};
const Segment kSegStop[] = {{Text{"scratch.block.stop"}}};
const Segment kSegWaitFor[] = {{Text{"scratch.block.wait_for"}}, {Dropdown{"cond", kCondOptions}}};
const Segment kSegReadStatus[] = {{Text{"scratch.block.read_status"}}};

constexpr FieldDefault kDefWhenFlag[] = {{"node", 1, false}};
constexpr FieldDefault kDefWait[] = {{"secs", 1.0, true}};
constexpr FieldDefault kDefRepeat[] = {{"times", 10, false}};
constexpr FieldDefault kDefSetMode[] = {{"mode", 3, false}};
constexpr FieldDefault kDefSetTarget[] = {{"target", 24831, false}, {"value", 300.0, true}};
// A 0 in vmax, amax or dmax stands for unset: resolve_ptp replaces values not above 0 with the
// dictionary's or its own fallback.
constexpr FieldDefault kDefSetTraj[] = {
    {"profile", 0, false},      {"vmax", 0, true},   {"amax", 0, true},  {"dmax", 0, true},
    {"amplitude", 1000, true},  {"frequency", 1, true}, {"offset", 0, true}, {"phase", 0, true},
    {"duty", 0.5, true},       {"freq_end", 10, true},
};
constexpr FieldDefault kDefWaitFor[] = {{"cond", 0, false}};

using K = BlockKind;
using C = BlockCategory;
using S = BlockShape;

// Rows must stand in the order of the BlockKind values, because spec() indexes by value and does
// not compare the kind in the first column. A row out of place would give a block another block's
// fields.
const BlockSpec kSpecs[kBlockKindCount] = {
    {K::EventWhenFlagClicked, "scratch.block.when_flag", C::Event, S::Hat, kSegWhenFlag, kDefWhenFlag},
    {K::ControlWait, "scratch.block.wait", C::Control, S::Stack, kSegWait, kDefWait},
    {K::ControlRepeat, "scratch.block.repeat", C::Control, S::CBlock, kSegRepeat, kDefRepeat},
    {K::ControlForever, "scratch.block.forever", C::Control, S::CBlock, kSegForever, {}},
    {K::MotorEnable, "scratch.block.motor_enable", C::Motor, S::Stack, kSegEnable, {}},
    {K::MotorDisable, "scratch.block.motor_disable", C::Motor, S::Stack, kSegDisable, {}},
    {K::MotorFaultReset, "scratch.block.motor_fault_reset", C::Motor, S::Stack, kSegFaultReset, {}},
    {K::MotorSetMode, "scratch.block.set_mode", C::Motor, S::Stack, kSegSetMode, kDefSetMode},
    {K::MotionSetTarget, "scratch.block.set_target", C::Motion, S::Stack, kSegSetTarget, kDefSetTarget},
    {K::MotionSetTrajectory, "scratch.block.set_traj", C::Motion, S::Stack, kSegSetTraj, kDefSetTraj},
    {K::MotionStart, "scratch.block.start", C::Motion, S::Stack, kSegStart, {}},
    {K::MotionStop, "scratch.block.stop", C::Motion, S::Stack, kSegStop, {}},
    {K::MotionWaitFor, "scratch.block.wait_for", C::Motion, S::Stack, kSegWaitFor, kDefWaitFor},
    {K::SensorReadStatus, "scratch.block.read_status", C::Monitor, S::Stack, kSegReadStatus, {}},
};

// Same order as BlockKind, since name() indexes this table and kind_from_name turns the position
// found back into a kind.
constexpr std::string_view kNames[kBlockKindCount] = {
    "event_whenflagclicked", "control_wait",       "control_repeat",        "control_forever",
    "motor_enable",          "motor_disable",      "motor_fault_reset",     "motor_set_mode",
    "motion_set_target",     "motion_set_trajectory", "motion_start",       "motion_stop",
    "motion_wait_for",       "sensor_read_status",
};

// Built by casting 0 to kBlockKindCount - 1, which relies on the enumerators being contiguous from
// 0.
constexpr std::array<BlockKind, kBlockKindCount> kAllKinds = [] {
  std::array<BlockKind, kBlockKindCount> a{};
  for (std::size_t i = 0; i < kBlockKindCount; ++i) a[i] = static_cast<BlockKind>(i);
  return a;
}();

constexpr std::uint16_t kTargetPosition = 0x607A;
constexpr std::uint16_t kTargetTorque = 0x6071;

// Truncation toward zero with NaN as 0 and saturation at the i32 range.
std::int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined. 2147483648.0 is 2^31, one above the largest i32, and is exact as a double.
  if (v >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A value outside the enumeration falls back to row 0, the flag block, so the table lookups stay
// in bounds.
std::size_t index_of(BlockKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kBlockKindCount ? i : 0;
}

}  // namespace

std::optional<std::string_view> Segment::field() const {
  return std::visit(
      [](const auto& s) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(s)>;
        // The compile-time branch keeps s.field from being instantiated for Text, which labels a
        // block but holds no value.
        if constexpr (std::is_same_v<T, Text>) {
          return std::nullopt;
        } else {
          return s.field;
        }
      },
      v);
}

const BlockSpec& spec(BlockKind kind) { return kSpecs[index_of(kind)]; }

std::string_view name(BlockKind kind) { return kNames[index_of(kind)]; }

std::optional<BlockKind> kind_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kBlockKindCount; ++i)
    if (kNames[i] == n) return static_cast<BlockKind>(i);
  return std::nullopt;
}

std::span<const BlockKind> all_kinds() { return kAllKinds; }

// Gives the segments to show for the current field values. Other kinds return their whole list; a
// trajectory returns its two fixed segments plus the pairs its profile uses. Profile 0 yields 8
// segments (vmax, amax, dmax), profile 9 yields 12 (amplitude, frequency, offset, freq_end, dmax).
std::vector<Segment> segments(BlockKind kind, const Fields& fields) {
  const auto& s = spec(kind);
  if (kind != BlockKind::MotionSetTrajectory) return {s.segments.begin(), s.segments.end()};

  const auto it = fields.find("profile");
  // A missing profile counts as 0, point-to-point, and a fraction is cut off, so 2.7 selects 2.
  const std::int32_t p = trunc_i32(it == fields.end() ? 0.0 : it->second);
  // Pair i (0 vmax … 8 freq_end) starts at segment 2 + 2i.
  const auto pair = [&](std::vector<Segment>& out, std::size_t i) {
    out.push_back(s.segments[2 + 2 * i]);
    out.push_back(s.segments[3 + 2 * i]);
  };
  // The order must match the pairs in kSegSetTraj: kDmax is 2 and so takes segments 6 and 7,
  // kFreqEnd is 8 and takes 18 and 19.
  enum : std::size_t { kVmax, kAmax, kDmax, kAmplitude, kFrequency, kOffset, kPhase, kDuty, kFreqEnd };
  std::vector<Segment> out(s.segments.begin(), s.segments.begin() + 2);
  if (p == 0) {
    pair(out, kVmax);
    pair(out, kAmax);
    pair(out, kDmax);
    return out;
  }
  pair(out, kAmplitude);
  pair(out, kFrequency);
  pair(out, kOffset);
  switch (p) {
    case 1: case 3: case 4: case 8: pair(out, kPhase); break;
    case 2: case 5: case 6: case 7: pair(out, kDuty); break;
    case 9: pair(out, kFreqEnd); break;
    // An unknown profile number, negative ones included, still shows the common waveform fields
    // but no extra one.
    default: break;
  }
  // Waveforms need dmax as well: motion_job_commands uses it as their stop deceleration.
  pair(out, kDmax);
  return out;
}

// Tells whether a field accepts decimals. The value of a set-target block depends on the chosen
// target, which overrides its flag in kDefSetTarget: whole numbers for position, decimals
// otherwise or when no target is stored. A name without a default entry counts as decimal.
bool field_is_decimal(BlockKind kind, std::string_view field, const Fields& fields) {
  if (kind == BlockKind::MotionSetTarget && field == "value") {
    const auto it = fields.find("target");
    return it == fields.end() || it->second != static_cast<double>(kTargetPosition);
  }
  for (const auto& d : spec(kind).defaults)
    if (d.name == field) return d.decimal;
  return true;
}

// Range a field's value must fit, or none. A torque target is limited to 16 bits, -32768 to 32767,
// matching the width setpoint_bits gives 0x6071; other targets get the i32 range even though
// velocity accepts decimals.
std::optional<FieldLimit> field_limit(BlockKind kind, std::string_view field, const Fields& fields) {
  constexpr FieldLimit kI32{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  if (kind == BlockKind::MotionSetTarget && field == "value") {
    const auto it = fields.find("target");
    if (it != fields.end() && it->second == static_cast<double>(kTargetTorque))
      return FieldLimit{std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    return kI32;
  }
  // Whole-number fields such as times get the i32 range; the remaining decimal fields, such as
  // secs, are unlimited here.
  if (!field_is_decimal(kind, field, fields)) return kI32;
  return std::nullopt;
}

bool is_node_field(BlockKind kind, std::string_view field) {
  for (const auto& s : spec(kind).segments)
    if (const auto* n = s.get_if<NodePicker>(); n && n->field == field) return true;
  return false;
}

// The returned span points into the static option tables, so it stays valid after the call. None
// when the block has no dropdown of that name.
std::optional<std::span<const DropdownOption>> dropdown_options(BlockKind kind, std::string_view field) {
  for (const auto& s : spec(kind).segments)
    if (const auto* d = s.get_if<Dropdown>(); d && d->field == field) return d->options;
  return std::nullopt;
}

// Returns the table's own view of the name rather than the caller's, so the result may outlive the
// string passed in.
std::optional<std::string_view> field_key(BlockKind kind, std::string_view field) {
  for (const auto& s : spec(kind).segments)
    if (const auto f = s.field(); f && *f == field) return f;
  return std::nullopt;
}

std::string_view label_key(BlockCategory category) {
  switch (category) {
    case BlockCategory::Event: return "scratch.cat.event";
    case BlockCategory::Control: return "scratch.cat.control";
    case BlockCategory::Motor: return "scratch.cat.motor";
    case BlockCategory::Motion: return "scratch.cat.motion";
    case BlockCategory::Monitor: return "scratch.cat.monitor";
  }
  // Reached only for a value outside the enumeration, which is labelled as an event.
  return "scratch.cat.event";
}

std::string label(BlockCategory category) { return i18n::translate(label_key(category)); }

// Starting values for a new block, keyed by field name; kinds without a default table give an
// empty map.
Fields default_fields(BlockKind kind) {
  Fields f;
  for (const auto& d : spec(kind).defaults) f.emplace(std::string(d.name), d.value);
  return f;
}

}  // namespace scratch::document
