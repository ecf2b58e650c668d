/*
 * Lists serial ports and maps between port names and USB serial numbers, whose last four
 * characters must be the CRC16 of the rest. Ports come from one replaceable provider, shared by
 * the whole process and guarded by a mutex; CIA402_DEV_ALL_PORTS=1 adds announced simulators. Both
 * lookups call list_ports() afresh instead of keeping earlier results.
 */
#include "canopen_gateway_sdk/ports.hpp"

#include <canopen_gateway_sdk_codec/frame.hpp>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace canopen_gateway_sdk {
namespace {

std::mutex g_provider_mutex;
std::shared_ptr<PortProvider> g_provider;

// The udev provider is created on first use, and again after set_port_provider() was given null.
// Returning a shared_ptr lets list() run outside the lock and keeps a provider alive if it is
// replaced meanwhile.
std::shared_ptr<PortProvider> provider() {
  std::lock_guard lk(g_provider_mutex);
  if (!g_provider) g_provider = udev_port_provider();
  return g_provider;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void set_port_provider(std::shared_ptr<PortProvider> p) {
  std::lock_guard lk(g_provider_mutex);
  g_provider = std::move(p);
}

std::optional<std::string> simulated_gateway_folder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // A relative path counts as unset, since it would depend on the working directory.
  if (!run || run[0] != '/') return std::nullopt;
  return (std::filesystem::path(run) / "orv-sim-gateways").string();
}

namespace {

// Announcements of simulators still running whose port exists; a killed one leaves its link behind.
std::vector<PortInfo> announced_gateways() {
  std::vector<PortInfo> out;
  const auto folder = simulated_gateway_folder();
  if (!folder) return out;
  std::error_code ec;
  // A missing or unreadable folder sets ec, so the loop does not run and the result is empty.
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos || !it->is_symlink(ec)) continue;
    char* stop = nullptr;
    const long pid = std::strtol(name.c_str(), &stop, 10);
    // Links are named pid-serial. Parsing must stop exactly at the first dash, so "12x-..." is
    // skipped. Signal 0 only tests whether the process exists, and EPERM means it does but belongs
    // to another user. Zero and negative values would address process groups, hence the pid check
    // before kill.
    if (stop != name.c_str() + dash || pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) continue;
    const std::string serial = name.substr(dash + 1);
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    if (lec || !check_serial_number(serial) || !std::filesystem::exists(target, lec)) continue;
    out.push_back(PortInfo{.name = target.string(), .serial_number = serial, .manufacturer = "ORV Studio",
                           .product = "simulated gateway", .is_usb = true});
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::vector<PortInfo> list_ports() {
  auto out = provider()->list();
  const char* all = std::getenv("CIA402_DEV_ALL_PORTS");
  if (all && std::string_view(all) == "1")
    for (auto& p : announced_gateways()) out.push_back(std::move(p));
  return out;
}

bool check_serial_number(std::string_view serial) {
  serial = trim(serial);
  // Four checksum characters plus at least one character to check.
  if (serial.size() < 5) return false;
  const std::string_view body = serial.substr(0, serial.size() - 4);
  std::uint16_t carried = 0;
  // Uppercase hex, high digit first: "1A2F" becomes 0x1A2F. A lowercase digit fails the whole
  // serial.
  for (char c : serial.substr(serial.size() - 4)) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    carried = static_cast<std::uint16_t>((carried << 4) | v);
  }
  const auto crc = canopen_gateway_sdk_codec::crc16_modbus(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return crc == carried;
}

// Returns the reason for refusing the port; nullopt means it is accepted.
std::optional<std::string> check_port(const PortInfo& port) {
  if (!port.is_usb) return fmt::format("非 USB 端口 ({}) 不在白名单内", port.name);
  const std::string product = port.product.value_or("");
  if (!port.serial_number)
    return fmt::format("USB 设备无序列号 (VID={:04X} PID={:04X} {})", port.vendor_id, port.product_id, product);
  if (!check_serial_number(*port.serial_number))
    return fmt::format("序列号 \"{}\" 未通过 CRC16 校验 (VID={:04X} PID={:04X} {})", *port.serial_number,
                       port.vendor_id, port.product_id, product);
  return std::nullopt;
}

// Nullopt covers three cases: the port is not listed, is not USB, or has no serial number.
std::optional<std::string> usb_serial_of_port(std::string_view port) {
  for (auto& p : list_ports()) {
    if (p.name != port) continue;
    if (!p.is_usb) return std::nullopt;
    return p.serial_number;
  }
  return std::nullopt;
}

// The first match wins. update_firmware() polls this because a gateway may come back under another
// port name.
std::optional<std::string> find_port_by_usb_serial(std::string_view serial) {
  serial = trim(serial);
  for (auto& p : list_ports())
    if (p.is_usb && p.serial_number && *p.serial_number == serial) return p.name;
  return std::nullopt;
}

}  // namespace canopen_gateway_sdk
