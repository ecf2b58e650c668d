/*
 * Logs TPDO frames as rows of a CSV file. start writes the header and fixes the value columns,
 * write_frame turns a frame into one row, and BufferedFile gathers rows and reports how many
 * reached the file whole. Those reports go through commit, which keeps the counters and ends the
 * log on a write error. Frames that come while no log is open are ignored. A failure is kept apart
 * from the open file, so it can still be fetched after the log has closed.
 */
#include "tpdo_log/tpdo_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <fmt/format.h>

#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "scope/scope.hpp"

namespace tpdo_log {

// Owns the descriptor and a buffer of rows. written_ and complete_ differ only while the file ends
// in a cut row, and abandon uses the gap to remove it.
class BufferedFile {
 public:
  using Outcome = WriteOutcome;

  /// Takes over `fd`, whose first `already` bytes (complete lines) are on disk.
  BufferedFile(int fd, std::uint64_t already) : fd_(fd), written_(already), complete_(already) {
    buf_.reserve(TpdoLogger::kBufferBytes);
  }
  // The result is dropped here, so rows written at this point are not counted; TpdoLogger::stop
  // flushes through commit first.
  ~BufferedFile() {
    (void)flush();
    ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  /// Buffers `s`; a full buffer is written out first.
  Outcome write(std::string_view s) {
    // The outcome counts rows that reached the file during this call, not the text just buffered:
    // `s` alone usually gives 0.
    Outcome o;
    if (buf_.size() + s.size() > TpdoLogger::kBufferBytes) {
      o = flush();
      if (o.error) return o;
      // Text larger than the whole buffer goes straight to the file. The buffer is empty by now,
      // so the order of rows holds.
      if (s.size() > TpdoLogger::kBufferBytes) {
        auto big = write_all(s);
        big.rows += o.rows;
        return big;
      }
    }
    buf_.append(s);
    return o;
  }
  Outcome flush() {
    if (buf_.empty()) return {};
    auto o = write_all(buf_);
    // Cleared on failure too: a part may already be in the file, and a second attempt would write
    // it twice.
    buf_.clear();
    return o;
  }
  /// After a failure: the buffer is dropped and a row cut off in the middle is taken off the end
  /// of the file, so that it ends with the last complete row.
  void abandon() {
    // An empty buffer also leaves the destructor's flush nothing to write.
    buf_.clear();
    // Taking bytes off needs no room; should it fail all the same, the cut row stays.
    if (written_ != complete_ && ::ftruncate(fd_, static_cast<off_t>(complete_)) != 0) return;
  }

 private:
  // Loops because write() may take only part of the text, and tries again after a signal. On an
  // error the outcome still holds the rows completed before it.
  Outcome write_all(std::string_view s) {
    Outcome o;
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        o.error = std::strerror(errno);
        return o;
      }
      const auto part = s.substr(0, static_cast<std::size_t>(n));
      written_ += part.size();
      if (const auto last = part.rfind('\n'); last != std::string_view::npos) {
        o.rows += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
        // Takes off the bytes after the last line end. From 100 bytes, a part "ab\ncd" gives
        // written_ 105 and complete_ 105 - (5 - 2 - 1) = 103.
        complete_ = written_ - (part.size() - last - 1);
      }
      s.remove_prefix(part.size());
    }
    return o;
  }

  int fd_;
  std::string buf_;
  std::uint64_t written_ = 0;   ///< bytes in the file
  std::uint64_t complete_ = 0;  ///< bytes up to the end of the last complete line
};

