#pragma once
// An unbounded multi-producer, single-consumer channel.
//
// Sending never waits and works from any thread. The channel closes for the receiver when the last
// `Sender` is gone (after the queued values are taken), and for the senders when the `Receiver` is gone.
//
//   auto [tx, rx] = unbounded_channel<CanFrame>();
//   tx.send(frame);                                   // false once the receiver is gone
//   auto f = co_await rx.recv();                      // nullopt: closed and drained
//   auto r = co_await rx.recv_for(2s);                // value, closed or timed out; never loses a value
//   auto t = rx.try_recv();                           // value, empty or closed; never waits

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orv_maintain/async/detail/waiter.hpp"

namespace orv_maintain::async {

/// How a non-waiting or time-limited receive ended.
enum class RecvStatus { Value, Empty, Closed, TimedOut };

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;  ///< set only with RecvStatus::Value
  explicit operator bool() const { return status == RecvStatus::Value; }
};

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<std::error_code, RecvResult<T>> waiters;

  // Called with `m` held and a non-empty queue or no senders; completes every waiter it can.
  void serve(std::unique_lock<std::mutex>& l) {
    std::deque<std::pair<WaiterPtr<std::error_code, RecvResult<T>>, RecvResult<T>>> ready;
    while (!waiters.empty() && !queue.empty()) {
      RecvResult<T> r{RecvStatus::Value, std::move(queue.front())};
      queue.pop_front();
      ready.emplace_back(waiters.pop(), std::move(r));
    }
    if (senders == 0 && queue.empty())
      while (!waiters.empty()) ready.emplace_back(waiters.pop(), RecvResult<T>{RecvStatus::Closed, std::nullopt});
    l.unlock();
    for (auto& [w, r] : ready) w->complete({}, std::move(r));
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard l(state_->m);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Queues `value`; false (and the value is dropped) when the receiver is gone or this sender is empty.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock l(state_->m);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->serve(l);
    return true;
  }
  /// True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard l(state_->m);
    return !state_->receiver_alive;
  }
  /// Lets go of this sender early (the last one closes the channel).
  void reset() {
    auto s = std::move(state_);
    if (!s) return;
    std::unique_lock l(s->m);
    if (--s->senders == 0) s->serve(l);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  /// The next value, waiting as long as needed; nullopt once every sender is gone and the queue is empty.
  /// Cancelling the wait withdraws it (throws operation_aborted) without taking a value.
  asio::awaitable<std::optional<T>> recv() {
    auto r = co_await wait(std::nullopt);
    co_return std::move(r.value);
  }

  /// Like `recv`, but gives up at `deadline` with RecvStatus::TimedOut. A value that arrives at the
  /// deadline is either returned or left queued, never lost.
  asio::awaitable<RecvResult<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
  }
  asio::awaitable<RecvResult<T>> recv_for(std::chrono::steady_clock::duration d) {
    return wait(std::chrono::steady_clock::now() + d);
  }

  /// A queued value, or Empty, or Closed (no sender left and nothing queued). Never waits.
  RecvResult<T> try_recv() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard l(state_->m);
    if (!state_->queue.empty()) {
      RecvResult<T> r{RecvStatus::Value, std::move(state_->queue.front())};
      state_->queue.pop_front();
      return r;
    }
    return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  /// Closes the channel from this end: later sends fail; queued values are dropped.
  void close() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard l(s->m);
    s->receiver_alive = false;
    s->queue.clear();
  }

  bool is_open() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  asio::awaitable<RecvResult<T>> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto first = try_recv();
    if (first.status != RecvStatus::Empty) co_return first;
    auto s = state_;
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline) timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, *deadline);
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto enqueue = [s, timer](detail::WaiterPtr<std::error_code, RecvResult<T>> w) {
      std::unique_lock l(s->m);
      s->waiters.push(w);
      if (!s->queue.empty() || s->senders == 0) {
        s->serve(l);
        return;
      }
      l.unlock();
      if (!timer) return;
      // Whoever removes the waiter under the lock decides: a value or the time-out, never both.
      timer->async_wait([s, weak = std::weak_ptr(w)](std::error_code ec) {
        auto w = weak.lock();
        if (ec || !w) return;
        std::unique_lock l(s->m);
        if (!s->waiters.remove(w)) return;
        l.unlock();
        w->complete({}, RecvResult<T>{RecvStatus::TimedOut, std::nullopt});
      });
    };
    auto op = detail::suspend<RecvResult<T>>(s->m, s->waiters, std::move(enqueue), s);
    auto r = co_await std::move(op);
    if (timer) timer->cancel();
    co_return r;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A new channel: one sender (copy it for more) and its only receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace orv_maintain::async
