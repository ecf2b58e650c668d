#pragma once
// Thread-safe building blocks between the link's I/O task and its users, who may run on other threads
// and other io_contexts: an unbounded queue (also used as a single-use reply slot) and a broadcast
// channel whose lagging receivers lose the oldest items.
//
// Waiting coroutines must run on a single-threaded io_context or a strand; producers may be anywhere.
// A producer wakes a waiter by posting to the waiter's executor, never by touching its timer directly;
// inside a HeldWakes scope the wake-up waits for the scope's release.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace canopen_gateway_sdk {

using Clock = std::chrono::steady_clock;

namespace detail {

// One parked wait: the waiting coroutine's handler, taken by whichever of wake-up, deadline and
// cancellation comes first. Touched only on `ex` (the waiter's single-threaded executor).
struct Waiter : std::enable_shared_from_this<Waiter> {
  explicit Waiter(const asio::any_io_executor& e) : ex(e), timer(e) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;  // the deadline
  std::move_only_function<void()> resume;
  asio::cancellation_slot slot;

  // Ends the wait now, on `ex`.
  void finish() {
    if (!resume) return;
    auto r = std::move(resume);
    resume = nullptr;
    if (slot.is_connected()) slot.clear();
    timer.cancel();
    r();
  }
  // From any thread, with the producer's lock held: the waiter resumes on its own executor, later.
  void wake();
};

// Producers on this thread hold their wake-ups back while one of these is open; release() then
// resumes the waiters of the running executor at once, in order, outside every producer's lock.
// The link's reader hands replies over so, without a round through the event loop.
inline thread_local std::vector<std::shared_ptr<Waiter>>* t_held_wakes = nullptr;

class HeldWakes {
 public:
  HeldWakes() : outer_(t_held_wakes) { t_held_wakes = &held_; }
  ~HeldWakes() {
    if (t_held_wakes == &held_) t_held_wakes = outer_;
    for (auto& w : held_) {
      const auto ex = w->ex;
      asio::post(ex, [w = std::move(w)] { w->finish(); });
    }
  }
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  void release() {
    t_held_wakes = outer_;
    auto held = std::move(held_);
    held_.clear();
    // Each waiter goes into its wake-up, and this thread keeps no share of it: the last share of a
    // waiter must go on its executor's side, as its timer dies with that io_context.
    for (auto& w : held) {
      const auto ex = w->ex;
      try {
        asio::dispatch(ex, [w = std::move(w)] { w->finish(); });
      } catch (...) {
        // What the resumed coroutine let escape still reaches whoever runs the executor.
        asio::post(ex, [e = std::current_exception()] { std::rethrow_exception(e); });
      }
    }
  }

 private:
  std::vector<std::shared_ptr<Waiter>>* outer_;
  std::vector<std::shared_ptr<Waiter>> held_;
};

inline void Waiter::wake() {
  if (t_held_wakes) {
    t_held_wakes->push_back(shared_from_this());
    return;
  }
  asio::post(ex, [w = shared_from_this()] { w->finish(); });
}

// Parks the calling coroutine in `w` until finish(). The deadline timer's wait owns a guard, so that
// the parked coroutine goes with the io_context when that is destroyed first.
inline auto park(std::shared_ptr<Waiter> w) {
  struct Guard {
    std::shared_ptr<Waiter> w;
    explicit Guard(std::shared_ptr<Waiter> p) : w(std::move(p)) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (w && w->resume) {
        auto dropped = std::exchange(w->resume, nullptr);
      }
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [w = std::move(w)](auto handler) {
        w->slot = asio::get_associated_cancellation_slot(handler);
        w->resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        if (w->slot.is_connected())
          w->slot.assign([w](asio::cancellation_type) { asio::post(w->ex, [w] { w->finish(); }); });
        w->timer.async_wait([g = Guard(w)](const std::error_code& ec) {
          if (!ec) g.w->finish();
        });
      },
      asio::use_awaitable);
}

using Waiters = std::vector<std::shared_ptr<Waiter>>;

inline void wake_all(Waiters& w) {
  for (auto& x : w) x->wake();
  w.clear();
}

// Registers a waiter for one wait and removes it again however the wait ends (also when the coroutine
// frame is destroyed with its io_context). Holds the shared state, so that stays alive meanwhile.
template <typename S>
class WaitRegistration {
 public:
  WaitRegistration(std::shared_ptr<S> s, std::shared_ptr<Waiter> w) : s_(std::move(s)), w_(std::move(w)) {
    s_->waiters.push_back(w_);  // the caller holds s->m
  }
  ~WaitRegistration() {
    std::lock_guard lk(s_->m);
    std::erase(s_->waiters, w_);
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  std::shared_ptr<S> s_;
  std::shared_ptr<Waiter> w_;
};

// Sleeps until woken, until the deadline or until the coroutine is cancelled. `check` runs under the
// state's lock before every sleep and returns a value to end the wait.
template <typename R, typename S, typename Check>
asio::awaitable<R> wait_loop(std::shared_ptr<S> s, std::optional<Clock::time_point> deadline, R on_timeout,
                             R on_cancel, Check check) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<WaitRegistration<S>> reg;
    auto w = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lk(s->m);
      if (auto r = check()) co_return std::move(*r);
      if (deadline && Clock::now() >= *deadline) co_return on_timeout;
      reg.emplace(s, w);
    }
    // A wake-up meanwhile is posted to this executor, so it finds the wait parked.
    w->timer.expires_at(deadline.value_or(Clock::time_point::max()));
    co_await park(w);
    reg.reset();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return on_cancel;
  }
}

}  // namespace detail

