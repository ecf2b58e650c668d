// orv-sim: starts a simulator by hand, for trying the programs end to end.
#include <cstdio>
#include <cstring>

#include "sim/bootloader_bus.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: orv-sim <simulator> [options]");
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "gateway") == 0) return sim::gateway_main(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "vcan") == 0) return sim::vcan::vcan_main(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "bootloader") == 0) return sim::bootloader::bootloader_main(argc - 1, argv + 1);
  std::fprintf(stderr, "orv-sim: unknown simulator '%s'\n", argv[1]);
  return 2;
}
