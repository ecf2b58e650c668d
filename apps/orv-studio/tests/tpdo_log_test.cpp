/*
 * Drives the TPDO frame logger against real files under root_ and checks what ends up on disk,
 * byte for byte where the format matters. The usual path is start(path, pdos), a run of
 * write_frame calls and stop, after which the file is read back and compared with the logger's own
 * counters. A fixed wall clock makes the time columns predictable, and a lowered file-size limit
 * makes writes fail on demand. The last test takes the same failure through the application, from
 * queued bus events to the status line and the scope page text.
 */
#include "tpdo_log/tpdo_log.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"
#include "scope/scope_page.hpp"
#include "support/app_fixture.hpp"

using namespace tpdo_log;
using data::DataType;

namespace {

// A mapped object occupies bits bits of the payload, right after the entries before it. A BOOLEAN
// is mapped here as 8 bits, so it takes a whole byte and moves the next object one byte on.
data::PdoMappingEntry entry(std::string name, DataType type, std::uint8_t bits, std::uint16_t index = 0x6064) {
  data::PdoMappingEntry e;
  e.name = std::move(name);
  e.data_type = type;
  e.bit_length = bits;
  e.index = index;
  return e;
}

data::PdoConfig tpdo(std::uint8_t number, std::vector<data::PdoMappingEntry> m) {
  data::PdoConfig p;
  p.kind = data::PdoKind::TPDO;
  p.number = number;
  p.mappings = std::move(m);
  return p;
}

// The length is given apart from the data, which holds all eight bytes whatever len says. That
// lets a test send a frame with DLC 2 and still have known bytes behind the first two.
canopen_gateway_sdk_codec::RawCanFrame frame(std::uint32_t id, std::array<std::uint8_t, 8> data, std::uint32_t ts,
                                             std::uint8_t len = 8) {
  canopen_gateway_sdk_codec::RawCanFrame f(id, len, data);
  f.timestamp_us = ts;
  return f;
}

// Binary mode keeps the line endings as they were written, which the exact comparisons need. A
// file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-12-15 08:09:10.042 UTC
const WallClock::time_point kFixed = WallClock::time_point{std::chrono::milliseconds(1797322150042)};

/// A file-size limit for the test's duration, standing in for a full disk: a write past it fails
/// with EFBIG (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops: SIGXFSZ ends the process by default, so an
  // oversized write would kill the test run instead of returning an error. The limit holds for the
  // whole process, so keep the object in a small scope around the writes meant to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without special rights.
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler comes back only after the old limit does, so there is no moment with a low limit
    // and a deadly signal.
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time, perhaps in the middle of another
  // limit's scope.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

/// The data rows of a log file (the lines after the column line), and whether it ends with a
/// complete line.
std::vector<std::string> data_rows(const std::string& text, bool* complete = nullptr) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  bool past_header = false;
  for (std::string line; std::getline(in, line);) {
    // The flag is tested before this line can set it, so the column line itself isn't counted as a
    // row. A last line without a newline is still returned, which is why the caller may need
    // complete as well.
    if (past_header) rows.push_back(line);
    past_header = past_header || line.starts_with("seq,");
  }
  if (complete) *complete = !text.empty() && text.back() == '\n';
  return rows;
}

class TpdoLog : public TempHomeTest {
 protected:
  // The clock is replaced before start, because the header, like each row, carries the time.
  TpdoLogger logger() {
    TpdoLogger l;
    l.wall_clock = [] { return kFixed; };
    return l;
  }
};

}  // namespace

