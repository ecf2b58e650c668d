/*
 * Runs device maintenance on a thread of its own, driven by actions from a handle and answering
 * with events. The handle's channel queues actions; the worker's loop takes them one at a time
 * and, between them, runs ticks that notice a lost bus, repeat upgrade progress and pick up new
 * firmware. Connecting builds a runtime over a CAN interface or a gateway tunnel, then a device
 * manager that carries out the device actions. Downloads run on a one-thread pool and report back
 * through shared flags. On shutdown the bus is released before the manager, and the gate closes
 * before the io_context is destroyed.
 */
#include "orv_maintain/worker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "firmware_text.hpp"
#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/async/channel.hpp"
#include "orv_maintain/runtime.hpp"
#include "orv_maintain/worker_options.hpp"
#include "can_driver/socketcan.hpp"

namespace orv_maintain::worker {

namespace fs = std::filesystem;
using device_manager::IAPDeviceManager;
using orv_common::Result;
using Clock = std::chrono::steady_clock;

namespace {
/// Lets the interface's thread reach the worker's runtime only while it exists: a send completes
/// the worker's wait by posting to its io_context, so the worker closes the gate before that goes.
struct Gate {
  // Held for the whole of a send, so the worker thread cannot close the gate and destroy its
  // io_context halfway through one.
  std::mutex m;
  bool open = true;
};
}  // namespace

// The interface's end of the action queue. It shares the gate and the stop flag with the worker
// thread, so either side may go first.
struct WorkerHandle::Channel {
  async::Sender<Action> tx;
  std::shared_ptr<Gate> gate;
  /// Set with Shutdown: reaches the worker inside a long step (discovery, detail fetches, a download)
  /// that would otherwise see the action only once it is done.
  std::shared_ptr<std::atomic<bool>> stop;

  void send(Action a) {
    // The flag goes up before the action is queued and regardless of the gate, so a long step can
    // notice it while the action still waits its turn.
    if (a.is<Action::Shutdown>()) stop->store(true);
    std::lock_guard l(gate->m);
    // Once the worker has closed the gate, the action is dropped without an error.
    if (gate->open) tx.send(std::move(a));
  }
  ~Channel() {
    stop->store(true);
    // Dropping the sender wakes the worker through its io_context, so it needs the gate's mutex
    // just as a send does.
    std::lock_guard l(gate->m);
    tx.reset();  // the last sender wakes the worker too
  }
};

namespace {

const std::string kTarget = "orv_maintain::worker";

// Gives the first message of the error's chain, or an empty string when the chain is empty, since
// front() must not be called then.
std::string outermost(const orv_common::Error& e) { return e.chain().empty() ? std::string() : e.chain().front(); }

std::string setting_name(std::uint8_t index) {
  switch (index) {
    case model::setting::kCanId: return "CAN_ID";
    case model::setting::kCanBaudrate: return "CAN_BAUDRATE";
    case model::setting::kControlProtocol: return "CONTROL_PROTOCOL";
    // An index without a name still gets a readable one: 9 becomes "SETTING_9", unless 9 is one of
    // the cases above.
    default: return fmt::format("SETTING_{}", index);
  }
}

// Pads to at least four upper-case hex digits: 26 gives "0x001A", while 0x12345 keeps all five of
// its digits.
std::string product_text(std::uint32_t product) { return fmt::format("0x{:04X}", product); }

}  // namespace

/// The state the worker thread owns.
class Worker {
 public:
  // `pool` is held by reference and must outlive the worker; the thread body declares it first for
  // that reason.
  Worker(fs::path firmware_dir, async::Receiver<Action> actions, EventSink events, Options options,
         asio::thread_pool& pool, std::optional<canopen_gateway_sdk::SerialClient> gateway,
         std::shared_ptr<const std::atomic<bool>> stop)
      : firmware_dir_(std::move(firmware_dir)),
        actions_(std::move(actions)),
        events_(std::move(events)),
        options_(std::move(options)),
        pool_(pool),
        gateway_(std::move(gateway)),
        stop_(std::move(stop)) {
    // Downloads watch the same stop flag as the device manager, so raising it once reaches both.
    options_.fetch.http.cancel = stop_;
  }

