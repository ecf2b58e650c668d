#pragma once
// Finding the gateway among the system's serial ports. The list comes from a provider: libudev on a
// real system, a fixed list in tests (port listing cannot run without udevd and USB parents).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace canopen_gateway_sdk {

/// One entry of the port list.
struct PortInfo {
  std::string name;                          ///< device path
  std::optional<std::string> serial_number{};  ///< USB serial number (USB ports only)
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};
  std::uint16_t vendor_id = 0;  ///< 0 for other ports
  std::uint16_t product_id = 0;
  bool is_usb = false;
  bool operator==(const PortInfo&) const = default;
};

/// Source of the port list. Implementations are called from any thread.
class PortProvider {
 public:
  virtual ~PortProvider() = default;
  /// The ports in enumeration order; an empty list when enumeration fails.
  virtual std::vector<PortInfo> list() = 0;
};

/// The system's ports through libudev (subsystem "tty" with a parent device, USB identity from the
/// usb_device ancestor).
std::shared_ptr<PortProvider> udev_port_provider();

/// A list set by hand (tests, re-enumeration scenarios); thread-safe.
class FixedPortProvider : public PortProvider {
 public:
  explicit FixedPortProvider(std::vector<PortInfo> ports = {}) : ports_(std::move(ports)) {}
  std::vector<PortInfo> list() override {
    std::lock_guard lk(m_);
    return ports_;
  }
  void set(std::vector<PortInfo> ports) {
    std::lock_guard lk(m_);
    ports_ = std::move(ports);
  }

 private:
  std::mutex m_;
  std::vector<PortInfo> ports_;
};

/// Replaces the process-wide provider behind list_ports (nullptr: back to libudev).
void set_port_provider(std::shared_ptr<PortProvider> provider);

/// The system's serial ports, in enumeration order; empty when enumeration fails. With
/// CIA402_DEV_ALL_PORTS=1 in the environment (a developer's opt-in, as for the studio's port list)
/// the simulated gateways announced in simulated_gateway_folder() follow, as USB ports with their
/// serial numbers.
std::vector<PortInfo> list_ports();

/// Where simulated gateways (`orv-sim gateway`) announce themselves: $XDG_RUNTIME_DIR/orv-sim-gateways,
/// one link per gateway, named "<pid>-<USB serial number>" and pointing at the port to open. None
/// without XDG_RUNTIME_DIR (an absolute path).
std::optional<std::string> simulated_gateway_folder();

/// Nothing when the port may be a gateway, else the reason it is not.
std::optional<std::string> check_port(const PortInfo& port);

/// The gateway identity check of a USB serial number.
///
/// The serial number, trimmed of surrounding white space, ends in four upper-case hexadecimal digits
/// that are the CRC-16/MODBUS of the characters before them (at least one), as in "GW241200010A09"
/// ("GW24120001" has the CRC 0x0A09); anything else fails. This is the one place that knows the scheme.
bool check_serial_number(std::string_view serial);

/// The USB serial number of the listed port named exactly `port`; nothing when it is not listed, not USB
/// or has no serial number.
std::optional<std::string> usb_serial_of_port(std::string_view port);

/// The first listed USB port whose serial number equals `serial` (trimmed).
std::optional<std::string> find_port_by_usb_serial(std::string_view serial);

}  // namespace canopen_gateway_sdk
