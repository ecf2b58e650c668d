#pragma once
// Seams of the maintenance worker for tests and benchmarks: how an interface name becomes a bus,
// shorter waits, and the download settings of the firmware fetch. Programs use the defaults.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "can_driver/driver.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/device_manager.hpp"
#include "orv_maintain/remote.hpp"
#include "orv_maintain/transport.hpp"
#include "orv_maintain/worker.hpp"

namespace orv_maintain::worker {

/// Opens the CAN bus behind an interface name on the worker's executor. Errors are the driver's
/// display text ("IO错误: …").
using BusOpener = std::function<std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError>(
    asio::any_io_executor, const std::string& interface)>;

struct Options {
  /// Default: a SocketCAN raw socket on the interface.
  BusOpener open_bus;
  device_manager::Timing timing;
  std::chrono::milliseconds discovery_window{4000};
  std::chrono::milliseconds tick{50};
  /// How long each IAP filter request through the gateway (the probe among them) waits for its
  /// acknowledgement.
  std::chrono::milliseconds tunnel_timeout{transport::GatewayTunnel::kOpTimeout};
  remote::FetchOptions fetch;
  /// The catalogue fetch at start also for the built-in default address; false: only for an
  /// address the user configured (with nothing configured, no network is asked).
  bool fetch_default_catalogue = true;
};

}  // namespace orv_maintain::worker
