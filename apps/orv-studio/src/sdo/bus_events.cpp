// Bus events on the GUI thread: the drain of the shared event list and the handling of each
// event. SDO responses go on to sdo_routing.cpp.

#include <algorithm>
#include <bitset>
#include <fmt/format.h>

#include "app.hpp"
#include "data/text.hpp"
#include "scope/scope.hpp"
#include "orv_common/i18n.hpp"

namespace {

namespace sdk = canopen_gateway_sdk;

std::string_view node_event_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "Boot-Up";
    case 2: return "Heartbeat Lost";
    case 3: return "Emergency";
    case 4: return "NMT State";
    default: return "Unknown";
  }
}

// Longer than a heartbeat on its way when the command went takes to arrive.
constexpr auto kNmtTakeWait = std::chrono::milliseconds(500);

/// The state a state change puts a node in (none for the resets, which their boot-up shows).
std::optional<data::NodeState> state_after(NmtCommand c) {
  switch (c) {
    case NmtCommand::Start: return data::NodeState::Operational;
    case NmtCommand::Stop: return data::NodeState::Stopped;
    case NmtCommand::EnterPreOp: return data::NodeState::PreOperational;
    default: return std::nullopt;
  }
}

std::optional<data::NodeState> nmt_state_of(std::uint8_t byte) {
  switch (byte) {
    case 4: return data::NodeState::Stopped;
    case 5: return data::NodeState::Operational;
    case 127: return data::NodeState::PreOperational;
    default: return std::nullopt;
  }
}

/// Statusword, mode display and the actual position and velocity from one TPDO frame, walking the
/// mapping byte by byte.
struct Feedback {
  std::optional<std::uint16_t> statusword;
  std::uint8_t mode = 0;
  bool mode_mapped = false;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> velocity;
};

Feedback decode_feedback(const data::PdoConfig& pdo, const canopen_gateway_sdk_codec::RawCanFrame& f) {
  Feedback fb;
  std::size_t p = 0;
  for (const auto& m : pdo.mappings) {
    const std::size_t bytes = m.bit_length < 9 ? 1 : (m.bit_length + 7u) / 8u;
    if (p + bytes > 8) break;
    if (m.index == 0x6041 && m.sub_index == 0 && m.bit_length >= 9)
      fb.statusword = static_cast<std::uint16_t>(f.data[p] | f.data[p + 1] << 8);
    else if (m.index == 0x6061 && m.sub_index == 0) {
      fb.mode = f.data[p];
      fb.mode_mapped = true;
    } else if ((m.index == 0x6064 || m.index == 0x606C) && m.sub_index == 0 && m.bit_length == 32) {
      const auto v = static_cast<std::int32_t>(std::uint32_t{f.data[p]} | std::uint32_t{f.data[p + 1]} << 8 |
                                               std::uint32_t{f.data[p + 2]} << 16 | std::uint32_t{f.data[p + 3]} << 24);
      (m.index == 0x6064 ? fb.position : fb.velocity) = v;
    }
    p += bytes;
  }
  return fb;
}

}  // namespace

bool App::drain_bus_events(bool fast) {
  auto taken = conn.bus_events->take(fast);
  if (taken.frames_dropped != 0)
    if (auto line = shell.log_repeats.note("frames_dropped", tr("sdo_log.frames_dropped", {{"n", std::to_string(taken.frames_dropped)}}), now()))
      log_line(std::move(*line));
  if (taken.depth == 0) return false;
  if (shell.perf_log) shell.perf.note_queue_depth(taken.depth);
  for (const auto& e : taken.events) handle_bus_event(e);
  if (!fast) {
    tpdo_log.flush();
    report_tpdo_log_failure();
  }
  return true;
}

