// The frame's pure parts: UUID parsing, renderers, event folding, progress lines, the update tally
// and the JSON objects against their golden layouts.
#include "one_shot.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "json.hpp"
#include "orv_common/i18n.hpp"
#include "support/layout.hpp"
#include "support/run.hpp"

namespace {

using namespace orv_maintain_cli;
using namespace orv_maintain_cli::one_shot;
using orv_maintain::model::DeviceStatus;

// Every Frame test gets a new fixture, so both streams start empty and a test sees just its own
// output. Tests that need neither the captured output nor a set locale use plain TEST with their
// own suite names.
class Frame : public testing::Test {
 protected:
  void SetUp() override {
    // The locale belongs to the process, not to env. It is set before each test because the
    // expected texts are English and another test may have switched it.
    i18n::set_locale("en");
    // env only points at the streams. They are declared before it in the fixture, so they outlive
    // it.
    env.out = &out;
    env.err = &err;
  }
  std::ostringstream out, err;
  Env env;
};

// The CAN ID, baud rate and protocol stay unset here, so a row built from this snapshot shows
// dashes in those columns until a test fills them in.
DeviceSnapshot snap(std::uint32_t uuid) {
  DeviceSnapshot s;
  s.uuid = uuid;
  s.node_id = 3;
  s.product_id = 0x12;
  // High byte major, low byte minor: 0x0102 is rendered as 1.2 in the device table.
  s.version = 0x0102;
  return s;
}

TEST_F(Frame, ParseUuidTakesHexWithOptionalPrefixAndSign) {
  // Prefix and plus sign are both optional and may be combined, with the sign after the prefix as
  // in the last entry.
  for (const char* ok : {"DEADBEEF", "deadbeef", "0xDEADBEEF", "0Xdeadbeef", "+deadbeef", "0x+DEADBEEF"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(parse_uuid(ok), 0xDEADBEEFu);
  }
  EXPECT_EQ(parse_uuid("+1"), 1u);
  EXPECT_EQ(parse_uuid("0"), 0u);
  EXPECT_EQ(parse_uuid("00000000FFFFFFFF"), 0xFFFFFFFFu);  // leading zeros do not overflow
  // 100000000 is nine hex digits, one past the largest 32-bit value 0xFFFFFFFF, so it must be
  // refused rather than wrapped to 0. In 0x0x1 only one prefix may be taken off, and the second x
  // is then not a digit.
  for (const char* bad : {"0x", "", "-1", "100000000", "0xG1", "+", "DEAD BEEF", "0x0x1"}) {
    SCOPED_TRACE(bad);
    auto r = parse_uuid(bad);
    // Stops here if a bad text was accepted, because the next lines read the error of r.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid UUID: {} (hex expected, e.g. DEADBEEF)", bad));
    // The parse error carries no exit code of its own.
    EXPECT_FALSE(r.error().exit_code());
  }
}

// Widths are terminal columns, not bytes or characters. The two Chinese characters fill 4 of 6
// columns and get two spaces, while a text already wider than its column comes back whole, even if
// that pushes the row out of line.
TEST_F(Frame, PadCountsWideCharactersTwiceAndNeverCuts) {
  EXPECT_EQ(pad("CAN ID", 7), "CAN ID ");
  EXPECT_EQ(pad("节点", 6), "节点  ");
  EXPECT_EQ(pad("0x0000002A", 4), "0x0000002A");
  EXPECT_EQ(pad("—", 6), "—     ");  // the dash is narrow
  EXPECT_EQ(format_baud(1000), "1M");
  EXPECT_EQ(format_baud(800), "800K");
  EXPECT_EQ(format_baud(std::nullopt), "—");
  EXPECT_EQ(protocol_label(0), "CiA402");
  EXPECT_EQ(protocol_label(1), "KLIPPER");
  // A number without a known name falls back to two-digit hex, while an absent value gives the
  // dash.
  EXPECT_EQ(protocol_label(2), "0x02");
  EXPECT_EQ(protocol_label(std::nullopt), "—");
}

TEST_F(Frame, StatusTextPerStatus) {
  DeviceUi row = DeviceUi::from_snapshot(snap(1));
  struct Case {
    DeviceStatus status;
    const char* want;
  };
  // The row has neither firmware nor error text yet, which is why two of the texts have a gap:
  // nothing follows the v, and nothing follows "Failed: ". The percentage is rounded to one
  // decimal, so 42.46 becomes 42.5%.
  const Case cases[] = {
      {DeviceStatus::Connecting{}, "Connecting"}, {DeviceStatus::Online{}, "Online"},
      {DeviceStatus::Updatable{}, "Update v avail"}, {DeviceStatus::UpToDate{}, "Up to date"},
      {DeviceStatus::Updating{42.46}, "42.5%"},  {DeviceStatus::Verifying{}, "Verifying"},
      {DeviceStatus::Upgrading{}, "Upgrading"},  {DeviceStatus::Completed{}, "Done"},
      {DeviceStatus::Failed{}, "Failed: "},
  };
  for (const auto& c : cases) {
    row.status = c.status;
    EXPECT_EQ(status_text(row), c.want);
  }
  row.status = DeviceStatus::Failed{};
  // The reason for a failure is read from the row, not from the status value.
  row.error = "crc";
  EXPECT_EQ(status_text(row), "Failed: crc");
  // The row still holds the error "crc" from above, and the expected text shows that it appears
  // only for a failed status.
  row.status = DeviceStatus::Updatable{};
  row.available_firmware = orv_maintain::firmware::FirmwareInfo{.version = "2.1"};
  EXPECT_EQ(status_text(row), "Update v2.1 avail");
}

TEST_F(Frame, DeviceTableInBothLanguages) {
  DeviceUi a = DeviceUi::from_snapshot(snap(0x2A));
  a.can_id = 5;
  a.can_baudrate = 1000;
  a.protocol = 1;
  DeviceUi b = DeviceUi::from_snapshot(snap(0xB));
  // With node and CAN settings both absent, this row covers the dash in each optional column. The
  // dash takes several bytes but one column, so the following columns must still line up.
  b.node_id.reset();
  EXPECT_EQ(device_table({b, a}),
            "UUID         Node   Version Product  CAN ID  Baud     Protocol Status\n"
            "0x0000000B   —      1.2    0x0012   —       —        —        Online\n"
            "0x0000002A   3      1.2    0x0012   5       1M       KLIPPER  Online\n");
  i18n::set_locale("zh-CN");
  const auto zh = clitest::lines(device_table({a}));
  // Switched back before the first assertion: a failing ASSERT leaves the test at once and would
  // leave Chinese set for whatever runs next.
  i18n::set_locale("en");
  ASSERT_EQ(zh.size(), 2u);
  // The Chinese heading is four columns wide, so it gets the same three spaces as "Node" and the
  // columns stay aligned.
  EXPECT_TRUE(zh[0].starts_with("UUID         节点   ")) << zh[0];
  EXPECT_TRUE(zh[1].ends_with("在线")) << zh[1];
}

// The return value tells device events from the rest: true for added, updated and removed, false
// for messages and update results.
TEST_F(Frame, ApplyEventFoldsDevicesAndPrintsLinesByMode) {
  DeviceTable table;
  EXPECT_TRUE(apply_event(env, table, Event{Event::DeviceAdded{snap(7)}}, OutputMode::ErrorStream));
  auto later = snap(7);
  later.can_id = 9;
  EXPECT_TRUE(apply_event(env, table, Event{Event::DeviceUpdated{later}}, OutputMode::ErrorStream));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at(7).can_id, 9u);
  EXPECT_TRUE(apply_event(env, table, Event{Event::DeviceRemoved{7, "offline"}}, OutputMode::ErrorStream));
  // Device 8 was never added. Its removal still returns true, so the result does not prove that
  // the table changed.
  EXPECT_TRUE(apply_event(env, table, Event{Event::DeviceRemoved{8, "manual"}}, OutputMode::ErrorStream));
  EXPECT_TRUE(table.empty());
  // Neither this notice nor the finished update below prints anything. The exact checks of err and
  // out at the end of the test rely on that.
  EXPECT_FALSE(apply_event(env, table, Event{Event::Notice{"quiet"}}, OutputMode::Text));
  EXPECT_FALSE(apply_event(env, table, Event{Event::UpdateFinished{true, 1, {}}}, OutputMode::Text));

  // The mode alone picks the destination: ErrorStream writes to err, Text to out, and Json to out
  // as one object per line with quotes escaped.
  EXPECT_FALSE(apply_event(env, table, Event{Event::Log{"to err"}}, OutputMode::ErrorStream));
  EXPECT_FALSE(apply_event(env, table, Event{Event::Error{"to out"}}, OutputMode::Text));
  EXPECT_FALSE(apply_event(env, table, Event{Event::Log{"as \"json\""}}, OutputMode::Json));
  EXPECT_EQ(err.str(), "to err\n");
  const auto lines = clitest::lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "to out");
  EXPECT_EQ(lines[1], R"({"event":"log","message":"as \"json\""})");
  layout::check(lines[1], "NdEvent");
}

