#pragma once
// The request-reply client for one IAP bootloader node, over the bus runtime.
//
//   auto client = co_await IAPClient::create(runtime, uuid, version, product, node);
//   auto info = co_await client.get_device_info();      // Result<DeviceInfo>
//   auto can_id = co_await client.read_setting(0);      // Result<std::uint32_t>
//   co_await client.unsubscribe();                       // always, on success and on failure
//
// Clients are short-lived and used by one task at a time. Callers hold the node's transaction lock
// around their use of a client; the client takes none itself. Every wait for a reply skips the
// node's own RESET frames (function code 0x500): a periodic announcement is never a reply.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "can_driver/frame.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/async/channel.hpp"
#include "orv_maintain/client_progress.hpp"
#include "orv_maintain/firmware.hpp"

namespace orv_maintain::runtime {
class AsyncDriverRuntime;
}

namespace orv_maintain::firmware {
/// One block of an image, built for each block in turn.
struct FirmwareChunk {
  std::vector<std::uint8_t> data;
  std::uint64_t index = 0;
  std::uint64_t length = 0;
};
}  // namespace orv_maintain::firmware

namespace orv_maintain::client {

using can_driver::CanFrame;
using orv_common::Result;
using RuntimeHandle = std::shared_ptr<runtime::AsyncDriverRuntime>;

/// The waits of the exchanges. The defaults are the bootloader's; tests shorten them.
struct Waits {
  std::chrono::milliseconds reply{2000};   ///< GET_INFO, settings, LED, memory writes
  std::chrono::milliseconds finish{3000};  ///< UPGRADE_FINISH
  std::chrono::milliseconds jump{1000};    ///< JUMP_TO_APP
  std::chrono::milliseconds info_continuation{2000};  ///< for the rest of the information block
};

/// A progress record shared between an upgrade, the device manager and the progress tick. Locked
/// only for single reads and updates, never across a wait.
class ProgressCell {
 public:
  ProgressCell() : state_(std::make_shared<State>()) {}
  IAPClientProgress get() const {
    std::lock_guard l(state_->m);
    return state_->progress;
  }
  template <typename F>
  void update(F&& f) const {
    std::lock_guard l(state_->m);
    std::forward<F>(f)(state_->progress);
  }
  bool operator==(const ProgressCell& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::mutex m;
    IAPClientProgress progress;
  };
  std::shared_ptr<State> state_;
};

class IAPClient {
 public:
  /// Subscribes `node` at the runtime (taking over any earlier subscription of the node) and
  /// starts a fresh progress record. Never fails.
  static asio::awaitable<IAPClient> create(RuntimeHandle runtime, std::uint32_t uuid, std::uint32_t version,
                                           std::uint16_t product_id, std::uint8_t node, Waits waits = {});

  IAPClient(IAPClient&&) noexcept = default;
  IAPClient& operator=(IAPClient&&) noexcept = default;

  /// Ends the node's subscription, whichever client made it.
  asio::awaitable<void> unsubscribe();

  /// The next frame of the node other than its RESET frames: maint.err.read_timeout when none
  /// arrives within `wait`, maint.err.channel_closed when the subscription has ended.
  asio::awaitable<Result<CanFrame>> read_frame_timeout(std::chrono::steady_clock::duration wait);
  /// The same without a limit.
  asio::awaitable<Result<CanFrame>> read_frame();

  /// GET_INFO with its continuation frames; stores the reply in the progress record (state 3).
  asio::awaitable<Result<DeviceInfo>> get_device_info();
  asio::awaitable<Result<std::uint32_t>> read_setting(std::uint8_t index);
  asio::awaitable<Result<void>> write_setting(std::uint8_t index, std::uint32_t value);
  asio::awaitable<Result<void>> save_settings();
  asio::awaitable<Result<void>> flash_led();
  /// JUMP_TO_APP to `address`; after the acknowledgement the tunnel's filters are removed when
  /// `may_clear_filters` allows it (the result of that is ignored).
  asio::awaitable<Result<void>> jump(std::uint32_t address);

  // ---- the upgrade ---------------------------------------------------------------------------
  /// GET_INFO, every block, UPGRADE_FINISH and JUMP_TO_APP, moving the progress 3 → 4 → 5 → 6 → 7.
  /// Stops at the first failure and sends nothing more (the caller records it with set_error).
  asio::awaitable<Result<void>> upgrade(const firmware::Firmware& firmware);
  asio::awaitable<Result<void>> write_firmware(const firmware::Firmware& firmware);
  asio::awaitable<Result<void>> write_chunk(const firmware::FirmwareChunk& chunk, std::uint32_t address);
  asio::awaitable<Result<void>> finish_upgrade();
  asio::awaitable<Result<void>> jump_to_app();
  /// State 8 with `text` as the error, finished now.
  void set_error(std::string text);

  const ProgressCell& progress() const { return progress_; }
  std::uint8_t node() const { return node_; }
  std::uint32_t uuid() const { return uuid_; }

  /// Called with every request frame just before it is written (benchmarks count them).
  std::function<void(const CanFrame&)> on_request;
  /// Asked after an acknowledged jump whether the tunnel's filters may be removed; unset = yes.
  /// The device manager keeps them while other devices still sit in their bootloader.
  std::function<bool()> may_clear_filters;

 private:
  IAPClient(RuntimeHandle runtime, async::Receiver<CanFrame> rx, std::uint32_t uuid, std::uint32_t version,
            std::uint16_t product_id, std::uint8_t node, Waits waits);
  asio::awaitable<Result<void>> send(const CanFrame& frame);
  /// One request, one acknowledgement within `wait`.
  asio::awaitable<Result<void>> exchange(const CanFrame& request, std::chrono::milliseconds wait);
  asio::awaitable<Result<CanFrame>> read_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  RuntimeHandle runtime_;
  async::Receiver<CanFrame> rx_;
  ProgressCell progress_;
  std::uint32_t uuid_ = 0;
  std::uint32_t version_ = 0;
  std::uint16_t product_id_ = 0;
  std::uint8_t node_ = 0;
  Waits waits_;
};

}  // namespace orv_maintain::client
