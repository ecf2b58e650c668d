#pragma once
// The TPDO CSV log: while open, every received CAN frame becomes one row with the decoded values
// of the mapped TPDO objects in one column per object name. GUI thread.
//
//   tpdo_log::TpdoLogger log;
//   if (auto r = log.start("/tmp/a.csv", pdos); !r) show(r.error());
//   log.write_frame(frame, pdos_of_the_frames_node);   // for every frame of every batch
//   log.stop();                                        // flushes and closes

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canopen_gateway_sdk_codec/commands.hpp"
#include "data/pdo.hpp"

namespace tpdo_log {

using WallClock = std::chrono::system_clock;

/// The text unchanged, or, when it holds a comma, a double quote, CR or LF, enclosed in double
/// quotes with every double quote doubled.
std::string csv_quote(std::string_view text);
/// "orv_studio_tpdo_YYYYMMDD_HHMMSS_mmm.csv" at `now` (UTC).
std::string default_file_name(WallClock::time_point now = WallClock::now());
/// "YYYY-MM-DD HH:MM:SS.mmm" (UTC); a time before 1970 gives the epoch.
std::string utc_text(WallClock::time_point t);

/// One (node, PDO) channel's unwrapped gateway clock.
struct ChannelClock {
  bool seen = false;
  std::uint32_t last_ts_us = 0;
  std::uint64_t rel_us = 0;
  bool operator==(const ChannelClock&) const = default;
};

/// A file written through an 8192-byte buffer; closes (flushing) when released.
class BufferedFile;
/// What reached the file in one call: the complete rows among it, and the failure if any.
struct WriteOutcome {
  std::uint64_t rows = 0;
  std::optional<std::string> error;
};

/// Copies of a logger share its open file (App stays copyable); the last one closes it.
class TpdoLogger {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::uint64_t kFlushEveryRows = 256;

  /// Closes an open log, then creates (or truncates) `path` and writes the header. The columns are
  /// the names of every TPDO's mapped objects (equal names share one). Returns the path, or
  /// "无法创建日志文件 {path}: {err}", "写入日志文件头失败: {path}", "刷盘日志文件头失败: {path}";
  /// after a failure no log is open.
  std::expected<std::string, std::string> start(const std::string& path, const std::vector<data::PdoConfig>& pdos);
  /// Flushes and closes the file; the counters keep their values until the next start.
  void stop();
  /// Writes the buffered rows out (the studio does so after each drain of the bus events, so that
  /// the count shown is at most one tick behind).
  void flush();
  /// Appends the frame's row while a log is open (`pdos` belong to the frame's node). A write that
  /// fails (a full disk) ends the log: the file is closed with the complete rows that reached it.
  void write_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, const std::vector<data::PdoConfig>& pdos);
  /// The same, by the node and TPDO the frame belongs to; `pdo` none or `decode` false: the row
  /// carries the frame's bytes and no values.
  void write_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, std::uint8_t node, std::uint8_t number,
                   const data::PdoConfig* pdo, bool decode = true);

  /// Why the log ended on its own: the file, the rows it holds and the system's error text.
  struct Failure {
    std::string path;
    std::uint64_t rows = 0;
    std::string error;
    bool operator==(const Failure&) const = default;
  };

  bool is_open() const { return file_ != nullptr; }
  const std::optional<std::string>& path() const { return path_; }
  const std::vector<std::string>& columns() const { return columns_; }
  std::uint64_t seq() const { return seq_; }
  /// Rows in the file; rows still in the buffer are not among them.
  std::uint64_t rows_written() const { return rows_written_; }
  std::uint64_t rows_buffered() const { return rows_buffered_; }
  /// The failure that ended the last log, kept until the next start.
  const std::optional<Failure>& failure() const { return failure_; }
  /// The same failure, handed out once for the status line and the application log.
  std::optional<Failure> take_failure();

  /// The wall clock for the opening time and `host_t` (tests fix it).
  std::function<WallClock::time_point()> wall_clock;

 private:
  WallClock::time_point wall_now() const { return wall_clock ? wall_clock() : WallClock::now(); }
  void close();
  /// Counts what reached the file; a failure ends the log.
  void commit(const WriteOutcome& o);

  std::vector<std::string> columns_;
  std::shared_ptr<BufferedFile> file_;
  std::optional<std::string> path_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, ChannelClock> channel_clocks_;
  std::uint64_t seq_ = 0;
  std::uint64_t rows_written_ = 0;
  std::uint64_t rows_buffered_ = 0;
  std::optional<Failure> failure_;
  bool failure_reported_ = false;
};

}  // namespace tpdo_log
