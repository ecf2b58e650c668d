// What comes from outside the studio, end to end through the real serial link: bad frames, numbers
// out of their range, a port with no gateway behind it and a gateway that freezes while idle.
#include "support/e2e_fixture.hpp"
#include "toolbar/toolbar_model.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "orv_common/paths.hpp"

namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

class OutsideInput : public EndToEnd {
 protected:
  void TearDown() override {
    print_log_if_failed();
    EndToEnd::TearDown();
  }
  /// Bytes of the studio's log folder.
  static std::uintmax_t log_folder_bytes() {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*orv_common::paths::logs_dir(), ec))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
};

/// A pseudo-terminal with no gateway on its far side: it says nothing, or only what `garbage` gives.
class LonePty {
 public:
  LonePty() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    ::close(slave);
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~LonePty() {
    stop_ = true;
    if (talker_.joinable()) talker_.join();
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  /// Writes `bytes` again and again (and reads what the studio sends) until the end.
  void babble(codec::Bytes bytes) {
    talker_ = std::thread([this, bytes = std::move(bytes)] {
      std::array<std::uint8_t, 4096> sink{};
      while (!stop_) {
        (void)::write(master_, bytes.data(), bytes.size());
        while (::read(master_, sink.data(), sink.size()) > 0) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

 private:
  int master_ = -1;
  std::string path_;
  std::thread talker_;
  std::atomic<bool> stop_{false};
};

codec::Bytes bad_crc_frame() {
  auto f = codec::encode_frame(codec::cmd::kNodeEvent, 5, codec::Bytes{4, 5, 0});
  f.back() ^= 0x5A;
  return f;
}

}  // namespace

// Bad-CRC frames at pty speed grew the log by one line each (411 MB in 20 s) and the status line
// said only the last one.
TEST_F(OutsideInput, BadFramesAreCountedAndLoggedOnceASecond) {
  ASSERT_TRUE(open());
  // The open's own answer first, so that the status line's last word is the flood's.
  ASSERT_TRUE(pump_until([&] { return !app_->conn.gw_bitrate_read_pending; }));
  constexpr int kFrames = 20'000;
  codec::Bytes burst;
  for (int i = 0; i < 100; ++i) {
    const auto f = bad_crc_frame();
    burst.insert(burst.end(), f.begin(), f.end());
  }
  for (int i = 0; i < kFrames / 100; ++i) gw_.send_raw(burst);
  ASSERT_TRUE(tick_until([&] { return app_->conn.gateway_watch.bad_frames >= kFrames; }, 30s))
      << app_->conn.gateway_watch.bad_frames;
  // The count line of the last interval follows on a later Tick.
  ASSERT_TRUE(tick_until([&] { return app_->shell.log_repeats.pending() == 0; }, 5s));
  EXPECT_EQ(app_->conn.gateway_watch.bad_frames, std::uint64_t{kFrames});
  EXPECT_TRUE(app_->shell.status_text.starts_with("Gateway frame errors: 20,000 (last: CrcMismatch")) << app_->shell.status_text;

  std::uint64_t logged = 0;
  for (const auto& l : log_with("[ERR] Frame error: CrcMismatch")) {
    const auto more = l.find(" — ");
    logged += more == std::string::npos ? 1 : std::stoull(l.substr(more + 5));
  }
  EXPECT_EQ(logged, std::uint64_t{kFrames}) << "every bad frame is in a line or a count";
  EXPECT_LT(log_with("[ERR] Frame error").size(), 100u);
  app_->shell.log.close(std::chrono::seconds(10));
  const auto bytes = log_folder_bytes();
  RecordProperty("log_folder_bytes", std::to_string(bytes));
  EXPECT_LT(bytes, 1'000'000u);
  EXPECT_FALSE(app_->conn.gateway_watch.silent) << "the gateway itself still answers";
}

// Well-formed node events at link speed wrote one "[EVT]" line each (58 MB in 10 s): past a node's
// own rate each kind of event of each node is one line a second with a count, and every event is in
// a line or a count.
TEST_F(OutsideInput, NodeEventsAtLinkSpeedAreFoldedLikeBadFrames) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(pump_until([&] { return !app_->conn.gw_bitrate_read_pending; }));
  constexpr int kFrames = 20'000;
  codec::Bytes burst;
  for (int i = 0; i < 100; ++i) {
    // Heartbeats of ten nodes and an emergency of one, again and again.
    const auto node = static_cast<std::uint8_t>(10 + i % 10);
    const auto f = i % 10 == 9 ? codec::encode_frame(codec::cmd::kNodeEvent, 30, codec::Bytes{3, 0x10, 0x82})
                               : codec::encode_frame(codec::cmd::kNodeEvent, node, codec::Bytes{4, 5, 0});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  const auto logged = [&] {
    std::uint64_t n = 0;
    // The events' own lines, not the node list's ("[EVT] Heartbeat found node #10 …").
    auto lines = log_with("[EVT] NMT State node=");
    for (auto& l : log_with("[EVT] Emergency node=")) lines.push_back(std::move(l));
    for (const auto& l : lines) {
      const auto more = l.find(" — ");
      n += more == std::string::npos ? 1 : std::stoull(l.substr(more + 5));
    }
    return n;
  };
  const auto before = logged();
  for (int i = 0; i < kFrames / 100; ++i) gw_.send_raw(burst);
  const auto events = [&] { return logged() - before; };
  ASSERT_TRUE(tick_until([&] { return app_->shell.event_repeats.pending() == 0 && events() >= kFrames; }, 60s)) << events();
  EXPECT_EQ(events(), std::uint64_t{kFrames}) << "every event is in a line or a count";
  // Eleven kinds and nodes, each at most its allowance and a count line in each second of the flood.
  EXPECT_LT(log_with("[EVT] NMT State node=").size() + log_with("[EVT] Emergency node=").size(), kFrames / 10u);
  EXPECT_EQ(app_->conn.gateway_watch.bad_frames, 0u);
  app_->shell.log.close(std::chrono::seconds(10));
  EXPECT_LT(log_folder_bytes(), 1'000'000u);
}

// Node events of node IDs above 127 counted as online nodes ("online nodes 24" with two drives), and a
// TX-FIFO level of 65,485 was shown against the 128-slot FIFO.
TEST_F(OutsideInput, NumbersOutOfTheirRangeAreNeverShown) {
  auto d3 = add_drive(3);
  auto d4 = add_drive(4);
  ASSERT_TRUE(d3 && d4);
  ASSERT_TRUE(open());
  d3->start();
  d4->start();
  ASSERT_TRUE(pump_until([&] { return app_->online_count() == 2; }));
  for (std::uint8_t node = 128; node < 150; ++node) gw_.send_node_event(codec::node_event::kNmtState, node, 5);
  gw_.send_node_event(codec::node_event::kBootUp, 0, 0);
  codec::RawCanFrame tpdo(0x183, 2, {0x37, 0x02});
  gw_.send_can_frames(std::vector{tpdo}, 65485);
  ASSERT_TRUE(pump_until([&] { return app_->conn.gateway_watch.bad_frames == 24; })) << app_->conn.gateway_watch.bad_frames;
  tick_until([] { return false; }, 200ms);

  EXPECT_EQ(app_->online_count(), 2u);
  for (const auto& n : app_->dict.nodes) EXPECT_TRUE(n.node_id >= 1 && n.node_id <= 127) << int(n.node_id);
  EXPECT_LE(app_->sync.tx_fifo_last, 128);
  EXPECT_LE(app_->sync.tx_fifo_stats.peak, 128);
  EXPECT_TRUE(log_with("node 200").empty());
  EXPECT_EQ(app_->conn.gateway_watch.last_bad, "OutOfRange { cmd: 0x11, value: 65485 }");
}

// A port with no gateway behind it read "connected", then every 6 s "gateway confirmed timeout …
// (slave absent from bus)"; a peer sending garbage was taken as a gateway that speaks.
TEST_F(OutsideInput, APortWithNoGatewayBehindItSaysSo) {
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "a peer sending garbage" : "a silent peer");
    LonePty pty;
    ASSERT_FALSE(pty.path().empty());
    if (garbage) {
      auto bytes = bad_crc_frame();
      bytes.insert(bytes.end(), {0x13, 0x37, 0xAA, 0x00, 0xFF});
      pty.babble(bytes);
    }
    {
      std::lock_guard lk(log_m_);
      log_.clear();
    }
    auto r = app_->conn.link->open({pty.path(), 115200});
    ASSERT_TRUE(r) << r.error();
    app_->on_port_opened(pty.path());
    app_->conn.gateway_watch.bound = 1500ms;  // short, to keep the test short
    // Node 1, which the studio's own EDS describes: listed, but never heard on this port.
    app_->update(Message::SelectNode{NodeTarget::known(1)});
    ASSERT_TRUE(tick_until([&] { return app_->conn.gateway_watch.silent; }, 15s)) << app_->shell.status_text;
    EXPECT_EQ(app_->shell.status_text.rfind("No gateway answers on " + pty.path() + " (no valid frame for 1.5 s)", 0), 0u)
        << app_->shell.status_text;
    EXPECT_EQ(log_with("[ERR] No gateway answers on " + pty.path()).size(), 1u);
    // Nothing more is asked of a bus that nobody carries.
    tick_until([] { return false; }, 2500ms);
    EXPECT_TRUE(app_->conn.gateway_watch.silent);
    EXPECT_TRUE(app_->shell.status_text.starts_with("No gateway answers on ")) << "garbage does not hide it: " << app_->shell.status_text;
    EXPECT_TRUE(log_with("confirmed timeout").empty());
    EXPECT_TRUE(log_with("slave absent").empty());
    EXPECT_EQ(log_with("No gateway answers").size(), 1u);
    // The picked node was never heard: not online, and no identity of it was read.
    EXPECT_NE(toolbar::target_choice(app_->dict.target, app_->dict.nodes).kind, NodeChoice::Kind::OnlineNode);
    EXPECT_TRUE(log_with("has no matching EDS").empty()) << log_with("has no matching EDS").front();
    if (garbage) {
      EXPECT_GT(app_->conn.gateway_watch.bad_frames, 0u);
    }
    app_->update(Message::Disconnect{});
  }
}

// A gateway that froze while the studio sat idle with a node picked but not started (no SYNC, no
// request due) went unnoticed for 20 s; the README promises 5 s in every state.
TEST_F(OutsideInput, AGatewayFrozenWhileIdleShowsWithinTheBound) {
  ASSERT_TRUE(open_with_target(3));
  ASSERT_EQ(app_->sync.applied_us, 0u) << "not started: no SYNC";
  // Quiet for a while first: the node's heartbeats alone keep the gateway talking.
  tick_until([] { return false; }, 1500ms);
  ASSERT_FALSE(app_->conn.gateway_watch.silent);

  gw_.set_frozen(true);
  const auto frozen_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(tick_until([&] { return app_->conn.gateway_watch.silent; }, 25s));
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(app_->shell.status_text.starts_with("Gateway not responding (no frame for 5 s)")) << app_->shell.status_text;

  gw_.set_frozen(false);
  EXPECT_TRUE(tick_until([&] { return !app_->conn.gateway_watch.silent; }, 10s));
}

// Idle and quiet, the watch's own reads are answered and taken: nothing of them reaches the log.
TEST_F(OutsideInput, AnIdleGatewayIsAskedQuietly) {
  ASSERT_TRUE(open());
  tick_until([] { return false; }, 3500ms);
  EXPECT_FALSE(app_->conn.gateway_watch.silent);
  EXPECT_GE(gw_.received(codec::cmd::kGatewayOdRead).size(), 3u) << "the bit-rate read and the watch's";
  EXPECT_TRUE(log_with("1006").empty());
}
