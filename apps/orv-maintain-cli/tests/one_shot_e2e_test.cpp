// The device commands end to end: the one-shot functions with a real worker on the virtual CAN bus
// and simulated bootloader devices.
#include "one_shot.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "json.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/worker_options.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/vcan.hpp"
#include "support/guarded_driver.hpp"
#include "support/layout.hpp"
#include "support/run.hpp"

namespace {

using namespace orv_maintain_cli;
using namespace std::chrono_literals;
using one_shot::Env;

// Drives the one-shot functions in process: a test sets args, calls one function with env, then
// reads the captured text in out and the simulated devices' state through boot. The default worker
// runs over bus, the same virtual bus the devices sit on, so a command's effect can be checked on
// the device and not just in the printed reply.
class DeviceCommands : public testing::Test {
 protected:
  void SetUp() override {
    clitest::apply_env(clitest::isolated_env(tmp.path()));
    i18n::set_locale("en");
    fw_dir = tmp.path() / "fw";
    args.interface = "vcan0";
    args.firmware_dir = fw_dir.string();
    // With no extra wait, a missing device is reported as "did not appear within 0s". Scan keeps a
    // minimum listening time of its own even so.
    args.wait = 0;
    env.out = &out;
    env.err = &err;
    env.list_interfaces = [] { return std::vector<std::string>{"vcan0"}; };
    // This default never asks monitor to stop, so a test that calls monitor must first install a
    // predicate that turns false.
    env.keep_monitoring = [] { return true; };
    // Goes through joins so that TearDown can wait for the worker. The counter rises before the
    // worker starts, which lets tests prove that a command was refused without one; a test that
    // installs its own spawn_worker leaves it at 0.
    env.spawn_worker = joins.wrap([this](const std::filesystem::path& dir) {
      ++spawned;
      orv_maintain::worker::Options o;
      // The lambda holds its own copy of the bus object, yet the worker still meets the devices in
      // boot, because copies stand for one bus. It is mutable since a captured copy would
      // otherwise be const when handed to the driver.
      o.open_bus = [bus = bus](asio::any_io_executor ex, const std::string&) mutable {
        return std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError>(
            std::make_unique<clitest::GuardedDriver>(bus, ex, "worker"));
      };
      // Short, to keep the tests quick, but still three times the 100 ms reset_period that
      // add_device gives each device. A window below that period could close before a device is
      // heard.
      o.discovery_window = 300ms;
      return orv_maintain::worker::WorkerHandle::spawn_inner(dir, std::nullopt, std::move(o));
    });
  }

  // Returns the index that boot.with takes to reach this device later. The one version value fills
  // both version fields: 0x0100 is shown as 1.0 and 0x0200 stands for 2.0. The settings triple is
  // CAN ID, baud rate in kbps and protocol, so an untouched device reads back as 7, 500 and 0.
  std::size_t add_device(std::uint32_t uuid, std::uint16_t product, std::uint16_t version = 0x0100) {
    return boot.add({.uuid = uuid, .version = version, .product_id = product, .firmware_version = version,
                     .settings = {7, 500, 0}, .reset_period = 100ms});
  }
  // Puts a package where the catalogue looks: product "0x12" with version "1.3" becomes
  // 0x12_1.3.zip in fw_dir. It makes a device updatable only if the product matches and the
  // version is above the device's own.
  void add_package(std::string_view product, std::string_view version, std::string image) {
    clitest::write_file(fw_dir / (std::string(product) + "_" + std::string(version) + ".zip"),
                        clitest::package(product, version, std::move(image)));
  }
  // No worker outlives its test: it would run on against the next test's bus and environment.
  void TearDown() override { joins.join(); }
  // A final newline adds no empty element, so back() is the last line printed. An empty last
  // element therefore means that a blank line was really written, as after the scan table.
  std::vector<std::string> out_lines() const { return clitest::lines(out.str()); }

