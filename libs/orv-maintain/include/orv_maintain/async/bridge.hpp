#pragma once
// Receiving a broadcast of another thread (the gateway link's events) from a coroutine here.
//
// The link's I/O task publishes on its own io_context; `BroadcastBridge::recv` waits on the caller's
// executor and also ends when the token is cancelled. Nothing is taken from the broadcast by a wait
// that ends through cancellation.
//
//   BroadcastBridge<Event> events(client.events());
//   for (;;) {
//     auto item = co_await events.recv(token);
//     if (auto* e = item.value()) ...;            // an event
//     else if (item.kind == BridgeKind::Lagged) log(item.lost);
//     else break;                                  // Closed or Cancelled
//   }

#include <canopen_gateway_sdk/async.hpp>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <optional>
#include <variant>

#include "orv_maintain/async/cancel.hpp"

namespace orv_maintain::async {

enum class BridgeKind { Item, Lagged, Closed, Cancelled };

template <typename T>
struct BridgeItem {
  BridgeKind kind = BridgeKind::Closed;
  std::optional<T> item;   ///< with BridgeKind::Item
  std::uint64_t lost = 0;  ///< with BridgeKind::Lagged: items the receiver missed
  const T* value() const { return item ? &*item : nullptr; }
};

template <typename T>
class BroadcastBridge {
 public:
  explicit BroadcastBridge(canopen_gateway_sdk::BroadcastReceiver<T> rx) : rx_(std::move(rx)) {}

  /// The next item, a lag notice, Closed once the broadcast closed and was drained, or Cancelled.
  asio::awaitable<BridgeItem<T>> recv(const CancellationToken& token) {
    using namespace asio::experimental::awaitable_operators;
    if (token.is_cancelled()) co_return BridgeItem<T>{BridgeKind::Cancelled, std::nullopt, 0};
    if (auto ready = rx_.try_recv()) co_return convert(std::move(*ready));
    auto cancelled = token.cancelled();
    auto next = rx_.recv();
    auto r = co_await (std::move(cancelled) || std::move(next));
    if (r.index() == 0) co_return BridgeItem<T>{BridgeKind::Cancelled, std::nullopt, 0};
    co_return convert(std::move(std::get<1>(r)));
  }

  /// Without waiting: an item, a lag notice or Closed; nothing when none is waiting.
  std::optional<BridgeItem<T>> try_recv() {
    auto i = rx_.try_recv();
    if (!i) return std::nullopt;
    return convert(std::move(*i));
  }

 private:
  using Source = canopen_gateway_sdk::BroadcastReceiver<T>;
  static BridgeItem<T> convert(typename Source::Item i) {
    if (auto* v = std::get_if<0>(&i)) return {BridgeKind::Item, std::move(*v), 0};
    if (auto* l = std::get_if<typename Source::Lagged>(&i)) return {BridgeKind::Lagged, std::nullopt, l->lost};
    return {BridgeKind::Closed, std::nullopt, 0};
  }
  Source rx_;
};

}  // namespace orv_maintain::async
