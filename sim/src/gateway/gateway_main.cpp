// `orv-sim gateway`: a simulated gateway on a pseudo-terminal with simulated drives on its CAN bus,
// for trying the studio by hand. Prints the port path and runs until interrupted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/port_link.hpp"
#include "options.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "canopen_gateway_sdk_codec/frame.hpp"
#include "sim/drive_sim.hpp"
#include "sim/gateway_bootloader.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "sim/vcan_server.hpp"
#include "vcan/wire.hpp"

namespace sim {
namespace {

constexpr const char* kAbout =
    "A simulated USB-serial CANopen gateway on a pseudo-terminal, with simulated CiA-402 drives on its\n"
    "CAN bus (dictionary from an EDS, NMT, heartbeat, SDO, PDOs, motion, emergencies, LSS, calibration).\n"
    "Prints the port to open and runs until interrupted. Its counters (SYNCs, the TX-FIFO, frames per\n"
    "node, set-points lost to a full TX-FIFO, empty SYNC periods) go to standard error at the end and\n"
    "on SIGUSR1 (kill -USR1 PID).\n";

constexpr const char* kFooter =
    "The gateway has a bootloader: the studio's gateway firmware dialog updates it (a package comes\n"
    "from orv-sim gateway-firmware). It restarts on a new pseudo-terminal then, as a real gateway\n"
    "re-enumerates; the link follows it. Its USB serial number, which the update finds it again by, is\n"
    "announced in $XDG_RUNTIME_DIR/orv-sim-gateways, where programs started with\n"
    "CIA402_DEV_ALL_PORTS=1 look.";

struct NodeChoice {
  std::uint8_t id = 0;
  std::string profile = "drive";
};

std::optional<std::vector<NodeChoice>> parse_nodes(const std::string& text) {
  std::vector<NodeChoice> out;
  if (text == "none") return out;
  std::set<long> seen;
  for (const char* p = text.c_str();;) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p || id < 1 || id > 127 || !seen.insert(id).second) return std::nullopt;
    NodeChoice c{static_cast<std::uint8_t>(id)};
    if (*end == ':') {
      const char* name = end + 1;
      end = const_cast<char*>(name) + std::strcspn(name, ",");
      c.profile.assign(name, static_cast<std::size_t>(end - name));
      if (!drive::profile_config(c.profile)) return std::nullopt;
    }
    if (*end != ',' && *end != 0) return std::nullopt;
    out.push_back(std::move(c));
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
  std::string unconfigured_text = "0";
  std::optional<std::filesystem::path> eds;
  std::string link;
  std::string bus_socket;
  std::string interface = "vcan0";
  std::string noise_text = "on";
  std::optional<std::string> tpdo_rate_text;
  bool in_bootloader = false;
  CLI::App app{kAbout, "orv-sim gateway"};
  app.footer(kFooter);
  app.add_option("--nodes", nodes_text,
                 "the nodes on the bus, comma-separated: ID or ID:PROFILE (default 1),\n"
                 "or none; profiles: drive (the default), timed (a drive whose\n"
                 "transitions take 20-50 ms, that refuses a mode change while it moves\n"
                 "and a second set-point while a move runs) and io (a CiA 401 I/O\n"
                 "node: 8 inputs wired to 8 outputs, identity 0, one PDO each way,\n"
                 "heartbeat off until written)")
      ->type_name("LIST");
  app.add_option("--unconfigured", unconfigured_text, "N more drives without a node ID, for LSS (default 0)")
      ->type_name("N")
      ->check(cli::whole_number(10, 0, 127));
  app.add_option("--eds", eds, "the drives' EDS file (default: the studio's CiA402.eds)")->type_name("FILE");
  app.add_option("--noise", noise_text,
                 "measurement noise on the drives' actual position, velocity, torque\n"
                 "and current (default on)")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}).description(""));
  app.add_option("--tpdo-rate", tpdo_rate_text,
                 "each TPDO of a drive with an event timer sends at HZ, 1 to 1000\n"
                 "(default: the EDS's timers, about 300 frames a second per drive)")
      ->type_name("HZ")
      ->check(cli::whole_number(10, 1, 1000));
  app.add_option("--bus", bus_socket,
                 "also serve the CAN side at the Unix socket PATH, as the interface\n"
                 "vcan0, to SocketCAN programs started with the AF_CAN preload shim\n"
                 "(ORV_VCAN_SOCKET=PATH LD_PRELOAD=.../libvcan-preload.so candump vcan0)")
      ->type_name("PATH");
  app.add_option("--interface", interface, "the interface name --bus serves (default vcan0)")->type_name("NAME");
  app.add_option("--link", link, cli::kLinkHelp)->type_name("PATH");
  app.add_flag("--bootloader", in_bootloader,
               "start in the bootloader, as a gateway that a cut update left there:\n"
               "the studio's gateway firmware dialog upgrades it from there");
  if (const auto exit = cli::parse_options(app, "gateway", argc, argv)) return *exit;
  const long unconfigured = cli::option_number(unconfigured_text.c_str(), 10);
  const bool noise = noise_text == "on";
  std::optional<std::uint16_t> tpdo_period_ms;
  if (tpdo_rate_text) {
    const long hz = cli::option_number(tpdo_rate_text->c_str(), 10);
    tpdo_period_ms = static_cast<std::uint16_t>(std::max(1L, (1000 + hz / 2) / hz));
  }
  const auto nodes = parse_nodes(nodes_text);
  if (!nodes)
    return cli::usage_error("gateway", "bad node list '" + nodes_text +
                                           "' (IDs 1 to 127, each once, comma-separated, each optionally with :drive, "
                                           ":timed or :io; or none)");
  if (interface.empty() || interface.size() >= 16) return cli::usage_error("gateway", "--interface takes 1 to 15 characters");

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
  std::vector<NodeChoice> ids = *nodes;
  ids.insert(ids.end(), static_cast<std::size_t>(unconfigured), NodeChoice{drive::kUnconfigured});
  std::vector<std::shared_ptr<drive::DriveRunner>> drives;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    identity.serial = serial + static_cast<std::uint32_t>(i) + 1;
    drive::Config cfg{.node_id = ids[i].id, .eds = eds, .identity = identity, .bitrate = gw.can_bitrate()};
    cfg.measured_noise = noise;
    cfg.noise_seed = static_cast<std::uint32_t>(i) + 1;
    cfg.tpdo_period_ms = tpdo_period_ms;
    auto d = drive::create_profile(ids[i].profile, cfg);
    if (!d) {
      std::fprintf(stderr, "orv-sim gateway: %s\n", d.error().to_string().c_str());
      return 1;
    }
    drives.push_back(std::make_shared<drive::DriveRunner>(bus, std::move(*d)));
    gw.add_drive(drives.back());
  }
  // The CAN side for SocketCAN programs: started before the port is printed, so that whoever
  // waits for that line finds the bus there too.
  std::unique_ptr<vcan::BusServer> served;
  if (!bus_socket.empty()) {
    auto server = vcan::BusServer::start(bus_socket, {{interface, bus}});
    if (!server) {
      std::fprintf(stderr, "orv-sim gateway: --bus: %s\n", server.error().c_str());
      return 1;
    }
    served = std::move(*server);
    cli::hand_to_sudo_user(bus_socket);  // run with sudo: the user's programs connect too
  }
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim gateway: %s\n", path.error().to_string().c_str());
    return 1;
  }
  for (auto& d : drives) d->start();

  std::string what;
  const bool all_drives = std::ranges::all_of(*nodes, [](auto& n) { return n.profile == "drive"; });
  for (auto& n : *nodes)
    what += (what.empty() ? "" : ", ") + std::to_string(n.id) + (all_drives ? "" : " (" + n.profile + ")");
  what = nodes->empty() ? "no simulated node" : (all_drives ? (nodes->size() == 1 ? "drive " : "drives ") : "nodes ") + what;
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
  if (served) {
    std::error_code ec;
    const auto shim = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libvcan-preload.so";
    std::fprintf(stderr, "orv-sim gateway: its CAN side is %s for SocketCAN programs started like\n  %s=%s LD_PRELOAD=%s candump %s\n",
                 interface.c_str(), vcan::wire::kSocketEnv, bus_socket.c_str(), shim.c_str(), interface.c_str());
  }
  const int status = cli::serve("gateway", *path, link, what, stop, report);
  shown->close();
  report();
  return status;
}

}  // namespace sim
