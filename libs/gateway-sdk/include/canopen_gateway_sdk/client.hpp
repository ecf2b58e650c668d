#pragma once
// One handle per open gateway link. Behind it one I/O task owns the port: it writes what users queue,
// decodes what the gateway sends, hands replies to waiting requests and publishes everything else as
// Events on a broadcast channel (capacity 4096).
//
//   asio::io_context io;
//   auto port = SerialClient::open_port({"/dev/ttyACM0"});            // SdkResult<SerialPort>
//   auto [client, task] = *SerialClient::spawn(io.get_executor(), std::move(*port));
//   auto events = client.events();
//   asio::co_spawn(io, [&]() -> asio::awaitable<void> {
//     auto r = co_await client.sdo_read(5, 0x1000, 0, 800ms);         // SdkResult<SdoResponse>
//   }, asio::detached);
//   io.run();
//
// Threads: SerialClient copies may be used from any thread; queueing never blocks. Awaited calls run on
// the caller's executor (any io_context, single-threaded or a strand), not necessarily the link's.

#include <asio.hpp>

#include <canopen_gateway_sdk/async.hpp>
#include <canopen_gateway_sdk/error.hpp>
#include <canopen_gateway_sdk/event.hpp>
#include <canopen_gateway_sdk/serial_port.hpp>
#include <canopen_gateway_sdk_codec/commands.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace canopen_gateway_sdk {

namespace codec = canopen_gateway_sdk_codec;
using codec::Bytes;
using codec::GatewayInfo;
using codec::IapFilter;
using codec::RawCanFrame;
using codec::RawFrame;
using codec::SdoResponse;

inline constexpr std::size_t kEventCapacity = 4096;

using EventReceiver = BroadcastReceiver<Event>;

/// What the I/O task sends on an upload stream's report channel.
struct UploadReport {
  struct Start {
    std::uint8_t status = 0;  ///< 0 = started
    std::uint32_t word = 0;
    bool operator==(const Start&) const = default;
  };
  struct Data {
    std::uint32_t offset = 0;
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Done {
    SdoResponse response;
    bool operator==(const Done&) const = default;
  };
  std::variant<Start, Data, Done> value;
  bool operator==(const UploadReport&) const = default;
};

/// Reply of a bootloader request: the frame, or nothing when the I/O task refused the request.
using BootloaderReply = std::optional<RawFrame>;

/// The commands the I/O task executes, in queue order.
struct SerialCommand {
  struct Send {
    Bytes frame;
    std::uint32_t can_frames = 0;  ///< CAN frames it carries to the bus (0x10, 0x32), counted once written
  };
  struct Request {
    std::uint32_t key = 0;
    ReplySlot<SdoResponse> reply;
    Bytes frame;
  };
  struct Cancel {
    std::uint32_t key = 0;
  };
  struct UploadStream {
    std::uint16_t index = 0;
    std::uint8_t node = 0;
    std::uint8_t sub = 0;
    AsyncQueue<UploadReport> reports;
    Bytes frame;
  };
  struct IapFilterSet {
    std::vector<IapFilter> filters;
    ReplySlot<codec::IapFilterAck> reply;
  };
  struct Bootloader {
    std::uint8_t expected = 0;
    ReplySlot<BootloaderReply> reply;
    Bytes frame;
  };
  struct Close {};
  std::variant<Send, Request, Cancel, UploadStream, IapFilterSet, Bootloader, Close> value;
};

/// The I/O task of one link.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(AsyncQueue<bool> done) : done_(std::move(done)) {}
  /// The task has ended (port closed, every waiter released).
  bool finished() const { return done_.closed(); }
  /// Waits for the end of the task, at most until `deadline`; false on time-out.
  asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = {}) const {
    auto r = co_await done_.pop(deadline);
    co_return r.status == WaitStatus::Closed;
  }

 private:
  AsyncQueue<bool> done_;  // closed when the task ends
};

/// How the I/O task reads a link that waits for nothing. A gateway forwards bus traffic as it comes
/// (a frame every few milliseconds from a drive's TPDOs), and a read for each costs a wake-up of
/// the link's thread. While no request waits for its answer and the host wrote nothing for
/// `quiet_after`, a read that emptied the port is followed by a pause of `gather`: what came
/// meanwhile is read in one go. A write ends the pause at once, so an answer is read as soon as it
/// comes.
struct ReadPacing {
  std::chrono::milliseconds gather{10};         ///< 0: every frame read as it comes
  std::chrono::milliseconds quiet_after{1000};
};

