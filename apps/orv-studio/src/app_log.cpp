#include "app_log.hpp"

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"

namespace app_log {

namespace detail {

struct Queue {
  std::mutex m;
  std::condition_variable items;
  std::condition_variable done;
  /// Lines waiting for the writer, which takes them all at once; beyond kQueueCapacity only lines
  /// that must be kept are added.
  std::deque<std::string> lines;
  /// Lines dropped since the writer last took the queue.
  std::uint64_t dropped = 0;
  bool closed = false;
  bool writer_alive = false;
  bool writer_waiting = false;
  bool writer_done = false;
  std::vector<std::string> problems;  ///< for the window, taken by take_problems
};

void close_queue(Queue& q, std::chrono::milliseconds wait) {
  std::unique_lock lk(q.m);
  q.closed = true;
  q.items.notify_one();
  q.done.wait_for(lk, wait, [&] { return q.writer_done || !q.writer_alive; });
}

struct Sender {
  explicit Sender(std::shared_ptr<Queue> queue) : q(std::move(queue)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close_queue(*q, kCloseWait); }
  std::shared_ptr<Queue> q;
};

}  // namespace detail

namespace {

// One write(2) per notice, so that lines from several threads do not interleave.
void notice(const std::string& line) {
  std::string out = line;
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string errno_text(int err) { return std::generic_category().message(err); }

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian calendar (H. Hinnant's algorithms); linear in the day, so an out-of-range
// day of month rolls into the next month.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

struct Split {
  std::int64_t days;
  unsigned hour, minute, second, milli;
};

Split split(SystemClock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < SystemClock::duration::zero()) since = SystemClock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t secs = ns / 1'000'000'000;
  const auto sod = static_cast<unsigned>(secs % 86400);
  return {secs / 86400, sod / 3600, sod / 60 % 60, sod % 60,
          static_cast<unsigned>(ns % 1'000'000'000 / 1'000'000)};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The 8 characters after "app_" as the number reader takes them: one optional sign, digits.
std::optional<std::int64_t> read_day_digits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Opens the log folder. A private folder is created 0700 when missing and must then be a
// real folder owned by us; its group/other bits are cleared when set.
int open_folder(const Folder& folder, bool create, std::string& error) {
  if (!folder.private_tmp) {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(folder.path, ec);
      if (ec) {
        error = ec.message();
        return -1;
      }
    }
    int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno_text(errno);
    return fd;
  }
  if (create && ::mkdir(folder.path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text(errno);
    return -1;
  }
  int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? "not a folder (a link or a file is in its place)"
                                               : errno_text(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    error = "folder is not owned by this user";
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = errno_text(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder (not created) and a listing of it: the descriptor, -1 when either cannot be had. The
// caller closes both, the listing first.
int open_listing(const Folder& folder, DIR*& listing) {
  std::string error;
  const int dir = open_folder(folder, false, error);
  if (dir < 0) return -1;
  const int list_fd = ::dup(dir);
  listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(dir);
    return -1;
  }
  return dir;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using Steady = std::chrono::steady_clock;

class LogWriter {
 public:
  /// `report` gets each problem's text (translated, without "[log] "), once until a file opens.
  LogWriter(Options options, std::function<void(const std::string&)> report)
      : opt_(std::move(options)), report_(std::move(report)), kinds_(std::chrono::seconds(1), opt_.kind_allowance) {
    buf_.reserve(kWriteBuffer);
  }
  ~LogWriter() { close_file(); }

  void purge() {
    purge_expired(opt_.folder, opt_.clock());
    if (fd_ >= 0) count_folder();  // purged days make room again
  }

  void idle() {
    if (kinds_.pending() != 0) {
      const auto now = opt_.clock();
      for (const auto& line : kinds_.take_due(instant(now))) put(line, now, true);
    }
    flush_or_fail();
    lines_since_flush_ = 0;
    purge();
  }

  /// When the buffer's oldest line must reach the disk; none with an empty buffer.
  std::optional<Steady::time_point> flush_due() const {
    if (fd_ < 0 || buf_.empty()) return std::nullopt;
    return buffered_since_ + opt_.flush_delay;
  }
  /// Flushes once the buffer's oldest line has waited its time.
  void flush_if_due() {
    if (const auto due = flush_due(); due && Steady::now() >= *due) {
      flush_or_fail();
      lines_since_flush_ = 0;
    }
  }

  void finish() {
    if (kinds_.pending() != 0) {
      const auto now = opt_.clock();
      for (const auto& line : kinds_.take_due(instant(now), true)) put(line, now, true);
    }
    close_file();
  }

  /// Lines of one kind past the allowance of a second are folded into one count line.
  void write_line(std::string_view text) {
    const auto now = opt_.clock();
    if (opt_.kind_allowance == 0) return put(text, now, false);
    for (const auto& line : kinds_.take_due(instant(now))) put(line, now, true);
    const auto kind = kind_of(text);
    const bool flooding = kinds_.folding(kind);
    if (auto line = kinds_.note(kind, std::string(text), instant(now))) put(*line, now, flooding);
  }

 private:
  static Repeats::Instant instant(SystemClock::time_point t) {
    return Repeats::Instant{std::chrono::duration_cast<Repeats::Instant::duration>(t.time_since_epoch())};
  }

  void put(std::string_view text, SystemClock::time_point now, bool flood) {
    const std::uint64_t key = day_key(now);
    if (fd_ < 0) {
      // After a failed open the part index may belong to an earlier day.
      if (part_day_ != key) part_index_ = 1;
      open_day_file(key);
    } else if (current_day_ != key) {
      flush();
      lines_since_flush_ = 0;
      close_file();
      current_day_.reset();
      part_index_ = 1;
      open_day_file(key);
    }
    if (fd_ >= 0 && bytes_written_ >= opt_.part_limit) {
      ++part_index_;
      open_day_file(key);
    }
    if (fd_ < 0) return;

    const std::string body = escape_controls(text);
    // The folder's cap: past the reserve only the lines that matter, past the cap nothing; said
    // once, in the file (from the reserve) and in the window.
    const std::uint64_t size = body.size() + kLineAllowance;
    const std::uint64_t reserve = std::min(opt_.kept_reserve, opt_.folder_limit);
    if (folder_bytes_ + size > opt_.folder_limit - reserve && !must_keep(text)) {
      if (!std::exchange(capped_, true)) {
        const auto mb = fmt::format("{:g}", static_cast<double>(opt_.folder_limit) / (1024.0 * 1024.0));
        const auto said = tr("app_log.folder_capped", {{"path", opt_.folder.path.string()}, {"mb", mb}});
        notice("[log] " + said);
        if (report_) report_(said);
        put("[WARN] " + said, now, false);
      }
      return;
    }
    // A kind that floods stops half way, so that it cannot push the other kinds out.
    if (flood && folder_bytes_ + size > (opt_.folder_limit - reserve) / 2) {
      if (!std::exchange(flood_capped_, true)) {
        const auto said = tr("app_log.flood_capped", {{"path", opt_.folder.path.string()},
                                                      {"n", std::to_string(opt_.kind_allowance)},
                                                      {"line", std::string(text.substr(0, 120))}});
        notice("[log] " + said);
        if (report_) report_(said);
        put("[WARN] " + said, now, false);
      }
      return;
    }
    if (folder_bytes_ + size > opt_.folder_limit) return;
    std::string line;
    line.reserve(body.size() + 28);
    line += '[';
    line += stamp(now);
    line += "] ";
    line += body;
    line += '\n';
    if (buf_.empty()) buffered_since_ = Steady::now();
    if (!append(line)) {
      write_failed();
      return;
    }
    bytes_written_ += size;
    folder_bytes_ += size;
    if (++lines_since_flush_ >= kFlushEvery) {
      flush_or_fail();
      lines_since_flush_ = 0;
    }
  }

  bool flush() {
    if (fd_ < 0 || buf_.empty()) return true;
    const bool ok = write_all(fd_, buf_);
    buf_.clear();
    if (ok) reported_ = false;
    return ok;
  }

  // A full disk shows first as a failed flush: it is said like any failed write, not ignored.
  void flush_or_fail() {
    if (!flush()) write_failed();
  }

  void write_failed() {
    buf_.clear();  // what did not fit is lost; retrying it at close would only fail again
    close_file();
    current_day_.reset();
    problem(tr("app_log.write_failed", {{"path", opt_.folder.path.string()}}));
  }

  // Said once on standard error and in the window, until lines reach the disk again.
  void problem(const std::string& text) {
    if (std::exchange(reported_, true)) return;
    notice("[log] " + text);
    if (report_) report_(text);
  }

  bool append(std::string_view line) {
    if (buf_.size() + line.size() > kWriteBuffer && !flush()) return false;
    if (line.size() > kWriteBuffer) return write_all(fd_, line);
    buf_ += line;
    return true;
  }

  void close_file() {
    if (fd_ < 0) return;
    flush();
    ::close(fd_);
    fd_ = -1;
  }

  void drop_file() {
    close_file();
    current_day_.reset();
  }

  void open_day_file(std::uint64_t key) {
    std::string error;
    const int dir = open_folder(opt_.folder, true, error);
    if (dir < 0) {
      problem(tr("app_log.folder_failed", {{"path", opt_.folder.path.string()}, {"err", error}}));
      drop_file();
      return;
    }
    for (;;) {
      const std::string name = file_name(key, part_index_);
      const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        const int err = errno;
        problem(tr("app_log.open_failed", {{"path", (opt_.folder.path / name).string()}, {"err", errno_text(err)}}));
        drop_file();
        break;
      }
      struct stat st {};
      const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (size >= opt_.part_limit) {
        ::close(fd);
        ++part_index_;
        continue;
      }
      close_file();
      fd_ = fd;
      current_day_ = key;
      part_day_ = key;
      bytes_written_ = size;
      lines_since_flush_ = 0;
      break;
    }
    ::close(dir);
    if (fd_ >= 0) count_folder();
  }

  // The sizes of the folder's app_*.log files, with what the buffer still holds.
  void count_folder() {
    DIR* d = nullptr;
    const int dir = open_listing(opt_.folder, d);
    if (dir < 0) return;
    std::uint64_t total = buf_.size();
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with("app_") || !name.ends_with(".log")) continue;
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    ::close(dir);
    folder_bytes_ = total;
    if (folder_bytes_ + kLineAllowance <= opt_.folder_limit - std::min(opt_.kept_reserve, opt_.folder_limit)) capped_ = false;
    if (folder_bytes_ + kLineAllowance <= (opt_.folder_limit - std::min(opt_.kept_reserve, opt_.folder_limit)) / 2)
      flood_capped_ = false;
  }

  Options opt_;
  std::function<void(const std::string&)> report_;
  bool reported_ = false;  // a problem was said and no line has reached the disk since
  Steady::time_point buffered_since_{};
  std::optional<std::uint64_t> current_day_;
  std::uint64_t part_day_ = 0;  // the day part_index_ counts for
  int fd_ = -1;
  std::string buf_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t lines_since_flush_ = 0;
  std::uint32_t part_index_ = 1;
  std::uint64_t folder_bytes_ = 0;  // app_*.log files of the folder, counted at each open
  bool capped_ = false;             // the cap was said and the folder has not shrunk since
  bool flood_capped_ = false;       // the same for the kinds that flood
  Repeats kinds_;
};

void writer_loop(detail::Queue& q, LogWriter& w, std::chrono::milliseconds idle_flush) {
  w.purge();
  std::deque<std::string> batch;
  std::unique_lock lk(q.m);
  for (;;) {
    if (q.lines.empty() && !q.closed) {
      // A buffered line waits for the next line at most until its flush is due.
      const auto due = w.flush_due();
      auto wait = idle_flush;
      if (due)
        wait = std::min(wait, std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                           *due - Steady::now())));
      q.writer_waiting = true;
      const bool woke = q.items.wait_for(lk, wait, [&] { return !q.lines.empty() || q.closed; });
      q.writer_waiting = false;
      if (!woke) {
        lk.unlock();
        if (due)
          w.flush_if_due();
        else
          w.idle();
        lk.lock();
        continue;
      }
    }
    if (q.lines.empty()) return;  // closed and drained
    // The whole queue in one hold of the lock: producers go on into the emptied one.
    batch.swap(q.lines);
    const auto dropped = std::exchange(q.dropped, 0);
    lk.unlock();
    for (auto& line : batch) w.write_line(line);
    batch.clear();
    if (dropped != 0) w.write_line(tr("app_log.dropped", {{"n", std::to_string(dropped)}}));
    // A steady stream never leaves the queue empty: the delay is bounded here too.
    w.flush_if_due();
    lk.lock();
  }
}

void writer_thread_main(std::shared_ptr<detail::Queue> q, Options options) {
  ::pthread_setname_np(::pthread_self(), "log-writer");
  try {
    const auto idle_flush = options.idle_flush;
    LogWriter w(std::move(options), [q](const std::string& text) {
      std::lock_guard lk(q->m);
      q->problems.push_back(text);
    });
    writer_loop(*q, w, idle_flush);
    w.finish();
  } catch (...) {
    // Out of memory in the writer: stop taking lines rather than end the process.
  }
  std::lock_guard lk(q->m);
  q->closed = true;
  q->writer_done = true;
  q->done.notify_all();
}

}  // namespace

Path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? Path(t) : Path("/tmp");
}

Folder choose_folder(const std::optional<Path>& logs_dir, const Path& tmp) {
  if (logs_dir) return {*logs_dir, false};
  return {tmp / fmt::format("brisalt-studio-logs-{}", ::geteuid()), true};
}

std::uint64_t day_key(SystemClock::time_point t) {
  const Civil c = civil_from_days(split(t).days);
  return static_cast<std::uint64_t>(c.year) * 10000 + c.month * 100 + c.day;
}

std::string stamp(SystemClock::time_point t) {
  const Split s = split(t);
  const Civil c = civil_from_days(s.days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, s.hour, s.minute,
                     s.second, s.milli);
}

std::string file_name(std::uint64_t key, std::uint32_t part) {
  return part <= 1 ? fmt::format("app_{}.log", key) : fmt::format("app_{}_{}.log", key, part);
}

std::string escape_controls(std::string_view text) {
  auto needs = [](std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return 2;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto n = static_cast<unsigned char>(s[i + 2]);
      if (n == 0xA8 || n == 0xA9) return 3;
    }
    return 0;
  };
  std::size_t i = 0;
  while (i < text.size() && needs(text, i) == 0) ++i;
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const int n = needs(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out += text[i];
      ++i;
    } else if (n == 1) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (n == 2) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    }
  }
  return out;
}

