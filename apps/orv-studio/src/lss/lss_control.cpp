// LSS control: starts the procedures of lss/lss.hpp from the dialog and the bit-rate picker, feeds
// them frames, identity answers and the Tick's deadline step, and carries out their actions.

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.hpp"
#include "data/number.hpp"
#include "orv_common/i18n.hpp"

namespace {

using LssStart = scratch::bridge::LssStart;
// This index both requests the identity reads and, in forget_lss_identity_reads, picks out the
// ones to give up, so the two uses must stay the same.
constexpr std::uint16_t kIdentityIndex = 0x1018;
// In milliseconds; handed to bitrate_change_start, which keeps it as the delay of the common
// switch-over.
constexpr std::uint16_t kBitrateSwitchDelayMs = 150;

// The IDs 5 and 9 give "5,9", printed as numbers and not as characters; an empty list gives an
// empty string.
std::string joined(const std::vector<std::uint8_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

/// The nodes heard on this link (a heartbeat, a boot-up, an emergency): the list starts Offline
/// at each open, so the dictionary's own node, never seen, is none of them.
std::vector<std::uint8_t> heard_nodes(const std::vector<data::NodeInfo>& nodes) {
  // Only Offline is left out. A node in state Unknown therefore counts as heard, including one
  // that on_lss_node_id_changed has just renumbered. List order and duplicates are kept.
  std::vector<std::uint8_t> out;
  for (const auto& n : nodes)
    if (n.state != data::NodeState::Offline) out.push_back(n.node_id);
  return out;
}

}  // namespace

// The bounds 1 and 127 given to the parser are what make the cast to eight bits lossless; widen
// them past 255 and it would truncate. Text that the parser rejects gives nullopt, which callers
// report together with the raw input.
std::optional<std::uint8_t> App::parse_lss_node_id(std::string_view text) {
  const auto v = data::parse_integer(text, {1, 127, false});
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// ---- starts ----------------------------------------------------------------------------------------

void App::start_lss_node_id_change() {
  // Each refusal in this method writes the status line and returns before start_lss is reached, so
  // a procedure already under way is not disturbed by a bad request.
  if (!connected()) {
    shell.status_text = tr("status.lss_not_connected");
    return;
  }
  const auto old_id = dict.target.node_id();
  if (!old_id) {
    shell.status_text = tr("status.select_node_first");
    return;
  }
  const auto new_id = parse_lss_node_id(lss.node_id_input);
  if (!new_id) {
    shell.status_text = tr("status.lss_bad_node_id", {{"input", lss.node_id_input}});
    return;
  }
  // lss_set_id_start refuses equal IDs too, but by then the running sessions have been reset and
  // the background reads cancelled.
  if (*new_id == *old_id) {
    shell.status_text = tr("status.lss_same_node_id", {{"id", std::to_string(*new_id)}});
    return;
  }
  // Two nodes answering as one take every later write both.
  if (const auto heard = heard_nodes(dict.nodes); std::find(heard.begin(), heard.end(), *new_id) != heard.end()) {
    shell.status_text = tr("status.lss_id_taken", {{"id", std::to_string(*new_id)}});
    log_line("[WARN] " + shell.status_text);
    return;
  }
  start_lss({LssStart::Kind::NodeId, *old_id, *new_id});
}

void App::start_lss_global_switch() {
  if (!connected()) {
    shell.status_text = tr("status.lss_not_connected");
    return;
  }
  const auto id = parse_lss_node_id(lss.global_id_input);
  if (!id) {
    shell.status_text = tr("status.lss_bad_node_id", {{"input", lss.global_id_input}});
    return;
  }
  // The broadcast renumbers every LSS slave that hears it: all of them would answer as one.
  if (const auto heard = heard_nodes(dict.nodes); heard.size() > 1) {
    shell.status_text = tr("status.lss_global_many", {{"n", std::to_string(heard.size())}, {"nodes", joined(heard)}});
    log_line("[WARN] " + shell.status_text);
    return;
  }
  // The 0 fills the place of the old ID, which start_lss reads only for the NodeId kind.
  start_lss({LssStart::Kind::Global, 0, *id});
}

void App::start_lss_fastscan() {
  if (!connected()) {
    shell.status_text = tr("status.lss_not_connected");
    return;
  }
  const auto base = parse_lss_node_id(lss.fastscan_base_input);
  if (!base) {
    shell.status_text = tr("status.lss_bad_base", {{"input", lss.fastscan_base_input}});
    return;
  }
  start_lss({LssStart::Kind::Fastscan, 0, *base});
}

// The three dialog starts meet here. The request travels inside the CloseWait, so it can be taken
// up again once the halts are done; until then no session is reset or created.
void App::start_lss(const LssStart& start) {
  // The renumbered nodes reset their communication: a running program's halts come first. The
  // dialog covers the status line: its log says what the procedure waits for.
  if (halts_before(scratch::bridge::CloseWait::asked(scratch::bridge::CloseWait::Then::Lss, {}, 0, start))) {
    lss.log.push_back(shell.status_text);
    return;
  }
  // The port may have gone while the halts were out.
  if (!connected()) {
    shell.status_text = tr("status.lss_not_connected");
    lss.log.push_back(shell.status_text);
    return;
  }
  const auto id = std::to_string(start.id);
  lss::LssStep step;
  switch (start.kind) {
    case LssStart::Kind::NodeId:
      // Of the three kinds started here, only this one reads 0x1018 over SDO, so only this one
      // needs the background reads out of the way.
      cancel_background_reads();
      reset_lss_sessions();
      // The record has to exist in `lss` before its first step is applied, because
      // apply_lss_actions takes the log from there, also when that step is a failure.
      lss.node_id.emplace();
      step = lss::lss_set_id_start(*lss.node_id, start.from, start.id, now());
      lss.log = lss.node_id->log;
      shell.status_text = tr("status.lss_change_start", {{"old", std::to_string(start.from)}, {"new", id}});
      log_line(tr("sdo_log.lss_send_change", {{"old", std::to_string(start.from)}, {"new", id}}));
      break;
    case LssStart::Kind::Global:
      reset_lss_sessions();
      lss.global.emplace();
      step = lss::lss_global_start(*lss.global, start.id, now());
      lss.log = lss.global->log;
      shell.status_text = tr("status.lss_global_start", {{"id", id}});
      log_line(tr("sdo_log.lss_send_global", {{"id", id}}));
      break;
    case LssStart::Kind::Fastscan:
      reset_lss_sessions();
      lss.fastscan.emplace();
      step = lss::fastscan_start(*lss.fastscan, start.id, now());
      lss.log = lss.fastscan->log;
      shell.status_text = tr("status.lss_fastscan_start", {{"base", id}});
      log_line(tr("sdo_log.lss_send_fastscan", {{"base", id}}));
      break;
  }
  // Applied after the status text is set: if the start step is already Failed, its message
  // replaces the "started" text. In the other order the failure would be overwritten.
  apply_lss_actions(step);
}

void App::start_lss_bitrate_change() {
  cancel_background_reads();
  // The other procedures are cleared one by one because reset_lss_sessions would also clear
  // bitrate_wanted, which is still needed to choose the rate below.
  lss.node_id.reset();
  lss.global.reset();
  lss.fastscan.reset();
  forget_lss_identity_reads();

  // These presets, index 0 and 1000 kbit/s, stay when no case matches, as for 1'000'000. A wanted
  // rate of 250'000 gives index 3 and 250; without a wanted rate the gateway's present one
  // decides.
  std::uint8_t table_index = 0;
  unsigned kbps = 1000;
  switch (lss.bitrate_wanted.value_or(conn.gateway_can_bitrate)) {
    case 125'000: table_index = 4, kbps = 125; break;
    case 250'000: table_index = 3, kbps = 250; break;
    case 500'000: table_index = 2, kbps = 500; break;
    case 800'000: table_index = 1, kbps = 800; break;
    default: break;
  }
  // The nodes heard on this bus: one the dictionary describes and that never answered (its node 1)
  // is not on it, and reading its identity would stop the change.
  auto ids = heard_nodes(dict.nodes);
  // unique drops only neighbouring duplicates, so the sort must come first: 5, 3, 5 becomes 3, 5,
  // 5 and then 3, 5. A duplicate left in would have the same node worked on twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The fallback applies only when the dictionary lists no nodes at all. If it lists some but none
  // was heard, `ids` stays empty and bitrate_change_start answers with a failure.
  if (dict.nodes.empty()) ids = {1, 2, 3, 4};

  log_line(tr("sdo_log.lss_send_bitrate", {{"ids", fmt::format("{}", fmt::join(ids, ", "))},
                                           {"kbps", std::to_string(kbps)}, {"code", std::to_string(table_index)}}));
  shell.status_text = tr("status.lss_start", {{"nodes", joined(ids)}, {"kbps", std::to_string(kbps)}});
  lss.bitrate.emplace();
  // `ids` is moved away here, so the log line and status text that print it have to be built
  // before this call.
  auto step = lss::bitrate_change_start(*lss.bitrate, std::move(ids), table_index, kBitrateSwitchDelayMs, now());
  apply_lss_actions(step);
}

// ---- resets ----------------------------------------------------------------------------------------

void App::forget_lss_identity_reads() {
  // A procedure that ended leaves its identity reads behind: a late answer is no answer to the
  // next procedure's read of the same object.
  if (const auto it = conn.channels.find(conn.port.path); it != conn.channels.end())
    for (auto& [id, channel] : it->second.channels()) channel.door_give_up(now(), kIdentityIndex);
}

// Full reset, used before a dialog procedure starts and after any failure: the wanted bit rate
// goes as well, so a later start_lss_bitrate_change falls back to the gateway's rate.
void App::reset_lss_sessions() {
  lss.bitrate.reset();
  lss.bitrate_wanted.reset();
  reset_lss_sessions_keep_bitrate();
}

// Leaves the bit-rate record and the wanted rate as they are.
void App::reset_lss_sessions_keep_bitrate() {
  lss.node_id.reset();
  lss.global.reset();
  lss.fastscan.reset();
  forget_lss_identity_reads();
}

// ---- feeding the procedures --------------------------------------------------------------------------

void App::poll_lss_sessions() {
  // One time serves all four. Each record is tested just before its own step because applying an
  // earlier step can clear the later ones: a Failed resets every session.
  const auto t = now();
  if (lss.bitrate) apply_lss_actions(lss::bitrate_on_timeout(*lss.bitrate, t));
  if (lss.node_id) apply_lss_actions(lss::lss_set_id_on_timeout(*lss.node_id, t));
  if (lss.global) apply_lss_actions(lss::lss_global_on_timeout(*lss.global, t));
  if (lss.fastscan) apply_lss_actions(lss::fastscan_on_timeout(*lss.fastscan, t));
}

// The CAN ID is not tested here and the step functions receive only the data bytes, so picking out
// the LSS replies is up to the caller.
void App::dispatch_lss_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame) {
  const auto data = frame.data_slice();
  const auto t = now();
  if (lss.bitrate) apply_lss_actions(lss::bitrate_on_frame(*lss.bitrate, data, t));
  if (lss.node_id) apply_lss_actions(lss::lss_set_id_on_frame(*lss.node_id, data, t));
  if (lss.global) apply_lss_actions(lss::lss_global_on_frame(*lss.global, data, t));
  if (lss.fastscan) apply_lss_actions(lss::fastscan_on_frame(*lss.fastscan, data, t));
}

// Only node, sub-index, status and value are passed on, not the object index, so the caller must
// hand in answers for 0x1018 alone. A busy answer is sorted out first: it leads to a repeat of the
// read, while any other status than OK counts as a failed read.
void App::dispatch_lss_bitrate_sdo(bool busy, const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!lss.bitrate) return;
  const auto t = now();
  apply_lss_actions(busy ? lss::bitrate_on_identity_busy(*lss.bitrate, r.node, r.sub, t)
                         : lss::bitrate_on_identity(*lss.bitrate, r.node, r.sub,
                                                    r.status == canopen_gateway_sdk_codec::kSdoStatusOk, r.value, t));
}

