/*
 * Walks the block scripts of a workspace without running them and returns a list of issues, each
 * flagged as an error or not. A first pass gathers the hat-rooted stacks and compares their node
 * numbers with each other. A second pass walks each script's chain in pre-order, carrying the
 * latest mode, target and trajectory along, so a block is judged by what precedes it in the
 * script. Trajectory rules come after that walk, because they depend on the last values reached.
 * Checks that need the object dictionary, the supported modes or the known nodes are skipped or
 * reduced when that input is absent.
 */
#include "scratch/editor/preflight.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "data/types.hpp"
#include "scratch/editor/editor.hpp"
#include "scratch/layout/layout.hpp"

namespace scratch::editor {

namespace {

using document::Block;
using document::BlockId;
using document::BlockKind;

// These views refer to string literals, which have static storage, so a key stays valid after
// preflight returns.
constexpr std::string_view kNoScript = "scratch.preflight.no_script";
constexpr std::string_view kNodeInvalid = "scratch.preflight.node_invalid";
constexpr std::string_view kNodeMissing = "scratch.preflight.node_missing";
constexpr std::string_view kNodeConflict = "scratch.preflight.node_conflict";
constexpr std::string_view kTooManyAxes = "scratch.preflight.too_many_axes";
constexpr std::string_view kForeverIdle = "scratch.preflight.forever_idle";
constexpr std::string_view kModeUnsupported = "scratch.preflight.mode_unsupported";
constexpr std::string_view kTargetModeMismatch = "scratch.preflight.target_mode_mismatch";
constexpr std::string_view kOdNotLoaded = "scratch.preflight.od_not_loaded";
constexpr std::string_view kTargetMissing = "scratch.preflight.target_missing";
constexpr std::string_view kTargetReadonly = "scratch.preflight.target_readonly";
constexpr std::string_view kTargetRangeI16 = "scratch.preflight.target_range_i16";
constexpr std::string_view kTargetRangeI32 = "scratch.preflight.target_range_i32";
constexpr std::string_view kStartWithoutMode = "scratch.preflight.start_without_mode";
constexpr std::string_view kWaveNeedsCyclic = "scratch.preflight.wave_needs_cyclic";
constexpr std::string_view kTargetIgnoredWave = "scratch.preflight.target_ignored_wave";
constexpr std::string_view kPtpNeedsCsp = "scratch.preflight.ptp_needs_csp";
constexpr std::string_view kVmaxOver607f = "scratch.preflight.vmax_over_607f";
constexpr std::string_view kStreamObjectMissing = "scratch.preflight.stream_object_missing";
constexpr std::string_view kStreamFeedForwardMissing = "scratch.preflight.stream_ff_missing";

// Compared with the number of distinct valid nodes the scripts name, so five nodes raise the issue
// and four do not.
constexpr std::size_t kMaxStreamedAxes = 4;

// An absent field gives none rather than 0, which lets each caller choose its own default or skip
// the check.
std::optional<double> field(const Block& b, std::string_view name) {
  const auto it = b.fields.find(name);
  if (it == b.fields.end()) return std::nullopt;
  return it->second;
}

/// Clamped to [lo, hi] and truncated toward zero; NaN gives 0.
std::int32_t clamp_trunc(double v, double lo, double hi) {
  // NaN passes through std::clamp unchanged and converting it to an integer is undefined, so it is
  // caught first. Clamping before the cast keeps large values defined too: 70000 with limits 0 and
  // 65535 gives 65535.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

/// The set-point object a mode writes; none for modes without one.
std::optional<std::uint16_t> expected_object(std::int32_t mode) {
  switch (mode) {
    case 1: case 6: case 8: return 0x607A;
    case 2: case 3: case 9: return 0x60FF;
    case 4: case 10: return 0x6071;
    case 7: return 0x60C1;
    default: return std::nullopt;
  }
}

/// The supported-modes bit of a mode: modes 6 to 10 sit one below the profile's bit.
bool mode_supported(std::int32_t mode, std::uint32_t supported) {
  // Negative modes wrap to large bytes, -1 to 255, and are rejected here. That also keeps the
  // shift count below from going negative.
  const auto as_byte = static_cast<std::uint8_t>(static_cast<std::int8_t>(mode));
  if (as_byte > 10 || mode == 5) return false;
  if (mode == 0) return true;
  const int bit = mode <= 4 ? mode - 1 : mode - 2;
  return (supported >> bit) & 1u;
}

/// An entry's default value as a number of its type; none when it does not parse.
std::optional<double> default_number(const data::OdEntry& e) {
  const auto v = data::parse_value(e.default_value, e.data_type);
  if (!v) return std::nullopt;
  if (e.data_type == data::DataType::REAL32) return static_cast<double>(std::bit_cast<float>(v->value));
  if (e.data_type.is_signed_integer()) {
    const unsigned bits = v->size * 8u;
    // Sign extension by hand. For a 16-bit 0xFFFE, raw is 65534 and mask 65535, so the result is
    // 65534 - 65535 - 1 = -2. The 32-bit mask is spelled out because shifting a 32-bit value by 32
    // is undefined.
    const std::uint32_t sign = std::uint32_t{1} << (bits - 1);
    const std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1;
    const std::uint32_t raw = v->value & mask;
    return (raw & sign) ? static_cast<double>(raw) - static_cast<double>(mask) - 1.0 : static_cast<double>(raw);
  }
  return static_cast<double>(v->value);
}

// Returns the first match as a pointer into the caller's span, so it is valid only as long as
// those entries are.
const data::OdEntry* find_entry(std::span<const data::OdEntry> entries, std::uint16_t index, std::uint8_t sub) {
  for (const auto& e : entries)
    if (e.index == index && e.sub_index == sub) return &e;
  return nullptr;
}

/// The objects a stream in `mode` maps into its RPDO: the target and its feed-forward value (which
/// it can do without). None outside CSP/CSV/CST. (The value it starts from is read by SDO,
/// dictionary or not.)
std::vector<std::uint16_t> stream_needs(std::int32_t mode) {
  switch (mode) {
    case 8: return {0x607A, 0x60B1};
    case 9: return {0x60FF, 0x60B1};
    case 10: return {0x6071, 0x60B2};
    default: return {};
  }
}

// Nested bodies count as well, since the collected ids include them: a wait inside an inner loop
// is enough for the outer one.
bool has_pacing_block(const document::Workspace& ws, BlockId body) {
  std::vector<BlockId> ids;
  collect_chain_ids(ws, body, ids);
  for (const auto id : ids) {
    const Block* b = ws.find_block(id);
    if (b && (b->kind == BlockKind::ControlWait || b->kind == BlockKind::MotionStart ||
              b->kind == BlockKind::MotionWaitFor))
      return true;
  }
  return false;
}

}  // namespace

std::vector<PreflightIssue> preflight(const document::Workspace& ws, std::span<const data::OdEntry> entries,
                                      std::optional<std::uint32_t> supported_modes,
                                      std::span<const std::uint8_t> known_nodes) {
  std::vector<PreflightIssue> out;
  const auto issue = [&out](std::optional<BlockId> block, std::string_view key, bool error,
                            std::optional<std::uint16_t> object = std::nullopt) {
    out.push_back({block, key, object, error});
  };

  // Only stacks that start with the flag hat are examined; loose blocks on the canvas raise no
  // issue.
  std::vector<BlockId> scripts;
  for (const auto& s : ws.stacks())
    if (const Block* b = ws.find_block(s.root); b && b->kind == BlockKind::EventWhenFlagClicked)
      scripts.push_back(s.root);
  if (scripts.empty()) {
    issue(std::nullopt, kNoScript, true);
    return out;
  }

  // Distinct valid nodes claimed so far. A second hat on the same node gets the conflict issue and
  // is not added again, so the size counts nodes, not scripts.
  std::vector<std::int64_t> bound;
  for (const auto hat : scripts) {
    const Block* b = ws.find_block(hat);
    const auto v = b ? field(*b, "node") : std::nullopt;
    // A hat without a node field counts as node 1, so two such hats conflict.
    const std::int64_t node = v ? layout::round_i64(*v) : 1;
    if (node < 1 || node > 127) {
      issue(hat, kNodeInvalid, true);
      continue;
    }
    // An empty list means nothing is known to compare with, not that every node is missing.
    if (!known_nodes.empty() && std::find(known_nodes.begin(), known_nodes.end(), node) == known_nodes.end())
      issue(hat, kNodeMissing, true);
    if (std::find(bound.begin(), bound.end(), node) != bound.end())
      issue(hat, kNodeConflict, true);
    else
      bound.push_back(node);
  }
  if (bound.size() > kMaxStreamedAxes) issue(std::nullopt, kTooManyAxes, false);

  // Lives outside the script loop, so an empty dictionary is reported once per run, at the first
  // target block met.
  bool od_missing_reported = false;
  for (const auto hat : scripts) {
    // State of one script, reset for each hat so that a mode set in one script never satisfies
    // another.
    std::optional<std::int32_t> mode;
    bool start_reported = false;
    std::optional<BlockId> last_target;
    std::optional<BlockId> last_traj;
    bool ptp = true;
    double vmax = 0;

    std::vector<BlockId> ids;
    collect_chain_ids(ws, hat, ids);
    for (const auto id : ids) {
      const Block* b = ws.find_block(id);
      if (!b) continue;
      switch (b->kind) {
        case BlockKind::ControlForever:
          if (b->body && !has_pacing_block(ws, *b->body)) issue(id, kForeverIdle, false);
          break;
        case BlockKind::MotorSetMode: {
          const std::int32_t m = clamp_trunc(field(*b, "mode").value_or(0.0), -128, 127);
          mode = m;
          if (supported_modes && !mode_supported(m, *supported_modes)) issue(id, kModeUnsupported, false);
          break;
        }
        case BlockKind::MotionSetTarget: {
          auto object = static_cast<std::uint16_t>(clamp_trunc(field(*b, "target").value_or(0.0), 0, 65535));
          // The mode decides which object is checked from here on. With mode 9 and target 0x607A
          // the mismatch names 0x60FF, and the lookup and range checks below then use 0x60FF.
          if (mode) {
            if (const auto want = expected_object(*mode); want && *want != object) {
              issue(id, kTargetModeMismatch, false, *want);
              object = *want;
            }
          }
          const data::OdEntry* e = nullptr;
          if (entries.empty()) {
            if (!od_missing_reported) issue(id, kOdNotLoaded, false);
            od_missing_reported = true;
          } else {
            // 0x60C1 is looked up at sub-index 1 first, then at 0; other objects use sub-index 0
            // directly.
            e = find_entry(entries, object, object == 0x60C1 ? 1 : 0);
            if (!e) e = find_entry(entries, object, 0);
            if (!e)
              issue(id, kTargetMissing, true, object);
            else if (e->access == data::AccessType::Ro || e->access == data::AccessType::Const)
              issue(id, kTargetReadonly, true, object);
          }
          // A value the object cannot hold (a file's, or one typed before the target changed)
          // would be clamped on the way: refused, naming the range.
          const bool i16 = e ? e->data_type == data::DataType::INTEGER16 : object == 0x6071;
          // Without an entry the width is assumed: 16 bits for 0x6071, 32 for the rest. With an
          // entry of another type neither flag is set and the range check is skipped. A value of
          // 40000 for 0x6071 is thus refused when no dictionary is loaded.
          const bool i32 = e ? e->data_type == data::DataType::INTEGER32 : !i16;
          const double lo = i16 ? -32768.0 : -2147483648.0, hi = i16 ? 32767.0 : 2147483647.0;
          if (const auto v = field(*b, "value"); v && (i16 || i32) && (*v < lo || *v > hi))
            issue(id, i16 ? kTargetRangeI16 : kTargetRangeI32, true, object);
          last_target = id;
          break;
        }
        case BlockKind::MotionSetTrajectory: {
          last_traj = id;
          // Cleared first so that a limit from an earlier trajectory block does not carry over to
          // this one.
          vmax = 0;
          if (const auto p = field(*b, "profile")) {
            ptp = clamp_trunc(*p, 0, 255) == 0;
            if (const auto v = field(*b, "vmax")) vmax = *v;
          } else {
            ptp = true;
          }
          break;
        }
        case BlockKind::MotionStart:
          // Reported once per script, at the first start reached before a mode block.
          if (!mode && !start_reported) {
            issue(id, kStartWithoutMode, true);
            start_reported = true;
          }
          if (mode && !entries.empty()) {
            const auto needs = stream_needs(*mode);
            for (std::size_t k = 0; k < needs.size(); ++k)
              if (!find_entry(entries, needs[k], 0)) {
                // Order matters in stream_needs: the first object is the target, whose absence is
                // an error, while a missing second one is only noted.
                if (k == 0) issue(id, kStreamObjectMissing, true, needs[k]);
                else issue(id, kStreamFeedForwardMissing, false, needs[k]);
              }
          }
          break;
        default: break;
      }
    }

    // From here mode, ptp and vmax hold what the last such blocks in the script left, so an
    // earlier trajectory is not judged.
    if (!last_traj) continue;
    if (!ptp) {
      // A script that sets no mode fails this test too, whereas the point-to-point branch below
      // objects only to a mode that was set and is not 8.
      if (!(mode && (*mode == 8 || *mode == 9 || *mode == 10))) issue(last_traj, kWaveNeedsCyclic, true);
      if (last_target) issue(last_target, kTargetIgnoredWave, false);
    } else {
      if (mode && *mode != 8) issue(last_traj, kPtpNeedsCsp, true);
      if (vmax > 0 && !entries.empty()) {
        if (const data::OdEntry* e = find_entry(entries, 0x607F, 0)) {
          const auto limit = default_number(*e);
          // A default of 0 or one that does not parse gives nothing to compare with, so no issue
          // is raised.
          if (limit && *limit != 0 && vmax > *limit)
            issue(last_traj, kVmaxOver607f, false, std::uint16_t{0x607F});
        }
      }
    }
  }
  return out;
}

}  // namespace scratch::editor
