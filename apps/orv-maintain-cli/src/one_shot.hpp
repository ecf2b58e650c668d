#pragma once
// The frame every device command runs on: choosing the interface, starting the worker and waiting
// for the connection, folding worker events into a device table, waiting for a worker log line,
// the text renderers, and errors that carry the process exit code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "can_driver/error.hpp"
#include "cli.hpp"
#include "interface_lock.hpp"
#include "orv_common/error.hpp"
#include "orv_maintain/client_progress.hpp"
#include "orv_maintain/model.hpp"
#include "orv_maintain/model/actions.hpp"
#include "orv_maintain/worker.hpp"

namespace orv_maintain_cli::one_shot {

using orv_common::Error;
using orv_common::Result;
using orv_maintain::model::Action;
using orv_maintain::model::DeviceSnapshot;
using orv_maintain::model::DeviceUi;
using orv_maintain::model::Event;
using orv_maintain::worker::WorkerHandle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Exit codes carried by errors: 1 general, 2 device not found, 3 update failure, 4 settings failure.
enum ExitCode : std::uint8_t { kGeneral = 1, kNotFound = 2, kUpdateFailed = 3, kSettingsFailed = 4 };

/// An error whose message is `message` and which ends the process with `code`.
Error fail(std::uint8_t code, std::string message);

/// The windows and pauses of the commands; tests shorten them.
struct Timing {
  std::chrono::milliseconds connect = 15s;
  std::chrono::milliseconds outcome = 6s;    ///< a settings write, a save or a jump
  std::chrono::milliseconds update = 600s;  ///< an update that makes no progress for this long ends
  std::chrono::milliseconds poll = 50ms;
  std::chrono::milliseconds monitor_idle = 100ms;
  std::chrono::milliseconds quiet = 1500ms;  ///< scan and update all stop after this much silence
};

using SpawnWorker = std::function<Result<WorkerHandle>(const std::filesystem::path& firmware_dir)>;
/// Keeps the end flag of every worker a wrapped spawner starts. A process (or a test) that ends
/// under a live worker tears the libraries' state (HTTP, TLS, logger, a test's bus) down beneath
/// it; Shutdown reaches the worker in every wait, so join() is a join, not a guess.
class WorkerJoin {
 public:
  SpawnWorker wrap(SpawnWorker spawn);
  /// Waits until every worker started so far has ended (their handles must be gone).
  void join() const;

 private:
  std::shared_ptr<std::vector<std::shared_ptr<const std::atomic<bool>>>> finished_ =
      std::make_shared<std::vector<std::shared_ptr<const std::atomic<bool>>>>();
};

using ListInterfaces = std::function<std::expected<std::vector<std::string>, can_driver::error::CanError>()>;

/// Where a command writes and how it reaches the worker and the machine. Programs use standard().
struct Env {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  SpawnWorker spawn_worker;
  ListInterfaces list_interfaces;
  Timing timing;
  /// monitor runs while this says yes (always, in the program).
  std::function<bool()> keep_monitoring;
  /// True once the user asked to stop (Ctrl+C) while an update waits for its results; in the
  /// program, SIGINT is caught for that wait only.
  std::function<bool()> interrupted;
  /// Standard output is a terminal: an update's progress is one line redrawn, not a line per report.
  bool progress_line = false;

  static Env standard();
};

struct Connection {
  std::string interface;
  InterfaceLock lock;  ///< held for the whole command
  WorkerHandle worker;
  std::vector<Event> pending;  ///< everything but Connected and Error seen before and with Connected
};

using DeviceTable = std::unordered_map<std::uint32_t, DeviceUi>;

enum class OutputMode { ErrorStream, Text, Json };

/// The folder given with --firmware-dir, else the default one.
std::filesystem::path firmware_dir(const GlobalArgs& args);
/// A path as text, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);
/// The interfaces, sorted byte-wise; a failed listing is an empty list.
std::vector<std::string> sorted_interfaces(const Env& env);

/// One batch of events taken while connecting. Connected ends the wait and the rest of its batch is
/// kept with the pending events; Error ends it with the event's text; anything else waits on.
struct ConnectStep {
  enum class Kind { Waiting, Connected, Failed };
  Kind kind = Kind::Waiting;
  std::string error;  ///< for Failed
};
ConnectStep fold_connect_batch(std::vector<Event> batch, std::vector<Event>& pending);

/// now + max(wait, at_least) seconds; a wait too long for the clock gives the farthest time instead.
Clock::time_point wait_deadline(std::uint64_t wait, std::uint64_t at_least);

/// Picks the interface, locks it (another session on it: cli.interface_busy, exit 1), starts the
/// worker, sends Connect and waits for Connected (timing.connect).
Result<Connection> connect(const Env& env, const GlobalArgs& args);

/// Follows the connection through a command. Disconnected means the bus is gone (adapter pulled,
/// interface down): nothing can be seen or done on it any more, and the worker's error just
/// before says why.
class BusWatch {
 public:
  void see(const Event& event);
  bool lost() const { return lost_; }
  /// The worker's text for the loss, else the generic disconnect text.
  std::string cause() const;

