/*
 * Begins, ends and clears the interpreter's run, and holds the small lookups the run leans on:
 * state names, the object a mode's target is written to, set-point text and the nodes the hats
 * bind. start() builds one thread per run hat and one state entry per bound node; only then does
 * tick() advance anything, since it returns at once while running is false. stop_all() and abort()
 * drop the threads and hand back the actions that bring the drives to rest, so the caller has to
 * pass those on.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orv_common/i18n.hpp"
#include "scratch/interp/interpreter.hpp"

namespace scratch::interp {

using document::BlockKind;

std::string state_name(Cia402State s) {
  // The monitor shows it: in the window's language, as the mode panel names the same states.
  switch (s) {
    case Cia402State::NotReadyToSwitchOn: return tr("sidebar.state.not_ready");
    case Cia402State::SwitchOnDisabled: return tr("sidebar.state.switch_on_disabled");
    case Cia402State::ReadyToSwitchOn: return tr("sidebar.state.ready_to_switch_on");
    case Cia402State::SwitchedOn: return tr("sidebar.state.switched_on");
    case Cia402State::OperationEnabled: return tr("sidebar.state.operation_enabled");
    case Cia402State::QuickStopActive: return tr("sidebar.state.quick_stop");
    case Cia402State::FaultReactionActive: return tr("sidebar.state.fault_reaction");
    case Cia402State::Fault: return tr("sidebar.state.fault");
    // Both leave the switch for the shared "unknown" text, as does a value outside the enum.
    case Cia402State::Unknown:
    case Cia402State::NoFeedback: break;
  }
  return tr("sidebar.state.unknown");
}

// Empty for a mode without a row here, such as 0 or 5; set_target then falls back to the object
// chosen in the block itself.
std::optional<std::uint16_t> mode_target_object(std::int8_t mode) {
  switch (mode) {
    case 1: return 0x607A;
    case 2: return 0x60FF;
    case 3: return 0x60FF;
    case 4: return 0x6071;
    case 6: return 0x607A;
    case 7: return 0x60C1;
    case 8: return 0x607A;
    case 9: return 0x60FF;
    case 10: return 0x6071;
    default: return std::nullopt;
  }
}

std::string format_setpoint_value(double v) {
  if (std::isnan(v)) return "NaN";
  const double r = std::round(v);
  // Near-whole values print without decimals: 2.00005 gives "2", 2.5 stays "2.5". Infinity minus
  // infinity is NaN, which fails this test, so infinities reach fmt below.
  if (std::fabs(v - r) <= 0.0001) {
    std::int64_t i = 0;
    // The limit is 2^63, one above the int64 maximum, which a double cannot hold exactly. Casting
    // a value outside the range would be undefined behaviour.
    if (r >= 9223372036854775808.0) i = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9223372036854775808.0) i = std::numeric_limits<std::int64_t>::min();
    else i = static_cast<std::int64_t>(r);
    return std::to_string(i);
  }
  return fmt::format("{}", v);
}

// Looks at stack roots only and ignores the node binding, so start() can still refuse a workspace
// that passes here.
bool has_run_script(const Workspace& workspace) {
  for (const auto& s : workspace.stacks())
    if (const auto* b = workspace.find_block(s.root); b && b->kind == BlockKind::EventWhenFlagClicked) return true;
  return false;
}

namespace {

/// The hat's node: rounded half away from zero, saturating, NaN as 0; 1 without the field.
std::int64_t bound_node(const document::Block& hat) {
  const auto it = hat.fields.find("node");
  if (it == hat.fields.end()) return 1;
  const double v = std::round(static_cast<double>(it->second));
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Follows the rule of start(): one hat outside 1..127 empties the whole result. Hats sharing a
// node give one entry.
std::set<std::uint8_t> bound_nodes(const Workspace& workspace) {
  std::set<std::uint8_t> out;
  for (const auto& s : workspace.stacks()) {
    const auto* hat = workspace.find_block(s.root);
    if (!hat || hat->kind != BlockKind::EventWhenFlagClicked) continue;
    const std::int64_t node = bound_node(*hat);
    if (node < 1 || node > 127) return {};
    out.insert(static_cast<std::uint8_t>(node));
  }
  return out;
}

void Interpreter::start(const Workspace& workspace) {
  threads.clear();
  sdo_owner.reset();
  nodes.clear();
  error_block.reset();
  error_text.reset();
  running = false;
  for (const auto& s : workspace.stacks()) {
    const auto* hat = workspace.find_block(s.root);
    if (!hat || hat->kind != BlockKind::EventWhenFlagClicked) continue;
    const std::int64_t node = bound_node(*hat);
    if (node < 1 || node > 127) {
      // One bad binding stops the whole run, scripts already visited included.
      error_block = hat->id;
      threads.clear();
      nodes.clear();
      return;
    }
    const auto id = static_cast<std::uint8_t>(node);
    // Scripts bound to the same node share one entry, and with it the mode, target and stream
    // state.
    nodes.try_emplace(id);
    ScriptThread t;
    // The hat runs as a block without effect; the first step moves on from it to its next block.
    t.current = hat->id;
    t.node = id;
    threads.push_back(std::move(t));
  }
  running = !threads.empty();
}

// Halts every node of the run, streaming or not, ending a live stream before its halt. The node
// entries and error_text stay until the next start() or reset().
std::vector<ScratchAction> Interpreter::stop_all() {
  std::vector<ScratchAction> out;
  for (auto& [node, state] : nodes) {  // std::map: ascending node order
    if (state.streaming) out.emplace_back(node, ScratchAction::StopStream{false});
    out.emplace_back(node, ScratchAction::Halt{});
    state.streaming = false;
  }
  threads.clear();
  sdo_owner.reset();
  running = false;
  error_block.reset();
  return out;
}

std::vector<ScratchAction> Interpreter::abort(std::string_view reason, std::optional<BlockId> block,
                                              std::uint8_t node) {
  // Has to come first: stop_all() clears error_block, which is set right after. The report thus
  // follows the halts.
  auto out = stop_all();
  error_block = block;
  error_text = std::string(reason);
  out.emplace_back(node, ScratchAction::Report{fmt::format("{}: {}", i18n::translate("scratch.report.aborted"), reason)});
  return out;
}

// Forgets the run without producing any action; drives still moving are halted by stop_all(), not
// here.
void Interpreter::reset() {
  threads.clear();
  sdo_owner.reset();
  nodes.clear();
  running = false;
  error_block.reset();
  error_text.reset();
}

}  // namespace scratch::interp