void purge_expired(const Folder& folder, SystemClock::time_point now) {
  const std::int64_t today = split(now).days;
  DIR* d = nullptr;
  const int dir = open_listing(folder, d);
  if (dir < 0) return;
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!valid_utf8(name) || !name.starts_with("app_") || !name.ends_with(".log") || name.size() < 12) continue;
    const auto n = read_day_digits(name.substr(4, 8));
    if (!n) continue;
    const std::int64_t month = *n / 100 % 100;
    const std::int64_t day = *n % 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    const std::int64_t when = days_from_civil(*n / 10000, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (today - when >= 8) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) {
    // unlinkat without AT_REMOVEDIR removes files and links, never a folder or a link's target.
    if (::unlinkat(dir, name.c_str(), 0) == 0)
      notice(tr("app_log.purged", {{"path", (folder.path / name).string()}}));
  }
  ::close(dir);
}

void AppLog::close(std::chrono::milliseconds wait) {
  if (sender_) detail::close_queue(*sender_->q, wait);
}

bool AppLog::accepting() const {
  if (!sender_) return false;
  std::lock_guard lk(sender_->q->m);
  return !sender_->q->closed;
}

std::vector<std::string> AppLog::take_problems() const {
  if (!sender_) return {};
  std::lock_guard lk(sender_->q->m);
  return std::exchange(sender_->q->problems, {});
}

