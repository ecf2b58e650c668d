#include "orv_maintain/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "orv_maintain/async/bridge.hpp"
#include "runtime/log.hpp"
#include "orv_common/i18n.hpp"

namespace orv_maintain::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using async::CancellationToken;
using async::Sender;
using detail::kRuntimeTarget;
using detail::log;

constexpr std::chrono::milliseconds kReadRetryPause{1};

// The kernel's word for a removed or downed interface, to the socket's reader (ENODEV, ENETDOWN)
// or writer (ENXIO once the interface is unregistered).
bool interface_gone(const can_driver::CanError& e) {
  const auto cause = e.cause();
  return cause && (*cause == std::errc::no_such_device || *cause == std::errc::no_such_device_or_address ||
                   *cause == std::errc::network_down);
}

// Waits `d`, or less when the token is cancelled first.
asio::awaitable<void> pause(const CancellationToken& token, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto cancelled = token.cancelled();
  auto slept = t.async_wait(asio::use_awaitable);
  co_await (std::move(cancelled) || std::move(slept));
}

asio::awaitable<void> socketcan_reader_task(std::shared_ptr<transport::Transport> transport,
                                            Sender<CanFrame> discovery, std::shared_ptr<Subscribers> subscribers,
                                            CancellationToken token,
                                            std::shared_ptr<std::optional<std::string>> lost) {
  auto* driver = transport->driver();
  bool warned = false;
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  for (;;) {
    auto cancelled = token.cancelled();
    auto read = driver->read();
    auto r = co_await (std::move(cancelled) || std::move(read));
    if (r.index() == 0) co_return;
    auto& got = std::get<1>(r);
    if (!got) {
      // An interface that keeps failing is retried every millisecond; say so once, not every time.
      if (!warned) {
        log(kRuntimeTarget)->warn(tr("maint.log.read_retrying", {{"err", got.error().to_string()}}));
        warned = true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!failing_since) failing_since = now;
      // A removed or downed interface is said once (later reads only wait): it is gone at once.
      if ((interface_gone(got.error()) || now - *failing_since >= kLostAfter) && !*lost) *lost = got.error().to_string();
      co_await pause(token, kReadRetryPause);
      if (token.is_cancelled()) co_return;
      continue;
    }
    failing_since.reset();
    if (discovery.is_closed()) co_return;
    co_await dispatch_async(std::move(*got), *subscribers, discovery);
  }
}

asio::awaitable<void> gateway_reader_task(async::BroadcastBridge<canopen_gateway_sdk::Event> events,
                                          Sender<CanFrame> discovery, std::shared_ptr<Subscribers> subscribers,
                                          CancellationToken token,
                                          std::shared_ptr<std::optional<std::string>> lost) {
  using canopen_gateway_sdk::Event;
  for (;;) {
    auto next = co_await events.recv(token);
    switch (next.kind) {
      case async::BridgeKind::Cancelled:
        co_return;
      case async::BridgeKind::Closed:
        *lost = tr("maint.err.gateway_closed");
        co_return;
      case async::BridgeKind::Lagged:
        log(kRuntimeTarget)->warn(tr("maint.log.iap_lagged", {{"n", std::to_string(next.lost)}}));
        continue;
      case async::BridgeKind::Item:
        break;
    }
    const Event& e = *next.value();
    if (e.is<Event::Disconnected>()) {
      *lost = tr("maint.err.gateway_lost");
      co_return;
    }
    const auto* iap = e.get_if<Event::IapFrames>();
    if (!iap) continue;
    for (const auto& raw : iap->frames) {
      auto f = transport::raw_to_can(raw);
      if (!f) {
        log(kRuntimeTarget)->debug(tr("maint.log.bad_iap_frame", {{"err", f.error().to_string()}}));
        continue;
      }
      if (discovery.is_closed()) co_return;
      co_await dispatch_async(std::move(*f), *subscribers, discovery);
    }
  }
}

}  // namespace

asio::awaitable<void> dispatch_async(CanFrame frame, Subscribers& subscribers, const Sender<CanFrame>& discovery) {
  const std::uint8_t node = node_of(frame);
  if (node != 0) {
    auto map = co_await subscribers.lock();
    if (auto it = map->find(node); it != map->end() && it->second.send(frame)) co_return;
  }
  discovery.send(std::move(frame));  // dropped when nobody listens any more
}

