/*
 * Keeps a table of the devices heard on the CAN bus and runs commands and firmware upgrades on
 * them. A RESET frame, taken in by the heartbeat loop or by discovery, registers a device, gives
 * it a node id and starts a background fetch of its details. Upgrades run as detached tasks, while
 * the other commands share one template that performs a single exchange. Records, progress cells,
 * upgrade runs and task handles live in Shared, which tasks hold by shared_ptr, with separate
 * mutexes for them. Changes reach the outside as events carrying snapshots, pushed after the locks
 * are released.
 */
#include "orv_maintain/device_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "firmware_text.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/client/protocol.hpp"
#include "orv_maintain/runtime.hpp"

// g++ 12 pairs Asio's recycling coroutine-frame allocator with the wrong deallocation when it
// inlines both, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv_maintain::device_manager {

namespace p = client::protocol;
using client::IAPClient;
using model::Event;
using orv_common::fail;

namespace {

const std::string kTarget = "orv_maintain::device_manager";
std::shared_ptr<spdlog::logger> log() { return firmware::detail::logger(kTarget); }
std::string hex8(std::uint32_t uuid) { return fmt::format("{:08X}", uuid); }

// Suspends the calling coroutine and leaves its thread free. A cancelled wait leaves through an
// exception, since use_awaitable turns the error code into one.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Without a catalogue there is no update. The result is a copy of the info, so it does not point
// into the catalogue, which may be replaced later.
std::optional<firmware::FirmwareInfo> update_for(const FirmwareLoaderHandle& catalogue, std::uint16_t product,
                                                 std::uint32_t version) {
  if (!catalogue) return std::nullopt;
  const auto* best = catalogue->has_update(product, static_cast<std::uint16_t>(version));
  return best ? std::optional(best->info) : std::nullopt;
}

// These are the details fetch_device_details stores together. Once they are present, a further
// RESET just renews last_seen and starts no new fetch.
bool complete(const DiscoveredDevice& d) { return d.info && d.can_id && d.can_baudrate && d.protocol; }

// Tells whether a device is in the middle of an upgrade and must survive the offline sweep even if
// it sends no RESET meanwhile. The state comes from the record's copy, not from the live cell, so
// it is as fresh as the last store_progress or emit_progress.
bool protects(const std::optional<IAPClientProgress>& pr) {
  if (!pr) return false;
  using namespace client::state;
  return pr->state == Connecting || pr->state == Writing || pr->state == Verifying || pr->state == Upgrading;
}

/// The RESET frame test; `warn_short` logs frames that are too short (discovery only).
std::optional<p::Announce> announce_of(const can_driver::CanFrame& f, bool warn_short) {
  // An empty result means either another kind of frame or a RESET with fewer than 8 bytes; callers
  // treat both as nothing heard.
  if (!p::is_reset(f)) return std::nullopt;
  auto a = p::decode_reset(f.data());
  if (!a && warn_short) log()->warn(tr("maint.log.reset_short", {{"n", std::to_string(f.size())}}));
  return a;
}

void spawn_device_fetch(std::shared_ptr<Shared> shared, FirmwareLoaderHandle catalogue, std::uint32_t uuid) {
  auto ex = shared->executor;
  auto* s = shared.get();
  // The lambda captures nothing and takes its state as parameters, because parameters are moved
  // into the coroutine frame, while captures would die with the closure at the end of this
  // statement. The executor and the raw pointer are taken beforehand since shared is moved from
  // here.
  s->track(async::spawn(
      ex, [](std::shared_ptr<Shared> s, FirmwareLoaderHandle c, std::uint32_t u) -> asio::awaitable<void> {
        co_await sleep_for(s->timing.fetch_delay);
        (void)co_await fetch_device_details(s, c, u);
      }(std::move(shared), std::move(catalogue), uuid)));
}

/// SET_NODE_ID for a record just registered; then DeviceAdded and the background fetch.
asio::awaitable<bool> send_set_node_id(std::shared_ptr<Shared> s, FirmwareLoaderHandle catalogue,
                                       DiscoveredDevice built) {
  const std::uint32_t uuid = built.uuid;
  const std::uint8_t node = *built.node_id;
  // The record is already in the table during this wait, which keeps its node id reserved. On
  // failure it is taken out again, so that the next RESET registers the device afresh.
  auto w = co_await s->runtime->write(p::set_node_id(uuid, node));
  if (!w) {
    auto e = std::move(w.error()).context(tr("maint.err.set_node_id"));
    log()->warn(tr("maint.log.set_node_id_failed", {{"uuid", hex8(uuid)}, {"err", e.to_string()}}));
    std::lock_guard l(s->devices_m);
    // The table may have been cleared and refilled during the write. Comparing the node as well
    // spares a newer record of the same device that was given another node id.
    if (auto it = s->devices.find(uuid); it != s->devices.end() && it->second.node_id == node) s->devices.erase(it);
    co_return false;
  }
  s->events.push(Event::DeviceAdded{built.snapshot()});
  spawn_device_fetch(s, std::move(catalogue), uuid);
  co_return true;
}

/// One RESET frame: refresh a known device, register a new one. True when newly registered.
asio::awaitable<bool> register_or_refresh(std::shared_ptr<Shared> s, FirmwareLoaderHandle catalogue,
                                          p::Announce a) {
  // The search, the choice of a node id and the insertion happen under one lock, so the heartbeat
  // loop and discovery cannot give two devices the same node. It is a unique_lock because it has
  // to be released before the coroutine suspends or spawns a task.
  std::unique_lock l(s->devices_m);
  const auto now = Clock::now();
  if (auto it = s->devices.find(a.uuid); it != s->devices.end()) {
    auto& d = it->second;
    d.last_seen = now;
    if (complete(d)) co_return false;
    // Limits retries for a device whose details are still missing. With a refetch_after of 5 s and
    // a fetch begun at 0 s, a RESET at 3 s does nothing and one at 6 s fetches again.
    if (d.last_fetch && now - *d.last_fetch < s->timing.refetch_after) co_return false;
    d.last_fetch = now;
    l.unlock();
    spawn_device_fetch(s, std::move(catalogue), a.uuid);
    co_return false;
  }
  const auto node = find_free_node_id(s->devices);
  if (!node) {
    l.unlock();
    log()->warn(tr("maint.log.no_free_node", {{"uuid", hex8(a.uuid)}}));
    co_return false;
  }
  DiscoveredDevice d;
  d.uuid = a.uuid;
  d.node_id = node;
  d.version = a.version;
  d.product_id = a.product_id;
  d.available_firmware = update_for(catalogue, a.product_id, a.version);
  d.last_seen = now;
  // Set now because send_set_node_id starts the first fetch itself; without it, the next RESET
  // would start a second one straight away.
  d.last_fetch = now;
  s->devices.emplace(a.uuid, d);
  l.unlock();
  co_return co_await send_set_node_id(std::move(s), std::move(catalogue), std::move(d));
}

void sweep_offline_devices(const std::shared_ptr<Shared>& s) {
  const auto now = Clock::now();
  // The uuids are gathered first and erased afterwards, so the loop does not erase from the map it
  // is walking.
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard l(s->devices_m);
    for (const auto& [uuid, d] : s->devices)
      if (now - d.last_seen >= s->timing.offline_after && !protects(d.progress)) gone.push_back(uuid);
  }
  if (gone.empty()) return;
  {
    // Wherever both mutexes are held together, devices_m is taken before progress_m. Keep that
    // order in new code: two threads taking them the other way round could block each other for
    // good.
    std::lock_guard dl(s->devices_m);
    std::lock_guard pl(s->progress_m);
    for (auto uuid : gone) {
      s->devices.erase(uuid);
      s->progress.erase(uuid);
    }
  }
  for (auto uuid : gone) {
    log()->info(tr("maint.log.heartbeat_offline", {{"uuid", hex8(uuid)}}));
    s->events.push(Event::DeviceRemoved{uuid, "offline"});
  }
}

