// The block-program bridge: the engine tick's drain of engine events, the execution of the
// interpreter's actions against the drives, the asynchronous set-point RPDO, the stream start and
// its motion job, the program step and the aborts (the halts are in scratch_halts.cpp). GUI
// thread only.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app.hpp"
#include "canopen_gateway_sdk_codec/commands.hpp"
#include "drive/rpdo_writes.hpp"
#include "dispatch/overload.hpp"
#include "drive/drive_commands.hpp"
#include "drive/mode_display.hpp"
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
// one to configure again, not one to send on. A set-up still being written (or waiting to be)
// counts as taken for planning, though the device's list gets it only once acknowledged.
std::vector<data::PdoConfig> known_pdos(const App& app, std::uint8_t node) {
  auto pdos = app.pdo_list_of(node);
  const auto overlay = [&](const data::PdoConfig& c) {
    const auto row = std::find_if(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) { return p.comm_index == c.comm_index; });
    if (row != pdos.end()) *row = c;
    else pdos.push_back(c);
  };
  if (const auto& q = app.pdo_bus.write_queue; q && !q->nodes.empty() && q->nodes.front() == node)
    for (const auto& c : q->configs) overlay(c);
  if (const auto w = app.bridge.waiting_stream_rpdos.find(node); w != app.bridge.waiting_stream_rpdos.end())
    overlay(w->second.config);
  return drive::with_rpdo_writes(pdos, [&](std::uint16_t index, std::uint8_t sub) { return app.motion.value(node, index, sub); });
}

// A stream's axis starts halted: the halt is lifted once the engine streams the node's set-points,
// by a control frame that carries the stream's value (noted above) for the object it streams, never
// the target an earlier mode or stream left. Until then the engine holds the axis at its start (the
// drive's own value): a halted drive does not follow, and set-points run ahead of it would be a
// step at the release. Its move begins only after the frame that lifts the halt.
void lift_stream_halts(App& app) {
  for (const auto& [node, job] : app.bridge.active_streams) {
    const bool streamed = std::any_of(app.bridge.engine_stats.values.begin(), app.bridge.engine_stats.values.end(),
                                      [&](const auto& v) { return v.node == job.node && v.port == 0; });
    if (!streamed || !app.motion.take_stream_start(node) || app.report_rpdo_blocked(node)) continue;
    if (app.send_rpdo(node, drive::MotionOwner::clear_halt(app.controlword_base(node)), app.mode_base(node),
                      "scratch stream start"))
      app.sync.engine.send(graph_engine::EngineCommand::ReleaseAxis{
          job.node, job.object == 0x60FF ? std::optional<double>(app.motion.velocity(node).value_or(job.start))
                                         : std::nullopt});
  }
}
}  // namespace

void App::on_engine_frames_sent(graph_engine::EngineEvent::FramesSent& f) {
  std::map<std::uint8_t, std::vector<data::PdoConfig>> rpdos;  // once a batch per node
  for (const auto& frame : f.frames) {
    const auto node = static_cast<std::uint8_t>(frame.id & 0x7F);
    auto it = rpdos.find(node);
    if (it == rpdos.end()) {
      const auto layout = bridge.stream_layouts.find(node);
      it = rpdos.emplace(node, layout != bridge.stream_layouts.end() ? layout->second : rpdos_as_written(node)).first;
    }
    log_rpdo_fields(node, frame, nullptr, true, &it->second, &sync.engine_port);
  }
  f.frames.clear();  // logged: the last batch's record needs only its counts
  bridge.engine_last_tx = f;
  note_fifo_full_sends(*this, f);
}

void App::log_engine_sends() {
  // The engine's batches are in its event queue until the next drain: a hold made from the channel
  // log meanwhile would lag the set-points already on their way. The other events keep their turn.
  for (auto& event : sync.engine.take_events()) {
    if (auto* f = std::get_if<graph_engine::EngineEvent::FramesSent>(&event.v))
      on_engine_frames_sent(*f);
    else
      sync.held_events.push_back(std::move(event));
  }
}

