/*
 * Checks the functions between the widgets and the application: one group turns a widget's value
 * into a message, the other works out the toolbar's choices, labels and lit buttons. Both are
 * tested on plain values, with no window or device. For a node, the target and the node list
 * together give a choice, from which the label is made, and a state, which decides the lit NMT
 * button.
 */
#include "view_mappings.hpp"

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

namespace {

using data::NodeInfo;
using data::NodeState;

// Sets only the two fields these tests vary; the rest stays as NodeInfo initialises it.
NodeInfo node_info(std::uint8_t id, NodeState state) {
  NodeInfo n;
  n.node_id = id;
  n.state = state;
  return n;
}

TEST(ViewMappings, WidgetValuesBecomeTheirMessages) {
  // Only a missing device disconnects; an empty name is still a Connect. Bitrates arrive as an
  // index (0 is 125000, 4 is 1000000), and the sync period is multiplied by 1000, so 10 becomes
  // 10000. 4294967295 is the largest 32-bit unsigned value and must reach the text without turning
  // negative.
  const std::pair<Message, Message> cases[] = {
      {mapping::device_chosen(std::nullopt), Message::Disconnect{}},
      {mapping::device_chosen(std::string("/dev/ttyACM0")), Message::Connect{"/dev/ttyACM0"}},
      {mapping::device_chosen(std::string()), Message::Connect{""}},
      {mapping::bitrate_chosen({0}), Message::CanBitrateSelected{125000}},
      {mapping::bitrate_chosen({3}), Message::CanBitrateSelected{800000}},
      {mapping::bitrate_chosen({4}), Message::CanBitrateSelected{1000000}},
      {mapping::sync_period_chosen(10), Message::SyncPeriodChanged{10000}},
      {mapping::sync_period_chosen(1), Message::SyncPeriodChanged{1000}},
      {mapping::language_chosen(orv_common::UiLocale::ZhCn), Message::ToggleLanguage{true}},
      {mapping::language_chosen(orv_common::UiLocale::En), Message::ToggleLanguage{false}},
      {mapping::nmt_pressed(1), Message::SendNmt{NmtCommand::Stop}},
      {mapping::nmt_pressed(4), Message::SendNmt{NmtCommand::ResetNode}},
      {mapping::pdo_number_edited(0), Message::PdoPage{PdoPageMessage::EditText{"0"}}},
      {mapping::pdo_number_edited(4294967295u), Message::PdoPage{PdoPageMessage::EditText{"4294967295"}}},
      {mapping::pdo_mapping_replaced(1, 2, 30), Message::PdoPage{PdoPageMessage::MapReplace{1, 2, 30}}},
      {mapping::drive_tab_chosen(DrivePage::Calib), Message::SelectDrivePage{DrivePage::Calib}},
      {mapping::mode_toggled(true, 2, data::OperationMode::PP),
       Message::ModeCommand{ModeButton{true, 2, data::OperationMode::PP}}},
  };
  // The index tells which message type failed, but rows of the same type share it.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << "variant " << want.index();
}

TEST(ToolbarModel, PortAndBitrateChoices) {
  EXPECT_EQ(toolbar::port_options({}), std::vector<PortChoice>{std::nullopt}) << "only close-device";
  EXPECT_EQ(toolbar::port_options({"a", "b"}), (std::vector<PortChoice>{std::nullopt, "a", "b"}));
  // The result is an optional inside an optional: an empty outer one means no selection, while a
  // filled outer one with an empty inner one selects the close-device entry.
  EXPECT_EQ(toolbar::selected_port(true, "/dev/x"), std::optional<PortChoice>("/dev/x"));
  EXPECT_EQ(toolbar::selected_port(false, ""), std::nullopt) << "placeholder";
  EXPECT_EQ(toolbar::selected_port(false, "/dev/x"), std::optional<PortChoice>(PortChoice{})) << "connecting";

  // 100000 has no choice of its own and falls back to index 4, shown as 1000K.
  EXPECT_EQ(toolbar::bitrate_choice(100000), BitrateChoice{4});
  EXPECT_EQ(toolbar::bitrate_text(toolbar::bitrate_choice(100000)), "1000K");
  EXPECT_EQ(toolbar::bitrate_text(toolbar::bitrate_choice(800000)), "800K");
  EXPECT_EQ(toolbar::bitrate_options().front(), BitrateChoice{4}) << "highest rate first";
}

TEST(ToolbarModel, NodeOptionsListOnlineNodesOnceThenEveryOtherId) {
  // The input mixes the awkward cases: ids out of order, 9 listed twice, 3 offline, and 0 and 200
  // outside the range 1 to 127.
  const std::vector<NodeInfo> nodes{node_info(9, NodeState::Operational),
                                    node_info(3, NodeState::Offline),
                                    node_info(0, NodeState::Unknown),
                                    node_info(200, NodeState::Unknown),
                                    node_info(5, NodeState::PreOperational),
                                    node_info(9, NodeState::Stopped)};
  const auto opts = toolbar::node_options(nodes);
  // One "none" entry plus ids 1 to 127: 5 and 9 come first as online nodes in ascending order,
  // then the other 125 as plain ones.
  ASSERT_EQ(opts.size(), 1u + 127u);
  EXPECT_EQ(opts[0], NodeChoice::none());
  EXPECT_EQ(opts[1], NodeChoice::online(5));
  EXPECT_EQ(opts[2], NodeChoice::online(9));
  EXPECT_EQ(opts[3], NodeChoice::known(1));
  EXPECT_NE(std::find(opts.begin(), opts.end(), NodeChoice::known(3)), opts.end()) << "offline is a plain choice";
  EXPECT_EQ(std::find(opts.begin(), opts.end(), NodeChoice::known(9)), opts.end());
  // Id 0 may appear only as the "none" entry, even though the input holds a node 0.
  EXPECT_EQ(std::count_if(opts.begin(), opts.end(), [](auto c) { return c.node == 0 && !c.is_none(); }), 0);
}

TEST(ToolbarModel, TargetMissingFromTheListIsAPlainNodeWithNoButtonLit) {
  i18n::set_locale("en");
  const std::vector<NodeInfo> nodes{node_info(2, NodeState::Operational)};
  // Node 7 is not in the list, yet the target keeps its number as a label, without the bulb that
  // online node 2 gets.
  const auto missing = NodeTarget::known(7);
  EXPECT_EQ(toolbar::target_label(toolbar::target_choice(missing, nodes)), "#7");
  EXPECT_EQ(toolbar::target_label(toolbar::target_choice(NodeTarget::known(2), nodes)), "💡 #2");
  EXPECT_EQ(toolbar::target_label(NodeChoice::none()), "None");
  const auto state = toolbar::target_state(missing, nodes);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(toolbar::nmt_active(i, true, state));
  const auto op = toolbar::target_state(NodeTarget::known(2), nodes);
  EXPECT_TRUE(toolbar::nmt_active(0, true, op));
  EXPECT_FALSE(toolbar::nmt_active(0, false, op)) << "nothing lit while NMT is disabled";
  EXPECT_FALSE(toolbar::nmt_active(3, true, op));
}

}  // namespace
