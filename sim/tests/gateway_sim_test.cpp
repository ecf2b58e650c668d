#include "sim/gateway_sim.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "canopen_gateway_sdk/ports.hpp"
#include "canopen_gateway_sdk/update.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_bootloader.hpp"
#include "sim/vcan.hpp"

namespace codec = canopen_gateway_sdk_codec;
using codec::Bytes;
using codec::RawFrame;
using namespace std::chrono_literals;

namespace {

// The host's end of the pseudo-terminal, with plain reads and writes: no SDK involved.
class HostPort {
 public:
  explicit HostPort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << path;
    // Held as a serial host holds its port. Pseudo-terminal numbers are handed out again at once,
    // and a program elsewhere that opens a name it had before (a link reconnecting, an update
    // looking for its gateway) takes the lock first: without it, it read part of this stream.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path << " is held by another opener";
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~HostPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Decoded items until `n` have arrived or `timeout` passed without one.
  std::vector<codec::DecodeResult> read(std::size_t n, std::chrono::milliseconds timeout = 1000ms) {
    std::vector<codec::DecodeResult> out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      std::uint8_t buf[512];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      dec_.push(std::span(buf, static_cast<std::size_t>(got)), [&](codec::DecodeResult&& r) { out.push_back(std::move(r)); });
    }
    return out;
  }
  std::optional<RawFrame> read_frame(std::chrono::milliseconds timeout = 1000ms) {
    auto r = read(1, timeout);
    if (r.empty() || !r[0]) return std::nullopt;
    return *r[0];
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  codec::FrameDecoder dec_;
};

// The next frame of `cmd` from `host` that satisfies `pred`, skipping others (`pending` keeps what was
// read ahead); none within `timeout`.
std::optional<RawFrame> next_frame(HostPort& host, std::deque<RawFrame>& pending, std::uint8_t cmd,
                                   const std::function<bool(const RawFrame&)>& pred = {},
                                   std::chrono::milliseconds timeout = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!pending.empty()) {
      RawFrame f = std::move(pending.front());
      pending.pop_front();
      if (f.cmd == cmd && (!pred || pred(f))) return f;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    for (auto& r : host.read(1, 50ms))
      if (r) pending.push_back(std::move(*r));
  }
}

const sim::ObjectTable kTable = {
    {{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}},
    {{0x6060, 0}, {0x08}},
    {{0x1008, 0}, Bytes{'O', 'R', 'V', ' ', 'd', 'r', 'i', 'v', 'e', ' ', 's', 'i', 'm'}},
};

class GatewaySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.add_node(5, kTable);
    auto p = gw.start();
    ASSERT_TRUE(p) << p.error().to_string();
    host = std::make_unique<HostPort>(*p);
  }
  std::optional<codec::SdoResponse> ask(const Bytes& request) {
    host->write(request);
    auto f = host->read_frame();
    return f ? codec::decode_sdo_response(*f) : std::nullopt;
  }
  sim::GatewaySim gw;
  std::unique_ptr<HostPort> host;
};

}  // namespace

TEST_F(GatewaySimTest, AnswersTheInfoRequest) {
  host->write(codec::encode_info_request());
  auto f = host->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, 0x43);
  auto info = codec::decode_gateway_info(*f);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->bootloader_running());
  EXPECT_TRUE(info->valid);
  EXPECT_EQ(info->app_version, 0x00010000u);
}

TEST_F(GatewaySimTest, AnswersSdoRequestsFromTheNodes) {
  struct Case {
    const char* what;
    Bytes request;
    codec::SdoResponse want;
  };
  const Case cases[] = {
      {"read", codec::encode_sdo_read(5, 0x1000, 0), {0x00020192, 0x1000, 5, 0, 0}},
      {"read of a missing object", codec::encode_sdo_read(5, 0x2000, 1), {0x06020000, 0x2000, 5, 1, 2}},
      {"read from a missing node", codec::encode_sdo_read(9, 0x1000, 0), {0, 0x1000, 9, 0, 1}},
      {"write", codec::encode_sdo_write(5, 0x6060, 0, 1, 3), {3, 0x6060, 5, 0, 0}},
      {"gateway object write", codec::encode_gateway_od_write(0x1006, 0, 4, 2000), {2000, 0x1006, 0, 0, 0}},
      {"gateway object read", codec::encode_gateway_od_read(0x1006, 0), {2000, 0x1006, 0, 0, 0}},
      {"gateway bit-rate code", codec::encode_gateway_od_read(0x2100, 0), {2, 0x2100, 0, 0, 0}},
      {"frames per SYNC", codec::encode_gateway_od_write(0x2101, 0, 1, 0x0103), {3, 0x2101, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request), c.want);
  }
  EXPECT_EQ(gw.object(5, 0x6060, 0), Bytes{3});
  EXPECT_EQ(gw.gateway_object(0x1006, 0), 2000u);
  EXPECT_EQ(gw.received().size(), std::size(cases));
  EXPECT_EQ(gw.received(0x01).size(), 3u);
}

TEST_F(GatewaySimTest, InjectsReplyFaults) {
  gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
  host->write(codec::encode_sdo_read(5, 0x1000, 0));
  EXPECT_FALSE(host->read_frame(100ms));

  gw.push_reply_fault({sim::ReplyFault::Kind::Abort, codec::kAbortGatewayBusy});
  EXPECT_EQ(ask(codec::encode_sdo_read(5, 0x1000, 0)), (codec::SdoResponse{0x05040005, 0x1000, 5, 0, 2}));
  gw.push_reply_fault({sim::ReplyFault::Kind::Timeout});
  EXPECT_EQ(ask(codec::encode_sdo_read(5, 0x1000, 0))->status, codec::kSdoStatusTimeout);

  gw.push_reply_fault({sim::ReplyFault::Kind::CorruptCrc});
  host->write(codec::encode_sdo_read(5, 0x1000, 0));
  auto r = host->read(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0]);

  gw.push_reply_fault({sim::ReplyFault::Kind::GarbageBefore, 0, Bytes{0xAA, 0x55, 0xFF, 0x7F, 0x00, 0x13}});
  EXPECT_EQ(ask(codec::encode_sdo_read(5, 0x1000, 0))->value, 0x00020192u);
}

TEST_F(GatewaySimTest, DelaysAReplyByTheFaultsTime) {
  // Only the lower bound is checked: a loaded machine may deliver the answer later, never sooner.
  gw.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 150ms});
  const auto asked = std::chrono::steady_clock::now();
  host->write(codec::encode_sdo_read(5, 0x1000, 0));
  auto delayed = host->read_frame(5000ms);
  ASSERT_TRUE(delayed);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms);
  EXPECT_EQ(codec::decode_sdo_response(*delayed)->index, 0x1000);
}

