/*
 * Keeps the state of the drive-maintenance page in step with a background worker that holds the
 * gateway client. open_tunnel spawns the worker, update turns the user's messages into Actions for
 * it, and poll_events drains its Events and folds them into the rows, the log and the results.
 * start_update notes what is about to be written, and the matching UpdateFinished event takes that
 * note out for the application's log. A closed worker may still be ending, so close_tunnel keeps
 * its finished flag, and the next open_tunnel or the destructor waits on it.
 */
#include "maint/maint_page.hpp"
#include "maint/write_cut.hpp"

#include <canopen_gateway_sdk/client.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/worker.hpp"
#include "orv_update/stage.hpp"

namespace maint {

namespace {

using orv_maintain::model::Action;
using orv_maintain::model::Event;
using orv_maintain::model::uuid_text;
namespace setting = orv_maintain::model::setting;

// Puts a WorkerHandle behind the Worker interface the page uses. It owns the handle, so destroying
// it gives the handle up too.
class LinkWorker final : public Worker {
 public:
  explicit LinkWorker(orv_maintain::worker::WorkerHandle h) : h_(std::move(h)) {}
  void send(Action action) override { h_.send(std::move(action)); }
  std::vector<Event> drain_events() override { return h_.drain_events(); }
  std::shared_ptr<const std::atomic<bool>> finished_flag() const override { return h_.finished_flag(); }

