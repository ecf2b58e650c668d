#include "orv_maintain/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>

#include "sim/vcan.hpp"

using namespace std::chrono_literals;
using can_driver::CanFrame;
using orv_maintain::async::RecvStatus;
using orv_maintain::runtime::AsyncDriverRuntime;
using orv_maintain::transport::Transport;

namespace {

CanFrame frame(std::uint32_t raw, std::uint8_t b0 = 0) { return *CanFrame::classic(raw, {b0}); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls discovery as the device manager does, for at most `limit`.
asio::awaitable<std::optional<CanFrame>> next_discovery(AsyncDriverRuntime& rt, std::chrono::milliseconds limit = 500ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = co_await rt.try_recv_frame();
    if (r.status == RecvStatus::Value) co_return std::move(r.value);
    if (r.status == RecvStatus::Closed) co_return std::nullopt;
    co_await sleep_for(1ms);
  }
  co_return std::nullopt;
}

struct RuntimeOnVirtualBus : ::testing::Test {
  sim::vcan::VirtualBus bus;
  asio::io_context ctx;
  std::shared_ptr<sim::vcan::Port> peer = bus.attach("peer", [this](const CanFrame& f) {
    std::lock_guard l(m);
    peer_got.push_back(f);
  });
  std::mutex m;
  std::vector<CanFrame> peer_got;
  std::shared_ptr<AsyncDriverRuntime> rt =
      std::make_shared<AsyncDriverRuntime>(ctx.get_executor(), Transport::socketcan(bus.driver(ctx.get_executor(), "runtime")));

  template <typename F>
  void run(F body) {
    std::exception_ptr err;
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
      err = e;
      rt.reset();  // lets the reader go, so that run() returns
    });
    ctx.run();
    if (err) std::rethrow_exception(err);
  }
};

}  // namespace

TEST_F(RuntimeOnVirtualBus, EachFrameReachesExactlyOnePlace) {
  run([this]() -> asio::awaitable<void> {
    auto node5 = co_await rt->subscribe(5);
    auto node0 = co_await rt->subscribe(0);  // node 0 is discovery's, whoever asks
    auto node45 = co_await rt->subscribe(0x45);
    struct Case {
      std::uint32_t raw;
      const char* where;
    };
    const Case cases[] = {
        {0x585, "node5"}, {0x605, "node5"},  // the function code plays no part
        {0x505, "node5"},                    // even RESET frames go to the subscriber
        {0x080, "discovery"}, {0x586, "discovery"}, {0x8001'2345, "node45"},  // extended 0x12345 is node 0x45
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.raw);
      peer->send(frame(c.raw, 0x79));
      std::string where = "nowhere";
      if (auto r = co_await node5.recv_for(30ms); r) where = "node5";
      if (auto r = co_await node45.recv_for(1ms); r) where = where == "nowhere" ? "node45" : "twice";
      if (auto d = co_await next_discovery(*rt, 10ms)) {
        EXPECT_EQ(d->id().raw(), c.raw);
        where = where == "nowhere" ? "discovery" : "twice";
      }
      EXPECT_EQ(where, c.where);
    }
    EXPECT_EQ(node0.try_recv().status, RecvStatus::Empty);
  });
}

TEST_F(RuntimeOnVirtualBus, ResubscribingClosesTheOldReceiverAndUnsubscribeFallsBackToDiscovery) {
  run([this]() -> asio::awaitable<void> {
    auto first = co_await rt->subscribe(7);
    auto second = co_await rt->subscribe(7);
    EXPECT_EQ(co_await first.recv(), std::nullopt);  // its sender was replaced
    peer->send(frame(0x587, 1));
    auto r = co_await second.recv_for(200ms);
    EXPECT_EQ(r.value, frame(0x587, 1));

    co_await rt->unsubscribe(9);  // nobody subscribed 9: nothing changes
    co_await rt->unsubscribe(7);
    EXPECT_EQ(co_await second.recv(), std::nullopt);
    peer->send(frame(0x587, 2));
    EXPECT_EQ(co_await next_discovery(*rt), frame(0x587, 2));

    // A subscriber that vanished without unsubscribing: its frames go to discovery too.
    { auto gone = co_await rt->subscribe(8); }
    peer->send(frame(0x588, 3));
    EXPECT_EQ(co_await next_discovery(*rt), frame(0x588, 3));
  });
}

