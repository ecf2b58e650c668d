#pragma once
// The part of the serial link that the studio's services use, behind a small interface so that
// update tests run with a recording fake. The serial link manager's handle stands behind it in the
// program (and in end-to-end tests, with the gateway simulator on a pty behind that).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <canopen_gateway_sdk/serial_port.hpp>

#include "graph_engine/engine_link.hpp"
#include "serial/bus_events.hpp"

namespace canopen_gateway_sdk {
class SerialClient;
}

/// The engine's two calls are part of it, so the engine thread shares the link's client slot.
class BusLink : public graph_engine::EngineLink {
 public:
  using RawCanFrame = canopen_gateway_sdk_codec::RawCanFrame;
  virtual ~BusLink() = default;
  /// Opens the port, closing the link that was open; blocks at most the open wait (2 s), with no
  /// event loop. Errors are the link's texts ("打开串口超时", the port's open failure, …).
  virtual std::expected<void, std::string> open(const canopen_gateway_sdk::SerialConfig& config) = 0;
  /// Takes the client out of its slot and asks its I/O task to close; nothing without a client.
  virtual void close() = 0;
  /// The gateway client of the open link, if any (the maintenance tunnel and gateway probe use it).
  virtual std::optional<canopen_gateway_sdk::SerialClient> client() const = 0;

  // Sending calls: none waits or reports; without an open link they do nothing. Answers come back
  // as bus events.
  /// Frame 0x01; also records the time of the last SDO request.
  virtual void sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) = 0;
  /// Frame 0x02; also records the time of the last SDO request.
  virtual void sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                         std::uint32_t value) = 0;
  /// Frame 0x04; node 0 releases whatever the gateway's SDO client is doing.
  virtual void cancel_sdo(std::uint8_t node) = 0;
  virtual void send_nmt(std::uint8_t node, std::uint8_t command_specifier) = 0;
  virtual void send_can(const RawCanFrame& frame) = 0;
  void send_can_batch(std::span<const RawCanFrame> frames) override = 0;
  /// Reads a gateway object (frame 0x31).
  virtual void gateway_od_read(std::uint16_t index, std::uint8_t sub) = 0;
  /// Writes a gateway object (frame 0x30).
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) override = 0;
  /// Frame 0x34 with no filters.
  virtual void clear_iap_filters() = 0;
  /// Asks the manager thread for a segmented upload; false when the manager has ended (dropped).
  virtual bool request_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                              std::chrono::milliseconds timeout) = 0;
  /// The segmented uploads finished since the last call.
  virtual std::vector<serial::SdoUploadResult> take_upload_results() = 0;
  /// When the last SDO read or write was sent (steady clock), none before the first.
  virtual std::optional<std::chrono::steady_clock::time_point> last_sdo_request() const = 0;
};

/// A link that never opens: opening fails, every other call does nothing.
class ClosedLink final : public BusLink {
 public:
  std::expected<void, std::string> open(const canopen_gateway_sdk::SerialConfig&) override;
  void close() override {}
  std::optional<canopen_gateway_sdk::SerialClient> client() const override;
  void sdo_read(std::uint8_t, std::uint16_t, std::uint8_t) override {}
  void sdo_write(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
  void cancel_sdo(std::uint8_t) override {}
  void send_nmt(std::uint8_t, std::uint8_t) override {}
  void send_can(const RawCanFrame&) override {}
  void send_can_batch(std::span<const RawCanFrame>) override {}
  void gateway_od_read(std::uint16_t, std::uint8_t) override {}
  void gateway_od_write(std::uint16_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
  void clear_iap_filters() override {}
  bool request_upload(std::uint8_t, std::uint16_t, std::uint8_t, std::chrono::milliseconds) override { return false; }
  std::vector<serial::SdoUploadResult> take_upload_results() override { return {}; }
  std::optional<std::chrono::steady_clock::time_point> last_sdo_request() const override { return std::nullopt; }
};
