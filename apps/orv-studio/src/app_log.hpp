#pragma once
// The application log: producers hand finished text lines to a bounded queue; the "log-writer"
// thread stamps them (UTC) and appends them to daily files app_YYYYMMDD[_N].log.
//
//   app_log::AppLog log = app_log::init();
//   app_log::log(log, "[SEND] NMT start node 5");
//   log.close();   // at exit: queued lines reach the file (waits about 1 s at most)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_log {

using Path = std::filesystem::path;
using SystemClock = std::chrono::system_clock;

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::uint64_t kPartLimit = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kLineAllowance = 40;  // counted per line for the stamp and line feed
inline constexpr std::size_t kWriteBuffer = 8192;
inline constexpr std::uint64_t kFlushEvery = 256;   // lines
inline constexpr std::chrono::seconds kIdleFlush{5};
/// A line is on disk at most this long after the writer took it, however busy the queue is.
inline constexpr std::chrono::milliseconds kFlushDelay{500};
inline constexpr std::chrono::milliseconds kCloseWait{1000};
/// All app_*.log files of the folder together. Past kFolderLimit - kKeptReserve only the lines
/// that must be kept (`must_keep`) are written, past kFolderLimit none.
inline constexpr std::uint64_t kFolderLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kKeptReserve = 8ull * 1024 * 1024;
/// Lines of one kind (`kind_of`) the writer takes in a second before it folds the rest into a
/// count; a kind it folds is refused once the folder is half way to the reserve, so that a flood
/// leaves the other half to the lines of every other kind.
inline constexpr std::uint64_t kKindAllowance = 500;

/// Where the files go. A private folder sits in a shared temporary folder: it must be a real
/// folder (no link) owned by this user with no access for others; it is created 0700.
struct Folder {
  Path path;
  bool private_tmp = false;
  bool operator==(const Folder&) const = default;
};

/// The log folder for a configuration folder's `logs` (when there is one), else a per-user
/// folder below the temporary folder `tmp` ("brisalt-studio-logs-<uid>").
Folder choose_folder(const std::optional<Path>& logs_dir, const Path& tmp);
/// TMPDIR when set and not empty, else "/tmp".
Path temp_root();

struct Options {
  Folder folder;
  std::uint64_t part_limit = kPartLimit;
  std::uint64_t folder_limit = kFolderLimit;
  std::uint64_t kept_reserve = kKeptReserve;
  std::chrono::milliseconds idle_flush = kIdleFlush;
  std::chrono::milliseconds flush_delay = kFlushDelay;
  /// Lines of one kind per second before the writer folds them; 0: never folded.
  std::uint64_t kind_allowance = kKindAllowance;
  /// Read once per line and once per purge; tests inject their own time.
  std::function<SystemClock::time_point()> clock = [] { return SystemClock::now(); };
};

namespace detail {
struct Queue;
struct Sender;
}  // namespace detail

/// Producer handle. Copies share one queue; when the last copy goes, the queue closes and the
/// writer ends after the lines still queued (the last copy waits for that, at most kCloseWait).
/// A default-constructed handle drops every line silently. Any thread may use a handle.
class AppLog {
 public:
  AppLog() = default;

  /// Closes the queue for every copy and waits up to `wait` for the writer to write what was
  /// queued, flush and close its file. Later lines are dropped silently. Safe to call twice.
  void close(std::chrono::milliseconds wait = kCloseWait);
  /// True while lines are accepted (a writer runs and the queue is open).
  bool accepting() const;
  /// The writer's problems with its folder or file since the last call (in the UI language,
  /// without the "[log] " of their standard-error line). A problem is said once, until lines
  /// reach the disk again.
  /// The GUI thread takes them for the status line.
  std::vector<std::string> take_problems() const;

 private:
  friend AppLog init_with(Options options);
  friend void log(const AppLog& handle, std::string text);
  std::shared_ptr<detail::Sender> sender_;
};

/// The studio's log: folder from orv_common::paths::logs_dir, else the private temporary folder.
/// Nothing on disk is touched before the writer's first step. A writer thread that cannot be
/// started is ignored: the handle then drops every line.
AppLog init();
AppLog init_with(Options options);

/// Queues one line. Never blocks on the disk and never fails towards the caller. With the queue
/// full a line that must be kept takes the place of the newest one that need not be; any other
/// line is dropped, counted, and the count is written to the file once the queue has room again
/// (standard error says "[log] 日志队列已满，丢弃: <text>" for the first of a run).
void log(const AppLog& handle, std::string text);

/// Whether a line is one that no flood may push out: halts, cut jobs, refusals, failures and
/// firmware writes ("[HALT]", "[ABORT]", "[FAIL]", "[ERR]", "[WARN]", "[TIMEOUT]", "[SKIP]", or
/// the word firmware / 固件 anywhere).
bool must_keep(std::string_view line);

/// The kind of a line for folding: the line with every run of digits (and the hexadecimal digits
/// after "0x") as one '#', cut at 96 bytes. "[EVT] NMT State node=5 data=0x007F" and the same
/// event of node 12 are one kind.
std::string kind_of(std::string_view line);

/// Folds repeated lines of one kind. The first `allowance` lines of a kind in an interval are
/// written at once; the ones that follow within `interval` are only counted, and when the interval
/// ends one line with the count and the last of them follows. A kind quiet for a whole interval
/// starts afresh.
///
///   if (auto line = repeats.note("frame_error", text, now)) log_line(*line);
///   for (auto& line : repeats.take_due(now)) log_line(line);   // on every tick
class Repeats {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  Repeats() = default;
  explicit Repeats(std::chrono::milliseconds interval, std::uint64_t allowance = 1)
      : interval_(interval), allowance_(allowance == 0 ? 1 : allowance) {}
  /// The line to write now, or none when this occurrence is counted instead.
  std::optional<std::string> note(std::string_view kind, std::string line, Instant now);
  /// The count lines of the kinds whose interval has ended (with `all`, of every kind that has a
  /// count): "<last line> — <n> more in the last <s> s".
  std::vector<std::string> take_due(Instant now, bool all = false);
  /// Occurrences counted and not yet written.
  std::uint64_t pending() const;
  /// Whether lines of this kind were counted instead of written in this interval or the last.
  bool folding(std::string_view kind) const;

 private:
  struct Run {
    Instant since;
    std::uint64_t count = 0;
    std::string last;
    std::uint64_t written = 0;  ///< in this interval
    bool folded_before = false;  ///< the last interval counted some
  };
  std::chrono::milliseconds interval_{1000};
  std::uint64_t allowance_ = 1;
  std::vector<std::pair<std::string, Run>> runs_;
};

// Pieces of the writer, exposed for tests.

/// year*10000 + month*100 + day of the UTC date; times before 1970 count as 1970-01-01.
std::uint64_t day_key(SystemClock::time_point t);
/// "2026-12-13 08:05:09.042" (UTC, milliseconds rounded down).
std::string stamp(SystemClock::time_point t);
/// "app_20261213.log", "app_20261213_2.log", ...
std::string file_name(std::uint64_t day_key, std::uint32_t part);
/// The text with control characters (C0 but tab, DEL, C1, U+2028, U+2029) escaped, so that no
/// text can start a line of its own in the file: "\n", "\r", "\x1b", "\u0085".
std::string escape_controls(std::string_view text);
/// Deletes app_YYYYMMDD*.log files dated 8 or more days before `now`, nothing else.
void purge_expired(const Folder& folder, SystemClock::time_point now);

}  // namespace app_log
