// `orv-sim gateway [--nodes 1,2]`: a simulated gateway on a pseudo-terminal, for trying the programs
// by hand. Prints the port path and runs until interrupted.
#include "sim/gateway_sim.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim {
namespace {

ObjectTable sample_objects(std::uint8_t node) {
  const std::string name = "ORV sim drive";
  return {
      {{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}},  // CiA 402 drive
      {{0x1008, 0}, Bytes(name.begin(), name.end())},
      {{0x1017, 0}, {0xE8, 0x03}},
      {{0x1018, 1}, {0x78, 0x56, 0x34, 0x12}},
      {{0x1018, 2}, {0x02, 0x04, 0x00, 0x00}},
      {{0x1018, 3}, {0x01, 0x00, 0x01, 0x00}},
      {{0x1018, 4}, {node, 0x00, 0x00, 0x00}},
      {{0x6041, 0}, {0x40, 0x02}},
      {{0x6060, 0}, {0x00}},
      {{0x6061, 0}, {0x00}},
  };
}

}  // namespace

int gateway_main(int argc, char** argv) {
  std::string nodes = "1,2";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nodes") == 0 && i + 1 < argc) {
      nodes = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orv-sim gateway [--nodes 1,2,...]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the simulator thread starts

  GatewaySim gw;
  for (const char* p = nodes.c_str(); *p;) {
    char* end = nullptr;
    long id = std::strtol(p, &end, 10);
    if (end == p || id < 1 || id > 127) {
      std::fprintf(stderr, "orv-sim gateway: bad node list '%s'\n", nodes.c_str());
      return 2;
    }
    gw.add_node(static_cast<std::uint8_t>(id), sample_objects(static_cast<std::uint8_t>(id)));
    p = *end == ',' ? end + 1 : end;
  }
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim gateway: %s\n", path.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace sim
