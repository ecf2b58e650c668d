/*
 * Sets fields of App and its parts by hand and checks what their queries answer: the busy
 * predicates, scope capture, the tick statistics and the calibration reset, plus two text readers.
 * The statistics tests depend on call order: the first note_tick() opens a window, later notes add
 * to it, and take_perf_report() reads it and starts the next. Time points are built from the
 * clock's epoch, so no test waits for real time.
 */
#include "app.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "parse_u32_auto.hpp"

using namespace std::chrono_literals;

namespace {

// ---- busy predicates -----------------------------------------------------------------------------

TEST(AppBusy, EachSourceAndOnlyTheListedOnes) {
  struct Case {
    const char* what;
    std::function<void(App&)> set;
    // bus_busy is the answer expected of is_bus_busy(), busy that of is_busy(). They differ in one
    // row, the active manual PDO read. The inactive rows fill in an object or a queue but leave
    // the active flag false: leftover data alone does not count.
    bool bus_busy, busy;
  } cases[] = {
      {"idle", [](App&) {}, false, false},
      {"automatic poll read", [](App& a) { a.sdo_book.auto_poll_read = PendingSdoRead{0x6041, 5, 0, {}}; }, true, true},
      {"segmented upload", [](App& a) { a.sdo_book.upload = SdoUpload{}; }, true, true},
      {"sidebar read or write", [](App& a) { a.sdo_book.od_read = OdRead{0x1008, 0, {}}; }, true, true},
      {"PDO write queue", [](App& a) { a.pdo_bus.write_queue = PdoWriteQueue{}; }, true, true},
      {"automatic PDO sync", [](App& a) { a.pdo_bus.auto_sync_queue = AutoPdoSyncQueue{}; }, true, true},
      {"node probe", [](App& a) { a.probe.node_probe = NodeProbe{}; }, true, true},
      {"LSS bit-rate change", [](App& a) { a.lss.bitrate = LssBitrateChange{}; }, true, true},
      {"LSS selective node-ID change", [](App& a) { a.lss.node_id = LssNodeIdChange{}; }, true, true},
      {"block program streams", [](App& a) { a.scratch.engine_flag = true; }, true, true},
      {"block program read", [](App& a) { a.sdo_book.scratch_read = PendingSdoRead{}; }, true, true},
      {"calibration run", [](App& a) { a.calib.active = true; }, true, true},
      {"calibration all-submodes sequence", [](App& a) { a.calib.all_mode = true; }, true, true},
      {"calibration poll", [](App& a) { a.calib_bus.poll.active = true; }, true, true},
      {"manual PDO read counts only for is_busy", [](App& a) { a.pdo_bus.read_watch.active = true; }, false, true},
      // Not sources:
      {"LSS Global switch alone", [](App& a) { a.lss.global = LssGlobalSwitch{}; }, false, false},
      {"LSS Fastscan alone", [](App& a) { a.lss.fastscan = LssFastscan{}; }, false, false},
      {"pending mode write alone", [](App& a) { a.drive_panel.mode_write = ModeWrite{}; }, false, false},
      {"inactive calibration poll record", [](App& a) { a.calib_bus.poll = CalibPoll{false, 0x3000, 2}; }, false, false},
      {"inactive manual PDO read with a queue", [](App& a) { a.pdo_bus.read_watch.queue.push_back({0x1800, 1}); },
       false, false},
      {"scope capture", [](App& a) { a.scope_capture.capturing = true; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh App for each row, so a source set by one row cannot make a later one busy.
    App app;
    c.set(app);
    EXPECT_EQ(app.is_bus_busy(), c.bus_busy);
    EXPECT_EQ(app.is_busy(), c.busy);
  }
}

TEST(AppBusy, AnyScopeCapturingLooksAtParkedNodesToo) {
  App app;
  EXPECT_FALSE(app.any_scope_capturing());
  // Entries for nodes 2 and 7 exist but hold false: the flags decide, not the presence of entries.
  app.scope_capture.parked_capturing = {{2, false}, {7, false}};
  EXPECT_FALSE(app.any_scope_capturing());
  app.scope_capture.parked_capturing[7] = true;
  EXPECT_TRUE(app.any_scope_capturing());
  app.scope_capture.parked_capturing.clear();
  app.scope_capture.capturing = true;
  EXPECT_TRUE(app.any_scope_capturing());
}

// ---- number reading ----------------------------------------------------------------------------

TEST(ParseU32Auto, HexAfterPrefixDecimalOtherwise) {
  struct Case {
    const char* in;
    // std::nullopt means refused text, which keeps it apart from a valid 0. A plus sign is taken
    // before decimal digits but neither before nor after the 0x prefix, and 4294967296, one past
    // the 32-bit maximum, is refused instead of wrapping to 0.
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0x1A", 26},          {"0X1a", 26},          {"0x+1A", std::nullopt},          {"  +42 \t", 42},
      {"4294967295", 4294967295u}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0", 0}, {"007", 7},
      {"\xE3\x80\x80" "12\xC2\xA0", 12},  // ideographic and no-break spaces are white space too
      {"4294967296", std::nullopt}, {"0x100000000", std::nullopt}, {"0x", std::nullopt},
      {"0x+", std::nullopt},  {"+", std::nullopt},   {"-1", std::nullopt},   {"1 2", std::nullopt},
      {"", std::nullopt},     {"   ", std::nullopt}, {"12a", std::nullopt},  {"0x1G", std::nullopt},
      {"++1", std::nullopt},  {"+0x1A", std::nullopt}, {"1A", std::nullopt}, {"0x-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_u32_auto(c.in), c.want);
  }
}

// ---- performance statistics -----------------------------------------------------------------------

TEST(PerfLog, EnvironmentValues) {
  struct Case {
    std::optional<std::string_view> value;
    // Blank text, 0, false and off give false, whatever the letter case and surrounding spaces.
    // Words are compared whole and 00 is not read as a number, so no, 00 and offf all turn logging
    // on.
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"", false},   {"  ", false},    {"0", false},   {" FALSE ", false},
      {"Off", false},        {"false", false}, {"1", true},   {"yes", true},  {"no", true},
      {"2", true},           {"00", true},  {"\xFF", false},  {"offf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(perf_log_enabled(c.value), c.on);
  }
}

TEST(PerfReport, OneLineAfterAWholeSecondThenAFreshWindow) {
  App app;
  app.shell.perf_log = true;
  const auto t0 = App::Clock::time_point{} + 100s;
  // Twenty intervals adding up to one second: eighteen of 50 ms, one of 51.2 ms, one of 48.8 ms.
  auto t = t0;
  // There is no earlier tick to measure from, so this call adds no interval: 21 calls give n=20.
  app.note_tick(t);
  for (int i = 0; i < 20; ++i) {
    t += i == 5 ? 51200us : i == 6 ? 48800us : 50ms;
    // Nineteen intervals have passed: 17 x 50 + 51.2 + 48.8 = 950 ms. The refused report must
    // leave the window alone, or the final n would fall short of 20.
    if (i == 18) {
      EXPECT_EQ(app.take_perf_report(t), std::nullopt) << "0.95 s is not a whole second";
    }
    app.note_tick(t);
  }
  for (int i = 0; i < 7; ++i) app.shell.perf.note_fast_tick();
  for (std::size_t n : {3, 12, 5}) app.shell.perf.note_queue_depth(n);
  app.shell.perf.note_sdo_response(3ms);
  app.shell.perf.note_sdo_response(5ms);
  // Two samples count, 16.4 and the negative one taken as 0, hence avg=8.2 and last=0.0.
  app.note_frame_sample(16.4f);
  app.note_frame_sample(std::nullopt);  // no frame this tick: nothing recorded
  app.note_frame_sample(-3.0f);         // counts as zero time
  app.shell.perf.rebuilds = 4;
  app.shell.perf.culled = 9;

  EXPECT_EQ(app.take_perf_report(t),
            "[PERF] serial_tick: n=20 max=51.2ms avg=50.0ms | fast_tick=7 | queue_max=12 | "
            "sdo_rtt: n=2 max=5.0ms avg=4.0ms | frame: n=2 max=16.4ms avg=8.2ms last=0.0ms | "
            "scratch: n=0 max=0.0ms avg=0.0ms | rebuilds=4 culled=9");

  // Everything starts again, except the previous tick, which the next interval is measured from.
  PerfStats fresh;
  fresh.report_start = t;
  fresh.last_tick = t;
  EXPECT_EQ(app.shell.perf, fresh);
  EXPECT_EQ(app.take_perf_report(t + 999ms), std::nullopt);
  // Measured from the tick at t, in the window already reported. Had last_tick been cleared as
  // well, this interval would be lost.
  app.note_tick(t + 60ms);
  EXPECT_EQ(app.shell.perf.serial_tick.total, 60ms);
  EXPECT_EQ(app.take_perf_report(t + 1s).value().substr(0, 49),
            "[PERF] serial_tick: n=1 max=60.0ms avg=60.0ms | f");
}

// perf_log keeps its default here, and 3 s after the first tick there is still no report. Asking
// for one must not open a new window: three ticks make two intervals, and report_start stays at
// t0.
TEST(PerfReport, OffMakesNoReportAndKeepsCounting) {
  App app;
  const auto t0 = App::Clock::time_point{} + 5s;
  app.note_tick(t0);
  app.note_tick(t0 + 2s);
  EXPECT_EQ(app.take_perf_report(t0 + 3s), std::nullopt);
  app.note_tick(t0 + 3s);
  EXPECT_EQ(app.shell.perf.serial_tick_count, 2u);
  EXPECT_EQ(app.shell.perf.report_start, t0);
}

TEST(PerfReport, NoTickYetNoReportAndCountersSaturate) {
  PerfStats p;
  EXPECT_EQ(p.take_report(App::Clock::time_point{} + 1h), std::nullopt);
  // Plain unsigned addition would wrap this count to 0.
  p.fast_tick_count = std::numeric_limits<std::uint32_t>::max();
  p.note_fast_tick();
  EXPECT_EQ(p.fast_tick_count, std::numeric_limits<std::uint32_t>::max());
  // One nanosecond below the limit, so adding 5 ms has to clamp; signed overflow is undefined in
  // C++.
  p.sdo_rtt.total = std::chrono::nanoseconds::max() - 1ns;
  p.note_sdo_response(5ms);
  EXPECT_EQ(p.sdo_rtt.total, std::chrono::nanoseconds::max());
}

// ---- calibration reset -----------------------------------------------------------------------------

TEST(CalibStateReset, KeepsMaskSelectionAndPollCountClearsTheRun) {
  using calib::CalibSubmode;
  calib::CalibState s;
  s.result_reads = {{0x3011, 1}, {0x3011, 2}};
  s.all_queue = {CalibSubmode::EncoderDir, CalibSubmode::HallSensor};
  s.supported_mask = 0x05;
  s.motor_params.fill(1);
  s.sensor_params.fill(2);
  s.phase_params.fill(3);
  s.poll_count = 42;
  s.submode = CalibSubmode::All;
  s.active = s.all_mode = s.factory_save_armed = s.factory_restore_armed = true;
  s.submode_results.fill(calib::SubmodeResult::Done);
  s.phase = calib::CalibPhase::Running;
  s.enable_step = 2;
  s.start_step = 1;

  s.reset();
  // Defaults plus the three kept fields: comparing whole states catches a run field that reset()
  // leaves filled.
  calib::CalibState want;
  want.supported_mask = 0x05;
  want.submode = CalibSubmode::All;
  want.poll_count = 42;
  EXPECT_EQ(s, want);
}

}  // namespace
