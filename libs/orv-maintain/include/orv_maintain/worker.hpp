#pragma once
// The maintenance worker: one thread "maintain-worker" with its own single-threaded asynchronous
// runtime. A user interface holds a WorkerHandle, sends it Actions and drains Events.
//
//   auto worker = orv_maintain::worker::WorkerHandle::spawn_with_firmware_dir(dir);
//   if (!worker) return fatal(worker.error());
//   worker->send(Action::Connect{"can0", std::nullopt});
//   ... on every tick of the interface:
//   for (auto& event : worker->drain_events()) fold(event);
//   // dropping the handle queues Action::Shutdown and returns at once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <canopen_gateway_sdk/client.hpp>

#include "orv_common/error.hpp"
#include "orv_maintain/model/actions.hpp"

namespace orv_maintain::worker {

using model::Action;
using model::Event;
using model::EventSink;

/// An interface to connect right after start-up.
struct ConnectRequest {
  std::string interface;
  std::optional<std::uint32_t> baudrate;  ///< kbit/s; not applied
};

struct Options;  // worker_options.hpp: test seams (bus opener, shorter waits)

/// The user-interface side of one worker. Move-only; dropping it queues Action::Shutdown without
/// waiting for the thread, which then releases its bus and ends on its own.
class WorkerHandle {
 public:
  /// Starts the worker on `firmware_dir`; queues Action::Connect when `connect` is given, then
  /// Action::FetchRemote (the manifest address is never blank). Fails only when no thread can be
  /// started ("failed to spawn worker thread").
  static orv_common::Result<WorkerHandle> spawn_inner(std::filesystem::path firmware_dir,
                                                      std::optional<ConnectRequest> connect);
  /// The same with test seams (see worker_options.hpp).
  static orv_common::Result<WorkerHandle> spawn_inner(std::filesystem::path firmware_dir,
                                                      std::optional<ConnectRequest> connect, Options options);
  /// With an open gateway link: at start-up the worker probes its IAP tunnel and, when the gateway
  /// supports it, connects through it as "gateway"; otherwise it reports Event::Notice
  /// (maint.unsupported) and lets go of the link.
  static orv_common::Result<WorkerHandle> spawn_inner(std::filesystem::path firmware_dir,
                                                      std::optional<canopen_gateway_sdk::SerialClient> gateway,
                                                      std::optional<ConnectRequest> connect, Options options);
  /// spawn_inner with the gateway link and no connect request (the studio's maintenance page).
  static orv_common::Result<WorkerHandle> spawn_with_link(std::filesystem::path firmware_dir,
                                                          canopen_gateway_sdk::SerialClient gateway);
  /// spawn_inner with no connect request: the worker starts unconnected.
  static orv_common::Result<WorkerHandle> spawn_with_firmware_dir(std::filesystem::path firmware_dir);

  WorkerHandle(WorkerHandle&&) noexcept;
  WorkerHandle& operator=(WorkerHandle&&) noexcept;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle();

  /// Queues one action; never blocks, never fails (dropped once the worker has ended).
  void send(Action action) const;
  /// Every event queued since the last call, oldest first.
  std::vector<Event> drain_events() const;
  /// Becomes true once the worker thread has finished (runtime dropped). Outlives the handle.
  std::shared_ptr<const std::atomic<bool>> finished_flag() const { return finished_; }

  struct Channel;  // the sending end of the action channel (defined in the worker's source)

 private:
  WorkerHandle(std::unique_ptr<Channel> actions, EventSink events, std::shared_ptr<std::atomic<bool>> finished);
  std::unique_ptr<Channel> actions_;
  EventSink events_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace orv_maintain::worker
