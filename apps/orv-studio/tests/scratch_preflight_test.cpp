/*
 * Runs preflight() over small programs and compares the issues it returns with the expected ones.
 * A table row holds a builder, which fills a Program and returns the expected issues with the
 * block ids it has just received, and the inputs beside the workspace: dictionary, supported modes
 * and known nodes. One test walks the table with a new Program for each row; the other sets an
 * empty node list against a known one. Expected lists are compared whole, so their order is part
 * of the check.
 */
#include "scratch/editor/preflight.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace scratch::editor;
using scratch::document::BlockId;
using scratch::document::BlockKind;
using scratch::document::Workspace;

namespace {

/// Builds scripts block by block: `script(node)` starts a hat stack, `add` appends to its chain.
struct Program {
  Workspace ws;
  // The end of the chain, where add() attaches. It is 0 until script() has made a hat, so script()
  // comes first.
  BlockId last = 0;
  std::vector<BlockId> ids;  ///< every block in creation order

  BlockId script(float node) {
    last = ws.spawn_block(BlockKind::EventWhenFlagClicked);
    ws.block_mut(last)->fields["node"] = node;
    // The stack count is taken before this one is added, so hats lie at y = 0, 500, 1000 and so
    // on.
    ws.add_stack(last, 0, static_cast<float>(ws.stacks().size()) * 500);
    ids.push_back(last);
    return last;
  }
  BlockId add(BlockKind k, scratch::document::Fields f = {}) {
    const BlockId id = ws.spawn_block(k);
    for (auto& [n, v] : f) ws.block_mut(id)->fields[n] = v;
    ws.insert_after(last, id);
    last = id;
    ids.push_back(id);
    return id;
  }
  /// Puts a new block at the top of a C-block's body (without moving `last`).
  BlockId into(BlockId loop, BlockKind k) {
    const BlockId id = ws.spawn_block(k);
    // Blocks go in at the top, so a second call on the same loop puts its block before the earlier
    // one.
    ws.insert_into_body(loop, id);
    ids.push_back(id);
    return id;
  }
};

// The defaults matter to the rules: the type sets the range a target value is held to, and for
// 0x607F the default value is read as a limit.
data::OdEntry entry(std::uint16_t index, std::uint8_t sub, data::AccessType access, std::string def = "0",
                    data::DataType type = data::DataType::INTEGER32) {
  data::OdEntry e;
  e.index = index;
  e.sub_index = sub;
  e.access = access;
  e.default_value = std::move(def);
  e.data_type = type;
  return e;
}

// The dictionary of a row that names none. It has three target objects but no feed-forward objects
// (0x60B1, 0x60B2), so a cyclic start under it warns. It has to stand before kCases, whose rows
// copy it while the globals are initialized in order.
const std::vector<data::OdEntry> kWritableTargets = {entry(0x607A, 0, data::AccessType::Rw),
                                                     entry(0x60FF, 0, data::AccessType::Rw),
                                                     entry(0x6071, 0, data::AccessType::Rw)};

using Issues = std::vector<PreflightIssue>;
constexpr std::uint16_t kPos = 0x607A;

// The constructor's default arguments let a row end after its builder: writable targets, supported
// modes unknown, no nodes known. A row that needs a later argument has to spell out those before
// it.
struct Case {
  Case(const char* w, std::function<Issues(Program&)> b, std::vector<data::OdEntry> e = kWritableTargets,
       std::optional<std::uint32_t> s = std::nullopt, std::vector<std::uint8_t> n = {})
      : what(w), build(std::move(b)), entries(std::move(e)), supported(s), nodes(std::move(n)) {}
  const char* what;
  std::function<Issues(Program&)> build;  ///< builds the program, returns the expected issues
  std::vector<data::OdEntry> entries;
  std::optional<std::uint32_t> supported;
  std::vector<std::uint8_t> nodes;
};

// An expected issue reads: block (none for the program as a whole), message key, object index if
// one is concerned, and true for an error or false for a warning.
const Case kCases[] = {
    {"empty workspace: only no_script",
     [](Program&) { return Issues{{std::nullopt, "scratch.preflight.no_script", std::nullopt, true}}; }},
    {"two scripts on node 3: the second hat conflicts",
     [](Program& p) {
       p.script(3);
       const auto second = p.script(3);
       return Issues{{second, "scratch.preflight.node_conflict", std::nullopt, true}};
     }},
    {"five nodes: one blockless warning",
     [](Program& p) {
       for (int n = 1; n <= 5; ++n) p.script(static_cast<float>(n));
       return Issues{{std::nullopt, "scratch.preflight.too_many_axes", std::nullopt, false}};
     }},
    {"node outside 1..127 is invalid and not bound",
     [](Program& p) {
       const auto bad = p.script(0);
       p.script(128);
       const auto third = p.ids.back();
       return Issues{{bad, "scratch.preflight.node_invalid", std::nullopt, true},
                     {third, "scratch.preflight.node_invalid", std::nullopt, true}};
     }},
    {"a known node list without the script's node",
     [](Program& p) {
       const auto hat = p.script(1);
       return Issues{{hat, "scratch.preflight.node_missing", std::nullopt, true}};
     },
     kWritableTargets, std::nullopt, {2}},
    {"csp, target position, start: clean",
     [](Program& p) {
       // Clean only because this row's dictionary has 0x60B1; with the default one the start would
       // warn about its feed-forward, as in the next row.
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 8}});
       p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       p.add(BlockKind::MotionStart);
       return Issues{};
     },
     {entry(0x607A, 0, data::AccessType::Rw), entry(0x60B1, 0, data::AccessType::Rw)}},
    // The feed-forward is optional: a stream without it runs on its target alone, with a warning.
    {"a cyclic start names the feed-forward object its stream goes without",
     [](Program& p) {
       // Mode 8 goes with 0x60B1 and mode 10 with 0x60B2. The default dictionary has both targets,
       // so each start gets the warning alone.
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 8}});
       const auto csp = p.add(BlockKind::MotionStart);
       p.script(2);
       p.add(BlockKind::MotorSetMode, {{"mode", 10}});
       const auto cst = p.add(BlockKind::MotionStart);
       return Issues{{csp, "scratch.preflight.stream_ff_missing", 0x60B1, false},
                     {cst, "scratch.preflight.stream_ff_missing", 0x60B2, false}};
     }},
    // Refused before the run: a stream without its target object cannot start.
    {"a cyclic start without its target object is refused",
     [](Program& p) {
       // Mode 9 streams to 0x60FF, which this dictionary lacks. One block then gets two issues,
       // the error first.
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 9}});
       const auto csv = p.add(BlockKind::MotionStart);
       return Issues{{csv, "scratch.preflight.stream_object_missing", 0x60FF, true},
                     {csv, "scratch.preflight.stream_ff_missing", 0x60B1, false}};
     },
     {entry(0x607A, 0, data::AccessType::Rw)}},
    {"pv then 0x607A: mismatch names 0x60FF, which is then looked up",
     [](Program& p) {
       // The chosen 0x607A does exist here. The lookup still goes by 0x60FF, the target that mode
       // 3 calls for, and so reports it missing.
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 3}});
       const auto t = p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       return Issues{{t, "scratch.preflight.target_mode_mismatch", 0x60FF, false},
                     {t, "scratch.preflight.target_missing", 0x60FF, true}};
     },
     {entry(0x607A, 0, data::AccessType::Rw)}},
    {"supported 0x3ED lacks homing (bit 4)",
     [](Program& p) {
       p.script(1);
       const auto m = p.add(BlockKind::MotorSetMode, {{"mode", 6}});
       p.add(BlockKind::MotorSetMode, {{"mode", 8}});  // bit 6: set
       p.add(BlockKind::MotorSetMode, {{"mode", 0}});  // never reported
       const auto five = p.add(BlockKind::MotorSetMode, {{"mode", 5}});
       const auto neg = p.add(BlockKind::MotorSetMode, {{"mode", -1}});
       return Issues{{m, "scratch.preflight.mode_unsupported", std::nullopt, false},
                     {five, "scratch.preflight.mode_unsupported", std::nullopt, false},
                     {neg, "scratch.preflight.mode_unsupported", std::nullopt, false}};
     },
     kWritableTargets, 0x000003ED},
    {"empty dictionary: od_not_loaded on the first set-target of the run only",
     [](Program& p) {
       p.script(1);
       // With no dictionary there is nothing to look targets up in, so none of the three is called
       // missing; a single warning, on the first, covers both scripts.
       const auto first = p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       p.script(2);
       p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       return Issues{{first, "scratch.preflight.od_not_loaded", std::nullopt, false}};
     },
     {}},
    {"read-only target, 0x60C1 looked up at sub-index 1",
     [](Program& p) {
       p.script(1);
       const auto ro = p.add(BlockKind::MotionSetTarget, {{"target", 0x6071}});
       // Sub-index 0 is read-only and 1 is writable, so a lookup at 0 would add a second
       // target_readonly.
       p.add(BlockKind::MotionSetTarget, {{"target", 0x60C1}});
       return Issues{{ro, "scratch.preflight.target_readonly", 0x6071, true}};
     },
     {entry(0x6071, 0, data::AccessType::Ro), entry(0x60C1, 0, data::AccessType::Ro),
      entry(0x60C1, 1, data::AccessType::Rw)}},
    // A file's 2147483648 was clamped to the largest INTEGER32 on the way to the drive.
    {"target values the object's type cannot hold, by the dictionary's type",
     [](Program& p) {
       p.script(1);
       // INTEGER32 ends at 2147483647, so 2147483648 is one too many while -2147483648 just fits.
       // In the same way INTEGER16 takes -32768 but not 32768. This row declares 0x6071 as
       // INTEGER16; under the default INTEGER32, 32768 would be in range.
       const auto over = p.add(BlockKind::MotionSetTarget, {{"target", kPos}, {"value", 2147483648.0}});
       p.add(BlockKind::MotionSetTarget, {{"target", kPos}, {"value", -2147483648.0}});
       const auto torque = p.add(BlockKind::MotionSetTarget, {{"target", 0x6071}, {"value", 32768}});
       p.add(BlockKind::MotionSetTarget, {{"target", 0x6071}, {"value", -32768}});
       return Issues{{over, "scratch.preflight.target_range_i32", kPos, true},
                     {torque, "scratch.preflight.target_range_i16", 0x6071, true}};
     },
     {entry(0x607A, 0, data::AccessType::Rw), entry(0x6071, 0, data::AccessType::Rw, "0", data::DataType::INTEGER16)}},
    {"start before any mode, reported once per script",
     [](Program& p) {
       p.script(1);
       const auto s = p.add(BlockKind::MotionStart);
       p.add(BlockKind::MotionStart);
       p.script(2);
       const auto s2 = p.add(BlockKind::MotionStart);
       return Issues{{s, "scratch.preflight.start_without_mode", std::nullopt, true},
                     {s2, "scratch.preflight.start_without_mode", std::nullopt, true}};
     }},
    {"a waveform in mode 1 with a set-target",
     [](Program& p) {
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 1}});
       const auto t = p.add(BlockKind::MotionSetTarget, {{"target", kPos}});
       // Profile 1 is the waveform. Its issue comes before the set-target's although the block
       // stands later in the chain, so the expected order is not that of the blocks.
       const auto tr = p.add(BlockKind::MotionSetTrajectory, {{"profile", 1}});
       return Issues{{tr, "scratch.preflight.wave_needs_cyclic", std::nullopt, true},
                     {t, "scratch.preflight.target_ignored_wave", std::nullopt, false}};
     }},
    {"point-to-point needs csp; the last mode of the walk counts",
     [](Program& p) {
       p.script(1);
       // No mode is set yet at this block; the error follows from the mode 1 set after it, so the
       // trajectory is judged once the script has been walked.
       const auto tr = p.add(BlockKind::MotionSetTrajectory, {{"profile", 0}});
       p.add(BlockKind::MotorSetMode, {{"mode", 1}});
       return Issues{{tr, "scratch.preflight.ptp_needs_csp", std::nullopt, true}};
     }},
    {"vmax above the 0x607F default",
     [](Program& p) {
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 8}});
       const auto tr = p.add(BlockKind::MotionSetTrajectory, {{"profile", 0}, {"vmax", 5000}});
       return Issues{{tr, "scratch.preflight.vmax_over_607f", 0x607F, false}};
     },
     {entry(0x607F, 0, data::AccessType::Rw, "3000", data::DataType::UNSIGNED32)}},
    {"vmax against a 0x607F default of 0: nothing",
     [](Program& p) {
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 8}});
       // 5000 is above 0 too, but a default of 0 counts as no limit.
       p.add(BlockKind::MotionSetTrajectory, {{"profile", 0}, {"vmax", 5000}});
       return Issues{};
     },
     {entry(0x607F, 0, data::AccessType::Rw, "0", data::DataType::UNSIGNED32)}},
    {"forever: idle body flagged, a nested wait clears it, an empty one is fine",
     [](Program& p) {
       p.script(1);
       p.add(BlockKind::MotorSetMode, {{"mode", 9}});  // csv: the default 0x60FF target fits
       const auto idle = p.add(BlockKind::ControlForever);
       p.into(idle, BlockKind::MotionSetTarget);
       const auto paced = p.add(BlockKind::ControlForever);
       // The wait sits two levels down, in a repeat inside the forever, so the search for it has
       // to go into nested bodies.
       const auto rep = p.into(paced, BlockKind::ControlRepeat);
       p.into(rep, BlockKind::ControlWait);
       p.add(BlockKind::ControlForever);
       return Issues{{idle, "scratch.preflight.forever_idle", std::nullopt, false}};
     }},
};

}  // namespace

TEST(ScratchPreflight, ReportsTheTableOfCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Program p;
    // The builder has to run first, as it fills the p.ws that the next line checks. Comparing
    // whole vectors makes an extra, missing or misplaced issue fail.
    const Issues want = c.build(p);
    EXPECT_EQ(preflight(p.ws, c.entries, c.supported, c.nodes), want);
  }
}

TEST(ScratchPreflight, NoDiscoveredNodesMeansNoMissingNode) {
  Program p;
  p.script(7);
  EXPECT_TRUE(preflight(p.ws, kWritableTargets, std::nullopt, {}).empty());
  // The empty list above switched the check off. {2} is a known list without 7, so the same
  // program now has an error.
  const std::uint8_t two[] = {2};
  const auto issues = preflight(p.ws, kWritableTargets, std::nullopt, two);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].key, "scratch.preflight.node_missing");
  EXPECT_TRUE(issues[0].error);
}
