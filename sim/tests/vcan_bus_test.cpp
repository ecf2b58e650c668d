/*
 * Exercises a software CAN bus: delivery through port filters, injected faults, the record of sent
 * frames, and a coroutine driver. Listeners collect the raw IDs they receive, and the tests
 * compare these with what was sent and with the bus's own record. An undelayed frame has reached
 * its listeners by the time send returns, so the tests check such frames without waiting. Delayed
 * frames and driver reads are where timers and other threads come in.
 */
#include "sim/vcan.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using sim::vcan::CanFrame;
using sim::vcan::Fate;
using sim::vcan::Fault;
using sim::vcan::Filter;
using sim::vcan::VirtualBus;

namespace {

// Dereferences the result unchecked, so the data must fit a classic frame of at most 8 bytes. Bit
// 31 of the raw ID marks an extended frame, as in 0x80000585.
CanFrame frame(std::uint32_t raw, std::initializer_list<std::uint8_t> data = {}) {
  return *CanFrame::classic(raw, data);
}

// A port that keeps what it receives.
struct Listener {
  // Guards ids, since a delayed frame can arrive while the test thread is reading.
  std::mutex m;
  std::vector<std::uint32_t> ids;
  // Declared last and so released first, while the mutex and list its callback uses still exist.
  std::shared_ptr<sim::vcan::Port> port;
  // The callback captures this, so a listener must stay where it was built.
  Listener(VirtualBus& bus, std::string name) {
    port = bus.attach(std::move(name), [this](const CanFrame& f) {
      std::lock_guard l(m);
      ids.push_back(f.id().raw());
    });
  }
  std::vector<std::uint32_t> got() {
    std::lock_guard l(m);
    return ids;
  }
};

}  // namespace

