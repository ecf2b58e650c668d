#pragma once
// A BusLink that records what the studio asks of the serial link, in order, for update tests.
// Each call is one readable line ("sdo_read 5 0x6041:00"); gateway writes are also kept typed.
//
//   auto link = std::make_shared<FakeBusLink>();
//   app.conn.link = link;
//   app.write_od_value(row, "0x0F");
//   EXPECT_EQ(link->calls, (std::vector<std::string>{"sdo_write 5 0x6040:00 = 0x0000000F (2B)"}));

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <canopen_gateway_sdk/client.hpp>
#include <fmt/format.h>

#include "bus_link.hpp"

struct GatewayWrite {
  std::uint16_t index;
  std::uint8_t sub, size;
  std::uint32_t value;
  bool operator==(const GatewayWrite&) const = default;
};

class FakeBusLink : public BusLink {
 public:
  std::expected<void, std::string> open(const canopen_gateway_sdk::SerialConfig& config) override {
    calls.push_back(fmt::format("open {} {}", config.port, config.baud_rate));
    return open_result;
  }
  void close() override { calls.push_back("close"); }
  std::optional<canopen_gateway_sdk::SerialClient> client() const override { return client_value; }
  void sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) override {
    calls.push_back(fmt::format("sdo_read {} 0x{:04X}:{:02X}", node, index, sub));
    last_sdo = std::chrono::steady_clock::now();
  }
  void sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                 std::uint32_t value) override {
    calls.push_back(fmt::format("sdo_write {} 0x{:04X}:{:02X} = 0x{:08X} ({}B)", node, index, sub, value, size));
    node_sends.push_back(fmt::format("{} SDO W 0x{:04X}:{:02X} 0x{:X}", node, index, sub, value));
    last_sdo = std::chrono::steady_clock::now();
  }
  void cancel_sdo(std::uint8_t node) override { calls.push_back(fmt::format("cancel {}", node)); }
  void send_nmt(std::uint8_t node, std::uint8_t cs) override {
    calls.push_back(fmt::format("nmt {} 0x{:02X}", node, cs));
    // A broadcast reaches every node: "*" stands for each node the studio has a channel to.
    node_sends.push_back(node != 0 ? fmt::format("{} NMT 0x{:02X}", node, cs) : fmt::format("* NMT 0x{:02X}", cs));
  }
  void send_can(const RawCanFrame& frame) override {
    calls.push_back(fmt::format("can 0x{:03X}", frame.id));
    single_frames.push_back(frame);
  }
  void send_can_batch(std::span<const RawCanFrame> frames) override {
    calls.push_back(fmt::format("can_batch {}", frames.size()));
    sent_frames.insert(sent_frames.end(), frames.begin(), frames.end());
  }
  void gateway_od_read(std::uint16_t index, std::uint8_t sub) override {
    calls.push_back(fmt::format("gw_read 0x{:04X}:{:02X}", index, sub));
  }
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) override {
    calls.push_back(fmt::format("gw_write 0x{:04X}:{:02X} = {} ({}B)", index, sub, value, size));
    writes.push_back({index, sub, size, value});
  }
  void clear_iap_filters() override { calls.push_back("clear_iap_filters"); }
  bool request_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                      std::chrono::milliseconds timeout) override {
    calls.push_back(fmt::format("upload {} 0x{:04X}:{:02X} {}ms", node, index, sub, timeout.count()));
    return true;
  }
  std::vector<serial::SdoUploadResult> take_upload_results() override { return std::exchange(upload_results, {}); }
  std::optional<std::chrono::steady_clock::time_point> last_sdo_request() const override { return last_sdo; }

  /// Forgets the calls recorded so far.
  void clear() {
    calls.clear();
    writes.clear();
    sent_frames.clear();
    single_frames.clear();
    node_sends.clear();
  }

  std::vector<std::string> calls;
  /// Every SDO write and NMT command to a node since the last clear(), as the drive channels log
  /// them; a broadcast NMT command as "* NMT 0x..".
  std::vector<std::string> node_sends;
  std::vector<GatewayWrite> writes;
  std::vector<RawCanFrame> sent_frames;  ///< the frames of every batch, in order
  std::vector<RawCanFrame> single_frames;  ///< every send_can, in order
  std::expected<void, std::string> open_result{};        ///< what `open` answers
  std::vector<serial::SdoUploadResult> upload_results;  ///< handed out by the next take
  std::optional<std::chrono::steady_clock::time_point> last_sdo;
  std::optional<canopen_gateway_sdk::SerialClient> client_value;  ///< what `client` answers
};