enum class WaitStatus : std::uint8_t { Ready, Closed, TimedOut, Cancelled };

/// Unbounded first-in-first-out queue; copies share it. Pushing never blocks.
template <typename T>
class AsyncQueue {
 public:
  struct Popped {
    WaitStatus status = WaitStatus::Closed;
    std::optional<T> value;  ///< set when status is Ready
  };

  AsyncQueue() : s_(std::make_shared<State>()) {}

  /// Appends `v`; false (and `v` dropped) once the queue is closed.
  bool push(T v) const {
    std::lock_guard lk(s_->m);
    if (s_->closed) return false;
    s_->items.push_back(std::move(v));
    detail::wake_all(s_->waiters);
    return true;
  }
  /// No more pushes; waiters see Closed once the queue is empty.
  void close() const {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    detail::wake_all(s_->waiters);
  }
  bool closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
  }
  bool empty() const {
    std::lock_guard lk(s_->m);
    return s_->items.empty();
  }
  /// Both handles address the same queue.
  bool same_as(const AsyncQueue& o) const { return s_ == o.s_; }
  std::optional<T> try_pop() const {
    std::lock_guard lk(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  /// Waits for the next item, at most until `deadline` (none: no limit).
  asio::awaitable<Popped> pop(std::optional<Clock::time_point> deadline = {}) const {
    auto s = s_;
    co_return co_await detail::wait_loop<Popped>(
        s, deadline, Popped{WaitStatus::TimedOut, {}}, Popped{WaitStatus::Cancelled, {}},
        [&]() -> std::optional<Popped> {
          if (!s->items.empty()) {
            std::optional<Popped> p(std::in_place);
            p->status = WaitStatus::Ready;
            p->value.emplace(std::move(s->items.front()));
            s->items.pop_front();
            return p;
          }
          if (s->closed) return Popped{WaitStatus::Closed, {}};
          return std::nullopt;
        });
  }

 private:
  struct State {
    std::mutex m;
    std::deque<T> items;
    bool closed = false;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

/// A single-use reply slot: the answering side pushes once (or closes it to release the waiter).
template <typename T>
using ReplySlot = AsyncQueue<T>;

template <typename T>
class BroadcastReceiver;

/// Broadcast channel of fixed capacity. Publishing never waits for receivers; a receiver that falls
/// more than `capacity` items behind loses the oldest and learns how many on its next receive.
template <typename T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<State>()) { s_->ring.resize(capacity); }

  void publish(T v) const {
    std::lock_guard lk(s_->m);
    if (s_->closed) return;
    s_->ring[s_->head % s_->ring.size()] = std::move(v);
    ++s_->head;
    detail::wake_all(s_->waiters);
  }
  /// Receivers see Closed after taking what was published before.
  void close() const {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    detail::wake_all(s_->waiters);
  }
  /// A receiver that sees what is published from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  friend class BroadcastReceiver<T>;
  struct State {
    std::mutex m;
    std::vector<std::optional<T>> ring;
    std::uint64_t head = 0;  // items published so far
    bool closed = false;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  struct Lagged {
    std::uint64_t lost = 0;
    bool operator==(const Lagged&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Item = std::variant<T, Lagged, Closed>;

  /// The next item, or nothing when none is waiting and the channel is open.
  std::optional<Item> try_recv() {
    std::lock_guard lk(s_->m);
    return next();
  }
  /// Waits for the next item (Closed when the channel closed and everything was taken).
  asio::awaitable<Item> recv() {
    auto r = co_await recv_until(std::nullopt);
    co_return r ? std::move(*r) : Item{Closed{}};
  }
  /// As recv, at most until `deadline`; nothing on time-out or cancellation.
  asio::awaitable<std::optional<Item>> recv_until(std::optional<Clock::time_point> deadline) {
    auto s = s_;
    co_return co_await detail::wait_loop<std::optional<Item>>(s, deadline, std::nullopt, std::nullopt,
                                                              [&]() -> std::optional<std::optional<Item>> {
                                                                if (auto i = next()) return i;
                                                                return std::nullopt;
                                                              });
  }

 private:
  friend class Broadcast<T>;
  using State = typename Broadcast<T>::State;
  BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t cursor) : s_(std::move(s)), cursor_(cursor) {}

  std::optional<Item> next() {  // with the lock held
    const std::uint64_t cap = s_->ring.size();
    if (s_->head > cap && cursor_ < s_->head - cap) {
      const std::uint64_t lost = s_->head - cap - cursor_;
      cursor_ = s_->head - cap;
      return Item{Lagged{lost}};
    }
    if (cursor_ < s_->head) return Item{std::in_place_index<0>, *s_->ring[cursor_++ % cap]};
    if (s_->closed) return Item{Closed{}};
    return std::nullopt;
  }

  std::shared_ptr<State> s_;
  std::uint64_t cursor_ = 0;
};

template <typename T>
BroadcastReceiver<T> Broadcast<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return BroadcastReceiver<T>(s_, s_->head);
}

}  // namespace canopen_gateway_sdk
