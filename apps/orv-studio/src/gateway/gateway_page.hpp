#pragma once
// The gateway firmware dialog's state (held by App, GUI thread only) and its jobs. The probe, the
// update and the catalogue fetch run on short-lived detached threads, the first two each with a
// single-threaded io_context of their own; the jobs talk to the page only through the shared,
// mutex-guarded event list, which the shell drains on every 50 ms tick with poll_job.
//
//   gateway::scan_local_firmware(page);            // the folder's newest gateway package
//   gateway::start_probe(page, link->client());    // versions arrive as events
//   gateway::poll_job(page);                        // on every tick
//
// Logic file: no Qt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "gateway/gateway_message.hpp"
#include "gateway/local_firmware.hpp"

namespace canopen_gateway_sdk {
class SerialClient;
}

namespace gateway {

/// What a job reports to the page.
struct GatewayJobEvent {
  struct Phase {
    std::string name;  ///< one of the update's eight phase names
    bool operator==(const Phase&) const = default;
  };
  struct Progress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;  ///< 0 while unknown
    bool operator==(const Progress&) const = default;
  };
  struct Done {
    std::uint32_t version = 0;  ///< the application running at the end
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string error;  ///< the display text of the update's error
    bool operator==(const Failed&) const = default;
  };
  struct Log {
    std::string text;  ///< finished, translated
    bool operator==(const Log&) const = default;
  };
  struct FetchDone {
    bool operator==(const FetchDone&) const = default;
  };
  struct Probed {
    std::uint32_t app_version = 0;
    std::uint32_t boot_version = 0;
    bool app_valid = false;
    std::uint64_t seq = 0;
    bool in_bootloader = false;  ///< the gateway answered in its bootloader
    bool operator==(const Probed&) const = default;
  };
  struct ProbeFailed {
    std::string error;
    std::uint64_t seq = 0;
    bool operator==(const ProbeFailed&) const = default;
  };
  std::variant<Phase, Progress, Done, Failed, Log, FetchDone, Probed, ProbeFailed> v;
  bool operator==(const GatewayJobEvent&) const = default;
};

/// The one object shared between the page and its jobs. Any thread may push; the GUI thread takes.
class JobEvents {
 public:
  void push(GatewayJobEvent e);
  /// Every event since the last take, oldest first.
  std::vector<GatewayJobEvent> take();

 private:
  std::mutex m_;
  std::vector<GatewayJobEvent> events_;
};
using JobEventsPtr = std::shared_ptr<JobEvents>;

/// A job thread's handle. Never joined: dropping the last copy detaches the thread. Copyable, so
/// that App stays a value (tests copy it); copies share the one thread.
class JobThread {
 public:
  JobThread() = default;
  explicit JobThread(std::thread t)
      : t_(new std::thread(std::move(t)), [](std::thread* p) {
          if (p->joinable()) p->detach();
          delete p;
        }) {}
  void release() { t_.reset(); }

 private:
  std::shared_ptr<std::thread> t_;
};

/// Starts an unnamed thread running `body`; the reason when no thread can be started.
using SpawnFn = std::function<std::expected<JobThread, std::string>(std::function<void()> body)>;
std::expected<JobThread, std::string> spawn_job_thread(std::function<void()> body);

/// The dialog's state. Nothing compares it (it holds thread handles and a function).
struct GatewayPage {
  std::string phase_label;   ///< translated label of the current update phase
  std::string done_text;     ///< completion text of the last successful update
  std::vector<std::string> log;  ///< oldest first, at most kMaxLogLines
  /// Lines for the application log: each update's result with the versions and the package's
  /// SHA-256. The application takes them on its tick.
  std::vector<std::string> app_log_lines;
  /// The running update's versions before and after, package file name and SHA-256 ("?" unknown).
  struct WriteRecord {
    std::string from, to, package, sha256;
  } write;
  std::string phase;         ///< raw name of the last phase event
  std::optional<LocalFirmware> local;
  std::optional<std::string> status;
  std::optional<std::uint32_t> app_version;
  std::optional<std::uint32_t> boot_version;
  bool in_bootloader = false;         ///< the last probe found the gateway in its bootloader
  JobEventsPtr events = std::make_shared<JobEvents>();
  std::optional<JobThread> update_job;
  /// Set to stop the running update at its next safe point (abort_update).
  std::shared_ptr<std::atomic<bool>> update_abort;
  std::optional<JobThread> fetch_job;
  std::optional<JobThread> probe_job;
  std::uint64_t probe_seq = 0;        ///< the newest probe; other probe results are dropped
  std::uint32_t progress_done = 0;
  std::uint32_t progress_total = 0;   ///< 0 while unknown
  std::uint32_t logged_quarter = 0;   ///< 0..4: the last quarter that got a progress line
  bool updating = false;
  /// Upgrade was pressed while a probe's request was out: shown as running, started once the probe ends.
  bool update_held = false;
  bool probing = false;
  bool fetching = false;
  bool finished = false;              ///< an update ended and the shell has not taken notice yet
  SpawnFn spawn = spawn_job_thread;   ///< tests force a failed start
};

inline constexpr std::size_t kMaxLogLines = 200;
/// The probe's info request.
inline constexpr std::chrono::milliseconds kProbeTimeout{800};

/// "v{}.{}": bits 8-15 and 0-7 of the word, in decimal (0x0103 is v1.3).
std::string version_text(std::uint32_t version);
/// The path's last component as UTF-8 (invalid bytes become U+FFFD); empty when it has none.
std::string file_name_text(const std::filesystem::path& path);
/// The translation key of the user message for an update failure text (ordered substring rules
/// on the ASCII-lower-cased text; `gateway.err.other` when none holds).
std::string_view error_key(std::string_view failure);

/// Appends a line, dropping the oldest beyond kMaxLogLines.
void push_log(GatewayPage& page, std::string line);
/// Sets the status line and logs the same text.
void set_status(GatewayPage& page, std::string text);

/// The newest gateway package of the firmware folder into `page.local`, with one log line.
void scan_local_firmware(GatewayPage& page);
/// Starts an update of `port` with `image` unless one runs (Failed right away when no thread starts).
/// A held update (hold_update) is started here.
void start_update(GatewayPage& page, std::string port, std::optional<std::string> usb_serial,
                  std::vector<std::uint8_t> image);
/// Upgrade pressed while a probe's request is out: the page shows the update as running (and an
/// abort reaches it), and the shell starts it with start_update once the probe has ended.
void hold_update(GatewayPage& page);
/// Ends a held update that could not start, with `reason` (a user message) as its failure.
void end_held_update(GatewayPage& page, std::string reason);
/// Reads the versions through `client` (a copy of the studio's open link) unless an update runs;
/// without a client the versions are cleared and the log says so.
void start_probe(GatewayPage& page, std::optional<canopen_gateway_sdk::SerialClient> client);
/// Downloads newer packages from the configured manifest into the firmware folder, once at a time.
void start_fetch(GatewayPage& page);
/// Applies every queued job event.
void poll_job(GatewayPage& page);
/// True exactly once after each end of an update (Done or Failed); detaches its thread.
bool take_finished_thread(GatewayPage& page);
/// Asks the running update to stop at its next safe point; its Failed event says where the gateway
/// was left. Nothing when no update runs.
void abort_update(GatewayPage& page);

}  // namespace gateway