TEST_F(GatewaySimTest, SendsUnsolicitedFramesAndEvents) {
  gw.send_sdo_response({7, 0x6041, 5, 0, 0});
  gw.send_node_event(codec::node_event::kEmergency, 5, 0x8110);
  gw.set_tx_fifo_level(12);
  std::vector<codec::RawCanFrame> frames(30, codec::RawCanFrame(0x185, 2, {1, 2}));
  gw.send_can_frames(frames);  // capped at what one 0x11 can carry
  gw.send_raw({0x00, 0x01, 0xAA});
  gw.send_can_frame(frames[0]);
  auto r = host->read(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(codec::decode_sdo_response(*r[0])->index, 0x6041);
  EXPECT_EQ(codec::decode_node_event(*r[1]), 0x03058110u);
  auto batch = codec::decode_can_frames(*r[2]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->tx_fifo_level, 12);
  EXPECT_EQ(batch->frames.size(), 23u);
  EXPECT_EQ(codec::decode_can_frame(*r[3]), frames[0]);
}

TEST_F(GatewaySimTest, UploadsFromTheObjectTableAndFromScripts) {
  gw.set_upload_chunk(5);
  host->write(codec::encode_sdo_upload(5, 0x1008, 0));
  auto r = host->read(5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(codec::decode_upload_start(*r[0]), (codec::UploadStart{0, 13}));
  Bytes all;
  for (int i = 1; i <= 3; ++i) {
    auto d = codec::decode_upload_data(*r[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->offset, all.size());
    all.insert(all.end(), d->bytes.begin(), d->bytes.end());
  }
  EXPECT_EQ(all, kTable.at({0x1008, 0}));
  EXPECT_EQ(codec::decode_sdo_response(*r[4]), (codec::SdoResponse{13, 0x1008, 5, 0, 0}));

  // A script with an overlap and a gap, and no closing answer.
  gw.set_upload_script(5, 0x1008, 0, {0, 10, {{0, {1, 2, 3, 4}}, {2, {3, 4, 5}}, {20, {9}}}, false});
  host->write(codec::encode_sdo_upload(5, 0x1008, 0));
  r = host->read(4, 5000ms);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(codec::decode_upload_data(*r[3])->offset, 20u);
  EXPECT_TRUE(host->read(1, 50ms).empty());  // no closing answer

  gw.set_upload_script(5, 0x1008, 0, {1});
  host->write(codec::encode_sdo_upload(5, 0x1008, 0));
  r = host->read(1, 5000ms);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(codec::decode_upload_start(*r[0])->status, 1);
  EXPECT_TRUE(host->read(1, 50ms).empty());
}

TEST_F(GatewaySimTest, NmtCommandsChangeStatesAndReportThem) {
  gw.add_node(6);
  host->write(codec::encode_nmt(0, 0x01));
  auto r = host->read(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(codec::decode_node_event(*r[0]), 0x04050005u);
  EXPECT_EQ(gw.nmt_state(6), 0x05);
  host->write(codec::encode_nmt(6, 0x81));
  auto boot = host->read_frame();
  ASSERT_TRUE(boot);
  EXPECT_EQ(codec::decode_node_event(*boot), 0x01060000u);
  EXPECT_EQ(gw.nmt_state(5), 0x05);
  EXPECT_EQ(gw.nmt_state(6), 0x7F);
}

TEST_F(GatewaySimTest, HandsTunnelAndBusTrafficToPeers) {
  struct Tunnel : sim::IapTunnelPeer {
    std::optional<codec::IapFilterAck> on_filter_set(std::span<const codec::IapFilter> f) override {
      std::lock_guard l(m);  // set on the simulator's thread, read by the test's
      filters.assign(f.begin(), f.end());
      return codec::IapFilterAck{{0x01, static_cast<std::uint8_t>(f.size())}};
    }
    void on_raw_send(const codec::RawCanFrame& f) override {
      std::lock_guard l(m);
      sent.push_back(f);
    }
    std::mutex m;
    std::vector<codec::IapFilter> filters;
    std::vector<codec::RawCanFrame> sent;
  };
  struct Bus : sim::CanPeer {
    void on_host_frame(const codec::RawCanFrame& f) override {
      std::lock_guard l(m);
      frames.push_back(f);
    }
    std::mutex m;
    std::vector<codec::RawCanFrame> frames;
  };
  // No tunnel in the firmware: a filter set goes unanswered.
  const codec::IapFilter filters[] = {{0x580, 0x7F0}};
  host->write(codec::encode_iap_filter_set(filters));
  EXPECT_FALSE(host->read_frame(100ms));

  auto tunnel = std::make_shared<Tunnel>();
  auto bus = std::make_shared<Bus>();
  gw.set_iap_peer(tunnel);
  gw.set_can_peer(bus);
  host->write(codec::encode_iap_filter_set(filters));
  auto ack = host->read_frame();
  ASSERT_TRUE(ack);
  EXPECT_EQ(codec::decode_iap_filter_ack(*ack), (codec::IapFilterAck{{1, 1}}));
  {
    std::lock_guard l(tunnel->m);
    EXPECT_EQ(tunnel->filters, std::vector(std::begin(filters), std::end(filters)));
  }

  codec::RawCanFrame f(0x7E5, 8, {0x04, 1});
  host->write(codec::encode_iap_raw_send(f));
  host->write(codec::encode_can_batch(std::vector{f, f}));
  // The simulator handles frames in order: once the info reply is back, the peers have run.
  host->write(codec::encode_info_request());
  ASSERT_TRUE(host->read_frame());
  {
    // The order comes through the port, which the thread checker does not see: the locks show it.
    std::scoped_lock l(tunnel->m, bus->m);
    EXPECT_EQ(tunnel->sent, std::vector{f});
    EXPECT_EQ(bus->frames.size(), 2u);
  }

  // A command handler takes over a code the application does not know.
  std::atomic<int> seen{0};
  gw.set_command_handler(0x40, [&](const RawFrame& fr) {
    seen = static_cast<int>(fr.payload.size());
    gw.send_frame(0x41, 0, Bytes(8, 0));
  });
  host->write(codec::encode_enter_update(1));
  auto mode = host->read_frame();
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->cmd, 0x41);
  EXPECT_EQ(seen, 8);
}

TEST_F(GatewaySimTest, KeepsTheLatestHostFramesWithinItsLimitButWaitsCountThemAll) {
  gw.set_received_limit(4);
  Bytes burst;
  for (std::uint8_t sub = 0; sub < 10; ++sub) {
    auto f = codec::encode_sdo_read(5, 0x1000, sub);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  host->write(burst);
  ASSERT_TRUE(gw.wait_received(codec::cmd::kSdoRead, 10, 5000ms));
  const auto kept = gw.received();
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].payload.at(2), 10 - kept.size() + i) << "the newest, in order";
  gw.clear_received();
  EXPECT_FALSE(gw.wait_received(codec::cmd::kSdoRead, 1, 50ms)) << "the count starts again at a clear";
}

TEST_F(GatewaySimTest, AHostThatReadsNothingCostsABoundedBufferAndLosesWholeFrames) {
  // An upload of 2 MiB answers more than the unread bound while the host reads nothing.
  gw.set_object(5, 0x2000, 0, Bytes(std::size_t{2} << 20, 0x5A));
  gw.set_upload_chunk(400);
  host->write(codec::encode_sdo_upload(5, 0x2000, 0));
  std::size_t bytes = 0, frames = 0, broken = 0;
  for (auto got = host->read(1, 2000ms); !got.empty(); got = host->read(1, 500ms))
    for (auto& r : got) {
      if (!r) {
        ++broken;
        continue;
      }
      ++frames;
      bytes += r->payload.size() + codec::kFrameOverhead;
    }
  EXPECT_GT(frames, 100u) << bytes;
  EXPECT_EQ(broken, 0u) << "only whole frames are dropped (a broken one lost bytes inside: to another reader of "
                        << "the pseudo-terminal, or in the simulator's writes); " << frames << " whole frames, "
                        << bytes << " bytes";
  // What waited for the host (the answers were 2.2 MB): the bound, plus what the pseudo-terminal holds.
  EXPECT_LE(bytes, sim::GatewaySim::kMaxUnread + (std::size_t{256} << 10));
  host->write(codec::encode_info_request());
  auto f = host->read_frame(2000ms);
  ASSERT_TRUE(f) << "a host that reads again gets its answers";
  EXPECT_EQ(f->cmd, codec::cmd::kInfoReply);
}

TEST_F(GatewaySimTest, RecordsCorruptedFramesAndHangsUp) {
  Bytes bad = codec::encode_sdo_read(5, 0x1000, 0);
  bad.back() ^= 1;
  host->write(bad);
  host->write(codec::encode_sdo_read(5, 0x1000, 0));
  ASSERT_TRUE(host->read_frame());
  EXPECT_EQ(gw.crc_errors_received(), 1u);
  EXPECT_EQ(gw.received().size(), 1u);

  gw.hang_up();
  EXPECT_TRUE(host->read(1, 1000ms).empty());
  EXPECT_TRUE(host->eof());
  EXPECT_EQ(gw.path(), "");

  auto again = gw.reopen();
  ASSERT_TRUE(again);
  HostPort second(*again);
  second.write(codec::encode_info_request());
  EXPECT_TRUE(second.read_frame());
}

// ---- the CAN side, with drives on a virtual bus --------------------------------------------------

namespace {

class GatewayCanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::CanSideOptions opts;
    // Long enough that a drive thread starved on a loaded machine still answers in time.
    opts.sdo_timeout = 1000ms;
    opts.timestamp_offset_us = 0xFFFF'F000u;  // the µs clock wraps a few ms in
    adjust(opts);
    gw.attach_bus(bus, opts);
    auto p = gw.start();
    ASSERT_TRUE(p) << p.error().to_string();
    host = std::make_unique<HostPort>(*p);
    sim::drive::Config cfg;
    cfg.node_id = 3;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    cfg.bitrate = 500'000;  // the simulated gateway starts at code 2
    cfg.heartbeat_ms = 100;  // a loss is three silent periods: 300 ms, more than a loaded scheduler's stall
    auto d = sim::drive::DriveSim::create(cfg);
    ASSERT_TRUE(d) << d.error().to_string();
    drive = std::make_shared<sim::drive::DriveRunner>(bus, std::move(*d));
    gw.add_drive(drive);
    drive->start();
  }
  virtual void adjust(sim::CanSideOptions&) {}
  std::optional<RawFrame> next(std::uint8_t cmd, const std::function<bool(const RawFrame&)>& pred = {},
                               std::chrono::milliseconds timeout = 2000ms) {
    return next_frame(*host, pending, cmd, pred, timeout);
  }
  void write_all(std::initializer_list<Bytes> frames) {
    Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    host->write(all);
  }
  std::optional<codec::SdoResponse> sdo(const Bytes& request) {
    host->write(request);
    auto f = next(codec::cmd::kSdoResponse);
    return f ? codec::decode_sdo_response(*f) : std::nullopt;
  }

  sim::vcan::VirtualBus bus;
  sim::GatewaySim gw;
  std::shared_ptr<sim::drive::DriveRunner> drive;
  std::unique_ptr<HostPort> host;
  std::deque<RawFrame> pending;
};

bool is_node_event(const RawFrame& f, std::uint8_t kind, std::uint8_t node) {
  auto w = codec::decode_node_event(f);
  return w && (*w >> 24) == kind && ((*w >> 16) & 0xFF) == node;
}

}  // namespace