  clitest::TempDir tmp;
  std::filesystem::path fw_dir;
  // boot is built from bus, so bus has to stay declared first; members are destroyed in reverse
  // order, which also removes the devices before the bus.
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices boot{bus};
  GlobalArgs args;
  std::ostringstream out, err;
  // Declared before env, so the wrapped spawn function in env is destroyed before the object that
  // made it.
  one_shot::WorkerJoin joins;
  Env env;
  int spawned = 0;
};

// The devices are added as 2B then 0A and expected as 0A then 2B, so the listing is ordered by
// UUID and not by arrival. Only product 0x12 has a package, and 1.3 is above the default 1.0, so
// one row offers an update and the other stays Online.
TEST_F(DeviceCommands, ScanListsTheDevicesInTextAndJson) {
  add_device(0x2B, 0x12);
  add_device(0x0A, 0x34);
  add_package("0x12", "1.3", std::string(100, 'a'));
  ASSERT_TRUE(one_shot::scan(env, args)) << err.str();
  const auto lines = out_lines();
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_EQ(lines[0], "Loaded 1 firmware from " + fw_dir.string());
  EXPECT_EQ(lines[1], "UUID         Node   Version Product  CAN ID  Baud     Protocol Status");
  EXPECT_TRUE(lines[2].starts_with("0x0000000A   ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" 1.0    0x0034   7       500K     CiA402   Online")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("0x0000002B   ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("Update v1.3 avail")) << lines[3];
  EXPECT_EQ(lines[4], "");

  // Empties the capture so that the JSON text stands alone. The second scan also needs the first
  // one to have given up the interface, or it would be refused as in use.
  out.str("");
  args.json = true;
  ASSERT_TRUE(one_shot::scan(env, args)) << err.str();
  std::string text = out.str();
  // The JSON form is one document with a closing newline, which is taken off before the layout
  // check.
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  const auto j = layout::check(text, "ScanOutput");
  EXPECT_EQ(j["interface"], "vcan0");
  EXPECT_EQ(j["firmware_count"], 1);
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0]["uuid"], "0x0000000A");
  // A device without an update lacks the key altogether; it is not present as null.
  EXPECT_FALSE(j["devices"][0].contains("available_firmware"));
  EXPECT_EQ(j["devices"][1]["status"], "updatable");
  EXPECT_EQ(j["devices"][1]["available_firmware"]["path"], "");
  // The size is that of the firmware image, 100 bytes here, and not of the zip around it.
  EXPECT_EQ(j["devices"][1]["available_firmware"]["size"], 100);
}

TEST_F(DeviceCommands, ScanWithoutDevicesWaitsItsWindowAndSaysSo) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(one_shot::scan(env, args));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);  // --wait 0 still listens 4 s
  const auto lines = out_lines();
  // Three lines in all means that the two hints take the place of the table: no header is printed
  // for an empty list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Connected — waiting for devices to enter IAP mode…");
  EXPECT_EQ(lines[2], "Reset / power-cycle a device to bring it into update mode.");
}

TEST_F(DeviceCommands, ConnectFailsWithTheWorkersTextOrWithoutAnInterface) {
  // The worker starts normally and fails only when it opens the bus, so the error has to travel
  // from the worker back to connect. It is wrapped in joins as well, because a worker that fails
  // to open still has to be waited for.
  env.spawn_worker = joins.wrap([](const std::filesystem::path& dir) {
    orv_maintain::worker::Options o;
    o.open_bus = [](asio::any_io_executor, const std::string&)
        -> std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError> {
      return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::no_such_device)));
    };
    return orv_maintain::worker::WorkerHandle::spawn_inner(dir, std::nullopt, std::move(o));
  });
  auto r = one_shot::connect(env, args);
  ASSERT_FALSE(r);
  // Only the start is compared, since the rest is the system's own wording for the error.
  EXPECT_TRUE(r.error().to_string().starts_with("Opening vcan0 failed: I/O error: ")) << r.error().to_string();
  // This failure carries no exit code of its own, unlike the device failures in the tests below,
  // which carry 1 to 4.
  EXPECT_FALSE(r.error().exit_code());

  args.interface.reset();
  // The list is deliberately out of order: taking its first entry would give vcan1. The opener
  // still fails, and the name in its error text shows which interface was picked.
  env.list_interfaces = [] { return std::vector<std::string>{"vcan1", "can0"}; };
  args.interface.reset();
  // The first name in byte order is taken.
  auto picked = one_shot::connect(env, args);
  ASSERT_FALSE(picked);
  EXPECT_NE(picked.error().to_string().find("Opening can0 failed"), std::string::npos);

  // When the listing itself fails, the user sees the plain "No CAN interface found" and the
  // driver's error is not passed on.
  env.list_interfaces = [] { return std::expected<std::vector<std::string>, can_driver::CanError>(std::unexpected(
                                        can_driver::CanError(can_driver::CanError::Kind::Io))); };
  auto none = one_shot::connect(env, args);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "No CAN interface found");
}

