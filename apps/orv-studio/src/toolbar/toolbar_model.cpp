/*
 * Turns connection and node state into the rows, labels and lit flags that the toolbar shows. The
 * functions keep nothing between calls, so equal input gives equal output. The view matches a
 * selected value to its row by equality, so a function that names the selection must form its
 * value just as the one that builds the list does.
 */
#include "toolbar/toolbar_model.hpp"

#include <algorithm>

#include "orv_common/i18n.hpp"

namespace toolbar {

std::string target_label(NodeChoice c) {
  switch (c.kind) {
    case NodeChoice::Kind::None: return tr("toolbar.target_none");
    case NodeChoice::Kind::OnlineNode: return tr("toolbar.target_online", {{"id", std::to_string(c.node)}});
    case NodeChoice::Kind::Node: break;
  }
  return tr("toolbar.target_node", {{"id", std::to_string(c.node)}});
}

// An index above 4 reads the last rate, so {7} gives "1000K" and never reads past the table.
std::string bitrate_text(BitrateChoice c) { return std::to_string(kBitrates[c.index < 5 ? c.index : 4] / 1000) + "K"; }

BitrateChoice bitrate_choice(std::uint32_t bitrate) {
  for (std::uint8_t i = 0; i < 4; ++i)
    if (kBitrates[i] == bitrate) return {i};
  return {4};
}

std::array<BitrateChoice, 5> bitrate_options() { return {{{4}, {3}, {2}, {1}, {0}}}; }

std::vector<PortChoice> port_options(const std::vector<std::string>& ports) {
  std::vector<PortChoice> out{std::nullopt};
  for (const auto& p : ports) out.emplace_back(p);
  return out;
}

std::optional<PortChoice> selected_port(bool connected, const std::string& port_name) {
  if (connected) return PortChoice(port_name);
  if (port_name.empty()) return std::nullopt;
  // An outer value holding an empty inner one: the close-device entry is selected. The bare
  // nullopt above means that no entry is.
  return PortChoice(std::nullopt);
}

namespace {
bool online(const data::NodeInfo& n) { return n.state != data::NodeState::Offline; }
}  // namespace

std::vector<NodeChoice> node_options(const std::vector<data::NodeInfo>& nodes) {
  // Indexed by node id, with slot 0 unused. Repeated entries fall together, and ids outside 1..127
  // are dropped before they can index it. With only node 5 online the result is None, online 5,
  // then 1..4 and 6..127: 128 entries, whatever the input.
  std::array<bool, 128> is_online{};
  for (const auto& n : nodes)
    if (online(n) && n.node_id >= 1 && n.node_id <= 127) is_online[n.node_id] = true;
  std::vector<NodeChoice> out{NodeChoice::none()};
  for (std::uint8_t id = 1; id <= 127; ++id)
    if (is_online[id]) out.push_back(NodeChoice::online(id));
  for (std::uint8_t id = 1; id <= 127; ++id)
    if (!is_online[id]) out.push_back(NodeChoice::known(id));
  return out;
}

NodeChoice target_choice(NodeTarget target, const std::vector<data::NodeInfo>& nodes) {
  const auto id = target.node_id();
  if (!id) return NodeChoice::none();
  // One entry that is not Offline is enough, as in node_options, so for ids 1..127 the result
  // equals an entry of that list.
  const bool on = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.node_id == *id && online(n); });
  return on ? NodeChoice::online(*id) : NodeChoice::known(*id);
}

std::optional<data::NodeState> target_state(NodeTarget target, const std::vector<data::NodeInfo>& nodes) {
  const auto id = target.node_id();
  if (!id) return std::nullopt;
  for (const auto& n : nodes)
    if (n.node_id == *id) return n.state;
  return std::nullopt;
}

const std::array<NmtButtonSpec, 5>& nmt_buttons() {
  using S = data::NodeState;
  static const std::array<NmtButtonSpec, 5> kButtons{{
      {NmtCommand::Start, 0xF04B, "Start", S::Operational},
      {NmtCommand::Stop, 0xF04D, "Stop", S::Stopped},
      {NmtCommand::EnterPreOp, 0xF04C, "Pre-Op", S::PreOperational},
      {NmtCommand::ResetComm, 0xF021, "Reset Comm", std::nullopt},
      {NmtCommand::ResetNode, 0xF2F9, "Reset Node", std::nullopt},
  }};
  return kButtons;
}

bool nmt_active(std::size_t i, bool nmt_enabled, std::optional<data::NodeState> state) {
  // The range check must come before `i` indexes the button table.
  if (!nmt_enabled || i >= 5 || !state) return false;
  const auto& lit = nmt_buttons()[i].lit_by;
  return lit && *lit == *state;
}

}  // namespace toolbar
