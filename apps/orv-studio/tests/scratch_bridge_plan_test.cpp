// The block-program RPDOs: choosing and configuring the set-point and streaming RPDOs, the
// set-point frame, the point-to-point fallback and the engine commands of a motion job.

#include "scratch/bridge/rpdo_plan.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "scratch/bridge/stream_job.hpp"
#include "support/rpdo_config.hpp"

namespace {

using namespace scratch::bridge;
using data::DataType;
using data::PdoConfig;
using graph_engine::EngineCommand;
using graph_engine::RpdoValueType;

// Builds an enabled RPDO on the node's default COB-ID whose mapping holds 0x6040 and 0x6060. The
// set-point planner rules such a mapping out, and the streaming planner takes it only when it is
// disabled or when no RPDO number from 1 to 4 is left.
PdoConfig control(std::uint8_t number, std::uint8_t node) {
  return rpdo(number, default_rpdo_cob_id(number, node), {{0x6040, 16}, {0x6060, 8}});
}

// The value stays text because that is how a dictionary stores defaults; resolve_ptp has to parse
// it, which lets a test feed it something that is no number. The sub-index keeps the struct's
// default.
data::OdEntry entry(std::uint16_t index, DataType type, std::string value, std::string name = "Obj") {
  data::OdEntry e;
  e.index = index;
  e.data_type = type;
  e.default_value = std::move(value);
  e.name = std::move(name);
  return e;
}

// With no dictionary the planners must derive an entry's name and type from the address and width,
// and resolve_ptp has only its built-in values to fall back on.
const std::vector<data::OdEntry> kNoOd;

// ---- set-point RPDO ----------------------------------------------------------------------------

TEST(SetpointRpdo, ChoosesAndConfigures) {
  // Node 5 makes the default COB-IDs 0x205, 0x305, 0x405 and 0x505 for RPDO1 to RPDO4, so 0x1234
  // in the table stands for one that was moved.
  constexpr std::uint8_t n = 5;
  struct Case {
    const char* what;
    std::vector<PdoConfig> pdos;
    // Position in pdos, not an RPDO number: the value 1 in the table excludes the second list
    // element, which is RPDO2.
    std::optional<std::size_t> streaming;
    // Also a list position. In the first case 3 means RPDO4; in the tie between two RPDO3 entries
    // 1 is the earlier of them.
    std::optional<std::size_t> want_index;  // none: no usable RPDO
    // 7 is the whole write sequence for one mapped object, 0 means the RPDO is used as it stands.
    // Not read when no plan is expected.
    std::size_t want_steps;
  } cases[] = {
      {"free RPDO4 beside used RPDO2 and 3",
       {control(1, n), rpdo(2, 0x305, {{0x60FF, 32}}), rpdo(3, 0x405, {{0x6071, 16}}), rpdo(4, 0x505, {}, false)},
       std::nullopt, 3, 7},
      {"an empty one beats a higher number",
       {rpdo(2, 0x305, {}), rpdo(4, 0x505, {{0x60FF, 32}})}, std::nullopt, 0, 7},
      {"highest number, then list order",
       {rpdo(2, 0x305, {{0x60FF, 32}}), rpdo(3, 0x405, {{0x6071, 16}}), rpdo(3, 0x405, {{0x2000, 8}})},
       std::nullopt, 1, 7},
      // A valid PDO refuses a new transmission type (0x08000022): disabled, changed, enabled.
      {"ready on transmission type 1 and the default COB-ID: rewritten whole for 255",
       {control(1, n), rpdo(2, 0x305, {{0x607A, 32}}, true, 1)}, std::nullopt, 1, 7},
      {"ready and asynchronous: no write", {rpdo(3, 0x405 | 0x80, {{0x607A, 32}})}, std::nullopt, 0, 0},
      {"ready with another COB-ID: rewritten whole", {rpdo(2, 0x1234, {{0x607A, 32}})}, std::nullopt, 0, 7},
      {"the streaming RPDO is never chosen, even when the only free one",
       {control(1, n), rpdo(2, 0x305, {{0x607A, 32}})}, 1, std::nullopt, 0},
      {"controlword or mode in a mapping rules it out",
       {rpdo(1, 0x205, {{0x6040, 16}, {0x60FF, 32}}), rpdo(2, 0x305, {{0x6060, 8}})}, std::nullopt, std::nullopt, 0},
      {"a TPDO is no candidate", {[] { auto p = rpdo(1, 0x185, {}); p.kind = data::PdoKind::TPDO; return p; }()},
       std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = plan_setpoint_rpdo(c.pdos, 0x607A, 0, n, c.streaming, kNoOd);
    // Must be an ASSERT, since the next lines dereference both optionals. A mismatch ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(plan.has_value(), c.want_index.has_value());
    if (!plan) continue;
    EXPECT_EQ(plan->index, *c.want_index);
    EXPECT_EQ(plan->steps.size(), c.want_steps);
    const auto& cfg = plan->config;
    EXPECT_TRUE(cfg.enabled);
    // 255 is event-driven: the drive takes the value when the frame arrives instead of waiting for
    // a SYNC, unlike the streaming RPDO, which uses type 1.
    EXPECT_EQ(cfg.transmission_type, 255);
    EXPECT_TRUE(has_default_cob_id(cfg, n));
    // Exactly one mapping shows that a reused RPDO loses its old objects; the new one is not added
    // behind them.
    ASSERT_EQ(cfg.mappings.size(), 1u);
    EXPECT_EQ(cfg.mappings[0].index, 0x607A);
    EXPECT_EQ(cfg.mappings[0].bit_length, 32);
    if (c.want_steps > 0) {
      EXPECT_EQ(plan->steps, data::pdo_write_steps(cfg));
      // The plain COB-ID has bit 31 clear, which marks the PDO valid. It has to be the last write
      // because a drive may refuse mapping changes while the PDO is valid.
      EXPECT_EQ(plan->steps.back().value, default_rpdo_cob_id(cfg.number, n));  // enabled at the end
    }
  }
}

TEST(SetpointRpdo, MappingEntryFromTheDictionaryOrByAddress) {
  const std::vector<PdoConfig> pdos{rpdo(4, 0x505, {}, false)};
  // 0x60C1 is the interpolation data record: sub-index 1.
  auto ip = plan_setpoint_rpdo(pdos, 0x60C1, 1, 5, std::nullopt, kNoOd);
  ASSERT_TRUE(ip);
  // Without a dictionary entry the name is built from index and sub-index, and the type is the
  // unsigned one of the object's width.
  EXPECT_EQ(ip->config.mappings[0], (data::PdoMappingEntry{"0x60C1:01", 0x60C1, 1, DataType::UNSIGNED32, 32}));
  auto torque = plan_setpoint_rpdo(pdos, 0x6071, 0, 5, std::nullopt, {entry(0x6071, DataType::INTEGER16, "0", "Tq")});
  ASSERT_TRUE(torque);
  EXPECT_EQ(torque->config.mappings[0], (data::PdoMappingEntry{"Tq", 0x6071, 0, DataType::INTEGER16, 16}));
  // The width of 16 bits is known without the dictionary but the sign is not. It matters later:
  // setpoint_frame packs by this type, and an unsigned 16-bit entry clamps a negative value to 0.
  EXPECT_EQ(plan_setpoint_rpdo(pdos, 0x6071, 0, 5, std::nullopt, kNoOd)->config.mappings[0].data_type,
            DataType::UNSIGNED16);
  // A ready RPDO must map the same sub-index: 0x60C1:01 is not 0x60C1:00.
  const std::vector<PdoConfig> ready{rpdo(2, 0x305, {{0x60C1, 32, DataType::INTEGER32, 1}})};
  // The mapped type INTEGER32 differs from the UNSIGNED32 derived from the address, yet nothing is
  // written: readiness does not depend on the type.
  EXPECT_TRUE(plan_setpoint_rpdo(ready, 0x60C1, 1, 5, std::nullopt, kNoOd)->steps.empty());
  EXPECT_EQ(plan_setpoint_rpdo(ready, 0x60C1, 0, 5, std::nullopt, kNoOd)->steps.size(), 7u);
}

TEST(SetpointFrame, PacksByTheEntryTypeAtItsOffset) {
  using Bytes = std::vector<std::uint8_t>;
  // Worked bytes: -2 as INTEGER32 is FE FF FF FF in little-endian order, placed after the 2 bytes
  // of 0x6040, so 48 bits give DLC 6. 1.5 as REAL32 is 0x3FC00000, sent as 00 00 C0 3F. The
  // mapping of 32 + 32 + 16 bits needs 10 bytes and yields no frame. Bytes of other mapped objects
  // go out as 0, so a shared controlword would be overwritten with 0.
  struct Case {
    const char* what;
    PdoConfig pdo;
    double value;
    std::optional<std::uint8_t> dlc;  // none: no frame
    Bytes bytes;
  } cases[] = {
      {"after the controlword: offset 2, DLC 6",
       rpdo(3, 0x405, {{0x6040, 16, DataType::UNSIGNED16}, {0x607A, 32, DataType::INTEGER32}}), -2, 6,
       {0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"unsigned 16 clamps at 0", rpdo(3, 0x405, {{0x607A, 16, DataType::UNSIGNED16}}), -5, 2, {0, 0}},
      {"REAL32", rpdo(3, 0x405, {{0x607A, 32, DataType::REAL32}}), 1.5, 4, {0, 0, 0xC0, 0x3F}},
      {"more than 8 bytes", rpdo(3, 0x405, {{0x607A, 32}, {0x60FF, 32}, {0x6040, 16}}), 1, std::nullopt, {}},
      {"disabled", rpdo(3, 0x405, {{0x607A, 32}}, false), 1, std::nullopt, {}},
      {"object not mapped", rpdo(3, 0x405, {{0x60FF, 32}}), 1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = setpoint_frame({c.pdo}, 0, 0x607A, 0, c.value);
    ASSERT_EQ(f.has_value(), c.dlc.has_value());
    if (!f) continue;
    EXPECT_EQ(f->id, 0x405u);
    EXPECT_EQ(f->dlc, *c.dlc);
    // Only the first dlc bytes belong to the frame, so the rest of the buffer is not compared.
    EXPECT_EQ(Bytes(f->data.begin(), f->data.begin() + f->dlc), c.bytes);
  }
  EXPECT_FALSE(setpoint_frame({}, 0, 0x607A, 0, 1));  // an index past the end
}

TEST(SetpointFrame, LogValue) {
  // The value is rounded to a few decimals and trailing zeros and the point are dropped, while 0.5
  // below keeps its fraction.
  EXPECT_EQ(setpoint_log_value(1000.00004), "1000");
  EXPECT_EQ(setpoint_log_value(0.5), "0.5");
  EXPECT_EQ(setpoint_log_value(-2.5), "-2.5");
  EXPECT_EQ(setpoint_log_value(std::nan("")), "0");
  // Out of range for a 64-bit integer, so the text saturates at 2^63 - 1.
  EXPECT_EQ(setpoint_log_value(1e30), "9223372036854775807");
}

// ---- streaming RPDO ----------------------------------------------------------------------------

TEST(StreamRpdo, ChoosesAndConfigures) {
  constexpr std::uint8_t n = 7;
  // Position target 0x607A paired with the velocity offset 0x60B1, 32 bits each; together they
  // fill the 8 bytes of a classic CAN frame.
  const auto pos = stream_objects(0x607A);
  struct Case {
    const char* what;
    std::vector<PdoConfig> pdos;
    StreamObjects objects;
    // May equal pdos.size(), which means the RPDO is to be appended: with RPDO1 and RPDO3 present
    // the index is 2 while the number is 2, the lowest free one.
    std::size_t want_index;
    std::uint8_t want_number;
    // The two objects may be mapped in either order: the first case has 0x60B1 ahead of 0x607A and
    // still counts as ready.
    bool ready;
  } cases[] = {
      {"RPDO2 already maps target and velocity offset on 0x300 + node",
       {control(1, n), rpdo(2, 0x307, {{0x60B1, 32}, {0x607A, 32}}, true, 1)}, pos, 1, 2, true},
      {"the pair on another COB-ID is not ready", {rpdo(2, 0x1234, {{0x607A, 32}, {0x60B1, 32}})}, pos, 0, 2, false},
      {"the first empty RPDO, enabled or not",
       {control(1, n), rpdo(2, 0x307, {{0x60FF, 32}}), rpdo(3, 0x407, {}, false)}, pos, 2, 3, false},
      {"else the first that is not an enabled control RPDO",
       {control(1, n), rpdo(2, 0x307, {{0x60FF, 32}}), control(3, n)}, pos, 1, 2, false},
      {"a disabled control RPDO may be taken", {control(1, n), [] { auto p = control(2, n); p.enabled = false; return p; }()},
       pos, 1, 2, false},
      {"all control: a free number is appended", {control(1, n), control(3, n)}, pos, 2, 2, false},
      {"four control RPDOs: RPDO2 is replaced in place",
       {control(1, n), control(2, n), control(3, n), control(4, n)}, pos, 1, 2, false},
      {"no RPDO at all: RPDO1 appended", {}, pos, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Unlike the set-point planner this one returns a plan in every case here, even if a control
    // RPDO has to give way.
    const auto plan = plan_stream_rpdo(c.pdos, c.objects, n, kNoOd);
    EXPECT_EQ(plan.index, c.want_index);
    const auto& cfg = plan.config;
    EXPECT_EQ(cfg.number, c.want_number);
    EXPECT_EQ(plan.steps.empty(), c.ready);
    if (c.ready) {
      // A ready RPDO comes back unchanged, own mapping order included. The index is valid here
      // because a ready RPDO is already in the list.
      EXPECT_EQ(cfg, c.pdos[c.want_index]);
      continue;
    }
    EXPECT_EQ(cfg.kind, data::PdoKind::RPDO);
    // RPDO communication records start at 0x1400 for RPDO1, so RPDO3 is expected at 0x1402.
    EXPECT_EQ(cfg.comm_index, 0x1400 + c.want_number - 1);
    // Type 1 makes the drive apply the received values at the next SYNC, so target and offset take
    // effect together.
    EXPECT_EQ(cfg.transmission_type, 1);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.cob_id, default_rpdo_cob_id(c.want_number, n));
    // A rewritten RPDO has the target first and the offset behind it, whatever it mapped before.
    EXPECT_EQ(cfg.mappings, (std::vector<data::PdoMappingEntry>{{"0x607A:00", 0x607A, 0, DataType::UNSIGNED32, 32},
                                                                 {"0x60B1:00", 0x60B1, 0, DataType::UNSIGNED32, 32}}));
    EXPECT_EQ(plan.steps, data::pdo_write_steps(cfg));
  }
}

TEST(StreamRpdo, ObjectsSlotsAndTorque) {
  EXPECT_EQ(stream_objects(0x60FF), (StreamObjects{0x60FF, 0x60B1, 32, 32}));
  // An index with no pairing of its own gets the torque offset 0x60B2, whose width is 16 bits
  // rather than 32.
  EXPECT_EQ(stream_objects(0x2000), (StreamObjects{0x2000, 0x60B2, 32, 16}));
  const std::vector<data::OdEntry> od{entry(0x6071, DataType::INTEGER16, "0", "Target torque"),
                                      entry(0x60B2, DataType::INTEGER16, "0", "Torque offset")};
  const auto plan = plan_stream_rpdo({rpdo(3, 0x403, {}, false)}, stream_objects(0x6071), 3, od);
  EXPECT_EQ(plan.config.mappings,
            (std::vector<data::PdoMappingEntry>{{"Target torque", 0x6071, 0, DataType::INTEGER16, 16},
                                                {"Torque offset", 0x60B2, 0, DataType::INTEGER16, 16}}));
  // The slot is a byte offset plus the engine's value type. The 16-bit target occupies bytes 0 and
  // 1, which puts the offset object at byte 2.
  EXPECT_EQ(find_value_slot(plan.config, 0x6071), (ValueSlot{0, RpdoValueType::I16}));
  EXPECT_EQ(find_value_slot(plan.config, 0x60B2), (ValueSlot{2, RpdoValueType::I16}));
  EXPECT_FALSE(find_value_slot(plan.config, 0x607A));
}

// ---- point-to-point parameters and the motion job ------------------------------------------------

TEST(StreamJob, PointToPointFallsBackToTheDictionary) {
  using PTP = scratch::interp::MotionProfile::PointToPoint;
  const std::vector<data::OdEntry> od{entry(0x6081, DataType::UNSIGNED32, "20000"),
                                      entry(0x6083, DataType::UNSIGNED32, "77")};
  // Each value falls back separately: 0 for the speed takes 20000 from 0x6081, the given 100000
  // wins over the 77 in 0x6083, and the third 0 finds no entry and becomes the built-in 500000.
  auto r = resolve_ptp(PTP{0, 100000, 0}, od, 0x607A);
  EXPECT_EQ(r.ptp, (PTP{20000, 100000, 500000}));
  EXPECT_TRUE(r.fell_back);
  r = resolve_ptp(PTP{1, 2, 3}, od, 0x607A);
  EXPECT_EQ(r.ptp, (PTP{1, 2, 3}));
  EXPECT_FALSE(r.fell_back);
  // No profile at all, and text that does not parse is treated like a missing entry, so the
  // built-in values are used throughout.
  r = resolve_ptp(std::nullopt, {entry(0x6081, DataType::UNSIGNED32, "not a number")}, 0x607A);
  EXPECT_EQ(r.ptp, (PTP{50000, 500000, 500000}));
  EXPECT_TRUE(r.fell_back);
  // NaN is not above 0 and counts as changed.
  r = resolve_ptp(PTP{std::nan(""), 1, 1}, kNoOd, 0x607A);
  EXPECT_EQ(r.ptp.vmax, 50000);
  EXPECT_TRUE(r.fell_back);
}

// A position stream's speed stays within the drive's maximum profile velocity, whether it came
// from the program or from the dictionary's 0x6081; a velocity stream's rate is no speed to cut.
TEST(StreamJob, APositionStreamsSpeedStaysWithin607F) {
  using PTP = scratch::interp::MotionProfile::PointToPoint;
  const auto od = [](const char* profile_velocity, const char* max_velocity) {
    std::vector<data::OdEntry> out{entry(0x6081, DataType::UNSIGNED32, profile_velocity)};
    // A null pointer leaves 0x607F out altogether, which is a different case from an entry holding
    // "0".
    if (max_velocity) out.push_back(entry(0x607F, DataType::UNSIGNED32, max_velocity));
    return out;
  };
  struct Case {
    const char* what;
    std::optional<scratch::interp::MotionProfile> profile;
    std::vector<data::OdEntry> od;
    std::uint16_t object;
    double vmax;
    // The speed before the cut, empty when nothing was cut. With 0x6081 at 40000 and 0x607F at
    // 6000, vmax is 6000 and this is 40000, so the limit is applied after the dictionary fallback.
    std::optional<double> limited_from;
  };
  const Case cases[] = {
      {"no trajectory, 0x6081 above 0x607F", std::nullopt, od("40000", "6000"), 0x607A, 6000, 40000},
      {"a trajectory above 0x607F", PTP{9000, 1, 1}, od("40000", "6000"), 0x607A, 6000, 9000},
      {"within 0x607F", PTP{5000, 1, 1}, od("40000", "6000"), 0x607A, 5000, std::nullopt},
      {"0x607F of 0 sets no limit", std::nullopt, od("40000", "0"), 0x607A, 40000, std::nullopt},
      {"no 0x607F", std::nullopt, od("40000", nullptr), 0x607A, 40000, std::nullopt},
      {"0x607F that does not parse", std::nullopt, od("40000", "fast"), 0x607A, 40000, std::nullopt},
      {"a velocity stream", std::nullopt, od("40000", "6000"), 0x60FF, 40000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = resolve_ptp(c.profile, c.od, c.object);
    EXPECT_EQ(r.ptp.vmax, c.vmax);
    EXPECT_EQ(r.limited_from, c.limited_from);
  }
}

TEST(StreamJob, CommandsInOrder) {
  ScratchStreamJob job;
  job.profile = scratch::interp::MotionProfile::PointToPoint{20000, 100000, 500000};
  job.node = 3;
  job.start = 150000;
  job.target = 50000;
  job.cob_id = 0x303;
  job.object = 0x607A;
  job.ff_object = 0x60B1;
  job.value_type = RpdoValueType::I32;
  job.ff_value_type = RpdoValueType::I32;
  // The offset value follows the 4-byte target in the same frame, as plan_stream_rpdo lays it out.
  job.ff_byte_offset = 4;

  // A SYNC period of 2000 us, and an engine that is not running yet, which is why a Start is
  // expected.
  auto cmds = motion_job_commands(job, 2000, false);
  ASSERT_EQ(cmds.size(), 5u);
  const auto* install = cmds[0].get_if<EngineCommand::InstallAxis>();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->axis, 3);
  EXPECT_EQ(install->kind, graph_engine::NodeKind::Profile);
  EXPECT_EQ(install->params.node_id, 3);
  EXPECT_EQ(install->params.start, 150000);
  EXPECT_EQ(install->params.target, 50000);
  EXPECT_EQ(install->params.vmax, 20000);
  EXPECT_EQ(install->params.stop_decel, 500000);
  // The profile node itself sends nothing; the COB-ID sits on its outputs.
  EXPECT_FALSE(install->params.cob_id);
  ASSERT_EQ(install->outputs.size(), 2u);
  EXPECT_EQ(install->outputs[0].params.cob_id, 0x303u);
  EXPECT_EQ(install->outputs[0].params.object, 0x607A);
  EXPECT_TRUE(install->outputs[0].connect);
  // Port 0 of the profile feeds the target object and port 1 feeds the velocity offset.
  EXPECT_EQ(install->outputs[0].source_port, 0);
  EXPECT_EQ(install->outputs[1].params.byte_offset, 4);
  EXPECT_TRUE(install->outputs[1].connect);
  EXPECT_EQ(install->outputs[1].source_port, 1);
  EXPECT_EQ(cmds[1], EngineCommand(EngineCommand::SetSyncPeriodUs{2000}));
  EXPECT_EQ(cmds[2], EngineCommand(EngineCommand::SetTxIntervalMs{10}));
  EXPECT_EQ(cmds[3], EngineCommand(EngineCommand::Start{}));
  // Sent last, after the axis is installed and the engine started, since it addresses axis 3 and
  // sets it moving from 150000 to 50000.
  EXPECT_EQ(cmds[4], EngineCommand(EngineCommand::SetAxisTarget{150000, 50000, 3, true}));

  // A running engine gets no Start; a torque offset is fed by the chain's constant 0.
  job.ff_object = 0x60B2;
  cmds = motion_job_commands(job, 2000, true);
  // Install, SYNC period, transmit interval and axis target remain, so index 3 now holds the
  // target command.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_FALSE(cmds[3].get_if<EngineCommand::Start>());
  // The output still exists, so the mapped bytes are still written, but it is not wired to port 1,
  // whose velocity would be wrong as a torque.
  EXPECT_FALSE(cmds[0].get_if<EngineCommand::InstallAxis>()->outputs[1].connect);

  // A velocity axis is held at the halt's zero, not at the velocity read before the halt: a drive
  // that ignores the halt bit in the cyclic modes would run on at it.
  job.object = 0x60FF;
  job.start = 1000;
  job.target = -4000;
  cmds = motion_job_commands(job, 2000, true);
  // The start value 1000 is replaced by 0 while the target of -4000 is kept.
  EXPECT_EQ(cmds.back(), EngineCommand(EngineCommand::SetAxisTarget{0, -4000, 3, true}));
}

TEST(StreamJob, WaveformDrivesASignal) {
  using graph_engine::SignalShape;
  EXPECT_EQ(waveform_shape(0), SignalShape::Sine);
  EXPECT_EQ(waveform_shape(8), SignalShape::SCurve);
  EXPECT_EQ(waveform_shape(9), SignalShape::Chirp);
  // One past the last shape falls back to Sine rather than reading beyond the list.
  EXPECT_EQ(waveform_shape(10), SignalShape::Sine);
  ScratchStreamJob job;
  job.node = 2;
  // In order: shape, amplitude, frequency, offset, duty, phase in degrees, end frequency and stop
  // deceleration. Distinct numbers let the checks below catch two swapped fields.
  job.profile = scratch::interp::MotionProfile::Waveform{2, 300, 0.5, 10, 0.25, 90, 20, 4000};
  const auto cmds = motion_job_commands(job, 1000, false);
  // Refers into cmds, which must stay alive and unchanged while p is used.
  const auto& p = cmds[0].get_if<EngineCommand::InstallAxis>()->params;
  EXPECT_EQ(cmds[0].get_if<EngineCommand::InstallAxis>()->kind, graph_engine::NodeKind::Signal);
  EXPECT_EQ(p.shape, SignalShape::Square);
  EXPECT_EQ(p.amplitude, 300);
  EXPECT_EQ(p.frequency, 0.5);
  EXPECT_EQ(p.offset, 10);
  EXPECT_EQ(p.duty, 0.25);
  EXPECT_EQ(p.phase_deg, 90);
  EXPECT_EQ(p.end_frequency, 20);
  EXPECT_EQ(p.stop_decel, 4000);
  // A waveform has no profile speed, and the point-to-point default of 50000 must not leak in.
  EXPECT_EQ(p.vmax, 0);
}

}  // namespace