TEST_F(TpdoLog, WritesTheGoldenFile) {
  i18n::set_locale("zh-CN");  // the header's comments follow the window's language
  const auto path = (root_ / "log.csv").string();
  const std::vector<data::PdoConfig> pdos = {
      tpdo(1, {entry("Position, actual", DataType::INTEGER32, 32), entry("Say \"hi\"", DataType::BOOLEAN, 8),
               entry("Torque", DataType::INTEGER16, 16)}),
      tpdo(2, {entry("Torque", DataType::INTEGER16, 16), entry("Speed", DataType::REAL32, 32)})};
  auto log = logger();
  ASSERT_EQ(log.start(path, pdos), path);
  // Row 1 decodes in mapping order, little-endian: FE FF FF FF is -2, 01 is true and 34 12 is
  // 0x1234, or 4660. The eighth byte is mapped to nothing and shows only in the data column.
  log.write_frame(frame(0x185, {0xFE, 0xFF, 0xFF, 0xFF, 1, 0x34, 0x12, 0}, 0xFFFFFF00), pdos);
  // Torque is mapped in both TPDOs but has one column, which this row fills with FF FF, or -1. The
  // bytes 00 00 C0 3F are 0x3FC00000, the float 1.5, and are decoded although they lie beyond the
  // DLC of 2.
  log.write_frame(frame(0x285, {0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x3F, 0, 0}, 16, 2), pdos);  // DLC 2, all 8 shown
  // Channel 2 was last at 16, so the 32-bit step to 0xFFFFFF20 is 4294967056 µs, far over the cap,
  // and rel_us becomes 10000000.
  log.write_frame(frame(0x285, {}, 0xFFFFFF20), pdos);  // a step of more than 10 s counts 10 s
  // A frame without a configuration is still logged. Its four object cells stay empty but their
  // commas are written, so the row has as many columns as the others.
  log.write_frame(frame(0x701, {5}, 7), pdos);                // channel 7: no configuration
  log.stop();
  const std::string want =
      "# ============================================================\n"
      "# TPDO 透传数据日志 (CSV) —— 串口 RAW_CAN_UP (0x11) 帧落盘\n"
      "# 文件: " + path + "\n"
      "# 打开时间: 2026-12-15 08:09:10.042 (UTC)\n"
      "# 固定列: seq, host_t, node, channel, ts_us, ts_us_hex, rel_us, cob_id, dlc, data\n"
      "#   ts_us     网关硬件时间戳原始值 (十进制, 微秒级, 32-bit 回绕)\n"
      "#   rel_us    按 (节点, PDO) 通道独立防回绕展开的经过微秒 (该通道首帧 = 0)\n"
      "# 对象列: 每 TPDO 映射对象一列 (十进制值, 未映射/未配置列留空)\n"
      "# ============================================================\n"
      "seq,host_t,node,channel,ts_us,ts_us_hex,rel_us,cob_id,dlc,data,\"Position, actual\",\"Say \"\"hi\"\"\",Torque,Speed\n"
      "1,2026-12-15 08:09:10.042,5,1,4294967040,0xFFFFFF00,0,0x185,8,FE FF FF FF 01 34 12 00,-2,true,4660,\n"
      "2,2026-12-15 08:09:10.042,5,2,16,0x00000010,0,0x285,2,FF FF 00 00 C0 3F 00 00,,,-1,1.5000\n"
      "3,2026-12-15 08:09:10.042,5,2,4294967072,0xFFFFFF20,10000000,0x285,8,00 00 00 00 00 00 00 00,,,0,0.0000\n"
      "4,2026-12-15 08:09:10.042,1,7,7,0x00000007,0,0x701,8,05 00 00 00 00 00 00 00,,,,\n";
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(log.seq(), 4u);
  EXPECT_EQ(log.rows_written(), 4u);

  i18n::set_locale("en");
  const auto english = (root_ / "log-en.csv").string();
  ASSERT_EQ(log.start(english, pdos), english);
  log.stop();
  const std::string head = read_file(english);
  EXPECT_TRUE(head.starts_with("# ============================================================\n"
                               "# TPDO pass-through data log (CSV): serial RAW_CAN_UP (0x11) frames written to disk\n"
                               "# File: " + english + "\n"))
      << head;
  // The parameter is unsigned because plain char may be signed: a UTF-8 byte would then be
  // negative and pass the comparison.
  EXPECT_TRUE(std::ranges::all_of(head, [](unsigned char c) { return c < 0x80; })) << "an English header is ASCII";
}

