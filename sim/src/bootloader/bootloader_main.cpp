// `orv-sim bootloader`: bootloader devices behind a simulated gateway's IAP tunnel, for trying the
// studio's maintenance page by hand.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/bootloader_bus.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan_iap_tunnel.hpp"

namespace sim::bootloader {

int bootloader_main(int argc, char** argv) {
  long devices = 2;
  long product = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      devices = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
      product = std::strtol(argv[++i], nullptr, 0);
    } else {
      std::fprintf(stderr, "usage: orv-sim bootloader [--devices N] [--product ID]\n");
      return 2;
    }
  }
  if (devices < 1 || devices > 127 || product < 0 || product > 0xFFFF) {
    std::fprintf(stderr, "orv-sim bootloader: devices 1-127, product 0-0xFFFF\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any simulator thread starts

  vcan::VirtualBus bus;
  GatewaySim gw;
  auto tunnel = vcan::IapTunnel::attach(gw, bus);
  BusDevices boot(bus);
  for (long i = 0; i < devices; ++i)
    boot.add({.uuid = 0x10000000u + static_cast<std::uint32_t>(i), .product_id = static_cast<std::uint16_t>(product)});
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim bootloader: %s\n", path.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace sim::bootloader