TEST_F(RuntimeOnVirtualBus, ReleaseTwiceReturnsAndDiscoveryThenReportsClosed) {
  run([this]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await rt->try_recv_frame()).status, RecvStatus::Empty);
    peer->send(frame(0x501, 1));
    co_await sleep_for(5ms);
    co_await rt->release();
    co_await rt->release();  // nothing left to cancel or wait for
    peer->send(frame(0x502, 2));  // after release: read by nobody
    auto first = co_await rt->try_recv_frame();
    EXPECT_EQ(first.value, frame(0x501, 1));  // queued before the end is still there
    EXPECT_EQ((co_await rt->try_recv_frame()).status, RecvStatus::Closed);
    EXPECT_TRUE(co_await rt->disable_iap_filters());
  });
}

TEST_F(RuntimeOnVirtualBus, WritesAndReportsWriteFailures) {
  bus.add_fault(sim::vcan::Fault::reject().matching(sim::vcan::id_is(0x105)).times(1));
  run([this]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await rt->write(frame(0x205, 0x10)));
    auto failed = co_await rt->write(frame(0x105));
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().to_string(), "CAN write failed: I/O error: No buffer space available");
    }
    EXPECT_EQ(co_await rt->acquire_node_lock(5), co_await rt->acquire_node_lock(5));
    EXPECT_NE(co_await rt->acquire_node_lock(5), co_await rt->acquire_node_lock(6));
  });
  std::lock_guard l(m);
  EXPECT_EQ(peer_got, (std::vector<CanFrame>{frame(0x205, 0x10)}));
}

TEST_F(RuntimeOnVirtualBus, DroppingTheRuntimeStopsTheReaderAndFreesTheDriver) {
  EXPECT_EQ(bus.port_count(), 2u);
  rt.reset();
  ctx.run();  // returns only once the reader task has ended
  EXPECT_EQ(bus.port_count(), 1u);
}

namespace {

// A driver whose reads always fail, counting them.
struct BrokenDriver final : can_driver::CanDriver {
  int* reads;
  explicit BrokenDriver(int* r) : reads(r) {}
  asio::awaitable<std::expected<CanFrame, can_driver::CanError>> read() override {
    ++*reads;
    co_return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::network_down)));
  }
  asio::awaitable<std::expected<void, can_driver::CanError>> write(CanFrame) override { co_return std::expected<void, can_driver::CanError>{}; }
};

// The kernel says a removed interface once (ENODEV); later reads only wait.
struct RemovedInterface final : can_driver::CanDriver {
  asio::any_io_executor ex;
  bool said = false;
  explicit RemovedInterface(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::awaitable<std::expected<CanFrame, can_driver::CanError>> read() override {
    if (!std::exchange(said, true))
      co_return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
    asio::steady_timer never(ex, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::unexpected(can_driver::CanError(can_driver::CanError::Kind::Timeout));
  }
  asio::awaitable<std::expected<void, can_driver::CanError>> write(CanFrame) override { co_return std::expected<void, can_driver::CanError>{}; }
};

}  // namespace

// The bus counted as lost only once reads had kept failing for 500 ms: a pulled adapter, which
// fails one read, never was.
TEST(RuntimeReader, AnInterfaceSaidRemovedIsLostAtOnce) {
  asio::io_context ctx;
  auto rt = std::make_shared<AsyncDriverRuntime>(
      ctx.get_executor(), Transport::socketcan(std::make_unique<RemovedInterface>(ctx.get_executor())));
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    while (!rt->lost_reason() && std::chrono::steady_clock::now() - t0 < 5s) co_await sleep_for(5ms);
    co_await rt->release();
  }, asio::detached);
  ctx.run();
  EXPECT_EQ(rt->lost_reason(), std::optional<std::string>("I/O error: No such device"));
}

TEST(RuntimeReader, FailingReadsAreRetriedEveryMillisecondAndWarnedOnce) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  asio::io_context ctx;
  int reads = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto rt = std::make_shared<AsyncDriverRuntime>(ctx.get_executor(),
                                                 Transport::socketcan(std::make_unique<BrokenDriver>(&reads)));
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    // Until a few retries came (a loaded machine may hold the thread for a while), at most 5 s.
    while (reads < 3 && std::chrono::steady_clock::now() - t0 < 5s) co_await sleep_for(5ms);
    co_await rt->release();
  }, asio::detached);
  ctx.run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  spdlog::set_default_logger(previous);
  EXPECT_GE(reads, 3);
  EXPECT_LE(reads, elapsed.count() + 2);  // paced by the 1 ms pause, not a busy loop
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[runtime] CAN read failed, retrying: I/O error: Network is down"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("warning"), std::string::npos);
}