namespace {

// The most that one frame can add to its channel's relative time: 10 s.
constexpr std::uint32_t kMaxClockStepUs = 10'000'000;

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second, millis;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
Civil civil(WallClock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // Times before 1970 give the epoch itself; the divisions below need values that are not
  // negative.
  if (since.count() < 0) return {1970, 1, 1, 0, 0, 0, 0};
  const auto ns = duration_cast<nanoseconds>(since).count();
  const long long secs = ns / 1'000'000'000;
  const auto millis = static_cast<unsigned>(ns % 1'000'000'000 / 1'000'000);
  // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 gives z = 719468, era 4,
  // yoe 369, doy 306 and mp 10: day 1, month 1, and year 369 + 1600 + 1 = 1970.
  long long z = secs / 86400 + 719468;
  const long long rem = secs % 86400;
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yoe + era * 400 + (month <= 2);
  return {year, month, day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60), millis};
}

std::string format_value(const data::PdoMappingEntry& e, double v) {
  if (e.data_type == data::DataType::BOOLEAN) return v != 0 ? "true" : "false";
  if (e.data_type == data::DataType::REAL32) return fmt::format("{:.4f}", v);
  return fmt::format("{:.0f}", v);
}

const std::string kRule = "# ============================================================";

}  // namespace

// Quotes only where a comma, quote or line break needs it, and doubles inner quotes: a"b becomes
// "a""b".
std::string csv_quote(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string utc_text(WallClock::time_point t) {
  const Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.millis);
}

std::string default_file_name(WallClock::time_point now) {
  const Civil c = civil(now);
  return fmt::format("orv_studio_tpdo_{}{:02}{:02}_{:02}{:02}{:02}_{:03}.csv", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.millis);
}

std::expected<std::string, std::string> TpdoLogger::start(const std::string& path,
                                                         const std::vector<data::PdoConfig>& pdos) {
  // The earlier log is flushed and closed first, since the new one may replace the same file.
  stop();
  const auto opened = wall_now();
  columns_.clear();
  for (const auto& p : pdos) {
    if (p.kind != data::PdoKind::TPDO) continue;
    // A name mapped in several TPDOs gets one column, at its first place.
    for (const auto& e : p.mappings)
      if (std::find(columns_.begin(), columns_.end(), e.name) == columns_.end()) columns_.push_back(e.name);
  }
  std::string header = kRule + "\n";
  // The comment lines are read by the user: in the window's language.
  header += "# " + tr("tpdo_log.head.title") + "\n";
  header += "# " + tr("tpdo_log.head.file", {{"path", path}}) + "\n";
  header += "# " + tr("tpdo_log.head.opened", {{"time", utc_text(opened)}}) + "\n";
  header += "# " + tr("tpdo_log.head.fixed") + "\n";
  header += "#   " + tr("tpdo_log.head.ts_us") + "\n";
  header += "#   " + tr("tpdo_log.head.rel_us") + "\n";
  header += "# " + tr("tpdo_log.head.objects") + "\n";
  header += kRule + "\n";
  header += "seq,host_t,node,channel,ts_us,ts_us_hex,rel_us,cob_id,dlc,data";
  for (const auto& c : columns_) header += "," + csv_quote(c);
  header += "\n";
  // The header goes down whole in place of any earlier file (whose mode it keeps), never through
  // a link planted under the name; the rows follow through the same descriptor.
  const auto fd = orv_common::files::replace_file_keep_open(path, header);
  if (!fd) {
    columns_.clear();
    return std::unexpected(tr("tpdo_log.create_failed", {{"path", path}, {"reason", std::string(fd.error().root())}}));
  }
  // The header ends in a line break and counts as complete, so a failed first row is cut back to
  // the header.
  file_ = std::make_shared<BufferedFile>(*fd, header.size());
  path_ = path;
  seq_ = 0;
  rows_written_ = 0;
  rows_buffered_ = 0;
  channel_clocks_.clear();
  failure_.reset();
  failure_reported_ = false;
  return path;
}

// flush may already have closed the log on an error; closing again changes nothing.
void TpdoLogger::stop() {
  flush();
  close();
}

void TpdoLogger::flush() {
  if (file_) commit(file_->flush());
}