void App::handle_bus_event(const canopen_gateway_sdk::Event& event) {
  // The link's own reports are not the gateway speaking, and neither is a frame that breaks the
  // protocol: a peer sending garbage is no gateway.
  if (!event.is<sdk::Event::Disconnected>() && !event.is<sdk::Event::SerialError>() &&
      !event.is<sdk::Event::FrameError>())
    note_gateway_heard();
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sdk::Event::Disconnected>) {
          conn.link->close();
          on_port_closed();
          shell.status_held = true;  // a lost link is said until the user acts
        } else if constexpr (std::is_same_v<T, sdk::Event::SerialError>) {
          shell.status_text = tr("status.serial_error", {{"err", e.text}});
          shell.status_held = true;
          log_line(fmt::format("[ERR] Serial I/O: {}", e.text));
          maint.close_tunnel();
        } else if constexpr (std::is_same_v<T, sdk::Event::FrameError>) {
          // Counted and shown with the count; the log gets one line per second of them.
          auto& w = conn.gateway_watch;
          ++w.bad_frames;
          w.last_bad = canopen_gateway_sdk_codec::debug_text(e.error);
          // A silent gateway's line (no gateway on the port at all, perhaps) stays: garbage must not hide it.
          if (!w.silent)
            shell.status_text = tr("status.frame_errors", {{"n", data::text::grouped(w.bad_frames)}, {"err", w.last_bad}});
          if (auto line = shell.log_repeats.note("frame_error", fmt::format("[ERR] Frame error: {}", w.last_bad), now()))
            log_line(std::move(*line));
        } else if constexpr (std::is_same_v<T, sdk::Event::NodeEvent>) {
          on_node_event(e.kind(), e.node(), e.data());
        } else if constexpr (std::is_same_v<T, sdk::Event::CanFrames>) {
          // A report the link did not read (made up in a test) has no instant, so no stamp.
          std::optional<graph_engine::TxFifoReport::Stamp> stamp;
          if (e.read_at != std::chrono::steady_clock::time_point{}) stamp = {e.frames_written, e.read_at};
          on_received_frames(e.frames, e.tx_fifo_level, stamp);
        } else if constexpr (std::is_same_v<T, sdk::Event::CanFrame>) {
          dispatch_lss_frame(e.frame);
        } else if constexpr (std::is_same_v<T, sdk::Event::SdoResponse>) {
          route_sdo_response(e.response);
        }
        // Tunnelled IAP frames and filter acknowledgements reach the maintenance tunnel directly.
      },
      event.value);
}

void App::on_node_event(std::uint8_t kind, std::uint8_t node, std::uint16_t data) {
  auto first = [this, node] {
    return std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  };
  // A heartbeat that repeats the known state is logged but leaves the status line alone.
  bool repeat = false;
  switch (kind) {
    case 1: {
      const bool reset_awaited = bridge.resets_unseen.erase(node) != 0;
      // A node that reset has forgotten its heartbeat setting: probed again.
      probe.probed_nodes.erase(node);
      if (probe.probe_retry && probe.probe_retry->node == node) probe.probe_retry.reset();
      // Either reset puts the drive's PDO parameters back to its dictionary's: the working list
      // follows (a set-point planned on an RPDO the reset disabled would go nowhere, and the start
      // would run the drive to its default target), and the probe's end reads them again.
      pdo_bus.auto_synced.erase(node);
      pdo_bus.device_read.erase(node);
      forget_device_values(node);
      if (dict.target.node_id() == node) {
        for (std::size_t i = 0; i < std::min(dict.pdo_configs.size(), dict.pdo_defaults.size()); ++i) dict.pdo_configs[i] = dict.pdo_defaults[i];
      } else if (const auto parked = dict.parked_states.find(node); parked != dict.parked_states.end()) {
        parked->second.pdo_configs = model_for(node).pdo_configs;
      }
      // A reset drive starts from its own values; after Reset Communication its power state stays.
      if (const auto sent = bridge.nmt_sent.find(node); sent != bridge.nmt_sent.end() && sent->second == NmtCommand::ResetComm)
        motion.forget(node);
      else {
        forget_reset_drive(node);
        if (dict.target.node_id() == node && (calib.active || calib.all_mode)) calib_stop_reset(node);
        // A drive that reset holds nothing of a calibration: the word that would leave it as
        // found dates from before the reset (a drive found unknown is left enabled).
        if (dict.target.node_id() == node) calib_bus.forget_leave();
      }
      on_node_seen(node);
      // The reset has taken place: from here on the node's heartbeats say its state (a node that
      // starts itself is Operational again without a Start from us).
      if (const auto sent = bridge.nmt_sent.find(node); sent != bridge.nmt_sent.end() &&
          (sent->second == NmtCommand::ResetNode || sent->second == NmtCommand::ResetComm))
        bridge.nmt_sent.erase(sent);
      // A command that waited to know whether the reset reached the drive: it did.
      if (reset_awaited) send_nmt_after_halt(node);
      break;
    }
    case 2:
      if (auto it = first(); it != dict.nodes.end()) it->state = data::NodeState::Offline;
      probe.probed_nodes.erase(node);  // back from offline, it is probed again
      sidebar.od_poll_needed = true;
      break;
    case 3:
      on_node_seen(node);
      if (auto it = first(); it != dict.nodes.end()) it->last_emcy = data;
      if (data != 0) ++bridge.emcy_counts[node];
      break;
    case 4: {
      const auto state = nmt_state_of(static_cast<std::uint8_t>(data));
      if (!state) break;
      // The first heartbeat of a node not listed: it appears as a boot-up makes it appear.
      if (first() == dict.nodes.end()) on_node_seen(node);
      auto it = first();
      if (it == dict.nodes.end()) break;
      const bool is_target = dict.target.node_id() == node;
      watch_nmt_taken(node, *state);
      const auto before = it->state;
      repeat = before == *state;
      if (!repeat) {
        // A change between reported states is probed again; the first heartbeat after a boot-up
        // or a return from offline is the appearance, probed as such.
        if (before == data::NodeState::Stopped || before == data::NodeState::Operational ||
            before == data::NodeState::PreOperational)
          probe.probed_nodes.erase(node);
        it->state = *state;
        if (*state == data::NodeState::Operational) motion.operational(node);
        sidebar.od_poll_needed = true;
        sidebar.od_poll_failures = 0;
        apply_sync_period();
        if (is_target && (*state == data::NodeState::Stopped || *state == data::NodeState::PreOperational))
          on_node_unreachable(node);
      }
      if (is_target && (*state == data::NodeState::Operational || *state == data::NodeState::PreOperational)) {
        probe_if_needed(node);
        start_auto_pdo_sync(node);
      }
      break;
    }
    default: break;
  }
  const auto ty = std::string(node_event_name(kind));
  const auto data_text = fmt::format("{:04X}", data);
  // A line held earlier in this update (a refusal answered in the same drain) stays.
  if (!repeat && !shell.status_held)
    shell.status_text = tr("status.event", {{"ty", ty},
                                      {"node", std::to_string(node)},
                                      {"data", data_text},
                                      {"online", std::to_string(online_count())}});
  // A peer sends events as fast as its link goes: past a node's own rate, one line a second of each
  // kind and node, with a count.
  if (auto line = shell.event_repeats.note(fmt::format("event:{}:{}", kind, node),
                                         tr("sdo_log.event", {{"ty", ty}, {"node", std::to_string(node)}, {"data", data_text}}), now()))
    log_line(std::move(*line));
}

