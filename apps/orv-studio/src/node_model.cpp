// The per-node layer of the dictionary model: the node list and the hooks for a node that showed
// life and a target that became unreachable.

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "eds/model.hpp"
#include "eds/reader.hpp"
#include "parse_u32_auto.hpp"
#include "orv_common/i18n.hpp"

// Id 0 is ignored: in CANopen it addresses all nodes and belongs to none. A node already listed
// loses its recorded state and last emergency code, since both may predate this sign of life, and
// the dictionary poll is asked to start again. A new node is added under a generated name. Either
// way the node is handed to the probe.
void App::on_node_seen(std::uint8_t node) {
  if (node == 0) return;
  auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  if (it != dict.nodes.end()) {
    it->state = data::NodeState::Unknown;
    it->last_emcy = 0;
    sidebar.od_poll_needed = true;
    sidebar.od_poll_failures = 0;
    probe_if_needed(node);
    return;
  }
  data::NodeInfo info;
  info.name = tr("toolbar.target_node", {{"id", std::to_string(node)}});
  info.node_id = node;
  dict.nodes.push_back(std::move(info));
  // The list is kept in ascending node id, so a new node 3 goes between 2 and 5.
  std::stable_sort(dict.nodes.begin(), dict.nodes.end(),
                   [](const data::NodeInfo& a, const data::NodeInfo& b) { return a.node_id < b.node_id; });
  probe_if_needed(node);
  log_line(tr("sdo_log.heartbeat_found", {{"id", std::to_string(node)}}));
}

// Acts only when the lost node is the target or one that a set-point or stream entry still names;
// any other node is ignored.
void App::on_node_unreachable(std::uint8_t node) {
  // With no target, node_id() is an empty optional, which equals no node number, so is_target is
  // false.
  const bool is_target = dict.target.node_id() == node;
  const bool program_holds = bridge.setpoints.contains(node) || bridge.pending_streams.contains(node) ||
                             bridge.streaming_nodes.contains(node) || bridge.active_streams.contains(node);
  if (!is_target && !program_holds) return;
  if (is_target && scope_capture.capturing) {
    // The capture flag and the scope's own running state are two records of the same thing and
    // have to change together.
    scope_capture.capturing = false;
    scope.set_running(false);
    shell.status_text = tr("status.scope_stopped", {{"who", tr("status.node", {{"id", std::to_string(node)}})}});
  }
  // A scratch run is aborted for any node that passed the check above, target or not, while the
  // engine stops only when the target is lost. The two are alternatives: with a scratch run
  // active, stop_engine is not called from here.
  if (scratch.running())
    abort_scratch_run(tr("scratch.abort.target_unreachable"));
  else if (sync.engine_streaming && is_target)
    stop_engine(false);
  // Out of Operational the drive takes no RPDO, so nothing the panel sends stops it any more.
  if (is_target) halt_driven_drive(node, tr("scratch.abort.target_unreachable"));
}

// The PDO page rebuilds its mapping editor's choice lists from the working lists.
void App::rebuild_od_view() {}

std::string App::target_label(NodeTarget t) {
  switch (t.kind) {
    case NodeTarget::Kind::None: return tr("toolbar.target_none");
    case NodeTarget::Kind::OnlineNode: return tr("toolbar.target_online", {{"id", std::to_string(t.node)}});
    case NodeTarget::Kind::Node: break;
  }
  return tr("toolbar.target_node", {{"id", std::to_string(t.node)}});
}

// Builds everything the studio holds for one node from a parsed description. RPDOs come first and
// TPDOs after them, and that order matters because other methods pair PDO lists by position. The
// description itself is copied into shared ownership, so model_for can later rebuild the model for
// another node id without reading the file again.
NodeModel App::node_model_from(const eds::EdsFile& eds, std::string name, std::uint8_t node) {
  NodeModel m;
  m.eds_name = std::move(name);
  m.od_entries = eds::od_entries(eds, node);
  m.pdo_configs = eds::eds_default_rpdos(eds, node);
  auto tpdos = eds::eds_default_tpdos(eds, node);
  m.pdo_configs.insert(m.pdo_configs.end(), tpdos.begin(), tpdos.end());
  m.supported_modes = eds::eds_supported_modes(eds);
  m.node_id = node;
  m.eds = std::make_shared<const eds::EdsFile>(eds);
  return m;
}

