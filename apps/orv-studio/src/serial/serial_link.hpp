#pragma once
// The serial link manager: a background thread with its own io_context that owns the gateway client,
// and the handle through which the studio opens a port, sends and collects results. The GUI thread
// never waits on the port (except up to the open wait in `open`).
//
//   auto [link, bus_events] = serial::start();
//   if (auto r = link.open({"/dev/ttyACM0"}); !r) show(r.error());   // error text, Chinese
//   link.sdo_read(5, 0x1000, 0);                                     // answer arrives as an event
//   for (auto& e : bus_events->take()) handle(e);                   // on every tick
//
// Logic file: no Qt.

#include <canopen_gateway_sdk/sdk.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "serial/bus_events.hpp"

namespace serial {

using Clock = std::chrono::steady_clock;

/// Answer channel of an Open request (blocking, single use).
class OpenReply;

/// What the manager thread executes, in arrival order.
struct SerialRequest {
  struct Open {
    sdk::SerialConfig config;
    std::shared_ptr<OpenReply> reply;
  };
  struct SdoUpload {
    std::uint8_t node = 0;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::chrono::milliseconds timeout{800};
  };
  std::variant<Open, SdoUpload> value;
};

/// Settings of the manager; the defaults are the studio's. Tests shorten the wait and slow the opener.
struct LinkOptions {
  /// How long `open` waits for the manager's answer.
  std::chrono::milliseconds open_wait{2000};
  /// Opens the port (default: SerialClient::open_port).
  std::function<sdk::SdkResult<sdk::SerialPort>(const sdk::SerialConfig&)> opener;
  /// Receives the notice lines of the forwarder (default: standard error).
  std::function<void(const std::string&)> notice;
};

class SerialLink {
 public:
  /// Opens `config` on the manager thread, closing the link that was open. Waits at most the open wait.
  /// Errors: "串口管理线程已退出", "打开串口超时" or the SdkError display text of the failed open.
  /// A link that opens after the caller gave up is closed again: no link is left open behind a failure.
  std::expected<void, std::string> open(const sdk::SerialConfig& config);
  /// Takes the client out of its slot and closes its link.
  void close();
  /// The client of the open link, if any.
  std::optional<sdk::SerialClient> client() const;

  // Sending calls: none waits or reports; without a client they do nothing.
  /// Records the current instant as the last SDO request (also without a port), then sends 0x01.
  void sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// Records the instant likewise, then sends 0x02.
  void sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value);
  void cancel_sdo(std::uint8_t node);
  void send_nmt(std::uint8_t node, std::uint8_t command_specifier);
  void send_can(const sdk::RawCanFrame& frame);
  /// 0x10; lists above 24 frames go out as several batches.
  void send_can_batch(std::span<const sdk::RawCanFrame> frames);
  void gateway_od_read(std::uint16_t index, std::uint8_t sub);
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value);
  /// 0x34 with no filters; the acknowledgement is not awaited.
  void clear_iap_filters();

  /// Posts a request to the manager thread; false (dropped) once the manager has ended.
  bool post(SerialRequest request) const;
  /// Posts a segmented upload; its result shows up in take_upload_results.
  bool request_upload(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::chrono::milliseconds timeout) const;
  std::vector<SdoUploadResult> take_upload_results();
  std::optional<Clock::time_point> last_sdo_request() const;

  struct Shared;
  struct Handle;

 private:
  friend std::pair<SerialLink, std::shared_ptr<BusEventList>> start(LinkOptions options);
  explicit SerialLink(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  template <typename F>
  void with_client(F&& f) const;
  std::shared_ptr<Handle> h_;
};

/// Starts the manager thread (detached; it ends once every SerialLink copy is gone) and returns the
/// handle with the bus-event list. Stops the program with "failed to spawn thread" if no thread starts.
std::pair<SerialLink, std::shared_ptr<BusEventList>> start(LinkOptions options = {});

// ---- the manager's tasks, exposed for tests ----------------------------------------------------

/// Copies every event of `rx` into `list` until the channel closes; a lag gives one notice line
/// "[serial] SDK 事件广播落后，丢弃 {} 条".
asio::awaitable<void> forward_events(sdk::EventReceiver rx, std::shared_ptr<BusEventList> list,
                                     std::function<void(const std::string&)> notice);

/// Reassembles the reports of one segmented upload. Reads no clock and touches no port. Data
/// past kMaxUploadBytes ends the upload (cancelled at the gateway).
class UploadAssembler {
 public:
  static constexpr std::size_t kMaxUploadBytes = 1u << 20;
  struct Step {
    std::optional<UploadOutcome> outcome;  ///< set when the report ends the upload
    bool cancel = false;                   ///< the key must be cancelled at the gateway
  };
  Step on_report(const sdk::UploadReport& report);
  const Bytes& bytes() const { return buffer_; }

 private:
  Bytes buffer_;
};

/// Runs one segmented upload on `client` with a fixed deadline of now + `timeout`.
asio::awaitable<SdoUploadResult> run_upload(sdk::SerialClient client, std::uint8_t node, std::uint16_t index,
                                            std::uint8_t sub, std::chrono::milliseconds timeout);

}  // namespace serial
