// The block-program bridge: the engine tick's drain of engine events, the execution of the
// interpreter's actions against the drives, the asynchronous set-point RPDO, the stream start and
// its motion job, the program step and the aborts. GUI thread only.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "drive/rpdo_writes.hpp"
#include "dispatch/overload.hpp"
#include "drive/drive_commands.hpp"
#include "graph_engine/pack.hpp"
#include "orv_common/i18n.hpp"
#include "scratch/bridge/rpdo_plan.hpp"
#include "scratch/interp/interpreter.hpp"
#include "sdo/busy_retry.hpp"

namespace {

using namespace std::chrono_literals;
using scratch::interp::ScratchAction;
namespace bridge = scratch::bridge;

constexpr auto kSmoothStopGrace = 2s;
// A halt by SDO waits behind the one transfer the gateway runs at a time; past these it is
// reported as not delivered.
constexpr auto kHaltBusyBackoff = 60ms;
constexpr std::uint8_t kHaltBusyRetries = 30;
constexpr auto kHaltReplyWait = 3s;
// A close waits this long for the halts it sent by SDO to be answered.
constexpr auto kCloseHaltWait = 1s;
constexpr auto kCloseHaltPoll = 5ms;
// What the calibration page's Cancel writes: halt, the drive left enabled.
constexpr std::uint16_t kCalibHalt = 0x010F;
using sdo::kGatewayBusy;

}  // namespace

// ---- engine events -------------------------------------------------------------------------------

namespace {
// A stream commands its target object too: a control RPDO that maps it repeats the stream's value
// (as of the engine's last statistics), not one from before the stream.
void note_streamed_values(App& app) {
  for (const auto& [node, job] : app.bridge.active_streams)
    for (const auto& v : app.bridge.engine_stats.values) {
      if (v.node != job.node || v.port != 0) continue;
      std::array<std::uint8_t, 8> bytes{};
      graph_engine::pack_rpdo_value(bytes, job.value_type, 0, v.value);
      app.note_command(node, job.object, 0,
                       std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                           std::uint32_t{bytes[3]} << 24);
    }
}
}  // namespace

namespace {
// What the monitor can say of lost set-points: the gateway counts none, so it counts the monitored
// node's set-points that the engine sent while the latest report said the FIFO was full.
void note_fifo_full_sends(App& app, const graph_engine::EngineEvent::FramesSent& f) {
  if (!app.scratch.running() || !app.scratch.monitor.node_present) return;
  for (const auto& [node, n] : f.into_full)
    if (node == app.scratch.monitor.node) app.scratch.monitor.fifo_full += n;
}
}  // namespace

namespace {
// The node's PDOs as the studio last wrote them: an RPDO the sidebar disabled since the probe is
// one to configure again, not one to send on.
std::vector<data::PdoConfig> known_pdos(const App& app, std::uint8_t node) {
  return drive::with_rpdo_writes(app.pdo_list_of(node),
                                 [&](std::uint16_t index, std::uint8_t sub) { return app.motion.value(node, index, sub); });
}

// A stream's axis starts halted: the halt is lifted once the engine streams the node's set-points,
// by a control frame that carries the stream's value (noted above) for the object it streams, never
// the target an earlier mode or stream left.
void lift_stream_halts(App& app) {
  for (const auto& [node, job] : app.bridge.active_streams) {
    const bool streamed = std::any_of(app.bridge.engine_stats.values.begin(), app.bridge.engine_stats.values.end(),
                                      [&](const auto& v) { return v.node == job.node && v.port == 0; });
    if (!streamed || !app.motion.take_stream_start(node) || app.report_rpdo_blocked(node)) continue;
    (void)app.send_rpdo(node, drive::MotionOwner::clear_halt(app.controlword_base(node)), app.mode_base(node),
                        "scratch stream start");
  }
}
}  // namespace

bool App::drain_engine_events() {
  using E = graph_engine::EngineEvent;
  // The SYNC rule: the tunnel check and the wanted period are apply_sync_period's.
  auto events = engine.take_events();
  for (auto& event : events) {
    std::visit(Overload{
                   [this](const E::Started&) {
                     engine_streaming = true;
                     if (!bridge.streaming_nodes.empty()) scratch.engine_flag = true;
                     apply_sync_period();
                   },
                   [this](const E::Stopped&) {
                     engine_streaming = false;
                     for (const auto& [node, job] : bridge.active_streams) ++bridge.axis_stopped_counts[node];
                     scratch.engine_flag = false;
                     bridge.streaming_nodes.clear();
                     bridge.active_streams.clear();
                     bridge.stop_deadline.reset();
                     apply_sync_period();
                   },
                   [this](E::TickStats& s) {
                     bridge.engine_stats = std::move(s);
                     note_streamed_values(*this);
                     lift_stream_halts(*this);
                     if (bridge.engine_stats.cycles % 1000 < 50)
                       log_line(fmt::format("[SCRATCH] tick t={:.3f}s cycles={} gen={} sent={} hz={:.0f} wm={} "
                                            "throttled={}",
                                            bridge.engine_stats.t, bridge.engine_stats.cycles, bridge.engine_stats.generated,
                                            bridge.engine_stats.sent, bridge.engine_stats.hz, bridge.engine_last_tx.fifo,
                                            bridge.engine_stats.throttled));
                   },
                   [this](const E::FramesSent& f) {
                     bridge.engine_last_tx = f;
                     note_fifo_full_sends(*this, f);
                   },
                   [this](const E::TrajectoryDone& d) {
                     const auto seq = ++bridge.traj_done_counts[static_cast<std::uint8_t>(d.node & 0xFF)];
                     log_line(tr("scratch.log.traj_done",
                                 {{"node", std::to_string(d.node)}, {"seq", std::to_string(seq)}}));
                   },
                   [this](const E::AxisStopped& a) {
                     ++bridge.axis_stopped_counts[a.axis];
                     bridge.streaming_nodes.erase(a.axis);
                     bridge.active_streams.erase(a.axis);
                     bridge.stop_deadline.reset();
                     apply_sync_period();
                   },
                   [this](E::Error& e) {
                     bridge.engine_errors.push_back(std::move(e.text));
                     if (bridge.engine_errors.size() > scratch::bridge::kMaxEngineErrors)
                       bridge.engine_errors.erase(bridge.engine_errors.begin(),
                                           bridge.engine_errors.end() - static_cast<std::ptrdiff_t>(scratch::bridge::kMaxEngineErrors));
                   },
               },
               event.v);
  }
  return !events.empty();
}

