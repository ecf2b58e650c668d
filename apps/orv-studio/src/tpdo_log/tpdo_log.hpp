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
  /// Appends the frame's row while a log is open (`pdos` belong to the frame's node). A row that
  /// cannot be written still counts in `seq`; the first such failure is kept for `take_error`.
  void write_frame(const canopen_gateway_sdk_codec::RawCanFrame& frame, const std::vector<data::PdoConfig>& pdos);

  bool is_open() const { return file_ != nullptr; }
  const std::optional<std::string>& path() const { return path_; }
  const std::vector<std::string>& columns() const { return columns_; }
  std::uint64_t seq() const { return seq_; }
  std::uint64_t rows_written() const { return rows_written_; }
  /// The first row-write failure since the start ("写入日志文件失败 {path}: {err}"), once.
  std::optional<std::string> take_error() { return std::exchange(error_, std::nullopt); }

  /// The wall clock for the opening time and `host_t` (tests fix it).
  std::function<WallClock::time_point()> wall_clock;

 private:
  WallClock::time_point wall_now() const { return wall_clock ? wall_clock() : WallClock::now(); }

  std::vector<std::string> columns_;
  std::shared_ptr<BufferedFile> file_;
  std::optional<std::string> path_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, ChannelClock> channel_clocks_;
  std::uint64_t seq_ = 0;
  std::uint64_t rows_written_ = 0;
  std::optional<std::string> error_;
  bool error_kept_ = false;  ///< a failure since the start was kept already
};

}  // namespace tpdo_log
