#include "orv_maintain/transport.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include "orv_maintain/runtime.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "sim/vcan_iap_tunnel.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using can_driver::CanFrame;
using canopen_gateway_sdk::IapFilter;
using orv_maintain::async::RecvStatus;
using orv_maintain::transport::GatewayTunnel;
namespace codec = canopen_gateway_sdk_codec;
namespace sdk = canopen_gateway_sdk;

namespace {

CanFrame frame(std::uint32_t raw, std::uint8_t b0 = 0) { return *CanFrame::classic(raw, {b0}); }

using Set = std::vector<IapFilter>;
const IapFilter kDisc{0x500, 0x700};
IapFilter group(std::uint16_t g) { return {g, 0x700}; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The gateway simulator on a pty with its IAP tunnel on a virtual bus; the SDK's link runs on a
// thread of its own, as the studio's does, and the tunnel on the test's io_context.
// The tunnel's time-out for exchanges a test expects answered: the program's half second ran out on
// a loaded machine, before the simulator's thread had answered.
constexpr auto kAnswered = std::chrono::seconds(5);

struct TunnelOverGateway : ::testing::Test {
  sim::GatewaySim gw;
  sim::vcan::VirtualBus bus;
  std::shared_ptr<sim::vcan::IapTunnel> firmware;
  asio::io_context link_io;
  asio::executor_work_guard<asio::io_context::executor_type> link_work = asio::make_work_guard(link_io);
  std::thread link_thread;
  std::optional<sdk::SerialClient> client;
  asio::io_context ctx;

  void SetUp() override { open(sim::vcan::IapTunnel::Options{}); }

  void open(sim::vcan::IapTunnel::Options options) {
    firmware = sim::vcan::IapTunnel::attach(gw, bus, options);
    auto path = gw.start();
    ASSERT_TRUE(path);
    auto port = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(port);
    auto spawned = sdk::SerialClient::spawn(link_io.get_executor(), std::move(*port));
    ASSERT_TRUE(spawned);
    client = spawned->first;
    link_thread = std::thread([this] { link_io.run(); });
  }

  void TearDown() override {
    if (client) client->close();
    client.reset();
    link_work.reset();
    link_io.stop();
    if (link_thread.joinable()) link_thread.join();
  }

  template <typename F>
  void run(F body, std::chrono::milliseconds limit = 10s) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(10ms);
    }
    ASSERT_TRUE(done) << "test body did not finish";
    if (err) std::rethrow_exception(err);
  }

  std::vector<std::uint32_t> bus_ids() {
    std::vector<std::uint32_t> ids;
    for (const auto& r : bus.records()) ids.push_back(r.frame.id().raw());
    return ids;
  }
};

struct Step {
  std::uint32_t id;
  std::vector<std::uint16_t> groups;  // recent_groups afterwards
  std::optional<Set> programmed;      // the set sent, when the gateway is reprogrammed
};

}  // namespace

TEST_F(TunnelOverGateway, WorkedSequenceReprogramsExactlyWhenTheWantedSetChanges) {
  const Step steps[] = {
      {0x105, {0x100}, Set{group(0x100), kDisc}},
      {0x585, {0x100, 0x500}, std::nullopt},  // group 0x500 is the discovery slot's
      {0x205, {0x500, 0x200}, Set{group(0x200), kDisc}},
      {0x285, {0x500, 0x200}, std::nullopt},
      {0x105, {0x200, 0x100}, Set{group(0x200), group(0x100), kDisc}},
      {0x305, {0x100, 0x300}, Set{group(0x100), group(0x300), kDisc}},  // three groups: 0x200 evicted
      {0x105, {0x300, 0x100}, Set{group(0x300), group(0x100), kDisc}},  // same content, new order
  };
  GatewayTunnel tunnel(*client, kAnswered);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tunnel.probe());
    std::vector<Set> want{Set{}, Set{kDisc}};
    EXPECT_EQ(firmware->filter_sets(), want);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.id);
      auto r = co_await tunnel.send(frame(s.id, 0x40));
      EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
      if (s.programmed) want.push_back(*s.programmed);
      EXPECT_EQ(firmware->filter_sets(), want);
      auto st = co_await tunnel.state();
      EXPECT_EQ(st.recent_groups, s.groups);
      EXPECT_EQ(st.programmed, want.back());
    }
  });
  // Every frame went out through 0x35, in order.
  EXPECT_TRUE(bus.wait_records([](const auto& r) { return r.size() == 7; }, 2s));
  EXPECT_EQ(bus_ids(), (std::vector<std::uint32_t>{0x105, 0x585, 0x205, 0x285, 0x105, 0x305, 0x105}));
}