TEST_F(Frame, ProgressLinesInTextAndJson) {
  GlobalArgs args;
  orv_maintain::client::IAPClientProgress p;
  p.state = 4;
  // 4246 of 10000 bytes is 42.46 percent, printed as 42.5%.
  p.bytes_written = 4246;
  p.bytes_total = 10000;
  emit_progress(env, args, 0x2A, p);
  p.state = 2;
  // A total of zero must give 0.0 percent instead of a division by zero. State 2 has no text label
  // and prints as [?], yet the JSON form below names it "connecting".
  p.bytes_total = 0;
  emit_progress(env, args, 0x2A, p);
  EXPECT_EQ(out.str(), "0x0000002A [Writing] 42.5%\n0x0000002A [?] 0.0%\n");
  // Drops the text lines so that the count below covers the JSON lines alone.
  out.str("");
  args.json = true;
  emit_progress(env, args, 0x2A, p);
  p.state = 8;
  p.bytes_total = 2;
  p.bytes_written = 1;
  // The error key appears only when there is an error; the line emitted before this one has none.
  p.error = "nack";
  emit_progress(env, args, 0x2A, p);
  const auto lines = clitest::lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"progress","uuid":"0x0000002A","state":"connecting","percent":0.0})");
  EXPECT_EQ(lines[1], R"({"event":"progress","uuid":"0x0000002A","state":"error","percent":50.0,"error":"nack"})");
  for (const auto& l : lines) layout::check(l, "NdEvent");
}