AsyncDriverRuntime::AsyncDriverRuntime(asio::any_io_executor ex, transport::Transport transport)
    : ex_(std::move(ex)),
      transport_(std::make_shared<transport::Transport>(std::move(transport))),
      subscribers_(std::make_shared<Subscribers>()),
      node_locks_(std::make_shared<async::AsyncMutexed<std::map<std::uint8_t, std::shared_ptr<async::AsyncMutex>>>>()) {
  auto [tx, rx] = async::unbounded_channel<CanFrame>();
  discovery_rx_ = std::make_shared<async::AsyncMutexed<async::Receiver<CanFrame>>>(std::move(rx));
  async::JoinHandle<void> task;
  if (auto* tunnel = transport_->tunnel()) {
    // Subscribe before the task starts, so that nothing published from now on is missed.
    async::BroadcastBridge<canopen_gateway_sdk::Event> events(tunnel->client().events());
    task = async::spawn(ex_, gateway_reader_task(std::move(events), std::move(tx), subscribers_, cancel_, lost_));
  } else {
    task = async::spawn(ex_, socketcan_reader_task(transport_, std::move(tx), subscribers_, cancel_, lost_));
  }
  if (auto slot = reader_task_.try_lock()) **slot = std::move(task);
}

AsyncDriverRuntime::~AsyncDriverRuntime() { cancel_.cancel(); }

std::optional<std::string> AsyncDriverRuntime::lost_reason() const { return *lost_; }

asio::awaitable<async::Receiver<CanFrame>> AsyncDriverRuntime::subscribe(std::uint8_t node) {
  auto [tx, rx] = async::unbounded_channel<CanFrame>();
  auto map = co_await subscribers_->lock();
  if (released_) co_return std::move(rx);  // closed at once: its sender goes here
  (*map).insert_or_assign(node, std::move(tx));  // an earlier sender goes: its receiver sees Closed
  co_return std::move(rx);
}

asio::awaitable<void> AsyncDriverRuntime::unsubscribe(std::uint8_t node) {
  auto map = co_await subscribers_->lock();
  map->erase(node);
}

asio::awaitable<std::shared_ptr<async::AsyncMutex>> AsyncDriverRuntime::acquire_node_lock(std::uint8_t node) {
  auto map = co_await node_locks_->lock();
  auto& slot = (*map)[node];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  co_return slot;
}

asio::awaitable<Result<void>> AsyncDriverRuntime::write(CanFrame frame) {
  if (auto* tunnel = transport_->tunnel()) co_return co_await tunnel->send(frame);
  auto r = co_await transport_->driver()->write(frame);
  if (r) co_return Result<void>{};
  // A write can meet the unplug before the reader does: the loss is the same either way.
  if (interface_gone(r.error())) {
    if (!*lost_) *lost_ = r.error().to_string();
    co_return orv_common::fail(tr("maint.err.bus_lost", {{"reason", **lost_}}));
  }
  co_return orv_common::fail(tr("maint.err.can_write", {{"reason", r.error().to_string()}}));
}

asio::awaitable<async::RecvResult<CanFrame>> AsyncDriverRuntime::try_recv_frame() {
  auto rx = co_await discovery_rx_->lock();
  co_return rx->try_recv();
}

asio::awaitable<void> AsyncDriverRuntime::release() {
  cancel_.cancel();
  if (auto* tunnel = transport_->tunnel()) co_await tunnel->release();
  std::optional<async::JoinHandle<void>> task;
  {
    auto slot = co_await reader_task_.lock();
    task = std::exchange(*slot, std::nullopt);
  }
  if (task) (void)co_await task->join();  // how it ended is of no interest here
  // Close every subscriber's channel: a task still waiting for its node's frames (an upgrade, a
  // detail fetch) sees Closed and ends, instead of holding the runtime from inside its channel.
  std::map<std::uint8_t, async::Sender<CanFrame>> closing;
  {
    auto map = co_await subscribers_->lock();
    released_ = true;
    closing.swap(*map);
  }
}

asio::awaitable<Result<void>> AsyncDriverRuntime::disable_iap_filters() {
  if (auto* tunnel = transport_->tunnel()) co_return co_await tunnel->disable_filters();
  co_return Result<void>{};
}

}  // namespace orv_maintain::runtime