void App::stop_engine(bool smooth) { engine.send(graph_engine::EngineCommand::Stop{smooth}); }

// ---- actions -------------------------------------------------------------------------------------

void App::execute_scratch_actions(std::vector<ScratchAction> actions) {
  const auto is_target = [this](std::uint8_t node) { return target.node_id() == node; };
  const auto send_cw = [&](std::uint8_t node, std::uint16_t cw, std::string_view label) {
    if (!report_rpdo_blocked(node)) (void)send_rpdo(node, cw, mode_base(node), label);
  };

  bool aborted = false;
  for (auto& a : actions) {
    const std::uint8_t node = a.node;
    // Once an action has aborted the run (a stream or a mode that cannot start), the rest of its
    // step is not done: its reports (a "set target" never sent) would replace the run's end.
    if (aborted) continue;
    const bool was_running = scratch.running();
    std::visit(
        Overload{
            [&](const ScratchAction::SetMode& m) {
              // The panel shows the mode once its frame went out: a mode that never left leaves
              // the drive in its old one, and the panel's buttons act on the mode it shows.
              const auto sent = [&] {
                if (!is_target(node)) return;
                // The panel carries any mode byte; the picker shows only the modes it lists.
                drive_panel.current_mode = data::OperationMode(static_cast<data::OperationMode::Value>(static_cast<std::uint8_t>(m.mode)));
                drive_panel.selected_mode = data::OperationMode::from_number(m.mode);
                drive_panel.mode_picker_dirty = true;
              };
              // A mode that cannot go out ends the run now, naming why: its wait would end it only
              // as a time-out, seconds later.
              const auto refused = [&] {
                abort_scratch_run(rpdo_unreachable_reason(node).value_or(tr("scratch.report.no_rpdo")));
              };
              // The enable bits as the drive reports them; an enabled drive halts in its old mode first
              // and stays halted in the new one until the program's start.
              if (report_rpdo_blocked(node)) return refused();
              const auto base = controlword_base(node);
              if (drive_state_of(node) != drive::Cia402State::OperationEnabled) {
                if (!send_rpdo(node, base, m.mode, "scratch set mode")) return refused();
                return sent();
              }
              const auto halted = drive::MotionOwner::halt_word(base);
              if ((halted != base && !send_rpdo(node, halted, mode_base(node), "scratch set mode halt")) ||
                  !send_rpdo(node, halted, m.mode, "scratch set mode"))
                return refused();
              sent();
            },
            [&](const ScratchAction::Controlword& c) {
              send_cw(node, drive::MotionOwner::enable_word(drive::controlword(c.command)), "scratch motor");
            },
            [&](const ScratchAction::ControlwordRaw& c) {
              // A start's motion bits on a drive that is not enabled keep the state bits it reports:
              // a program without "enable motor" never enables a drive.
              const auto cw = drive_state_of(node) == drive::Cia402State::OperationEnabled
                                  ? c.value
                                  : static_cast<std::uint16_t>((c.value & ~0x008F) | (controlword_base(node) & 0x008F));
              send_cw(node, cw, "scratch cw");
            },
            [&](const ScratchAction::Halt&) {
              halt_scratch_node(node, drive::MotionOwner::halt_word(controlword_base(node)), "scratch halt");
            },
            [&](const ScratchAction::ClearHalt&) {
              send_cw(node, drive::MotionOwner::clear_halt(controlword_base(node)), "scratch clear halt");
            },
            [&](const ScratchAction::SetTarget& t) {
              const std::uint8_t sub = t.interpolated ? 1 : 0;
              // The blocked check only while connected: its lines would say nothing otherwise.
              if (connected() && !report_rpdo_blocked(node)) {
                // A newer value for the object whose RPDO is being configured goes out when it is.
                if (auto q = bridge.setpoints.find(node); q != bridge.setpoints.end() && q->second.config_queued &&
                                                           q->second.object == t.object && q->second.sub == sub) {
                  q->second.value = t.value;
                  return;
                }
                bridge.setpoints[node] = bridge::ScratchSetpoint{std::nullopt, t.value, t.object, false, sub};
                configure_scratch_setpoint(node);
              } else {
                record_setpoint_outcome(node, t.object, false);
              }
            },
            [&](const ScratchAction::SdoRead& r) {
              cancel_background_reads();  // the program's read goes first; the poll starts over
              scratch_read = PendingSdoRead{r.index, node, r.sub, now()};
              if (sdo_blocked_by_nmt_stop(node)) return;  // completes as a time-out
              link->sdo_read(node, r.index, r.sub);
              log_line(fmt::format("[SEND] SCRATCH R 0x{:04X}:{:02X} node {}", r.index, r.sub, node));
            },
            [&](const ScratchAction::StartStream& s) { start_scratch_stream(node, s); },
            [&](const ScratchAction::UpdateStream& u) {
              const auto it = bridge.active_streams.find(node);
              if (it == bridge.active_streams.end() ||
                  !it->second.profile.is<scratch::interp::MotionProfile::PointToPoint>())
                return;
              engine.send(graph_engine::EngineCommand::MoveTo{node, u.value});
            },
            [&](const ScratchAction::StopStream& s) {
              if (engine_streaming) engine.send(graph_engine::EngineCommand::StopAxis{s.smooth, node});
              // The engine's last frames go by RPDO, which a node outside Operational drops.
              if (!rpdo_reaches(node))
                halt_scratch_node(node, drive::MotionOwner::halt_word(controlword_base(node)), "scratch halt");
              if (s.smooth) {
                // The node streams on until the engine reports the axis stopped.
                status_text = tr("status.scratch_smooth_stop");
                bridge.stop_deadline = now() + kSmoothStopGrace;
              } else {
                bridge.streaming_nodes.erase(node);
                bridge.active_streams.erase(node);
                bridge.stop_deadline.reset();
              }
            },
            [&](const ScratchAction::Report& r) {
              scratch.monitor.report_text = r.text;
              scratch.refresh_monitor();
              log_line(fmt::format("[SCRATCH] {}", r.text));
            },
        },
        a.what.v);
    if (was_running && !scratch.running()) aborted = true;
  }
  // A run that ended with its streams stopped holds the bus no longer: the flag would keep every
  // SDO job (a calibration's, the sidebar's) waiting until the next program.
  if (!scratch.running() && bridge.streaming_nodes.empty()) scratch.engine_flag = false;
}

// ---- halts ---------------------------------------------------------------------------------------

