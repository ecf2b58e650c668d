// LSS end to end: App without a window driven by real Messages and its timers, the real serial
// link, the gateway simulator on a pty and drive simulators with their LSS slaves behind it.
#include "support/e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

class LssEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // The studio's LSS waits (150 ms per Fastscan probe) take silence for an answer, and on a loaded
    // machine an answer's trip through the gateway, the pty and the serial link took longer than
    // that. So the studio's clock stands still while an answer the bus carried is on its way to it
    // (up to the studio's next request, at most 10 s), and otherwise runs ten times slower than the
    // simulators, for the requests' trip the other way. Watching from before the drives attach, the
    // bus hands this port each request before the answers the drives send from inside its delivery.
    lss_watch_ = bus_.attach("lss-watch", [this](const can_driver::CanFrame& f) {
      const auto id = f.id().raw();
      if (id == 0x7E5) answer_since_ = SteadyClock::time_point{};
      if (id == 0x7E4 && answer_since_.load() == SteadyClock::time_point{}) answer_since_ = SteadyClock::now();
    });
    app_->clock = [this, last = SteadyClock::now(), now = SteadyClock::now()]() mutable {
      const auto wall = SteadyClock::now();
      const auto since = answer_since_.load();
      if (since == SteadyClock::time_point{} || wall - since > 10s) now += (wall - last) / 10;
      last = wall;
      return now;
    };
  }

  std::shared_ptr<sim::drive::DriveRunner> drive(std::uint8_t node, std::uint32_t serial,
                                                 std::vector<std::uint32_t> refused = {}, std::uint32_t vendor = 1) {
    return add_drive(node, [&](sim::drive::Config& c) {
      c.identity = sim::drive::Identity{vendor, 0, 0, serial};
      c.lss_refused_bitrates = refused;
    });
  }

  bool connect() {
    app_->update(Message::Connect{path_});
    EXPECT_TRUE(app_->connected()) << app_->shell.status_text;
    return app_->connected();
  }

  bool heard_operational(std::uint8_t node) const {
    for (const auto& n : app_->dict.nodes)
      if (n.node_id == node) return n.state == data::NodeState::Operational && app_->observed.drive_feedback.contains(node);
    return false;
  }

  std::atomic<SteadyClock::time_point> answer_since_{};  ///< the epoch: no answer on its way
  std::shared_ptr<sim::vcan::Port> lss_watch_;
};

TEST_F(LssEndToEnd, ARenumberedDriveBootsUpAndAnswersUnderItsNewId) {
  auto d = drive(5, 0x55);
  ASSERT_TRUE(connect());
  d->start();
  ASSERT_TRUE(tick_until([&] { return has_node(5); }));
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));

  app_->update(Message::LssNodeIdInput{"12"});
  app_->update(Message::LssChangeNodeId{});
  ASSERT_TRUE(tick_until([&] { return !app_->lss.node_id; }));
  EXPECT_EQ(app_->shell.status_text, "LSS node ID changed 5 → 12 (NMT Reset Comm sent)");
  EXPECT_EQ(app_->dict.target, NodeTarget::online(12));

  // NMT reset communication: the drive comes back as node 12 and answers SDO there.
  ASSERT_TRUE(tick_until([&] { return d->with([](auto& s) { return s.node_id(); }) == 12; }));
  EXPECT_TRUE(d->with([](auto& s) { return s.lss().stored_node_id(); }) == 12);
  ASSERT_TRUE(tick_until([&] {
    for (const auto& n : app_->dict.nodes)
      if (n.node_id == 12 && n.state == data::NodeState::PreOperational) return true;
    return false;
  })) << "heartbeat of node 12";
  const auto serial = row_of(0x1018, 4);
  ASSERT_TRUE(serial);
  app_->dict.od_entries[*serial].default_value = "?";
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));
  app_->update(Message::ReadOdEntry{*serial});
  const auto want = data::format_scalar(app_->dict.od_entries[*serial].data_type, 0x55);
  EXPECT_TRUE(tick_until([&] { return app_->dict.od_entries[*serial].default_value == want; }))
      << app_->dict.od_entries[*serial].default_value;
}