// Looks for a model in order of preference: one loaded for this very node, the default model if it
// was built for this id, the default description worked out anew for this id, and last the sample.
// The caller gets its own copy, so changing it leaves the stored models alone.
NodeModel App::model_for(std::uint8_t node) const {
  if (const auto it = dict.node_models.find(node); it != dict.node_models.end()) return it->second;
  if (dict.default_model.node_id == node) return dict.default_model;
  // Built for another node, the default model's COB-IDs and `$NODEID` values would be that node's.
  if (dict.default_model.eds) return node_model_from(*dict.default_model.eds, dict.default_model.eds_name, node);
  // The built-in sample: its predefined COB-IDs move to this node.
  NodeModel m = dict.default_model;
  for (auto& p : m.pdo_configs) {
    // TPDO 2 has the base 0x180 + 0x100 = 0x280. If the sample was made for node 1, its COB-ID
    // 0x281 becomes 0x285 for node 5. A COB-ID that does not equal base plus the sample's node id
    // was set on purpose and stays as it is.
    const std::uint32_t base = (p.kind == data::PdoKind::TPDO ? 0x180u : 0x200u) + (p.number - 1u) * 0x100u;
    if (p.cob_id == base + dict.default_model.node_id) p.cob_id = base + node;
  }
  m.node_id = node;
  return m;
}

// Reads the default of object 0x6060, the CiA 402 mode of operation. A missing object and a
// default that does not parse both give NONE.
data::OperationMode App::default_mode_from_eds(const std::vector<data::OdEntry>& entries) {
  const auto* e = data::find_entry(entries, 0x6060, 0);
  if (!e) return data::OperationMode::NONE;
  const auto n = parse_u32_auto(e->default_value);
  return n ? data::OperationMode::from_number(*n) : data::OperationMode(data::OperationMode::NONE);
}

// A node's parked data lies in three maps under the same id; they are erased together so that no
// scope or capture flag outlives the values it belongs to.
void App::drop_parked(std::uint8_t node) {
  dict.parked_states.erase(node);
  dict.parked_scopes.erase(node);
  scope_capture.parked_capturing.erase(node);
}

// Drops selections, open edits and unsent drafts, which refer to positions in lists that are about
// to change or just did. A caller that wants to keep drafts has to put them back after this call.
void App::clear_editors() {
  sidebar.editor_texts.clear();
  sidebar.editor_focus_request.reset();
  sidebar.editor_active.reset();
  sidebar.editor_followup_request.reset();
  pdo_table.selected.reset();
  pdo_table.hovered.reset();
  rebuild_od_view();
  pdo_table.edit_cell.reset();
  pdo_table.edit_text.clear();
  pdo_table.drafts.clear();
}

// Loads only the defaults, name and modes of the new node; the working lists still hold the old
// node's values afterwards. switch_node relies on that: it parks those lists first and then fills
// them from these defaults.
void App::reset_node_view(bool has_target, std::uint8_t node) {
  if (!has_target) return;
  const NodeModel m = model_for(node);
  dict.od_defaults = m.od_entries;
  dict.pdo_defaults = m.pdo_configs;
  dict.eds_name = m.eds_name;
  dict.supported_modes = m.supported_modes;
}

void App::reset_node_to_defaults() {
  // Values are paired by position up to the shorter list, so a length difference leaves the
  // surplus entries untouched.
  for (std::size_t i = 0; i < std::min(dict.od_entries.size(), dict.od_defaults.size()); ++i)
    dict.od_entries[i].default_value = dict.od_defaults[i].default_value;
  for (std::size_t i = 0; i < std::min(dict.pdo_configs.size(), dict.pdo_defaults.size()); ++i) dict.pdo_configs[i] = dict.pdo_defaults[i];
  drive_panel.selected_mode = default_mode_from_eds(dict.od_defaults);
  drive_panel.mode_picker_dirty = false;
  drive_panel.mode_confirm_deadline.reset();
  dict.supported_modes.reset();
}