AppLog init_with(Options options) {
  auto q = std::make_shared<detail::Queue>();
  q->writer_alive = true;
  try {
    std::thread t(writer_thread_main, q, std::move(options));
    t.detach();
  } catch (...) {
    q->writer_alive = false;
    q->closed = true;  // lines are dropped without a word
  }
  AppLog handle;
  handle.sender_ = std::make_shared<detail::Sender>(std::move(q));
  return handle;
}

AppLog init() {
  Options options;
  options.folder = choose_folder(orv_common::paths::logs_dir(), temp_root());
  return init_with(std::move(options));
}

void log(const AppLog& handle, std::string text) {
  if (!handle.sender_) return;
  detail::Queue& q = *handle.sender_->q;
  bool wake = false;
  bool first_drop = false;
  {
    std::lock_guard lk(q.m);
    if (q.closed) return;
    if (q.lines.size() < kQueueCapacity) {
      q.lines.push_back(std::move(text));
    } else if (!must_keep(text)) {
      first_drop = q.dropped++ == 0;
    } else {
      // A line that matters takes the place of the newest one that does not (or goes over the
      // capacity when every queued line matters).
      const auto routine =
          std::find_if(q.lines.rbegin(), q.lines.rend(), [](const std::string& l) { return !must_keep(l); });
      if (routine != q.lines.rend()) {
        q.lines.erase(std::next(routine).base());
        ++q.dropped;
      }
      q.lines.push_back(std::move(text));
    }
    wake = !first_drop && q.writer_waiting;
  }
  if (first_drop) notice(tr("app_log.queue_full", {{"text", escape_controls(text)}}));
  if (wake) q.items.notify_one();
}

