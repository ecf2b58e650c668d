/*
 * Exercises the coroutine primitives for locking, message passing, limiting concurrency,
 * cancellation and task results on Asio. Many tests run a single coroutine to its end on a private
 * io_context through `run`; those that need competing coroutines or step by step control drive a
 * context of their own. Plain threads come in where a send or a cancel has to arrive from outside
 * the context. A recurring check is that a wait which was given up leaves nothing behind: neither
 * a lock nor a value may go to a waiter that has left.
 */
#include "orv_maintain/async.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace oa = orv_maintain::async;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer lives in the coroutine frame, so it outlasts the suspended wait and is cancelled
  // with it.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield() {
  // Posting puts the rest of this coroutine behind the handlers already queued, which gives other
  // ready coroutines a turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs `f` to its end on a fresh io_context; rethrows what it throws.
template <typename F>
void run(F f) {
  asio::io_context ctx;
  std::exception_ptr err;
  // `f` has to stay alive until `ctx.run()` returns, because a coroutine made from a lambda refers
  // to the closure instead of copying its captures. The exception is kept and thrown only after
  // the context has run out of work.
  asio::co_spawn(ctx, f(), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace

// ---- AsyncMutex -------------------------------------------------------------------------------

TEST(AsyncMutex, ExcludesAndServesWaitersInArrivalOrder) {
  asio::io_context ctx;
  oa::AsyncMutex m;
  std::vector<int> order;
  int inside = 0, max_inside = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      max_inside = std::max(max_inside, ++inside);
      // Giving way twice while holding the lock lets the other coroutines run; were the lock not
      // exclusive, `inside` would reach 2.
      co_await yield();
      co_await yield();
      --inside;
    }, asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockNeverWaits) {
  oa::AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  // The guard from this call is a temporary, so the lock is free again after the statement.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaitIsWithdrawnNotHandedTheLock) {
  run([]() -> asio::awaitable<void> {
    oa::AsyncMutex m;
    auto held = co_await m.lock();
    // The timer wins; the lock request must leave the queue, or the lock would go to nobody.
    auto r = co_await (m.lock() || sleep_for(2ms));
    // Index 1 is the second operand, the timer. The `||` cancels the loser and waits for it to
    // finish, so the request has left the queue by this line.
    EXPECT_EQ(r.index(), 1u);
    held.unlock();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
  });
}

TEST(AsyncMutexed, GuardsItsValue) {
  run([]() -> asio::awaitable<void> {
    oa::AsyncMutexed<std::vector<int>> cell;
    {
      auto v = co_await cell.lock();
      v->push_back(7);
      // The guard `v` still holds the lock here and gives it up at the closing brace, which is why
      // the next attempt succeeds.
      EXPECT_FALSE(cell.try_lock());
    }
    auto v = cell.try_lock();
    EXPECT_TRUE(v);
    // The first `*` opens the optional result, the second reaches the value through the guard.
    EXPECT_EQ((**v), std::vector<int>{7});
  });
}

// ---- unbounded channel ------------------------------------------------------------------------

TEST(UnboundedChannel, ClosesWhenTheLastSenderGoesAfterDraining) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oa::unbounded_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    // `tx2` keeps the channel open, so this reset closes nothing.
    tx.reset();
    EXPECT_EQ(rx.try_recv().value, 1);
    tx2.reset();  // last sender: still drains what is queued
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().status, oa::RecvStatus::Closed);
  });
}

TEST(UnboundedChannel, TryRecvTellsEmptyValueAndClosedApart) {
  auto [tx, rx] = oa::unbounded_channel<std::string>();
  EXPECT_EQ(rx.try_recv().status, oa::RecvStatus::Empty);
  tx.send("a");
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, oa::RecvStatus::Value);
  EXPECT_EQ(r.value, "a");
  { auto gone = std::move(tx); }
  // Moving the sender into a local that dies at the brace destroys the last one, and Empty turns
  // into Closed.
  EXPECT_EQ(rx.try_recv().status, oa::RecvStatus::Closed);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = oa::unbounded_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedChannel, WaitingReceiverWakesOnSendOrCloseFromAnotherThread) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oa::unbounded_channel<int>();
    // The thread takes the only sender, so its reset is what closes the channel; `mutable` is
    // needed to change the captured object.
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      tx.send(5);
      std::this_thread::sleep_for(2ms);
      tx.reset();
    });
    // Nothing else keeps the io_context busy: the waits themselves must.
    EXPECT_EQ(co_await rx.recv(), 5);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    t.join();
  });
}

TEST(UnboundedChannel, RecvForTimesOutAndGetsLaterValues) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oa::unbounded_channel<int>();
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await rx.recv_for(5ms);
    EXPECT_EQ(r.status, oa::RecvStatus::TimedOut);
    // Only the lower bound is checked, as a loaded machine may wake the coroutine late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
    tx.send(9);
    r = co_await rx.recv_for(5ms);
    EXPECT_EQ(r.value, 9);
    // A value arriving during the wait ends it early.
    asio::co_spawn(co_await asio::this_coro::executor, [&tx]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      tx.send(10);
    }, asio::detached);
    // The long limit is never meant to run out: the value sent after about 1 ms has to end the
    // wait.
    r = co_await rx.recv_for(10s);
    EXPECT_EQ(r.value, 10);
  });
}