 private:
  bool lost_ = false;
  std::string last_error_;
};

/// Folds one event into the table; true when the table changed. Worker log and error lines are
/// printed as the mode says.
bool apply_event(const Env& env, DeviceTable& table, Event event, OutputMode mode);
void upsert(DeviceTable& table, DeviceSnapshot snapshot);
/// The rows sorted by UUID ascending.
std::vector<DeviceUi> sorted_rows(const DeviceTable& table);

/// Hexadecimal, optional "0x"/"0X" and "+", 32 bits; else cli.invalid_uuid with the text as typed.
Result<std::uint32_t> parse_uuid(std::string_view text);

struct LogMatch {
  enum class Kind { Matched, Failed, TimedOut, BusLost };
  Kind kind = Kind::TimedOut;
  std::string line;  ///< the failure line, or the cause of the lost bus
};
/// Waits (timing.outcome) for a Log event equal to `expected` or starting with `failure_prefix`;
/// a lost bus ends the wait at once.
LogMatch wait_log_match(const Env& env, const WorkerHandle& worker, std::string_view expected,
                        std::string_view failure_prefix);

/// Sends a device command and waits for its outcome log line: prints `ok_key`'s text (or a JSON
/// result) on success; a failure line or the time-out ends with exit code `code`.
Result<void> confirm_command(const Env& env, const GlobalArgs& args, const WorkerHandle& worker,
                             std::uint32_t uuid, std::string_view ok_key, std::string_view fail_key,
                             std::uint8_t code);

/// Display width: code points from U+2E80 count two columns.
std::size_t display_width(std::string_view text);
/// Appends spaces up to `width` columns; never cuts.
std::string pad(std::string_view text, std::size_t width);
std::string format_baud(std::optional<std::uint32_t> kbps);
std::string protocol_label(std::optional<std::uint32_t> protocol);
std::string status_text(const DeviceUi& row);
/// Header and one line per row (rows already sorted).
std::string device_table(const std::vector<DeviceUi>& rows);

/// written / total * 100, 0 when the total is 0, 100 once completed.
double progress_percent(const orv_maintain::client::IAPClientProgress& progress);
/// One progress line, or one NDJSON progress event under --json.
void emit_progress(const Env& env, const GlobalArgs& args, std::uint32_t uuid,
                   const orv_maintain::client::IAPClientProgress& progress);

/// An update's progress on a terminal: one line, redrawn in place, with each target's state and a
/// bar. Lines printed meanwhile first end it (end()), so that nothing is drawn over.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}
  void show(std::uint32_t uuid, const orv_maintain::client::IAPClientProgress& progress);
  /// Ends the drawn line (a line feed), when one is drawn.
  void end();

 private:
  std::ostream& out_;
  std::vector<std::pair<std::uint32_t, std::string>> parts_;  ///< per target, in first-seen order
  std::string drawn_;
};

/// Writes one line (adds the line feed) and flushes.
void println(std::ostream& os, std::string_view line);

/// The poll pause.
void pause(std::chrono::milliseconds d);

/// Catches SIGINT, SIGTERM and SIGHUP while it lives (Env::standard's `interrupted` then says yes), except
/// one ignored at start; restores the old handlers when it goes.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  /// The signal caught, 0 when none was.
  int signal() const;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

/// The results an update waits for: one per target. Reports of other devices are not counted, so
/// they can neither end the wait nor stand in for a target that never finished.
class UpdateTally {
 public:
  explicit UpdateTally(std::vector<std::uint32_t> targets) : targets_(std::move(targets)) {}
  /// Records a device's outcome (a later one replaces an earlier one); false for a non-target.
  bool record(std::uint32_t uuid, bool ok);
  /// Every target has an outcome.
  bool complete() const;
  /// The device is a target with an outcome.
  bool finished(std::uint32_t uuid) const;
  std::uint64_t successes() const;
  /// Targets that reported failure, in target order (targets without a result are not listed).
  std::vector<std::uint32_t> failed() const;
  const std::vector<std::uint32_t>& targets() const { return targets_; }

 private:
  std::vector<std::uint32_t> targets_;
  std::vector<std::pair<std::uint32_t, bool>> results_;
};

/// Runs one command: dispatches to the commands below.
Result<void> run(const Env& env, const Cli& cli);

Result<void> interfaces(const Env& env, const GlobalArgs& args);
Result<void> firmware_list(const Env& env, const GlobalArgs& args);
Result<void> firmware_fetch(const Env& env, const GlobalArgs& args, const std::optional<std::string>& url);
Result<void> scan(const Env& env, const GlobalArgs& args);
Result<void> monitor(const Env& env, const GlobalArgs& args);
Result<void> jump(const Env& env, const GlobalArgs& args, std::string_view uuid_text);
Result<void> update(const Env& env, const GlobalArgs& args, std::string_view target,
                    const std::optional<std::string>& firmware);
Result<void> settings(const Env& env, const GlobalArgs& args, const SettingsCommand& command);

}  // namespace orv_maintain_cli::one_shot
