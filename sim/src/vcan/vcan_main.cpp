// `orv-sim vcan`: virtual CAN buses served to other processes through the AF_CAN preload shim,
// optionally with bootloader devices on the first one, for trying orv-maintain-cli by hand.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gateway/port_link.hpp"
#include "options.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/vcan_server.hpp"
#include "vcan/wire.hpp"

namespace sim::vcan {
namespace {

constexpr const char* kAbout =
    "Virtual CAN interfaces that programs started with the AF_CAN preload shim (libvcan-preload.so,\n"
    "next to orv-sim) open as if the kernel had them; with --devices, drives sitting in their IAP\n"
    "bootloader on the first one, for orv-maintain-cli. Prints how to start a program on them and runs\n"
    "until interrupted.\n";

}  // namespace

// Builds one bus per interface name, serves them and blocks until a stop signal. Returns 0 after a
// stop, 1 when the server cannot start, or the parser's own code when parsing ends the run.
int vcan_main(int argc, char** argv) {
  std::filesystem::path socket;
  std::vector<std::string> names;
  // Kept as text so that the range check sees what was typed. The check and the later conversion
  // must use the same base: 10 for the devices, 0 for the product.
  std::string devices_text = "0", product_text = "1";
  CLI::App app{kAbout, "orv-sim vcan"};
  app.add_option("--devices", devices_text, "bootloader devices on the first interface, 0 to 127 (default 0)")
      ->type_name("N")
      ->check(cli::whole_number(10, 0, 127));
  app.add_option("--product", product_text, "their product ID, 0 to 0xFFFF (default 1)")
      ->type_name("ID")
      ->check(cli::whole_number(0, 0, 0xFFFF));
  app.add_option("--interface", names, "an interface to serve; may be repeated (default vcan0)")
      ->type_name("NAME")
      ->allow_extra_args(false);  // one name per --interface
  app.add_option("--socket", socket,
                 "the Unix socket the shim connects to (default\n$XDG_RUNTIME_DIR/orv-vcan.sock, else /tmp/orv-vcan.sock)")
      ->type_name("PATH");
  if (const auto exit = cli::parse_options(app, "vcan", argc, argv)) return *exit;
  const long devices = cli::option_number(devices_text.c_str(), 10);
  const long product = cli::option_number(product_text.c_str(), 0);
  if (socket.empty()) {
    // A variable that is set but empty counts as unset and falls back to /tmp.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    socket = std::filesystem::path(run && *run ? run : "/tmp") / "orv-vcan.sock";
  }
  if (names.empty()) names.push_back("vcan0");
  std::vector<BusServer::Interface> ifs;
  for (auto& n : names) {
    ifs.push_back({n, VirtualBus{}});
    ifs.back().bus.set_record_limit(0);  // nobody reads the record here: a long run stays its size
  }

  const sigset_t stop = cli::block_stop_signals();  // before the server thread starts, so it inherits it
  // Declared before the server, so on return the server is destroyed first and the devices after
  // it.
  std::optional<bootloader::BusDevices> boot;
  if (devices > 0) {
    // The devices go on the bus before start() takes ifs by move; after that only names still
    // holds the interface names.
    boot.emplace(ifs.front().bus);
    // Each device gets its own UUID, counted up from 0x10000000: three devices end at 0x10000002.
    // The product ID fits 16 bits because the option check stops at 0xFFFF.
    for (long i = 0; i < devices; ++i)
      boot->add({.uuid = 0x10000000u + static_cast<std::uint32_t>(i), .product_id = static_cast<std::uint16_t>(product)});
  }
  auto server = BusServer::start(socket, std::move(ifs));
  if (!server) {
    std::fprintf(stderr, "orv-sim vcan: %s\n", server.error().c_str());
    return 1;
  }
  std::string served;
  for (auto& n : names) served += (served.empty() ? "" : ", ") + n;
  if (devices > 0) served += fmt::format(" ({} bootloader device(s) on {})", devices, names.front());
  // In a build tree the shim sits next to orv-sim, and the tool in apps/.
  std::error_code ec;
  // The link names the running binary, so the printed hints do not depend on the working
  // directory. If it cannot be read, the path is empty and the shim is printed by its bare file
  // name.
  const auto here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto shim = here / "libvcan-preload.so";
  const auto built_cli = (here / ".." / "apps" / "orv-maintain-cli" / "orv-maintain-cli").lexically_normal();
  // Outside a build tree the bare command name is printed, for the shell to find.
  const std::string tool = std::filesystem::exists(built_cli, ec) ? built_cli.string() : "orv-maintain-cli";
  std::printf("orv-sim vcan: serving %s on %s; Ctrl-C stops it\n", served.c_str(), socket.c_str());
  std::printf("start a program on it with:\n  %s=%s LD_PRELOAD=%s %s --interface %s scan\n", wire::kSocketEnv,
              socket.c_str(), shim.c_str(), tool.c_str(), names.front().c_str());
  // Output to a pipe or file is buffered, and without the flush the instructions could stay unseen
  // while the wait below blocks.
  std::fflush(stdout);
  cli::wait_for_stop("vcan", stop);
  return 0;
}

}  // namespace sim::vcan
