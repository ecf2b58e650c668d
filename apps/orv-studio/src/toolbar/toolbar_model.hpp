#pragma once
// What the toolbar shows, worked out from the state without Qt: the pick-list options, which one
// is selected, the target's label and which NMT buttons light up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "data/od.hpp"
#include "message.hpp"

/// The toolbar's node option; also the payload of Message::SelectNode.
using NodeChoice = NodeTarget;

/// An index 0..4 into kBitrates.
struct BitrateChoice {
  std::uint8_t index = 4;
  bool operator==(const BitrateChoice&) const = default;
};
inline constexpr std::array<std::uint32_t, 5> kBitrates{125000, 250000, 500000, 800000, 1000000};

/// The device pick list's entry: the close-device entry (no port) or a port name.
using PortChoice = std::optional<std::string>;

namespace toolbar {

/// "None", "💡 #5" or "#5" in the current language.
std::string target_label(NodeChoice c);
/// "125K" .. "1000K".
std::string bitrate_text(BitrateChoice c);
/// 125000 -> 0 ... 800000 -> 3; any other rate -> 4 (1000K).
BitrateChoice bitrate_choice(std::uint32_t bitrate);
/// The five options from the highest rate down.
std::array<BitrateChoice, 5> bitrate_options();

/// Close device first, then the ports in list order.
std::vector<PortChoice> port_options(const std::vector<std::string>& ports);
/// What the device pick list shows: the port while connected, none (placeholder) while the port
/// name is empty, else the close-device entry.
std::optional<PortChoice> selected_port(bool connected, const std::string& port_name);

/// None, then the online ids 1..127 (sorted, once each), then every other id 1..127 as a plain node.
std::vector<NodeChoice> node_options(const std::vector<data::NodeInfo>& nodes);
/// The target, marked online when a known entry with its id is not Offline.
NodeChoice target_choice(NodeTarget target, const std::vector<data::NodeInfo>& nodes);
/// The state of the first known entry with the target's id; none without a target or entry.
std::optional<data::NodeState> target_state(NodeTarget target, const std::vector<data::NodeInfo>& nodes);

/// One NMT button: its glyph, tooltip and the state that lights it.
struct NmtButtonSpec {
  NmtCommand command;
  char32_t glyph;
  const char* tooltip;
  std::optional<data::NodeState> lit_by;  ///< none: never lit
};
/// Start, Stop, Pre-Op, Reset Comm, Reset Node (indices 0..4).
const std::array<NmtButtonSpec, 5>& nmt_buttons();
/// Whether button `i` is lit: NMT enabled and the target's state is the button's.
bool nmt_active(std::size_t i, bool nmt_enabled, std::optional<data::NodeState> state);

}  // namespace toolbar
