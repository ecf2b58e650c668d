#include "app_log.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using app_log::SystemClock;

namespace {

// How long a test lets the writer finish at close: close() returns as soon as it has, and on a
// loaded machine its thread may not run at all for a second (the program's own bound).
constexpr auto kWriterWait = seconds{30};

SystemClock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

// Hands out the given times one call after another (the writer's purge takes the first), then
// repeats the last.
std::function<SystemClock::time_point()> sequence(std::vector<SystemClock::time_point> times) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, times = std::move(times)] {
    std::lock_guard lk(state->first);
    const std::size_t i = std::min(state->second++, times.size() - 1);
    return times[i];
  };
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-applog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  app_log::Options options(std::function<SystemClock::time_point()> clock) {
    app_log::Options o;
    o.folder = {dir_, false};
    o.idle_flush = hours{1};  // no purge or flush on silence during a test
    o.clock = std::move(clock);
    return o;
  }

  static void fill(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).close();
    fs::resize_file(p, size);
  }

  fs::path root_;
  fs::path dir_;
};

// ---- file naming and formatting --------------------------------------------------------------

TEST(AppLogFormat, DayKeyStampAndFileNames) {
  EXPECT_EQ(app_log::day_key(at(2026, 12, 13, 8, 5, 9, 42)), 20261213u);
  EXPECT_EQ(app_log::stamp(at(2026, 12, 13, 8, 5, 9, 42) + microseconds{999}), "2026-12-13 08:05:09.042");
  EXPECT_EQ(app_log::stamp(at(2024, 2, 29, 23, 59, 59, 999)), "2024-02-29 23:59:59.999");
  EXPECT_EQ(app_log::day_key(at(2000, 3, 1)), 20000301u);
  // Before the epoch everything counts as its first instant.
  EXPECT_EQ(app_log::stamp(SystemClock::time_point{} - seconds{5}), "1970-01-01 00:00:00.000");
  EXPECT_EQ(app_log::day_key(SystemClock::time_point{} - hours{48}), 19700101u);
  EXPECT_EQ(app_log::file_name(20261213, 1), "app_20261213.log");
  EXPECT_EQ(app_log::file_name(20261213, 2), "app_20261213_2.log");
  EXPECT_EQ(app_log::file_name(20261213, 13), "app_20261213_13.log");
}

TEST(AppLogFormat, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, 中文 and a\ttab", "plain text, 中文 and a\ttab"},
      {"name\n[2026-12-13 00:00:00.000] forged", "name\\n[2026-12-13 00:00:00.000] forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"\xC2\xA0 no-break space and \xE2\x80\x94 dash stay", "\xC2\xA0 no-break space and \xE2\x80\x94 dash stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(app_log::escape_controls(c.in), c.want);
  }
}

TEST(AppLogFolder, WithoutConfigFolderUsesPrivateFolderBelowTmp) {
  EXPECT_EQ(app_log::choose_folder(fs::path("/home/u/.config/x/logs"), "/tmp"),
            (app_log::Folder{"/home/u/.config/x/logs", false}));
  const auto f = app_log::choose_folder(std::nullopt, "/var/tmp");
  EXPECT_TRUE(f.private_tmp);
  EXPECT_EQ(f.path, fs::path("/var/tmp") / ("brisalt-studio-logs-" + std::to_string(::geteuid())));
}

// ---- writing -----------------------------------------------------------------------------------

TEST_F(AppLogTest, LinesLandInTodaysFileInOrder) {
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 8, 5, 9, 42)})));
  EXPECT_FALSE(fs::exists(dir_));  // nothing on disk before the first line
  app_log::log(log, "first");
  app_log::log(log, "second: 电机");
  app_log::log(log, "bad\nname");
  log.close(kWriterWait);
  EXPECT_EQ(slurp(dir_ / "app_20261213.log"),
            "[2026-12-13 08:05:09.042] first\n"
            "[2026-12-13 08:05:09.042] second: 电机\n"
            "[2026-12-13 08:05:09.042] bad\\nname\n");
  EXPECT_FALSE(log.accepting());
}