void App::watch_nmt_taken(std::uint8_t node, data::NodeState reported) {
  const auto w = bridge.nmt_unseen.find(node);
  if (w == bridge.nmt_unseen.end()) return;
  const auto sent = bridge.nmt_sent.find(node);
  const auto wanted = sent != bridge.nmt_sent.end() ? state_after(sent->second) : std::nullopt;
  if (!wanted || reported == *wanted) {
    bridge.nmt_unseen.erase(w);
    return;
  }
  // A beat on its way when the command went may still show the state before it.
  if (now() - w->second.at < kNmtTakeWait || ++w->second.against < 2) return;
  // Two beats since still show another state: the command never reached the node (a silence too
  // short to notice). Its heartbeats say its state again; words sent meanwhile were taken.
  log_line(fmt::format("[NMT] node {} still reports {} two heartbeats after {}: the command did not reach it", node,
                       drive::channel::state_name(reported), display_name(sent->second)));
  bridge.nmt_sent.erase(sent);
  bridge.nmt_unseen.erase(w);
}

void App::on_received_frames(const std::vector<canopen_gateway_sdk_codec::RawCanFrame>& frames, std::uint16_t level,
                             std::optional<graph_engine::TxFifoReport::Stamp> stamp) {
  sync.tx_fifo_level->store(level, stamp);
  sync.tx_fifo_last = level;
  const Instant base = now();
  sync.tx_fifo_stats.record(level, base);
  if (frames.empty()) return;
  const std::uint32_t t0 = frames.front().timestamp_us;
  const auto tgt = dict.target.node_id();
  for (const auto& f : frames) {
    // The node and TPDO whose COB-ID the frame carries, as the drives hold them.
    const auto [node, pdo] = tpdo_of_frame(f.id);
    const auto number = pdo ? pdo->number : static_cast<std::uint8_t>((f.id >> 8) & 7);
    // A frame shorter than its mapping holds no value of it (the rest would be filler): dropped,
    // counted, said. Bytes past the mapping carry nothing of it and are left alone.
    if (pdo && !pdo->mappings.empty() && f.len < tpdo_bytes(*pdo)) {
      const auto n = ++observed.tpdo_length_dropped[node];
      if (auto line = shell.log_repeats.note(
              fmt::format("tpdo_length:{}:{}", node, number),
              tr("sdo_log.tpdo_length", {{"n", std::to_string(number)}, {"node", std::to_string(node)},
                                         {"len", std::to_string(f.len)}, {"want", std::to_string(tpdo_bytes(*pdo))},
                                         {"count", std::to_string(n)}}),
              base))
        log_line(std::move(*line));
      tpdo_log.write_frame(f, node, number, pdo, false);
      continue;
    }
    // No wrap-around correction: a time stamp below the first counts as the first.
    const Instant host_time = base + std::chrono::microseconds(f.timestamp_us >= t0 ? f.timestamp_us - t0 : 0);
    if (tgt == node) {
      scope.ingest_frame(f, pdo, scope_capture.capturing, host_time, f.timestamp_us);
    } else if (auto parked = dict.parked_scopes.find(node); parked != dict.parked_scopes.end()) {
      const auto running = scope_capture.parked_capturing.find(node);
      parked->second.ingest_frame(f, pdo, running != scope_capture.parked_capturing.end() && running->second, host_time,
                                  f.timestamp_us);
    }
    if (pdo && !pdo->mappings.empty()) {
      const auto fb = decode_feedback(*pdo, f);
      if (fb.statusword && !motion.pdo_from_before_reset(node)) {
        const bool is_target = tgt == node;
        if (is_target) {
          drive_panel.live_mode_display = fb.mode;
          // Without a mapped mode display the frame says nothing of the mode: taking it as 0 would
          // switch the drive to no mode with the next control RPDO and reject every mode write.
          if (fb.mode_mapped) {
            drive_panel.current_mode = data::OperationMode::from_number(static_cast<std::int8_t>(fb.mode));
            on_mode_display_reply(node, fb.mode);
          }
        }
        // Bit 25: the frame carried the mode display (a frame without one says nothing of the mode).
        observed.drive_feedback[node] =
            *fb.statusword | std::uint32_t{fb.mode} << 16 | 1u << 24 | (fb.mode_mapped ? 1u << 25 : 0u);
        motion.report(node, *fb.statusword, fb.position, fb.velocity, now());
        ++observed.feedback_counts[node];
        const bool reached = *fb.statusword & (1u << 10);
        bool& bit = observed.target_reached_bits[node];
        if (reached && !bit) ++observed.target_reached_counts[node];
        bit = reached;
        if (auto& mon = scratch.monitor; mon.node_present && mon.node == node) {
          mon.statusword = *fb.statusword;
          if (fb.mode_mapped) mon.mode_display = static_cast<std::int8_t>(fb.mode);
          mon.mode_known = fb.mode_mapped;
          mon.feedback = true;
          scratch.refresh_monitor();
        }
      }
    }
    tpdo_log.write_frame(f, node, number, pdo);
  }
  report_tpdo_log_failure();
}

