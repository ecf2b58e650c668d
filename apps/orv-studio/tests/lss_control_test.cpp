// The LSS control of the studio, driven through the bus-event handling with the recording link and
// the stepped clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_gateway_sdk_codec::sdo_key;

// The four words of identity object 0x1018, sub-indices 1 to 4 in this order. The values are
// distinct, so a mixed-up word can't go unnoticed in a frame.
constexpr std::uint32_t kIdentity[] = {0x1A2, 0x402, 0x10003, 0xBEEF};

// Drives the LSS procedures from the outside: slave answers go in through lss_reply and
// answer_identity, time passes through tick, and the outcome is read from the recording link, the
// logs and the status text. A procedure moves on only when an answer arrives or a poll finds its
// time has come, so the order of these calls in a test is the order of events on the bus.
class LssControlTest : public AppFixture {
 protected:
  /// A reply of an LSS slave, as the gateway's single-frame event brings it.
  void lss_reply(std::uint8_t spec, std::uint8_t code = 0) {
    // 0x7E4 is the CAN ID on which LSS slaves answer. The command specifier comes first and the
    // error code second, where 0 means accepted; the other bytes stay zero.
    app_.handle_bus_event(Event::CanFrame{{0x7E4, 8, {spec, code}}});
  }
  void answer_identity(std::uint8_t node) {
    // Must go in sub-index order, because the procedure asks for the next sub-index only after the
    // previous one is answered.
    for (std::uint8_t sub = 1; sub <= 4; ++sub) respond(node, 0x1018, sub, kIdentity[sub - 1]);
  }
  /// The first data byte of every LSS request sent so far.
  std::vector<std::uint8_t> specifiers() const {
    std::vector<std::uint8_t> out;
    for (const auto& f : link_->single_frames) out.push_back(f.data[0]);
    return out;
  }
  // Compares whole call texts, so "nmt 0 0x82" does not match a reset sent to another node.
  bool called(std::string_view call) const { return std::ranges::count(link_->calls, call) > 0; }
  void tick(std::chrono::milliseconds d) {
    // The clock has to move before the poll, since the poll is what notices that a wait is over.
    advance(d);
    app_.poll_lss_sessions();
  }
  void add_node(std::uint8_t id) {
    data::NodeInfo n;
    n.node_id = id;
    n.name = "#" + std::to_string(id);
    // Appended as is, without sorting or a check for duplicates; tests that need an order sort the
    // list themselves.
    app_.dict.nodes.push_back(n);
  }
};

TEST_F(LssControlTest, TheNodeIdInputIsCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* input;
    const char* status;  // empty: the change starts
  };
  // Surrounding blanks, including the ideographic space U+3000, and a plus sign are accepted.
  // Rejected input is quoted untrimmed, which is why " 1 2" shows two spaces after the colon. 256
  // guards against narrowing to 8 bits, which would turn it into 0.
  const Case cases[] = {
      {" +12 ", ""},
      {"\u3000+12\t", ""},
      {"12a", "Invalid node ID: 12a (1–127)"},
      {"-3", "Invalid node ID: -3 (1–127)"},
      {"0", "Invalid node ID: 0 (1–127)"},
      {"128", "Invalid node ID: 128 (1–127)"},
      {"256", "Invalid node ID: 256 (1–127)"},
      {"+", "Invalid node ID: + (1–127)"},
      {"", "Invalid node ID:  (1–127)"},
      {"12.5", "Invalid node ID: 12.5 (1–127)"},
      {"1e1", "Invalid node ID: 1e1 (1–127)"},
      {" 1 2", "Invalid node ID:  1 2 (1–127)"},
      {"0x0C", "Invalid node ID: 0x0C (1–127)"},  // the IDs are decimal texts
      {"5", "New node ID 5 equals current — no change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case gets a new application, so no status, log line or recorded call is left over from
    // the case before.
    fresh_app();
    connect_with_target(5);
    app_.lss.node_id_input = c.input;
    app_.start_lss_node_id_change();
    if (*c.status) {
      EXPECT_EQ(app_.shell.status_text, c.status);
      EXPECT_FALSE(app_.lss.node_id);
      EXPECT_TRUE(link_->calls.empty());
    } else {
      EXPECT_EQ(app_.shell.status_text, "LSS changing node ID 5 → 12…");
      ASSERT_TRUE(app_.lss.node_id);
      EXPECT_EQ(app_.lss.node_id->new_id, 12);
      // The change begins with reading the node's identity over SDO, which is needed to address
      // that one slave; no LSS frame goes out before that.
      EXPECT_EQ(link_->calls, std::vector<std::string>{"sdo_read 5 0x1018:01"});
      EXPECT_EQ(app_.lss.log, std::vector<std::string>{"LSS node ID change: 5 → 12"});
      EXPECT_EQ(log_with("[SEND] LSS"), std::vector<std::string>{"[SEND] LSS change node ID: 5 -> 12"});
    }
  }
}