TEST_F(AppLogTest, FullFileMovesToNextPartAndNewDayStartsAtPartOne) {
  fill(dir_ / "app_20261213.log", app_log::kPartLimit);
  auto log = app_log::init_with(options(sequence({
      at(2026, 12, 13, 12),              // purge
      at(2026, 12, 13, 23, 59, 59, 999),  // first line
      at(2026, 12, 14),                   // second line
  })));
  app_log::log(log, "late");
  app_log::log(log, "early");
  log.close(kWriterWait);
  EXPECT_EQ(fs::file_size(dir_ / "app_20261213.log"), app_log::kPartLimit);  // untouched
  EXPECT_EQ(slurp(dir_ / "app_20261213_2.log"), "[2026-12-13 23:59:59.999] late\n");
  EXPECT_EQ(slurp(dir_ / "app_20261214.log"), "[2026-12-14 00:00:00.000] early\n");
  EXPECT_FALSE(fs::exists(dir_ / "app_20261214_2.log"));
}

TEST_F(AppLogTest, PartChangesBeforeTheLineThatFindsTheLimitReached) {
  // Each 100-byte text counts 140 bytes: with a limit of 280 two lines fit in a part.
  auto o = options(sequence({at(2026, 12, 13, 9)}));
  o.part_limit = 280;
  fill(dir_ / "app_20261213.log", 280);
  fill(dir_ / "app_20261213_2.log", 300);
  auto log = app_log::init_with(std::move(o));
  for (char c : std::string("abcde")) app_log::log(log, std::string(100, c));
  log.close(kWriterWait);
  EXPECT_EQ(fs::file_size(dir_ / "app_20261213_2.log"), 300u);
  const auto p3 = lines_of(dir_ / "app_20261213_3.log");
  const auto p4 = lines_of(dir_ / "app_20261213_4.log");
  const auto p5 = lines_of(dir_ / "app_20261213_5.log");
  ASSERT_EQ(p3.size(), 2u);
  ASSERT_EQ(p4.size(), 2u);
  ASSERT_EQ(p5.size(), 1u);
  EXPECT_THAT(p3[0], ::testing::EndsWith(std::string(100, 'a')));
  EXPECT_THAT(p4[1], ::testing::EndsWith(std::string(100, 'd')));
  EXPECT_THAT(p5[0], ::testing::EndsWith(std::string(100, 'e')));
}

TEST_F(AppLogTest, ClockBeforeEpochWritesToFirstDay) {
  auto log = app_log::init_with(options(sequence({SystemClock::time_point{} - hours{30}})));
  app_log::log(log, "x");
  log.close(kWriterWait);
  EXPECT_EQ(slurp(dir_ / "app_19700101.log"), "[1970-01-01 00:00:00.000] x\n");
}

// A full queue dropped whatever came next, a halt or a cut job included, and said so on standard
// error once per line.
TEST_F(AppLogTest, FloodNeverBlocksProducersAndDropsOnlyWhatDidNotFit) {
  // The writer is held inside its clock read for the first line, so the queue cannot drain.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool entered = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto clock = [gate] {
    std::unique_lock lk(gate->m);
    if (++gate->calls == 2) {
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
    }
    return at(2026, 12, 13, 10);
  };
  auto o = options(clock);
  o.kind_allowance = 0;  // the queue is under test here, not the fold
  auto log = app_log::init_with(std::move(o));
  ::testing::internal::CaptureStderr();
  app_log::log(log, "head");
  {
    std::unique_lock lk(gate->m);
    gate->cv.wait(lk, [&] { return gate->entered; });
  }
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) app_log::log(log, "t" + std::to_string(t) + " #" + std::to_string(i));
    });
  for (auto& p : producers) p.join();  // all returned while the writer is still stuck
  const std::vector<std::string> kept = {"[HALT] Before closing: halt 0x0002 written to drive 3 by RPDO",
                                         "[ABORT] Set-point stream interrupted: Serial port closed",
                                         "Gateway firmware: writing 12%", "t9 routine after the flood"};
  for (const auto& line : kept) app_log::log(log, line);
  {
    std::lock_guard lk(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  log.close(kWriterWait);
  const std::string err = ::testing::internal::GetCapturedStderr();

  auto lines = lines_of(dir_ / "app_20261213.log");
  // The three lines that matter took the places of the newest routine ones; the routine line after
  // the flood was dropped like the others.
  const std::size_t dropped = kThreads * kEach + 1 - (app_log::kQueueCapacity - 3);
  ASSERT_EQ(lines.size(), 1 + app_log::kQueueCapacity + 1);
  EXPECT_EQ(lines.back(), fmt::format("[2026-12-13 10:00:00.000] [WARN] {} log lines dropped: the log queue was full", dropped));
  lines.pop_back();
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(lines[lines.size() - 3 + k].substr(26), kept[k]);
  lines.resize(lines.size() - 3);
  EXPECT_EQ(count_of(err, "[log] log queue full, dropped: t"), 1u) << "said once for the run, not per line";
  // Each thread's surviving lines keep their order.
  std::vector<int> last(kThreads, -1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str() + 26, "t%d #%d", &t, &n), 2) << lines[i];
    EXPECT_GT(n, last[t]);
    last[t] = n;
  }
}