namespace {
// The controlword a halt of a drive set going starts from, with the halt bit as the drive holds
// it: a read of 0x6040 answered after the last command is the drive's own word, which the enable
// bits of its statusword do not show.
std::uint16_t driven_base(const App& app, std::uint8_t node) {
  auto base = app.controlword_base(node);
  if (app.motion.value(node, 0x6040, 0)) return base;
  if (const auto polled = app.sidebar.od_polled.find(node); polled != app.sidebar.od_polled.end() && polled->second.contains({0x6040, 0}))
    if (const auto read = app.object_value(node, 0x6040, 0)) base = static_cast<std::uint16_t>(base | (*read & 0x0100));
  return base;
}
}  // namespace

bool App::rpdo_reaches(std::uint8_t node) const { return !rpdo_unreachable_reason(node); }

std::optional<std::string> App::rpdo_unreachable_reason(std::uint8_t node) const {
  // A silent gateway forwards nothing, and its silence made every node's state unknown.
  if (gateway_watch.silent) return tr("scratch.halt_why.gateway_silent");
  const auto it = std::find_if(nodes.begin(), nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  if (it != nodes.end() && it->state != data::NodeState::Operational) {
    switch (it->state) {
      case data::NodeState::Stopped: return tr("scratch.halt_why.stopped");
      case data::NodeState::PreOperational: return tr("scratch.halt_why.preop");
      case data::NodeState::Offline: return tr("scratch.halt_why.offline");
      default:
        // An emergency or a boot-up leaves the state unknown until the next heartbeat.
        if (it->last_emcy != 0) return tr("scratch.halt_why.unknown_emcy", {{"code", fmt::format("{:04X}", it->last_emcy)}});
        return tr("scratch.halt_why.unknown");
    }
  }
  if (const auto next = bridge.nmt_after_halt.find(node); next != bridge.nmt_after_halt.end())
    return tr("scratch.halt_why.nmt_next", {{"cmd", std::string(display_name(next->second))}});
  // A state change the studio sent shows in the node list only with the next heartbeat.
  if (const auto sent = bridge.nmt_sent.find(node); sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start)
    return tr("scratch.halt_why.nmt_sent", {{"cmd", std::string(display_name(sent->second))}});
  if (!motion.control_rpdo(node, pdo_list_of(node))) return tr("scratch.halt_why.no_rpdo");
  return std::nullopt;
}

void App::halt_scratch_node(std::uint8_t node, std::uint16_t controlword, std::string_view label, bool run_halt) {
  const auto n = std::to_string(node);
  if (bridge.held_resume && bridge.held_resume->node == node) bridge.held_resume.reset();
  if (!connected()) {
    report_halt_failure(node, controlword, tr("sdo_log.scratch_halt_no_port", {{"node", n}}));
    return;
  }
  const auto why = rpdo_unreachable_reason(node);
  if (!why) {
    if (!send_rpdo(node, controlword, mode_base(node), label)) return;
    motion.halt_sent_by_rpdo(node, controlword, now());
    const auto route = tr("scratch.report.halt_rpdo", {{"node", n}, {"cw", fmt::format("{:04X}", controlword)}});
    if (run_halt)
      note_halt_route(node, route);
    else
      log_line("[HALT] " + route);
    if (bridge.close_halts) (*bridge.close_halts)[node] = {controlword, false};
    return;
  }
  halt_by_sdo(node, controlword, *why, run_halt);
}

void App::halt_driven_drive(std::uint8_t node, std::string_view reason) {
  if (bridge.sdo_halts.contains(node) || bridge.pending_halts.contains(node)) return;
  // A cut calibration leaves the drive as it found it with a word of its own, which this halt
  // (with the run's enable bits) would undo.
  if (calib_bus.leave_due && target.node_id() == node) return;
  const auto base = driven_base(*this, node);
  if (!motion.needs_halt(node, base)) return;
  log_line(tr("sdo_log.driven_halt", {{"node", std::to_string(node)}, {"reason", std::string(reason)}}));
  halt_scratch_node(node, drive::MotionOwner::halt_word(base), "halt", false);
}

void App::halt_driven_drives(std::string_view reason) {
  for (const auto node : motion.nodes()) halt_driven_drive(node, reason);
}

void App::send_nmt_after_halt(std::uint8_t node) {
  const auto it = bridge.nmt_after_halt.find(node);
  if (it == bridge.nmt_after_halt.end() || bridge.sdo_halts.contains(node)) return;
  const auto k = it->second;
  bridge.nmt_after_halt.erase(it);
  if (!connected()) return;
  transmit_nmt(node, k);
  status_text = tr("status.nmt_sent", {{"cmd", std::string(display_name(k))},
                                       {"spec", fmt::format("{:02X}", static_cast<std::uint8_t>(k))},
                                       {"node", std::to_string(node)}});
  // It replaces the held "goes once its halt is acknowledged", which would stand on otherwise.
  status_held = true;
}

void App::confirm_rpdo_halts() {
  if (!connected()) return;
  for (const auto& [node, cw] : motion.take_unconfirmed_halts(now())) {
    // Halted since by another path, commanded otherwise, or taken off the bus by the user (the
    // node list's path halts it then): nothing to repeat.
    const auto sent = bridge.nmt_sent.find(node);
    if (bridge.sdo_halts.contains(node) || (controlword_base(node) & 0x0100) == 0 ||
        (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start))
      continue;
    halt_by_sdo(node, cw, tr("scratch.halt_why.not_taken"));
  }
}

void App::halt_by_sdo(std::uint8_t node, std::uint16_t controlword, const std::string& why, bool run_halt) {
  const auto n = std::to_string(node);
  // A stream stop and the halt after it write the same word: one transfer carries both.
  if (const auto it = bridge.sdo_halts.find(node); it != bridge.sdo_halts.end() && it->second.controlword == controlword)
    return;
  const bool stopped = std::any_of(nodes.begin(), nodes.end(), [node](const data::NodeInfo& i) {
    return i.node_id == node && i.state == data::NodeState::Stopped;
  }) || (bridge.nmt_sent.contains(node) && bridge.nmt_sent[node] == NmtCommand::Stop);
  if (stopped) {
    // A Stopped node answers no SDO; Pre-Operational keeps its PDOs off but lets the halt in.
    link->send_nmt(node, static_cast<std::uint8_t>(NmtCommand::EnterPreOp));
    bridge.nmt_sent[node] = NmtCommand::EnterPreOp;
    log_line(tr("sdo_log.scratch_halt_preop", {{"node", n}}));
  }
  cancel_background_reads();
  auto& h = bridge.sdo_halts[node] = bridge::SdoHalt{controlword, now(), std::nullopt, 0, stopped};
  h.port = port.path;
  h.why = why;
  h.run_halt = run_halt;
  h.after_silence = gateway_watch.silent;
  motion.halt_settled(node);
  if (controlword == drive::MotionOwner::halt_word(0) && !controlword_known(node)) {
    // Nothing says which enable bits the drive holds (a port switched to, a gateway silent since):
    // the halt keeps them once its statusword is read.
    h.state_read = true;
    link->sdo_read(node, 0x6041, 0);
    if (bridge.close_halts) (*bridge.close_halts)[node] = {controlword, true};
    log_line(tr("sdo_log.scratch_halt_read_state", {{"node", n}, {"why", why}}));
    return;
  }
  write_sdo_halt(node, h);
}

void App::replace_latched_control(std::uint8_t node, std::uint16_t controlword, bool frames_may_wait) {
  // A synchronous control RPDO the drive took in before the halt is applied at the next SYNC (none
  // comes while the SYNC is off), and a frame a silent gateway still holds reaches the drive after
  // the SDO: either would lift the halt then. The halt word follows them on the same path.
  const auto pdo = motion.control_rpdo(node, pdo_list_of(node));
  if (!connected() || !pdo || (pdo->transmission_type > 240 && !frames_may_wait)) return;
  const auto info = std::find_if(nodes.begin(), nodes.end(), [node](const data::NodeInfo& i) { return i.node_id == node; });
  const auto sent = bridge.nmt_sent.find(node);
  // After a silence the node's state is not known yet: a drive out of Operational drops the frame.
  const bool operational = info != nodes.end() && (info->state == data::NodeState::Operational ||
                                                   (frames_may_wait && info->state == data::NodeState::Unknown));
  if (!operational || (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start)) return;
  send_rpdo(node, controlword, mode_base(node), "halt, after any frame still on its way");
}

void App::write_sdo_halt(std::uint8_t node, bridge::SdoHalt& h) {
  const auto n = std::to_string(node);
  replace_latched_control(node, h.controlword, false);
  link->sdo_write(node, 0x6040, 0, 2, h.controlword);
  note_command(node, 0x6040, 0, h.controlword);
  h.sent_at = now();
  if (bridge.close_halts) (*bridge.close_halts)[node] = {h.controlword, true};
  const auto cw = fmt::format("{:04X}", h.controlword);
  log_line(tr("sdo_log.scratch_halt_sdo", {{"node", n}, {"cw", cw}, {"why", h.why}}));
  if (h.run_halt) note_halt_route(node, tr("scratch.report.halt_sdo", {{"node", n}, {"cw", cw}, {"why", h.why}}));
}

void App::note_halt_route(std::uint8_t node, std::string text) {
  bridge.halt_routes[node] = std::move(text);
  if (bridge.halt_report_base && !scratch.running()) report_run_end(*bridge.halt_report_base);
}

void App::report_run_end(std::string base) {
  bridge.halt_report_base = base;
  for (const auto& [node, route] : bridge.halt_routes) base += " · " + route;
  status_text = base;
  status_held = true;  // news: the routine lines that follow do not hide it
  // The monitor keeps the cause until the next run.
  scratch.monitor.report_text = std::move(base);
  scratch.refresh_monitor();
}

bool App::on_scratch_halt_reply(const canopen_gateway_sdk_codec::SdoResponse& r) {
  const auto it = bridge.sdo_halts.find(r.node);
  if (it == bridge.sdo_halts.end() || r.index != (it->second.state_read ? 0x6041 : 0x6040) || r.sub != 0 ||
      it->second.port != port.path)
    return false;
  auto& h = it->second;
  const auto n = std::to_string(r.node);
  if (r.status == 2 && r.value == kGatewayBusy && h.busy_retries < kHaltBusyRetries) {
    ++h.busy_retries;
    h.retry_at = now() + kHaltBusyBackoff;
    return true;
  }
  if (h.state_read) {
    // A state that cannot be read leaves the bare halt bit: it stops the drive, switched off.
    h.state_read = false;
    if (r.status == 0)
      h.controlword = drive::MotionOwner::halt_word(drive::controlword_holding(static_cast<std::uint16_t>(r.value)));
    write_sdo_halt(r.node, h);
    return true;
  }
  const auto cw = h.controlword;
  const bool restop = h.back_to_stopped;
  const bool after_silence = h.after_silence;
  bridge.sdo_halts.erase(it);
  if (restop) {
    // The user asked for Stopped: Pre-Operational was only the way in for the halt.
    link->send_nmt(r.node, static_cast<std::uint8_t>(NmtCommand::Stop));
    bridge.nmt_sent[r.node] = NmtCommand::Stop;
    log_line(fmt::format("[SEND] NMT 0x{:02X} node {} ({})", static_cast<std::uint8_t>(NmtCommand::Stop), r.node,
                         display_name(NmtCommand::Stop)));
  }
  if (r.status == 0) {
    log_line(tr("sdo_log.scratch_halt_sdo_ok", {{"node", n}, {"cw", fmt::format("{:04X}", cw)}}));
    // The gateway answers again: frames it held from before the silence went out before this answer.
    if (after_silence && !restop) replace_latched_control(r.node, cw, true);
    send_nmt_after_halt(r.node);
    if (bridge.pending_halts.erase(r.node) > 0) {
      status_text = tr("status.scratch_halt_delivered", {{"node", n}});
      status_held = true;  // the end of a pending halt is news, not a routine line
      scratch.monitor.report_text = status_text;
      scratch.refresh_monitor();
    }
    return true;
  }
  report_halt_failure(r.node, cw, tr("sdo_log.scratch_halt_sdo_failed",
                                 {{"node", n}, {"detail", fmt::format("status={} data=0x{:08X}", r.status, r.value)}}),
                      h.port);
  // The user asked for the node's NMT state: a refused halt does not hold it back.
  send_nmt_after_halt(r.node);
  return true;
}

bool App::on_held_resume_reply(const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!bridge.held_resume || bridge.held_resume->node != r.node || r.index != 0x607A || r.sub != 0) return false;
  auto& held = *bridge.held_resume;
  if (r.status == 2 && r.value == kGatewayBusy && held.busy_retries < kHaltBusyRetries) {
    ++held.busy_retries;
    held.retry_at = now() + kHaltBusyBackoff;
    return true;
  }
  const auto h = *std::exchange(bridge.held_resume, std::nullopt);
  if (r.status == 0 && now() - h.sent_at <= kHaltReplyWait) {
    if (send_rpdo(h.node, h.controlword, h.mode, h.op)) status_text = h.status;
    return true;
  }
  // The halt stays: a drive that did not take the hold would jump to its old set-point.
  const auto detail = r.status == 0 ? std::string("answered too late") : fmt::format("status={} data=0x{:08X}", r.status, r.value);
  status_text = tr("status.csp_hold_refused", {{"node", std::to_string(h.node)}, {"detail", detail}});
  log_line(fmt::format("[ERR] SDO 0x607A:00 node {}: hold not taken ({}), {} not sent", h.node, detail, h.op));
  return true;
}

