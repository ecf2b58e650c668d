// The dispatch of connection, target-node and NMT messages, through App::update.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

// Feeds messages through App::update and checks what they leave behind: the ordered calls on the
// recording link, the status line, the log and the connection state. Each test puts the app into a
// known state first, then compares whole call lists, so an extra, lost or reordered bus action
// fails it.
class DispatchBus : public AppFixture {
 protected:
  // Drops the task that App::update returns; these tests look only at state, output and link
  // calls.
  void send(Message m) { app_.update(std::move(m)); }
};

TEST_F(DispatchBus, NmtStopStopsSyncFirstAndStartLeavesItRunning) {
  connect_with_target(5, data::NodeState::Operational);
  // A non-zero value stands for a SYNC that is already applied, so the test can tell whether a
  // command touched it.
  app_.sync.applied_us = 1000;
  send(Message::SendNmt{NmtCommand::Start});
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"nmt 5 0x01"}));
  EXPECT_EQ(app_.sync.applied_us, 1000u);

  link_->clear();
  send(Message::SendNmt{NmtCommand::Stop});
  // The vector compares order too: the SYNC period is set to 0 and the 0x080 frame goes out before
  // the node gets its Stop.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"gw_write 0x1006:00 = 0 (4B)", "can 0x080", "nmt 5 0x02"}));
  EXPECT_EQ(app_.sync.applied_us, 0u);
  EXPECT_EQ(log_with("[OK] NMT 0x02 node 5 (Stop)").size(), 1u);
  EXPECT_NE(err_.str().find("[gui] NMT cmd=Stop spec=0x02 node=5 connected=true"), std::string::npos);

  // Without a target the command ends at the status line and nothing reaches the link.
  app_.dict.target = NodeTarget::none();
  link_->clear();
  send(Message::SendNmt{NmtCommand::ResetNode});
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text, "Please select a target node first");
}

TEST_F(DispatchBus, ConnectOpensThenRunsTheOpenedPortSteps) {
  send(Message::Connect{""});
  EXPECT_TRUE(link_->calls.empty()) << "an empty choice opens nothing";

  send(Message::Connect{"/dev/pts/3"});
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"open /dev/pts/3 115200", "clear_iap_filters", "gw_read 0x2100:00"}));
  EXPECT_EQ(app_.conn.port, PortState::connected("/dev/pts/3"));

  // A failed open runs the close procedure and shows the error.
  link_->clear();
  link_->open_result = std::unexpected(std::string("Opening the serial port timed out"));
  send(Message::Connect{"/dev/pts/4"});
  EXPECT_EQ(app_.conn.port, PortState::disconnected());
  EXPECT_FALSE(app_.conn.link_up->load());
  EXPECT_EQ(app_.shell.status_text, "Serial error: Opening the serial port timed out");
  EXPECT_EQ(log_with("[ERR] Serial I/O: Opening the serial port timed out").size(), 1u);
}

TEST_F(DispatchBus, BitRateChoiceWhileDisconnectedOnlyRecordsAndReports) {
  // Choosing a rate must also clear the mark of a read still under way.
  app_.conn.gw_bitrate_read_pending = true;
  send(Message::CanBitrateSelected{250'000});
  EXPECT_EQ(app_.conn.gateway_can_bitrate, 250'000u);
  EXPECT_FALSE(app_.conn.gw_bitrate_read_pending);
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text, "Baud rate set to 250K (not connected — will be sent automatically on connect)");
}

TEST_F(DispatchBus, SelectingTheOnlineVariantOfTheTargetReProbesAndParksNothing) {
  connect_with_target(0);
  send(Message::SelectNode{NodeTarget::known(5)});
  EXPECT_EQ(app_.shell.status_text, "Target node switched: #5 (node state refreshed)");
  data::NodeInfo n;
  n.node_id = 5;
  app_.dict.nodes.push_back(n);
  // Same node number as the current target, only the variant changes from known to online, so no
  // state is parked for a node being left.
  send(Message::SelectNode{NodeTarget::online(5)});
  EXPECT_EQ(app_.dict.target, NodeTarget::online(5));
  EXPECT_TRUE(app_.dict.parked_states.empty());
  ASSERT_TRUE(app_.probe.node_probe) << "the probe runs again";
  // Only the last call is compared because the earlier selection may have left calls of its own.
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x1018:01");
  EXPECT_EQ(app_.shell.status_text, "Reading node #5 identity (0x1018) — matching EDS…");
}

TEST_F(DispatchBus, LssStopReportsOnTheStatusLineAndInTheLog) {
  send(Message::LssStop{});
  EXPECT_EQ(app_.shell.status_text, "LSS operation aborted");
  EXPECT_EQ(log_with("LSS operation aborted").size(), 1u);
  EXPECT_TRUE(link_->calls.empty());
}

}  // namespace