TEST_F(GatewayCanTest, ReachesTheDriveBySdo) {
  EXPECT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kNmtState, 3); }));
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1018, 1)), (codec::SdoResponse{0xBEE, 0x1018, 3, 1, 0}));
  EXPECT_EQ(sdo(codec::encode_sdo_write(3, 0x6081, 0, 4, 1500)), (codec::SdoResponse{1500, 0x6081, 3, 0, 0}));
  EXPECT_EQ(drive->with([](auto& d) { return d.object_u32(0x6081, 0); }), 1500u);
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x2222, 0)), (codec::SdoResponse{0x06020000, 0x2222, 3, 0, 2}));

  // A segmented upload comes back as 0x07, 0x08 reports and the closing 0x03.
  host->write(codec::encode_sdo_upload(3, 0x1008, 0));
  auto start = next(codec::cmd::kUploadStart);
  ASSERT_TRUE(start);
  EXPECT_EQ(codec::decode_upload_start(*start), (codec::UploadStart{0, 8}));
  Bytes all;
  while (all.size() < 8) {
    auto d = next(codec::cmd::kUploadData);
    ASSERT_TRUE(d);
    auto data = codec::decode_upload_data(*d);
    EXPECT_EQ(data->offset, all.size());
    all.insert(all.end(), data->bytes.begin(), data->bytes.end());
  }
  EXPECT_EQ(all, (Bytes{'Q', 'L', 'X', '6', '3', '_', 'V', '1'}));
  EXPECT_EQ(codec::decode_sdo_response(*next(codec::cmd::kSdoResponse)), (codec::SdoResponse{8, 0x1008, 3, 0, 0}));
}

TEST_F(GatewayCanTest, ReportsHeartbeatLossOnceWhenADriveFallsSilent) {
  // Two heartbeats give the period (100 ms); silence for three periods is a loss.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kNmtState, 3); }));
  EXPECT_FALSE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 3); },
                    100ms))
      << "no loss while the drive beats";
  drive->stop();
  pending.clear();
  const auto silent = std::chrono::steady_clock::now();
  auto lost = next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 3); });
  ASSERT_TRUE(lost);
  EXPECT_EQ(*codec::decode_node_event(*lost) & 0xFFFF, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 1500ms) << "three periods, not the 3 s default";
  EXPECT_FALSE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 3); },
                    200ms))
      << "reported once";
}

TEST_F(GatewayCanTest, OneTransferAtATime) {
  // Node 9 is on nobody's bus: the first request waits for its time-out, the second finds the gateway busy.
  write_all({codec::encode_sdo_read(9, 0x1000, 0), codec::encode_sdo_read(3, 0x1000, 0)});
  EXPECT_EQ(codec::decode_sdo_response(*next(codec::cmd::kSdoResponse)), (codec::SdoResponse{0x05040005, 0x1000, 3, 0, 2}));
  EXPECT_EQ(codec::decode_sdo_response(*next(codec::cmd::kSdoResponse)), (codec::SdoResponse{0, 0x1000, 9, 0, 1}));
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1000, 0))->value, 0x00010192u);

  // A cancel frees the gateway at once.
  write_all({codec::encode_sdo_read(9, 0x1000, 0), codec::encode_sdo_cancel(9)});
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1000, 0))->value, 0x00010192u);
}

// Off and on again (a test rig between runs): the host on the new port sees nothing of the old
// port's traffic, the gateway idle and the drive as it was made.
TEST_F(GatewayCanTest, APowerCycleOfGatewayAndDriveLeavesNothingOfBefore) {
  EXPECT_EQ(sdo(codec::encode_sdo_write(3, 0x6081, 0, 4, 1500))->status, 0);
  drive->with([](sim::drive::DriveSim& d) {
    for (std::uint32_t c : {0x06u, 0x07u, 0x0Fu}) d.set_object(0x6040, 0, c);
    return 0;
  });
  ASSERT_EQ(drive->state().power, sim::drive::PowerState::OperationEnabled);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 100000))->status, 0);
  // An SDO to a node nobody answers is in flight, and the gateway freezes.
  host->write(codec::encode_sdo_read(9, 0x1000, 0));
  ASSERT_TRUE(gw.wait_received(codec::cmd::kSdoRead, 1, 2000ms));
  gw.set_frozen(true);
  const auto old_path = gw.path();

  drive->power_off();
  auto p = gw.power_cycle();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_NE(*p, old_path);
  host = std::make_unique<HostPort>(*p);
  pending.clear();
  EXPECT_EQ(gw.gateway_object(0x1006, 0), 0u);
  // Switched off, the drive answers nothing: the gateway (not frozen, not busy) times the request out.
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1000, 0))->status, 1);
  bus.clear_records();
  drive->start();
  EXPECT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kBootUp, 3); }));
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x6081, 0))->value, 3000u);
  const auto st = drive->state();
  EXPECT_EQ(st.power, sim::drive::PowerState::SwitchOnDisabled);
  EXPECT_EQ(st.controlword, 0u);
  EXPECT_FALSE(next(codec::cmd::kSdoResponse, [](auto& f) { return codec::decode_sdo_response(f)->node == 9; }, 1500ms))
      << "the old port's request answered on the new one";
  EXPECT_FALSE(std::ranges::any_of(bus.records(), [](auto& r) { return r.frame.id().value() == 0x80; })) << "SYNC runs";
}