TEST_F(DeviceCommands, ScanWaitTooLongForTheClockStillListens) {
  add_device(0x2A, 0x12);
  // As nanoseconds this is 9223372036000000000, just under the signed 64-bit limit of
  // 9223372036854775807. It fits alone, but less than a second of clock reading on top overflows
  // it. A wrapped deadline would lie in the past and end the scan before the device is heard.
  args.wait = 9223372036;  // seconds: past the clock's range once added to now
  args.json = true;
  ASSERT_TRUE(one_shot::scan(env, args)) << err.str();
  const auto j = json::Json::parse(out.str());
  ASSERT_EQ(j["devices"].size(), 1u) << out.str();
  EXPECT_EQ(j["devices"][0]["uuid"], "0x0000002A");
}

TEST_F(DeviceCommands, ASecondSessionOnTheInterfaceRefusesAtOnce) {
  add_device(0x2A, 0x12);
  // The session has to stay alive in first, because the interface is held for as long as it
  // exists.
  auto first = one_shot::connect(env, args);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto t0 = std::chrono::steady_clock::now();
  auto second = one_shot::settings(env, args, {SettingsCommand::Get{"2a"}});
  ASSERT_FALSE(second);
  // The refusal must come from the lock itself and not from a wait that runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(second.error().exit_code(), 1);
  EXPECT_EQ(second.error().to_string(), "CAN interface vcan0 is in use by another orv-maintain-cli session");
  EXPECT_EQ(spawned, 1);  // the second session never reached the bus
  // Once the first session ends, the interface is free again.
  { auto done = std::move(*first); }
  // The session was moved into the inner block and destroyed at its closing brace. first still
  // exists here, so a moved-from session must not keep the interface.
  ASSERT_TRUE(one_shot::settings(env, args, {SettingsCommand::Get{"2a"}})) << err.str();
  EXPECT_EQ(out.str(), "Device 0x0000002A: CAN ID=7  Baudrate=500 kbps  Protocol=0\n");
}

TEST_F(DeviceCommands, MonitorStreamsNdjsonLines) {
  add_device(0x2A, 0x12);
  args.json = true;
  // A slow first poll, as on a loaded machine: the discovery ends before the connection is seen,
  // so the device arrives in the same batch as Connected.
  env.timing.poll = 1s;
  // With polls one second apart, 2.5 s leaves room for a second poll after a slow first one.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  env.keep_monitoring = [&] { return std::chrono::steady_clock::now() < until; };
  ASSERT_TRUE(one_shot::monitor(env, args));
  const auto lines = out_lines();
  ASSERT_FALSE(lines.empty());
  bool added = false;
  for (const auto& l : lines) {
    const auto j = layout::check(l, "NdEvent");
    // value() with a default tolerates a line without an event name. The flag is overwritten by
    // each device_added, which is enough with a single device on the bus.
    if (j.value("event", "") == "device_added") added = j["uuid"] == "0x0000002A";
  }
  EXPECT_TRUE(added) << out.str();
}

TEST_F(DeviceCommands, MonitorTextPrintsTheTableAfterChanges) {
  add_device(0x2A, 0x12);
  const auto until = std::chrono::steady_clock::now() + 2000ms;
  // The predicate is the only thing that ends monitor here. It captures until by reference, which
  // is fine because the call returns within this scope.
  env.keep_monitoring = [&] { return std::chrono::steady_clock::now() < until; };
  ASSERT_TRUE(one_shot::monitor(env, args));
  const auto text = out.str();
  EXPECT_TRUE(text.starts_with("Monitoring (Ctrl-C to quit)…\n"));
  // The leading newline pins the header to the start of a line, after the opening message.
  EXPECT_NE(text.find("\nUUID         Node"), std::string::npos);
  EXPECT_NE(text.find("0x0000002A"), std::string::npos);
}