// Parks the old node's state, drops its pending traffic, then restores the new node's parked state
// or falls back to defaults. reset_node_view must have run before, so dict already carries the new
// node's name and modes; that is why the old ones arrive as arguments.
void App::switch_node(bool had_old, std::uint8_t old, NodeTarget new_target, const std::string& old_name,
                      std::optional<std::uint32_t> old_modes) {
  if (had_old) {
    ParkedNodeState p;
    p.eds_name = old_name;
    // The parked list decodes the node's frames meanwhile: the drive's, with the drafts beside it.
    p.pdo_configs = dict.pdo_configs;
    p.pdo_edits = pdo_table.drafts;
    p.values.reserve(dict.od_entries.size());
    // Only the values are parked, without index or subindex, so they can be put back only into a
    // dictionary with the same row order.
    for (const auto& e : dict.od_entries) p.values.push_back(e.default_value);
    p.supported_modes = old_modes;
    p.mode_picker_dirty = drive_panel.mode_picker_dirty;
    p.selected_mode = drive_panel.selected_mode;
    dict.parked_states[old] = std::move(p);
  }
  // From here on, reads, writes, polls and retries started for the old node are forgotten, so none
  // of them carries on against the new node's rows.
  sdo_book.auto_poll_read.reset();
  sdo_book.upload.reset();
  sidebar.od_poll_failures = 0;
  // The list keeps its offset and viewport (the poll reads what it shows); the mode rows start over.
  sidebar.mode_params_scroll = {};
  sidebar.od_poll_needed = true;
  pdo_bus.read_watch = {};
  sidebar.od_poll_mode = kNoPollMode;
  pdo_bus.write_queue.reset();
  pdo_bus.mapping_counts.clear();
  pdo_bus.auto_sync_queue.reset();
  pdo_bus.auto_sync_deferred.reset();
  if (had_old) probe.identity_reads.erase(old);
  probe.node_probe.reset();
  drive_panel.mode_confirm_deadline.reset();
  calib_bus.poll = {};
  probe.calib_support_poll = {};
  sdo_book.od_read.reset();
  sdo_book.od_writes_waiting.clear();  // rows are positions in the dictionary being replaced
  drive_panel.mode_write.reset();
  sdo_book.retry = {};

  // The defaults go in first, and parked values are laid over them below; rows beyond the parked
  // count therefore keep their defaults.
  dict.od_entries = dict.od_defaults;
  dict.pdo_configs = dict.pdo_defaults;
  const auto n = new_target.node_id();
  bool restored = false;
  if (n)
    if (auto it = dict.parked_states.find(*n); it != dict.parked_states.end()) {
      // The description's name stands for the row order of the parked values. If the node now uses
      // another description, the positions no longer match, so the parked state is logged as stale
      // and erased.
      if (it->second.eds_name != dict.eds_name) {
        log_line(tr("sdo_log.node_state_stale",
                    {{"id", std::to_string(*n)}, {"old", it->second.eds_name}, {"name", dict.eds_name}}));
        dict.parked_states.erase(it);
      } else {
        const auto& p = it->second;
        dict.pdo_configs = p.pdo_configs;
        for (std::size_t i = 0; i < std::min(dict.od_entries.size(), p.values.size()); ++i)
          dict.od_entries[i].default_value = p.values[i];
        drive_panel.selected_mode = p.selected_mode;
        drive_panel.mode_picker_dirty = p.mode_picker_dirty;
        dict.supported_modes = p.supported_modes;
        restored = true;
      }
    }
  if (!restored) reset_node_to_defaults();
  clear_editors();
  if (restored) {
    // Has to follow clear_editors, which empties the drafts. The lookup cannot fail: restored is
    // set only when the entry was found, and only the stale path erases it.
    pdo_table.drafts = dict.parked_states.at(*n).pdo_edits;
    pdo::settle_drafts(pdo_table, dict.pdo_configs);
  }
  pdo_table.widget_requests = {};

  // The flag is parked before it is cleared, and the new node's flag is taken out of the map, so a
  // node's capture state is either live or parked, not both.
  if (had_old) scope_capture.parked_capturing[old] = scope_capture.capturing;
  scope_capture.capturing = false;
  if (n)
    if (auto it = scope_capture.parked_capturing.find(*n); it != scope_capture.parked_capturing.end()) {
      scope_capture.capturing = it->second;
      scope_capture.parked_capturing.erase(it);
    }
  // The live scope is moved out and a fresh one takes its place, so a node without a parked scope
  // starts empty. Without an old node the scope taken out is simply dropped.
  auto taken = std::exchange(scope, scope::Scope::create());
  if (had_old) dict.parked_scopes[old] = std::move(taken);
  if (n)
    if (auto it = dict.parked_scopes.find(*n); it != dict.parked_scopes.end()) {
      scope = std::move(it->second);
      dict.parked_scopes.erase(it);
    }
  scope.sync_channels(dict.pdo_configs);
  // A fresh or unparked scope may disagree with the capture flag; the flag decides, and
  // set_running is called only on a difference.
  if (scope.running != scope_capture.capturing) scope.set_running(scope_capture.capturing);

  apply_sync_period();
  log_line(tr("sdo_log.node_switched", {{"label", target_label(new_target)},
                                        {"action", tr(restored ? "sdo_log.node_restored" : "sdo_log.node_reset")}}));
}

