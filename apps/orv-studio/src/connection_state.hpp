#pragma once
// The serial link and the connection in App: the link behind its interface and its event list,
// the port opened and the ports offered, the port to reopen after a gateway update, the watch on
// a silent gateway and the gateway's CAN bit rate.

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_link.hpp"
#include "device/image/image.hpp"
#include "drive/channel/channel.hpp"
#include "connection.hpp"
#include "serial/bus_events.hpp"

/// No operator==: the link and its event list are services, not values.
struct ConnectionState {
  std::shared_ptr<BusLink> link = std::make_shared<ClosedLink>();
  std::shared_ptr<serial::BusEventList> bus_events = std::make_shared<serial::BusEventList>();
  /// Shared with the graph engine, which sends nothing while the link is down.
  std::shared_ptr<std::atomic<bool>> link_up = std::make_shared<std::atomic<bool>>(false);
  PortState port;
  std::vector<std::string> ports;
  std::optional<std::string> reconnect_port;  ///< reopened once a gateway update has ended
  std::optional<std::string> reconnect_usb_serial;  ///< the gateway's USB serial number at that time
  GatewayWatch gateway_watch;
  std::uint32_t gateway_can_bitrate = 1'000'000;
  bool gw_bitrate_read_pending = false;
  /// The gateway answered the read of its rate with a code that names none: the rate it runs is
  /// unknown, and `gateway_can_bitrate` is only the one last confirmed (or the default).
  bool gateway_bitrate_unknown = false;
  /// Every port's drive channels, kept after its close: each node's log of what was sent to it.
  std::map<std::string, drive::channel::PortChannels> channels;
  /// What each node of each port confirmed, with where each value came from.
  device::image::Images images;
};