TEST(AppLogKeep, HaltsCutJobsRefusalsFailuresAndFirmwareAreKept) {
  const std::pair<const char*, bool> lines[] = {
      {"[HALT] Drive 3: halt", true},        {"[ABORT] Calibration interrupted: x", true},
      {"[FAIL] Serial port not connected", true}, {"[ERR] Frame error: x", true},
      {"[WARN] TPDO file log stopped", true}, {"[TIMEOUT] SDO R 0x1018:01", true},
      {"[SKIP] GW OD W 0x1006:00", true},     {"Update of 10000001 cut short: Firmware", true},
      {"[INFO] 固件升级", true},             {"[SEND] SDO R 0x6041:00", false},
      {"[OK] EDS loaded", false},            {"[EVT] Heartbeat node 3", false},
      {"[INFO] Target node switched", false}, {"routine [HALT] inside", false},
  };
  for (const auto& [line, keep] : lines) EXPECT_EQ(app_log::must_keep(line), keep) << line;
}

// A peer's flood filled the disk (one line per bad frame, no cap on a day's parts): the folder has
// a cap; past its reserve only the lines that matter go in, and the cap is said once.
TEST_F(AppLogTest, TheFolderHasASizeCap) {
  fill(dir_ / "app_20261212.log", 6000);  // an earlier day counts too
  auto o = options(sequence({at(2026, 12, 13, 10)}));
  o.part_limit = 4000;
  o.folder_limit = 20000;
  o.kept_reserve = 3000;
  o.kind_allowance = 0;  // the cap alone, without the fold
  auto log = app_log::init_with(std::move(o));
  for (int i = 0; i < 2000; ++i) app_log::log(log, fmt::format("[SEND] SDO R 0x6041:00 #{:04}", i));
  app_log::log(log, "[HALT] Drive 3: halt 0x0002 acknowledged");
  app_log::log(log, "[SEND] after the halt");
  log.close(kWriterWait);

  std::uintmax_t total = 0;
  std::string all;
  for (const auto& e : fs::directory_iterator(dir_)) {
    total += e.file_size();
    all += slurp(e.path());
  }
  EXPECT_LE(total, 20000u);
  EXPECT_GT(total, 12000u) << "routine lines fill up to the reserve";
  EXPECT_EQ(count_of(all, "[HALT] Drive 3: halt 0x0002 acknowledged"), 1u);
  EXPECT_EQ(count_of(all, "after the halt"), 0u);
  EXPECT_EQ(count_of(all, "[WARN] the log folder " + dir_.string() + " holds 0.0190735 MB of logs"), 1u);
  const auto problems = log.take_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], ::testing::StartsWith("the log folder "));
}

TEST(AppLogRepeats, OneLineAtOnceThenTheCountPerInterval) {
  app_log::Repeats r(seconds{1});
  const app_log::Repeats::Instant t0{hours{1}};
  EXPECT_EQ(r.note("crc", "[ERR] Frame error: a", t0), "[ERR] Frame error: a");
  for (int i = 0; i < 499; ++i) EXPECT_FALSE(r.note("crc", "[ERR] Frame error: b", t0 + milliseconds{i}));
  EXPECT_EQ(r.note("other", "[ERR] Serial I/O", t0 + milliseconds{10}), "[ERR] Serial I/O") << "kinds apart";
  EXPECT_TRUE(r.take_due(t0 + milliseconds{999}).empty());
  EXPECT_EQ(r.pending(), 499u);
  EXPECT_EQ(r.take_due(t0 + seconds{1}), std::vector<std::string>{"[ERR] Frame error: b — 499 more in the last 1.0 s"});
  // Still coming: counted on; a whole quiet interval starts the kind afresh.
  EXPECT_FALSE(r.note("crc", "[ERR] Frame error: c", t0 + milliseconds{1500}));
  EXPECT_EQ(r.take_due(t0 + seconds{2}), std::vector<std::string>{"[ERR] Frame error: c — 1 more in the last 1.0 s"});
  EXPECT_TRUE(r.take_due(t0 + seconds{3}).empty());
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.note("crc", "[ERR] Frame error: d", t0 + seconds{4}), "[ERR] Frame error: d");
}

