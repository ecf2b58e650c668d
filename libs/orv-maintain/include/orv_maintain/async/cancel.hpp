#pragma once
// A cancellation token: copies share one flag; cancelling is sticky and wakes every waiter.
//
//   CancellationToken token;
//   co_await (token.cancelled() || reader());   // whichever ends first; the other is cancelled

#include <atomic>
#include <memory>
#include <mutex>

#include "orv_maintain/async/detail/waiter.hpp"

namespace orv_maintain::async {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  /// Marks the token cancelled (from any thread); later calls do nothing.
  void cancel() const {
    std::unique_lock l(state_->m);
    if (state_->cancelled.exchange(true)) return;
    auto all = state_->waiters.take_all();
    l.unlock();
    for (auto& w : all) w->complete({}, true);
  }
  bool is_cancelled() const { return state_->cancelled.load(); }

  /// Completes once the token is cancelled (at once if it already is).
  asio::awaitable<void> cancelled() const {
    if (is_cancelled()) co_return;
    auto s = state_;
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto enqueue = [s](detail::WaiterPtr<std::error_code, bool> w) {
      std::unique_lock l(s->m);
      if (s->cancelled) {
        l.unlock();
        w->complete({}, true);
        return;
      }
      s->waiters.push(std::move(w));
    };
    auto op = detail::suspend<bool>(s->m, s->waiters, std::move(enqueue), s);
    co_await std::move(op);
  }

 private:
  struct State {
    std::mutex m;
    std::atomic<bool> cancelled = false;
    detail::WaitQueue<std::error_code, bool> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv_maintain::async
