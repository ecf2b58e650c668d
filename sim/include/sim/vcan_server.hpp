#pragma once
// Serves virtual CAN buses to other processes over a Unix socket, for the AF_CAN preload shim
// (libvcan-preload.so): a program started with LD_PRELOAD and ORV_VCAN_SOCKET=<path> opens raw CAN
// sockets on the served interfaces as if the kernel had them.
//
//   sim::vcan::VirtualBus bus;                       // attach simulated devices to it here
//   auto server = sim::vcan::BusServer::start("/tmp/x/vcan.sock", {{"vcan0", bus}});
//   // ORV_VCAN_SOCKET=/tmp/x/vcan.sock LD_PRELOAD=.../libvcan-preload.so orv-maintain-cli -i vcan0 scan

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/vcan.hpp"

namespace sim::vcan {

class BusServer {
 public:
  struct Interface {
    std::string name;  ///< at most 15 bytes, like a kernel interface name
    VirtualBus bus;
  };

  /// Listens on `socket_path` (a stale file there is replaced) and serves on a thread of its own.
  /// Interface i gets the index 100 + i. Fails with a text saying what went wrong.
  static std::expected<std::unique_ptr<BusServer>, std::string> start(std::filesystem::path socket_path,
                                                                      std::vector<Interface> interfaces);
  /// Stops serving, closes every connection and removes the socket file.
  ~BusServer();

  const std::filesystem::path& path() const;
  /// Connections bound to an interface right now.
  std::size_t bound_count() const;

  struct Impl;

 private:
  explicit BusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// `orv-sim vcan`: serves buses, with bootloader devices on the first if asked, until interrupted
/// (`orv-sim vcan --help` lists the options).
int vcan_main(int argc, char** argv);

}  // namespace sim::vcan