std::pair<std::uint8_t, const data::PdoConfig*> App::tpdo_of_frame(std::uint32_t id) const {
  const auto cob = id & 0x7FF;
  const auto by_formula = static_cast<std::uint8_t>(id & 0x7F);
  std::pair<std::uint8_t, const data::PdoConfig*> best{by_formula, nullptr};
  int best_rank = -1;
  const auto consider = [&](std::uint8_t node) {
    // Only a PDO the device image holds (or its COB-ID, read or written alone) gives its COB-ID;
    // the dictionary's defaults give those of the file's own node, which for this node are the
    // default ones.
    const auto* image = device_image_of(node);
    for (const auto& p : pdo_list_of(node)) {
      const auto* record = image ? image->pdo(p.comm_index) : nullptr;
      const bool held = (record && record->confirmed()) || (image && image->confirmed({p.comm_index, 1}));
      if (p.kind != data::PdoKind::TPDO || p.number < 1 || p.number > 4) continue;
      const auto own = held && (p.cob_id & 0x7FF) != 0 ? p.cob_id & 0x7FF : 0x180u + 0x100u * (p.number - 1u) + node;
      if (own != cob) continue;
      // What a drive holds outranks a default, the node of the default COB-ID the others.
      const int rank = (held ? 2 : 0) + (node == by_formula ? 1 : 0);
      if (rank > best_rank) {
        best_rank = rank;
        best = {node, &p};
      }
      return;
    }
  };
  // Per frame, on the receiving path: no allocation.
  std::bitset<256> asked;
  const auto ask = [&](std::uint8_t node) {
    if (node == 0 || asked.test(node)) return;
    asked.set(node);
    consider(node);
  };
  for (const auto& n : dict.nodes) ask(n.node_id);
  if (const auto t = dict.target.node_id()) ask(*t);
  ask(by_formula);
  return best;
}

std::size_t App::tpdo_bytes(const data::PdoConfig& pdo) {
  std::size_t n = 0;
  for (const auto& m : pdo.mappings) n += scope::entry_bytes(m);
  return n;
}
