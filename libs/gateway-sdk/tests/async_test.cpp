/*
 * Drives Broadcast and AsyncQueue through overflow, waking, closing, cancellation and teardown.
 * Broadcast is polled with try_recv, so its tests need no event loop. AsyncQueue is awaited:
 * either run() drives a single pop to its end, or a coroutine is spawned detached and io.poll()
 * moves it until it parks, after which the test acts and polls again. Copies of an AsyncQueue
 * share one state, which is why the producer thread and the coroutines can take it by value.
 */
#include "canopen_gateway_sdk/async.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

using namespace gw_test;
using sdk::Broadcast;
using sdk::BroadcastReceiver;

TEST(Broadcast, LaggingReceiverLosesTheOldestAndLearnsHowMany) {
  // With room for 4096 items and 5000 published, 5000 - 4096 = 904 are dropped. The lag notice
  // comes first, then the values run from 904 to 4999 without a gap.
  Broadcast<int> b(4096);
  auto rx = b.subscribe();
  for (int i = 0; i < 5000; ++i) b.publish(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<BroadcastReceiver<int>::Lagged>(*first).lost, 904u);
  for (int i = 904; i < 5000; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    ASSERT_EQ(std::get<int>(*item), i);
  }
  EXPECT_FALSE(rx.try_recv());
  b.close();
  EXPECT_TRUE(std::holds_alternative<BroadcastReceiver<int>::Closed>(*rx.try_recv()));
}

TEST(Broadcast, ReceiverSeesOnlyWhatFollowsItsCreation) {
  Broadcast<int> b(8);
  b.publish(1);
  auto rx = b.subscribe();
  b.publish(2);
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 2);
  EXPECT_FALSE(rx.try_recv());
}

TEST(AsyncQueue, WakesAWaiterFromAnotherThread) {
  asio::io_context io;
  sdk::AsyncQueue<int> q;
  std::thread producer([q] {
    // The delay gives pop() time to park first, so the push has to wake it across threads. The 2 s
    // limit ends the wait if that wake-up is lost.
    std::this_thread::sleep_for(20ms);
    q.push(42);
  });
  auto r = run(io, q.pop(std::chrono::steady_clock::now() + 2s));
  producer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, sdk::WaitStatus::Ready);
  EXPECT_EQ(r->value, 42);
}

TEST(AsyncQueue, TimesOutAndCloses) {
  asio::io_context io;
  sdk::AsyncQueue<int> q;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(io, q.pop(t0 + 30ms));
  EXPECT_EQ(r->status, sdk::WaitStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  q.push(1);
  q.close();
  EXPECT_FALSE(q.push(2));
  EXPECT_EQ(run(io, q.pop())->value, 1);  // items queued before the close are still delivered
  EXPECT_EQ(run(io, q.pop())->status, sdk::WaitStatus::Closed);
}

// The link's reader holds wake-ups back while it routes a chunk and resumes the waiters of its own
// executor in release(); any other push only posts the wake-up.
TEST(AsyncQueue, HeldWakesResumeAtReleaseAndOtherPushesOnlyPost) {
  asio::io_context io;
  sdk::AsyncQueue<int> q;
  std::vector<int> got;
  asio::co_spawn(
      io,
      [](sdk::AsyncQueue<int> q, std::vector<int>* got) -> asio::awaitable<void> {
        // Queue and result pointer are parameters, not captures: the closure is a temporary, while
        // parameters live in the coroutine frame and survive suspension.
        for (int i = 0; i < 2; ++i) got->push_back(*(co_await q.pop()).value);
      }(q, &got),
      asio::detached);
  io.poll();
  ASSERT_TRUE(got.empty());

  std::vector<std::size_t> seen;  // what the waiter had taken at each step
  asio::post(io, [&] {
    sdk::detail::HeldWakes held;
    q.push(1);
    seen.push_back(got.size());
    held.release();
    seen.push_back(got.size());
    q.push(2);
    seen.push_back(got.size());
  });
  io.poll();
  // 0 while the wake-up is held, 1 once release() has resumed the waiter inside the handler, and
  // still 1 after the second push, whose wake-up runs only after this handler returns.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(AsyncQueue, CancelledWaitEndsWithCancelled) {
  asio::io_context io;
  sdk::AsyncQueue<int> q;
  asio::cancellation_signal cancel;
  std::optional<sdk::WaitStatus> status;
  asio::co_spawn(
      io,
      [](sdk::AsyncQueue<int> q, std::optional<sdk::WaitStatus>* status) -> asio::awaitable<void> {
        *status = (co_await q.pop()).status;
      }(q, &status),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(status);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(status, sdk::WaitStatus::Cancelled);
  q.push(1);  // nobody waits any more: the item stays queued
  EXPECT_EQ(q.try_pop(), 1);
}

TEST(AsyncQueue, WaitStillParkedGoesWithItsIoContext) {
  // The parked coroutine's parameter holds the last reference to the Flag, so its destructor marks
  // the moment the frame is destroyed.
  struct Flag {
    bool* gone;
    ~Flag() { *gone = true; }
  };
  bool gone = false;
  sdk::AsyncQueue<int> q;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](sdk::AsyncQueue<int> q, std::shared_ptr<Flag>) -> asio::awaitable<void> { co_await q.pop(); }(
            q, std::shared_ptr<Flag>(new Flag{&gone})),
        asio::detached);
    io.poll();
    ASSERT_FALSE(gone);
  }
  EXPECT_TRUE(gone);  // the coroutine frame was destroyed, not kept alive by the queue
  EXPECT_TRUE(q.push(1));
  EXPECT_EQ(q.try_pop(), 1);
}
