#include "canopen_gateway_sdk/client.hpp"

#include "test_support.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace gw_test;
using sdk::Event;
using sdk::SdkError;
using codec::Bytes;

namespace {

class SerialClientTest : public LinkFixture {};

// Long enough for a loaded machine: these requests are answered, so the wait only bounds a fault.
constexpr auto kAnswerWait = 3000ms;

SdkError::Kind kind_of(const sdk::SdkResult<codec::SdoResponse>& r) { return r ? SdkError::Kind::Update : r.error().kind(); }

}  // namespace

TEST_F(SerialClientTest, SdoReadRoundTrip) {
  auto r = run(io, client->sdo_read(5, 0x1000, 0, kAnswerWait));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
  EXPECT_EQ(**r, (codec::SdoResponse{0x00020192, 0x1000, 5, 0, 0}));
  auto w = run(io, client->gateway_od_write(0x1006, 0, 4, 1000, kAnswerWait));
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->node, 0);
  EXPECT_EQ(gw.gateway_object(0x1006, 0), 1000u);
}

TEST_F(SerialClientTest, SecondRequestForTheSameKeyIsBusyAndNeverWritten) {
  gw.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 100ms});
  std::optional<sdk::SdkResult<codec::SdoResponse>> first;
  asio::co_spawn(io, client->sdo_read(5, 0x1018, 1, kAnswerWait), [&](std::exception_ptr, auto r) { first = r; });
  auto second = run(io, client->sdo_read(5, 0x1018, 1, kAnswerWait));
  ASSERT_TRUE(second);
  EXPECT_EQ(kind_of(*second), SdkError::Kind::Busy);
  EXPECT_FALSE(first);
  while (!first) io.run_one_for(10ms);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->value, 0x12345678u);
  EXPECT_EQ(gw.received(0x01).size(), 1u);
}