TEST_F(TpdoLog, ChannelClocksUnwrapAndCapSteps) {
  const auto path = (root_ / "clock.csv").string();
  auto log = logger();
  ASSERT_TRUE(log.start(path, {}));
  // The first stamp is 0xFFFFFF00, so reaching 16 is 256 + 16 = 272 µs across the wrap. The step
  // of 20 s counts as 10 s, giving 10000272. Going from 20000016 back to 5 looks like a wrap of
  // more than an hour, which is capped too and gives 20000272.
  for (std::uint32_t ts : {0xFFFFFFFFu - 255, 16u, 16u + 20'000'000, 5u}) log.write_frame(frame(0x185, {}, ts), {});
  log.stop();
  std::stringstream in(read_file(path));
  std::string line;
  std::vector<std::string> rel;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // No TPDO configured: the ten fixed columns only.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
    if (line.rfind("seq", 0) == 0) continue;
    std::stringstream cells(line);
    std::string cell;
    // Seven reads leave the seventh cell, rel_us, in cell. Splitting on commas works because none
    // of the first seven cells contains one.
    for (int i = 0; i < 7; ++i) std::getline(cells, cell, ',');
    rel.push_back(cell);
  }
  EXPECT_EQ(rel, (std::vector<std::string>{"0", "272", "10000272", "20000272"}));
}

TEST_F(TpdoLog, FlushesEvery256RowsAndRestartsCloseTheOldFile) {
  const auto first = (root_ / "a.csv").string(), second = (root_ / "b.csv").string();
  auto log = logger();
  ASSERT_TRUE(log.start(first, {}));
  for (int i = 0; i < 255; ++i) log.write_frame(frame(0x185, {}, 0), {});
  log.write_frame(frame(0x185, {}, 0), {});
  // Read while the log is still open, so row 256 can be found only if the logger has flushed by
  // itself.
  const auto at_256 = read_file(first);
  EXPECT_NE(at_256.find("\n256,"), std::string::npos);
  log.write_frame(frame(0x185, {}, 0), {});
  ASSERT_TRUE(log.start(second, {}));  // closes the first one complete
  EXPECT_NE(read_file(first).find("\n257,"), std::string::npos);
  // The row number belongs to one file and starts again with each successful start.
  EXPECT_EQ(log.seq(), 0u);
  EXPECT_EQ(log.path(), second);
}

