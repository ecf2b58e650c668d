#pragma once
// The table of the drives in their IAP bootloader on one bus connection: discovery from RESET
// frames, node IDs, heartbeat supervision, background detail fetches, upgrades and device commands.
// Everything runs on the worker's single-threaded runtime; results leave only as Events.
//
//   auto manager = co_await IAPDeviceManager::create(runtime, catalogue, sink);  // monitor starts
//   auto devices = co_await manager->start_discovery(4s);
//   ...
//   manager.reset();  // stops the monitor; running fetches and upgrades finish on their own

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_common/error.hpp"
#include "orv_maintain/async/cancel.hpp"
#include "orv_maintain/async/join.hpp"
#include "orv_maintain/async/mutex.hpp"
#include "orv_maintain/async/semaphore.hpp"
#include "orv_maintain/client.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/model.hpp"
#include "orv_maintain/model/actions.hpp"

namespace orv_maintain::device_manager {

using Clock = std::chrono::steady_clock;
using client::IAPClientProgress;
using client::ProgressCell;
using client::RuntimeHandle;
using firmware::FirmwareLoaderHandle;
using orv_common::Result;

/// The manager's waits. The defaults are the product's; tests shorten them.
struct Timing {
  std::chrono::milliseconds offline_after{3000};  ///< silence after which a device is dropped
  std::chrono::milliseconds sweep_every{500};
  std::chrono::milliseconds idle_poll{10};        ///< pause when the discovery channel is empty
  std::chrono::milliseconds fetch_delay{100};     ///< before a background fetch; between fetches
  std::chrono::milliseconds refetch_after{3000};  ///< at most one fetch per incomplete device
  std::chrono::milliseconds discovery_quiet{2000};
  std::chrono::milliseconds refresh_pause{50};    ///< after each device of a refresh
  client::Waits waits;
};

/// One device record of the table.
struct DiscoveredDevice {
  std::uint32_t uuid = 0;
  std::optional<std::uint8_t> node_id;
  std::uint32_t version = 0;  ///< major in bits 8-15, minor in bits 0-7
  std::uint16_t product_id = 0;
  std::optional<client::DeviceInfo> info;
  std::optional<std::uint32_t> can_id;
  std::optional<std::uint32_t> can_baudrate;
  std::optional<std::uint32_t> protocol;
  std::optional<firmware::FirmwareInfo> available_firmware;
  std::optional<IAPClientProgress> progress;
  Clock::time_point last_seen{};
  std::optional<Clock::time_point> last_fetch;

  model::DeviceSnapshot snapshot() const;
};

using DeviceMap = std::map<std::uint32_t, DiscoveredDevice>;

/// The lowest node ID in 1-127 that no record uses.
std::optional<std::uint8_t> find_free_node_id(const DeviceMap& devices);
/// A completed record (state 7) finished now, with nothing else set.
IAPClientProgress progress_completed();

/// What the manager and its tasks share; every task keeps its own reference.
struct Shared {
  RuntimeHandle runtime;
  asio::any_io_executor executor;
  model::EventSink events;
  Timing timing;
  // The maps are only locked for look-ups, copies and updates, never across a wait, so plain
  // mutexes serve on the worker's single thread. The device map is locked before the progress map.
  mutable std::mutex devices_m;
  DeviceMap devices;
  mutable std::mutex progress_m;
  std::map<std::uint32_t, ProgressCell> progress;
  async::Semaphore upgrade_slots{2};
  mutable std::mutex catalogue_m;
  FirmwareLoaderHandle catalogue;  ///< the manager's current catalogue
  /// Set when the owner shuts down: discovery and detail fetches end early.
  std::shared_ptr<const std::atomic<bool>> stop;

  bool stopping() const { return stop && stop->load(); }

  // The detached tasks (upgrades, background detail fetches), so that a shut-down can end them
  // before their executor goes instead of leaving them suspended, holding this record.
  mutable std::mutex tasks_m;
  std::vector<async::JoinHandle<void>> tasks;
  void track(async::JoinHandle<void> task) {
    std::lock_guard l(tasks_m);
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
  }

  /// One upgrade from its spawn until its end is reported: by the task itself, or by
  /// cut_upgrades when the connection goes first (then the task, if it still ends, says nothing).
  struct UpgradeRun {
    std::uint32_t uuid = 0;
    std::optional<ProgressCell> cell;  ///< set once the task has its client
    bool reported = false;
  };
  mutable std::mutex runs_m;
  std::vector<std::shared_ptr<UpgradeRun>> runs;