// Asked to, the gateway keeps a record of what it did not put on the bus: requests and frames read
// while frozen, an SDO request while another is in flight, frames the TX-FIFO had no room for or
// still held at a restart. Nothing without the ask.
TEST_F(GatewayCanTest, KeepsARecordOfWhatItDropsWhenAsked) {
  using Why = sim::GatewaySim::Dropped::Why;
  using What = sim::GatewaySim::Dropped::What;
  const codec::RawCanFrame rpdo(0x203, 2, {0x0F, 0x00});
  gw.set_frozen(true);
  host->write(codec::encode_sdo_write(3, 0x6081, 0, 4, 1500));
  ASSERT_TRUE(next(codec::cmd::kSdoResponse, {}, 300ms) == std::nullopt);
  EXPECT_TRUE(gw.take_dropped().empty()) << "not asked";

  gw.record_drops(true);
  write_all({codec::encode_sdo_write(3, 0x6060, 0, 1, 0xFFFFFFFF), codec::encode_can_send(rpdo), codec::encode_nmt(3, 0x80)});
  std::vector<sim::GatewaySim::Dropped> d;
  for (auto until = std::chrono::steady_clock::now() + 2s; d.size() < 3 && std::chrono::steady_clock::now() < until;) {
    auto more = gw.take_dropped();
    d.insert(d.end(), more.begin(), more.end());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].what, What::SdoWrite);
  EXPECT_EQ(d[0].why, Why::Frozen);
  EXPECT_EQ(d[0].node, 3);
  EXPECT_EQ(d[0].index, 0x6060);
  EXPECT_EQ(d[0].value, 0xFFu) << "as many bytes as the request carried";
  EXPECT_EQ(d[1].what, What::Frame);
  EXPECT_EQ(d[1].frame.id, 0x203u);
  EXPECT_EQ(d[2].what, What::Nmt);
  EXPECT_EQ(d[2].value, 0x80u);
  gw.set_frozen(false);
  EXPECT_EQ(sdo(codec::encode_sdo_write(3, 0x6081, 0, 4, 1500))->status, 0);
  EXPECT_TRUE(gw.take_dropped().empty()) << "a request that went";

  // A stalled bus holds the frames in the TX-FIFO while SYNC runs: one past its room is lost, and
  // a restart (the bit rate written) drops the rest.
  gw.set_bus_stalled(true);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 100000))->status, 0);
  std::vector<codec::RawCanFrame> many(129, rpdo);
  for (std::size_t at = 0; at < many.size(); at += codec::kMaxBatchFrames)
    host->write(codec::encode_can_batch(std::span(many).subspan(at, std::min(codec::kMaxBatchFrames, many.size() - at))));
  for (auto until = std::chrono::steady_clock::now() + 2s; gw.tx_fifo_overflows() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  d = gw.take_dropped();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].why, Why::TxFifoFull);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2100, 0, 1, 2))->status, 0);
  d = gw.take_dropped();
  EXPECT_EQ(d.size(), 128u);
  EXPECT_TRUE(std::ranges::all_of(d, [](const auto& x) { return x.why == Why::Reset && x.frame.id == 0x203u; }));
}

TEST_F(GatewayCanTest, NmtSyncBatchesAndTheTxFifo) {
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kNmtState, 3); }));
  // Start: the drive's TPDOs arrive in 0x11 batches, its heartbeat as NMT-state events.
  host->write(codec::encode_nmt(0, 1));
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) {
    return is_node_event(f, codec::node_event::kNmtState, 3) && (*codec::decode_node_event(f) & 0xFF) == 0x05;
  }));
  std::set<std::uint32_t> ids;
  std::vector<std::uint32_t> stamps;
  while (stamps.size() < 40) {
    auto f = next(codec::cmd::kCanFrames);
    ASSERT_TRUE(f);
    auto batch = codec::decode_can_frames(*f);
    ASSERT_TRUE(batch);
    EXPECT_LE(batch->frames.size(), 23u);
    for (const auto& fr : batch->frames) {
      ids.insert(fr.id);
      stamps.push_back(fr.timestamp_us);
    }
  }
  EXPECT_TRUE(ids.contains(0x183) && ids.contains(0x283));
  EXPECT_TRUE(std::ranges::any_of(stamps, [](auto t) { return t < 0x8000'0000u; })) << "the clock wrapped";

  // SYNC at 100 ms with one host frame per SYNC: the FIFO fills and overflows.
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2101, 0, 1, 1))->status, 0);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 100000))->status, 0);
  ASSERT_TRUE(bus.wait_records(
      [](auto& r) { return std::ranges::any_of(r, [](auto& x) { return x.frame.id().value() == 0x80; }); }, 2000ms));
  std::vector<codec::RawCanFrame> frames(24, codec::RawCanFrame(0x601, 2, {1, 2}));
  const Bytes one = codec::encode_can_batch(frames);
  write_all({one, one, one, one, one, one});
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 6, 2000ms));
  EXPECT_GE(gw.tx_fifo_overflows(), 10u);  // 144 frames for 128 slots, less what a SYNC or two drained
  EXPECT_LE(gw.tx_fifo_overflows(), 16u);
  EXPECT_TRUE(next(codec::cmd::kCanFrames, [](auto& f) { return codec::decode_can_frames(f)->tx_fifo_level >= 100; }));
  // Without SYNC the FIFO drains at once.
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 0))->status, 0);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (gw.tx_fifo_queued() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gw.tx_fifo_queued(), 0u);
}

namespace {

// The CAN thread wakes only once an hour, as if the scheduler held it back for the whole test.
class GatewayStalledCanTest : public GatewayCanTest {
  void adjust(sim::CanSideOptions& o) override {
    o.tick_period = std::chrono::hours(1);
    o.sync_catch_up = true;
  }
};

}  // namespace

TEST_F(GatewayStalledCanTest, SyncsDueBeforeHostFramesArriveReleaseTheFifo) {
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2101, 0, 1, 1))->status, 0);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 1000))->status, 0);
  std::vector<codec::RawCanFrame> frames(24, codec::RawCanFrame(0x201, 4, {1, 2, 3, 4}));
  const Bytes one = codec::encode_can_batch(frames);
  write_all({one, one, one, one, one});
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 5, 2000ms));
  std::this_thread::sleep_for(60ms);
  // 120 frames queued and 48 more: the 60 SYNCs of the last 60 ms have made room for them.
  write_all({one, one});
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 7, 2000ms));
  EXPECT_EQ(gw.tx_fifo_overflows(), 0u);
  EXPECT_GE(gw.tx_fifo_stats().syncs, 59u);
  EXPECT_LE(gw.tx_fifo_queued(), 120u + 48u - 59u);
  EXPECT_TRUE(bus.wait_records(
      [](auto& r) { return std::ranges::count_if(r, [](auto& x) { return x.frame.id().value() == 0x80; }) >= 59; },
      2000ms));
}

TEST_F(GatewayStalledCanTest, AFrameSentOnceSyncStoppedGoesAfterWhatTheFifoHeld) {
  // A host's SYNC of its own after the gateway's stopped: the frames it is for go first.
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2101, 0, 1, 1))->status, 0);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 1'000'000))->status, 0);
  host->write(codec::encode_can_batch(std::vector(3, codec::RawCanFrame(0x201, 2, {1, 2}))));
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 1, 2000ms));
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 0))->status, 0);
  host->write(codec::encode_can_batch(std::vector{codec::RawCanFrame(0x080, 0, {})}));
  ASSERT_TRUE(bus.wait_records(
      [](auto& r) { return std::ranges::count_if(r, [](auto& x) { return x.frame.id().value() == 0x201; }) == 3 &&
                           std::ranges::any_of(r, [](auto& x) { return x.frame.id().value() == 0x80; }); },
      2000ms));
  std::vector<std::uint32_t> ids;
  for (const auto& x : bus.records())
    if (const auto id = x.frame.id().value(); id == 0x201 || id == 0x80) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x201, 0x201, 0x201, 0x80}));
}