TEST_F(LssControlTest, NotConnectedWinsOverABadInputAndATargetIsNeeded) {
  app_.lss.node_id_input = "12a";
  app_.start_lss_node_id_change();
  EXPECT_EQ(app_.shell.status_text, "Serial port not connected — LSS operation unavailable");
  app_.lss.global_id_input = "x";
  app_.start_lss_global_switch();
  EXPECT_EQ(app_.shell.status_text, "Serial port not connected — LSS operation unavailable");
  app_.lss.fastscan_base_input = "x";
  app_.start_lss_fastscan();
  EXPECT_EQ(app_.shell.status_text, "Serial port not connected — LSS operation unavailable");

  // Connected now, but target 0 stands for no selected node.
  connect_with_target(0);
  app_.lss.node_id_input = "12";
  app_.start_lss_node_id_change();
  EXPECT_EQ(app_.shell.status_text, "Please select a target node first");
  // Fastscan needs no target, so it gets as far as its input, which still holds the "x" set above.
  app_.start_lss_fastscan();
  EXPECT_EQ(app_.shell.status_text, "Invalid start ID: x (1–127)");
  EXPECT_TRUE(link_->calls.empty());
}

TEST_F(LssControlTest, ACompletedChangeMovesTheNodeToItsNewId) {
  connect_with_target(5);
  add_node(2);
  // Puts node 2 ahead of node 5, so the renamed node is expected at position 1.
  std::ranges::sort(app_.dict.nodes, {}, &data::NodeInfo::node_id);
  // State stored under the old ID; it must be gone afterwards, or a later node 5 would inherit it.
  app_.dict.node_models[5] = NodeModel{};
  app_.dict.parked_states[5] = ParkedNodeState{};
  app_.scope_capture.capturing = true;
  data::PdoConfig tpdo;
  tpdo.kind = data::PdoKind::TPDO;
  tpdo.enabled = true;
  tpdo.mappings.push_back({"position", 0x6064, 0, data::DataType::INTEGER32, 32});
  app_.dict.pdo_configs = {tpdo};
  app_.lss.node_id_input = "12";
  app_.start_lss_node_id_change();
  // The four identity words let the master send 0x40 to 0x43, which select the slave. Its 0x44
  // leads to the new ID (0x11), the answer to that leads to storing it (0x17), and the last answer
  // to 0x04, which returns the slave to the waiting state.
  answer_identity(5);
  lss_reply(0x44);
  lss_reply(0x11);
  lss_reply(0x17);
  EXPECT_EQ(specifiers(), (std::vector<std::uint8_t>{0x40, 0x41, 0x42, 0x43, 0x11, 0x17, 0x04}));
  // The procedure still waits 50 ms after its last frame: at 49 ms it is running, and one more
  // millisecond ends it.
  tick(49ms);
  EXPECT_TRUE(app_.lss.node_id);
  // Emptied just before the end, so that calls[0] below is the first thing done on completion.
  link_->clear();
  tick(1ms);

  EXPECT_FALSE(app_.lss.node_id);
  ASSERT_FALSE(link_->calls.empty());
  // Sent to the old ID, because a slave takes up its new ID only with the communication reset.
  EXPECT_EQ(link_->calls[0], "nmt 5 0x82");
  ASSERT_EQ(app_.dict.nodes.size(), 2u);
  EXPECT_EQ(app_.dict.nodes[0].node_id, 2);
  EXPECT_EQ(app_.dict.nodes[1].node_id, 12);  // in place: the list is not sorted again
  EXPECT_EQ(app_.dict.nodes[1].name, "#12");
  EXPECT_EQ(app_.dict.nodes[1].state, data::NodeState::Unknown);
  EXPECT_EQ(app_.dict.target, NodeTarget::online(12));
  EXPECT_FALSE(app_.dict.node_models.contains(5));
  EXPECT_FALSE(app_.dict.parked_states.contains(5));
  ASSERT_TRUE(app_.probe.node_probe);
  EXPECT_EQ(app_.probe.node_probe->node, 12);
  // The node is probed afresh under its new ID, beginning again with the identity object.
  EXPECT_TRUE(called("sdo_read 12 0x1018:01"));
  EXPECT_FALSE(app_.scope_capture.capturing);
  ASSERT_EQ(app_.scope.channels.size(), 1u) << "the new scope traces the enabled TPDO mappings";
  EXPECT_EQ(app_.scope.channels[0].index, 0x6064);
  EXPECT_EQ(app_.lss.log.back(), "Node ID change done: 5 → 12 (NMT Reset Comm sent)");
  EXPECT_EQ(app_.shell.status_text, "LSS node ID changed 5 → 12 (NMT Reset Comm sent)");
  EXPECT_EQ(log_with("[OK] LSS"), std::vector<std::string>{"[OK] LSS node ID 5 -> 12 (NMT Reset Comm sent)"});
}

