#pragma once
// An asynchronous mutex: waiting for it suspends the coroutine, not the thread.
//
//   AsyncMutex m;
//   {
//     auto guard = co_await m.lock();      // FIFO among waiters
//     ...                                   // never across a bus exchange (the library's rule)
//   }                                       // unlocked here
//   if (auto g = m.try_lock()) { ... }      // without waiting

#include <memory>
#include <mutex>
#include <optional>

#include "orv_maintain/async/detail/waiter.hpp"

namespace orv_maintain::async {

class AsyncMutex {
  struct State;

 public:
  /// Ownership of the lock; unlocks when destroyed. Keeps the mutex's state alive, so it may outlive
  /// the `AsyncMutex` object. An empty guard (default-constructed or moved from) owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return state_ != nullptr; }
    /// Unlocks early.
    void unlock() {
      if (auto s = std::move(state_)) s->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the lock is ours. Waiters are served in arrival order. Cancelling the wait (for
  /// example as the loser of `a || b`) withdraws it; throws operation_aborted then.
  asio::awaitable<Guard> lock() {
    {
      std::lock_guard l(state_->m);
      if (!state_->locked) {
        state_->locked = true;
        co_return Guard(state_);
      }
    }
    auto s = state_;
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto enqueue = [s](detail::WaiterPtr<std::error_code, bool> w) {
      std::unique_lock l(s->m);
      if (!s->locked) {
        s->locked = true;
        l.unlock();
        w->complete({}, true);
      } else {
        s->waiters.push(std::move(w));
      }
    };
    auto op = detail::suspend<bool>(s->m, s->waiters, std::move(enqueue), s);
    co_await std::move(op);
    co_return Guard(s);
  }

  /// The lock if it is free now; nothing otherwise. Never waits.
  std::optional<Guard> try_lock() {
    std::lock_guard l(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard l(state_->m);
    return state_->locked;
  }

 private:
  struct State {
    std::mutex m;
    bool locked = false;
    detail::WaitQueue<std::error_code, bool> waiters;
    void unlock() {
      std::unique_lock l(m);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      // Ownership passes straight to the next waiter, so nobody can barge in between.
      auto w = waiters.pop();
      l.unlock();
      w->complete({}, true);
    }
  };
  std::shared_ptr<State> state_;
};

/// A value that is only reached while holding its async mutex.
template <typename T>
class AsyncMutexed {
 public:
  class Locked {
   public:
    Locked() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncMutexed;
    Locked(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_ = nullptr;
  };

  AsyncMutexed() = default;
  explicit AsyncMutexed(T value) : value_(std::move(value)) {}

  asio::awaitable<Locked> lock() {
    auto g = co_await mutex_.lock();
    co_return Locked(std::move(g), &value_);
  }
  std::optional<Locked> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Locked(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace orv_maintain::async