TEST_F(SerialClientTest, TimeOutCancelsTheKey) {
  gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
  auto r = run(io, client->sdo_read(5, 0x1000, 0, 50ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(kind_of(*r), SdkError::Kind::Timeout);
  ASSERT_TRUE(pump_until(io, [&] { return !gw.received(0x04).empty(); }));
  EXPECT_EQ(gw.received(0x04)[0].seq, 5);
  // The key is free again.
  auto again = run(io, client->sdo_read(5, 0x1000, 0, kAnswerWait));
  EXPECT_TRUE(again && *again);
}

TEST_F(SerialClientTest, PublishesEveryFrameKindInOrder) {
  auto rx = client->events();
  codec::RawCanFrame can(0x185, 2, {1, 2});
  gw.send_sdo_response({7, 0x6041, 5, 0, 0});  // nobody waits for it
  gw.send_node_event(codec::node_event::kHeartbeatLost, 5, 0);
  gw.send_can_frames(std::vector{can}, 17);
  gw.send_raw({0x13, 0xAA, 0x55, 0xE1, 0x01});  // garbage and a false header cost nothing
  gw.send_can_frame(can);
  gw.send_iap_frames(std::vector{can, can});
  Bytes bad = codec::encode_frame(0x21, 5, Bytes{1, 0, 0});
  bad[7] ^= 0x40;
  gw.send_raw(bad);
  gw.send_frame(0x37, 0, Bytes{0x01});  // too short: dropped
  gw.send_iap_filter_ack({{0x01, 0x02}});
  gw.send_frame(0x99, 0, {});  // unknown: dropped
  gw.send_node_event(codec::node_event::kBootUp, 6, 0);

  std::vector<Event> got;
  run(io, [&]() -> asio::awaitable<bool> {
    while (got.size() < 8) {
      auto item = co_await rx.recv_until(std::chrono::steady_clock::now() + 1s);
      if (!item) break;
      if (auto* e = std::get_if<Event>(&*item)) got.push_back(*e);
    }
    co_return true;
  }());
  const std::vector<Event> want = {
      Event::SdoResponse{{7, 0x6041, 5, 0, 0}},
      Event::NodeEvent{0x02050000},
      Event::CanFrames{{can}, 17},
      Event::CanFrame{can},
      Event::IapFrames{{can, can}},
      Event::FrameError{codec::DecodeError::crc_mismatch(codec::crc16_modbus(std::span(bad).subspan(2, 7)),
                                                         static_cast<std::uint16_t>(bad[9] | (bad[10] << 8)))},
      Event::IapFilterAck{{{0x01, 0x02}}},
      Event::NodeEvent{0x01060000},
  };
  EXPECT_EQ(got, want);
}

// The studio paces set-points against the gateway's TX-FIFO level, and the level cannot hold a
// frame the link wrote after the gateway sent the report: each report carries the count of CAN
// frames written when the port last held no unread input. Frames written while a report waits in
// the port (as after a stall of the link's thread) are not in it, nor frames still queued.
TEST_F(SerialClientTest, CountsTheCanFramesItWritesAndStampsEachLevelReportWithThem) {
  auto rx = client->events();
  const std::vector<codec::RawCanFrame> frames(30, codec::RawCanFrame(0x203, 4, {1, 2, 3, 4}));
  const auto before = std::chrono::steady_clock::now();
  client->send_can_batch(frames);
  client->send_can(frames[0]);
  // Queued from outside the link's thread: handed, and nothing written until the task runs.
  EXPECT_EQ(client->can_frames_handed(), 31u);
  EXPECT_EQ(client->can_frames_written(), 0u);
  ASSERT_TRUE(pump_until(io, [&] { return client->can_frames_written() == 31u; }));
  EXPECT_GE(client->last_can_write(), before);
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanBatch, 2, 1000ms));
  ASSERT_TRUE(gw.wait_received(codec::cmd::kCanSend, 1, 1000ms));

  const codec::RawCanFrame can(0x185, 2, {1, 2});
  gw.send_can_frames(std::vector{can}, 5);
  auto first = run(io, next_of<Event::CanFrames>(rx));
  ASSERT_TRUE(first && *first);
  EXPECT_LE((*first)->frames_written, 31u);
  // Ten more wait in the link while the next report waits in the port: whichever the thread takes
  // first, the report holds 31.
  client->send_can_batch(std::span(frames).first(10));
  gw.send_can_frames(std::vector{can}, 7);
  ASSERT_TRUE(gw.wait_flushed(1000ms));
  // Written is not yet readable: on a loaded machine the kernel hands the bytes to the host's end
  // later, and a write that finds the port empty meanwhile would take the ten as held by the report.
  ASSERT_TRUE(gw.wait_unread_by_host(codec::encode_frame(codec::cmd::kCanFrames, 0, Bytes(22)).size(), 2000ms));
  auto second = run(io, next_of<Event::CanFrames>(rx));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->tx_fifo_level, 7);
  EXPECT_EQ((*second)->frames_written, 31u);
  EXPECT_GE((*second)->read_at, (*first)->read_at);
  EXPECT_LE((*second)->read_at, std::chrono::steady_clock::now());
  ASSERT_TRUE(pump_until(io, [&] { return client->can_frames_written() == 41u; }));
  EXPECT_EQ(client->can_frames_handed(), 41u);
  // The port was empty once both were done: the next report holds them.
  gw.send_can_frames(std::vector{can}, 8);
  auto third = run(io, next_of<Event::CanFrames>(rx));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->frames_written, 41u);
}