void App::dispatch_lss_node_id_sdo(bool busy, const canopen_gateway_sdk_codec::SdoResponse& r) {
  if (!lss.node_id) return;
  const auto t = now();
  apply_lss_actions(busy ? lss::lss_set_id_on_identity_busy(*lss.node_id, r.node, r.sub, t)
                         : lss::lss_set_id_on_identity(*lss.node_id, r.node, r.sub,
                                                       r.status == canopen_gateway_sdk_codec::kSdoStatusOk, r.value, t));
}

// ---- carrying out the actions ------------------------------------------------------------------------

void App::replace_scope_after_renumbering() {
  // Capturing stops before the scope is replaced, and the new scope gets its channels from the
  // current PDO configurations. Parked scopes are not touched; each caller drops the ones that its
  // renumbering made stale.
  scope_capture.capturing = false;
  scope = scope::Scope::create();
  scope.sync_channels(dict.pdo_configs);
}

// `step` owns its actions apart from the session records, so an action may reset the record that
// produced it and the strings in the step stay valid. The chain of type tests has no final else: a
// new alternative in LssAction would compile and be ignored until it gets a branch here.
void App::apply_lss_actions(const lss::LssStep& step) {
  using A = lss::LssAction;
  for (const auto& action : step) {
    std::visit(
        [this](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, A::SendFrame>) {
            send_lss_frame(a.frame);  // the link drops it while closed; the time-out reports
          } else if constexpr (std::is_same_v<T, A::ReadIdentity>) {
            request_sdo_read(a.node, kIdentityIndex, a.sub);
          } else if constexpr (std::is_same_v<T, A::BitrateDone>) {
            // Only the record goes. bitrate_wanted stays set, unlike after a failure.
            lss.bitrate.reset();
            select_gateway_can_baud();
          } else if constexpr (std::is_same_v<T, A::NodeIdChanged>) {
            on_lss_node_id_changed(a.old_id, a.new_id, a.not_stored);
          } else if constexpr (std::is_same_v<T, A::GlobalDone>) {
            // The log is copied before the record is destroyed, and the record must be gone before
            // the method ends: otherwise the copy at the bottom would overwrite the closing lines
            // pushed here.
            if (lss.global) lss.log = lss.global->log;
            lss.global.reset();
            lss.log.push_back(tr("lss.log.global_done", {{"id", std::to_string(a.new_id)}}));
            // Node 0 addresses every node, and 0x82 is the NMT command to reset communication, on
            // which a slave takes up its new ID. The broadcast is needed because the procedure
            // does not know the old ID.
            if (connected()) send_nmt_frame(0, 0x82);
            // GlobalDone carries no old ID, so there is no single entry to erase and all parked
            // scopes are dropped.
            dict.parked_scopes.clear();
            scope_capture.parked_capturing.clear();
            replace_scope_after_renumbering();
            log_line(tr("sdo_log.lss_ok_global", {{"id", std::to_string(a.new_id)}}));
            // The change itself has worked in this case, but the new ID lasts only until
            // power-off, so the message is held on the status line and repeated in the dialog log.
            if (a.not_stored) {
              shell.status_text = tr("status.lss_global_done_not_stored", {{"id", std::to_string(a.new_id)}, {"why", *a.not_stored}});
              shell.status_held = true;
              lss.log.push_back(shell.status_text);
            } else {
              shell.status_text = tr("status.lss_global_done", {{"id", std::to_string(a.new_id)}});
            }
          } else if constexpr (std::is_same_v<T, A::FastscanDone>) {
            if (lss.fastscan) lss.log = lss.fastscan->log;
            lss.fastscan.reset();
            dict.parked_scopes.clear();
            scope_capture.parked_capturing.clear();
            replace_scope_after_renumbering();
            std::vector<std::uint8_t> ids;
            // Keeps the order of numbering. Two slaves numbered from 10 give the count 2 and
            // "10,11"; if none was found, the count is 0 and the list is empty.
            for (const auto& [id, identity] : a.assigned) ids.push_back(id);
            const auto n = std::to_string(ids.size());
            lss.log.push_back(tr("lss.log.fastscan_renumbered", {{"n", n}, {"ids", joined(ids)}}));
            shell.status_text = tr("status.lss_fastscan_done", {{"count", n}, {"ids", joined(ids)}});
            log_line(tr("sdo_log.lss_ok_fastscan", {{"n", n}, {"ids", joined(ids)}}));
          } else if constexpr (std::is_same_v<T, A::Failed>) {
            if (lss.node_id) lss.log = lss.node_id->log;
            if (lss.fastscan) lss.log = lss.fastscan->log;
            if (lss.global) lss.log = lss.global->log;
            // Only a bit-rate change leaves the gateway and the bus at the old rate.
            const bool bitrate = lss.bitrate.has_value();
            // Has to follow the log copies and the `bitrate` flag, since both read records that
            // are cleared here.
            reset_lss_sessions();
            shell.status_text = tr(bitrate ? "status.lss_abort" : "status.lss_failed", {{"msg", a.text}});
            shell.status_held = true;  // the poll's answers that follow do not hide it
            log_line(tr("sdo_log.lss_aborted", {{"text", a.text}}));
          }
        },
        action.v);
  }
  // While a procedure with a log runs, the dialog shows that log.
  if (lss.node_id) lss.log = lss.node_id->log;
  // A procedure that ended in this step has already been reset, so its last lines in `lss.log` are
  // kept.
  if (lss.global) lss.log = lss.global->log;
  if (lss.fastscan) lss.log = lss.fastscan->log;
}