TEST(VirtualBus, DeliversToEveryOtherPortThroughItsFilters) {
  VirtualBus bus;
  Listener a(bus, "a"), all(bus, "all"), masked(bus, "masked"), inverted(bus, "inverted"), deaf(bus, "deaf");
  // Passes an ID that agrees with 0x580 in the bits of 0x780: 0x5FF & 0x780 is 0x580 and passes,
  // 0x605 & 0x780 is 0x600 and does not.
  masked.port->set_filters(std::vector<Filter>{{0x580, 0x780}});
  inverted.port->set_filters(std::vector<Filter>{{0x080, 0x7FF, true}});
  // An empty list blocks everything, whereas a port whose filters were never set, like "all",
  // receives everything.
  deaf.port->set_filters(std::vector<Filter>{});
  for (std::uint32_t id : {0x080u, 0x585u, 0x5FFu, 0x605u, 0x8000'0585u}) ASSERT_TRUE(a.port->send(frame(id)));

  EXPECT_TRUE(a.got().empty());  // never back to the sender
  EXPECT_EQ(all.got(), (std::vector<std::uint32_t>{0x080, 0x585, 0x5FF, 0x605, 0x8000'0585}));
  // A mask without bit 31 lets extended frames through too, as SocketCAN does.
  EXPECT_EQ(masked.got(), (std::vector<std::uint32_t>{0x585, 0x5FF, 0x8000'0585}));
  EXPECT_EQ(inverted.got(), (std::vector<std::uint32_t>{0x585, 0x5FF, 0x605, 0x8000'0585}));
  EXPECT_TRUE(deaf.got().empty());
  // One record per send, however many ports received the frame.
  EXPECT_EQ(bus.records().size(), 5u);
}

TEST(VirtualBus, FaultsDropDuplicateRejectAndCountDown) {
  VirtualBus bus;
  Listener tx(bus, "tx"), rx(bus, "rx");
  // times(1) uses the fault up after one matching frame; without it, as for 0x102, the fault stays
  // in force.
  bus.add_fault(Fault::drop().matching(sim::vcan::id_is(0x101)).times(1));
  bus.add_fault(Fault::duplicate().matching(sim::vcan::id_is(0x102)));
  bus.add_fault(Fault::reject().matching(sim::vcan::id_is(0x103)).times(1));
  bus.add_fault(Fault::drop().from("rx"));

  EXPECT_TRUE(tx.port->send(frame(0x101)));  // dropped, yet the send succeeds
  EXPECT_TRUE(tx.port->send(frame(0x101)));  // the drop was for one frame only
  EXPECT_TRUE(tx.port->send(frame(0x102)));
  auto rejected = tx.port->send(frame(0x103));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), sim::vcan::CanError::Kind::Io);
  EXPECT_TRUE(tx.port->send(frame(0x103)));
  EXPECT_TRUE(rx.port->send(frame(0x104)));  // everything rx sends is lost

  EXPECT_EQ(rx.got(), (std::vector<std::uint32_t>{0x101, 0x102, 0x102, 0x103}));
  EXPECT_TRUE(tx.got().empty());
  std::vector<Fate> fates;
  for (const auto& r : bus.records()) fates.push_back(r.fate);
  // One fate per send, in sending order; the duplicated frame has a single record although it
  // arrived twice.
  EXPECT_EQ(fates, (std::vector<Fate>{Fate::Dropped, Fate::Delivered, Fate::Duplicated, Fate::Rejected,
                                      Fate::Delivered, Fate::Dropped}));
  EXPECT_EQ(bus.records().back().sender, "rx");
}

TEST(VirtualBus, TheRecordKeepsTheLatestFramesWithinItsLimitAndNoneAtZero) {
  VirtualBus bus;
  Listener tx(bus, "tx"), rx(bus, "rx");
  bus.set_record_limit(8);
  for (std::uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(tx.port->send(frame(id)));
  std::vector<std::uint32_t> kept;
  for (const auto& r : bus.records()) kept.push_back(r.frame.id().raw());
  ASSERT_FALSE(kept.empty());
  // The bus may keep fewer than the limit. With 8 kept, the check below expects 21 - 8 = 13 first
  // and 20 last.
  EXPECT_LE(kept.size(), 8u);
  // The newest ones, in order and without a gap.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], 21 - kept.size() + i) << i;

  bus.set_record_limit(2);
  EXPECT_LE(bus.records().size(), 2u) << "a lower limit cuts what is kept at once";
  bus.set_record_limit(0);
  bus.clear_records();
  for (std::uint32_t id = 21; id <= 30; ++id) ASSERT_TRUE(tx.port->send(frame(id)));
  EXPECT_TRUE(bus.records().empty());
  EXPECT_EQ(rx.got().size(), 30u) << "every frame is delivered, recorded or not";
}

TEST(VirtualBus, DelayedFrameIsOvertakenAndArrivesLater) {
  VirtualBus bus;
  Listener tx(bus, "tx"), rx(bus, "rx");
  bus.add_fault(Fault::delay_by(20ms).matching(sim::vcan::id_is(0x201)).times(1));
  const auto t0 = std::chrono::steady_clock::now();
  tx.port->send(frame(0x201));
  tx.port->send(frame(0x202));
  // The delayed send must not block, or 0x202 could not have arrived first.
  EXPECT_EQ(rx.got(), (std::vector<std::uint32_t>{0x202}));
  // Polls for the late frame, giving up after 200 tries so that a lost one fails the test instead
  // of hanging it.
  for (int i = 0; i < 200 && rx.got().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_EQ(rx.got(), (std::vector<std::uint32_t>{0x202, 0x201}));
}

TEST(VirtualBusDriver, ReadsWritesAndSurvivesACancelledRead) {
  VirtualBus bus;
  Listener peer(bus, "peer");
  asio::io_context ctx;
  auto drv = bus.driver(ctx.get_executor(), "drv");
  // Carries an exception out of the coroutine, to be rethrown in the test body once run has
  // returned.
  std::exception_ptr err;
  // Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutines.
  const auto request = frame(0x605, {0x40, 0x00, 0x10});
  const auto reply = frame(0x585, {0x43});
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await drv->write(request));
    // Nothing to read yet: the timer wins and the read is withdrawn.
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    // The operator cancels whichever side loses; index 1 is the timer. The cancelled read must not
    // swallow the frame that the next read waits for.
    auto r = co_await (drv->read() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // A frame sent from another thread while we wait.
    std::thread sender([&] {
      std::this_thread::sleep_for(2ms);
      peer.port->send(reply);
    });
    auto f = co_await drv->read();
    // Joined before the checks, because destroying a thread that is still joinable would terminate
    // the program.
    sender.join();
    EXPECT_TRUE(f);
    EXPECT_EQ(f.value_or(CanFrame{}), reply);
  }, [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
  EXPECT_EQ(peer.got(), (std::vector<std::uint32_t>{0x605}));
  // The two records are the driver's request and the peer's reply.
  EXPECT_TRUE(bus.wait_records([](const auto& r) { return r.size() == 2; }, 100ms));
  // Releasing the driver must detach its port, leaving the peer's alone on the bus.
  drv.reset();
  EXPECT_EQ(bus.port_count(), 1u);
}