// Numbers from the wire were taken at face value: node events of node 200 counted as online nodes,
// a TX-FIFO level of 65,485 was shown against 128 slots. Such frames are bad frames, never data.
TEST_F(SerialClientTest, NumbersOutOfTheirRangeMakeABadFrame) {
  auto rx = client->events();
  const auto range = [](std::uint8_t cmd, std::uint32_t v) { return Event{Event::FrameError{codec::DecodeError::out_of_range(cmd, v)}}; };
  codec::RawCanFrame can(0x185, 2, {1, 2});
  codec::RawCanFrame wide = can;
  wide.id = 0x800;
  codec::RawCanFrame long_frame = can;
  long_frame.len = 9;
  struct Case {
    std::function<void()> send;
    Event want;
  };
  const Case cases[] = {
      {[&] { gw.send_node_event(codec::node_event::kNmtState, 200, 5); }, range(0x21, 200)},
      {[&] { gw.send_node_event(codec::node_event::kBootUp, 0, 0); }, range(0x21, 0)},
      {[&] { gw.send_node_event(9, 5, 0); }, range(0x21, 9)},
      {[&] { gw.send_node_event(codec::node_event::kNmtState, 127, 5); }, Event::NodeEvent{0x047F0005}},
      {[&] { gw.send_can_frames(std::vector{can}, 65485); }, range(0x11, 65485)},
      {[&] { gw.send_can_frames(std::vector{can}, 129); }, range(0x11, 129)},
      {[&] { gw.send_can_frames(std::vector{can}, 128); }, Event::CanFrames{{can}, 128}},
      {[&] { gw.send_can_frames(std::vector{can, wide}, 3); }, range(0x11, 0x800)},
      {[&] { gw.send_can_frame(long_frame); }, range(0x33, 9)},
      {[&] { gw.send_sdo_response({7, 0x6041, 200, 0, 0}); }, range(0x03, 200)},
      {[&] { gw.send_sdo_response({7, 0x6041, 5, 0, 3}); }, range(0x03, 3)},
      {[&] { gw.send_frame(0x11, 0, Bytes(21, 0)); },
       Event::FrameError{codec::DecodeError::bad_payload(0x11, 21)}},
      {[&] { gw.send_frame(0x21, 5, Bytes{1, 0}); }, Event::FrameError{codec::DecodeError::bad_payload(0x21, 2)}},
      {[&] { gw.send_frame(0x03, 5, Bytes(7, 0)); }, Event::FrameError{codec::DecodeError::bad_payload(0x03, 7)}},
  };
  std::vector<Event> want;
  for (const auto& c : cases) {
    c.send();
    want.push_back(c.want);
  }
  std::vector<Event> got;
  run(io, [&]() -> asio::awaitable<bool> {
    while (got.size() < want.size()) {
      auto item = co_await rx.recv_until(std::chrono::steady_clock::now() + 1s);
      if (!item) break;
      if (auto* e = std::get_if<Event>(&*item)) got.push_back(*e);
    }
    co_return true;
  }());
  EXPECT_EQ(got, want);
  EXPECT_EQ(codec::debug_text(codec::DecodeError::out_of_range(0x11, 65485)), "OutOfRange { cmd: 0x11, value: 65485 }");
}

TEST_F(SerialClientTest, HangUpGivesExactlyOneDisconnected) {
  auto rx = client->events();
  std::optional<sdk::SdkResult<codec::SdoResponse>> pending;
  gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
  asio::co_spawn(io, client->sdo_read(5, 0x1000, 0, 5000ms), [&](std::exception_ptr, auto r) { pending = r; });
  ASSERT_TRUE(pump_until(io, [&] { return !gw.received(0x01).empty(); }));
  gw.hang_up();
  auto events = run(io, until_closed(rx));
  ASSERT_TRUE(events);
  EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const Event& e) { return e.is<Event::Disconnected>(); }), 1);
  EXPECT_TRUE(events->back().is<Event::Disconnected>());
  // The waiter was released at once, not at its 5 s time-out.
  pump(io, 20ms);
  ASSERT_TRUE(pending);
  EXPECT_EQ(kind_of(*pending), SdkError::Kind::Busy);
  EXPECT_TRUE(task.finished());
  // Afterwards sending is a silent no-op and awaited calls cannot be queued.
  client->send_frame(codec::encode_nmt(0, 1));
  auto late = run(io, client->sdo_read(5, 0x1000, 0, 100ms));
  EXPECT_EQ(kind_of(*late), SdkError::Kind::NotOpen);
}

TEST_F(SerialClientTest, CloseEndsTheLinkWithoutDisconnected) {
  auto rx = client->events();
  client->close();
  auto events = run(io, until_closed(rx));
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(run(io, task.wait()).value_or(false));
  EXPECT_FALSE(client->is_open());
}

TEST_F(SerialClientTest, LosingEveryClientCopyEndsTheTask) {
  client.reset();
  EXPECT_TRUE(run(io, task.wait(std::chrono::steady_clock::now() + 1s)).value_or(false));
}