// The dialog renumbered drive 1 to 2 while drive 2 was online, and a Global Switch with two
// drives heard renumbered both: two nodes then answer as one. Both are refused, nothing sent.
TEST_F(LssEndToEnd, ARenumberOntoAHeardNodeAndABroadcastToSeveralAreRefused) {
  auto one = drive(1, 0x11);
  auto two = drive(2, 0x22);
  ASSERT_TRUE(connect());
  one->start();
  two->start();
  const auto heard = [&](std::uint8_t id) {
    return std::any_of(app_->dict.nodes.begin(), app_->dict.nodes.end(),
                       [id](const data::NodeInfo& n) { return n.node_id == id && n.state != data::NodeState::Offline; });
  };
  ASSERT_TRUE(tick_until([&] { return heard(1) && heard(2); }));
  app_->update(Message::SelectNode{NodeTarget::known(1)});
  ASSERT_TRUE(tick_until([&] { return !app_->is_bus_busy(); }));
  const auto lss_frames = [&] {
    const auto r = bus_.records();
    return std::count_if(r.begin(), r.end(), [](const sim::vcan::Record& x) { return x.frame.id().raw() == 0x7E5; });
  };
  const auto before = lss_frames();

  app_->update(Message::LssNodeIdInput{"2"});
  app_->update(Message::LssChangeNodeId{});
  EXPECT_EQ(app_->shell.status_text, "Node 2 is already on this bus: choose a free node ID (nothing sent)");
  EXPECT_FALSE(app_->lss.node_id);
  app_->update(Message::LssGlobalIdInput{"7"});
  app_->update(Message::LssGlobalSwitch{});
  EXPECT_EQ(app_->shell.status_text,
            "Global Switch renumbers every device that hears it: 2 nodes answer on this bus (1,2), nothing sent");
  EXPECT_FALSE(app_->lss.global);
  tick_until([] { return false; }, 300ms);
  EXPECT_EQ(lss_frames(), before);
  EXPECT_EQ(one->with([](auto& d) { return d.node_id(); }), 1);
  EXPECT_EQ(two->with([](auto& d) { return d.node_id(); }), 2);

  // A free ID goes.
  app_->update(Message::LssNodeIdInput{"3"});
  app_->update(Message::LssChangeNodeId{});
  ASSERT_TRUE(tick_until([&] { return !app_->lss.node_id; }));
  EXPECT_EQ(app_->shell.status_text, "LSS node ID changed 1 → 3 (NMT Reset Comm sent)");
}

