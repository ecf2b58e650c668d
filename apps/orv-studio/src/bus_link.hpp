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

#include "graph_engine/engine.hpp"
#include "orv_common/i18n.hpp"
#include "serial/serial_link.hpp"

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
  std::expected<void, std::string> open(const canopen_gateway_sdk::SerialConfig&) override {
    return std::unexpected(tr("conn.err.link_thread_gone"));
  }
  void close() override {}
  std::optional<canopen_gateway_sdk::SerialClient> client() const override { return std::nullopt; }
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

/// The serial link manager's handle behind BusLink.
class SerialBusLink final : public BusLink {
 public:
  explicit SerialBusLink(serial::SerialLink link) : link_(std::move(link)) {}
  std::expected<void, std::string> open(const canopen_gateway_sdk::SerialConfig& config) override {
    return link_.open(config);
  }
  void close() override { link_.close(); }
  std::optional<canopen_gateway_sdk::SerialClient> client() const override { return link_.client(); }
  void sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) override { link_.sdo_read(node, index, sub); }
  void sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                 std::uint32_t value) override {
    link_.sdo_write(node, index, sub, size, value);
  }
  void cancel_sdo(std::uint8_t node) override { link_.cancel_sdo(node); }
  void send_nmt(std::uint8_t node, std::uint8_t cs) override { link_.send_nmt(node, cs); }
  void send_can(const RawCanFrame& frame) override { link_.send_can(frame); }
  void send_can_batch(std::span<const RawCanFrame> frames) override { link_.send_can_batch(frames); }
  void gateway_od_read(std::uint16_t index, std::uint8_t sub) override { link_.gateway_od_read(index, sub); }
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) override {
    link_.gateway_od_write(index, sub, size, value);
  }
  void clear_iap_filters() override { link_.clear_iap_filters(); }
  bool request_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                      std::chrono::milliseconds timeout) override {
    return link_.request_upload(node, index, sub, timeout);
  }
  std::vector<serial::SdoUploadResult> take_upload_results() override { return link_.take_upload_results(); }
  std::optional<std::chrono::steady_clock::time_point> last_sdo_request() const override {
    return link_.last_sdo_request();
  }
  serial::SerialLink& handle() { return link_; }

 private:
  serial::SerialLink link_;
};