 private:
  orv_maintain::worker::WorkerHandle h_;
};

}  // namespace

std::unique_ptr<Worker> handle_worker(orv_maintain::worker::WorkerHandle handle) {
  return std::make_unique<LinkWorker>(std::move(handle));
}

std::expected<std::unique_ptr<Worker>, std::string> spawn_link_worker(const std::filesystem::path& firmware_dir,
                                                                      canopen_gateway_sdk::SerialClient gateway) {
  auto h = orv_maintain::worker::WorkerHandle::spawn_with_link(firmware_dir, std::move(gateway));
  // The error becomes plain text here, because open_tunnel writes it to the log as it is.
  if (!h) return std::unexpected(h.error().to_string());
  return handle_worker(std::move(*h));
}

std::string stamped_line(std::chrono::system_clock::time_point at, std::string_view text) {
  // A time before the epoch is raised to 0, as the remainders below would otherwise be negative.
  const auto s = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  // Second 90061 gives 01:01:01, since whole days fall away. No time zone is applied here, so any
  // offset must already be in the time passed in.
  return fmt::format("{:02}:{:02}:{:02}  {}", s / 3600 % 24, s / 60 % 60, s % 60, text);
}

// updatable leaves devices in these states out, and cut_writes takes them as being written.
bool is_busy(const DeviceStatus& status) {
  return status.is<DeviceStatus::Updating>() || status.is<DeviceStatus::Verifying>() ||
         status.is<DeviceStatus::Upgrading>();
}

MaintPage::MaintPage() : spawn(spawn_link_worker) {}

MaintPage MaintPage::create() {
  MaintPage p;
  p.log.push_back(tr("log.ready"));
  return p;
}

namespace {

// Blocks the calling thread, looking every 2 ms, until the flag is set or kPreviousWorkerWait has
// passed. It does not tell the caller which of the two happened; a null flag returns at once.
void wait_for_end(const std::shared_ptr<const std::atomic<bool>>& finished) {
  if (!finished) return;
  const auto until = std::chrono::steady_clock::now() + kPreviousWorkerWait;
  while (!finished->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

MaintPage::~MaintPage() {
  if (worker) {
    // The flag has to be fetched before the reset, since the worker object is gone afterwards; it
    // is shared, so it can still be read.
    auto finished = worker->finished_flag();
    worker.reset();
    wait_for_end(finished);
  }
  // Covers a worker that close_tunnel let go and that no open_tunnel has waited for since.
  wait_for_end(previous_finished);
}

void MaintPage::open_tunnel(canopen_gateway_sdk::SerialClient client) {
  // Must come before the wait below: it moves a running worker's flag into previous_finished.
  close_tunnel();
  tunnel_supported.reset();
  notice.reset();
  push_log(tr("maint.tunnel_connecting"));
  // The old worker's last act is an empty filter set; it must not land after the new worker's.
  wait_for_end(previous_finished);
  previous_finished.reset();
  const auto dir = firmware_dir ? firmware_dir() : orv_maintain::firmware::default_firmware_dir();
  // start_update looks for packages in this directory, so it has to be the one the worker was
  // given.
  worker_dir = dir;
  // On failure the worker stays empty and later actions are dropped. On success the page is still
  // not ready: tunnel_ready waits for the Connected event.
  if (auto w = spawn(dir, std::move(client)))
    worker = std::move(*w);
  else
    push_log(w.error());
}

// Does not wait for the worker to end, and without a worker only clears the state. Events not yet
// drained are no longer folded. cut_writes must run before this, as it finds interrupted writes
// through the rows cleared here.
void MaintPage::close_tunnel() {
  if (worker) {
    previous_finished = worker->finished_flag();
    worker.reset();
    push_log(tr("maint.tunnel_closed"));
  }
  tunnel_ready = false;
  tunnel_supported.reset();
  notice.reset();
  rows.clear();
  selected.reset();
  hovered.reset();
  jumped.clear();
}

void MaintPage::send(Action action) const {
  if (worker) worker->send(std::move(action));
}

std::vector<std::uint32_t> MaintPage::updatable() const {
  std::vector<std::uint32_t> out;
  // A device told to jump is left out until an event clears its mark, even if its row still shows
  // a package.
  for (const auto& r : rows)
    if (r.available_firmware && !is_busy(r.status) && !jumped.contains(r.uuid)) out.push_back(r.uuid);
  return out;
}

// The pointer leads into rows, so it holds only until the rows next change: adding a row can move
// the storage, and sorting moves the entries.
const DeviceUi* MaintPage::row(std::uint32_t uuid) const {
  for (const auto& r : rows)
    if (r.uuid == uuid) return &r;
  return nullptr;
}

void MaintPage::update(const MaintMessage& m) {
  using K = MaintMessage::Kind;
  switch (m.kind) {
    case K::Update:
      push_log(tr("maint.no_power_off"));
      start_update(m.uuid);
      break;
    case K::Refresh: send(Action::Refresh{}); break;
    case K::SetNodeId:
      // A value outside 1 to 127 is dropped without a log line.
      if (m.value >= 1 && m.value <= 127) send(Action::WriteSetting{m.uuid, setting::kCanId, m.value});
      break;
    case K::SetBaudrate: send(Action::WriteSetting{m.uuid, setting::kCanBaudrate, m.value}); break;
    case K::SetProtocol: send(Action::WriteSetting{m.uuid, setting::kControlProtocol, m.arg}); break;
    case K::Save: send(Action::SaveSettings{m.uuid}); break;
    case K::Jump:
      // Marked at once rather than on the worker's answer, so an UpdateAll that follows directly
      // already skips the device.
      jumped.insert(m.uuid);
      send(Action::Jump{m.uuid});
      break;
    case K::FlashLed: send(Action::FlashLed{m.uuid}); break;
    case K::Select: selected = m.uuid; break;
    case K::Hover:
      // Leaving clears the hover only if it is still on this device. When the pointer goes from A
      // to B and "B on" arrives before "A off", B stays hovered.
      if (m.arg != 0)
        hovered = m.uuid;
      else if (hovered == m.uuid)
        hovered.reset();
      break;
    case K::UpdateAll: {
      const auto uuids = updatable();
      if (uuids.empty()) {
        push_log(tr("maint.update_all_none"));
        break;
      }
      push_log(tr("maint.update_all_start", {{"count", std::to_string(uuids.size())}}));
      // Logged once for the whole batch, which is why start_update leaves this line to its
      // callers.
      push_log(tr("maint.no_power_off"));
      for (const auto u : uuids) start_update(u);
      break;
    }
    case K::FetchRemote: send(Action::FetchRemote{}); break;
  }
}

// The record is only for the log. Whatever cannot be found stays empty and is later shown as "?",
// and the update is sent all the same.
void MaintPage::start_update(std::uint32_t uuid) {
  if (!worker) return;
  WriteRecord record;
  if (const auto* r = row(uuid)) {
    record.from = r->version_text;
    if (r->available_firmware) {
      record.to = r->available_firmware->version;
      // The worker writes the newest package of the device's product: that one's bytes are named.
      if (auto loaded = orv_maintain::firmware::FirmwareLoader::create(worker_dir)) {
        for (const auto& f : loaded->firmwares) {
          // Product and version must both match, as packages of different products can carry the
          // same version number.
          if (f.info.product != r->product_id || f.info.version != record.to) continue;
          std::ifstream in(f.path, std::ios::binary);
          const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          record.package = f.path.filename().string();
          record.sha256 = orv_update::stage::sha256_hex(bytes);
          break;
        }
      }
    }
  }
  // Starting the same device again replaces its earlier record.
  writes[uuid] = std::move(record);
  send(Action::Update{uuid});
}

void MaintPage::push_log(std::string_view text) { log.push_back(stamped_line(wall_clock(), text)); }

void MaintPage::upsert_row(const DeviceSnapshot& snapshot) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const DeviceUi& r) { return r.uuid == snapshot.uuid; });
  if (it != rows.end())
    it->update_from(snapshot);
  else
    rows.push_back(DeviceUi::from_snapshot(snapshot));
  // Ordering by UUID keeps the list steady whatever order the devices are reported in.
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceUi& a, const DeviceUi& b) { return a.uuid < b.uuid; });
}

void MaintPage::poll_events() {
  if (!worker) return;
  for (auto& e : worker->drain_events()) fold(e);
  // Trims once per batch and keeps the newest lines, so the log can run past the limit between two
  // polls.
  if (log.size() > kMaxLogLines) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
}