// Replaces both the defaults and the working lists of the target. The parked state goes too,
// because its values are positions in the former dictionary.
void App::apply_eds_defaults(std::uint8_t node, const NodeModel& model) {
  dict.od_defaults = model.od_entries;
  dict.pdo_defaults = model.pdo_configs;
  dict.eds_name = model.eds_name;
  dict.supported_modes = model.supported_modes;
  dict.od_entries = model.od_entries;
  dict.pdo_configs = model.pdo_configs;
  drive_panel.selected_mode = default_mode_from_eds(model.od_entries);
  drive_panel.mode_picker_dirty = false;
  drive_panel.mode_confirm_deadline.reset();
  dict.parked_states.erase(node);
  clear_editors();
  // A description changes no value the device confirmed: the PDOs read from it or written to it stay.
  keep_device_pdos(node);
  scope.sync_channels(dict.pdo_configs);  // the new model's TPDOs, without waiting for the tick
  sidebar.od_polled.erase(node);
  keep_device_values(node);
  sidebar.od_poll_needed = true;
  sidebar.od_poll_mode = kNoPollMode;
  apply_sync_period();
}

// Matches by communication index, not position, because a new description may list its PDOs in
// another order or leave some out. Records the device has not confirmed are skipped, and a
// confirmed PDO the description lacks is appended.
void App::keep_device_pdos(std::uint8_t node) {
  const auto* image = device_image_of(node);
  if (!image) return;
  for (const auto& [comm, record] : image->pdos()) {
    if (!record.confirmed()) continue;
    const auto row = std::find_if(dict.pdo_configs.begin(), dict.pdo_configs.end(),
                                  [&](const data::PdoConfig& p) { return p.comm_index == comm; });
    if (row != dict.pdo_configs.end()) *row = record.config;
    else dict.pdo_configs.push_back(record.config);
  }
}

// With a target, the file describes that node alone. Without one it becomes the default model and
// all per-node models and parked data are discarded. A failed parse returns before the dictionary
// is touched.
void App::load_eds_file(const std::filesystem::path& path) {
  auto parsed = eds::parse_eds(path);
  // A file without one object (empty, an XML description, any other text) would empty the working
  // dictionary: refused like an unreadable one.
  if (parsed && !eds::has_objects(*parsed))
    parsed = std::unexpected(orv_common::Error(tr("eds.err.no_objects")));
  if (!parsed) {
    const auto text = tr("sdo_log.eds_failed", {{"err", parsed.error().to_string()}});
    shell.status_text = text;
    shell.status_held = true;  // the poll's answers that follow do not hide it
    log_line(text);
    return;
  }
  const std::string name = path.has_filename() ? path.filename().string() : path.string();
  if (const auto t = dict.target.node_id()) {
    auto model = node_model_from(*parsed, name, *t);
    apply_eds_defaults(*t, model);
    // The model is moved into the map only after apply_eds_defaults has copied from it.
    dict.node_models[*t] = std::move(model);
  } else {
    auto [list, model] = build_node_model(*parsed, name);
    dict.supported_modes = model.supported_modes;
    dict.eds_name = name;
    // The file's device record says nothing of the bus: a node is online only once seen on it.
    for (auto& n : list) {
      const auto was = std::find_if(dict.nodes.begin(), dict.nodes.end(),
                                    [&](const data::NodeInfo& o) { return o.node_id == n.node_id; });
      n.state = was != dict.nodes.end() ? was->state : data::NodeState::Offline;
    }
    // Nodes heard on the bus stay listed, whatever the file describes.
    for (const auto& o : dict.nodes)
      if (std::none_of(list.begin(), list.end(), [&](const data::NodeInfo& n) { return n.node_id == o.node_id; }))
        list.push_back(o);
    std::sort(list.begin(), list.end(), [](const data::NodeInfo& a, const data::NodeInfo& b) { return a.node_id < b.node_id; });
    dict.nodes = std::move(list);
    // Defaults and working lists each get their own copy, so later edits leave the defaults
    // intact. The move of the model further down has to come after these reads.
    dict.pdo_configs = dict.pdo_defaults = model.pdo_configs;
    pdo_bus.mapping_counts.clear();
    dict.od_entries = dict.od_defaults = model.od_entries;
    dict.default_model = std::move(model);
    dict.parked_states.clear();
    dict.parked_scopes.clear();
    scope_capture.parked_capturing.clear();
    dict.node_models.clear();
    pdo_table.selected.reset();
    pdo_table.hovered.reset();
    rebuild_od_view();
  }
  // The library is keyed by file name: loading a second file of the same name adds no entry and
  // leaves the first in place. A file with product code 0 is not added either, only reported.
  if (!dict.eds_library.find_file(name)) {
    const auto identity = eds::eds_identity(*parsed);
    if (identity.product != 0)
      dict.eds_library.entries.push_back({path, name, *parsed, identity});
    else
      err() << tr("eds.library_skip_no_product", {{"path", name}}) << "\n";
  }
  // Both branches may have replaced the dictionary, so every pending operation that refers to its
  // rows or PDOs is dropped here.
  probe.identity_reads.clear();
  probe.node_probe.reset();
  pdo_bus.read_watch.active = false;
  pdo_bus.read_watch.queue.clear();
  pdo_bus.write_queue.reset();
  pdo_bus.auto_sync_queue.reset();
  pdo_bus.auto_sync_deferred.reset();
  calib_bus.poll = {};
  sdo_book.od_read.reset();
  sdo_book.od_writes_waiting.clear();
  sdo_book.upload.reset();
  sdo_book.retry = {};
  sidebar.od_polled.clear();
  if (const auto t = dict.target.node_id()) keep_device_values(*t);
  sdo_book.auto_poll_read.reset();
  sidebar.od_poll_failures = 0;
  sidebar.mode_params_scroll = {};  // the list keeps its offset and viewport; the mode rows start over
  sidebar.od_poll_needed = true;
  sidebar.od_poll_mode = kNoPollMode;
  drive_panel.mode_confirm_deadline.reset();
  drive_panel.mode_write.reset();
  // A file read only in part is said to be so, with what was left out: never an "[OK]".
  const auto od = std::to_string(dict.od_entries.size()), pdo = std::to_string(dict.pdo_configs.size());
  const auto gaps = eds::describe_gaps(*parsed);
  // Three outcomes: a complete read, a read that left out objects without naming any gap, which
  // reports how many and the limit, and a read with named gaps. When both kinds occur, the named
  // gaps are reported.
  const auto text = !gaps ? tr("sdo_log.eds_loaded", {{"name", name}, {"od", od}, {"pdo", pdo}})
                    : parsed->gaps.empty()
                        ? tr("sdo_log.eds_loaded_partly", {{"name", name},
                                                           {"od", od},
                                                           {"pdo", pdo},
                                                           {"left", std::to_string(parsed->objects_left_out)},
                                                           {"max", std::to_string(eds::kMaxObjects)}})
                        : tr("sdo_log.eds_loaded_gaps", {{"name", name}, {"od", od}, {"pdo", pdo}, {"missing", *gaps}});
  log_line(text);
  shell.status_text = text;
  if (gaps) shell.status_held = true;
}