void App::retry_scratch_sdo_halts() {
  if (auto& held = bridge.held_resume; held && held->retry_at && now() >= *held->retry_at && connected()) {
    held->retry_at.reset();
    cancel_background_reads();
    link->sdo_write(held->node, 0x607A, 0, 4, held->hold);
  }
  for (auto it = bridge.sdo_halts.begin(); it != bridge.sdo_halts.end();) {
    auto& [node, h] = *it;
    if (connected() && h.port != port.path) {
      // Sent on a port closed since: owed to that port's drive, never to this port's node.
      const auto lost_node = node;
      const auto cw = h.controlword;
      const auto owed = h.port;
      it = bridge.sdo_halts.erase(it);
      report_halt_failure(lost_node, cw,
                          tr("sdo_log.scratch_halt_sdo_failed", {{"node", std::to_string(lost_node)}, {"detail", "port closed"}}),
                          owed);
      send_nmt_after_halt(lost_node);
      continue;
    }
    if (h.retry_at && now() >= *h.retry_at && connected()) {
      h.retry_at.reset();
      cancel_background_reads();
      if (h.state_read)
        link->sdo_read(node, 0x6041, 0);
      else
        link->sdo_write(node, 0x6040, 0, 2, h.controlword);
      h.sent_at = now();
    }
    const bool lost = h.retry_at ? !connected() : now() - h.sent_at >= kHaltReplyWait;
    if (!lost) {
      ++it;
      continue;
    }
    const auto lost_node = node;
    const auto cw = h.controlword;
    const bool restop = h.back_to_stopped;
    const auto h_port = h.port;
    it = bridge.sdo_halts.erase(it);
    report_halt_failure(lost_node, cw,
                        tr("sdo_log.scratch_halt_sdo_failed",
                           {{"node", std::to_string(lost_node)}, {"detail", connected() ? "no answer" : "port closed"}}),
                        h_port);
    // The user asked for the node's NMT state: it is not held back by a halt that got no answer.
    if (restop && connected()) transmit_nmt(lost_node, NmtCommand::Stop);
    send_nmt_after_halt(lost_node);
  }
}