TEST(AppLogRepeats, AnAllowanceOfLinesBeforeTheCountAndKindsByShape) {
  app_log::Repeats r(seconds{1}, 3);
  const app_log::Repeats::Instant t0{hours{1}};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.note("evt", "line " + std::to_string(i), t0 + milliseconds{i}));
  EXPECT_FALSE(r.folding("evt"));
  EXPECT_FALSE(r.note("evt", "line 3", t0 + milliseconds{3}));
  EXPECT_TRUE(r.folding("evt"));
  EXPECT_EQ(r.take_due(t0 + milliseconds{10}, true), std::vector<std::string>{"line 3 — 1 more in the last 0.0 s"});
  EXPECT_TRUE(r.folding("evt")) << "a kind that was folded is folded on";

  const std::pair<const char*, const char*> kinds[] = {
      {"[EVT] NMT State node=5 data=0x0005", "[EVT] NMT State node=# data=0x#"},
      {"[EVT] NMT State node=127 data=0x7F", "[EVT] NMT State node=# data=0x#"},
      {"[OK] SDO R 0x6041:00 = 0xABCDEF01", "[OK] SDO R 0x#:# = 0x#"},
      {"Heartbeat 0xg", "Heartbeat #xg"},
      {"", ""},
  };
  for (const auto& [line, kind] : kinds) EXPECT_EQ(app_log::kind_of(line), kind) << line;
  EXPECT_EQ(app_log::kind_of(std::string(300, 'a')).size(), 96u);
}

// A peer's well-formed flood went in line by line until the folder's cap, and from then on every
// routine line (the transfer log) was refused: the writer folds a kind past its allowance, and a
// kind it folds stops half way, leaving the rest of the folder to the other lines.
TEST_F(AppLogTest, AFloodOfOneKindIsFoldedAndCannotPushOutTheOthers) {
  // One millisecond per clock read: the flood runs at a thousand lines a second.
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  auto o = options([t] { return at(2026, 12, 13, 10) + milliseconds{t->fetch_add(1)}; });
  o.folder_limit = 12000;
  o.kept_reserve = 2000;
  o.kind_allowance = 5;
  auto log = app_log::init_with(std::move(o));
  constexpr int kFlood = 20000;
  std::int64_t queued = 0;
  for (int i = 0; i < kFlood; ++i) {
    app_log::log(log, fmt::format("[EVT] NMT State node={} data=0x0005", 1 + i % 127));
    if (i % 500 == 0) app_log::log(log, fmt::format("[SEND] SDO R 0x6041:00 step {}", i / 500)), ++queued;
    // The writer, not the queue, is under test: it reads the clock once per line it takes.
    if (++queued % 1000 == 0)
      for (const auto end = steady_clock::now() + seconds{20}; t->load() < queued && steady_clock::now() < end;)
        std::this_thread::sleep_for(milliseconds{1});
  }
  app_log::log(log, "[OK] the last routine line");
  log.close(kWriterWait);

  const auto all = slurp(dir_ / "app_20261213.log");
  for (int k = 0; k < kFlood / 500; ++k) EXPECT_EQ(count_of(all, fmt::format("step {}\n", k)), 1u) << k;
  EXPECT_EQ(count_of(all, "the last routine line"), 1u);
  EXPECT_GT(count_of(all, "more in the last 1.0 s"), 0u) << all.substr(0, 2000);
  EXPECT_LT(count_of(all, "[EVT]"), 200u);
  EXPECT_EQ(count_of(all, "lines that repeat more than 5 times a second fill half of the log folder"), 1u);
  EXPECT_LE(all.size(), 12000u);
}

TEST_F(AppLogTest, DroppingTheLastHandleFlushesEverythingQueued) {
  {
    auto o = options(sequence({at(2026, 12, 13, 11)}));
    o.kind_allowance = 0;  // a thousand lines of one kind in one instant: the close is under test, not the fold
    auto log = app_log::init_with(std::move(o));
    auto copy = log;
    for (int i = 0; i < 1000; ++i) app_log::log(copy, "line " + std::to_string(i));
  }  // no explicit close: the last copy closes the queue and waits for the writer (a second at most)
  // With the queue still open the writer would keep its buffer for the hour of idle_flush.
  auto lines = lines_of(dir_ / "app_20261213.log");
  for (int i = 0; i < 3000 && lines.size() < 1000; ++i) {
    std::this_thread::sleep_for(milliseconds{10});
    lines = lines_of(dir_ / "app_20261213.log");
  }
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.back(), "[2026-12-13 11:00:00.000] line 999");
}

