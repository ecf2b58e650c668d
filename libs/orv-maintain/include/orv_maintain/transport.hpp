#pragma once
// The bus access of a runtime: a CAN driver (SocketCAN, or the virtual bus in tests) or the gateway's
// IAP tunnel.
//
//   GatewayTunnel tunnel(client);                 // over an open gateway link
//   if (co_await tunnel.probe()) { ...transport = Transport::gateway(std::move(tunnel)) }
//   co_await tunnel.send(frame);                  // programs the filters the traffic needs, then 0x35

#include <canopen_gateway_sdk/client.hpp>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "can_driver/driver.hpp"
#include "can_driver/frame.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/async/mutex.hpp"

namespace orv_maintain::transport {

using can_driver::CanFrame;
using canopen_gateway_sdk::IapFilter;
using canopen_gateway_sdk::RawCanFrame;
using orv_common::Result;

/// Filter masks and slots the tunnel uses (IapFilter: first = identifier, second = mask).
inline constexpr std::uint16_t kGroupMask = 0x700;
inline constexpr IapFilter kDiscoverySlot{0x500, 0x700};
inline constexpr std::size_t kMaxRecentGroups = 2;

/// Everything about the tunnel that changes.
struct TunnelState {
  /// Function-code groups of the latest sends, oldest first, no duplicates, at most 2.
  std::vector<std::uint16_t> recent_groups;
  /// The filter set the gateway last acknowledged, in the order sent.
  std::vector<IapFilter> programmed;
  /// Whether the firmware supports the tunnel; none until probed.
  std::optional<bool> supported;
};

/// The IAP tunnel over one gateway link. All calls run on one single-threaded executor.
/// Filter programming is serialised: the state lock is held across every filter exchange, and a send
/// computes its wanted set while holding it, so concurrent sends never make each other's filter
/// request fail as Busy.
class GatewayTunnel {
 public:
  static constexpr std::chrono::milliseconds kOpTimeout{500};

  explicit GatewayTunnel(canopen_gateway_sdk::SerialClient client, std::chrono::milliseconds op_timeout = kOpTimeout);

  /// Sends an empty filter set; true when the gateway acknowledged it (then the discovery slot is
  /// programmed; a failure there is only logged). False, with a warning, when it did not.
  asio::awaitable<bool> probe();
  /// Sends `filters` (at most 3 go out) and records them as programmed.
  /// Fails with "IAP 过滤配置失败" over the link's error; the state is then unchanged.
  asio::awaitable<Result<void>> program(std::vector<IapFilter> filters);
  /// Reprograms the filters when the traffic's groups changed, then queues the frame (0x35).
  /// Fails with "网关固件不支持 IAP 透传" after a failed probe, or with `program`'s error.
  asio::awaitable<Result<void>> send(CanFrame frame);
  /// Removes the filters (when the tunnel is supported); failures are logged, never returned.
  asio::awaitable<void> release();
  /// Removes the filters and forgets the groups; does nothing unless the tunnel is supported.
  asio::awaitable<Result<void>> disable_filters();

  /// A copy of the state, for diagnostics and tests.
  asio::awaitable<TunnelState> state();
  const canopen_gateway_sdk::SerialClient& client() const { return client_; }

 private:
  using Locked = async::AsyncMutexed<TunnelState>::Locked;
  asio::awaitable<Result<void>> program_locked(Locked& state, std::vector<IapFilter> filters);

  canopen_gateway_sdk::SerialClient client_;
  async::AsyncMutexed<TunnelState> state_;
  std::chrono::milliseconds op_timeout_;
};

/// The gateway's frame for `frame`: identifier value AND 0x7FF, data padded to 8 bytes.
/// Fails with "CAN 帧数据长度 {} > 8".
Result<RawCanFrame> can_to_raw(const CanFrame& frame);
/// A frame from the gateway; fails with "非法 CAN 帧 {}: {}" (identifier in decimal, driver error text).
Result<CanFrame> raw_to_can(const RawCanFrame& raw);

/// The bus access of one connection: exactly one of a CAN driver or a gateway tunnel.
class Transport {
 public:
  static Transport socketcan(std::unique_ptr<can_driver::CanDriver> driver) { return Transport(std::move(driver)); }
  static Transport gateway(std::unique_ptr<GatewayTunnel> tunnel) { return Transport(std::move(tunnel)); }

  /// The driver, or nullptr with a gateway tunnel.
  can_driver::CanDriver* driver() const {
    auto* d = std::get_if<0>(&v_);
    return d ? d->get() : nullptr;
  }
  /// The tunnel, or nullptr with a driver.
  GatewayTunnel* tunnel() const {
    auto* t = std::get_if<1>(&v_);
    return t ? t->get() : nullptr;
  }

 private:
  explicit Transport(std::unique_ptr<can_driver::CanDriver> d) : v_(std::move(d)) {}
  explicit Transport(std::unique_ptr<GatewayTunnel> t) : v_(std::move(t)) {}
  std::variant<std::unique_ptr<can_driver::CanDriver>, std::unique_ptr<GatewayTunnel>> v_;
};

}  // namespace orv_maintain::transport