asio::awaitable<void> heartbeat_monitor(std::shared_ptr<Shared> s, FirmwareLoaderHandle catalogue,
                                        async::CancellationToken stop) {
  auto last_sweep = Clock::now();
  while (!stop.is_cancelled()) {
    auto r = co_await s->runtime->try_recv_frame();
    // The token may have been cancelled while the coroutine was suspended; this check keeps a
    // frame that arrived then from registering a device.
    if (stop.is_cancelled()) co_return;
    if (r.status == async::RecvStatus::Value) {
      if (auto a = announce_of(*r.value, false)) (void)co_await register_or_refresh(s, catalogue, *a);
    } else {
      // Without this pause an empty queue would turn the loop into a busy spin. After a frame
      // there is none, so a backlog drains quickly.
      co_await sleep_for(s->timing.idle_poll);
    }
    // Checked after frames as well as after idle waits, so steady traffic cannot hold the sweep
    // off.
    if (Clock::now() - last_sweep >= s->timing.sweep_every) {
      last_sweep = Clock::now();
      sweep_offline_devices(s);
    }
  }
}

/// Copies the record, or nothing.
std::optional<DiscoveredDevice> find(const Shared& s, std::uint32_t uuid) {
  std::lock_guard l(s.devices_m);
  auto it = s.devices.find(uuid);
  if (it == s.devices.end()) return std::nullopt;
  return it->second;
}

