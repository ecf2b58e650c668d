#pragma once
// A counting semaphore served strictly first come, first served: a waiter is never overtaken, not even
// by a `try_acquire` made while permits are free but others still wait.

#include <memory>
#include <mutex>
#include <optional>

#include "orv_maintain/async/detail/waiter.hpp"

namespace orv_maintain::async {

class Semaphore {
  struct State;

 public:
  /// One permit; given back when destroyed. Keeps the semaphore's state alive.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return state_ != nullptr; }
    void release() {
      if (auto s = std::move(state_)) s->give(1);
    }
    /// Keeps the permit taken for good (the semaphore shrinks by one).
    void forget() { state_.reset(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit, in arrival order. Cancelling the wait withdraws it (throws operation_aborted).
  asio::awaitable<Permit> acquire() {
    if (auto p = try_acquire()) co_return std::move(*p);
    auto s = state_;
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto enqueue = [s](detail::WaiterPtr<std::error_code, bool> w) {
      std::unique_lock l(s->m);
      s->waiters.push(std::move(w));
      s->serve(l);
    };
    auto op = detail::suspend<bool>(s->m, s->waiters, std::move(enqueue), s);
    co_await std::move(op);
    co_return Permit(s);
  }

  /// A permit if one is free and nobody is waiting; nothing otherwise.
  std::optional<Permit> try_acquire() {
    std::lock_guard l(state_->m);
    if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->permits;
    return Permit(state_);
  }

  void add_permits(std::size_t n) { state_->give(n); }

  std::size_t available_permits() const {
    std::lock_guard l(state_->m);
    return state_->permits;
  }

 private:
  struct State {
    mutable std::mutex m;
    std::size_t permits = 0;
    detail::WaitQueue<std::error_code, bool> waiters;
    void give(std::size_t n) {
      std::unique_lock l(m);
      permits += n;
      serve(l);
    }
    void serve(std::unique_lock<std::mutex>& l) {
      std::deque<detail::WaiterPtr<std::error_code, bool>> ready;
      while (permits > 0 && !waiters.empty()) {
        --permits;
        ready.push_back(waiters.pop());
      }
      l.unlock();
      for (auto& w : ready) w->complete({}, true);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv_maintain::async