  asio::awaitable<void> main() {
    co_await init();
    co_await run();
  }

 private:
  void log(std::string text) { events_.push(Event::Log{std::move(text)}); }
  std::string dir_text() const { return firmware_dir_.string(); }

  // Runs before the first action is taken, so actions queued during start-up wait until the
  // gateway has been tried. A directory that cannot be created is logged and start-up goes on.
  asio::awaitable<void> init() {
    std::error_code ec;
    fs::create_directories(firmware_dir_, ec);
    if (ec) log(tr("msg.firmware_dir_create_fail", {{"err", ec.message()}}));
    co_await rescan_firmware();
    if (gateway_) co_await connect_gateway();
  }

  asio::awaitable<void> connect_gateway() {
    auto tunnel = std::make_unique<transport::GatewayTunnel>(std::move(*gateway_), options_.tunnel_timeout);
    // Moving from the value leaves the optional engaged, so it is emptied here; otherwise the
    // worker would keep a moved-from client.
    gateway_.reset();
    // Without tunnel support no runtime or manager is made, but the worker keeps running and can
    // still take a Connect.
    if (!co_await tunnel->probe()) {
      events_.push(Event::Notice{tr("maint.unsupported")});
      co_return;  // the tunnel, and with it our copy of the link handle, goes here
    }
    auto rt = std::make_shared<runtime::AsyncDriverRuntime>(co_await asio::this_coro::executor,
                                                            transport::Transport::gateway(std::move(tunnel)));
    co_await finish_connect("gateway", std::move(rt));
  }

  // The main loop: waits for an action or the next tick, whichever comes first, until Shutdown or
  // until the last sender is gone.
  asio::awaitable<void> run() {
    auto next_tick = Clock::now();  // the first tick is due at once and consumed here
    next_tick += options_.tick;
    for (;;) {
      auto r = co_await actions_.recv_until(next_tick);
      if (r.status == async::RecvStatus::Closed) break;
      if (r.status == async::RecvStatus::Value) {
        // Read before the action is moved into the handler, as the moved-from value can no longer
        // be asked.
        const bool is_shutdown = r.value->is<Action::Shutdown>();
        co_await handle_action(std::move(*r.value));
        if (is_shutdown || shutdown_) break;
        continue;
      }
      // Tick: late ticks follow back to back rather than being skipped.
      next_tick += options_.tick;
      // disconnect() empties `runtime_`, so one loss is reported once and not again on each tick.
      if (auto reason = runtime_ ? runtime_->lost_reason() : std::nullopt) {
        // The bus went away under us: say why and drop the connection, as a user would.
        const std::string lost = tr("maint.err.bus_lost", {{"reason", *reason}});
        events_.push(Event::Error{lost});
        co_await disconnect(lost);
      }
      emit_pending_progress();
      // Reading and clearing in one step means a request raised while the scan runs stays set for
      // the next tick.
      if (rescan_requested_->exchange(false)) co_await rescan_firmware();
      if (shutdown_) break;
    }
    // The bus first (its channels close, so waiting upgrades fail as they would on a lost bus),
    // then whatever the manager still runs: nothing may stay suspended past the runtime's end.
    if (auto rt = std::move(runtime_)) co_await rt->release();
    if (manager_) co_await manager_->shutdown();
    manager_.reset();
    actions_.close();
  }

  // Called once a tick, so an upgrade's progress is repeated at the tick's pace even when it has
  // not moved. Devices without progress are passed over.
  void emit_pending_progress() {
    if (!manager_) return;
    for (const auto& d : manager_->devices())
      if (d.progress) manager_->emit_progress(d.uuid);
  }

  // Reads the directory afresh and hands the result to the manager if there is one. On failure the
  // manager keeps its present catalogue; without a manager only the count is reported, and
  // finish_connect() loads its own.
  asio::awaitable<void> rescan_firmware() {
    const std::string dir = dir_text();
    auto loaded = firmware::FirmwareLoader::create(dir);
    if (!loaded) {
      log(tr("worker.firmware_dir_invalid", {{"err", outermost(loaded.error())}}));
      co_return;
    }
    // Taken before the loader is moved into the shared catalogue below.
    const auto count = loaded->firmwares.size();
    if (manager_) manager_->set_firmware_loader(std::make_shared<const firmware::FirmwareLoader>(std::move(*loaded)));
    events_.push(Event::FirmwareStatus{count, dir});
    log(tr("msg.firmware_scan", {{"count", std::to_string(count)}}));
  }

