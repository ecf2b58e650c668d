#pragma once
// The gateway's bootloader for the gateway simulator: 0x40 restarts the application into the bootloader,
// which takes an image through 0x44/0x45/0x46 and starts the new application on 0x48. Every restart
// leaves the USB bus and comes back on a new pseudo-terminal, as the real gateway re-enumerates.
//
//   sim::GatewaySim gw;
//   sim::GatewayBootloader boot(gw);               // declare after gw: it must go first
//   boot.on_port_change([&](const std::string& path) { /* "" while off the bus */ });
//   auto path = gw.start();
//
// Test equipment only. Callbacks run on the bootloader's own thread.

#include "sim/gateway_sim.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class GatewayBootloader {
 public:
  struct Options {
    std::uint32_t app_version = 0x0000'0102;   ///< installed application
    std::uint32_t boot_version = 0x0000'0201;
    std::uint8_t protocol = 1;                 ///< info byte 1
    std::uint16_t app_capabilities = 0x0001;   ///< bit 0: the application can restart for an update
    std::uint16_t boot_capabilities = 0x0002;  ///< bit 1: the bootloader can write a candleLight section
    bool start_in_bootloader = false;
    std::chrono::milliseconds restart_delay{10};  ///< from the acknowledgement until the old port vanishes
    std::chrono::milliseconds absent_for{30};     ///< off the bus until the new port is listed
    std::chrono::milliseconds data_ack_delay{0};  ///< before each 0x45 answer (slows the flashing down)
  };
  /// The port's path once the device is listed again; "" when it leaves the bus.
  using PortChange = std::function<void(const std::string& path)>;

  /// A 0x45 answer in place of the natural one, for the next data request at `at_offset`.
  struct ScriptedAck {
    std::uint32_t at_offset = 0;
    std::uint8_t status = 0;
    std::uint32_t value = 0;
  };

  explicit GatewayBootloader(GatewaySim& gw);
  GatewayBootloader(GatewaySim& gw, Options options);
  ~GatewayBootloader();
  GatewayBootloader(const GatewayBootloader&) = delete;
  GatewayBootloader& operator=(const GatewayBootloader&) = delete;

  void on_port_change(PortChange fn);

  // ---- behaviour ------------------------------------------------------------------------------
  /// Status of the 0x41 answer to an enter-update with the right guard word (a wrong one gets 1).
  void set_enter_status(std::uint16_t status);
  /// false: the application acknowledges 0x40 and goes on running on its port.
  void set_restart_on_enter(bool restart);
  /// false: after 0x48 the device never comes back on the bus.
  void set_app_returns(bool returns);
  /// The version the new application reports, in place of the flashed one.
  void set_version_after_boot(std::optional<std::uint32_t> version);
  void push_data_ack(ScriptedAck ack);
  /// The next 0x45 answer (the natural one) comes this much later: a late answer, as on a loaded host.
  void delay_next_data_ack(std::chrono::milliseconds delay);
  /// Status of the next 0x46 answers in place of the natural checks.
  void set_finish_status(std::optional<std::uint8_t> status);

  // ---- what happened --------------------------------------------------------------------------
  bool in_bootloader() const;
  /// The application version the device reports now.
  std::uint32_t app_version() const;
  /// The last image written completely (application, candleLight section).
  Bytes flashed_app() const;
  Bytes flashed_candle_light() const;
  /// Every port the device came back under after a restart, in order.
  std::vector<std::string> restarted_ports() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

/// CRC-32/MPEG-2, as the bootloader checks images (written here independently of the SDK).
std::uint32_t bootloader_crc32(std::span<const std::uint8_t> data);

/// A merged gateway image with an application section of its own and the version word `version`
/// (major << 8 | minor), which the bootloader above flashes.
Bytes gateway_firmware_image(std::uint32_t version);
/// `orv-sim gateway-firmware`: writes a package of such an image (`orv-sim gateway-firmware --help`).
int gateway_firmware_main(int argc, char** argv);

}  // namespace sim