TEST_F(TpdoLog, AFailedStartLeavesTheLoggerClosed) {
  auto log = logger();
  ASSERT_TRUE(log.start((root_ / "ok.csv").string(), {}));
  const auto bad = (root_ / "missing" / "x.csv").string();
  // The folder of this path doesn't exist, so the open fails. The log that was running before is
  // not resumed: later frames are dropped and the row number stays 0.
  auto r = log.start(bad, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot create log file " + bad + ": No such file or directory");
  EXPECT_FALSE(log.is_open());
  log.write_frame(frame(0x185, {}, 0), {});
  EXPECT_EQ(log.seq(), 0u);
}

TEST_F(TpdoLog, QuotingAndTheDefaultName) {
  EXPECT_EQ(csv_quote(""), "");
  EXPECT_EQ(csv_quote("plain"), "plain");
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(csv_quote("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csv_quote("cr\r"), "\"cr\r\"");
  EXPECT_EQ(default_file_name(kFixed), "orv_studio_tpdo_20261215_080910_042.csv");
  // A time before the epoch is shown as the epoch itself, not as a date in 1969.
  EXPECT_EQ(utc_text(WallClock::time_point{} - std::chrono::seconds(5)), "1970-01-01 00:00:00.000");
}

// On a full disk the button counts only the rows on disk, none of those dropped with the failed flush.
TEST_F(TpdoLog, AFailedWriteEndsTheLogWithTheCompleteRowsItWrote) {
  const auto path = (root_ / "full.csv").string();
  auto log = logger();
  ASSERT_TRUE(log.start(path, {}));
  {
    FileSizeLimit limit(20'000);
    // A row is at least 77 bytes long, so 1000 rows need over 77,000 and are sure to meet the
    // limit of 20,000 on the way.
    for (std::uint32_t i = 0; i < 1000; ++i) log.write_frame(frame(0x185, {}, i), {});
  }
  EXPECT_FALSE(log.is_open());
  bool complete = false;
  const auto rows = data_rows(read_file(path), &complete);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 1000u);
  EXPECT_TRUE(complete) << "a row cut in the middle is taken off";
  // Rows are numbered from 1 without gaps, so the last number must equal the row count. A row lost
  // in the middle would break this.
  EXPECT_TRUE(rows.back().starts_with(std::to_string(rows.size()) + ",")) << rows.back();
  EXPECT_EQ(log.rows_written(), rows.size());
  EXPECT_EQ(log.rows_buffered(), 0u);
  const TpdoLogger::Failure want{path, rows.size(), "File too large"};
  // failure() only looks and leaves the record in place, while take_failure() hands it over and
  // clears it. The order of these three checks matters.
  EXPECT_EQ(log.failure(), want);
  EXPECT_EQ(log.take_failure(), want);
  EXPECT_FALSE(log.take_failure()) << "reported once";
  log.write_frame(frame(0x185, {}, 0), {});
  EXPECT_EQ(data_rows(read_file(path)).size(), rows.size()) << "nothing after the failure";

  // A new start forgets the failure.
  ASSERT_TRUE(log.start((root_ / "next.csv").string(), {}));
  EXPECT_FALSE(log.failure());
}

class TpdoLogApp : public AppFixture {};

TEST_F(TpdoLogApp, AFullDiskStopsTheLogAndSaysSoWithTheRowsInTheFile) {
  const auto path = (root_ / "run.csv").string();
  app_.start_tpdo_log(path);
  ASSERT_TRUE(app_.tpdo_log_recording());
  std::vector<canopen_gateway_sdk_codec::RawCanFrame> batch;
  // 24 rows per drain is far below the 256 that trigger a flush by count, so the check in the loop
  // below would catch a counter that includes rows not yet in the file.
  for (std::uint32_t i = 0; i < 24; ++i) batch.push_back(frame(0x185, {1, 2, 3, 4}, i * 1000));
  {
    FileSizeLimit limit(30'000);
    // Forty batches make 960 rows, more than 70,000 bytes, so the limit of 30,000 is reached
    // before the loop runs out.
    for (int i = 0; i < 40 && app_.tpdo_log_recording(); ++i) {
      app_.conn.bus_events->push(Event::CanFrames{batch, 0});
      app_.drain_bus_events(false);
      // Between drains the count shown is what the file holds.
      if (app_.tpdo_log_recording()) {
        EXPECT_EQ(app_.tpdo_log.rows_written(), data_rows(read_file(path)).size());
      }
    }
  }
  ASSERT_FALSE(app_.tpdo_log_recording());
  const auto rows = std::to_string(data_rows(read_file(path)).size());
  const auto line = "writing " + path + " failed after " + rows + " rows: File too large";
  EXPECT_EQ(app_.shell.status_text, "TPDO file log stopped: " + line);
  // Exactly one entry: the failure must not be logged again by later drains.
  EXPECT_EQ(log_with("[ERR] TPDO file log stopped: " + line).size(), 1u);
  const auto page = scope::scope_page(app_.scope, false, true, app_.tpdo_log, app_.now(), std::nullopt);
  EXPECT_EQ(page.log_text, "Log stopped: run.csv · " + rows + " lines written · File too large");
  EXPECT_FALSE(page.logging);
}