TEST_F(GatewayStalledCanTest, CountsPerNodeWhatReachedTheBusWhatWasLostAndTheGapsOfAStream) {
  // One frame per SYNC leaves the FIFO; the SYNCs are released as host frames come (the CAN thread
  // sleeps), so the bus's record shows which SYNC carried which frame.
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2101, 0, 1, 1))->status, 0);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 1000))->status, 0);
  const auto node2 = codec::encode_can_batch(std::vector{codec::RawCanFrame(0x202, 2, {1, 2})});
  for (std::size_t n = 1; n <= 3; ++n) {
    host->write(node2);
    ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, n, 2000ms));
    std::this_thread::sleep_for(15ms);
  }
  // An empty batch releases the SYNCs due since (and node 2's last frame with one of them).
  host->write(codec::encode_can_batch({}));
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 4, 2000ms));
  const auto syncs_before_burst = gw.tx_fifo_stats().syncs;
  // 144 frames for node 5 at once, for 128 slots.
  std::vector<codec::RawCanFrame> burst(24, codec::RawCanFrame(0x205, 1, {7}));
  const Bytes five = codec::encode_can_batch(burst);
  write_all({five, five, five, five, five, five});
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 10, 2000ms));

  // The counters change as the gateway takes each batch; its frames reach the bus once it has let go
  // of its lock, so the record is read once it holds everything the counters say went out.
  const auto counters = gw.node_counters();
  const auto sent_syncs = gw.tx_fifo_stats().syncs;
  const auto on_bus = [](const auto& r, std::uint32_t id) {
    return static_cast<std::size_t>(std::ranges::count_if(r, [&](auto& x) { return x.frame.id().value() == id; }));
  };
  ASSERT_TRUE(bus.wait_records(
      [&](auto& r) {
        return on_bus(r, 0x080) == sent_syncs && on_bus(r, 0x202) == counters.at(2).to_node &&
               on_bus(r, 0x205) == counters.at(5).to_node;
      },
      2000ms));
  const auto records = bus.records();
  std::vector<std::size_t> syncs_before;  // SYNCs on the bus before each node 2 frame
  std::size_t syncs = 0;
  for (const auto& r : records) {
    if (r.frame.id().value() == 0x080) ++syncs;
    if (r.frame.id().value() == 0x202) syncs_before.push_back(syncs);
  }
  ASSERT_GE(syncs_before.size(), 2u);
  const auto& c2 = counters.at(2);
  EXPECT_EQ(c2.to_node, syncs_before.size());
  EXPECT_EQ(c2.overflows, 0u);
  // Every SYNC between two of its frames that carried none of them; none after the last one.
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < syncs_before.size(); ++i) gaps += syncs_before[i] - syncs_before[i - 1] - 1;
  EXPECT_GT(gaps, 0u);
  EXPECT_EQ(c2.empty_syncs, gaps);
  const auto& c5 = counters.at(5);
  EXPECT_EQ(c5.overflows, gw.tx_fifo_overflows());
  // 16 too many, less one for each SYNC due while the batches came in (a loaded machine hands the
  // gateway the burst in pieces).
  EXPECT_GE(c5.overflows + (sent_syncs - syncs_before_burst), 16u);
  EXPECT_EQ(c5.overflows + gw.tx_fifo_queued() + c5.to_node + c2.to_node, 3u + 144u) << "every frame accounted for";

  const auto report = gw.counters_report();
  EXPECT_NE(report.find(fmt::format("node 2: 0 frames from it, {} to it, 0 lost to a full TX-FIFO, {} empty SYNC periods",
                                    c2.to_node, gaps)),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(fmt::format("{} lost to a full TX-FIFO", c5.overflows)), std::string::npos) << report;
  EXPECT_NE(report.find("node 3: "), std::string::npos) << "the drive is listed\n" << report;
}

namespace {

// The CAN thread is preempted for 5 ms after each tick took its SYNCs and frames, before it sends
// them; meanwhile the port's thread releases the SYNCs due when host frames come.
class GatewayPreemptedCanTest : public GatewayCanTest {
  void adjust(sim::CanSideOptions& o) override {
    o.tick_send_delay = 5ms;
    o.sync_catch_up = true;
  }
};

// The port's thread is held back for a second before each read.
class GatewayLateReaderTest : public GatewayCanTest {
  void adjust(sim::CanSideOptions& o) override {
    o.port_read_delay = 1000ms;
    o.fifo_report_period = 5ms;
  }
};

}  // namespace

TEST_F(GatewayPreemptedCanTest, SetpointsReachTheBusInTheOrderTheFifoReleasedThem) {
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2101, 0, 1, 1))->status, 0);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x1006, 0, 4, 1000))->status, 0);
  // A numbered set-point stream, three frames every 2 ms: both threads release it.
  std::uint8_t n = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<codec::RawCanFrame> frames;
    for (int i = 0; i < 3; ++i, ++n) frames.emplace_back(0x201, 1, std::array<std::uint8_t, 8>{n});
    host->write(codec::encode_can_batch(frames));
    std::this_thread::sleep_for(2ms);
  }
  auto setpoints = [](const std::vector<sim::vcan::Record>& r) {
    std::vector<std::uint8_t> out;
    for (const auto& x : r)
      if (x.frame.id().value() == 0x201) out.push_back(x.frame.data()[0]);
    return out;
  };
  ASSERT_TRUE(bus.wait_records([&](const auto& r) { return setpoints(r).size() >= 120; }, 10s));
  const auto order = setpoints(bus.records());
  EXPECT_EQ(order.size(), 120u);
  EXPECT_TRUE(std::ranges::is_sorted(order)) << "a set-point reached the drive after a later one";
  EXPECT_EQ(gw.tx_fifo_overflows(), 0u);
}

TEST_F(GatewayLateReaderTest, ALevelReportHoldsTheFramesTheHostWroteBeforeIt) {
  ASSERT_TRUE(host);
  host->write(codec::encode_gateway_od_write(0x1006, 0, 4, 100'000));
  ASSERT_TRUE(next(codec::cmd::kSdoResponse, {}, 5s));
  // SYNC every 100 ms releases one frame: 48 frames stay in the TX-FIFO for seconds.
  std::vector<codec::RawCanFrame> frames(24, codec::RawCanFrame(0x201, 4, {1, 2, 3, 4}));
  const Bytes one = codec::encode_can_batch(frames);
  write_all({one, one});
  const auto written = std::chrono::steady_clock::now();
  // A report that left out what the port's thread has not read yet would say the FIFO is empty
  // for the second it is held back.
  const auto report = next(codec::cmd::kCanFrames, [](auto& f) { return codec::decode_can_frames(f)->tx_fifo_level >= 40; }, 5s);
  ASSERT_TRUE(report);
  EXPECT_LT(std::chrono::steady_clock::now() - written, 700ms);
}

TEST_F(GatewayCanTest, HearsOnlyDrivesAtItsBitRate) {
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kNmtState, 3); }));
  // At 1000 kbit/s the 500 kbit/s drive is neither heard nor answers.
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2100, 0, 1, 0))->status, 0);
  EXPECT_EQ(gw.can_bitrate(), 1'000'000u);
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1000, 0))->status, codec::kSdoStatusTimeout);
  EXPECT_EQ(sdo(codec::encode_gateway_od_write(0x2100, 0, 1, 2))->status, 0);
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x1000, 0))->value, 0x00010192u);
}

namespace {
// NMT-state events only on a change: what is left to end a loss is the gateway's own report.
class GatewayChangeOnlyCanTest : public GatewayCanTest {
  void adjust(sim::CanSideOptions& o) override { o.nmt_change_only = true; }
};
}  // namespace