/// The latest TX-FIFO level the link read and its stamp (as on Event::CanFrames), kept by the link
/// itself so that a reader need not wait for the event's consumer.
struct LevelReport {
  std::uint16_t level = 0;
  std::uint64_t frames_written = 0;
  Clock::time_point read_at{};
};

class SerialClient {
 public:
  /// Opens `config.port` raw 8N1 at `config.baud_rate`, DTR and RTS raised (their failures ignored).
  /// Fails with Io "打开串口 {} 失败: {}" (path, system error text).
  static SdkResult<SerialPort> open_port(const SerialConfig& config);

  /// Starts the I/O task for `port` on `ex` and returns the client with the task's handle; the handle
  /// may be dropped. `ex` must not run handlers concurrently: an io_context run by one thread, or a
  /// strand. Fails with Io when the descriptor cannot be registered.
  static SdkResult<std::pair<SerialClient, TaskHandle>> spawn(asio::any_io_executor ex, SerialPort port,
                                                              ReadPacing pacing = {});

  // ---- queued, never blocking; dropped silently once the task has ended --------------------------
  void send_frame(Bytes frame) const;
  void send_can(const RawCanFrame& frame) const;
  /// 0x10; a list above 24 frames goes out as several batches.
  void send_can_batch(std::span<const RawCanFrame> frames) const;
  void send_nmt(std::uint8_t node, std::uint8_t command_specifier) const;
  void iap_send(const RawCanFrame& frame) const;
  /// Forgets the key's waiter and a matching upload stream; sends 0x04 when the key's node is not 0.
  void cancel_sdo(std::uint32_t key) const;
  void close() const;

  /// Queues a command; false when the task has ended.
  bool queue(SerialCommand cmd) const;
  /// A new receiver of the events published from now on.
  EventReceiver events() const;
  /// The I/O task is still running.
  bool is_open() const;
  /// The reads of the port that brought bytes, so far (for tests and benches).
  std::uint64_t reads() const;
  /// CAN frames handed to send_can and send_can_batch so far, and of them those written to the port
  /// whole (or given up by a failed write). The difference is queued in the link: the gateway has
  /// not seen it. A level report carries
  /// the written count at its reading (Event::CanFrames).
  std::uint64_t can_frames_handed() const;
  std::uint64_t can_frames_written() const;
  /// When the last CAN frame counted written went out (the epoch before the first). Asked after
  /// can_frames_written, it is no earlier than the write of any frame that count holds.
  Clock::time_point last_can_write() const;
  /// The last level report read; none before the first.
  std::optional<LevelReport> last_level_report() const;

  // ---- awaited --------------------------------------------------------------------------------
  /// Waits for `slot` (registered under `key`) at most `timeout`; on time-out cancels the key first.
  /// Errors: Timeout; Busy when the waiter was released (duplicate key, write failure, link ended).
  asio::awaitable<SdkResult<SdoResponse>> await_sdo(std::uint32_t key, ReplySlot<SdoResponse> slot,
                                                    std::chrono::milliseconds timeout) const;
  asio::awaitable<SdkResult<SdoResponse>> sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                                   std::chrono::milliseconds timeout) const;
  asio::awaitable<SdkResult<SdoResponse>> sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                                    std::uint8_t size, std::uint32_t value,
                                                    std::chrono::milliseconds timeout) const;
  /// 0x30 with key index | sub << 24.
  asio::awaitable<SdkResult<SdoResponse>> gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                                                           std::uint32_t value, std::chrono::milliseconds timeout) const;
  /// 0x34 and its 0x37. Timeout; Busy when a newer filter set replaced it, writing failed or the link ended.
  asio::awaitable<SdkResult<codec::IapFilterAck>> iap_filter_set(std::vector<IapFilter> filters,
                                                                 std::chrono::milliseconds timeout) const;
  /// Writes `frame` and waits for the bootloader-slot reply `expected` (0x41, 0x43 or 0x47).
  /// Busy when refused (slot taken, another reply took it, slot dropped); Timeout; NotOpen.
  /// The slot stays taken after a time-out until one of those replies arrives.
  asio::awaitable<SdkResult<RawFrame>> request_bootloader(Bytes frame, std::uint8_t expected,
                                                          std::chrono::milliseconds timeout) const;
  /// 0x42 → 0x43; Update "malformed 0x43 info reply" when it does not decode.
  asio::awaitable<SdkResult<GatewayInfo>> query_info(std::chrono::milliseconds timeout) const;

  struct Core;  // shared by every copy; closes the command channel when the last copy goes

 private:
  explicit SerialClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace canopen_gateway_sdk
