#pragma once
// The drive-maintenance page held by App: the device rows and page log that the maintenance worker's
// events build, the selection and hover, and the worker itself, which runs over the gateway's IAP
// tunnel while the Maint tab is shown and the link is connected. GUI thread only; no Qt.
//
//   page.open_tunnel(client);          // worker started, "Establishing gateway IAP tunnel…"
//   page.update(MaintMessage::update(uuid));
//   page.poll_events();                // every Tick: events folded into rows and log
//   page.close_tunnel();               // worker dropped (it shuts down on its own thread)

#include <atomic>
#include <expected>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "maint/maint_message.hpp"
#include "orv_maintain/model.hpp"
#include "orv_maintain/model/actions.hpp"

namespace canopen_gateway_sdk {
class SerialClient;
}
namespace orv_maintain::worker {
class WorkerHandle;
}

namespace maint {

using orv_maintain::model::DeviceSnapshot;
using orv_maintain::model::DeviceStatus;
using orv_maintain::model::DeviceUi;

/// What the page needs of a maintenance worker; the program's is the library's WorkerHandle,
/// tests hand in fakes. Dropping it lets the worker go (it shuts down on its own thread).
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void send(orv_maintain::model::Action action) = 0;
  /// Every event queued since the last call, oldest first.
  virtual std::vector<orv_maintain::model::Event> drain_events() = 0;
  /// True once the worker's thread has ended; outlives the worker.
  virtual std::shared_ptr<const std::atomic<bool>> finished_flag() const = 0;
};

/// Starts a worker on the firmware folder and the gateway client; an error text when no thread starts.
using SpawnWorker = std::function<std::expected<std::unique_ptr<Worker>, std::string>(
    const std::filesystem::path& firmware_dir, canopen_gateway_sdk::SerialClient gateway)>;
/// The library's worker behind the page's interface.
std::unique_ptr<Worker> handle_worker(orv_maintain::worker::WorkerHandle handle);
/// orv_maintain::worker::WorkerHandle::spawn_with_link.
std::expected<std::unique_ptr<Worker>, std::string> spawn_link_worker(const std::filesystem::path& firmware_dir,
                                                                      canopen_gateway_sdk::SerialClient gateway);

/// The page log keeps this many lines after a poll.
inline constexpr std::size_t kMaxLogLines = 300;
/// How long a new worker waits for the previous one's thread to end.
inline constexpr std::chrono::milliseconds kPreviousWorkerWait{1000};

/// "{:02}:{:02}:{:02}  {}": the UTC time of day of `at` (the epoch for earlier times), then the text.
std::string stamped_line(std::chrono::system_clock::time_point at, std::string_view text);

/// A row is busy while its device is being written, verified or upgraded.
bool is_busy(const DeviceStatus& status);

/// The page. Move-only (it holds the worker).
struct MaintPage {
  std::vector<DeviceUi> rows;                ///< one per UUID, UUID ascending
  std::vector<std::string> log;              ///< oldest first
  /// How each finished firmware write ended (the log's line), oldest first: the close question
  /// names them.
  std::vector<std::string> update_results;
  /// Lines for the application log: every firmware result, with the device, its versions and the
  /// package's SHA-256. The application takes them on its tick.
  std::vector<std::string> app_log_lines;
  /// What each write asked for is: taken when it is sent, told when it ends.
  struct WriteRecord {
    std::string from;     ///< the device's version before
    std::string to;       ///< the package's version
    std::string package;  ///< its file name, empty when not found in the folder
    std::string sha256;   ///< of the package file, empty when not found
  };
  std::map<std::uint32_t, WriteRecord> writes;
  std::filesystem::path worker_dir;          ///< the firmware folder the worker reads
  std::optional<std::string> notice;         ///< the last Event::Notice text (no IAP tunnel)
  std::optional<std::uint32_t> selected;     ///< set only by Select
  std::optional<std::uint32_t> hovered;
  std::set<std::uint32_t> jumped;            ///< told to jump, not seen in the bootloader since
  std::unique_ptr<Worker> worker;            ///< present exactly while the tunnel is open
  bool tunnel_ready = false;                 ///< the worker is connected through the tunnel
  std::optional<bool> tunnel_supported;      ///< none: not known yet

  // Seams: how workers start, the firmware folder, the wall clock of the log lines.
  SpawnWorker spawn;  ///< spawn_link_worker unless a test replaces it
  std::function<std::filesystem::path()> firmware_dir;  ///< empty: the shared default folder
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  /// The last dropped worker's end flag; a new worker waits for it (see open_tunnel).
  std::shared_ptr<const std::atomic<bool>> previous_finished;

  /// No rows, no worker, and the one log line "log.ready" (no time) in the current language.
  static MaintPage create();

  MaintPage();
  MaintPage(MaintPage&&) = default;
  MaintPage& operator=(MaintPage&&) = default;
  /// Drops the worker and waits, at most kPreviousWorkerWait, for its thread (and a previous one)
  /// to end: a thread still logging while the program exits would touch torn-down loggers.
  ~MaintPage();

  /// The page holds a worker (SYNC stays off meanwhile).
  bool tunnel_open() const { return worker != nullptr; }

  /// Starts a worker on `client` after releasing any previous one. The worker first waits, at most
  /// kPreviousWorkerWait, for the previous worker's thread to end: its release (an empty tunnel
  /// filter set) would otherwise reach the gateway after the new worker's filters.
  void open_tunnel(canopen_gateway_sdk::SerialClient client);
  /// Drops the worker ("maint.tunnel_closed" when there was one) and empties the table; the log stays.
  void close_tunnel();
  /// One page message: worker actions, selection, hover.
  void update(const MaintMessage& message);
  /// Folds the worker's queued events into rows and log, then trims the log to kMaxLogLines.
  void poll_events();
  /// Appends one time-stamped line.
  void push_log(std::string_view text);
  /// Inserts or refreshes the device's row; rows stay sorted by UUID.
  void upsert_row(const DeviceSnapshot& snapshot);

  /// The rows an Update All would queue: available firmware, not busy, not jumped; table order.
  std::vector<std::uint32_t> updatable() const;
  const DeviceUi* row(std::uint32_t uuid) const;

 private:
  void send(orv_maintain::model::Action action) const;
  /// Sends the update of one device and notes what it will write.
  void start_update(std::uint32_t uuid);
  void fold(orv_maintain::model::Event& event);
};

}  // namespace maint