bool must_keep(std::string_view line) {
  static constexpr std::string_view kTags[] = {"[HALT]", "[ABORT]", "[FAIL]", "[ERR]", "[WARN]", "[TIMEOUT]", "[SKIP]"};
  for (const auto tag : kTags)
    if (line.starts_with(tag)) return true;
  if (line.find("固件") != std::string_view::npos) return true;
  static constexpr std::string_view kWord = "firmware";
  for (std::size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size() && (line[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

std::optional<std::string> Repeats::note(std::string_view kind, std::string line, Instant now) {
  const auto it = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r.first == kind; });
  if (it == runs_.end()) {
    runs_.push_back({std::string(kind), Run{now, 0, {}, 1, false}});
    return line;
  }
  Run& r = it->second;
  if (r.count == 0 && r.written < allowance_) {
    ++r.written;
    return line;
  }
  ++r.count;
  r.last = std::move(line);
  return std::nullopt;
}

std::vector<std::string> Repeats::take_due(Instant now, bool all) {
  std::vector<std::string> out;
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& r = it->second;
    if (now - r.since < interval_ && !(all && r.count != 0)) {
      ++it;
      continue;
    }
    if (r.count == 0) {
      it = runs_.erase(it);
      continue;
    }
    const auto seconds = std::chrono::duration<double>(now - r.since).count();
    out.push_back(tr("app_log.repeated",
                     {{"line", r.last}, {"n", std::to_string(r.count)}, {"s", fmt::format("{:.1f}", seconds)}}));
    // Still coming: the next interval counts from its first line on.
    r = Run{now, 0, {}, allowance_, true};
    ++it;
  }
  return out;
}

std::uint64_t Repeats::pending() const {
  std::uint64_t n = 0;
  for (const auto& [kind, r] : runs_) n += r.count;
  return n;
}

bool Repeats::folding(std::string_view kind) const {
  const auto it = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) { return r.first == kind; });
  return it != runs_.end() && (it->second.count != 0 || it->second.folded_before);
}

std::string kind_of(std::string_view line) {
  constexpr std::size_t kMax = 96;
  std::string out;
  out.reserve(std::min(line.size(), kMax));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < line.size() && out.size() < kMax;) {
    if (line[i] == '0' && i + 2 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X') && hex(line[i + 2])) {
      out += "0x#";
      i += 2;
      while (i < line.size() && hex(line[i])) ++i;
    } else if (digit(line[i])) {
      out += '#';
      while (i < line.size() && digit(line[i])) ++i;
    } else {
      out += line[i++];
    }
  }
  return out;
}

}  // namespace app_log