  // The part of connecting that both links share: load the firmware, create the manager, announce
  // the connection, then discover devices. Connected goes out before discovery, so the interface
  // need not wait for the search to learn of the link.
  asio::awaitable<void> finish_connect(std::string interface, client::RuntimeHandle rt) {
    firmware::FirmwareLoaderHandle catalogue;
    if (auto loaded = firmware::FirmwareLoader::create(dir_text())) {
      catalogue = std::make_shared<const firmware::FirmwareLoader>(std::move(*loaded));
    } else {
      log(tr("worker.firmware_dir_fail", {{"err", outermost(loaded.error())}}));
      // An empty catalogue stands in, so an unreadable directory does not prevent connecting and
      // finding devices.
      catalogue = std::make_shared<const firmware::FirmwareLoader>();
    }
    const auto count = catalogue->firmwares.size();
    manager_ = co_await IAPDeviceManager::create(rt, catalogue, events_, options_.timing, stop_);
    runtime_ = std::move(rt);
    events_.push(Event::Connected{std::move(interface)});
    events_.push(Event::FirmwareStatus{count, dir_text()});
    // Awaited by the main loop itself: actions sent meanwhile stay queued and ticks are late until
    // discovery returns.
    auto devices = co_await manager_->start_discovery(options_.discovery_window);
    log(tr("worker.devices_found", {{"count", std::to_string(devices.size())}}));
    // Sends a snapshot of each device found, after the count has been logged.
    for (const auto& d : devices) events_.push(Event::DeviceUpdated{d.snapshot()});
  }

  /// Drops the connection; upgrades it cuts off end as failed with `cause`.
  asio::awaitable<void> disconnect(const std::string& cause) {
    // Must come before the manager is dropped and the bus released, so that running upgrades end
    // with `cause` and not with whatever error the closing bus would give them.
    if (manager_) (void)manager_->cut_upgrades(cause);
    manager_.reset();
    if (auto rt = std::move(runtime_)) co_await rt->release();
    // Sent even when nothing was connected, so a Disconnect is answered in either case.
    events_.push(Event::Disconnected{});
  }

  asio::awaitable<void> connect(const Action::Connect& a) {
    // The old connection goes before the new bus is opened. If that opening fails, the worker is
    // left unconnected and does not return to the former interface.
    if (manager_) co_await disconnect(tr("maint.err.update_disconnected"));
    log(tr("worker.opening", {{"iface", a.interface}}));
    // The bit rate is the interface's own; `a.baudrate` is not applied.
    auto ex = co_await asio::this_coro::executor;
    // An opener given in the options replaces SocketCAN, which lets a caller supply a bus of its
    // own.
    auto bus = options_.open_bus ? options_.open_bus(ex, a.interface) : open_socketcan(ex, a.interface);
    if (!bus) {
      const std::string err = bus.error().to_string();
      events_.push(Event::Error{tr("maint.err.open_failed", {{"interface", a.interface}, {"reason", err}})});
      log(tr("worker.open_fail", {{"iface", a.interface}, {"err", err}}));
      co_return;
    }
    auto rt = std::make_shared<runtime::AsyncDriverRuntime>(ex, transport::Transport::socketcan(std::move(*bus)));
    co_await finish_connect(a.interface, std::move(rt));
  }

  // Wraps the concrete driver in the base type, so that both arms of the choice in connect() have
  // the same type.
  static std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> open_socketcan(
      asio::any_io_executor ex, const std::string& interface) {
    auto d = can_driver::socketcan::SocketcanDriver::open(ex, interface);
    if (!d) return std::unexpected(d.error());
    return std::unique_ptr<can_driver::CanDriver>(std::move(*d));
  }

