#pragma once
// Spawning a task with a handle to wait for its end or to cancel it.
//
//   auto h = spawn(ex, reader_task(...));
//   h.abort();                       // asks the task to stop at its current wait
//   auto r = co_await h.join();      // the task's value, or the exception that ended it
//
// Dropping the handle detaches the task: it goes on until it ends by itself or its executor is gone.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "orv_maintain/async/detail/waiter.hpp"

namespace orv_maintain::async {

/// How a task ended: its value, or the exception it let out (operation_aborted after `abort`, usually).
template <typename T>
using JoinResult = std::expected<T, std::exception_ptr>;

namespace detail {

template <typename T>
struct JoinState {
  std::mutex m;
  std::optional<JoinResult<T>> result;
  WaitQueue<std::error_code, bool> waiters;
  asio::cancellation_signal signal;  // touched only on the task's executor
  asio::any_io_executor ex;

  void finish(JoinResult<T> r) {
    std::unique_lock l(m);
    result = std::move(r);
    auto all = waiters.take_all();
    l.unlock();
    for (auto& w : all) w->complete({}, true);
  }
};

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  /// Waits for the task's end. Several waiters (or several joins) see the same outcome; the value is
  /// copied for each.
  asio::awaitable<JoinResult<T>> join() const {
    auto s = state_;
    {
      std::lock_guard l(s->m);
      if (s->result) co_return *s->result;
    }
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto enqueue = [s](detail::WaiterPtr<std::error_code, bool> w) {
      std::unique_lock l(s->m);
      if (s->result) {
        l.unlock();
        w->complete({}, true);
        return;
      }
      s->waiters.push(std::move(w));
    };
    auto op = detail::suspend<bool>(s->m, s->waiters, std::move(enqueue), s);
    co_await std::move(op);
    std::lock_guard l(s->m);
    co_return *s->result;
  }

  bool is_finished() const {
    std::lock_guard l(state_->m);
    return state_->result.has_value();
  }

  /// Requests terminal cancellation of the task's current wait (from any thread). The task then
  /// usually ends with operation_aborted; a task that is not waiting notices at its next wait.
  void abort() const {
    auto s = state_;
    asio::post(s->ex, [s] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(asio::any_io_executor ex, asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::JoinState<T>> state_;
};

/// Starts `task` on `ex` and returns its handle.
template <typename T>
JoinHandle<T> spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto s = std::make_shared<detail::JoinState<T>>();
  s->ex = ex;
  auto& slot_source = s->signal;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot_source.slot(), [s](std::exception_ptr e) {
                     s->finish(e ? JoinResult<void>(std::unexpected(e)) : JoinResult<void>());
                   }));
  } else {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot_source.slot(), [s](std::exception_ptr e, T v) {
                     s->finish(e ? JoinResult<T>(std::unexpected(e)) : JoinResult<T>(std::move(v)));
                   }));
  }
  return JoinHandle<T>(s);
}

}  // namespace orv_maintain::async