TEST_F(TunnelOverGateway, ConcurrentSendsShareTheFilterExchangeInsteadOfLosingAFrame) {
  GatewayTunnel tunnel(*client, kAnswered);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tunnel.probe());
    // Both need a new set at once; unserialised, the first request's acknowledgement slot would be
    // taken over by the second and its frame lost to Busy.
    auto a = tunnel.send(frame(0x105));
    auto b = tunnel.send(frame(0x205));
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    EXPECT_TRUE(ra) << (ra ? "" : ra.error().to_string());
    EXPECT_TRUE(rb) << (rb ? "" : rb.error().to_string());
  });
  EXPECT_EQ(firmware->filter_sets(), (std::vector<Set>{Set{}, Set{kDisc}, Set{group(0x100), kDisc},
                                                       Set{group(0x100), group(0x200), kDisc}}));
  EXPECT_TRUE(bus.wait_records([](const auto& r) { return r.size() == 2; }, 2s));
  EXPECT_EQ(bus_ids(), (std::vector<std::uint32_t>{0x105, 0x205}));
}

TEST_F(TunnelOverGateway, UnansweredProbeMakesSendsFailWithoutTouchingTheGateway) {
  firmware->set_answer_filters(false);  // firmware without the tunnel
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  GatewayTunnel tunnel(*client, 100ms);
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await tunnel.probe());
    auto r = co_await tunnel.send(frame(0x105));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "The gateway firmware does not support IAP pass-through");
    }
    auto st = co_await tunnel.state();
    EXPECT_EQ(st.supported, false);
    EXPECT_TRUE(st.recent_groups.empty());
    EXPECT_TRUE(co_await tunnel.disable_filters());  // not supported: nothing to remove
    co_await tunnel.release();
  });
  spdlog::set_default_logger(previous);
  // A round trip after everything, so that nothing queued can still be on its way.
  gw.wait_flushed(1s);
  EXPECT_TRUE(gw.wait_received(codec::cmd::kIapFilterSet, 1, 1s));
  EXPECT_EQ(gw.received(codec::cmd::kIapFilterSet).size(), 1u);  // only the probe
  EXPECT_TRUE(gw.received(codec::cmd::kIapRawSend).empty());
  EXPECT_TRUE(bus.records().empty());
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[gateway-tunnel] IAP probe failed (the gateway firmware may be too old): SDO request timed out"),
            std::string::npos)
      << lines[0];
}

TEST_F(TunnelOverGateway, FilterFailureKeepsTheStateAndDisableAndReleaseClearTheFilters) {
  GatewayTunnel unprobed(*client, 100ms);
  GatewayTunnel tunnel(*client, 1s);  // answered but once, when the firmware stops answering
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await unprobed.disable_filters());  // never probed: sends nothing
    co_await unprobed.release();
    EXPECT_TRUE(firmware->filter_sets().empty());

    EXPECT_TRUE(co_await tunnel.probe());
    firmware->set_answer_filters(false);
    auto r = co_await tunnel.send(frame(0x105));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Setting the IAP filters failed: SDO request timed out");
      EXPECT_EQ(r.error().chain().front(), "Setting the IAP filters failed");
    }
    auto st = co_await tunnel.state();
    EXPECT_EQ(st.programmed, Set{kDisc});        // unchanged
    EXPECT_EQ(st.recent_groups, std::vector<std::uint16_t>{0x100});  // keeps its new content

    firmware->set_answer_filters(true);
    EXPECT_TRUE(co_await tunnel.send(frame(0x105)));
    EXPECT_TRUE(co_await tunnel.disable_filters());
    st = co_await tunnel.state();
    EXPECT_TRUE(st.programmed.empty());
    EXPECT_TRUE(st.recent_groups.empty());
    co_await tunnel.release();
  });
  const auto sets = firmware->filter_sets();
  ASSERT_GE(sets.size(), 2u);
  EXPECT_EQ(sets.back(), Set{});            // release removed them once more
  EXPECT_EQ(sets[sets.size() - 2], Set{});  // disable_filters
  EXPECT_EQ(bus_ids(), std::vector<std::uint32_t>{0x105});  // the failed send never reached the bus
}