void App::on_lss_node_id_changed(std::uint8_t old_id, std::uint8_t new_id,
                                 const std::optional<std::string>& not_stored) {
  if (lss.node_id) lss.log = lss.node_id->log;
  lss.log.push_back(tr("lss.log.change_done", {{"old", std::to_string(old_id)}, {"new", std::to_string(new_id)}}));
  lss.node_id.reset();
  // Addressed to the old ID, because the node answers under it until this reset of its
  // communication makes the new one effective.
  if (connected()) send_nmt_frame(old_id, 0x82);
  if (auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [&](const data::NodeInfo& n) { return n.node_id == old_id; });
      it != dict.nodes.end()) {
    // The entry is changed in place and keeps its position in the list. Unknown, not Offline,
    // makes heard_nodes count the new ID at once, so it is refused as a target for another node.
    it->node_id = new_id;
    it->state = data::NodeState::Unknown;
    it->name = tr("toolbar.target_node", {{"id", std::to_string(new_id)}});
  }
  dict.target = NodeTarget::online(new_id);
  // What was learnt under the old ID belongs to no node any more.
  dict.node_models.erase(old_id);
  // Only the old ID's entries go; what is parked for other nodes remains valid, unlike after a
  // Global change or Fastscan.
  dict.parked_states.erase(old_id);
  dict.parked_scopes.erase(old_id);
  scope_capture.parked_capturing.erase(old_id);
  probe.identity_reads.erase(old_id);
  // Any node probe still held is dropped before one is started for the new ID.
  probe.node_probe.reset();
  start_node_probe(new_id);
  replace_scope_after_renumbering();
  log_line(tr("sdo_log.lss_ok_changed", {{"old", std::to_string(old_id)}, {"new", std::to_string(new_id)}}));
  // `not_stored` refers to the action and not to the record reset above, so it can still be read
  // here.
  if (!not_stored) {
    shell.status_text = tr("status.lss_changed", {{"old", std::to_string(old_id)}, {"new", std::to_string(new_id)}});
    return;
  }
  shell.status_text = tr("status.lss_changed_not_stored",
                   {{"old", std::to_string(old_id)}, {"new", std::to_string(new_id)}, {"why", *not_stored}});
  shell.status_held = true;
  lss.log.push_back(shell.status_text);
}
