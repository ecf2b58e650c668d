// The per-node layer of the dictionary model: the node list and the hooks for a node that showed
// life and a target that became unreachable.

#include <algorithm>

#include "app.hpp"
#include "orv_common/i18n.hpp"

void App::on_node_seen(std::uint8_t node) {
  if (node == 0) return;
  auto it = std::find_if(nodes.begin(), nodes.end(), [node](const data::NodeInfo& n) { return n.node_id == node; });
  if (it != nodes.end()) {
    it->state = data::NodeState::Unknown;
    it->last_emcy = 0;
    od_poll_needed = true;
    od_poll_failures = 0;
    start_node_probe(node);
    return;
  }
  data::NodeInfo info;
  info.name = tr("toolbar.target_node", {{"id", std::to_string(node)}});
  info.node_id = node;
  nodes.push_back(std::move(info));
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const data::NodeInfo& a, const data::NodeInfo& b) { return a.node_id < b.node_id; });
  start_node_probe(node);
  log_line(tr("sdo_log.heartbeat_found", {{"id", std::to_string(node)}}));
}

void App::on_node_unreachable(std::uint8_t node) {
  // TODO(block programs): also when the running program holds set-points or a stream for `node`.
  if (target.node_id() != node) return;
  if (scope_capturing) {
    scope_capturing = false;
    scope.running = false;  // the scope module also freezes the traces
    status_text = tr("status.scope_stopped", {{"who", tr("status.node", {{"id", std::to_string(node)}})}});
  }
  // TODO(block programs): abort a running program with the reason "目标节点不可通信"; else, while
  // the engine streams, tell it to stop at once (TODO(graph-engine)).
}

// The node model rebuilds the PDO page's choice lists from the working lists.
void App::rebuild_od_view() {}