void MaintPage::fold(Event& event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::Connected>) {
          tunnel_ready = true;
          // tunnel_supported has three states: empty while the answer is open, true from here,
          // false after a Notice.
          tunnel_supported = true;
          notice.reset();
          push_log(tr("maint.tunnel_ready"));
        } else if constexpr (std::is_same_v<E, Event::Disconnected>) {
          // The worker stays, so a later Connected event can make the page ready again.
          tunnel_ready = false;
          rows.clear();
          selected.reset();
          hovered.reset();
          jumped.clear();
          push_log(tr("msg.disconnected"));
        } else if constexpr (std::is_same_v<E, Event::Error> || std::is_same_v<E, Event::Log>) {
          push_log(e.text);
        } else if constexpr (std::is_same_v<E, Event::Notice>) {
          tunnel_ready = false;
          tunnel_supported = false;
          notice = e.text;
          push_log(tr("maint.unsupported"));
        } else if constexpr (std::is_same_v<E, Event::DeviceAdded>) {
          jumped.erase(e.device.uuid);
          upsert_row(e.device);
        } else if constexpr (std::is_same_v<E, Event::DeviceUpdated>) {
          // A completed upgrade restarts the device into its application: it stays "jumped".
          const bool completed =
              e.device.progress && e.device.progress->state == orv_maintain::client::state::Completed;
          if (!completed) jumped.erase(e.device.uuid);
          upsert_row(e.device);
        } else if constexpr (std::is_same_v<E, Event::DeviceRemoved>) {
          std::erase_if(rows, [&](const DeviceUi& r) { return r.uuid == e.uuid; });
          jumped.erase(e.uuid);
          // The selection and the hover must not go on naming a device that has no row.
          if (selected == e.uuid) selected.reset();
          if (hovered == e.uuid) hovered.reset();
          push_log(tr(e.reason == "offline" ? "msg.device_offline" : "msg.device_removed", {{"uuid", uuid_text(e.uuid)}}));
        } else if constexpr (std::is_same_v<E, Event::DeviceProgress>) {
          auto it = std::find_if(rows.begin(), rows.end(), [&](const DeviceUi& r) { return r.uuid == e.device.uuid; });
          // Unlike DeviceUpdated, progress never adds a row, so a late report cannot bring a
          // removed device back.
          if (it == rows.end()) return;
          it->update_from(e.device);
          std::stable_sort(rows.begin(), rows.end(), [](const DeviceUi& a, const DeviceUi& b) { return a.uuid < b.uuid; });
        } else if constexpr (std::is_same_v<E, Event::UpdateFinished>) {
          update_results.push_back(e.ok ? tr("msg.update_ok", {{"uuid", uuid_text(e.uuid)}})
                                        : tr("msg.update_fail", {{"uuid", uuid_text(e.uuid)}, {"err", e.error.value_or("")}}));
          push_log(update_results.back());
          // extract takes the record out of the map, so it serves one result only. A result
          // without a record gets an empty one.
          const auto w = writes.extract(e.uuid);
          const WriteRecord record = w.empty() ? WriteRecord{} : w.mapped();
          const auto unknown = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
          // "1.2" becomes "v1.2", and an empty version becomes "?".
          const auto version = [](const std::string& v) { return v.empty() ? std::string("?") : "v" + v; };
          const std::string u = uuid_text(e.uuid), from = version(record.from), to = version(record.to),
                            package = unknown(record.package), sha = unknown(record.sha256);
          app_log_lines.push_back(
              e.ok ? tr("maint.log.write_ok", {{"uuid", u}, {"from", from}, {"to", to}, {"package", package}, {"sha", sha}})
                   : tr("maint.log.write_failed", {{"uuid", u}, {"from", from}, {"to", to}, {"package", package},
                                                   {"sha", sha}, {"err", e.error.value_or("")}}));
        } else if constexpr (std::is_same_v<E, Event::RefreshDone>) {
          push_log(tr("msg.refresh_done", {{"online", std::to_string(e.online)}, {"removed", std::to_string(e.removed)}}));
        } else {
          // An event type added to the variant without a branch of its own fails to compile here.
          // FirmwareStatus itself changes nothing on the page.
          static_assert(std::is_same_v<E, Event::FirmwareStatus>);
        }
      },
      event.kind);
}

// Reports each write in progress as cut, with the cause, and returns the UUIDs with their texts.
// It neither stops the worker nor changes a row's status, so a second call would report the same
// devices again.
std::vector<std::pair<std::uint32_t, std::string>> cut_writes(MaintPage& page, std::string_view cause) {
  std::vector<std::pair<std::uint32_t, std::string>> cut;
  for (const auto& r : page.rows) {
    if (!is_busy(r.status)) continue;
    page.writes.erase(r.uuid);  // its cut is logged by the caller
    page.update_results.push_back(tr("msg.update_cut", {{"uuid", uuid_text(r.uuid)}, {"cause", std::string(cause)}}));
    page.push_log(page.update_results.back());
    cut.emplace_back(r.uuid, page.update_results.back());
  }
  return cut;
}

}  // namespace maint