  asio::awaitable<void> fetch_remote() {
    // One download at a time: a request made during another is logged and dropped, not queued.
    if (fetch_busy_->load()) {
      log(tr("firmware.fetch_busy"));
      co_return;
    }
    std::string url(firmware::detail::trim(orv_common::config::load_firmware_url()));
    if (url.empty()) {
      log(tr("firmware.not_configured"));
      co_return;
    }
    // Raised here and not in the task, so a second request handled before the task first runs is
    // refused too.
    fetch_busy_->exchange(true);
    log(tr("msg.fetch_start"));
    // Detached, so the loop continues at once. The task is static and receives copies and shared
    // flags, not `this`, and so does not depend on the Worker's lifetime.
    asio::co_spawn(co_await asio::this_coro::executor,
                   fetch_task(std::move(url), firmware_dir_, events_, fetch_busy_, rescan_requested_,
                              pool_.get_executor(), options_.fetch),
                   asio::detached);
  }

  /// Downloads on the blocking pool; the worker's loop goes on meanwhile.
  static asio::awaitable<void> fetch_task(std::string url, fs::path dir, EventSink events,
                                          std::shared_ptr<std::atomic<bool>> busy,
                                          std::shared_ptr<std::atomic<bool>> rescan,
                                          asio::thread_pool::executor_type pool, remote::FetchOptions options) {
    // Stays empty if the job throws, which keeps three outcomes apart: an exception, an error
    // result and a report.
    std::optional<Result<remote::FetchReport>> result;
    std::string crashed;
    // Init-captures under new names: g++ 12 corrupts the frame of a coroutine destroyed before it
    // starts when a lambda in it captures one of its parameters by plain name.
    auto job = [u = url, d = dir, o = options]() -> asio::awaitable<Result<remote::FetchReport>> {
      co_return remote::fetch_and_update(u, d, o);
    };
    try {
      // The blocking call occupies the pool's thread while this coroutine is suspended; it then
      // resumes on the worker's own executor, so the code below does not run on the pool.
      result = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    } catch (const std::exception& e) {
      crashed = e.what();
    }
    auto log = [&](std::string text) { events.push(Event::Log{std::move(text)}); };
    if (!result) {
      log(tr("msg.fetch_fail", {{"err", crashed}}));
    } else if (!*result) {
      log(tr("msg.fetch_fail", {{"err", outermost(result->error())}}));
    } else {
      // A report may mix outcomes: items that failed get a line each and are counted, but do not
      // turn the whole fetch into a failure.
      const auto& report = **result;
      for (const auto& [product, version] : report.downloaded)
        log(tr("firmware.fetch_ok_item", {{"product", product_text(product)}, {"version", version}}));
      for (const auto& [product, version] : report.skipped)
        log(tr("firmware.fetch_skip_item", {{"product", product_text(product)}, {"version", version}}));
      for (const auto& [address, message] : report.failed) log(tr("msg.fetch_item_fail", {{"err", message}}));
      log(tr("firmware.fetch_done", {{"n", std::to_string(report.downloaded.size())},
                                     {"m", std::to_string(report.skipped.size())},
                                     {"k", std::to_string(report.failed.size())}}));
      // Only asks for the scan, since this task has no access to the manager; run() does it on its
      // next tick. Set even if nothing was downloaded.
      rescan->store(true);
    }
    // Reached after a report, an error or a caught exception alike; if it stayed set, later fetch
    // requests would be refused.
    busy->store(false);
  }

  // Why a device action failed: a request that met the lost bus (or timed out on it) says the bus
  // went, not only that its answer never came.
  std::string failure_text(const orv_common::Error& error) const {
    // The lost bus takes precedence: a timeout on a dead bus is reported as the loss with its
    // reason, the same timeout on a live bus as itself.
    if (auto reason = runtime_ ? runtime_->lost_reason() : std::nullopt)
      return tr("maint.err.bus_lost", {{"reason", *reason}});
    return outermost(error);
  }

  // An upgrade that cannot start is over: its result goes out like any other, so that nobody waits
  // for a finish that will never come.
  void start_failed(std::uint32_t uuid, const orv_common::Error& error) {
    // Worked out once, so the log line and the event give the same reason.
    const std::string err = failure_text(error);
    log(tr("worker.update_start_fail", {{"uuid", model::uuid_text(uuid)}, {"err", err}}));
    events_.push(Event::UpdateFinished{false, uuid, err});
  }