TEST_F(AppLogTest, LinesAfterCloseAreDroppedSilently) {
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 11)})));
  app_log::log(log, "kept");
  log.close(kWriterWait);
  ::testing::internal::CaptureStderr();
  app_log::log(log, "late");
  app_log::AppLog none;  // a handle without a writer
  app_log::log(none, "nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines_of(dir_ / "app_20261213.log").size(), 1u);
}

// The problem is said in the UI language, on standard error and for the window.
TEST_F(AppLogTest, UnopenableFileIsReportedAndRetriedOnTheNextLine) {
  const std::pair<const char*, const char*> said[] = {{"en", "cannot open the log file "}, {"zh-CN", "打开日志失败 "}};
  for (const auto& [lang, text] : said) {
    SCOPED_TRACE(lang);
    i18n::set_locale(lang);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "app_20261213.log");  // a folder where the file should be
    auto times = sequence({at(2026, 12, 13, 11), at(2026, 12, 13, 11), at(2026, 12, 14, 1)});
    auto log = app_log::init_with(options(times));
    ::testing::internal::CaptureStderr();
    app_log::log(log, "lost");
    app_log::log(log, "next day");
    log.close(kWriterWait);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto problem = text + (dir_ / "app_20261213.log").string() + ": ";
    EXPECT_THAT(err, ::testing::HasSubstr("[log] " + problem));
    const auto problems = log.take_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], ::testing::StartsWith(problem));
    EXPECT_EQ(slurp(dir_ / "app_20261214.log"), "[2026-12-14 01:00:00.000] next day\n");
  }
  i18n::set_locale("en");
}

// A folder that cannot be made failed on every line, on standard error only: said once now, for
// the window too, however many lines follow.
TEST_F(AppLogTest, AFolderThatCannotBeMadeIsSaidOnce) {
  fs::create_directories(root_);
  std::ofstream(dir_) << "a file where the folder should be";
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 11)})));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) app_log::log(log, "lost");
  log.close(kWriterWait);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[log] cannot create the log folder " + dir_.string() + ": "), 1u) << err;
  const auto problems = log.take_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], ::testing::StartsWith("cannot create the log folder " + dir_.string() + ": "));
  EXPECT_TRUE(log.take_problems().empty()) << "taken once";
}

// Heartbeats kept the writer from ever being idle and 256 lines took minutes: the file lagged the
// screen by that much. Lines that keep coming reach the disk within the flush delay.
TEST_F(AppLogTest, ALineIsOnDiskSoonWhileLinesKeepComing) {
  auto o = options(sequence({at(2026, 12, 13, 11)}));
  o.flush_delay = milliseconds(100);
  auto log = app_log::init_with(std::move(o));
  const auto file = dir_ / "app_20261213.log";
  app_log::log(log, "first");
  // One line every 20 ms: fewer than 256 in the generous deadline, and never 5 s of silence.
  bool on_disk = false;
  for (int i = 0; i < 250 && !on_disk; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    app_log::log(log, "heartbeat");
    on_disk = slurp(file).starts_with("[2026-12-13 11:00:00.000] first\n");
  }
  EXPECT_TRUE(on_disk);
  log.close(kWriterWait);
}

bool eventually_holds(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(2));
  return done();
}

TEST_F(AppLogTest, SilenceFlushesAndPurgesAgain) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app_20261206.log") << "seven days old on the 13th, eight on the 14th\n";
  auto next_day = std::make_shared<std::atomic<bool>>(false);
  auto o = options([next_day] { return *next_day ? at(2026, 12, 14, 0, 0, 5) : at(2026, 12, 13, 23); });
  o.idle_flush = milliseconds(10);
  ::testing::internal::CaptureStderr();
  auto log = app_log::init_with(std::move(o));
  app_log::log(log, "waiting");
  // No close: the line reaches the file after the silence, and the purge runs again.
  EXPECT_TRUE(eventually_holds([&] { return slurp(dir_ / "app_20261213.log") == "[2026-12-13 23:00:00.000] waiting\n"; }));
  EXPECT_TRUE(fs::exists(dir_ / "app_20261206.log"));
  *next_day = true;
  EXPECT_TRUE(eventually_holds([&] { return !fs::exists(dir_ / "app_20261206.log"); }));
  log.close(kWriterWait);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(AppLogTest, WriterThreadIsNamed) {
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 11)})));
  auto named = [] {
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
      if (slurp(t.path() / "comm") == "log-writer\n") return true;
    return false;
  };
  EXPECT_TRUE(eventually_holds(named));
  log.close(kWriterWait);
}