TEST(ConnectBatch, ConnectedKeepsTheRestOfItsBatch) {
  std::vector<Event> pending;
  auto step = fold_connect_batch({Event{Event::Log{"before"}}}, pending);
  EXPECT_EQ(step.kind, ConnectStep::Kind::Waiting);
  // Events after Connected in the same batch are kept: the devices found first come in it.
  step = fold_connect_batch({Event{Event::Connected{"can0"}}, Event{Event::DeviceAdded{snap(4)}}, Event{Event::Log{"after"}}},
                            pending);
  EXPECT_EQ(step.kind, ConnectStep::Kind::Connected);
  // One event from the first call plus two from the second: pending grows across calls in arrival
  // order, and Connected itself is consumed, not stored.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0], Event{Event::Log{"before"}});
  EXPECT_TRUE(pending[1].is<Event::DeviceAdded>());
  EXPECT_EQ(pending[2], Event{Event::Log{"after"}});

  std::vector<Event> none;
  // The error comes before Connected in the same batch and decides the result. Its text is passed
  // on unchanged.
  step = fold_connect_batch({Event{Event::Log{"x"}}, Event{Event::Error{"打开 can0 失败: IO错误: gone"}}, Event{Event::Connected{"can0"}}}, none);
  EXPECT_EQ(step.kind, ConnectStep::Kind::Failed);
  EXPECT_EQ(step.error, "打开 can0 失败: IO错误: gone");
}

