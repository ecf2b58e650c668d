// `orv-sim bootloader`: bootloader devices behind a simulated gateway's IAP tunnel, for trying the
// studio's maintenance page by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/port_link.hpp"
#include "options.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan_iap_tunnel.hpp"

namespace sim::bootloader {
namespace {

constexpr const char* kAbout =
    "Drives sitting in their IAP bootloader, behind a simulated USB-serial gateway's IAP tunnel on a\n"
    "pseudo-terminal, for the studio's drive-maintenance page (for orv-maintain-cli use\n"
    "orv-sim vcan --devices N). Prints the port to open and runs until interrupted.\n";

}  // namespace

// Parses the options, wires bus, gateway, tunnel and devices together, then opens the port and
// hands it to cli::serve_port, whose result becomes the exit status. The simulation lives in this
// function's locals, so it lasts only as long as that call.
int bootloader_main(int argc, char** argv) {
  std::string devices_text = "2", product_text = "1";
  std::string link;
  CLI::App app{kAbout, "orv-sim bootloader"};
  // Kept as text so that the check sees what was typed; the range and the 10 here must stay in
  // step with the conversion below.
  app.add_option("--devices", devices_text, "number of devices, 1 to 127 (default 2)")
      ->type_name("N")
      ->check(cli::whole_number(10, 1, 127));
  app.add_option("--product", product_text, "their product ID, 0 to 0xFFFF (default 1)")
      ->type_name("ID")
      ->check(cli::whole_number(0, 0, 0xFFFF));
  app.add_option("--link", link, cli::kLinkHelp)->type_name("PATH");
  if (const auto exit = cli::parse_options(app, "bootloader", argc, argv)) return *exit;
  const long devices = cli::option_number(devices_text.c_str(), 10);
  const long product = cli::option_number(product_text.c_str(), 0);
  // New threads inherit the signal mask of the thread that creates them, so blocking later would
  // leave earlier threads open to the stop signals.
  const sigset_t stop = cli::block_stop_signals();  // before any simulator thread starts

  vcan::VirtualBus bus;
  GatewaySim gw;
  // Nobody reads the records here: a long run keeps its size.
  bus.set_record_limit(0);
  gw.set_received_limit(0);
  // The tunnel holds a plain reference to gw, so gw is declared first and destroyed after this
  // local pointer.
  auto tunnel = vcan::IapTunnel::attach(gw, bus);
  BusDevices boot(bus);
  // UUIDs count up from 0x10000000: with --devices 3 they end at 0x10000002. All devices share one
  // product ID, whose checked range fits the 16-bit cast.
  for (long i = 0; i < devices; ++i)
    boot.add({.uuid = 0x10000000u + static_cast<std::uint32_t>(i), .product_id = static_cast<std::uint16_t>(product)});
  // Started last, so the bus is already populated when a host can open the port.
  auto path = gw.start();
  if (!path) {
    std::fprintf(stderr, "orv-sim bootloader: %s\n", path.error().to_string().c_str());
    return 1;
  }
  return cli::serve_port("bootloader", *path, link, std::to_string(devices) + " bootloader device(s) behind the gateway",
                         argc, argv, stop);
}

}  // namespace sim::bootloader
