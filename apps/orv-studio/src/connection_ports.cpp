/*
 * Builds the toolbar's port list from the system's ports and, in all-ports mode, from the device
 * names as well, then sorts it.
 */
#include "connection.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "data/text.hpp"

PortScan scan_ports(const std::vector<canopen_gateway_sdk::PortInfo>& system_ports, bool all_ports,
                    const std::vector<std::string>& dev_names) {
  PortScan out;
  auto add = [&](const std::string& p) {
    // The linear search keeps one entry for a device that both sources name.
    if (std::find(out.ports.begin(), out.ports.end(), p) == out.ports.end()) out.ports.push_back(p);
  };
  for (const auto& port : system_ports) {
    // A true result from check_port means leave out; all_ports skips the check, so rejected then
    // stays 0.
    if (!all_ports && canopen_gateway_sdk::check_port(port)) {
      ++out.rejected;
      continue;
    }
    add(port.name);
  }
  if (all_ports) {
    constexpr std::array<std::string_view, 6> kPrefixes{"ttyS", "ttyUSB", "ttyACM", "ttyV", "ttyAMA", "rfcomm"};
    for (const auto& name : dev_names) {
      if (!data::text::is_valid_utf8(name) || name.size() < 4) continue;
      if (std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](auto p) { return name.starts_with(p); }))
        add("/dev/" + name);
    }
  }
  std::sort(out.ports.begin(), out.ports.end());
  return out;
}