// rows_written_ and failure_ are left alone, so the result can be read after the log has ended.
void TpdoLogger::close() {
  file_.reset();
  path_.reset();
  columns_.clear();
  channel_clocks_.clear();
  rows_buffered_ = 0;
}

void TpdoLogger::commit(const WriteOutcome& o) {
  rows_written_ += o.rows;
  // The counter is unsigned; the minimum keeps it from wrapping below zero.
  rows_buffered_ -= std::min(rows_buffered_, o.rows);
  if (!o.error || !file_) return;
  // A full disk stays full: the log ends here with what reached the file.
  failure_ = Failure{*path_, rows_written_, *o.error};
  file_->abandon();
  close();
}

std::optional<TpdoLogger::Failure> TpdoLogger::take_failure() {
  // Hands a failure out once; the flag stays set until the next successful start.
  if (!failure_ || std::exchange(failure_reported_, true)) return std::nullopt;
  return failure_;
}

void TpdoLogger::write_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame,
                             const std::vector<data::PdoConfig>& pdos) {
  // Splits the identifier: 0x285 gives channel 2 and node 5.
  const auto channel = static_cast<std::uint8_t>((frame.id >> 8) & 7);
  auto pdo = std::find_if(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) {
    return p.kind == data::PdoKind::TPDO && p.number == channel;
  });
  write_frame(frame, static_cast<std::uint8_t>(frame.id & 0x7F), channel, pdo == pdos.end() ? nullptr : &*pdo);
}

void TpdoLogger::write_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, std::uint8_t node,
                             std::uint8_t channel, const data::PdoConfig* pdo, bool decode) {
  // Without a mapping, or with `decode` false, the row is still written and its value columns stay
  // empty.
  if (!file_) return;
  ++seq_;
  const std::uint32_t cob_id = frame.id & 0x7FF;
  std::vector<std::string> values(columns_.size());
  if (pdo && decode)
    for (std::size_t off = 0; const auto& e : pdo->mappings) {
      const std::size_t n = scope::entry_bytes(e);
      // Stops at the first entry that would pass the 8 data bytes: 4 bytes at offset 6 would end
      // at 10.
      if (off + n > 8) break;
      auto col = std::find(columns_.begin(), columns_.end(), e.name);
      if (col != columns_.end())
        values[static_cast<std::size_t>(col - columns_.begin())] =
            e.data_type.is_scalar() ? format_value(e, scope::decode_value(e, frame.data, off))
                                    : data::format_value_bytes(e.data_type, std::span(frame.data).subspan(off, n));
      off += n;
    }
  const std::string host_t = utc_text(wall_now());

  ChannelClock& clock = channel_clocks_[{node, channel}];
  // The unsigned difference survives a wrap of the 32-bit clock: from 0xFFFFFFF0 to 0x10 is 32 us.
  // A clock that jumps back gives a huge difference, which is held to 10 s, so `rel` never falls.
  // A channel's first frame starts at 0.
  const std::uint64_t rel = clock.seen ? clock.rel_us + std::min<std::uint32_t>(frame.timestamp_us - clock.last_ts_us,
                                                                                 kMaxClockStepUs)
                                       : 0;
  clock = {true, frame.timestamp_us, rel};

  const auto& d = frame.data;
  std::string row = fmt::format("{},{},{},{},{},0x{:08X},{},0x{:03X},{},{:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X}",
                                seq_, host_t, node, channel, frame.timestamp_us, frame.timestamp_us, rel, cob_id,
                                frame.len, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  for (const auto& v : values) {
    row += ',';
    row += csv_quote(v);
  }
  row += '\n';
  // Counted before the write, because commit takes rows that reach the file off this count.
  ++rows_buffered_;
  commit(file_->write(row));
  // The commit above may have closed the file, hence the test. The sum counts rows since start, so
  // flushes come at a steady interval however full the buffer is.
  if (file_ && (rows_written_ + rows_buffered_) % kFlushEveryRows == 0) commit(file_->flush());
}

}  // namespace tpdo_log