TEST_F(GatewayChangeOnlyCanTest, MeasuresTheHeartbeatBetweenBeatsAndALossEndsWhenBeatsComeAgain) {
  // Node 9 beats the way some stacks do: its first heartbeat right after the boot-up.
  auto node = bus.attach("node9", [](const sim::vcan::CanFrame&) {});
  auto send = [&](std::uint8_t state) { ASSERT_TRUE(node->send(*sim::vcan::CanFrame::classic(0x709, {state}))); };
  // Each beat a period after the one before, however late it went: catching up on a schedule, a
  // beat held back by a loaded host would follow its predecessor at once, and that short gap is
  // measured as the period. True when no gap came near three periods (a real loss).
  auto beat_for = [&](std::chrono::milliseconds period, int beats) {
    auto last = std::chrono::steady_clock::now();
    bool regular = true;
    for (int i = 0; i < beats; ++i) {
      std::this_thread::sleep_until(last + period);
      send(0x7F);
      const auto now = std::chrono::steady_clock::now();
      regular = regular && now - last < period * 5 / 2;
      last = now;
    }
    return regular;
  };
  auto lost = [](const RawFrame& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 9); };
  auto beat_seen = [](const RawFrame& f) { return is_node_event(f, codec::node_event::kNmtState, 9); };
  send(0x00);
  send(0x7F);
  if (beat_for(100ms, 5)) {
    // Everything that arrived meanwhile is read within the wait, shorter than three periods.
    EXPECT_FALSE(next(codec::cmd::kNodeEvent, lost, 100ms)) << "the gap after the boot-up is no period";
  }
  pending.clear();

  ASSERT_TRUE(next(codec::cmd::kNodeEvent, lost)) << "silence of three periods";
  pending.clear();
  // Back with a slower beat, in the same state: the first beat is reported (it ends the loss), and
  // the period is measured again.
  send(0x7F);
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, beat_seen));
  if (beat_for(200ms, 4)) {
    EXPECT_FALSE(next(codec::cmd::kNodeEvent, lost, 100ms)) << "measured again after the loss";
  }

  // A producer time written through the gateway is the period from then on.
  EXPECT_EQ(sdo(codec::encode_sdo_write(3, 0x1017, 0, 2, 400))->status, 0);
  pending.clear();
  const auto quiet = std::chrono::steady_clock::now();
  auto drive_lost = [](const RawFrame& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 3); };
  EXPECT_FALSE(next(codec::cmd::kNodeEvent, drive_lost, 450ms)) << "a 400 ms beat is no loss of a 100 ms one";
  drive->stop();
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, drive_lost, 4000ms));
  const auto silent_for = std::chrono::steady_clock::now() - quiet;
  EXPECT_GT(silent_for, 1100ms) << "three periods of 400 ms after the last beat";
  EXPECT_LT(silent_for, 2800ms) << "the written period, not the 3 s default";
}

namespace {
class GatewayShortLossCanTest : public GatewayCanTest {
  void adjust(sim::CanSideOptions& o) override { o.heartbeat_timeout = 200ms; }
};
}  // namespace

TEST_F(GatewayShortLossCanTest, SupervisesANodeFromItsFirstHeartbeatNotFromItsBootUp) {
  // Node 9 boots with its producer time at 0, as an I/O module ships: before, its boot-up alone
  // started the supervision and a loss followed.
  auto node = bus.attach("node9", [](const sim::vcan::CanFrame&) {});
  auto send = [&](std::uint8_t state) { ASSERT_TRUE(node->send(*sim::vcan::CanFrame::classic(0x709, {state}))); };
  auto lost = [](const RawFrame& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 9); };
  send(0x00);
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kBootUp, 9); }));
  EXPECT_FALSE(next(codec::cmd::kNodeEvent, lost, 700ms)) << "no heartbeat, no supervision";
  // Its first heartbeat starts it, and silence after it is a loss.
  send(0x7F);
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, lost, 3000ms));
  pending.clear();
  // A new boot-up ends the supervision until the next beat.
  send(0x00);
  EXPECT_FALSE(next(codec::cmd::kNodeEvent, lost, 700ms));
}

TEST_F(GatewayCanTest, ANodeThatBeatsAgainAfterALossIsFoundAndStaysFound) {
  // Node 9 beats at 100 ms, but one beat comes 2 ms after the one before (a late send on a loaded
  // host): that gap reads as the period, and the next ordinary gap as a loss.
  auto node = bus.attach("node9", [](const sim::vcan::CanFrame&) {});
  auto send = [&](std::uint8_t state) { ASSERT_TRUE(node->send(*sim::vcan::CanFrame::classic(0x709, {state}))); };
  auto lost = [](const RawFrame& f) { return is_node_event(f, codec::node_event::kHeartbeatLost, 9); };
  send(0x00);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    send(0x7F);
  }
  std::this_thread::sleep_for(2ms);
  send(0x7F);
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, lost));
  pending.clear();

  // Beats every 100 ms again: the first ends the loss, and none of the next ones is taken for one.
  auto last = std::chrono::steady_clock::now();
  auto longest = 0ms;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_until(last + 100ms);
    send(0x7F);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  // A host that held this thread back for three periods makes a real loss; only shorter gaps tell.
  if (longest < 250ms) {
    EXPECT_FALSE(next(codec::cmd::kNodeEvent, lost, 50ms)) << "lost again after it beat";
  }
  pending.clear();
  // It still counts as lost when it falls silent for good.
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, lost, 4000ms));
}

// ---- orv-sim gateway, started as a user starts it ------------------------------------------------