TEST_F(SerialClientTest, BootloaderSlotStaysTakenUntilABootloaderReply) {
  auto rx = client->events();
  // Frames are routed in order: once this marker's event is out, everything sent before it was handled.
  std::uint16_t marker = 0;
  auto sync = [&] {
    gw.send_node_event(codec::node_event::kBootUp, 99, ++marker);
    for (;;) {
      auto e = run(io, next_of<Event::NodeEvent>(rx, 2000ms));
      ASSERT_TRUE(e && *e);
      if ((*e)->node() == 99 && (*e)->data() == marker) break;
    }
  };
  gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
  auto r = run(io, client->request_bootloader(codec::encode_info_request(), 0x43, 50ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().kind(), SdkError::Kind::Timeout);
  // Refused at once and not written while the slot is held.
  r = run(io, client->request_bootloader(codec::encode_info_request(), 0x43, 500ms));
  EXPECT_EQ(r->error().kind(), SdkError::Kind::Busy);
  client->send_nmt(0, 1);
  ASSERT_TRUE(pump_until(io, [&] { return !gw.received(0x20).empty(); }, 2000ms));
  EXPECT_EQ(gw.received(0x42).size(), 1u);

  for (std::uint8_t reply : {0x41, 0x43, 0x47}) {
    SCOPED_TRACE(reply);
    gw.send_frame(reply, 0, Bytes(36, 0));  // the late answer frees the slot
    sync();
    auto info = run(io, client->query_info(kAnswerWait));
    ASSERT_TRUE(info && *info) << (info && !*info ? info->error().display() : "");
    EXPECT_FALSE((*info)->bootloader_running());
    // Take the slot again for the next case.
    gw.push_reply_fault({sim::ReplyFault::Kind::Silent});
    EXPECT_EQ(run(io, client->query_info(30ms))->error().kind(), SdkError::Kind::Timeout);
  }
}

TEST_F(SerialClientTest, WrongBootloaderReplyRefusesTheRequest) {
  gw.set_command_handler(0x46, [&](const codec::RawFrame&) { gw.send_frame(0x43, 0, Bytes(36, 0)); });
  auto r = run(io, client->request_bootloader(codec::encode_flash_finish(1), 0x47, kAnswerWait));
  EXPECT_EQ(r->error().kind(), SdkError::Kind::Busy);
  gw.set_command_handler(0x42, [&](const codec::RawFrame&) { gw.send_frame(0x43, 0, Bytes(30, 0)); });
  auto info = run(io, client->query_info(kAnswerWait));
  EXPECT_EQ(info->error().display(), "gateway update error: malformed 0x43 info reply");
}

TEST_F(SerialClientTest, CancelSendsTheNodeCancelOnlyForNodes) {
  client->cancel_sdo(0x00002100);
  client->cancel_sdo(0x01051018);
  client->send_nmt(0, 1);  // a marker behind both
  ASSERT_TRUE(pump_until(io, [&] { return !gw.received(0x20).empty(); }));
  auto cancels = gw.received(0x04);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0], (codec::RawFrame{{}, 0x04, 5}));
}