TEST_F(LssEndToEnd, DrivesMoveToTheNewRateFirstThenTheGateway) {
  // Node 1 is in the studio's list from the start (the EDS's device node), so it is on the bus too.
  const std::uint8_t ids[] = {1, 3, 5};
  std::vector<std::shared_ptr<sim::drive::DriveRunner>> drives;
  for (auto id : ids) drives.push_back(drive(id, id));
  ASSERT_TRUE(connect());
  for (auto& d : drives) d->start();
  ASSERT_TRUE(tick_until(
      [&] { return has_node(3) && has_node(5) && !app_->conn.gw_bitrate_read_pending && !app_->is_bus_busy(); }));
  ASSERT_EQ(gw_.can_bitrate(), 500'000u);

  app_->update(Message::CanBitrateSelected{250'000});
  ASSERT_TRUE(app_->lss.bitrate);
  ASSERT_TRUE(tick_until([&] { return !app_->lss.bitrate; }));
  ASSERT_TRUE(tick_until([&] { return gw_.can_bitrate() == 250'000u; })) << app_->shell.status_text;
  EXPECT_TRUE(tick_until([&] { return app_->conn.gateway_can_bitrate == 250'000u; })) << "the rate the gateway confirmed";
  for (auto& d : drives) EXPECT_EQ(d->with([](auto& s) { return s.bitrate(); }), 250'000u);

  // Heard again at the new rate: heartbeats (NMT state) and TPDOs (drive feedback).
  app_->observed.drive_feedback.clear();
  app_->conn.link->send_nmt(0, 0x01);  // all drives Operational at once, for their TPDOs
  EXPECT_TRUE(tick_until([&] { return heard_operational(1) && heard_operational(3) && heard_operational(5); }));
}

// The studio's list always held node 1 (the EDS's device node), never seen: on a bus without it the
// change stopped on reading its identity ("Node 1: reading 0x1018:01 failed").
TEST_F(LssEndToEnd, ABusWithoutNode1ChangesItsRateToo) {
  auto d3 = drive(3, 3), d5 = drive(5, 5);
  ASSERT_TRUE(connect());
  d3->start();
  d5->start();
  ASSERT_TRUE(tick_until(
      [&] { return has_node(3) && has_node(5) && !app_->conn.gw_bitrate_read_pending && !app_->is_bus_busy(); }));
  app_->update(Message::CanBitrateSelected{250'000});
  ASSERT_TRUE(tick_until([&] { return !app_->lss.bitrate; }));
  EXPECT_TRUE(tick_until([&] { return gw_.can_bitrate() == 250'000u; })) << app_->shell.status_text;
  for (auto& d : {d3, d5}) EXPECT_EQ(d->with([](auto& s) { return s.bitrate(); }), 250'000u);
  EXPECT_TRUE(log_with("Node 1").empty()) << log_with("Node 1").front();
}

TEST_F(LssEndToEnd, ARefusedRateLeavesTheGatewayAndEveryDriveAtTheOldRate) {
  // The first drive refuses: later ones would answer together with the drives already in
  // configuration state, and differing answers collide on the bus.
  std::vector<std::shared_ptr<sim::drive::DriveRunner>> drives{drive(1, 1, {250'000}), drive(3, 3), drive(5, 5)};
  ASSERT_TRUE(connect());
  for (auto& d : drives) d->start();
  ASSERT_TRUE(tick_until(
      [&] { return has_node(3) && has_node(5) && !app_->conn.gw_bitrate_read_pending && !app_->is_bus_busy(); }));

  app_->update(Message::CanBitrateSelected{250'000});
  ASSERT_TRUE(tick_until([&] { return !app_->lss.bitrate; }));
  EXPECT_EQ(app_->shell.status_text,
            "LSS baud pre-switch aborted: Node 1 refused the new bit rate (error 0x01) (gateway unchanged, bus stays at old rate)");
  // Longer than any switch delay: nobody moved.
  tick_until([] { return false; }, 400ms);
  EXPECT_EQ(gw_.can_bitrate(), 500'000u);
  EXPECT_EQ(app_->conn.gateway_can_bitrate, 500'000u) << "the list shows the rate in use, not the refused one";
  for (const auto& f : gw_.received(codec::cmd::kGatewayOdWrite)) EXPECT_NE(codec::get_u16(f.payload.data()), 0x2100);
  for (auto& d : drives) EXPECT_EQ(d->with([](auto& s) { return s.bitrate(); }), 500'000u);
  app_->conn.link->send_nmt(0, 0x01);
  EXPECT_TRUE(tick_until([&] { return heard_operational(1) && heard_operational(3) && heard_operational(5); }));
}

TEST_F(LssEndToEnd, FastscanNumbersUnconfiguredDrivesInIdentityOrder) {
  // Few 1 bits in the addresses: every 1 bit costs a probe's full wait.
  auto a = drive(0xFF, 3, {}, 0);
  auto b = drive(0xFF, 1, {}, 0);
  auto c = drive(0xFF, 2, {}, 0);
  ASSERT_TRUE(connect());
  for (auto* d : {&a, &b, &c}) (*d)->start();

  app_->update(Message::LssFastscanBaseInput{"20"});
  app_->update(Message::LssFastscan{});
  ASSERT_TRUE(app_->lss.fastscan);
  ASSERT_TRUE(tick_until([&] { return !app_->lss.fastscan; }, 120s));
  EXPECT_EQ(app_->shell.status_text, "LSS Fastscan done: 3 node(s) renumbered (20,21,22)");
  EXPECT_EQ(b->with([](auto& s) { return s.node_id(); }), 20);
  EXPECT_EQ(c->with([](auto& s) { return s.node_id(); }), 21);
  EXPECT_EQ(a->with([](auto& s) { return s.node_id(); }), 22);
  EXPECT_TRUE(tick_until([&] { return has_node(20) && has_node(21) && has_node(22); })) << "each boots up";
}

}  // namespace