namespace {

// `orv-sim` as a child process, with its standard output and error read through pipes.
class SimProcess {
 public:
  /// `unprivileged`: when the tests run as root, the child runs as nobody (file permissions apply).
  /// `binary`: the program to run, by default the build's orv-sim.
  explicit SimProcess(std::vector<std::string> args, bool unprivileged = false,
                      std::string binary = std::string(ORV_BINARY_DIR) + "/sim/orv-sim") {
    args.insert(args.begin(), std::move(binary));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (unprivileged && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  /// The first line of standard output, without its line feed; none when it ends or stays silent.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out_text_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(out_, out_text_, left)) return std::nullopt;
    }
    return out_text_.substr(0, out_text_.find('\n'));
  }
  /// Sends `sig` (none: lets it end by itself) and waits for the exit; its status, or -1 when it
  /// was killed or did not end within `timeout`.
  int finish(int sig = 0, std::chrono::milliseconds timeout = 10s) {
    if (sig) ::kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    while (read_some(err_, err_text_, 0ms)) {
    }
    while (read_some(out_, out_text_, 0ms)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /// Standard error, complete after finish().
  const std::string& err() const { return err_text_; }
  /// Standard output, complete after finish().
  const std::string& out() const { return out_text_; }
  void signal(int sig) { ::kill(pid_, sig); }
  /// Waits until standard error holds `text`; false on time-out.
  bool wait_err(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (err_text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(err_, err_text_, left)) return false;
    }
    return true;
  }

 private:
  static bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/orv-sim-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

std::uint8_t nmt_state_of(const RawFrame& f, std::uint8_t node) {
  return is_node_event(f, codec::node_event::kNmtState, node) ? *codec::decode_node_event(f) & 0xFF : 0;
}

}  // namespace

// Each simulator parsed its options by hand: "--folder=DIR" was an unknown option, and the help and
// the faults were worded per simulator.
TEST(OrvSimOptions, EverySimulatorListsItsOptionsAndRefusesAlike) {
  struct Case {
    const char* simulator;
    std::vector<std::string> options;  // every option the help lists; the first takes a value
  };
  const Case cases[] = {
      {"gateway", {"--nodes", "--unconfigured", "--eds", "--noise", "--tpdo-rate", "--bus", "--interface", "--link",
                   "--bootloader"}},
      {"gateway-firmware", {"--version", "--folder"}},
      {"vcan", {"--devices", "--product", "--interface", "--socket"}},
      {"bootloader", {"--devices", "--product", "--link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simulator);
    for (const char* help : {"--help", "-h"}) {
      SimProcess sim({c.simulator, help});
      ASSERT_EQ(sim.finish(), 0) << sim.err();
      EXPECT_NE(sim.out().find(std::string("orv-sim ") + c.simulator + " [OPTIONS]"), std::string::npos) << sim.out();
      for (const auto& o : c.options) EXPECT_NE(sim.out().find("  " + o + " "), std::string::npos) << o << sim.out();
    }
    const std::string tail = std::string(" (orv-sim ") + c.simulator + " --help lists the options)\n";
    struct Fault {
      std::vector<std::string> args;
      std::string says;
    };
    const Fault faults[] = {{{"--bogus"}, "--bogus"}, {{c.options[0]}, c.options[0] + ": 1 required"}, {{"stray"}, "stray"}};
    for (const auto& f : faults) {
      std::vector<std::string> args{c.simulator};
      args.insert(args.end(), f.args.begin(), f.args.end());
      SimProcess sim(args);
      EXPECT_EQ(sim.finish(), 2) << f.says;
      EXPECT_TRUE(sim.err().starts_with(std::string("orv-sim ") + c.simulator + ": ")) << sim.err();
      EXPECT_NE(sim.err().find(f.says), std::string::npos) << sim.err();
      EXPECT_TRUE(sim.err().ends_with(tail)) << sim.err();
      EXPECT_TRUE(sim.out().empty()) << sim.out();
    }
  }
  // Numbers keep their bases and ranges: --devices is decimal, --product takes C's prefixes.
  const std::pair<std::vector<std::string>, std::string> ranges[] = {
      {{"vcan", "--devices", "128"}, "--devices: takes 0 to 127, not '128'"},
      {{"bootloader", "--devices", "0"}, "--devices: takes 1 to 127, not '0'"},
      {{"bootloader", "--product", "0x10000"}, "--product: takes 0 to 0xFFFF, not '0x10000'"},
      {{"gateway", "--tpdo-rate", "1001"}, "--tpdo-rate: takes 1 to 1000, not '1001'"},
      {{"gateway", "--unconfigured", "0x10"}, "--unconfigured: takes 0 to 127, not '0x10'"},
      {{"gateway", "--noise", "maybe"}, "--noise: maybe not in {on,off}"},
  };
  for (const auto& [args, says] : ranges) {
    SimProcess sim(args);
    EXPECT_EQ(sim.finish(), 2) << says;
    EXPECT_NE(sim.err().find(says), std::string::npos) << sim.err();
  }

  TempDir dir;
  SimProcess writer({"gateway-firmware", "--version=1.4", "--folder=" + (dir.path / "fw").string()});
  EXPECT_EQ(writer.finish(), 0) << writer.err();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "fw" / "orv-sim-gateway-1.4.zip"));
}

TEST(OrvSimGateway, ADriveBootsBeatsAnswersSdoAndSendsTpdosOnceOperational) {
  SimProcess sim({"gateway", "--nodes", "3,4"});
  const auto port = sim.first_line();
  ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
  HostPort host(*port);
  std::deque<RawFrame> pending;
  auto next = [&](std::uint8_t cmd, const std::function<bool(const RawFrame&)>& pred = {},
                  std::chrono::milliseconds timeout = 3000ms) { return next_frame(host, pending, cmd, pred, timeout); };
  auto sdo = [&](const Bytes& request) -> std::optional<codec::SdoResponse> {
    host.write(request);
    auto f = next(codec::cmd::kSdoResponse);
    return f ? codec::decode_sdo_response(*f) : std::nullopt;
  };

  // It boots (again, now that someone listens), and beats at the producer time written to it.
  host.write(codec::encode_nmt(3, 0x81));
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return is_node_event(f, codec::node_event::kBootUp, 3); }));
  EXPECT_EQ(sdo(codec::encode_sdo_write(3, 0x1017, 0, 2, 50)), (codec::SdoResponse{50, 0x1017, 3, 0, 0}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return nmt_state_of(f, 3) == 0x7F; }));

  // The dictionary is the studio's drive EDS; each drive has a serial number of its own (for LSS).
  const auto type = sdo(codec::encode_sdo_read(3, 0x1000, 0));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->status, 0);
  EXPECT_EQ(type->value & 0xFFFF, 402u) << "a CiA 402 device";
  const auto serial3 = sdo(codec::encode_sdo_read(3, 0x1018, 4));
  const auto serial4 = sdo(codec::encode_sdo_read(4, 0x1018, 4));
  ASSERT_TRUE(serial3 && serial4);
  EXPECT_EQ(serial3->status | serial4->status, 0);
  EXPECT_NE(serial3->value, serial4->value);
  EXPECT_EQ(sdo(codec::encode_sdo_read(3, 0x2222, 0))->status, codec::kSdoStatusAbort);

  // Operational: the TPDOs come in 0x11 batches.
  EXPECT_FALSE(next(codec::cmd::kCanFrames, {}, 200ms)) << "no TPDO while pre-operational";
  host.write(codec::encode_nmt(3, 0x01));
  ASSERT_TRUE(next(codec::cmd::kNodeEvent, [](auto& f) { return nmt_state_of(f, 3) == 0x05; }));
  auto tpdo1 = [](const RawFrame& f) {
    auto batch = codec::decode_can_frames(f);
    return batch && std::ranges::any_of(batch->frames, [](auto& fr) { return fr.id == 0x183 && fr.len > 0; });
  };
  EXPECT_TRUE(next(codec::cmd::kCanFrames, tpdo1));

  EXPECT_EQ(sim.finish(SIGINT), 0) << sim.err();
}

TEST(OrvSimGateway, PutsANodeOfEachProfileAskedForOnItsBus) {
  SimProcess sim({"gateway", "--nodes", "2,5:io,7:timed"});
  const auto port = sim.first_line();
  ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
  HostPort host(*port);
  std::deque<RawFrame> pending;
  auto read = [&](std::uint8_t node, std::uint16_t index, std::uint8_t sub) -> std::optional<codec::SdoResponse> {
    host.write(codec::encode_sdo_read(node, index, sub));
    auto f = next_frame(host, pending, codec::cmd::kSdoResponse, {}, 3000ms);
    return f ? codec::decode_sdo_response(*f) : std::nullopt;
  };
  struct Case {
    std::uint8_t node;
    std::uint16_t index;
    std::uint8_t status;
    std::uint32_t value;
  };
  // Device types 402 and 401; the I/O node has no identity and no heartbeat, and no drive objects.
  const Case cases[] = {{2, 0x1000, 0, 0x00010192}, {7, 0x1000, 0, 0x00010192}, {5, 0x1000, 0, 0x00030191},
                        {5, 0x1018, 0, 0},          {5, 0x1017, 0, 0},          {5, 0x6041, 2, 0x06020000}};
  for (const auto& c : cases) {
    const auto r = read(c.node, c.index, c.index == 0x1018 ? 1 : 0);
    ASSERT_TRUE(r) << int(c.node) << std::hex << " 0x" << c.index;
    EXPECT_EQ(r->status, c.status) << int(c.node) << std::hex << " 0x" << c.index;
    EXPECT_EQ(r->value, c.value) << int(c.node) << std::hex << " 0x" << c.index;
  }
  EXPECT_EQ(sim.finish(SIGTERM), 0);

  SimProcess bad({"gateway", "--nodes", "5:servo"});
  EXPECT_EQ(bad.finish(), 2);
  EXPECT_NE(bad.err().find("bad node list '5:servo'"), std::string::npos) << bad.err();
}

TEST(OrvSimGateway, LinksItsPortAtAPathAndRemovesTheLinkAtExit) {
  TempDir dir;
  const auto link = dir.path / "ttyV0";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    SimProcess sim({"gateway", "--link", link.string()});
    const auto port = sim.first_line();
    ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
    EXPECT_EQ(*port, link.string());
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::read_symlink(link).string().starts_with("/dev/pts/"));
    {
      HostPort host(link.string());  // through the link, as the studio opens it
      host.write(codec::encode_sdo_read(1, 0x1000, 0));
      std::deque<RawFrame> pending;
      auto reply = next_frame(host, pending, codec::cmd::kSdoResponse, {}, 3000ms);
      ASSERT_TRUE(reply);
      EXPECT_EQ(codec::decode_sdo_response(*reply)->status, 0);
    }
    EXPECT_EQ(sim.finish(sig), 0) << sim.err();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link went with it";
  }
}