TEST_F(SerialClientTest, OneUploadStreamAtATime) {
  gw.set_upload_script(5, 0x1008, 0, {0, 0, {}, false});  // the first stream stays open
  sdk::AsyncQueue<sdk::UploadReport> first, second;
  ASSERT_TRUE(client->queue({sdk::SerialCommand::UploadStream{0x1008, 5, 0, first, codec::encode_sdo_upload(5, 0x1008, 0)}}));
  ASSERT_TRUE(client->queue({sdk::SerialCommand::UploadStream{0x1018, 5, 1, second, codec::encode_sdo_upload(5, 0x1018, 1)}}));
  auto r = run(io, second.pop(std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(*r->value, (sdk::UploadReport{sdk::UploadReport::Done{{0x05040005, 0x1018, 5, 1, 2}}}));
  auto start = run(io, first.pop(std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(start && start->value);
  EXPECT_TRUE(std::holds_alternative<sdk::UploadReport::Start>(start->value->value));
  EXPECT_EQ(gw.received(0x05).size(), 1u);
  // Cancelling the key closes the stream.
  client->cancel_sdo(codec::sdo_key(5, 0x1008, 0));
  auto closed = run(io, first.pop(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(closed->status, sdk::WaitStatus::Closed);
}

TEST_F(SerialClientTest, FilterSetWaitsForItsAcknowledgement) {
  struct Tunnel : sim::IapTunnelPeer {
    std::optional<codec::IapFilterAck> on_filter_set(std::span<const codec::IapFilter> f) override {
      return codec::IapFilterAck{{0xA0, static_cast<std::uint8_t>(f.size())}};
    }
    void on_raw_send(const codec::RawCanFrame&) override {}
  };
  // Firmware without a tunnel never answers.
  auto r = run(io, client->iap_filter_set({{0x580, 0x7F0}}, 50ms));
  EXPECT_EQ(r->error().kind(), SdkError::Kind::Timeout);
  gw.set_iap_peer(std::make_shared<Tunnel>());
  r = run(io, client->iap_filter_set({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, kAnswerWait));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (codec::IapFilterAck{{0xA0, 3}}));
}

TEST_F(SerialClientTest, CallsFromAnotherThreadAndIoContext) {
  // The maintenance runtime waits on its own io_context in its own thread.
  std::optional<sdk::SdkResult<codec::SdoResponse>> got;
  std::atomic<bool> done{false};
  std::thread other([&, c = *client] {
    asio::io_context own;
    asio::co_spawn(own, c.sdo_read(5, 0x1018, 1, kAnswerWait), [&](std::exception_ptr, auto r) {
      got = r;
      done = true;
    });
    own.run();
  });
  EXPECT_TRUE(pump_until(io, [&] { return done.load(); }, 2000ms));
  other.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, 0x12345678u);
}

TEST_F(SerialClientTest, WritesThePortCannotTakeAtOnceKeepTheirOrder) {
  // The far end reads slower than the frames go out, so the driver's buffer fills and drains while
  // sends keep coming: whatever had to wait must still go out before what follows it.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  auto port = sdk::SerialClient::open_port({::ptsname(master)});
  ::close(slave);
  ASSERT_TRUE(port);
  asio::io_context own;
  auto [c, handle] = *sdk::SerialClient::spawn(own.get_executor(), std::move(*port));
  constexpr std::uint32_t kBursts = 200, kPerBurst = 100;
  std::vector<std::uint8_t> expected;
  bool all_sent = false;
  asio::co_spawn(own, [&, c = c]() -> asio::awaitable<void> {  // on the link's own thread
    for (std::uint32_t i = 0; i < kBursts * kPerBurst; ++i) {
      std::array<std::uint8_t, 8> d{};
      std::memcpy(d.data(), &i, 4);
      auto f = codec::encode_can_send(codec::RawCanFrame(i & 0x7FF, 8, d));
      expected.insert(expected.end(), f.begin(), f.end());
      c.send_frame(std::move(f));
      if (i % kPerBurst == kPerBurst - 1) co_await asio::post(own, asio::use_awaitable);
    }
    all_sent = true;
  }, asio::detached);

  std::vector<std::uint8_t> got;
  std::atomic<std::size_t> got_size{0};
  std::atomic<bool> stop{false};
  std::thread far([&] {
    std::array<std::uint8_t, 512> buf;
    while (!stop) {
      pollfd pf{master, POLLIN, 0};
      if (::poll(&pf, 1, 5) <= 0) continue;
      auto n = ::read(master, buf.data(), buf.size());
      if (n > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
      got_size = got.size();
    }
  });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!all_sent && std::chrono::steady_clock::now() < end) own.run_one_for(5ms);
  EXPECT_TRUE(all_sent);
  const std::size_t total = expected.size();
  while (got_size < total && std::chrono::steady_clock::now() < end) own.run_one_for(5ms);
  stop = true;
  far.join();
  EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << total << " bytes";
  c.close();
  own.run_for(50ms);
  ::close(master);
}

namespace {

/// A simulated gateway and a client whose quiet link pauses `gather` after each read.
class PacedLinkTest : public ::testing::Test {
 protected:
  void start(sdk::ReadPacing pacing) {
    gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}}});
    auto path = gw.start();
    ASSERT_TRUE(path) << path.error().to_string();
    auto port = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(port) << port.error().display();
    auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port), pacing);
    ASSERT_TRUE(spawned);
    client.emplace(spawned->first);
    task = spawned->second;
    rx.emplace(client->events());
  }
  void TearDown() override {
    if (client) client->close();
    pump(io, 20ms);
  }
  /// Takes the events that have arrived into `got`, running the link meanwhile until `pred` holds.
  template <typename P>
  bool collect_until(P pred, std::chrono::milliseconds limit) {
    return pump_until(io, [&] {
      while (auto item = rx->try_recv())
        if (auto* e = std::get_if<Event>(&*item)) got.push_back(*e);
      return pred();
    }, limit);
  }
  std::size_t frames_of(std::uint32_t id) const {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const Event& e) {
      const auto* f = e.get_if<Event::CanFrame>();
      return f && f->frame.id == id;
    }));
  }

  sim::GatewaySim gw;
  asio::io_context io;
  std::optional<sdk::SerialClient> client;
  std::optional<sdk::EventReceiver> rx;
  sdk::TaskHandle task;
  std::vector<Event> got;
};

}  // namespace

