// `orv-sim bootloader`: bootloader devices behind a simulated gateway's IAP tunnel, for trying the
// studio's maintenance page by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/port_link.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan_iap_tunnel.hpp"

namespace sim::bootloader {
namespace {

constexpr const char* kUsage =
    "usage: orv-sim bootloader [options]\n"
    "Drives sitting in their IAP bootloader, behind a simulated USB-serial gateway's IAP tunnel on a\n"
    "pseudo-terminal, for the studio's drive-maintenance page (for orv-maintain-cli use\n"
    "orv-sim vcan --devices N). Prints the port to open and runs until interrupted.\n"
    "\n"
    "  --devices N         number of devices, 1 to 127 (default 2)\n"
    "  --product ID        their product ID, 0 to 0xFFFF (default 1)\n"
    "  --link PATH         also make PATH a symbolic link to the port, removed at exit; the studio\n"
    "                      lists /dev/ttyV0 and the like when started with CIA402_DEV_ALL_PORTS=1\n"
    "  --help              this text\n";

}  // namespace

int bootloader_main(int argc, char** argv) {
  long devices = 2;
  long product = 1;
  std::string link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--devices" && has_value) {
      devices = cli::option_number(argv[++i], 10);
    } else if (a == "--product" && has_value) {
      product = cli::option_number(argv[++i], 0);
    } else if (a == "--link" && has_value) {
      link = argv[++i];
    } else {
      return cli::usage_error("bootloader", a, has_value, {"--devices", "--product", "--link"});
    }
  }
  if (devices < 1 || devices > 127 || product < 0 || product > 0xFFFF) {
    return cli::usage_error("bootloader", "--devices takes 1 to 127, --product 0 to 0xFFFF");
  }
  const sigset_t stop = cli::block_stop_signals();  // before any simulator thread starts

  vcan::VirtualBus bus;
  GatewaySim gw;
  // Nobody reads the records here: a long run keeps its size.
  bus.set_record_limit(0);
  gw.set_received_limit(0);
  auto tunnel = vcan::IapTunnel::attach(gw, bus);
  BusDevices boot(bus);
  for (long i = 0; i < devices; ++i)
    boot.add({.uuid = 0x10000000u + static_cast<std::uint32_t>(i), .product_id = static_cast<std::uint16_t>(product)});
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim bootloader: %s\n", path.error().to_string().c_str());
    return 1;
  }
  return cli::serve_port("bootloader", *path, link, std::to_string(devices) + " bootloader device(s) behind the gateway",
                         argc, argv, stop);
}

}  // namespace sim::bootloader