void App::select_target(NodeTarget new_target) {
  const auto old = dict.target;
  // Picked on the port open now (or, with none open, on the next one).
  dict.target_port = new_target.is_none() ? std::string() : conn.port.path;
  // Only ids are compared, so going from known(5) to online(5) updates the kind and the label but
  // keeps edits, scope and calibration. Going from none to none counts as the same too.
  const bool same = old.node_id() == new_target.node_id();
  if (same) {
    dict.target = new_target;
    shell.status_text = tr("status.nmt_target", {{"label", target_label(new_target)}});
  } else {
    // Both are copied before reset_node_view overwrites them with the new node's.
    const auto old_name = dict.eds_name;
    const auto old_modes = dict.supported_modes;
    dict.target = new_target;
    reset_node_view(!new_target.is_none(), new_target.node);
    switch_node(!old.is_none(), old.node, new_target, old_name, old_modes);
    calib.reset();
    calib_bus.running_since.reset();
    calib_bus.forget_leave();
    calib.supported_mask.reset();
  }
  if (const auto n = new_target.node_id()) {
    auto it = std::find_if(dict.nodes.begin(), dict.nodes.end(), [&](const data::NodeInfo& i) { return i.node_id == *n; });
    // Also a node heard only by its boot-up (heartbeat off, so reported offline): the probe's
    // heartbeat write starts its heartbeats.
    if (probe.probe_retry && probe.probe_retry->node == *n) probe.probe_retry.reset();
    // A node in Stopped is not probed: CANopen allows no SDO traffic in that state. Neither is a
    // node absent from the list.
    if (it != dict.nodes.end() && it->state != data::NodeState::Stopped) start_node_probe(*n);
  }
  if (!same) shell.status_text = tr("status.node_switched", {{"label", target_label(new_target)}});
  cancel_background_reads();
  sidebar.od_poll_failures = 0;
  sidebar.od_poll_needed = true;
  // Comes last, after the background reads were cancelled, so that the cancel does not hit the
  // sync it starts.
  if (const auto n = new_target.node_id()) start_auto_pdo_sync(*n);
}
