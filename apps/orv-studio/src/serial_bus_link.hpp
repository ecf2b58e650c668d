/*
 * Adapts SerialLink to the BusLink interface, so that callers need not know about the manager
 * thread. Nearly everything passes straight to the one stored handle and keeps its behaviour: open
 * blocks for the manager's answer, and sends do nothing without a client. The transmit counters
 * are the exception, assembled here from a copy of the client. The stored handle also keeps the
 * manager running, which can end only when its last copy is gone.
 */
#pragma once
// The serial link manager's handle behind BusLink: the one place the program's link is built.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus_link.hpp"
#include "serial/serial_link.hpp"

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
  std::optional<TxCount> can_tx_count() const override {
    // One copy serves all the reads below, so a close or reopen meanwhile cannot mix the figures
    // of two links. No link gives nullopt, which differs from a count of zero.
    const auto c = link_.client();
    if (!c) return std::nullopt;
    // Read before the handed count: a frame passing through between the two reads then shows as
    // handed but not yet written, not the other way round.
    const std::uint64_t written = c->can_frames_written();
    TxCount count{c->can_frames_handed(), written, c->last_can_write(), std::nullopt};
    if (const auto r = c->last_level_report()) count.report = TxCount::Report{r->level, r->frames_written, r->read_at};
    return count;
  }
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
  // Copies made through this reference share the same manager and keep it alive beyond this
  // object.
  serial::SerialLink& handle() { return link_; }

 private:
  serial::SerialLink link_;
};