TEST(UnboundedChannel, TimeOutsRacingSendsNeverLoseAValue) {
  constexpr int kValues = 2000;
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oa::unbounded_channel<int>();
    std::thread t([tx = std::move(tx)] {
      // A fixed seed repeats the same pauses on each run. About one send in four is followed by a
      // pause of 0 to 59 µs, on both sides of the receiver's 20 µs limit, so that time-outs and
      // sends keep colliding.
      std::mt19937 rng(42);
      for (int i = 0; i < kValues; ++i) {
        tx.send(i);
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60));
      }
    });
    int next = 0, timeouts = 0;
    while (next < kValues) {
      auto r = co_await rx.recv_for(std::chrono::microseconds(20));
      if (r.status == oa::RecvStatus::TimedOut) {
        ++timeouts;
        continue;
      }
      // Values have to arrive as 0, 1, 2 and so on, so a lost, repeated or reordered one shows at
      // once. Leaving the loop also prevents endless spinning on a channel that closed early.
      if (r.status != oa::RecvStatus::Value || *r.value != next) {
        ADD_FAILURE() << "expected value " << next;
        break;
      }
      ++next;
    }
    t.join();
    // The thread's copy of the sender is destroyed before `join` returns, so Closed is certain
    // here and not a matter of timing.
    EXPECT_EQ(rx.try_recv().status, oa::RecvStatus::Closed);
    // The number is only recorded, to show how often the race took place; it depends on the
    // machine and is not checked.
    RecordProperty("timeouts", timeouts);
  });
}

TEST(UnboundedChannel, CancelledRecvLeavesTheValueForTheNextOne) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oa::unbounded_channel<int>();
    auto r = co_await (rx.recv() || sleep_for(1ms));
    // The timer won, so the receive was cancelled while it waited.
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(tx.send(3));  // with Asio's channel this is where a cancelled receive broke sending
    EXPECT_EQ(co_await rx.recv(), 3);
  });
}

// ---- Semaphore --------------------------------------------------------------------------------

TEST(Semaphore, LimitsConcurrencyAndServesInOrder) {
  asio::io_context ctx;
  oa::Semaphore sem(2);
  std::vector<int> order;
  int inside = 0, max_inside = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      // The permit is held until the coroutine ends, after `inside` has been lowered, so the count
      // never includes a task without a permit.
      auto p = co_await sem.acquire();
      order.push_back(i);
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(1ms);
      --inside;
    }, asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Exactly 2 rather than at most 2: the first two tasks overlap during their sleeps, which shows
  // that the semaphore does not serialise everything.
  EXPECT_EQ(max_inside, 2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, ReleasedPermitGoesToTheWaiterNotToABargingTry) {
  asio::io_context ctx;
  oa::Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  bool waiter_got_it = false;
  // Declared outside the coroutine, so the permit outlives it and is released by hand below.
  oa::Semaphore::Permit kept;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    kept = co_await sem.acquire();
    waiter_got_it = true;
  }, asio::detached);
  // Runs what is ready without blocking, which takes the coroutine as far as its wait in
  // `acquire`. Without this step nobody would be queued when the permit is released.
  ctx.poll();
  first->release();
  EXPECT_FALSE(sem.try_acquire());  // the permit is already the waiter's
  ctx.run();
  EXPECT_TRUE(waiter_got_it);
  kept.release();
  EXPECT_TRUE(sem.try_acquire());
}

// ---- CancellationToken ------------------------------------------------------------------------

TEST(CancellationToken, WakesEveryWaiterAndStaysCancelled) {
  asio::io_context ctx;
  oa::CancellationToken token;
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      // Index 0 means the token ended the wait. The long sleep only keeps a missed wake-up from
      // hanging the test.
      auto r = co_await (token.cancelled() || sleep_for(10s));
      if (r.index() == 0) ++woken;
    }, asio::detached);
  std::thread t([copy = token] {
    std::this_thread::sleep_for(2ms);
    copy.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  ctx.run();
  t.join();
  EXPECT_EQ(woken, 3);
  // The context ends only when the losing timers are cancelled too; otherwise `run` would have
  // lasted the full 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(token.is_cancelled());
  run([&]() -> asio::awaitable<void> { co_await token.cancelled(); });  // already cancelled: at once
}

// ---- JoinHandle -------------------------------------------------------------------------------

TEST(JoinHandle, ReportsValueExceptionAndAbort) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto value = oa::spawn(ex, []() -> asio::awaitable<int> {
      co_await yield();
      co_return 42;
    }());
    auto fault = oa::spawn(ex, []() -> asio::awaitable<void> {
      co_await yield();
      throw std::runtime_error("boom");
    }());
    auto [tx, rx] = oa::unbounded_channel<int>();
    // The receiver is passed as a parameter, not captured: parameters move into the coroutine
    // frame, while the closure is a temporary that is gone after this statement.
    auto stuck = oa::spawn(ex, [](oa::Receiver<int> rx) -> asio::awaitable<void> {
      co_await rx.recv();  // never gets anything
    }(std::move(rx)));

    auto v = co_await value.join();
    EXPECT_EQ(v, 42);
    EXPECT_EQ(co_await value.join(), 42);  // a second join sees the same outcome
    auto f = co_await fault.join();
    EXPECT_FALSE(f);
    // Guarded by hand, because the ASSERT macros contain a plain `return`, which a coroutine body
    // does not allow.
    if (!f) {
      EXPECT_THROW(std::rethrow_exception(f.error()), std::runtime_error);
    }

    // `tx` is still alive, so the receive can end neither with a value nor by closing.
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    auto s = co_await stuck.join();
    EXPECT_FALSE(s);
    EXPECT_TRUE(stuck.is_finished());
    EXPECT_FALSE(tx.send(1));  // the aborted task let go of its receiver
  });
}