// Decides whether a client may clear the bus filters: as long as another device is in the table,
// the answer is true and the filters stay.
bool others_remain(const Shared& s, std::uint32_t uuid) {
  std::lock_guard l(s.devices_m);
  for (const auto& [u, d] : s.devices)
    if (u != uuid) return true;
  return false;
}

/// Stores `progress` as the device's record copy; the fresh snapshot, or none without a record.
std::optional<model::DeviceSnapshot> store_progress(Shared& s, std::uint32_t uuid, IAPClientProgress progress) {
  std::lock_guard l(s.devices_m);
  auto it = s.devices.find(uuid);
  if (it == s.devices.end()) return std::nullopt;
  it->second.progress = std::move(progress);
  return it->second.snapshot();
}

/// The run leaves the list; true when its end is still to be reported (and is now claimed).
bool claim_report(Shared& s, const std::shared_ptr<Shared::UpgradeRun>& run) {
  std::lock_guard l(s.runs_m);
  // When cut_upgrades has already swapped the list out, there is nothing left to erase, which does
  // no harm.
  std::erase(s.runs, run);
  // The flag flips from false to true once, under runs_m. Whoever sees the old false reports the
  // end, so upgrade_task and cut_upgrades cannot both send UpdateFinished for one run.
  return !std::exchange(run->reported, true);
}