TEST_F(DeviceCommands, JumpStartsTheApplication) {
  const auto dev = add_device(0x2A, 0x12);
  args.json = true;
  ASSERT_TRUE(one_shot::jump(env, args, "2a")) << err.str();
  // The whole output is compared, so no progress or discovery text may mix with the JSON result.
  EXPECT_EQ(out.str(), "{\"uuid\":\"0x0000002A\",\"ok\":true}\n");
  layout::check(out_lines().at(0), "ResultOutput");
  // Asks the simulated device itself, so an "ok" printed without a real jump would fail.
  EXPECT_TRUE(boot.with(dev, [](auto& d) { return d.in_application(); }));
}

TEST_F(DeviceCommands, JumpFailuresAndAbsentDevices) {
  const auto dev = add_device(0x2A, 0x12);
  // Only the jump command is refused; the device still answers discovery. That separates a device
  // that says no, exit code 1, from one that is not there, exit code 2.
  boot.with(dev, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kJumpToApp; });
  auto r = one_shot::jump(env, args, "0x2A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 1);
  EXPECT_TRUE(r.error().to_string().starts_with("Jump failed for 0x0000002A: ")) << r.error().to_string();

  auto absent = one_shot::jump(env, args, "0x99");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().exit_code(), 2);
  EXPECT_EQ(absent.error().to_string(), "Device 0x00000099 did not appear within 0s");
}

TEST_F(DeviceCommands, UpdateOneDeviceStreamsProgressAndSucceeds) {
  const auto dev = add_device(0x2A, 0x12);
  std::string image(5000, '\0');
  // The bytes run 0, 7, 14 and so on, wrapping at 256: index 37 gives 259, stored as 3. The
  // pattern repeats only every 256 bytes, so a lost or shifted piece shows up in the flash
  // comparison, which a constant fill would hide.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  add_package("0x12", "1.3", image);
  args.json = true;
  auto r = one_shot::update(env, args, "0000002A", std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << out.str();
  const auto lines = out_lines();
  ASSERT_GE(lines.size(), 3u);
  int progress = 0, done = 0;
  json::Json last_progress;
  // Stops before the last line, which is the summary and has a different layout from the events.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto j = layout::check(lines[i], "NdEvent");
    if (j["event"] == "progress") {
      ++progress;
      last_progress = j;
      // Once the result is out, a late progress event would make a reader of the stream think the
      // update is still running.
      EXPECT_EQ(done, 0) << "progress after the result: " << lines[i];
    }
    if (j["event"] == "update_done") {
      ++done;
      EXPECT_EQ(j["uuid"], "0x0000002A");
      EXPECT_EQ(j["ok"], true);
    }
  }
  EXPECT_GT(progress, 0);
  EXPECT_EQ(done, 1);
  // The last progress before the result is the finished upgrade at 100 %.
  EXPECT_EQ(last_progress["state"], "completed") << out.str();
  EXPECT_EQ(last_progress["percent"], 100.0) << out.str();
  EXPECT_EQ(lines.back(), "{\"ok\":true,\"updated\":1,\"failed\":0}");
  layout::check(lines.back(), "UpdateSummary");
  const auto flash = boot.with(dev, [](auto& d) { return d.flash(); });
  EXPECT_EQ(std::string(flash.begin(), flash.end()), image);
}

TEST_F(DeviceCommands, UpdateAllUpdatesEveryUpdatableDeviceAndReportsFailures) {
  const auto good = add_device(0x11, 0x12);
  const auto bad = add_device(0x22, 0x12);
  add_device(0x33, 0x77);  // no package for its product: not a target
  add_package("0x12", "2.0", std::string(700, 'z'));
  // The device refuses only the finish request, so its update gets under way and fails at the end.
  // The other device must still succeed: one failure does not spoil the batch.
  boot.with(bad, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kUpgradeFinish; });
  auto r = one_shot::update(env, args, "all", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 3);
  EXPECT_EQ(r.error().to_string(), "Update failed: 0x00000022");
  const auto text = out.str();
  EXPECT_NE(text.find("Update succeeded for 0x00000011\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Update failed for 0x00000022: "), std::string::npos) << text;
  // The third device counts in neither number, as it was never a target.
  EXPECT_TRUE(text.ends_with("Batch update done: 1 ok, 1 failed\n")) << text;
  EXPECT_EQ(text.find("0x00000033 ["), std::string::npos);  // never upgraded
  EXPECT_TRUE(boot.with(good, [](auto& d) { return d.finished_ok(); }));

  out.str("");
  // x.zip does not exist, yet the complaint is about combining it with "all", so the arguments are
  // checked before the file is opened.
  auto with_file = one_shot::update(env, args, "all", std::string("x.zip"));
  ASSERT_FALSE(with_file);
  EXPECT_EQ(with_file.error().to_string(), "--firmware is only valid for a single device, not 'all'");
}