TEST_F(LssControlTest, AFailureShowsTheProcedureLogAndForgetsIdentityReads) {
  connect_with_target(5);
  app_.lss.node_id_input = "12";
  app_.start_lss_node_id_change();
  EXPECT_TRUE(in_flight(5, 0x1018, 1));
  // An unrelated read to the same node. It has to survive the failure, which drops just the reads
  // the LSS procedure started.
  read_asked(5, 0x6041, 0);
  tick(300ms);
  EXPECT_FALSE(app_.lss.node_id);
  EXPECT_FALSE(in_flight(5, 0x1018, 1));
  EXPECT_TRUE(in_flight(5, 0x6041, 0));
  EXPECT_EQ(app_.lss.log.back(), "Failed: Node 5: reading 0x1018:01 timed out");
  // A node-ID change that fails is no bit-rate switch: it was said as "LSS baud pre-switch aborted".
  EXPECT_EQ(app_.shell.status_text, "LSS failed: Node 5: reading 0x1018:01 timed out");
  EXPECT_EQ(log_with("[FAIL]"), std::vector<std::string>{"[FAIL] LSS operation aborted: Node 5: reading 0x1018:01 timed out"});
}

TEST_F(LssControlTest, ABitrateChoiceWithoutNodesSwitchesNodesOneToFour) {
  connect_with_target(0);
  app_.handle_message(Message::CanBitrateSelected{250'000});
  ASSERT_TRUE(app_.lss.bitrate);
  // With neither a node list nor a target to go by, IDs 1 to 4 are assumed.
  EXPECT_EQ(app_.lss.bitrate->nodes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(app_.lss.bitrate->table_index, 3);
  EXPECT_EQ(log_with("[SEND] LSS"),
            std::vector<std::string>{"[SEND] LSS baud rate pre-switch: nodes [1, 2, 3, 4] -> 250K (CiA 305 code 3)"});
  EXPECT_EQ(app_.shell.status_text, "LSS baud pre-switch: nodes 1,2,3,4 → 250K (configure slaves first, then gateway)…");
  EXPECT_EQ(link_->calls, std::vector<std::string>{"sdo_read 1 0x1018:01"});
  EXPECT_TRUE(app_.is_bus_busy());
}

TEST_F(LssControlTest, TheGatewaySwitchesOnlyAfterEveryNodeAndTheDelay) {
  connect_with_target(0);
  for (std::uint8_t id : {5, 3, 5}) add_node(id);  // sorted, duplicates removed
  app_.handle_message(Message::CanBitrateSelected{500'000});
  ASSERT_EQ(app_.lss.bitrate->nodes, (std::vector<std::uint8_t>{3, 5}));
  // Nodes are handled one after the other: the identity of node 5 is asked for only once node 3
  // has accepted the bit rate, so the answers must come in this order.
  for (std::uint8_t node : {3, 5}) {
    answer_identity(node);
    lss_reply(0x44);
    lss_reply(0x13);
  }
  // After the last node, one frame tells the slaves to activate the new rate with a delay of 150
  // ms, low byte first.
  EXPECT_EQ(link_->single_frames.back().data, (std::array<std::uint8_t, 8>{0x15, 150, 0}));
  // 100 ms is short of the delay and 100 + 50 reaches it exactly. Writing to the gateway earlier
  // would take it off the old rate before the delay has run out.
  tick(100ms);
  EXPECT_TRUE(link_->writes.empty());
  tick(50ms);
  EXPECT_FALSE(app_.lss.bitrate);
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x2100, 0, 1, 2}}));
}

TEST_F(LssControlTest, ABitrateChangeRefusedAtTheSecondNodeLeavesTheGatewayAlone) {
  connect_with_target(0);
  add_node(1);
  add_node(2);
  app_.handle_message(Message::CanBitrateSelected{250'000});
  // Node 1 accepts in full, so the refusal arrives when the procedure is already half done.
  answer_identity(1);
  lss_reply(0x44);
  lss_reply(0x13);
  answer_identity(2);
  lss_reply(0x44);
  lss_reply(0x13, 0x01);
  EXPECT_FALSE(app_.lss.bitrate);
  EXPECT_EQ(app_.shell.status_text,
            "LSS baud pre-switch aborted: Node 2 refused the new bit rate (error 0x01) (gateway unchanged, bus stays at old rate)");
  // Far beyond the 150 ms delay, so a gateway write that was merely postponed would show up here.
  tick(1s);
  EXPECT_TRUE(link_->writes.empty());
}

TEST_F(LssControlTest, GlobalAndFastscanStartFromTheirInputs) {
  connect_with_target(0);
  app_.lss.global_id_input = " 12";
  app_.start_lss_global_switch();
  ASSERT_TRUE(app_.lss.global);
  EXPECT_EQ(app_.shell.status_text, "LSS Global Switch: broadcasting node ID → 12…");
  EXPECT_EQ(app_.lss.log, (std::vector<std::string>{"LSS Global Switch: broadcast node ID → 12", "LSS Global: every slave enters the configuration state…"}));
  // Unlike a bit-rate change, a running global switch does not mark the bus as busy.
  EXPECT_FALSE(app_.is_bus_busy());

  app_.lss.fastscan_base_input = "20";
  app_.start_lss_fastscan();
  EXPECT_FALSE(app_.lss.global);  // one procedure at a time
  ASSERT_TRUE(app_.lss.fastscan);
  EXPECT_EQ(app_.shell.status_text, "LSS Fastscan started (first ID 20)…");
  // Starting a procedure replaces the LSS log, while the application log checked below keeps the
  // lines of both.
  EXPECT_EQ(app_.lss.log, std::vector<std::string>{"LSS Fastscan started: IDs from 20, +1 per node"});
  EXPECT_EQ(log_with("[SEND] LSS"), (std::vector<std::string>{"[SEND] LSS Global Switch broadcast renumber: → 12",
                                                              "[SEND] LSS Fastscan reset and renumber: start ID 20"}));
}

TEST_F(LssControlTest, AGlobalChangeResetsEveryNodeAndTheScopes) {
  connect_with_target(5);
  // Parked under node 3, which is not the target, to show that the clean-up reaches beyond the
  // selected node.
  app_.dict.parked_scopes[3] = scope::Scope::create();
  app_.scope_capture.parked_capturing[3] = true;
  app_.lss.global_id_input = "12";
  app_.start_lss_global_switch();
  // Slaves do not answer the global switch to the configuration state, so only time moves the
  // procedure on; the answers below would come too early without this wait.
  tick(50ms);
  lss_reply(0x11);
  lss_reply(0x17);
  tick(50ms);
  EXPECT_FALSE(app_.lss.global);
  // Node 0 addresses all nodes, in contrast to the reset for a single node ID change.
  EXPECT_TRUE(called("nmt 0 0x82"));
  EXPECT_TRUE(app_.dict.parked_scopes.empty());
  EXPECT_TRUE(app_.scope_capture.parked_capturing.empty());
  EXPECT_EQ(app_.dict.target, NodeTarget::known(5));  // the node list and target stay
  EXPECT_EQ(app_.lss.log.back(), "Global Switch done: node ID → 12 (NMT Reset Comm broadcast)");
  EXPECT_EQ(app_.shell.status_text, "LSS Global Switch done: node ID → 12 (broadcast NMT Reset Comm sent)");
}

TEST_F(LssControlTest, AFinishedFastscanReportsTheIdsItGave) {
  connect_with_target(0);
  // The finishing action is applied directly, so no scan has to be played through. A session with
  // a log must exist first, because its lines are carried over into the LSS log.
  app_.lss.fastscan.emplace();
  app_.lss.fastscan->log = {"LSS Fastscan started: IDs from 5, +1 per node"};
  app_.apply_lss_actions({{lss::LssAction::FastscanDone{{{5, {}}, {6, {}}, {7, {}}}}}});
  EXPECT_FALSE(app_.lss.fastscan);
  EXPECT_EQ(app_.shell.status_text, "LSS Fastscan done: 3 node(s) renumbered (5,6,7)");
  EXPECT_EQ(app_.lss.log, (std::vector<std::string>{"LSS Fastscan started: IDs from 5, +1 per node",
                                                    "Fastscan done: 3 nodes renumbered (5,6,7)"}));
  EXPECT_EQ(log_with("[OK]"), std::vector<std::string>{"[OK] LSS Fastscan done: 3 nodes renumbered 5,6,7"});
  // A fastscan ends without a reset broadcast, unlike the global switch.
  EXPECT_FALSE(called("nmt 0 0x82"));
}

TEST_F(LssControlTest, StopEndsFastscanButNotARunningBitrateChange) {
  connect_with_target(0);
  app_.lss.fastscan_base_input = "1";
  app_.handle_message(Message::LssFastscan{});
  ASSERT_TRUE(app_.lss.fastscan);
  app_.handle_message(Message::LssStop{});
  EXPECT_FALSE(app_.lss.fastscan);
  EXPECT_EQ(app_.shell.status_text, "LSS operation aborted");

  app_.handle_message(Message::CanBitrateSelected{250'000});
  app_.handle_message(Message::LssStop{});
  EXPECT_TRUE(app_.lss.bitrate);
  EXPECT_EQ(app_.shell.status_text, "LSS operation aborted");
  // The answer to the read under way still reaches it, and the change goes on.
  link_->clear();
  respond(1, 0x1018, 1, kIdentity[0]);
  EXPECT_EQ(link_->calls, std::vector<std::string>{"sdo_read 1 0x1018:02"});
  // The full reset does end the bit-rate change, and it drops the read that is still under way.
  app_.reset_lss_sessions();
  EXPECT_FALSE(app_.lss.bitrate);
  EXPECT_FALSE(in_flight(1, 0x1018, 2));
}

}  // namespace
