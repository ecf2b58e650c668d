// `orv-sim gateway`: a simulated gateway on a pseudo-terminal with simulated drives on its CAN bus,
// for trying the studio by hand. Prints the port path and runs until interrupted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/port_link.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "canopen_gateway_sdk_codec/frame.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_bootloader.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"

namespace sim {
namespace {

constexpr const char* kUsage =
    "usage: orv-sim gateway [options]\n"
    "A simulated USB-serial CANopen gateway on a pseudo-terminal, with simulated CiA-402 drives on its\n"
    "CAN bus (dictionary from an EDS, NMT, heartbeat, SDO, PDOs, motion, emergencies, LSS, calibration).\n"
    "Prints the port to open and runs until interrupted. Its counters (SYNCs, the TX-FIFO, frames per\n"
    "node, set-points lost to a full TX-FIFO, empty SYNC periods) go to standard error at the end and\n"
    "on SIGUSR1 (kill -USR1 PID).\n"
    "\n"
    "  --nodes LIST        node IDs of the drives, comma-separated (default 1)\n"
    "  --unconfigured N    N more drives without a node ID, for LSS (default 0)\n"
    "  --eds FILE          the drives' EDS file (default: the studio's CiA402.eds)\n"
    "  --link PATH         also make PATH a symbolic link to the port, removed at exit; the studio\n"
    "                      lists /dev/ttyV0 and the like when started with CIA402_DEV_ALL_PORTS=1\n"
    "  --bootloader        start in the bootloader, as a gateway that a cut update left there: the\n"
    "                      studio's gateway firmware dialog upgrades it from there\n"
    "  --help              this text\n"
    "\n"
    "The gateway has a bootloader: the studio's gateway firmware dialog updates it (a package comes\n"
    "from orv-sim gateway-firmware). It restarts on a new pseudo-terminal then, as a real gateway\n"
    "re-enumerates; the link follows it. Its USB serial number, which the update finds it again by, is\n"
    "announced in $XDG_RUNTIME_DIR/orv-sim-gateways, where programs started with\n"
    "CIA402_DEV_ALL_PORTS=1 look.\n";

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

// What the simulator shows of itself on the host: the link at --link and its USB identity. Both
// follow its port when it restarts (into its bootloader and back) on a new pseudo-terminal; the
// bootloader's thread reports the moves.
class Publication {
 public:
  Publication(std::optional<cli::PortLink> link, std::string serial) : link_(std::move(link)), serial_(std::move(serial)) {}

  /// Announces the identity for `pty`, or for the link when there is one.
  void publish(const std::string& pty) {
    std::lock_guard lk(m_);
    announce(link_ ? link_->path() : pty);
  }
  /// The port is `pty` now ("" while the device is off the bus).
  void moved(const std::string& pty) {
    std::lock_guard lk(m_);
    if (closed_) return;
    identity_.reset();
    if (pty.empty()) return;
    cli::hand_to_sudo_user(pty);  // run with sudo: the user's programs open the new port too
    if (link_) link_->retarget(pty);
    announce(link_ ? link_->path() : pty);
  }
  /// Takes the link and the identity away; later moves change nothing.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    identity_.reset();
    link_.reset();
  }

 private:
  void announce(const std::string& port) {
    auto folder = canopen_gateway_sdk::simulated_gateway_folder();
    // sudo drops XDG_RUNTIME_DIR: the user who ran it looks in theirs.
    const char* sudo_uid = std::getenv("SUDO_UID");
    if (!folder && sudo_uid && ::geteuid() == 0) folder = fmt::format("/run/user/{}/orv-sim-gateways", sudo_uid);
    if (!folder) {
      if (!warned_) std::fprintf(stderr, "orv-sim gateway: XDG_RUNTIME_DIR is not set: the USB identity is not announced, so a "
                                         "gateway firmware update cannot identify this gateway\n");
      warned_ = true;
      return;
    }
    std::error_code ec;
    if (std::filesystem::create_directory(*folder, ec)) cli::hand_to_sudo_user(*folder);
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, ec);
    const auto at = (std::filesystem::path(*folder) / fmt::format("{}-{}", ::getpid(), serial_)).string();
    ::unlink(at.c_str());  // ours from before a restart, or a pid's of long ago
    if (auto made = cli::PortLink::create(at, port, "")) identity_.emplace(std::move(*made));
  }

  std::mutex m_;
  bool closed_ = false;
  bool warned_ = false;
  std::optional<cli::PortLink> link_;
  std::optional<cli::PortLink> identity_;
  std::string serial_;
};

// A serial number of the gateway's kind (its last four digits the CRC-16 of the rest), unique per process.
std::string usb_serial() {
  const std::string body = fmt::format("ORVSIM{:05}", ::getpid() % 100000);
  const auto crc = canopen_gateway_sdk_codec::crc16_modbus(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return fmt::format("{}{:04X}", body, crc);
}

}  // namespace

int gateway_main(int argc, char** argv) {
  std::string nodes_text = "1";
  long unconfigured = 0;
  std::optional<std::filesystem::path> eds;
  std::string link;
  bool in_bootloader = false;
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
    } else if (a == "--bootloader") {
      in_bootloader = true;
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
  // Nobody reads the records here: a long run keeps its size.
  bus.set_record_limit(0);
  gw.set_received_limit(0);
  gw.attach_bus(bus);
  // Slow enough that a user sees the port go and come back; well within the update's 5 s waits.
  GatewayBootloader boot(gw, {.start_in_bootloader = in_bootloader,
                              .restart_delay = std::chrono::milliseconds(100),
                              .absent_for = std::chrono::milliseconds(400)});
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
  auto report = [&gw] {
    std::fprintf(stderr, "orv-sim gateway: counters since start\n%s", gw.counters_report().c_str());
    std::fflush(stderr);
  };
  auto made = cli::publish_port("gateway", *path, link, argc, argv);
  if (!made) return made.error();
  const std::string usb_id = usb_serial();
  auto shown = std::make_shared<Publication>(std::move(*made), usb_id);
  shown->publish(*path);
  boot.on_port_change([shown](const std::string& pty) { shown->moved(pty); });
  what += ", USB serial " + usb_id;
  const int status = cli::serve("gateway", *path, link, what, stop, report);
  shown->close();
  report();
  return status;
}

}  // namespace sim
