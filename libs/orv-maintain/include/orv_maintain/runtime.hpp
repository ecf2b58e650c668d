#pragma once
// The bus runtime of one connection: one reader task sorts every received frame by node number
// (identifier AND 0x7F) into that node's subscriber channel, or else into the discovery channel.
//
//   auto rt = std::make_shared<AsyncDriverRuntime>(ex, Transport::socketcan(std::move(driver)));
//   auto rx = co_await rt->subscribe(5);            // frames of node 5 from now on
//   co_await rt->write(frame);                      // "CAN 写入失败: …" on failure
//   auto lock = co_await rt->acquire_node_lock(5);  // then co_await lock->lock() / lock->try_lock()
//   auto d = co_await rt->try_recv_frame();         // discovery: Value, Empty or Closed; never waits
//   co_await rt->release();                         // stops the reader, removes tunnel filters
//
// Every call runs on the executor given at construction (single-threaded); hold the runtime in a
// shared_ptr and share it by reference. Destroying it cancels the reader without waiting for it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "can_driver/frame.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/async/cancel.hpp"
#include "orv_maintain/async/channel.hpp"
#include "orv_maintain/async/join.hpp"
#include "orv_maintain/async/mutex.hpp"
#include "orv_maintain/transport.hpp"

namespace orv_maintain::runtime {

using can_driver::CanFrame;
using orv_common::Result;

/// The node number the runtime sorts a frame by.
inline std::uint8_t node_of(const CanFrame& f) { return static_cast<std::uint8_t>(f.id().value() & 0x7F); }

using Subscribers = async::AsyncMutexed<std::map<std::uint8_t, async::Sender<CanFrame>>>;

class AsyncDriverRuntime {
 public:
  /// Starts the reader task on `ex` (for a gateway tunnel, the event receiver is taken first).
  AsyncDriverRuntime(asio::any_io_executor ex, transport::Transport transport);
  ~AsyncDriverRuntime();
  AsyncDriverRuntime(const AsyncDriverRuntime&) = delete;
  AsyncDriverRuntime& operator=(const AsyncDriverRuntime&) = delete;

  /// A new channel for node `node`'s frames, replacing (and so closing) any earlier one. Node 0
  /// never reaches a subscriber.
  asio::awaitable<async::Receiver<CanFrame>> subscribe(std::uint8_t node);
  /// Removes the node's subscription, whoever made it.
  asio::awaitable<void> unsubscribe(std::uint8_t node);
  /// The node's transaction lock, created on first request and kept for the runtime's life.
  asio::awaitable<std::shared_ptr<async::AsyncMutex>> acquire_node_lock(std::uint8_t node);
  /// Sends a frame. SocketCAN: "CAN 写入失败: {}" with the driver's text, or the lost bus's text
  /// once the write finds the interface gone; tunnel: its own errors.
  asio::awaitable<Result<void>> write(CanFrame frame);
  /// The next discovery frame, Empty, or Closed (the reader ended and the channel is drained).
  asio::awaitable<async::RecvResult<CanFrame>> try_recv_frame();
  /// Stops the reader task, removes tunnel filters, waits for the task's end and closes every
  /// subscriber's channel (later subscriptions are closed at once). Idempotent.
  asio::awaitable<void> release();
  /// Tunnel: removes all filters; SocketCAN: succeeds at once.
  asio::awaitable<Result<void>> disable_iap_filters();

  /// Why the bus is gone, once it is: a read or write saying the interface was removed or is down
  /// (ENODEV, ENXIO, ENETDOWN), reads failing for kLostAfter without a success, or the gateway
  /// link closed. The reader keeps trying meanwhile.
  std::optional<std::string> lost_reason() const;

  const asio::any_io_executor& executor() const { return ex_; }
  bool is_gateway() const { return transport_->tunnel() != nullptr; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<async::AsyncMutexed<async::Receiver<CanFrame>>> discovery_rx_;
  std::shared_ptr<Subscribers> subscribers_;
  std::shared_ptr<async::AsyncMutexed<std::map<std::uint8_t, std::shared_ptr<async::AsyncMutex>>>> node_locks_;
  async::CancellationToken cancel_;
  async::AsyncMutexed<std::optional<async::JoinHandle<void>>> reader_task_;
  bool released_ = false;  ///< guarded by the subscribers' lock
  std::shared_ptr<std::optional<std::string>> lost_ = std::make_shared<std::optional<std::string>>();
};

/// How long reads may keep failing before the bus counts as lost.
inline constexpr std::chrono::milliseconds kLostAfter{500};

/// Hands one received frame to its node's subscriber, or else to discovery (the reader's step).
asio::awaitable<void> dispatch_async(CanFrame frame, Subscribers& subscribers,
                                     const async::Sender<CanFrame>& discovery);

}  // namespace orv_maintain::runtime