TEST_F(TunnelOverGateway, RuntimeRoutesTunnelledFramesUntilTheLinkIsLost) {
  // A device behind the gateway: answers every request on the request's identifier.
  std::shared_ptr<sim::vcan::Port> dev;
  dev = bus.attach("device", [&](const CanFrame& f) {
    if (f.id().value() == 0x105) dev->send(frame(0x105, 0x79));
  });
  auto tunnel = std::make_unique<GatewayTunnel>(*client, 300ms);
  auto* t = tunnel.get();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await t->probe());
    auto rt = std::make_shared<orv_maintain::runtime::AsyncDriverRuntime>(
        co_await asio::this_coro::executor, orv_maintain::transport::Transport::gateway(std::move(tunnel)));
    EXPECT_TRUE(rt->is_gateway());

    dev->send(frame(0x505, 1));  // a RESET frame: through the discovery slot into discovery
    dev->send(frame(0x205, 2));  // no filter passes it: never reaches the host
    std::optional<CanFrame> found;
    for (int i = 0; i < 500 && !found; ++i) {
      auto r = co_await rt->try_recv_frame();
      if (r) found = r.value;
      else co_await sleep_for(2ms);
    }
    EXPECT_EQ(found, frame(0x505, 1));

    auto node5 = co_await rt->subscribe(5);
    EXPECT_TRUE(co_await rt->write(frame(0x105)));  // programs group 0x100, then 0x35
    auto reply = co_await node5.recv_for(2s);
    EXPECT_EQ(reply.value, frame(0x105, 0x79));

    EXPECT_EQ((co_await rt->try_recv_frame()).status, RecvStatus::Empty);  // 0x205 stayed behind
    gw.hang_up();  // link lost: the reader ends and discovery closes
    RecvStatus last = RecvStatus::Empty;
    for (int i = 0; i < 500 && last != RecvStatus::Closed; ++i) {
      last = (co_await rt->try_recv_frame()).status;
      if (last != RecvStatus::Closed) co_await sleep_for(2ms);
    }
    EXPECT_EQ(last, RecvStatus::Closed);
    co_await rt->release();  // the link is gone: removing the filters fails, quietly
    co_await rt->release();
  });
  EXPECT_EQ(firmware->forwarded(), 2u);
}

TEST(TunnelConversion, ConvertsBetweenCanAndGatewayFrames) {
  auto raw = orv_maintain::transport::can_to_raw(*CanFrame::classic(0x8001'2345, {1, 2, 3}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->id, 0x345u);  // extended identifiers keep their low 11 bits only
  EXPECT_EQ(raw->len, 3);
  EXPECT_EQ(raw->timestamp_us, 0u);
  EXPECT_EQ(raw->data, (std::array<std::uint8_t, 8>{1, 2, 3, 0, 0, 0, 0, 0}));

  codec::RawCanFrame in;
  in.id = 0x8000'0585;  // bit 31 from the wire marks an extended identifier
  in.len = 12;          // a received length is not limited: only 8 bytes are taken
  in.data = {9, 8, 7, 6, 5, 4, 3, 2};
  auto back = orv_maintain::transport::raw_to_can(in);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->id().is_extended());
  EXPECT_EQ(back->id().value(), 0x585u);
  EXPECT_EQ(back->size(), 8u);
}

TEST_F(TunnelOverGateway, GatewayReaderReportsLostEventsAndSkipsOtherKinds) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);

  std::shared_ptr<orv_maintain::runtime::AsyncDriverRuntime> rt;
  run([&]() -> asio::awaitable<void> {
    rt = std::make_shared<orv_maintain::runtime::AsyncDriverRuntime>(
        co_await asio::this_coro::executor,
        orv_maintain::transport::Transport::gateway(std::make_unique<GatewayTunnel>(*client)));
  });
  // While the reader does not run, more events arrive than the broadcast holds (4096).
  auto watcher = client->events();
  constexpr int kFrames = 4200;
  codec::RawCanFrame f(0x501, 1, {7});
  for (int i = 0; i < kFrames - 1; ++i) gw.send_iap_frames(std::span(&f, 1));
  auto corrupt = codec::encode_frame(codec::cmd::kIapFrames, 0, std::vector<std::uint8_t>(21, 0));
  corrupt.back() ^= 0xFF;
  gw.send_raw(corrupt);  // a frame error: ignored, the reader goes on
  codec::RawCanFrame last(0x57F, 1, {9});
  gw.send_iap_frames(std::span(&last, 1));
  bool seen_last = false;
  for (int i = 0; i < 5000 && !seen_last; ++i) {
    auto e = watcher.try_recv();
    if (!e) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (auto* ev = std::get_if<0>(&*e); ev && ev->is<sdk::Event::IapFrames>())
      seen_last = ev->get_if<sdk::Event::IapFrames>()->frames.front().id == 0x57F;
  }
  ASSERT_TRUE(seen_last);

  std::size_t delivered = 0;
  bool got_last = false;
  run([&]() -> asio::awaitable<void> {
    for (int idle = 0; idle < 50 && !got_last;) {
      auto r = co_await rt->try_recv_frame();
      if (!r) {
        ++idle;
        co_await sleep_for(2ms);
        continue;
      }
      ++delivered;
      got_last = r.value->id().value() == 0x57F;
    }
    co_await rt->release();
  });
  spdlog::set_default_logger(previous);
  EXPECT_TRUE(got_last);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  const auto at = lines[0].find("[runtime] IAP events backed up, ");
  ASSERT_NE(at, std::string::npos) << lines[0];
  const auto lost = std::stoul(lines[0].substr(at + std::string("[runtime] IAP events backed up, ").size()));
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(lost + delivered + 1, static_cast<std::size_t>(kFrames + 1));  // + 1: the frame error
}