void App::report_halt_failure(std::uint8_t node, std::uint16_t controlword, std::string log_text,
                              std::optional<std::string> owed_port) {
  log_line(std::move(log_text));
  auto& pending = bridge.pending_halts[node];
  pending.controlword = controlword;
  pending.port = owed_port.value_or(bridge.halt_port);
  status_text = tr("status.scratch_halt_pending", {{"node", std::to_string(node)}});
  status_held = true;  // a halt that did not go out is said until the user acts
  scratch.monitor.report_text = status_text;
  scratch.refresh_monitor();
}

void App::resend_pending_halts() {
  if (!connected() || gateway_watch.silent) return;
  const auto t = std::chrono::steady_clock::now();
  for (auto& [node, h] : bridge.pending_halts) {
    if (h.port != port.path || bridge.sdo_halts.contains(node)) continue;
    if (h.last_try && t - *h.last_try < kHaltReplyWait) continue;
    h.last_try = t;
    cancel_background_reads();
    auto& sent = bridge.sdo_halts[node] = bridge::SdoHalt{h.controlword, now(), std::nullopt, 0};
    sent.port = port.path;
    sent.run_halt = false;
    sent.after_silence = true;
    sent.why = tr("scratch.halt_why.pending");
    if (h.controlword == drive::MotionOwner::halt_word(0)) {
      // A halt made while the drive's state was unknown: the bits it holds now, else read them.
      if (controlword_known(node)) {
        sent.controlword = h.controlword = drive::MotionOwner::halt_word(controlword_base(node));
      } else {
        sent.state_read = true;
        link->sdo_read(node, 0x6041, 0);
        log_line(tr("sdo_log.scratch_halt_read_state", {{"node", std::to_string(node)}, {"why", sent.why}}));
        continue;
      }
    }
    replace_latched_control(node, h.controlword, false);
    link->sdo_write(node, 0x6040, 0, 2, h.controlword);
    note_command(node, 0x6040, 0, h.controlword);
    log_line(tr("sdo_log.scratch_halt_resent", {{"node", std::to_string(node)}, {"cw", fmt::format("{:04X}", h.controlword)}}));
  }
}

void App::dismiss_pending_halt(std::uint8_t node) {
  // A halt by SDO still unanswered (a silent gateway) would become pending once it is given up and
  // go out after the user's new command, undoing it. One that takes a Stopped node back stays.
  drop_waiting_motion_writes(node);
  // Only this port's: a halt owed to the drive of another port stays for that port.
  bool dropped = false;
  if (const auto h = bridge.sdo_halts.find(node);
      h != bridge.sdo_halts.end() && !h->second.back_to_stopped && h->second.port == port.path) {
    bridge.sdo_halts.erase(h);
    dropped = true;
    send_nmt_after_halt(node);
  }
  if (const auto p = bridge.pending_halts.find(node); p != bridge.pending_halts.end() && p->second.port == port.path) {
    bridge.pending_halts.erase(p);
    dropped = true;
  }
  if (dropped) log_line(tr("sdo_log.scratch_halt_dismissed", {{"node", std::to_string(node)}}));
}