  // Gives each request the failure it would have had from a device. The two update actions also
  // produce a finished event through start_failed(); the others only log. A uuid action not listed
  // here, such as RemoveDevice, passes without a message.
  void refuse_unconnected(const Action& action, const std::string& uuid_s) {
    const std::string err = tr("msg.not_connected");
    if (auto* a = action.get_if<Action::Update>()) {
      start_failed(a->uuid, orv_common::Error(err));
    } else if (auto* a = action.get_if<Action::UpdateFile>()) {
      start_failed(a->uuid, orv_common::Error(err));
    } else if (auto* a = action.get_if<Action::WriteSetting>()) {
      log(tr("msg.setting_written_fail", {{"name", setting_name(a->index)}, {"uuid", uuid_s}, {"err", err}}));
    } else if (action.is<Action::SaveSettings>()) {
      log(tr("msg.settings_saved_fail", {{"uuid", uuid_s}, {"err", err}}));
    } else if (action.is<Action::FlashLed>()) {
      log(tr("msg.flash_led_fail", {{"uuid", uuid_s}, {"err", err}}));
    } else if (action.is<Action::Jump>()) {
      log(tr("msg.jump_fail", {{"uuid", uuid_s}, {"err", err}}));
    }
  }

  static std::optional<std::uint32_t> uuid_of(const Action& action) {
    return std::visit(
        [](const auto& a) -> std::optional<std::uint32_t> {
          // Decided at compile time by whether the action type has a `uuid` member, so a new
          // action with that member comes under the connection check in handle_action() without a
          // change here.
          if constexpr (requires { a.uuid; })
            return a.uuid;
          else
            return std::nullopt;
        },
        action.kind);
  }

  asio::awaitable<void> handle_action(Action action) {
    const auto uuid = uuid_of(action);
    const std::string uuid_s = uuid ? model::uuid_text(*uuid) : std::string();
    // The branches below rely on this check: those for actions with a uuid use `manager_` without
    // testing it again. An action for the manager that carries no uuid must test it itself, as
    // Refresh does.
    if (uuid && !manager_) {
      // No bus (never opened, or lost): the action fails as it would on the device, so that whoever
      // waits for its result is told.
      refuse_unconnected(action, uuid_s);
      co_return;
    }

    if (auto* a = action.get_if<Action::Connect>()) {
      co_await connect(*a);
    } else if (action.is<Action::Disconnect>()) {
      co_await disconnect(tr("maint.err.update_disconnected"));
    } else if (action.is<Action::RescanFirmware>()) {
      co_await rescan_firmware();
    } else if (action.is<Action::FetchRemote>()) {
      co_await fetch_remote();
    } else if (auto* a = action.get_if<Action::Update>()) {
      log(tr("msg.start_update", {{"uuid", uuid_s}}));
      // Only a failure to start is handled here; once started, the upgrade is the manager's
      // concern.
      if (auto r = co_await manager_->start_update(a->uuid); !r) start_failed(a->uuid, r.error());
    } else if (auto* a = action.get_if<Action::UpdateFile>()) {
      log(tr("msg.start_update", {{"uuid", uuid_s}}));
      if (auto r = co_await manager_->start_update_file(a->uuid, a->path); !r) start_failed(a->uuid, r.error());
    } else if (auto* a = action.get_if<Action::WriteSetting>()) {
      const auto name = setting_name(a->index);
      if (auto r = co_await manager_->write_device_setting(a->uuid, a->index, a->value))
        log(tr("msg.setting_written_ok", {{"name", name}, {"value", std::to_string(a->value)}, {"uuid", uuid_s}}));
      else
        log(tr("msg.setting_written_fail", {{"name", name}, {"uuid", uuid_s}, {"err", failure_text(r.error())}}));
    } else if (auto* a = action.get_if<Action::SaveSettings>()) {
      if (auto r = co_await manager_->save_settings(a->uuid))
        log(tr("msg.settings_saved_ok", {{"uuid", uuid_s}}));
      else
        log(tr("msg.settings_saved_fail", {{"uuid", uuid_s}, {"err", failure_text(r.error())}}));
    } else if (auto* a = action.get_if<Action::FlashLed>()) {
      if (auto r = co_await manager_->flash_led(a->uuid))
        log(tr("msg.flash_led_ok", {{"uuid", uuid_s}}));
      else
        log(tr("msg.flash_led_fail", {{"uuid", uuid_s}, {"err", failure_text(r.error())}}));
    } else if (auto* a = action.get_if<Action::Jump>()) {
      if (auto r = co_await manager_->jump_to_app(a->uuid))
        log(tr("msg.jump_ok", {{"uuid", uuid_s}}));
      else
        log(tr("msg.jump_fail", {{"uuid", uuid_s}, {"err", failure_text(r.error())}}));
    } else if (action.is<Action::Refresh>()) {
      if (!manager_) {
        log(tr("msg.not_connected"));
        co_return;
      }
      log(tr("msg.refresh_start"));
      // Gives the number of devices online and a list of those removed; the event carries only the
      // size of that list.
      auto [online, removed] = co_await manager_->refresh_devices();
      events_.push(Event::RefreshDone{online, removed.size()});
      firmware::detail::logger(kTarget)->info(
          tr("maint.log.refresh_done", {{"online", std::to_string(online)}, {"removed", std::to_string(removed.size())}}));
    } else if (auto* a = action.get_if<Action::RemoveDevice>()) {
      manager_->remove_device(a->uuid);
      events_.push(Event::DeviceRemoved{a->uuid, "manual"});
      log(tr("msg.device_removed", {{"uuid", uuid_s}}));
    } else if (action.is<Action::Shutdown>()) {
      // Only marks the end: run() leaves its loop after this action, without handling actions
      // queued behind it, and does the clean-up there.
      shutdown_ = true;
    }
  }

