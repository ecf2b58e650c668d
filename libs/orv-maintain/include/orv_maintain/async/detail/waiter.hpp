#pragma once
// Shared machinery of the async primitives: a suspended operation that another thread may complete.
//
// A waiter is completed exactly once, either by its primitive (which first removes it from its queue
// under the primitive's lock) or by cancellation of the waiting operation (same rule). The handler
// always runs through a post to its own executor, which also clears the cancellation slot there; the
// executor must run on one thread (or be a strand), as the worker's runtime does.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

namespace orv_maintain::async::detail {

template <typename... Args>
struct Waiter {
  std::move_only_function<void(Args...)> complete;
};

template <typename... Args>
using WaiterPtr = std::shared_ptr<Waiter<Args...>>;

/// Wraps `handler` so that calling the result from any thread posts the handler to its executor.
/// The outstanding work keeps that executor's run() going while the operation waits.
template <typename... Args, typename Handler>
std::move_only_function<void(Args...)> make_completion(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
    asio::post(work, [handler = std::move(handler), tup = std::make_tuple(std::move(args)...)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(tup));
    });
  };
}

/// FIFO of waiters guarded by the owner's mutex.
template <typename... Args>
class WaitQueue {
 public:
  bool empty() const { return q_.empty(); }
  void push(WaiterPtr<Args...> w) { q_.push_back(std::move(w)); }
  WaiterPtr<Args...> pop() {
    auto w = std::move(q_.front());
    q_.pop_front();
    return w;
  }
  /// True when `w` was still waiting (and is now removed).
  bool remove(const WaiterPtr<Args...>& w) {
    auto it = std::find(q_.begin(), q_.end(), w);
    if (it == q_.end()) return false;
    q_.erase(it);
    return true;
  }
  std::deque<WaiterPtr<Args...>> take_all() { return std::exchange(q_, {}); }

 private:
  std::deque<WaiterPtr<Args...>> q_;
};

/// Suspends the calling coroutine as one asynchronous operation with signature void(std::error_code, R).
/// `enqueue(waiter)` runs under no lock of ours: it must either complete the waiter at once or queue it
/// under the primitive's mutex `m`. Cancellation removes a queued waiter from `queue` and completes it
/// with operation_aborted; `R{}` is then passed and ignored (use_awaitable throws).
template <typename R, typename Enqueue>
asio::awaitable<R> suspend(std::mutex& m, WaitQueue<std::error_code, R>& queue, Enqueue enqueue,
                           std::shared_ptr<void> keep_alive) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, R)>(
      [&m, &queue, enqueue = std::move(enqueue), keep_alive = std::move(keep_alive)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Waiter<std::error_code, R>>();
        w->complete = make_completion<std::error_code, R>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([&m, &queue, weak = std::weak_ptr(w), keep_alive](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w) return;
            std::unique_lock lock(m);
            if (!queue.remove(w)) return;
            lock.unlock();
            w->complete(asio::error::operation_aborted, R{});
          });
        }
        enqueue(std::move(w));
      },
      asio::use_awaitable);
}

}  // namespace orv_maintain::async::detail