void App::halt_before_close(std::string_view reason) {
  if (!connected()) return;
  const bool moving = scratch.running() || engine_streaming || !bridge.active_streams.empty() ||
                      !bridge.pending_streams.empty();
  const auto calibrating = calib.active || calib.all_mode ? target.node_id() : std::nullopt;
  const auto nodes_known = motion.nodes();
  const bool driven = std::any_of(nodes_known.begin(), nodes_known.end(), [&](std::uint8_t node) {
    return motion.needs_halt(node, driven_base(*this, node));
  });
  if (!moving && !calibrating && !driven && bridge.sdo_halts.empty()) return;
  bridge.close_halts.emplace();
  abort_scratch_run(reason);
  // A calibration turns the motor as well: its cancel word is its halt. The calibration itself is
  // reported cut short when the port closes.
  // One that has not enabled the drive yet keeps the state the drive holds.
  if (calibrating) {
    const auto base = controlword_base(*calibrating);
    halt_scratch_node(*calibrating, (base & 0x008F) == 0x000F ? kCalibHalt : drive::MotionOwner::halt_word(base),
                      "calibration halt");
  }
  // A drive set going from the panel or the sidebar turns on after the port is gone as well.
  halt_driven_drives(reason);
  for (const auto& [node, h] : bridge.sdo_halts) (*bridge.close_halts)[node] = {h.controlword, true};
  // A halt by RPDO counts once the drive's feedback shows it taken; one that does not show within
  // the owner's wait goes by SDO. Halts by SDO need their answer. Only the link's events bring
  // either, so the close waits for them here, bounded, draining the events itself.
  const auto watched = [this] {
    std::vector<std::uint8_t> out;
    for (const auto& [node, sent] : *bridge.close_halts)
      if (!sent.second && motion.halt_watched(node)) out.push_back(node);
    return out;
  };
  const auto rpdo_until = std::chrono::steady_clock::now() + drive::MotionOwner::kHaltConfirmWait;
  while (connected() && !watched().empty() && std::chrono::steady_clock::now() < rpdo_until) {
    drain_bus_events(false);
    retry_scratch_sdo_halts();
    std::this_thread::sleep_for(kCloseHaltPoll);
  }
  std::set<std::uint8_t> taken;
  for (const auto& [node, sent] : *bridge.close_halts)
    if (!sent.second && !motion.halt_watched(node)) taken.insert(node);
  if (connected())
    for (const auto node : watched()) {
      motion.halt_settled(node);
      halt_by_sdo(node, (*bridge.close_halts)[node].first, tr("scratch.halt_why.not_taken"));
    }
  const auto until = std::chrono::steady_clock::now() + kCloseHaltWait;
  while (!bridge.sdo_halts.empty() && connected() && std::chrono::steady_clock::now() < until) {
    drain_bus_events(false);
    retry_scratch_sdo_halts();
    if (!bridge.sdo_halts.empty()) std::this_thread::sleep_for(kCloseHaltPoll);
  }
  for (const auto& [node, sent] : *bridge.close_halts) {
    const auto n = std::to_string(node);
    const auto cw = fmt::format("{:04X}", sent.first);
    if (!sent.second)
      log_line(tr(taken.contains(node) ? "sdo_log.close_halt_rpdo_taken" : "sdo_log.close_halt_rpdo", {{"node", n}, {"cw", cw}}));
    else if (bridge.sdo_halts.contains(node) || bridge.pending_halts.contains(node))
      log_line(tr("sdo_log.close_halt_unconfirmed", {{"node", n}, {"cw", cw}}));
    else
      log_line(tr("sdo_log.close_halt_confirmed", {{"node", n}, {"cw", cw}}));
  }
  bridge.close_halts.reset();
}

void App::record_setpoint_outcome(std::uint8_t node, std::uint16_t object, bool sent) {
  using scratch::interp::SetpointOutcome;
  scratch.setpoints[node] = scratch::SetpointState{object, sent ? SetpointOutcome::Ok : SetpointOutcome::Failed};
}

// ---- set-point RPDO ------------------------------------------------------------------------------

void App::configure_scratch_setpoint(std::uint8_t node) {
  const auto it = bridge.setpoints.find(node);
  if (it == bridge.setpoints.end()) return;
  const auto sp = it->second;
  std::optional<std::size_t> streaming;
  if (auto s = bridge.active_streams.find(node); s != bridge.active_streams.end()) streaming = s->second.rpdo_index;

  auto plan = bridge::plan_setpoint_rpdo(known_pdos(*this, node), sp.object, sp.sub, node, streaming, od_entries);
  if (!plan) {
    bridge.setpoints.erase(it);
    log_line(tr("scratch.report.set_target_no_rpdo"));
    record_setpoint_outcome(node, sp.object, false);
    return;
  }
  if (plan->steps.empty()) {
    bridge.setpoints.erase(it);
    send_scratch_setpoint(node, plan->index, sp.object, sp.sub, sp.value);
    return;
  }
  // Refused (another queue runs, the link is closed): tried again on the next tick.
  if (!queue_pdo_writes(PdoWritePurpose::ScratchSetpoint, pdo::to_write_requests(plan->steps, node))) return;
  status_text = tr("status.scratch_setpoint_configuring");
  log_line(tr("sdo_log.scratch_setpoint_pdo"));
  auto& pdos = pdo_configs_for_node_mut(node);
  if (plan->index < pdos.size())
    pdos[plan->index] = plan->config;
  else
    pdos.push_back(plan->config);
  auto& pending = bridge.setpoints[node];
  pending.rpdo_index = std::min(plan->index, pdos.size() - 1);
  pending.config_queued = true;
}

void App::send_scratch_setpoint(std::uint8_t node, std::size_t index, std::uint16_t object, std::uint8_t sub,
                                double value) {
  const auto& pdos = pdo_list_of(node);
  const auto frame = bridge::setpoint_frame(pdos, index, object, sub, value, [&](std::uint16_t i, std::uint8_t s) {
    return object_value(node, i, s);
  });
  if (!frame) {
    log_line(tr("scratch.report.set_target_no_rpdo"));
    record_setpoint_outcome(node, object, false);
    return;
  }
  const canopen_gateway_sdk_codec::RawCanFrame f(frame->id, frame->dlc, frame->data);
  link->send_can_batch(std::span(&f, 1));
  if (const auto raw = bridge::frame_value(pdos[index], *frame, object, sub)) note_command(node, object, sub, *raw);
  log_line(fmt::format("[SEND] RPDO 0x{:03X} <- 0x{:04X}:{:02X} = {} node {} (DLC {})", frame->id, object, sub,
                       bridge::setpoint_log_value(value), node, frame->dlc));
  record_setpoint_outcome(node, object, true);
}

void App::retry_scratch_setpoints() {
  std::vector<std::uint8_t> nodes;
  for (const auto& [node, sp] : bridge.setpoints)
    if (!sp.config_queued) nodes.push_back(node);
  for (auto node : nodes) configure_scratch_setpoint(node);
}