  fs::path firmware_dir_;
  async::Receiver<Action> actions_;
  EventSink events_;
  Options options_;
  asio::thread_pool& pool_;
  // These two flags are shared pointers because a fetch task holds them as well as the worker.
  std::shared_ptr<std::atomic<bool>> fetch_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rescan_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<canopen_gateway_sdk::SerialClient> gateway_;  // handed in at spawn; taken at start-up
  // Null while unconnected. Set after `manager_` on connecting, and emptied by moving it out
  // before its release is awaited.
  client::RuntimeHandle runtime_;
  // Doubles as the test for being connected: device actions are refused while it is null.
  std::unique_ptr<IAPDeviceManager> manager_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  // Belongs to the worker's thread alone, unlike `stop_`, which the interface's thread raises.
  bool shutdown_ = false;
};

// ---- the handle ----------------------------------------------------------------------------------

WorkerHandle::WorkerHandle(std::unique_ptr<Channel> actions, EventSink events,
                           std::shared_ptr<std::atomic<bool>> finished)
    : actions_(std::move(actions)), events_(std::move(events)), finished_(std::move(finished)) {}
// Leaves the source's channel null, so destroying the moved-from handle sends no Shutdown to the
// worker that now belongs to another.
WorkerHandle::WorkerHandle(WorkerHandle&&) noexcept = default;
WorkerHandle& WorkerHandle::operator=(WorkerHandle&& o) noexcept {
  if (this != &o) {
    // The worker this handle had is told to stop before its channel is replaced; otherwise the
    // assignment would drop it without a Shutdown action.
    if (actions_) actions_->send(Action::Shutdown{});
    actions_ = std::move(o.actions_);
    events_ = std::move(o.events_);
    finished_ = std::move(o.finished_);
  }
  return *this;
}
// Asks the worker to stop but does not wait, because the thread is detached; `finished_` shows
// when it has ended.
WorkerHandle::~WorkerHandle() {
  if (actions_) actions_->send(Action::Shutdown{});
}

void WorkerHandle::send(Action action) const {
  // A moved-from handle has no channel, and sending through it does nothing.
  if (actions_) actions_->send(std::move(action));
}

std::vector<Event> WorkerHandle::drain_events() const { return events_.drain(); }

Result<WorkerHandle> WorkerHandle::spawn_with_firmware_dir(fs::path firmware_dir) {
  return spawn_inner(std::move(firmware_dir), std::nullopt, Options{});
}

// The shorter overloads fill in defaults and pass on, so that the thread is started in one place,
// the four-argument version.
Result<WorkerHandle> WorkerHandle::spawn_inner(fs::path firmware_dir, std::optional<ConnectRequest> connect) {
  return spawn_inner(std::move(firmware_dir), std::move(connect), Options{});
}

Result<WorkerHandle> WorkerHandle::spawn_inner(fs::path firmware_dir, std::optional<ConnectRequest> connect,
                                               Options options) {
  return spawn_inner(std::move(firmware_dir), std::nullopt, std::move(connect), std::move(options));
}

// Starts with a gateway client and no Connect request; the worker probes and connects it during
// init().
Result<WorkerHandle> WorkerHandle::spawn_with_link(fs::path firmware_dir, canopen_gateway_sdk::SerialClient gateway) {
  return spawn_inner(std::move(firmware_dir), std::move(gateway), std::nullopt, Options{});
}

// Starts the thread, then queues the first actions. If the thread cannot be created, the error is
// returned and no handle exists.
Result<WorkerHandle> WorkerHandle::spawn_inner(fs::path firmware_dir,
                                               std::optional<canopen_gateway_sdk::SerialClient> gateway,
                                               std::optional<ConnectRequest> connect, Options options) {
  const std::string url(firmware::detail::trim(orv_common::config::load_firmware_url()));
  // A configured URL that differs from the default is fetched at start. The default itself is
  // fetched only if the options ask for it, and an empty URL not at all.
  const bool fetch_at_start =
      !url.empty() && (options.fetch_default_catalogue || url != orv_common::config::default_firmware_url());
  auto [tx, rx] = async::unbounded_channel<Action>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Built in place: a temporary Channel's destructor would raise the stop flag at once.
  std::unique_ptr<Channel> channel(new Channel{std::move(tx), std::make_shared<Gate>(), stop});
  EventSink events;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The lambda holds its own share of the gate, because the Channel may be destroyed while the
    // thread still runs. It is mutable so that the captures can be moved out.
    std::thread([dir = std::move(firmware_dir), rx = std::move(rx), events, finished, options = std::move(options),
                 gateway = std::move(gateway), gate = channel->gate, stop = std::move(stop)]() mutable {
      pthread_setname_np(pthread_self(), "maintain-worker");
      {
        // Everything the thread was handed goes before `finished` is raised: a caller that exits
        // once it sees the flag must not find this thread still destroying a test's bus opener.
        auto own_events = std::move(events);
        auto own_options = std::move(options);
        auto own_gateway = std::move(gateway);
        auto own_gate = std::move(gate);
        // Declared outside the inner block, so the worker and the pool are destroyed first and the
        // gate is closed while the io_context still exists.
        asio::io_context io(1);
        {
          asio::thread_pool pool(1);
          Worker worker(std::move(dir), std::move(rx), own_events, std::move(own_options), pool,
                        std::move(own_gateway), std::move(stop));
          // Tasks still waiting when the main task ends (a detached upgrade, say) are dropped
          // with the runtime.
          asio::co_spawn(io, worker.main(), [&io](std::exception_ptr) { io.stop(); });
          io.run();
          pool.join();  // a download in progress runs to its end
        }
        // Waits for a send in progress to finish; a later one finds the gate closed and does not
        // touch the io_context.
        std::lock_guard l(own_gate->m);
        own_gate->open = false;
      }
      // Comes after the block above has ended, when the objects moved into it are already
      // destroyed.
      finished->store(true);
    }).detach();
  } catch (const std::system_error&) {
    return orv_common::fail(tr("maint.err.spawn_worker"));
  }
  // Queued before the caller receives the handle, so the worker takes the connect, and then the
  // fetch, ahead of whatever the caller sends.
  if (connect) channel->send(Action::Connect{connect->interface, connect->baudrate});
  if (fetch_at_start) channel->send(Action::FetchRemote{});
  return WorkerHandle(std::move(channel), std::move(events), std::move(finished));
}

}  // namespace orv_maintain::worker