bool App::drain_engine_events() {
  using E = graph_engine::EngineEvent;
  // The SYNC rule: the tunnel check and the wanted period are apply_sync_period's.
  auto events = std::exchange(sync.held_events, {});
  for (auto& e : sync.engine.take_events()) events.push_back(std::move(e));
  for (auto& event : events) {
    std::visit(Overload{
                   [this](const E::Started&) {
                     sync.engine_streaming = true;
                     if (!bridge.streaming_nodes.empty()) scratch.engine_flag = true;
                     apply_sync_period();
                   },
                   [this](const E::Stopped&) {
                     sync.engine_streaming = false;
                     sync.engine_stop_sent = false;
                     // A stream started after the stop was sent was queued behind it with a Start of
                     // its own: its axis outlives this Stopped.
                     std::map<std::uint8_t, bridge::ScratchStreamJob> after;
                     for (const auto node : std::exchange(sync.axes_since_stop, {}))
                       if (const auto it = bridge.active_streams.find(node); it != bridge.active_streams.end())
                         after.insert(*it);
                     bridge.engine_axes.clear();
                     for (const auto& [node, job] : bridge.active_streams)
                       if (!after.contains(node)) ++bridge.axis_stopped_counts[node];
                     scratch.engine_flag = false;
                     bridge.streaming_nodes.clear();
                     bridge.active_streams = std::move(after);
                     for (const auto& [node, job] : bridge.active_streams) {
                       bridge.engine_axes.insert(node);
                       bridge.streaming_nodes.insert(node);
                     }
                     bridge.stop_deadline.reset();
                     apply_sync_period();
                     resend_holds_after_stream(true);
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
                   [this](E::FramesSent& f) { on_engine_frames_sent(f); },
                   [this](const E::TrajectoryDone& d) {
                     const auto seq = ++bridge.traj_done_counts[static_cast<std::uint8_t>(d.node & 0xFF)];
                     log_line(tr("scratch.log.traj_done",
                                 {{"node", std::to_string(d.node)}, {"seq", std::to_string(seq)}}));
                   },
                   [this](const E::AxisStopped& a) {
                     ++bridge.axis_stopped_counts[a.axis];
                     bridge.engine_axes.erase(a.axis);
                     bridge.streaming_nodes.erase(a.axis);
                     bridge.active_streams.erase(a.axis);
                     bridge.stop_deadline.reset();
                     apply_sync_period();
                     if (auto h = bridge.holds_after_stream.find(a.axis); h != bridge.holds_after_stream.end()) {
                       h->second.axis_stopped = true;
                       resend_holds_after_stream(false);
                     }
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

void App::stop_engine(bool smooth) {
  if (sync.engine_streaming) {
    sync.engine_stop_sent = true;
    sync.axes_since_stop.clear();
  }
  sync.engine.send(graph_engine::EngineCommand::Stop{smooth});
}

// ---- actions -------------------------------------------------------------------------------------

void App::execute_scratch_actions(std::vector<ScratchAction> actions) {
  const auto is_target = [this](std::uint8_t node) { return dict.target.node_id() == node; };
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
              const auto sent = [&] { show_program_mode(node, m.mode); };
              // A mode that cannot go out ends the run now, naming why: its wait would end it only
              // as a time-out, seconds later.
              const auto refused = [&] {
                abort_scratch_run(rpdo_unreachable_reason(node).value_or(tr("scratch.report.no_rpdo")));
              };
              // The enable bits as the drive reports them; an enabled drive halts in its old mode first
              // and stays halted in the new one until the program's start.
              if (report_rpdo_blocked(node)) return refused();
              // A node the studio told to leave Operational drops the run's frames, though its
              // heartbeat may not say so yet (a loaded machine reads it late).
              if (const auto told = bridge.nmt_sent.find(node);
                  told != bridge.nmt_sent.end() && told->second != NmtCommand::Start &&
                  told->second != NmtCommand::ResetNode && told->second != NmtCommand::ResetComm)
                return refused();
              const auto base = controlword_base(node);
              if (drive_state_of(node) != drive::Cia402State::OperationEnabled) {
                if (!send_rpdo(node, base, m.mode, "scratch set mode")) return refused();
                return sent();
              }
              const auto halted = drive::MotionOwner::halt_word(base);
              if (halted != base && !send_rpdo(node, halted, mode_base(node), "scratch set mode halt")) return refused();
              // A position mode holds the drive where it was last seen: one still coasting (a drive
              // that ignores the halt bit in a cyclic mode) would turn back there.
              if (m.mode == 8 && mode_base(node) != 8 && motion.moving(node)) {
                bridge.modes_after_stand[node] = {m.mode, now() + drive::kModeStandWait};
                log_line(tr("scratch.log.mode_after_stand", {{"mode", std::to_string(m.mode)}, {"node", std::to_string(node)}}));
                return;
              }
              bridge.modes_after_stand.erase(node);
              if (hold_before_mode(node, m.mode, false)) return;
              if (!send_rpdo(node, halted, m.mode, "scratch set mode")) return refused();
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
              sdo_book.scratch_read = PendingSdoRead{r.index, node, r.sub, now()};
              if (sdo_blocked_by_nmt_stop(node)) return;  // completes as a time-out
              // A position stream starts from where the drive stands: one still on its way (a drive
              // that ignores the halt bit follows the last stream's set-points to their end) would
              // be turned back to a position read on the way. A drive fed in bursts may show no
              // motion between two reports: one an earlier stream still drives waits as well.
              const bool driven = bridge.engine_axes.contains(node) || bridge.holds_after_stream.contains(node);
              if (r.index == 0x6064 && r.sub == 0 && (motion.moving(node) || driven)) {
                sdo_book.scratch_read->held_until = now() + drive::kModeStandWait;
                return;
              }
              send_sdo_read(node, r.index, r.sub);
              log_line(fmt::format("[SEND] SCRATCH R 0x{:04X}:{:02X} node {}", r.index, r.sub, node));
            },
            [&](const ScratchAction::StartStream& s) { start_scratch_stream(node, s); },
            [&](const ScratchAction::UpdateStream& u) {
              const auto it = bridge.active_streams.find(node);
              if (it == bridge.active_streams.end() ||
                  !it->second.profile.is<scratch::interp::MotionProfile::PointToPoint>())
                return;
              sync.engine.send(graph_engine::EngineCommand::MoveTo{node, u.value});
            },
            [&](const ScratchAction::StopStream& s) {
              if (sync.engine_streaming) sync.engine.send(graph_engine::EngineCommand::StopAxis{s.smooth, node});
              // The engine's last frames go by RPDO, which a node outside Operational drops.
              if (!rpdo_reaches(node))
                halt_scratch_node(node, drive::MotionOwner::halt_word(controlword_base(node)), "scratch halt");
              if (s.smooth) {
                // The node streams on until the engine reports the axis stopped.
                shell.status_text = tr("status.scratch_smooth_stop");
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

void App::record_setpoint_outcome(std::uint8_t node, std::uint16_t object, bool sent, std::string why) {
  using scratch::interp::SetpointOutcome;
  scratch.setpoints[node] = scratch::SetpointState{object, sent ? SetpointOutcome::Ok : SetpointOutcome::Failed, std::move(why)};
}

// ---- set-point RPDO ------------------------------------------------------------------------------

void App::configure_scratch_setpoint(std::uint8_t node) {
  const auto it = bridge.setpoints.find(node);
  if (it == bridge.setpoints.end()) return;
  const auto sp = it->second;
  std::optional<std::size_t> streaming;
  if (auto s = bridge.active_streams.find(node); s != bridge.active_streams.end()) streaming = s->second.rpdo_index;

  auto plan = bridge::plan_setpoint_rpdo(known_pdos(*this, node), sp.object, sp.sub, node, streaming, dict.od_entries);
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
  shell.status_text = tr("status.scratch_setpoint_configuring");
  log_line(tr("sdo_log.scratch_setpoint_pdo"));
  // The list takes the configuration once the drive acknowledges all of it.
  hand_pdo_configs({plan->config});
  auto& pending = bridge.setpoints[node];
  pending.rpdo_index = std::min(plan->index, pdo_list_of(node).size());
  pending.comm_index = plan->config.comm_index;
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
  send_rpdo_frame(node, f, &pdos[index]);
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

void App::on_scratch_pdo_setup_done(PdoWritePurpose purpose, const std::vector<std::uint8_t>& nodes, bool ok,
                                     const std::string& refusal) {
  for (const auto node : nodes) {
    if (purpose == PdoWritePurpose::ScratchStream) {
      const auto it = bridge.pending_streams.find(node);
      if (it == bridge.pending_streams.end()) continue;
      auto job = std::move(it->second);
      bridge.pending_streams.erase(it);
      // A run that ended meanwhile has halted the drive: its stream would lift that halt.
      if (!scratch.running()) {
        bridge.streaming_nodes.erase(node);
        continue;
      }
      if (ok) start_scratch_motion_job(std::move(job));
      // Failed writes start nothing, and the run ends saying what the drive refused.
      else abort_scratch_stream(node, tr("scratch.report.stream_rpdo_refused",
                                         {{"node", std::to_string(node)}, {"refusal", refusal.empty() ? tr("sdo_abort.no_answer") : refusal}}));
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
      if (ok) {
        const auto& pdos = pdo_list_of(node);
        const auto row = std::find_if(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) { return p.comm_index == sp.comm_index; });
        send_scratch_setpoint(node, row != pdos.end() ? static_cast<std::size_t>(row - pdos.begin())
                                                      : sp.rpdo_index.value_or(std::numeric_limits<std::size_t>::max()),
                              sp.object, sp.sub, sp.value);
      } else {
        record_setpoint_outcome(node, sp.object, false, refusal);
      }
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
    const auto r = bridge::resolve_ptp(action.profile, dict.od_entries, action.object);
    job.profile = r.ptp;
    if (r.fell_back)
      log_line(tr("scratch.log.ptp_fallback", {{"vmax", fmt::format("{}", r.ptp.vmax)},
                                                {"amax", fmt::format("{}", r.ptp.amax)},
                                                {"dmax", fmt::format("{}", r.ptp.dmax)}}));
    if (r.limited_from)
      log_line(tr("scratch.log.vmax_limited",
                  {{"vmax", fmt::format("{}", *r.limited_from)}, {"limit", fmt::format("{}", r.ptp.vmax)}}));
  }

  auto objects = bridge::stream_objects(action.object);
  // The feed-forward is optional: a dictionary without it streams the target alone.
  if (!data::find_entry(dict.od_entries, objects.ff_object, 0)) objects.ff_object = 0;
  auto plan = bridge::plan_stream_rpdo(known_pdos(*this, node), objects, node, dict.od_entries);
  const auto& pdos = pdo_list_of(node);
  const std::size_t index = plan.steps.empty() ? plan.index : std::min(plan.index, pdos.size());
  // The list takes the configuration once the drive acknowledges its writes: until then it holds the old one.
  const auto* rpdo = !plan.steps.empty() ? &plan.config : index < pdos.size() ? &pdos[index] : nullptr;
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
  log_line(tr("scratch.log.stream_rpdo", {{"number", std::to_string(plan.config.number)},
                                            {"cob", fmt::format("{:03X}", plan.config.cob_id & 0x7FF)},
                                            {"object", fmt::format("{:04X}", objects.object)},
                                            {"ff", fmt::format("{:04X}", objects.ff_object)},
                                            {"node", std::to_string(node)}}));
  plan.index = index;
  bridge.pending_streams[node] = std::move(job);
  bridge.streaming_nodes.insert(node);
  // Two drives' streams start in the same step: the second one's writes wait for the first's (or
  // for a set-point RPDO of the same program). Another job's queue still refuses the stream.
  const auto holder = pdo_bus.write_queue ? std::optional(pdo_bus.write_queue->purpose) : std::nullopt;
  if (connected() && (holder == PdoWritePurpose::ScratchStream || holder == PdoWritePurpose::ScratchSetpoint)) {
    bridge.waiting_stream_rpdos[node] = std::move(plan);
    return;
  }
  if (!queue_stream_rpdo(node, plan)) abort_scratch_stream(node, tr("scratch.report.stream_busy"));
}

bool App::queue_stream_rpdo(std::uint8_t node, const bridge::RpdoPlan& plan) {
  if (!queue_pdo_writes(PdoWritePurpose::ScratchStream, pdo::to_write_requests(plan.steps, node))) return false;
  // The list takes the configuration once the drive acknowledges all of it.
  hand_pdo_configs({plan.config});
  return true;
}

void App::show_program_mode(std::uint8_t node, std::int8_t mode) {
  if (dict.target.node_id() != node) return;
  // The panel carries any mode byte; the picker shows only the modes it lists.
  drive_panel.current_mode = data::OperationMode(static_cast<data::OperationMode::Value>(static_cast<std::uint8_t>(mode)));
  drive_panel.selected_mode = data::OperationMode::from_number(mode);
  drive_panel.mode_picker_dirty = true;
}

bool App::hold_before_mode(std::uint8_t node, std::int8_t mode, bool panel) {
  // A drive that ignores the halt bit in a cyclic mode follows the set-point it holds (its
  // power-on value, another tool's) the moment it takes the mode: where no frame can carry the
  // hold along, it is written first.
  const auto hold = mode == 8 || mode == 9 ? cyclic_hold(node, mode) : std::nullopt;
  if (!hold || !connected()) return false;
  const auto pdos = rpdos_as_written(node);
  const bool carried = std::any_of(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) {
    return p.kind == data::PdoKind::RPDO && p.enabled && bridge::find_value_slot(p, hold->first);
  });
  if (carried) return false;
  const auto token = send_sdo_write(node, hold->first, 0, 4, hold->second);
  note_command(node, hold->first, 0, hold->second);
  log_line(fmt::format("[SEND] SDO W 0x{:04X}:00 <- {} node {} (set-point held before mode {}: no RPDO carries it)",
                       hold->first, static_cast<std::int32_t>(hold->second), node, mode));
  bridge.modes_after_stand[node] = {mode, now() + drive::kModeStandWait, panel, token, true};
  return true;
}

void App::on_mode_hold_reply(std::uint64_t token, bool busy) {
  if (token == 0) return;
  for (auto& [node, wait] : bridge.modes_after_stand) {
    if (wait.hold_token != token) continue;
    // A busy gateway refused it at once: it goes again. Any other answer lets the mode go (a
    // refusal is the drive's own: it has no such set-point to follow).
    wait.hold_token = 0;
    if (busy)
      if (const auto hold = cyclic_hold(node, wait.mode)) wait.hold_token = send_sdo_write(node, hold->first, 0, 4, hold->second);
  }
}

void App::send_modes_after_stand() {
  // A program's waits only within its run.
  if (!scratch.running()) std::erase_if(bridge.modes_after_stand, [](const auto& e) { return !e.second.panel; });
  for (auto it = bridge.modes_after_stand.begin(); it != bridge.modes_after_stand.end();) {
    const auto [node, wait] = *it;
    if ((motion.moving(node) || wait.hold_token != 0) && now() < wait.by) {
      ++it;
      continue;
    }
    it = bridge.modes_after_stand.erase(it);
    // Waited for the drive to stand: the hold where no frame carries it is written now, from
    // where it stands, and the mode waits for its answer again.
    if (!wait.hold_written && hold_before_mode(node, wait.mode, wait.panel)) continue;
    const auto cw = drive::MotionOwner::halt_word(controlword_base(node));
    if (wait.panel) {
      // The confirmation waits from the frame on; one that cannot go is said as the panel's is.
      if (report_rpdo_blocked(node) || !send_rpdo(node, cw, wait.mode, data::OperationMode::from_number(wait.mode).label()))
        continue;
      if (drive_panel.mode_confirm_deadline) drive_panel.mode_confirm_deadline = now() + drive::kModeConfirmWait;
      if (!drive::mode_display_in_tpdo(*this, node)) read_od_entry(node, 0x6061, 0);
      continue;
    }
    if (report_rpdo_blocked(node) || !send_rpdo(node, cw, wait.mode, "scratch set mode")) {
      abort_scratch_run(rpdo_unreachable_reason(node).value_or(tr("scratch.report.no_rpdo")));
      return;
    }
    show_program_mode(node, wait.mode);
  }
}

void App::retry_stream_rpdos() {
  if (!scratch.running())  // stopped while they waited: none of them goes out
    for (const auto& [node, plan] : std::exchange(bridge.waiting_stream_rpdos, {})) {
      bridge.pending_streams.erase(node);
      bridge.streaming_nodes.erase(node);
    }
  if (bridge.waiting_stream_rpdos.empty() || pdo_bus.write_queue) return;
  auto next = bridge.waiting_stream_rpdos.extract(bridge.waiting_stream_rpdos.begin());
  if (!queue_stream_rpdo(next.key(), next.mapped())) abort_scratch_stream(next.key(), tr("scratch.report.stream_busy"));
}

void App::start_scratch_motion_job(bridge::ScratchStreamJob job) {
  // An engine told to stop stops before it takes this job: the job starts it again.
  const bool running = sync.engine_streaming && !sync.engine_stop_sent;
  if (sync.engine_stop_sent) sync.axes_since_stop.insert(job.node);
  sync.engine_port = conn.port.path;
  for (auto& c : bridge::motion_job_commands(job, sync.period_us, running)) {
    // The flag would otherwise wait for the Started that a running engine does not send again.
    if (running && c.get_if<graph_engine::EngineCommand::SetAxisTarget>()) scratch.engine_flag = true;
    sync.engine.send(std::move(c));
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
  bridge.engine_axes.insert(job.node);
  const auto node = job.node;
  bridge.stream_layouts[node] = rpdos_as_written(node);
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
  for (const auto& [node, word] : observed.drive_feedback) {
    auto& n = fb.nodes[node];
    n.target_reached_count = count_of(observed.target_reached_counts, node);
    n.target_reached = (word & (1u << 10)) != 0;
    n.feedback_count = count_of(observed.feedback_counts, node);
    n.traj_done_count = count_of(bridge.traj_done_counts, node);
    n.axis_stopped_count = count_of(bridge.axis_stopped_counts, node);
    n.statusword = static_cast<std::uint16_t>(word & 0xFFFF);
    n.mode_display = static_cast<std::int8_t>((word >> 16) & 0xFF);
    n.status_known = true;
    // A frame without the mode display says nothing of the mode: the one the drive last sent by SDO.
    n.mode_known = (word >> 25 & 1u) != 0;
    if (!n.mode_known)
      if (const auto* image = device_image_of(node))
        if (const auto read = image->device_value({0x6061, 0})) {
          n.mode_display = static_cast<std::int8_t>(*read);
          n.mode_known = true;
        }
  }
  for (const auto& [node, count] : bridge.emcy_counts) {
    auto& n = fb.nodes[node];
    n.emcy_count = count;
    const auto info = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& i) { return i.node_id == node; });
    if (info != dict.nodes.end()) n.emcy_code = info->last_emcy;
  }
  for (const auto& [node, o] : outcomes) {
    auto& n = fb.nodes[node];  // a node that sends no PDOs reads statusword 0
    n.setpoint_object = o.object;
    n.setpoint_outcome = o.outcome;
    n.setpoint_why = o.why;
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
  if (scratch.engine_flag)
    for (const auto& [node, job] : bridge.active_streams) fb.live_streams.insert(node);
  // A drive its words cannot reach: an enable that times out names why.
  if (connected())
    for (const auto& [node, state] : scratch.interpreter.nodes)
      if (auto why = rpdo_unreachable_reason(node)) fb.unreachable[node] = std::move(*why);
  execute_scratch_actions(scratch.run_step(fb));
  const auto& threads = scratch.interpreter.threads;
  if (!scratch.running() && !threads.empty() &&
      std::all_of(threads.begin(), threads.end(), [](const auto& th) { return th.done; }))
    report_program_end(fb);
  shell.perf.note_block_step(Clock::now() - began);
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
  // A Run still reading its drives' PDOs does not start.
  if (bridge.run_read) refuse_run_for(bridge.run_read->nodes.empty() ? 0 : bridge.run_read->nodes.front(), std::string(reason));
  sdo_book.scratch_read.reset();
  refresh_scratch_setpoints();
  bridge.pending_streams.clear();
  bridge.waiting_stream_rpdos.clear();
  scratch.engine_flag = false;
  bridge.streaming_nodes.clear();
  bridge.active_streams.clear();
  bridge.stop_deadline.reset();
  bridge.run_started.reset();
  if (scratch.running()) {
    // The streams are forgotten first, so the stop actions only send StopAxis to a running engine.
    auto actions = scratch.interpreter.stop_all();
    scratch.update_highlights();
    bridge.forget_run_end();
    execute_scratch_actions(std::move(actions));
    log_line(tr("scratch.log.run_aborted", {{"reason", std::string(reason)}}));
    report_run_end(fmt::format("{}: {}", tr("scratch.status.aborted"), reason));
  }
  if (sync.engine_streaming) stop_engine(false);
}

void App::abort_scratch_stream(std::uint8_t node, std::string reason) {
  // The run ends: no other drive's stream may start after its halt.
  bridge.pending_streams.clear();
  bridge.waiting_stream_rpdos.clear();
  bridge.active_streams.erase(node);
  bridge.streaming_nodes.erase(node);
  refresh_scratch_setpoints();
  if (sync.engine_streaming) sync.engine.send(graph_engine::EngineCommand::RemoveAxis{node});
  auto actions = scratch.interpreter.abort(reason, std::nullopt, 0);
  scratch.engine_flag = false;
  scratch.update_highlights();
  execute_scratch_actions(std::move(actions));
}

void App::reset_scratch_run_state() {
  bridge.pending_streams.clear();
  bridge.waiting_stream_rpdos.clear();
  bridge.streaming_nodes.clear();
  bridge.active_streams.clear();
  bridge.stop_deadline.reset();
  sdo_book.scratch_read.reset();
  // Set-points left from the previous run go without outcomes: a stale "not sent" would fail
  // the new run at once.
  bridge.setpoints.clear();
  bridge.step_stats = {};
}

void App::sync_scratch_preflight_nodes() {
  std::vector<std::uint8_t> ids;
  ids.reserve(dict.nodes.size());
  for (const auto& n : dict.nodes) ids.push_back(n.node_id);
  scratch.refresh_preflight(dict.od_entries, dict.supported_modes, ids);
}

void App::report_scratch_file_result() {
  const auto status = std::exchange(scratch.file_status, std::nullopt);
  if (!status) return;
  switch (*status) {
    case scratch::FileStatus::Saved: shell.status_text = tr("scratch.status.saved"); break;
    case scratch::FileStatus::SaveFailed: {
      const auto why = std::exchange(scratch.file_error, std::nullopt);
      shell.status_text = why ? fmt::format("{}: {}", tr("scratch.status.save_failed"), *why) : tr("scratch.status.save_failed");
      break;
    }
    case scratch::FileStatus::Loaded: shell.status_text = tr("scratch.status.loaded"); break;
    case scratch::FileStatus::LoadFailed: shell.status_text = tr("scratch.status.load_failed"); break;
  }
}

std::vector<data::PdoConfig>& App::pdo_configs_for_node_mut(std::uint8_t node) {
  if (dict.target.node_id() == node) return dict.pdo_configs;
  auto it = dict.parked_states.find(node);
  if (it == dict.parked_states.end()) {
    // The record a node switch would create for a node seen the first time.
    ParkedNodeState p;
    p.eds_name = dict.eds_name;
    p.pdo_configs = dict.pdo_defaults;
    p.values.reserve(dict.od_defaults.size());
    for (const auto& e : dict.od_defaults) p.values.push_back(e.default_value);
    p.selected_mode = default_mode_from_eds(dict.od_defaults);
    it = dict.parked_states.emplace(node, std::move(p)).first;
  }
  return it->second.pdo_configs;
}
