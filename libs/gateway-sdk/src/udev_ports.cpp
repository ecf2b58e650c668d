// The only file that talks to libudev.
#include <libudev.h>

#include <cstdlib>
#include <memory>

#include "canopen_gateway_sdk/ports.hpp"

namespace canopen_gateway_sdk {
namespace {

// Copies the value, because udev's string belongs to the device and goes away with it. A missing
// attribute stays distinct from an empty one.
std::optional<std::string> attr(udev_device* d, const char* name) {
  const char* v = udev_device_get_sysattr_value(d, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The text is hex without a prefix, so "0403" gives 0x0403; a missing attribute gives 0.
std::uint16_t hex_attr(udev_device* d, const char* name) {
  auto v = attr(d, name);
  return v ? static_cast<std::uint16_t>(std::strtoul(v->c_str(), nullptr, 16)) : 0;
}

// Holds no state: each list() opens its own udev context and scans again, so newly plugged devices
// show up. The smart pointers release devices, enumeration and context in that order on every
// return path.
class UdevPortProvider : public PortProvider {
 public:
  std::vector<PortInfo> list() override {
    std::vector<PortInfo> out;
    std::unique_ptr<udev, decltype(&udev_unref)> u(udev_new(), udev_unref);
    if (!u) return out;
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> e(udev_enumerate_new(u.get()),
                                                                       udev_enumerate_unref);
    // Failure looks the same to the caller as having no ports: an empty list.
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
      return out;
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e.get()); it; it = udev_list_entry_get_next(it)) {
      std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
          udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)), udev_device_unref);
      // A device can be unplugged between the scan and this lookup.
      if (!dev) continue;
      const char* node = udev_device_get_devnode(dev.get());
      // Virtual terminals and ptys have no parent device; serial lines do.
      if (node == nullptr || udev_device_get_parent(dev.get()) == nullptr) continue;
      PortInfo p;
      p.name = node;
      // The ancestor is owned by `dev`; no unref.
      if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
        // Ids and strings are attributes of the usb_device ancestor, not of the tty node itself.
        p.is_usb = true;
        p.vendor_id = hex_attr(usb, "idVendor");
        p.product_id = hex_attr(usb, "idProduct");
        p.serial_number = attr(usb, "serial");
        p.manufacturer = attr(usb, "manufacturer");
        p.product = attr(usb, "product");
      }
      // Ports without a USB ancestor are listed too; check_port() is what turns them down.
      out.push_back(std::move(p));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<PortProvider> udev_port_provider() { return std::make_shared<UdevPortProvider>(); }

}  // namespace canopen_gateway_sdk