TEST(UpdateTally, OnlyTargetsCountAndTheLaterReportWins) {
  UpdateTally t({0x10, 0x20});
  // A report from a device that is not a target counts for nothing: it must not end the wait.
  EXPECT_FALSE(t.record(0x30, true));
  EXPECT_FALSE(t.complete());
  // record() returns whether the device is a target, not whether its update succeeded: this
  // failure report still returns true.
  EXPECT_TRUE(t.record(0x10, false));
  EXPECT_FALSE(t.complete());
  EXPECT_EQ(t.failed(), std::vector<std::uint32_t>{0x10});
  // The success replaces the earlier failure of 0x10, which leaves one success and 0x20 as the
  // only failed device.
  t.record(0x10, true);
  t.record(0x20, false);
  // Complete means that each target has reported, whatever the outcome.
  EXPECT_TRUE(t.complete());
  EXPECT_EQ(t.successes(), 1u);
  EXPECT_EQ(t.failed(), std::vector<std::uint32_t>{0x20});
}

TEST(JsonObjects, MatchTheirGoldenLayouts) {
  DeviceUi plain = DeviceUi::from_snapshot(snap(0x2A));
  plain.version_text = "1.2";
  DeviceUi full = DeviceUi::from_snapshot(snap(0xDEADBEEF));
  full.node_id.reset();
  full.product_id = 0x102;
  full.version_text = "0.0";
  full.can_id = 5;
  full.can_baudrate = 1000;
  full.protocol = 1;
  full.available_firmware = orv_maintain::firmware::FirmwareInfo{.version = "2.0", .size = 4096, .product = 0x102};
  full.status = DeviceStatus::Updating{25};
  // The golden file is one JSON array spread over two lines, one device on each. The checks below
  // therefore add the opening bracket and comma to the first object and the closing bracket to the
  // second.
  const auto golden = clitest::lines(clitest::read_file(std::string(ORV_SOURCE_DIR) +
                                                        "/apps/orv-maintain-cli/tests/golden/device_json.json"));
  ASSERT_EQ(golden.size(), 2u);
  EXPECT_EQ("[" + json::compact(json::DeviceJson::from_ui(plain).to_json()) + ",", golden[0]);
  EXPECT_EQ(json::compact(json::DeviceJson::from_ui(full).to_json()) + "]", golden[1]);

  json::ScanOutput scan{"can0", "/tmp/fw", 0, {}};
  EXPECT_EQ(json::pretty(scan.to_json()) + "\n",
            clitest::read_file(std::string(ORV_SOURCE_DIR) + "/apps/orv-maintain-cli/tests/golden/scan_empty.txt"));
  scan.devices = {json::DeviceJson::from_ui(plain), json::DeviceJson::from_ui(full)};
  layout::check(json::pretty(scan.to_json()), "ScanOutput");

  // Absent optional fields are left out of the object, not written as null.
  EXPECT_EQ(json::compact(json::ResultOutput{0x2A, true, std::nullopt, std::nullopt}.to_json()),
            R"({"uuid":"0x0000002A","ok":true})");
  // The raw string needs the delimiter j because the message ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(json::compact(json::UpdateSummary{false, 1, 0, "Update timed out (600s)"}.to_json()),
            R"j({"ok":false,"updated":1,"failed":0,"error":"Update timed out (600s)"})j");
  EXPECT_EQ(json::compact(json::NdEvent::device_removed(7, "offline").to_json()),
            R"({"event":"device_removed","uuid":"0x00000007","message":"offline"})");
  EXPECT_EQ(json::compact(json::NdEvent::update_done(7, false, std::nullopt).to_json()),
            R"({"event":"update_done","uuid":"0x00000007","ok":false})");
  layout::check(json::compact(json::SettingsOutput{1, std::nullopt, 500, 0}.to_json()), "SettingsOutput");
  layout::check(json::compact(json::NdEvent::device_added(1).to_json()), "NdEvent");
  // Bytes from a device that are not UTF-8 are replaced, not thrown on.
  EXPECT_EQ(json::compact(json::NdEvent::log("bad \xFF byte").to_json()), "{\"event\":\"log\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