TEST_F(DeviceCommands, UpdateRejectsBadTargetsAndWaitsForTheDevice) {
  // The keyword is matched in lower case only. "ALL" is read as a UUID and fails on its letter L,
  // before a worker is started.
  auto bad = one_shot::update(env, args, "ALL", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid UUID: ALL (hex expected, e.g. DEADBEEF)");
  EXPECT_EQ(spawned, 0);
  auto absent = one_shot::update(env, args, "2A", std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().exit_code(), 2);
  EXPECT_EQ(absent.error().to_string(), "Device 0x0000002A did not appear within 0s");
  add_device(0x2A, 0x12);  // online, but no package: found, yet not updatable
  // Shares exit code 2 with the absent device, so only the text tells the two apart.
  auto newest = one_shot::update(env, args, "2A", std::nullopt);
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error().exit_code(), 2);
  EXPECT_EQ(newest.error().to_string(),
            "Device 0x0000002A found, but no newer firmware is available for its product");
  out.str("");
  // With "all", having nothing to update is a success, while the same state for a single named
  // device is an error.
  ASSERT_TRUE(one_shot::update(env, args, "all", std::nullopt));
  EXPECT_TRUE(out.str().ends_with("\nNo updatable devices\n")) << out.str();
}

TEST_F(DeviceCommands, UpdateFromAnExplicitPackageNeedsNoCatalogueEntry) {
  // The device is at 2.0 and the package at 1.0, outside fw_dir. Naming a file skips the
  // newer-version rule, so a downgrade is allowed; the product must still match, as the next test
  // shows.
  const auto dev = add_device(0x2A, 0x12, 0x0200);
  const auto file = tmp.path() / "elsewhere" / "old.zip";
  clitest::write_file(file, clitest::package("0x12", "1.0", std::string(900, 'o')));  // older than the device
  auto r = one_shot::update(env, args, "2A", file.string());
  ASSERT_TRUE(r) << r.error().to_string() << out.str();
  EXPECT_NE(out.str().find("Update succeeded for 0x0000002A\n"), std::string::npos) << out.str();
  EXPECT_EQ(boot.with(dev, [](auto& d) { return d.flash(); }).size(), 900u);
}

TEST_F(DeviceCommands, AnUpdateThatCannotStartFailsAtOnce) {
  add_device(0x2A, 0x12);
  const auto file = tmp.path() / "other.zip";
  clitest::write_file(file, clitest::package("0x99", "1.0", std::string(100, 'o')));  // another product
  // Far above the 15 s bound checked below, so an error noticed only when this limit runs out
  // would fail the test.
  env.timing.update = 30s;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = one_shot::update(env, args, "2A", file.string());
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(r.error().exit_code(), 3);
  EXPECT_EQ(r.error().to_string(), "Update failed: 0x0000002A");
  EXPECT_NE(out.str().find("Update failed for 0x0000002A: Firmware product=0x0099 does not match product=0x0012 of device 0x0000002A\n"),
            std::string::npos) << out.str();
}

TEST_F(DeviceCommands, UpdateThatNeverEndsTimesOutWithoutCountingItAsFailed) {
  const auto dev = add_device(0x2A, 0x12);
  add_package("0x12", "1.3", std::string(2048, 'b'));
  // The finish request goes unanswered: the worker waits 3 s for it, longer than our window.
  boot.with(dev, [](auto& d) { d.faults().no_reply_code = sim::bootloader::code::kUpgradeFinish; });
  env.timing.update = 1s;
  args.json = true;
  auto r = one_shot::update(env, args, "2A", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 3);
  EXPECT_EQ(r.error().to_string(), "Update timed out (1s)");
  // Both counts are 0 because the outcome is unknown: the device may yet finish. The summary line
  // is still printed on failure, with the reason in error, so a script reading the stream gets a
  // closing line.
  EXPECT_EQ(out_lines().back(), R"j({"ok":false,"updated":0,"failed":0,"error":"Update timed out (1s)"})j");
  layout::check(out_lines().back(), "UpdateSummary");
}