  FirmwareLoaderHandle current_catalogue() const {
    std::lock_guard l(catalogue_m);
    return catalogue;
  }
};

/// The detail fetch of one device: GET_INFO and the three settings under the node's lock (skipped
/// when the node is busy). True after a success or a skip; false without record or on a failure.
asio::awaitable<bool> fetch_device_details(std::shared_ptr<Shared> shared, FirmwareLoaderHandle catalogue,
                                           std::uint32_t uuid);

class IAPDeviceManager {
 public:
  /// Starts the heartbeat monitor on the current executor. Never fails.
  static asio::awaitable<std::unique_ptr<IAPDeviceManager>> create(
      RuntimeHandle runtime, FirmwareLoaderHandle catalogue, model::EventSink events, Timing timing = {},
      std::shared_ptr<const std::atomic<bool>> stop = {});
  /// Stops the monitor and asks the detached tasks to stop.
  ~IAPDeviceManager();
  /// Cancels the monitor and every detached task at its current wait and waits for their ends.
  asio::awaitable<void> shutdown();

  /// The connect-time discovery: clears the tables, registers announcing devices for at most
  /// `window` (or until `discovery_quiet` after the last new one), fetches every device's details
  /// and returns copies of all records.
  asio::awaitable<std::vector<DiscoveredDevice>> start_discovery(Clock::duration window);
  /// The detail fetch of every known device in turn, `fetch_delay` apart.
  asio::awaitable<void> fetch_all_devices_info();
  /// The device's live progress cell; none when there is none (or the map is busy).
  std::optional<ProgressCell> get_progress_arc(std::uint32_t uuid) const;
  /// Copies of all records, in map order.
  std::vector<DiscoveredDevice> devices() const;

  // ---- upgrades -------------------------------------------------------------------------------
  /// Starts a detached upgrade task: "设备不存在", "节点ID未分配", or "固件镜像为空，无数据可写入".
  Result<void> spawn_upgrade(std::uint32_t uuid, firmware::Firmware firmware);
  /// Ends every upgrade not yet reported as failed with `text`: its progress record goes to
  /// Failed and one Event::UpdateFinished goes out for it. For a connection that goes before its
  /// upgrades end (their tasks are then stopped and report nothing). Returns their UUIDs.
  std::vector<std::uint32_t> cut_upgrades(const std::string& text);
  /// The node's transaction lock taken without waiting, or "设备忙（正在升级），请稍后再试".
  asio::awaitable<Result<async::AsyncMutex::Guard>> acquire_node_try_lock(std::uint8_t node);

  // ---- the worker's operations ----------------------------------------------------------------
  /// Removes the UUID from both tables (an absent one is no error); reports nothing itself.
  void remove_device(std::uint32_t uuid);
  /// The catalogue's best package for the device's available firmware, then spawn_upgrade.
  asio::awaitable<Result<void>> start_update(std::uint32_t uuid);
  /// The package at `path` (same product, any version), then spawn_upgrade.
  asio::awaitable<Result<void>> start_update_file(std::uint32_t uuid, const std::filesystem::path& path);
  /// Fetches every device; removes (and reports "offline") the ones whose fetch failed.
  /// Returns the online count and the removed UUIDs.
  asio::awaitable<std::pair<std::uint64_t, std::vector<std::uint32_t>>> refresh_devices();

  // ---- device commands ------------------------------------------------------------------------
  asio::awaitable<Result<void>> write_device_setting(std::uint32_t uuid, std::uint8_t index, std::uint32_t value);
  asio::awaitable<Result<void>> save_settings(std::uint32_t uuid);
  asio::awaitable<Result<void>> flash_led(std::uint32_t uuid);
  asio::awaitable<Result<void>> jump_to_app(std::uint32_t uuid);

  // ---- progress and catalogue -----------------------------------------------------------------
  /// Copies the live progress into the record and pushes Event::DeviceProgress.
  void emit_progress(std::uint32_t uuid);
  /// Replaces the catalogue and recomputes every device's available firmware.
  void set_firmware_loader(FirmwareLoaderHandle catalogue);
  void recompute_device_update(std::uint32_t uuid);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  explicit IAPDeviceManager(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  async::CancellationToken stop_;
  async::JoinHandle<void> monitor_;
};

}  // namespace orv_maintain::device_manager