void App::refresh_scratch_setpoints() {
  for (const auto& [node, sp] : bridge.setpoints)
    if (!sp.config_queued) record_setpoint_outcome(node, sp.object, false);
  // A queued configuration runs to its end; its completion then finds no record.
  bridge.setpoints.clear();
}

void App::on_scratch_pdo_setup_done(PdoWritePurpose purpose, const std::vector<std::uint8_t>& nodes, bool ok) {
  for (const auto node : nodes) {
    if (purpose == PdoWritePurpose::ScratchStream) {
      const auto it = bridge.pending_streams.find(node);
      if (it == bridge.pending_streams.end()) continue;
      auto job = std::move(it->second);
      bridge.pending_streams.erase(it);
      // Failed writes start nothing: the program's stream-start wait reports it.
      if (ok) start_scratch_motion_job(std::move(job));
    } else if (purpose == PdoWritePurpose::ScratchSetpoint) {
      const auto it = bridge.setpoints.find(node);
      if (it == bridge.setpoints.end()) continue;
      const auto sp = it->second;
      // Replaced by a set-point of another object meanwhile: that one is planned now.
      if (!sp.config_queued) {
        configure_scratch_setpoint(node);
        continue;
      }
      bridge.setpoints.erase(it);
      if (ok)
        send_scratch_setpoint(node, sp.rpdo_index.value_or(std::numeric_limits<std::size_t>::max()), sp.object,
                              sp.sub, sp.value);
      else
        record_setpoint_outcome(node, sp.object, false);
    }
  }
}

// ---- stream start and motion job -----------------------------------------------------------------

void App::start_scratch_stream(std::uint8_t node, const ScratchAction::StartStream& action) {
  bridge::ScratchStreamJob job;
  job.node = node;
  job.start = action.start;
  job.target = action.target;
  job.mode = action.mode;
  if (action.profile && action.profile->is<scratch::interp::MotionProfile::Waveform>()) {
    job.profile = *action.profile;
  } else {
    const auto r = bridge::resolve_ptp(action.profile, od_entries);
    job.profile = r.ptp;
    if (r.fell_back)
      log_line(tr("scratch.log.ptp_fallback", {{"vmax", fmt::format("{}", r.ptp.vmax)},
                                                {"amax", fmt::format("{}", r.ptp.amax)},
                                                {"dmax", fmt::format("{}", r.ptp.dmax)}}));
  }

  auto objects = bridge::stream_objects(action.object);
  // The feed-forward is optional: a dictionary without it streams the target alone.
  if (!data::find_entry(od_entries, objects.ff_object, 0)) objects.ff_object = 0;
  const auto plan = bridge::plan_stream_rpdo(known_pdos(*this, node), objects, node, od_entries);
  std::size_t index = plan.index;
  if (!plan.steps.empty()) {
    auto& pdos = pdo_configs_for_node_mut(node);
    if (index < pdos.size())
      pdos[index] = plan.config;
    else
      index = (pdos.push_back(plan.config), pdos.size() - 1);
    log_line(tr("scratch.log.stream_rpdo", {{"number", std::to_string(plan.config.number)},
                                              {"cob", fmt::format("{:03X}", plan.config.cob_id & 0x7FF)},
                                              {"object", fmt::format("{:04X}", objects.object)},
                                              {"ff", fmt::format("{:04X}", objects.ff_object)},
                                              {"node", std::to_string(node)}}));
  }

  const auto& pdos = pdo_list_of(node);
  const auto* rpdo = index < pdos.size() ? &pdos[index] : nullptr;
  const auto slot = rpdo ? bridge::find_value_slot(*rpdo, objects.object) : std::nullopt;
  const auto ff_slot = rpdo && objects.ff_object != 0 ? bridge::find_value_slot(*rpdo, objects.ff_object) : std::nullopt;
  if (!slot || (objects.ff_object != 0 && !ff_slot)) {
    abort_scratch_stream(node, tr("scratch.report.no_rpdo"));
    return;
  }
  job.rpdo_index = index;
  job.rpdo_number = rpdo->number;
  job.cob_id = rpdo->cob_id & 0x7FF;
  job.object = objects.object;
  job.ff_object = objects.ff_object;
  job.byte_offset = slot->byte_offset;
  job.value_type = slot->value_type;
  if (ff_slot) {
    job.ff_byte_offset = ff_slot->byte_offset;
    job.ff_value_type = ff_slot->value_type;
  }

  if (plan.steps.empty()) {
    start_scratch_motion_job(std::move(job));
    return;
  }
  bridge.pending_streams[node] = std::move(job);
  bridge.streaming_nodes.insert(node);
  if (!queue_pdo_writes(PdoWritePurpose::ScratchStream, pdo::to_write_requests(plan.steps, node)))
    abort_scratch_stream(node, tr("scratch.report.stream_busy"));
}

void App::start_scratch_motion_job(bridge::ScratchStreamJob job) {
  const bool running = engine_streaming;
  for (auto& c : bridge::motion_job_commands(job, sync_period_us, running)) {
    // The flag would otherwise wait for the Started that a running engine does not send again.
    if (running && c.get_if<graph_engine::EngineCommand::SetAxisTarget>()) scratch.engine_flag = true;
    engine.send(std::move(c));
  }
  log_line(tr("scratch.log.stream_start", {{"axis", fmt::format("{}", job.node)},
                                            {"rpdo", fmt::format("{}", job.rpdo_number)},
                                            {"cob", fmt::format("{:03X}", job.cob_id)},
                                            {"object", fmt::format("{:04X}", job.object)},
                                            {"target", fmt::format("{}", job.target)},
                                            {"mode", fmt::format("{}", job.mode)},
                                            {"ff", fmt::format("{:04X}", job.ff_object)}}));
  // The halt is lifted once the stream's first set-points are out (lift_stream_halts).
  motion.arm_stream_start(job.node);
  bridge.streaming_nodes.insert(job.node);
  const auto node = job.node;
  bridge.active_streams[node] = std::move(job);
}

// ---- program step, aborts and page glue ----------------------------------------------------------