// A drive Operational sends a TPDO every few milliseconds: a read for each woke the link's thread
// some 160 times a second while the host had nothing to ask.
TEST_F(PacedLinkTest, AQuietLinkReadsWhatCameDuringItsPauseInOneGo) {
  start({2000ms, 0ms});
  gw.send_can_frame(codec::RawCanFrame(0x181, 1, {1}));
  ASSERT_TRUE(collect_until([&] { return frames_of(0x181) == 1; }, 5000ms)) << "the first frame is read as it comes";
  EXPECT_EQ(client->reads(), 1u);
  for (std::uint32_t id : {0x182u, 0x183u, 0x184u}) gw.send_can_frame(codec::RawCanFrame(id, 1, {2}));
  ASSERT_TRUE(gw.wait_flushed(2000ms));
  EXPECT_FALSE(collect_until([&] { return got.size() > 1; }, 300ms)) << "read during the pause";
  ASSERT_TRUE(collect_until([&] { return got.size() == 4; }, 10000ms));
  EXPECT_EQ(client->reads(), 2u) << "the three frames in one read";
  for (std::size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(got[i].get_if<Event::CanFrame>()->frame.id, 0x181 + i) << "in the order sent";

  // Closing ends the task in the middle of a pause.
  gw.send_can_frame(codec::RawCanFrame(0x185, 1, {3}));
  ASSERT_TRUE(collect_until([&] { return got.size() == 5; }, 10000ms));
  client->close();
  EXPECT_TRUE(run(io, task.wait(std::chrono::steady_clock::now() + 2s)).value_or(false));
}

TEST_F(PacedLinkTest, AWriteEndsThePauseAndKeepsTheLinkReadingAsFramesCome) {
  // Pauses far longer than the waits below: each answer that arrives in time came without one.
  start({60000ms, 5000ms});
  gw.send_can_frame(codec::RawCanFrame(0x181, 1, {1}));
  ASSERT_TRUE(collect_until([&] { return frames_of(0x181) == 1; }, 5000ms));
  // The link now pauses. A request written as a plain frame gets its answer read at once.
  client->send_frame(codec::encode_sdo_read(5, 0x1000, 0));
  ASSERT_TRUE(collect_until([&] { return !got.empty() && got.back().is<Event::SdoResponse>(); }, 5000ms));
  EXPECT_EQ(got.back(), (Event{Event::SdoResponse{{0x00020192, 0x1000, 5, 0, 0}}}));
  // The host spoke a moment ago: frames are read as they come, without a pause.
  gw.send_can_frame(codec::RawCanFrame(0x182, 1, {2}));
  ASSERT_TRUE(collect_until([&] { return frames_of(0x182) == 1; }, 5000ms));
  // An awaited request ends the pause as well.
  auto r = run(io, client->sdo_read(5, 0x1000, 0, 5000ms), 10000ms);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().display() : "");
}