/// The whole upgrade of one device, detached.
asio::awaitable<void> upgrade_task(std::shared_ptr<Shared> s, std::shared_ptr<Shared::UpgradeRun> run,
                                   DiscoveredDevice record, firmware::Firmware fw) {
  const std::uint32_t uuid = record.uuid;
  const std::uint8_t node = *record.node_id;
  // Waits for an upgrade slot first, then for the node. Unlike commands and fetches, which give up
  // on a busy node, an upgrade queues with lock(). Permit and guard are locals of the coroutine,
  // so they last through the final unsubscribe and keep other exchanges off the node.
  auto permit = co_await s->upgrade_slots.acquire();
  auto node_lock = co_await s->runtime->acquire_node_lock(node);
  auto guard = co_await node_lock->lock();
  auto client = co_await IAPClient::create(s->runtime, record.uuid, record.version, record.product_id, node,
                                           s->timing.waits);
  // The callback holds a weak pointer so that the client does not keep Shared alive. With Shared
  // gone, no table is left to protect, and clearing is allowed.
  client.may_clear_filters = [weak = std::weak_ptr(s), uuid] {
    auto s = weak.lock();
    return !s || !others_remain(*s, uuid);
  };
  {
    std::lock_guard l(s->progress_m);
    // The cell is handed to two places: the progress map, from which emit_progress reads, and the
    // run, through which cut_upgrades marks a failure.
    s->progress.insert_or_assign(uuid, client.progress());
  }
  {
    std::lock_guard l(s->runs_m);
    run->cell = client.progress();
  }
  (void)store_progress(*s, uuid, client.progress().get());
  auto r = co_await client.upgrade(fw);
  // The claim has to come before the final state is written. Otherwise a run that was already
  // reported as cut could still turn Completed.
  if (!claim_report(*s, run)) {
    // The connection went first and said how this run ended.
    co_await client.unsubscribe();
    co_return;
  }
  std::string text;
  if (r) {
    client.progress().update([](auto& pr) {
      pr.state = client::state::Completed;
      pr.finished_at = Clock::now();
    });
  } else {
    // The front of the chain is the outermost message, and it alone goes into the progress and the
    // event. An empty chain gives an empty text.
    text = r.error().chain().empty() ? std::string() : r.error().chain().front();
    client.set_error(text);
  }
  // The final progress goes out before the result, so that the result is the last word.
  if (auto snap = store_progress(*s, uuid, client.progress().get())) s->events.push(Event::DeviceProgress{std::move(*snap)});
  s->events.push(r ? Event::UpdateFinished{true, uuid, std::nullopt} : Event::UpdateFinished{false, uuid, std::move(text)});
  co_await client.unsubscribe();
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

model::DeviceSnapshot DiscoveredDevice::snapshot() const {
  model::DeviceSnapshot s;
  s.uuid = uuid;
  s.node_id = node_id;
  s.version = version;
  s.product_id = product_id;
  s.info = info;
  s.can_id = can_id;
  s.can_baudrate = can_baudrate;
  s.protocol = protocol;
  s.available_firmware = available_firmware;
  s.progress = progress;
  return s;
}

// Gives the lowest unused id from 1 to 127, or nothing when they are all taken: with 1, 2 and 4 in
// use the answer is 3. Id 0 is not handed out. The caller holds devices_m until the new id is
// stored, or the answer may be outdated.
std::optional<std::uint8_t> find_free_node_id(const DeviceMap& devices) {
  std::array<bool, 128> used{};
  for (const auto& [uuid, d] : devices)
    if (d.node_id && *d.node_id < used.size()) used[*d.node_id] = true;
  for (std::uint8_t n = 1; n <= 127; ++n)
    if (!used[n]) return n;
  return std::nullopt;
}

IAPClientProgress progress_completed() {
  IAPClientProgress p;
  p.state = client::state::Completed;
  p.finished_at = Clock::now();
  return p;
}

// ---- detail fetch --------------------------------------------------------------------------------

asio::awaitable<bool> fetch_device_details(std::shared_ptr<Shared> s, FirmwareLoaderHandle catalogue,
                                           std::uint32_t uuid) {
  // Works on a copy, since the lock cannot be held over the exchanges below. The result false
  // means unknown, without a node, or failed to answer; refresh_devices takes it as offline.
  auto record = find(*s, uuid);
  if (!record || !record->node_id) co_return false;
  const std::uint8_t node = *record->node_id;
  auto node_lock = co_await s->runtime->acquire_node_lock(node);
  auto guard = node_lock->try_lock();
  if (!guard) {
    log()->debug(tr("maint.log.busy_skip", {{"uuid", hex8(uuid)}}));
    // A busy node counts as present: somebody else is talking to it, so refresh_devices must not
    // drop the device. Nothing is updated in this case.
    co_return true;
  }
  auto client = co_await IAPClient::create(s->runtime, record->uuid, record->version, record->product_id, node,
                                           s->timing.waits);
  orv_common::Result<void> outcome;
  client::DeviceInfo info;
  std::uint32_t values[3] = {};
  if (auto i = co_await client.get_device_info(); !i) {
    outcome = fail(std::move(i.error()).context(tr("maint.err.get_info")));
  } else {
    info = *i;
    const std::string contexts[3] = {tr("maint.err.read_can_id"), tr("maint.err.read_baudrate"), tr("maint.err.read_protocol")};
    // Settings 0, 1 and 2 are CAN id, baud rate and protocol, in the same order as contexts and
    // values. The first failure ends the loop, and nothing read so far is stored, so a first fetch
    // leaves either the full set or none of it.
    for (std::uint8_t idx = 0; idx < 3; ++idx) {
      auto v = co_await client.read_setting(idx);
      if (!v) {
        outcome = fail(std::move(v.error()).context(contexts[idx]));
        break;
      }
      values[idx] = *v;
    }
  }
  // Comes before the outcome is examined, so that success and failure both end the subscription.
  co_await client.unsubscribe();
  if (!outcome) {
    log()->debug(tr("maint.log.info_failed", {{"uuid", hex8(uuid)}, {"err", outcome.error().to_string()}}));
    co_return false;
  }
  std::optional<model::DeviceSnapshot> snap;
  {
    std::lock_guard l(s->devices_m);
    // Looked up again because the device may have been removed during the exchanges. In that case
    // the answers are dropped and the record is not brought back.
    if (auto it = s->devices.find(uuid); it != s->devices.end()) {
      auto& d = it->second;
      d.info = info;
      d.can_id = values[0];
      d.can_baudrate = values[1];
      d.protocol = values[2];
      // The version from the info block replaces the announced one, so the available update has to
      // be worked out again from it.
      d.version = info.firmware_version;
      d.available_firmware = update_for(catalogue, d.product_id, d.version);
      snap = d.snapshot();
    }
  }
  if (snap) s->events.push(Event::DeviceUpdated{std::move(*snap)});
  co_return true;
}

// ---- the manager ---------------------------------------------------------------------------------

IAPDeviceManager::IAPDeviceManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

asio::awaitable<std::unique_ptr<IAPDeviceManager>> IAPDeviceManager::create(
    RuntimeHandle runtime, FirmwareLoaderHandle catalogue, model::EventSink events, Timing timing,
    std::shared_ptr<const std::atomic<bool>> stop) {
  // Shared is filled completely before the monitor is spawned, because the monitor uses the
  // runtime, timing and events from it.
  auto s = std::make_shared<Shared>();
  s->stop = std::move(stop);
  s->runtime = std::move(runtime);
  s->executor = co_await asio::this_coro::executor;
  s->events = std::move(events);
  s->timing = timing;
  s->catalogue = catalogue;
  std::unique_ptr<IAPDeviceManager> m(new IAPDeviceManager(s));
  m->monitor_ = async::spawn(s->executor, heartbeat_monitor(s, std::move(catalogue), m->stop_));
  co_return m;
}

// A destructor cannot await, so it asks the tasks to stop without waiting for them. Tasks still
// unwinding keep Shared alive through their own pointers. Call shutdown first when they must have
// ended.
IAPDeviceManager::~IAPDeviceManager() {
  stop_.cancel();
  if (monitor_) monitor_.abort();
  std::lock_guard l(shared_->tasks_m);
  for (const auto& t : shared_->tasks) t.abort();
}

asio::awaitable<void> IAPDeviceManager::shutdown() {
  stop_.cancel();
  std::vector<async::JoinHandle<void>> all;
  {
    std::lock_guard l(shared_->tasks_m);
    // Swapping the list out lets the lock go before the joins below suspend.
    all.swap(shared_->tasks);
  }
  if (monitor_) all.push_back(monitor_);
  // Aborting the whole list before the first join lets the tasks wind down side by side instead of
  // one after another.
  for (const auto& t : all) t.abort();
  for (const auto& t : all) (void)co_await t.join();  // operation_aborted, mostly: of no interest
}

std::vector<DiscoveredDevice> IAPDeviceManager::devices() const {
  std::lock_guard l(shared_->devices_m);
  std::vector<DiscoveredDevice> out;
  for (const auto& [uuid, d] : shared_->devices) out.push_back(d);
  return out;
}

// Starts from an empty table, so devices register anew and are given node ids again. The wait ends
// when the window is over, on stop, on a lost bus, or once a device was found and no new one
// followed for discovery_quiet. With a 5 s window and 1 s of quiet, a last new device at 2 s ends
// it at about 3 s.
asio::awaitable<std::vector<DiscoveredDevice>> IAPDeviceManager::start_discovery(Clock::duration window) {
  auto& s = shared_;
  {
    std::lock_guard dl(s->devices_m);
    s->devices.clear();
  }
  {
    std::lock_guard pl(s->progress_m);
    s->progress.clear();
  }
  const auto start = Clock::now();
  auto last_new = start;
  for (;;) {
    const auto now = Clock::now();
    // A lost bus ends the window: nothing more can be heard, and the worker says why.
    if (now - start >= window || s->stopping() || s->runtime->lost_reason()) break;
    bool any;
    {
      std::lock_guard l(s->devices_m);
      any = !s->devices.empty();
    }
    // An empty table does not count as quiet; with no device found, the window runs its full
    // length.
    if (any && now - last_new >= s->timing.discovery_quiet) break;
    auto r = co_await s->runtime->try_recv_frame();
    if (r.status != async::RecvStatus::Value) {
      co_await sleep_for(s->timing.idle_poll);
      continue;
    }
    auto a = announce_of(*r.value, true);
    if (!a) continue;
    // Known devices return false and do not restart the quiet period, so repeated RESET frames
    // cannot stretch discovery.
    if (co_await register_or_refresh(s, s->current_catalogue(), *a)) {
      last_new = Clock::now();
      log()->debug(tr("maint.log.device_found", {{"uuid", hex8(a->uuid)}}));
    }
  }
  co_await fetch_all_devices_info();
  co_return devices();
}

asio::awaitable<void> IAPDeviceManager::fetch_all_devices_info() {
  // Walks a copy of the uuids, as the table can change while a fetch is suspended. A device gone
  // by its turn is skipped by the look-up in fetch_device_details.
  std::vector<std::uint32_t> uuids;
  {
    std::lock_guard l(shared_->devices_m);
    for (const auto& [uuid, d] : shared_->devices) uuids.push_back(uuid);
  }
  for (auto uuid : uuids) {
    if (shared_->stopping() || shared_->runtime->lost_reason()) break;
    (void)co_await fetch_device_details(shared_, shared_->current_catalogue(), uuid);
    co_await sleep_for(shared_->timing.fetch_delay);
  }
}

std::optional<ProgressCell> IAPDeviceManager::get_progress_arc(std::uint32_t uuid) const {
  // Does not wait for the mutex, so an empty result means either no cell or a map in use just now.
  // For emit_progress that costs one update, which its next call makes up for.
  std::unique_lock l(shared_->progress_m, std::try_to_lock);
  if (!l.owns_lock()) return std::nullopt;
  auto it = shared_->progress.find(uuid);
  if (it == shared_->progress.end()) return std::nullopt;
  return it->second;
}

// ---- upgrades ------------------------------------------------------------------------------------

Result<void> IAPDeviceManager::spawn_upgrade(std::uint32_t uuid, firmware::Firmware fw) {
  auto record = find(*shared_, uuid);
  if (!record) return fail(tr("maint.err.no_device"));
  if (!record->node_id) return fail(tr("maint.err.no_node_id"));
  // A package without data.bin would "succeed" without writing a byte.
  if (fw.data.empty()) return fail(tr("maint.err.empty_image"));
  auto run = std::make_shared<Shared::UpgradeRun>();
  run->uuid = uuid;
  {
    std::lock_guard l(shared_->runs_m);
    // Listed before the task is spawned, so that cut_upgrades also finds a run that is still
    // waiting for its slot.
    shared_->runs.push_back(run);
  }
  shared_->track(async::spawn(shared_->executor, upgrade_task(shared_, std::move(run), std::move(*record), std::move(fw))));
  return {};
}

// Ends the running upgrades as failed with the given text and returns the uuids it reported. It
// does not abort the tasks: they go on until their own claim_report fails, then unsubscribe
// quietly. A run that claimed its end first is left out of the result.
std::vector<std::uint32_t> IAPDeviceManager::cut_upgrades(const std::string& text) {
  std::vector<std::shared_ptr<Shared::UpgradeRun>> runs;
  {
    std::lock_guard l(shared_->runs_m);
    runs.swap(shared_->runs);
  }
  std::vector<std::uint32_t> cut;
  for (const auto& run : runs) {
    {
      std::lock_guard l(shared_->runs_m);
      if (std::exchange(run->reported, true)) continue;
    }
    // A run still waiting for its slot has no cell of its own: the record then shows this end.
    IAPClientProgress final;
    if (run->cell) {
      // The failure is written into the cell and not just the record, so a later emit_progress
      // does not put an older running state back.
      run->cell->update([&](auto& pr) {
        pr.state = client::state::Failed;
        pr.error = text;
        pr.finished_at = Clock::now();
      });
      final = run->cell->get();
    } else {
      final.state = client::state::Failed;
      final.error = text;
      final.finished_at = Clock::now();
    }
    if (auto snap = store_progress(*shared_, run->uuid, std::move(final)))
      shared_->events.push(Event::DeviceProgress{std::move(*snap)});
    // Sent even when the record is gone, in which case the progress event before it is left out.
    shared_->events.push(Event::UpdateFinished{false, run->uuid, text});
    cut.push_back(run->uuid);
  }
  return cut;
}

asio::awaitable<Result<async::AsyncMutex::Guard>> IAPDeviceManager::acquire_node_try_lock(std::uint8_t node) {
  auto lock = co_await shared_->runtime->acquire_node_lock(node);
  // Fails at once when the node is in use, so a command given during an upgrade reports busy
  // instead of hanging until it ends.
  auto guard = lock->try_lock();
  if (!guard) co_return fail(tr("maint.err.busy"));
  co_return std::move(*guard);
}

// ---- the worker's operations ---------------------------------------------------------------------

void IAPDeviceManager::remove_device(std::uint32_t uuid) {
  std::lock_guard dl(shared_->devices_m);
  std::lock_guard pl(shared_->progress_m);
  shared_->devices.erase(uuid);
  shared_->progress.erase(uuid);
}

asio::awaitable<Result<void>> IAPDeviceManager::start_update(std::uint32_t uuid) {
  auto record = find(*shared_, uuid);
  if (!record) co_return fail(tr("maint.err.no_device"));
  if (!record->available_firmware) co_return fail(tr("maint.err.no_firmware"));
  auto catalogue = shared_->current_catalogue();
  // The record keeps the firmware's info but not its image, and the catalogue may have been
  // replaced since, so the product is looked up again here. spawn_upgrade takes its firmware by
  // value, which gives the task its own copy.
  const auto* best = catalogue ? catalogue->find_firmware(record->available_firmware->product) : nullptr;
  if (!best) co_return fail(tr("maint.err.firmware_missing"));
  co_return spawn_upgrade(uuid, *best);
}

asio::awaitable<Result<void>> IAPDeviceManager::start_update_file(std::uint32_t uuid,
                                                                  const std::filesystem::path& path) {
  auto record = find(*shared_, uuid);
  if (!record) co_return fail(tr("maint.err.no_device"));
  auto fw = firmware::Firmware::load(path);
  if (!fw) {
    // Events carry the outermost message only: it names the loader's reason, as `firmware list` does.
    const auto& causes = fw.error().chain();
    const std::string reason = causes.empty() ? std::string() : causes.front();
    orv_common::Error e(causes.size() > 1 ? causes.back() : tr("msg.firmware_file_bad", {{"reason", reason}}));
    if (causes.size() > 1) {
      // Rebuilds the chain from the innermost cause outwards, with the front message folded into
      // the new one. For causes A, B, C it starts with C, adds B and then the bad-file message
      // naming A. A single cause A gives just the message naming A.
      for (std::size_t i = causes.size() - 1; i-- > 1;) e.context(causes[i]);
      e.context(tr("msg.firmware_file_bad", {{"reason", reason}}));
    }
    co_return fail(std::move(e));
  }
  // A file chosen by hand may belong to another product, so it is compared with the device before
  // a byte is sent.
  if (fw->info.product != record->product_id)
    co_return fail(tr("maint.err.product_mismatch", {{"fw", fmt::format("0x{:04X}", fw->info.product)},
                                                    {"uuid", fmt::format("0x{:08X}", uuid)},
                                                    {"dev", fmt::format("0x{:04X}", record->product_id)}}));
  co_return spawn_upgrade(uuid, std::move(*fw));
}

// Asks the known devices one by one and drops those that do not answer. With three devices of
// which one is silent, it returns 2 and the uuid of the silent one.
asio::awaitable<std::pair<std::uint64_t, std::vector<std::uint32_t>>> IAPDeviceManager::refresh_devices() {
  std::vector<std::uint32_t> uuids;
  {
    std::lock_guard l(shared_->devices_m);
    for (const auto& [uuid, d] : shared_->devices) uuids.push_back(uuid);
  }
  std::uint64_t online = 0;
  std::vector<std::uint32_t> removed;
  for (auto uuid : uuids) {
    if (co_await fetch_device_details(shared_, shared_->current_catalogue(), uuid)) {
      ++online;
    } else {
      log()->debug(tr("maint.log.device_offline", {{"uuid", hex8(uuid)}}));
      removed.push_back(uuid);
    }
    co_await sleep_for(shared_->timing.refresh_pause);
  }
  {
    std::lock_guard dl(shared_->devices_m);
    std::lock_guard pl(shared_->progress_m);
    for (auto uuid : removed) {
      shared_->devices.erase(uuid);
      shared_->progress.erase(uuid);
    }
  }
  for (auto uuid : removed) shared_->events.push(Event::DeviceRemoved{uuid, "offline"});
  co_return std::pair{online, std::move(removed)};
}

// ---- device commands -----------------------------------------------------------------------------

namespace {

/// The shape every device command shares: look-up, node, busy lock, one exchange, unsubscribe.
/// `exchange` runs on the client; its failure gets `context` on top.
/// `exchange` is a named object of the caller: g++ 12 destroys a closure temporary inside a
/// co_await expression twice, which breaks captures that own something.
template <typename Exchange>
asio::awaitable<Result<DiscoveredDevice>> run_command(IAPDeviceManager& m, std::uint32_t uuid, bool needs_info,
                                                      std::string context, Exchange& exchange) {
  // The node guard is held until this function returns, so the exchange and the unsubscribe run
  // without interference. The returned record is the copy made before the exchange; callers that
  // change the device look it up again.
  const auto& s = m.shared();
  auto record = find(*s, uuid);
  if (!record) co_return fail(tr("maint.err.no_device"));
  if (!record->node_id) co_return fail(tr("maint.err.no_node_id"));
  auto guard = co_await m.acquire_node_try_lock(*record->node_id);
  if (!guard) co_return fail(std::move(guard.error()));
  // Checked after the lock, so a busy device reports busy even when its info is missing too.
  // Exchanges that read record.info rely on this test.
  if (needs_info && !record->info) co_return fail(tr("maint.err.no_info"));
  auto client = co_await IAPClient::create(s->runtime, record->uuid, record->version, record->product_id,
                                           *record->node_id, s->timing.waits);
  auto r = co_await exchange(client, *record);
  co_await client.unsubscribe();
  if (!r) co_return fail(std::move(r.error()).context(context));
  co_return std::move(*record);
}

}  // namespace

asio::awaitable<Result<void>> IAPDeviceManager::write_device_setting(std::uint32_t uuid, std::uint8_t index,
                                                                     std::uint32_t value) {
  auto exchange = [i = index, v = value](IAPClient& c, const DiscoveredDevice&) -> asio::awaitable<Result<void>> {
    co_return co_await c.write_setting(i, v);
  };
  auto r = co_await run_command(*this, uuid, false, tr("maint.err.write_settings"), exchange);
  if (!r) co_return fail(std::move(r.error()));
  std::optional<model::DeviceSnapshot> snap;
  {
    std::lock_guard l(shared_->devices_m);
    if (auto it = shared_->devices.find(uuid); it != shared_->devices.end()) {
      auto& d = it->second;
      // Mirrors the accepted value in the record without reading it back: index 1 with value 5
      // puts 5 into can_baudrate. A higher index has no field here, yet DeviceUpdated is still
      // sent.
      if (index <= 2) (index == 0 ? d.can_id : index == 1 ? d.can_baudrate : d.protocol) = value;
      snap = d.snapshot();
    }
  }
  if (snap) shared_->events.push(Event::DeviceUpdated{std::move(*snap)});
  co_return Result<void>{};
}

// The record does not change, so success pushes no event.
asio::awaitable<Result<void>> IAPDeviceManager::save_settings(std::uint32_t uuid) {
  auto exchange = [](IAPClient& c, const DiscoveredDevice&) -> asio::awaitable<Result<void>> {
    co_return co_await c.save_settings();
  };
  auto r = co_await run_command(*this, uuid, false, tr("maint.err.save_settings"), exchange);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> IAPDeviceManager::flash_led(std::uint32_t uuid) {
  auto exchange = [](IAPClient& c, const DiscoveredDevice&) -> asio::awaitable<Result<void>> {
    co_return co_await c.flash_led();
  };
  auto r = co_await run_command(*this, uuid, false, tr("maint.err.flash_led"), exchange);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> IAPDeviceManager::jump_to_app(std::uint32_t uuid) {
  auto exchange = [weak = std::weak_ptr(shared_), u = uuid](IAPClient& c,
                                                           const DiscoveredDevice& d) -> asio::awaitable<Result<void>> {
    c.may_clear_filters = [weak, u] {
      auto s = weak.lock();
      return !s || !others_remain(*s, u);
    };
    // Reading info without a test is allowed here because run_command is called with needs_info
    // set to true below.
    co_return co_await c.jump(d.info->jump_address);
  };
  auto r = co_await run_command(*this, uuid, true, tr("maint.err.jump"), exchange);
  if (!r) co_return fail(std::move(r.error()));
  std::optional<model::DeviceSnapshot> snap;
  {
    std::lock_guard l(shared_->devices_m);
    if (auto it = shared_->devices.find(uuid); it != shared_->devices.end()) {
      // A failed upgrade stays failed: the jump does not make a rejected image look good.
      auto& progress = it->second.progress;
      // Without earlier progress, or in a state other than Failed, the record reads Completed
      // after a successful jump.
      if (!progress || progress->state != client::state::Failed) progress = progress_completed();
      snap = it->second.snapshot();
    }
  }
  if (snap) shared_->events.push(Event::DeviceUpdated{std::move(*snap)});
  co_return Result<void>{};
}

// ---- progress and catalogue ----------------------------------------------------------------------

void IAPDeviceManager::emit_progress(std::uint32_t uuid) {
  auto cell = get_progress_arc(uuid);
  if (!cell) return;
  auto copy = cell->get();
  std::optional<model::DeviceSnapshot> snap;
  {
    std::lock_guard l(shared_->devices_m);
    if (auto it = shared_->devices.find(uuid); it != shared_->devices.end()) {
      it->second.progress = std::move(copy);
      snap = it->second.snapshot();
    }
  }
  if (snap) shared_->events.push(Event::DeviceProgress{std::move(*snap)});
}

void IAPDeviceManager::set_firmware_loader(FirmwareLoaderHandle catalogue) {
  {
    std::lock_guard l(shared_->catalogue_m);
    // Stored before the loop below, since recompute_device_update reads the catalogue back from
    // Shared. An empty handle is accepted and takes the offered updates away.
    shared_->catalogue = std::move(catalogue);
  }
  std::vector<std::uint32_t> uuids;
  {
    std::lock_guard l(shared_->devices_m);
    for (const auto& [uuid, d] : shared_->devices) uuids.push_back(uuid);
  }
  // recompute_device_update locks devices_m itself, so the lock above must already be released.
  for (auto uuid : uuids) recompute_device_update(uuid);
}

void IAPDeviceManager::recompute_device_update(std::uint32_t uuid) {
  auto catalogue = shared_->current_catalogue();
  std::optional<model::DeviceSnapshot> snap;
  {
    std::lock_guard l(shared_->devices_m);
    auto it = shared_->devices.find(uuid);
    if (it == shared_->devices.end()) return;
    auto& d = it->second;
    auto next = update_for(catalogue, d.product_id, d.version);
    // An update that appears, vanishes or changes version counts as a change: none to 5 and 5 to 6
    // are announced, 5 to 5 is not. When the first test finds no difference and next is set, both
    // hold a value, so the version comparison may read them.
    const bool changed = d.available_firmware.has_value() != next.has_value() ||
                         (next && d.available_firmware->version != next->version);
    if (!changed) return;
    d.available_firmware = std::move(next);
    snap = d.snapshot();
  }
  shared_->events.push(Event::DeviceUpdated{std::move(*snap)});
}

}  // namespace orv_maintain::device_manager