// ---- private temporary folder -------------------------------------------------------------------

TEST_F(AppLogTest, PrivateFolderIsCreatedOwnerOnly) {
  auto o = options(sequence({at(2026, 12, 13, 11)}));
  o.folder = {root_ / "priv", true};
  auto log = app_log::init_with(std::move(o));
  app_log::log(log, "x");
  log.close(kWriterWait);
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "priv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lines_of(root_ / "priv" / "app_20261213.log").size(), 1u);
}

TEST_F(AppLogTest, PrivateFolderWithOpenModeIsClosedToOthers) {
  fs::create_directories(root_ / "priv");
  fs::permissions(root_ / "priv", fs::perms(0777));
  auto o = options(sequence({at(2026, 12, 13, 11)}));
  o.folder = {root_ / "priv", true};
  auto log = app_log::init_with(std::move(o));
  app_log::log(log, "x");
  log.close(kWriterWait);
  EXPECT_EQ(fs::status(root_ / "priv").permissions(), fs::perms(0700));
}

TEST_F(AppLogTest, PrivateFolderThatIsALinkIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "priv");
  // An old-looking file behind the link must survive the purge too.
  std::ofstream(root_ / "elsewhere" / "app_20200101.log") << "keep";
  auto o = options(sequence({at(2026, 12, 13, 11)}));
  o.folder = {root_ / "priv", true};
  ::testing::internal::CaptureStderr();
  auto log = app_log::init_with(std::move(o));
  app_log::log(log, "x");
  log.close(kWriterWait);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[log] cannot create the log folder " + (root_ / "priv").string()));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "app_20200101.log"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "app_20261213.log"));
}

TEST_F(AppLogTest, FileThatIsALinkIsNotFollowed) {
  fs::create_directories(dir_);
  std::ofstream(root_ / "victim") << "precious";
  fs::create_symlink(root_ / "victim", dir_ / "app_20261213.log");
  ::testing::internal::CaptureStderr();
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 11)})));
  app_log::log(log, "x");
  log.close(kWriterWait);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("[log] cannot open the log file "));
  EXPECT_EQ(slurp(root_ / "victim"), "precious");
}

// ---- purge -------------------------------------------------------------------------------------

TEST_F(AppLogTest, PurgeDeletesFilesEightOrMoreDaysOld) {
  fs::create_directories(dir_);
  const char* doomed[] = {"app_20261205.log", "app_20261205_2.log", "app_20251231.log", "app_20260231.log"};
  const char* kept[] = {"app_20261206.log", "app_20261213.log", "app_20270101.log", "app_latest.log",
                        "app_2026121.log",  "notes.txt",        "app_20261399.log", "app_-2026120.log"};
  for (auto n : doomed) std::ofstream(dir_ / n) << "x";
  for (auto n : kept) std::ofstream(dir_ / n) << "x";
  fs::create_directories(dir_ / "app_20200101.log");  // a folder is never removed
  std::ofstream(root_ / "target") << "t";
  fs::create_symlink(root_ / "target", dir_ / "app_20200102.log");

  ::testing::internal::CaptureStderr();
  app_log::purge_expired({dir_, false}, at(2026, 12, 13, 23, 59));
  const std::string err = ::testing::internal::GetCapturedStderr();

  for (auto n : doomed) {
    EXPECT_FALSE(fs::exists(dir_ / n)) << n;
    EXPECT_THAT(err, ::testing::HasSubstr("[log] expired log removed " + (dir_ / n).string() + "\n"));
  }
  for (auto n : kept) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir_ / "app_20200101.log"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "app_20200102.log"));  // the link goes, its target stays
  EXPECT_TRUE(fs::exists(root_ / "target"));
}

TEST_F(AppLogTest, WriterPurgesAtStart) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app_20261201.log") << "old";
  ::testing::internal::CaptureStderr();
  auto log = app_log::init_with(options(sequence({at(2026, 12, 13, 11)})));
  log.close(kWriterWait);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir_ / "app_20261201.log"));
}

}  // namespace
