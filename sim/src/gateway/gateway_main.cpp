// `orv-sim gateway`: a simulated gateway on a pseudo-terminal with simulated drives on its CAN bus,
// for trying the studio by hand. Prints the port path and runs until interrupted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/port_link.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"

namespace sim {
namespace {

constexpr const char* kUsage =
    "usage: orv-sim gateway [options]\n"
    "A simulated USB-serial CANopen gateway on a pseudo-terminal, with simulated CiA-402 drives on its\n"
    "CAN bus (dictionary from an EDS, NMT, heartbeat, SDO, PDOs, motion, emergencies, LSS, calibration).\n"
    "Prints the port to open and runs until interrupted.\n"
    "\n"
    "  --nodes LIST        node IDs of the drives, comma-separated (default 1)\n"
    "  --unconfigured N    N more drives without a node ID, for LSS (default 0)\n"
    "  --eds FILE          the drives' EDS file (default: the studio's CiA402.eds)\n"
    "  --link PATH         also make PATH a symbolic link to the port, removed at exit; the studio\n"
    "                      lists /dev/ttyV0 and the like when started with CIA402_DEV_ALL_PORTS=1\n"
    "  --help              this text\n";

std::optional<std::vector<std::uint8_t>> parse_nodes(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::set<long> seen;
  for (const char* p = text.c_str();;) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p || id < 1 || id > 127 || !seen.insert(id).second || (*end != ',' && *end != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(id));
    if (*end == 0) return out;
    p = end + 1;
  }
}

}  // namespace

int gateway_main(int argc, char** argv) {
  std::string nodes_text = "1";
  long unconfigured = 0;
  std::optional<std::filesystem::path> eds;
  std::string link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--nodes" && has_value) {
      nodes_text = argv[++i];
    } else if (a == "--unconfigured" && has_value) {
      unconfigured = cli::option_number(argv[++i], 10);
      if (unconfigured < 0 || unconfigured > 127)
        return cli::usage_error("gateway", "--unconfigured takes 0 to 127");
    } else if (a == "--eds" && has_value) {
      eds = argv[++i];
    } else if (a == "--link" && has_value) {
      link = argv[++i];
    } else {
      return cli::usage_error("gateway", a, has_value, {"--nodes", "--unconfigured", "--eds", "--link"});
    }
  }
  const auto nodes = parse_nodes(nodes_text);
  if (!nodes)
    return cli::usage_error("gateway", "bad node list '" + nodes_text + "' (IDs 1 to 127, each once, comma-separated)");

  const sigset_t stop = cli::block_stop_signals();  // before the simulator's threads start

  vcan::VirtualBus bus;
  GatewaySim gw;
  gw.attach_bus(bus);
  // One dictionary for all; each drive gets a serial number of its own, so that LSS tells them apart.
  auto probe = drive::DriveSim::create({.eds = eds});
  if (!probe) {
    std::fprintf(stderr, "orv-sim gateway: %s\n", probe.error().to_string().c_str());
    return 1;
  }
  drive::Identity identity;
  identity.vendor = probe->object_u32(0x1018, 1).value_or(0);
  identity.product = probe->object_u32(0x1018, 2).value_or(0);
  identity.revision = probe->object_u32(0x1018, 3).value_or(0);
  const std::uint32_t serial = probe->object_u32(0x1018, 4).value_or(0);
  std::vector<std::uint8_t> ids = *nodes;
  ids.insert(ids.end(), static_cast<std::size_t>(unconfigured), drive::kUnconfigured);
  std::vector<std::shared_ptr<drive::DriveRunner>> drives;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    identity.serial = serial + static_cast<std::uint32_t>(i) + 1;
    auto d = drive::DriveSim::create({.node_id = ids[i], .eds = eds, .identity = identity, .bitrate = gw.can_bitrate()});
    if (!d) {
      std::fprintf(stderr, "orv-sim gateway: %s\n", d.error().to_string().c_str());
      return 1;
    }
    drives.push_back(std::make_shared<drive::DriveRunner>(bus, std::move(*d)));
    gw.add_drive(drives.back());
  }
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim gateway: %s\n", path.error().to_string().c_str());
    return 1;
  }
  for (auto& d : drives) d->start();

  std::string what;
  for (auto id : *nodes) what += (what.empty() ? "" : ", ") + std::to_string(id);
  what = (nodes->size() == 1 ? "drive " : "drives ") + what;
  if (unconfigured > 0) what += fmt::format(" and {} without a node ID", unconfigured);
  return cli::serve_port("gateway", *path, link, what, argc, argv, stop);
}

}  // namespace sim