TEST(OrvSimGateway, RefusesToReplaceWhatIsAtTheLinkPath) {
  TempDir dir;
  const auto path = dir.path / "ttyV0";
  struct Existing {
    const char* what;
    std::function<void()> make;
  };
  const Existing cases[] = {
      {"a link of someone else's", [&] { std::filesystem::create_symlink("/dev/null", path); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
      {"a file", [&] { std::ofstream(path) << "keep me"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    c.make();
    const auto before = std::filesystem::symlink_status(path).type();
    SimProcess sim({"gateway", "--link", path.string()});
    EXPECT_EQ(sim.finish(0), 1);
    EXPECT_NE(sim.err().find(path.string() + " already exists"), std::string::npos) << sim.err();
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << "left as it was";
  }
  std::string text;
  std::getline(std::ifstream(path), text);
  EXPECT_EQ(text, "keep me");
}

TEST(OrvSimGateway, AFolderOnlyRootMayWriteGetsAHintToRunItWithSudo) {
  TempDir dir;
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
  std::filesystem::create_directory(dir.path / "dev");
  std::filesystem::permissions(dir.path / "dev", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                     std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
  const auto link = (dir.path / "dev" / "ttyV0").string();
  // Copies of the program and its EDS that nobody can reach: the checkout may lie in a folder only
  // its owner may enter (mktemp -d).
  const auto binary = dir.path / "orv-sim", eds = dir.path / "CiA402.eds";
  std::filesystem::copy_file(std::string(ORV_BINARY_DIR) + "/sim/orv-sim", binary);
  std::filesystem::copy_file(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds", eds);
  SimProcess sim({"gateway", "--nodes", "2", "--link", link, "--eds", eds.string()}, /*unprivileged=*/true,
                 binary.string());
  EXPECT_EQ(sim.finish(0), 1);
  EXPECT_NE(sim.err().find("cannot create " + link + ": Permission denied"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("sudo " + binary.string() + " gateway --nodes 2 --link " + link), std::string::npos)
      << sim.err();
}

TEST(OrvSimGateway, KeepsAnsweringWhileADriveSendsASynchronousTpdoOnEverySync) {
  // The studio's way to a drive that answers on SYNC: node 1's TPDO1 synchronous, everything
  // started, SYNC every 1 ms, then SDO reads of node 2 one after the other. The drives' answers cross
  // on two threads (the SYNC's TPDO and the read's reply) all the time.
  SimProcess sim({"gateway", "--nodes", "1,2"});
  const auto port = sim.first_line();
  ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
  HostPort host(*port);
  std::deque<RawFrame> pending;
  std::size_t tpdos = 0;
  auto count_tpdos = [&](const RawFrame& f) {
    if (f.cmd != codec::cmd::kCanFrames) return;
    if (auto batch = codec::decode_can_frames(f))
      tpdos += static_cast<std::size_t>(std::ranges::count_if(batch->frames, [](auto& fr) { return fr.id == 0x181; }));
  };
  auto sdo = [&](const Bytes& request) -> std::optional<codec::SdoResponse> {
    host.write(request);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& r : host.read(1, 50ms)) {
        if (!r) continue;
        count_tpdos(*r);
        if (r->cmd == codec::cmd::kSdoResponse) return codec::decode_sdo_response(*r);
      }
    }
    return std::nullopt;
  };
  auto status = [&](const Bytes& request) { return sdo(request).transform([](const auto& r) { return r.status; }); };
  ASSERT_EQ(status(codec::encode_sdo_write(1, 0x1800, 1, 4, 0x8000'0181u)), 0);
  ASSERT_EQ(status(codec::encode_sdo_write(1, 0x1800, 2, 1, 1)), 0);
  ASSERT_EQ(status(codec::encode_sdo_write(1, 0x1800, 1, 4, 0x181)), 0);
  host.write(codec::encode_nmt(0, 0x01));
  ASSERT_EQ(status(codec::encode_gateway_od_write(0x1006, 0, 4, 1000)), 0);

  const auto end = std::chrono::steady_clock::now() + 20s;
  std::size_t reads = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto r = sdo(codec::encode_sdo_read(2, 0x6041, 0));
    ASSERT_TRUE(r) << "read " << reads << " went unanswered";
    ASSERT_EQ(r->status, 0) << "read " << reads;
    ++reads;
  }
  EXPECT_GT(tpdos, 1000u) << "node 1 answered the SYNCs";
  std::printf("%zu reads answered, %zu synchronous TPDOs seen\n", reads, tpdos);

  // Its counters, on request and at the end.
  sim.signal(SIGUSR1);
  EXPECT_TRUE(sim.wait_err("counters since start")) << sim.err();
  // Status 0: it ended by itself, before its own one-second limit (past it, it exits with 1).
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.finish(SIGTERM), 0) << sim.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  const auto& err = sim.err();
  EXPECT_NE(err.find("counters since start", err.find("counters since start") + 1), std::string::npos) << err;
  for (const char* line : {"node 1: ", "node 2: ", "SYNC: "}) EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

// The library could start a gateway in its bootloader, the command line could not: the dialog's
// recovery from a cut update had nothing to be tried on by hand.
TEST(OrvSimGateway, StartsInItsBootloaderWhenAsked) {
  for (const bool boot : {false, true}) {
    SCOPED_TRACE(boot);
    std::vector<std::string> args{"gateway"};
    if (boot) args.push_back("--bootloader");
    SimProcess sim(args);
    const auto port = sim.first_line();
    ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
    canopen_gateway_sdk::UpdateOptions options;
    options.open_timeout = 0ms;  // one attempt
    options.info_timeout = 2000ms;
    asio::io_context io;
    std::optional<bool> opened;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto gw = co_await canopen_gateway_sdk::open_in_mode(*port, canopen_gateway_sdk::OpenMode::Bootloader, options);
          opened = gw.has_value();
          if (gw) co_await canopen_gateway_sdk::close_and_wait(std::move(gw->client), std::move(gw->task));
        },
        asio::detached);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!opened && std::chrono::steady_clock::now() < end) io.run_for(20ms);
    io.run_for(200ms);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, boot) << "it answers in its bootloader exactly when asked to start there";
    EXPECT_EQ(sim.finish(SIGINT), 0) << sim.err();
  }
}

TEST(OrvSimGateway, TakesAFirmwareUpdateFromItsOwnPackageAndIsFoundAgainByItsSerialNumber) {
  TempDir dir;
  // The developer's opt-in, with a runtime folder of the test's own (the announcements live there).
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& v) : name(std::move(n)) {
      if (const char* o = std::getenv(name.c_str())) old = o;
      ::setenv(name.c_str(), v.c_str(), 1);
    }
    ~Env() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  std::filesystem::create_directory(dir.path / "run");
  const Env run("XDG_RUNTIME_DIR", (dir.path / "run").string()), all("CIA402_DEV_ALL_PORTS", "1");
  const auto link = dir.path / "ttyV0";
  SimProcess sim({"gateway", "--link", link.string()});
  const auto port = sim.first_line();
  ASSERT_TRUE(port) << sim.finish(SIGKILL) << sim.err();
  const auto serial = canopen_gateway_sdk::usb_serial_of_port(*port);
  ASSERT_TRUE(serial) << "announced under the opt-in";
  EXPECT_TRUE(canopen_gateway_sdk::check_serial_number(*serial)) << *serial;
  {
    const Env off("CIA402_DEV_ALL_PORTS", "0");
    EXPECT_FALSE(canopen_gateway_sdk::usb_serial_of_port(*port)) << "and only under it";
  }

  SimProcess writer({"gateway-firmware", "--version", "1.3", "--folder", (dir.path / "fw").string()});
  EXPECT_EQ(writer.finish(), 0) << writer.err();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "fw" / "orv-sim-gateway-1.3.zip"));

  const auto image = sim::gateway_firmware_image(0x0103);
  canopen_gateway_sdk::UpdateOptions options;
  options.request_timeout = 2000ms;  // a loaded machine; the studio's own values are shorter
  options.info_timeout = 1000ms;
  asio::io_context io;
  std::optional<canopen_gateway_sdk::SdkResult<std::uint32_t>> result;
  asio::co_spawn(io, canopen_gateway_sdk::update_firmware(*port, image, options, [](auto, auto, auto) {}, std::nullopt),
                 [&](std::exception_ptr, canopen_gateway_sdk::SdkResult<std::uint32_t> r) { result = std::move(r); });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < end) io.run_for(20ms);
  ASSERT_TRUE(result) << "the update ended";
  ASSERT_TRUE(*result) << result->error().display();
  EXPECT_EQ(**result, 0x0103u);
  // Back on a new pseudo-terminal: the link followed, and it answers as the new firmware.
  EXPECT_TRUE(std::filesystem::read_symlink(link).string().starts_with("/dev/pts/"));
  EXPECT_EQ(canopen_gateway_sdk::usb_serial_of_port(*port), serial);

  EXPECT_EQ(sim.finish(SIGINT), 0) << sim.err();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path / "run" / "orv-sim-gateways")) << "the announcement went with it";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}