void App::step_scratch() {
  if (!scratch.running()) return;
  const auto began = Clock::now();  // the step's own cost, whatever the injected clock says
  auto& st = bridge.step_stats;
  const auto t = now();
  if (st.last) {
    const auto d = t - *st.last;
    if (st.count < std::numeric_limits<std::uint32_t>::max()) ++st.count;
    st.total += d;
    st.longest = std::max(st.longest, d);
  }
  st.last = t;

  scratch::interp::ScratchFeedback fb;
  if (bridge.run_started)
    fb.now_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - *bridge.run_started).count()));
  const auto count_of = [](const std::map<std::uint8_t, std::uint64_t>& m, std::uint8_t node) -> std::uint64_t {
    const auto it = m.find(node);
    return it == m.end() ? 0 : it->second;
  };
  const auto outcomes = std::exchange(scratch.setpoints, {});
  for (const auto& [node, word] : drive_feedback) {
    auto& n = fb.nodes[node];
    n.target_reached_count = count_of(target_reached_counts, node);
    n.target_reached = (word & (1u << 10)) != 0;
    n.feedback_count = count_of(feedback_counts, node);
    n.traj_done_count = count_of(bridge.traj_done_counts, node);
    n.axis_stopped_count = count_of(bridge.axis_stopped_counts, node);
    n.statusword = static_cast<std::uint16_t>(word & 0xFFFF);
    n.mode_display = static_cast<std::int8_t>((word >> 16) & 0xFF);
  }
  for (const auto& [node, count] : bridge.emcy_counts) {
    auto& n = fb.nodes[node];
    n.emcy_count = count;
    const auto info = std::find_if(nodes.begin(), nodes.end(), [node](const data::NodeInfo& i) { return i.node_id == node; });
    if (info != nodes.end()) n.emcy_code = info->last_emcy;
  }
  for (const auto& [node, o] : outcomes) {
    auto& n = fb.nodes[node];  // a node that sends no PDOs reads statusword 0
    n.setpoint_object = o.object;
    n.setpoint_outcome = o.outcome;
  }
  using R = scratch::interp::ScratchSdoResult;
  if (const auto r = std::exchange(scratch.last_read, std::nullopt)) {
    fb.sdo_result.node = r->node;
    switch (r->outcome) {
      case 0: fb.sdo_result.outcome = R::Value{static_cast<std::int32_t>(r->value)}; break;
      case 1: fb.sdo_result.outcome = R::Abort{r->value}; break;
      default: fb.sdo_result.outcome = R::Timeout{}; break;
    }
  }
  fb.stream_live = scratch.engine_flag;
  execute_scratch_actions(scratch.run_step(fb));
  const auto& threads = scratch.interpreter.threads;
  if (!scratch.running() && !threads.empty() &&
      std::all_of(threads.begin(), threads.end(), [](const auto& th) { return th.done; }))
    report_program_end(fb);
  perf.note_block_step(Clock::now() - began);
}

void App::report_program_end(const scratch::interp::ScratchFeedback& fb) {
  // The program ran to its end: said on the monitor, with every drive it leaves turning.
  std::string text = tr("scratch.report.program_ended");
  for (const auto& [node, n] : fb.nodes)
    if (motion.moving(node)) text += " · " + tr("scratch.report.ended_moving", {{"node", std::to_string(node)}});
  scratch.monitor.report_text = text;
  scratch.refresh_monitor();
  log_line(fmt::format("[SCRATCH] {}", text));
}

void App::abort_scratch_run(std::string_view reason) {
  scratch_read.reset();
  refresh_scratch_setpoints();
  bridge.pending_streams.clear();
  scratch.engine_flag = false;
  bridge.streaming_nodes.clear();
  bridge.active_streams.clear();
  bridge.stop_deadline.reset();
  bridge.run_started.reset();
  if (scratch.running()) {
    // The streams are forgotten first, so the stop actions only send StopAxis to a running engine.
    auto actions = scratch.interpreter.stop_all();
    scratch.update_highlights();
    bridge.halt_routes.clear();
    bridge.halt_report_base.reset();
    execute_scratch_actions(std::move(actions));
    log_line(tr("scratch.log.run_aborted", {{"reason", std::string(reason)}}));
    report_run_end(fmt::format("{}: {}", tr("scratch.status.aborted"), reason));
  }
  if (engine_streaming) stop_engine(false);
}

void App::abort_scratch_stream(std::uint8_t node, std::string reason) {
  bridge.pending_streams.erase(node);
  bridge.active_streams.erase(node);
  bridge.streaming_nodes.erase(node);
  refresh_scratch_setpoints();
  if (engine_streaming) engine.send(graph_engine::EngineCommand::RemoveAxis{node});
  auto actions = scratch.interpreter.abort(reason, std::nullopt, 0);
  scratch.engine_flag = false;
  scratch.update_highlights();
  execute_scratch_actions(std::move(actions));
}

void App::reset_scratch_run_state() {
  bridge.pending_streams.clear();
  bridge.streaming_nodes.clear();
  bridge.active_streams.clear();
  bridge.stop_deadline.reset();
  scratch_read.reset();
  // Set-points left from the previous run go without outcomes: a stale "not sent" would fail
  // the new run at once.
  bridge.setpoints.clear();
  bridge.step_stats = {};
}

void App::sync_scratch_preflight_nodes() {
  std::vector<std::uint8_t> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.node_id);
  scratch.refresh_preflight(od_entries, supported_modes, ids);
}

void App::report_scratch_file_result() {
  const auto status = std::exchange(scratch.file_status, std::nullopt);
  if (!status) return;
  switch (*status) {
    case scratch::FileStatus::Saved: status_text = tr("scratch.status.saved"); break;
    case scratch::FileStatus::SaveFailed: {
      const auto why = std::exchange(scratch.file_error, std::nullopt);
      status_text = why ? fmt::format("{}: {}", tr("scratch.status.save_failed"), *why) : tr("scratch.status.save_failed");
      break;
    }
    case scratch::FileStatus::Loaded: status_text = tr("scratch.status.loaded"); break;
    case scratch::FileStatus::LoadFailed: status_text = tr("scratch.status.load_failed"); break;
  }
}

std::vector<data::PdoConfig>& App::pdo_configs_for_node_mut(std::uint8_t node) {
  if (target.node_id() == node) return pdo_configs;
  auto it = parked_states.find(node);
  if (it == parked_states.end()) {
    // The record a node switch would create for a node seen the first time.
    ParkedNodeState p;
    p.eds_name = eds_name;
    p.pdo_configs = pdo_defaults;
    p.values.reserve(od_defaults.size());
    for (const auto& e : od_defaults) p.values.push_back(e.default_value);
    p.selected_mode = default_mode_from_eds(od_defaults);
    it = parked_states.emplace(node, std::move(p)).first;
  }
  return it->second.pdo_configs;
}
