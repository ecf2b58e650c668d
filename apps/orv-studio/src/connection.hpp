#pragma once
// Connection state and the serial-port list offered by the toolbar.

#include <cstdint>
#include <string>
#include <vector>

#include "canopen_gateway_sdk/ports.hpp"

struct PortState {
  enum class Kind : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };
  Kind kind = Kind::Disconnected;
  std::string path;  ///< empty while disconnected

  static PortState disconnected() { return {}; }
  static PortState connecting(std::string p) { return {Kind::Connecting, std::move(p)}; }
  static PortState connected(std::string p) { return {Kind::Connected, std::move(p)}; }
  bool is_connected() const { return kind == Kind::Connected; }
  bool operator==(const PortState&) const = default;
};

struct PortScan {
  std::vector<std::string> ports;  ///< sorted byte-wise, no duplicates
  std::uint32_t rejected = 0;      ///< ports the gateway check left out
  bool operator==(const PortScan&) const = default;
};

/// The port list from the system's ports: without all-ports mode only ports that pass
/// canopen_gateway_sdk::check_port (the others are counted); with it every port, plus "/dev/"
/// entries (`dev_names`) of at least 4 characters starting with ttyS, ttyUSB, ttyACM, ttyV,
/// ttyAMA or rfcomm.
PortScan scan_ports(const std::vector<canopen_gateway_sdk::PortInfo>& system_ports, bool all_ports,
                    const std::vector<std::string>& dev_names);
