// orv-sim: starts a simulator by hand, for trying the programs end to end.
#include <cstdio>
#include <cstring>

#include "sim/bootloader_bus.hpp"
#include "sim/gateway_bootloader.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orv-sim <simulator> [options]\n"
    "Starts a simulator by hand, for trying orv-studio and orv-maintain-cli without hardware.\n"
    "\n"
    "  gateway      a USB-serial CANopen gateway on a pseudo-terminal with CiA-402 drives behind it,\n"
    "               for orv-studio\n"
    "  gateway-firmware\n"
    "               writes a gateway firmware package that the simulated gateway accepts, for the\n"
    "               studio's gateway firmware dialog\n"
    "  bootloader   drives in their IAP bootloader behind a gateway's tunnel, for the studio's\n"
    "               drive-maintenance page\n"
    "  vcan         virtual CAN interfaces, with bootloader devices if asked, for orv-maintain-cli\n"
    "               through the AF_CAN preload shim\n"
    "\n"
    "orv-sim <simulator> --help lists the simulator's options.\n";

}  // namespace

// Passes the rest of the command line on with the simulator's name as its argv[0]: `orv-sim vcan
// --devices 3` has argc 4 and calls vcan_main with argc 3, starting at "vcan". The simulator's
// return value becomes the exit status.
int main(int argc, char** argv) {
  // The count is tested first, since argv[1] is no string when no argument was given. A missing
  // simulator is a fault (standard error, status 2), while help that was asked for goes to
  // standard output with status 0.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "gateway") == 0) return sim::gateway_main(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "gateway-firmware") == 0) return sim::gateway_firmware_main(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "vcan") == 0) return sim::vcan::vcan_main(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "bootloader") == 0) return sim::bootloader::bootloader_main(argc - 1, argv + 1);
  // An unknown name ends like a missing one, with the usage on standard error and status 2.
  std::fprintf(stderr, "orv-sim: unknown simulator '%s'\n%s", argv[1], kUsage);
  return 2;
}