// A healthy write slower than the time limit (a large image on a slow bus) was cut at the limit
// however steadily it went: only a wait without progress ends an update.
TEST_F(DeviceCommands, ASlowWriteThatKeepsProgressingIsNotCutByTheTimeLimit) {
  const auto dev = add_device(0x2A, 0x12);
  const std::string image(8000, 'c');
  add_package("0x12", "1.3", image);
  // The mask drops the low seven bits of the identifier, so 0x280 to 0x2FF match: 0x2AA & 0x780 is
  // 0x280, while 0x300 stays 0x300 and passes undelayed. Slowing just this range stretches the
  // transfer and leaves other traffic at full speed.
  bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  env.timing.update = 1500ms;
  // The time measured from here includes connecting and discovery, so it is compared with twice
  // the limit, 3 s, and not with the limit alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = one_shot::update(env, args, "2A", std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << out.str();
  // The write really outlasted the limit.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * env.timing.update);
  const auto flash = boot.with(dev, [](auto& d) { return d.flash(); });
  EXPECT_EQ(std::string(flash.begin(), flash.end()), image);
}

TEST_F(DeviceCommands, MonitorReportsADeviceThatWentOffline) {
  const auto dev = add_device(0x2A, 0x12);
  // Replaces the default worker to shorten the offline timing: silence counts as offline after 600
  // ms and is looked for every 100 ms, so the removal comes well within the test's 8 s.
  env.spawn_worker = joins.wrap([this](const std::filesystem::path& dir) {
    orv_maintain::worker::Options o;
    o.open_bus = [bus = bus](asio::any_io_executor ex, const std::string&) mutable {
      return std::expected<std::unique_ptr<can_driver::CanDriver>, can_driver::CanError>(
            std::make_unique<clitest::GuardedDriver>(bus, ex, "worker"));
    };
    o.discovery_window = 300ms;
    o.timing.offline_after = 600ms;
    o.timing.sweep_every = 100ms;
    return orv_maintain::worker::WorkerHandle::spawn_inner(dir, std::nullopt, std::move(o));
  });
  bool silenced = false;
  const auto until = std::chrono::steady_clock::now() + 8s;
  // The predicate also acts as the script of the test. It silences the device only once its table
  // row, the UUID followed by spaces, has been printed; silenced earlier, the device might never
  // be listed and so never be removed.
  env.keep_monitoring = [&] {
    if (!silenced && out.str().find("0x0000002A   ") != std::string::npos) {
      boot.with(dev, [](auto& d) { d.faults().silent = true; });
      silenced = true;
    }
    // Stops as soon as the removal is reported; the 8 s cap only keeps a failing run from hanging.
    // The table after the removal must therefore be written before the predicate is asked again.
    return std::chrono::steady_clock::now() < until && out.str().find("offline, removed") == std::string::npos;
  };
  ASSERT_TRUE(one_shot::monitor(env, args));
  const std::string text = out.str();
  const auto at = text.find("Device 0x0000002A offline, removed\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The table after the removal is the header alone.
  EXPECT_EQ(text.substr(at), "Device 0x0000002A offline, removed\n\nUUID         Node   Version Product  CAN ID  Baud     Protocol Status\n\n");
}

TEST_F(DeviceCommands, SettingsGetSetAndSaveReachTheDevice) {
  const auto dev = add_device(0x2A, 0x12);
  ASSERT_TRUE(one_shot::settings(env, args, {SettingsCommand::Get{"2a"}})) << err.str();
  EXPECT_EQ(out.str(), "Device 0x0000002A: CAN ID=7  Baudrate=500 kbps  Protocol=0\n");
  out.str("");
  args.json = true;
  ASSERT_TRUE(one_shot::settings(env, args, {SettingsCommand::Get{"2a"}}));
  EXPECT_EQ(out.str(), "{\"uuid\":\"0x0000002A\",\"can_id\":7,\"can_baudrate\":500,\"control_protocol\":0}\n");
  layout::check(out_lines().at(0), "SettingsOutput");

  out.str("");
  ASSERT_TRUE(one_shot::settings(env, args, {SettingsCommand::Set{"2a", 9, 250, 1}})) << err.str();
  // The written list names the fields that were set, in the order CAN ID, baud rate, protocol.
  EXPECT_EQ(out.str(), "{\"uuid\":\"0x0000002A\",\"ok\":true,\"written\":[\"can_id\",\"can_baudrate\",\"control_protocol\"]}\n");
  layout::check(out_lines().at(0), "ResultOutput");
  // Set is checked against the working settings and Save, further down, against the saved ones:
  // they are separate copies in the device, and Save is a command of its own.
  EXPECT_EQ(boot.with(dev, [](auto& d) { return d.working_settings(); }), (std::array<std::uint32_t, 3>{9, 250, 1}));

  out.str("");
  args.json = false;
  ASSERT_TRUE(one_shot::settings(env, args, {SettingsCommand::Save{"2a"}})) << err.str();
  EXPECT_EQ(out.str(), "Settings saved for 0x0000002A\n");
  EXPECT_EQ(boot.with(dev, [](auto& d) { return d.saved_settings(); }), (std::array<std::uint32_t, 3>{9, 250, 1}));
}

TEST_F(DeviceCommands, SettingsFailuresCarryExitFour) {
  const auto dev = add_device(0x2A, 0x12);
  boot.with(dev, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kSaveSettings; });
  auto save = one_shot::settings(env, args, {SettingsCommand::Save{"2a"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().exit_code(), 4);
  EXPECT_TRUE(save.error().to_string().starts_with("Save settings failed for 0x0000002A: ")) << save.error().to_string();

  // Replaces the earlier fault, so saving is accepted again and only writes are refused.
  boot.with(dev, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kWriteSettings; });
  env.timing.outcome = 1500ms;
  // Only the baud rate is given, so it is the only field written and the one named in the error. A
  // refused write and an unanswered one share the same text.
  auto set = one_shot::settings(env, args, {SettingsCommand::Set{"2a", std::nullopt, 125, std::nullopt}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().exit_code(), 4);
  EXPECT_EQ(set.error().to_string(), "Write can_baudrate timed out / NACK for device 0x0000002A");
}

TEST_F(DeviceCommands, InvalidSettingValuesSendNothing) {
  add_device(0x2A, 0x12);
  struct Case {
    SettingsCommand::Set set;
    const char* message;
  };
  // Each row breaks one rule, with both ends of the CAN ID range covered by 0 and 128. The row
  // without values shows that an empty Set is an error and not a silent success.
  const Case cases[] = {
      {{"2a", 128, std::nullopt, std::nullopt}, "Invalid CAN ID (1-127)"},
      {{"2a", 0, std::nullopt, std::nullopt}, "Invalid CAN ID (1-127)"},
      {{"2a", std::nullopt, 200, std::nullopt}, "Invalid baudrate (100/125/250/500/800/1000 kbps)"},
      {{"2a", std::nullopt, std::nullopt, 2}, "Invalid protocol (0=CiA402, 1=KLIPPER)"},
      {{"2a", std::nullopt, std::nullopt, std::nullopt}, "Specify at least one of --can-id / --baudrate / --protocol"},
      {{"not-hex", 128, std::nullopt, std::nullopt}, "Invalid CAN ID (1-127)"},  // values are checked first
      {{"not-hex", 5, std::nullopt, std::nullopt}, "Invalid UUID: not-hex (hex expected, e.g. DEADBEEF)"},
  };
  bus.clear_records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = one_shot::settings(env, args, {c.set});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    // An error without an exit code is accepted as equal to 1.
    EXPECT_EQ(r.error().exit_code().value_or(1), 1);
  }
  EXPECT_EQ(spawned, 0);
  // The simulated devices transmit on their own, so the bus need not be quiet. rfind from position
  // 0 matches only at the start of the name, so a frame from a sender without the "boot-" prefix,
  // such as "worker", fails the check.
  for (const auto& rec : bus.records()) EXPECT_EQ(rec.sender.rfind("boot-", 0), 0u) << "sent by " << rec.sender;
}

}  // namespace
