/*
 * Runs whole firmware updates against a simulated gateway and checks both what the caller is told
 * and what the gateway was sent. Most tests go through update(), which runs sdk::update_firmware
 * on an io_context of its own and records each progress report beside the result. They then
 * compare that record with the requests logged in rig.gw and the state held by rig.boot. Faults
 * and starting states are set on the rig before the update starts, through its Options or its
 * setters. The abort test starts the coroutine itself, because its progress callback has to set
 * the abort flag.
 */
#include "canopen_gateway_sdk/update.hpp"

#include "bootloader_support.hpp"

using namespace gw_test;
using codec::Bytes;
using sdk::UpdatePhase;

namespace {

// The result has two layers: the optional is empty when the run timed out, and the SdkResult
// inside it holds either the version or the error. Both must be checked before `**result` is read.
struct UpdateRun {
  std::optional<sdk::SdkResult<std::uint32_t>> result;
  std::vector<Progress> progress;

  /// The (phase, 0, 0) reports, in order.
  std::vector<UpdatePhase> phases() const {
    std::vector<UpdatePhase> out;
    // Byte reports carry a non-zero total, so even one of 0 out of 1000 is left out here.
    for (const auto& p : progress)
      if (p.done == 0 && p.total == 0) out.push_back(p.phase);
    return out;
  }
  // Covers all three states without reading an empty result, so a test can compare the text
  // directly and a timeout or an unexpected success shows up as "no result" or "ok".
  std::string error() const { return !result ? "no result" : *result ? "ok" : result->error().display(); }
};

UpdateRun update(GatewayRig& rig, const Bytes& image, std::optional<std::string> serial = std::nullopt,
                 sdk::UpdateOptions options = GatewayRig::fast_options()) {
  asio::io_context io;
  UpdateRun out;
  // The 30 s limit replaces the 5 s default of run(), as one update spans the write and the waits
  // for two restarts.
  out.result = run(io,
                   sdk::update_firmware(rig.path, image, options,
                                        [&](UpdatePhase p, std::uint32_t d, std::uint32_t t) {
                                          out.progress.push_back({p, d, t});
                                        },
                                        std::move(serial)),
                   30s);
  pump(io, 10ms);  // closed clients release their ports
  return out;
}

}  // namespace

TEST(UpdateFirmware, FlashesAndVerifiesAcrossTwoRestarts) {
  GatewayRig rig;
  const Bytes image = make_image({0x0000'0103, 1000, 0x400});
  auto u = update(rig, image);
  ASSERT_TRUE(u.result && *u.result) << u.error();
  EXPECT_EQ(**u.result, 0x0103u);

  EXPECT_EQ(u.phases(), (std::vector<UpdatePhase>{UpdatePhase::Probing, UpdatePhase::EnteringUpdate,
                                                  UpdatePhase::WaitingBootloader, UpdatePhase::Flashing,
                                                  UpdatePhase::Booting, UpdatePhase::WaitingApp,
                                                  UpdatePhase::Verifying}));
  // Both parts of the image count towards one total: 1000 + 1024 = 2024 bytes.
  const std::uint32_t total = 1000 + 0x400;
  std::vector<std::uint32_t> flashed;
  for (const auto& p : u.progress)
    if (p.total != 0) {
      EXPECT_EQ(p.phase, UpdatePhase::Flashing);
      EXPECT_EQ(p.total, total);
      flashed.push_back(p.done);
    }
  // Only the last count is fixed; the size of the steps in between is left open.
  ASSERT_FALSE(flashed.empty());
  EXPECT_EQ(flashed.back(), total);

  // The enter-update request: the guard word, then the target version option as passed (0).
  auto enter = rig.gw.received(codec::cmd::kEnterUpdate);
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(codec::get_u32(enter[0].payload.data()), codec::kEnterUpdateGuard);
  EXPECT_EQ(codec::get_u32(enter[0].payload.data() + 4), 0u);
  // 0x44 carries the image's version.
  EXPECT_EQ(codec::get_u32(rig.gw.received(codec::cmd::kFlashBegin).at(0).payload.data() + 8), 0x0103u);

  // Bootloader and new application each came back under a name of their own, found by the serial number.
  const auto came_back = rig.boot.restarted_ports();
  ASSERT_EQ(came_back.size(), 2u);
  EXPECT_NE(came_back[0], rig.path);
  EXPECT_NE(came_back[1], came_back[0]);
  EXPECT_EQ(sdk::find_port_by_usb_serial(kSerial), came_back[1]);
  EXPECT_FALSE(rig.boot.in_bootloader());
  EXPECT_EQ(rig.boot.app_version(), 0x0103u);
  // The expected parts come from the SDK's own parser, so this proves that they arrived intact,
  // not that the parser cuts the image in the right place.
  auto img = sdk::parse_firmware_image(image);
  EXPECT_EQ(rig.boot.flashed_app(), Bytes(img->app.begin(), img->app.end()));
  EXPECT_EQ(rig.boot.flashed_candle_light(), Bytes(img->candle_light.begin(), img->candle_light.end()));
}

TEST(UpdateFirmware, PortsStillListedAfterARestartRequestAreNotTakenForTheNewMode) {
  // After each acknowledgement the old port stays listed and answering for a while: first the
  // application (in application mode), then the bootloader (in bootloader mode).
  sim::GatewayBootloader::Options o;
  o.restart_delay = 150ms;
  GatewayRig rig(o);
  auto u = update(rig, make_image({0x0000'0103, 1000, 0}));
  ASSERT_TRUE(u.result && *u.result) << u.error();
  EXPECT_EQ(**u.result, 0x0103u);
  EXPECT_EQ(sdk::find_port_by_usb_serial(kSerial), rig.boot.restarted_ports().at(1));
  // Both waits asked the stale ports more than once before the device came back.
  EXPECT_GE(rig.gw.received(codec::cmd::kInfoRequest).size(), 6u);
}

TEST(UpdateFirmware, VerifyMismatchNamesBothVersions) {
  GatewayRig rig;
  // The new application reports 0x0102 whatever was written, so every step before the version
  // check succeeds.
  rig.boot.set_version_after_boot(0x0000'0102);
  auto u = update(rig, make_image({0x0000'0103, 1000, 0}));
  EXPECT_EQ(u.error(),
            "gateway update error: verify failed: running app version 0x00000102 != target 0x00000103 (valid=true)");
  EXPECT_EQ(u.phases().back(), UpdatePhase::Verifying);
}

TEST(UpdateFirmware, ExplicitTargetVersionIsSentAndChecked) {
  GatewayRig rig;
  auto o = GatewayRig::fast_options();
  // The explicit target wins over the image's own version: the image says 0x0103, yet 0x0107 is
  // sent, checked and returned.
  o.target_version = 0x0000'0107;
  auto u = update(rig, make_image({0x0000'0103, 1000, 0}), std::nullopt, o);
  ASSERT_TRUE(u.result && *u.result) << u.error();
  EXPECT_EQ(**u.result, 0x0107u);
  EXPECT_EQ(codec::get_u32(rig.gw.received(codec::cmd::kEnterUpdate).at(0).payload.data() + 4), 0x0107u);
}

TEST(UpdateFirmware, CandleLightSkippedWhenTheBootloaderCannotWriteIt) {
  sim::GatewayBootloader::Options o;
  o.boot_capabilities = 0;
  GatewayRig rig(o);
  auto u = update(rig, make_image({0x0000'0103, 1000, 0x400}));
  ASSERT_TRUE(u.result && *u.result) << u.error();
  auto phases = u.phases();
  auto at = std::find(phases.begin(), phases.end(), UpdatePhase::Flashing);
  ASSERT_NE(at, phases.end());
  // Guards the read of `at + 1` below, which would run past the end if Flashing were the last
  // phase.
  ASSERT_NE(at + 1, phases.end());
  EXPECT_EQ(*(at + 1), UpdatePhase::SlaveSkipped);
  EXPECT_EQ(u.progress.back().phase, UpdatePhase::Verifying);
  for (const auto& p : u.progress) {
    // The total shrinks to the application alone: 1000 bytes, not 2024.
    if (p.total != 0) {
      EXPECT_EQ(p.total, 1000u);
    }
  }
  EXPECT_EQ(rig.gw.received(codec::cmd::kFlashBegin).at(0).payload.size(), 16u);
  EXPECT_TRUE(rig.boot.flashed_candle_light().empty());
}

TEST(UpdateFirmware, StopsBeforeTouchingTheGateway) {
  {  // no serial number anywhere
    GatewayRig rig;
    // Lists the port without a serial number, so the update ends in Probing with no request sent.
    rig.ports->set({sdk::PortInfo{rig.path}});
    auto u = update(rig, make_image({}));
    EXPECT_EQ(u.error(), "gateway update error: cannot determine USB serial number for the target port");
    EXPECT_EQ(u.progress, (std::vector<Progress>{{UpdatePhase::Probing, 0, 0}}));
    EXPECT_TRUE(rig.gw.received().empty());
  }
  {  // an application that cannot restart for an update
    sim::GatewayBootloader::Options o;
    o.app_capabilities = 0;
    GatewayRig rig(o);
    // The serial number is passed in here. Only the enter-update request must be absent; the other
    // two blocks demand no traffic at all.
    auto u = update(rig, make_image({}), std::string(kSerial));
    EXPECT_EQ(u.error(), "peer firmware does not support this feature");
    EXPECT_TRUE(rig.gw.received(codec::cmd::kEnterUpdate).empty());
  }
  {  // a broken image never sends the gateway into its bootloader
    GatewayRig rig;
    Bytes image = make_image({});
    // Flipping one bit of the tag is enough to make the image invalid.
    image[sdk::image::kTagAt] ^= 1;
    auto u = update(rig, image);
    EXPECT_EQ(u.error(), "gateway update error: merged image has no valid app payload");
    EXPECT_TRUE(rig.gw.received().empty());
    EXPECT_FALSE(rig.boot.in_bootloader());
  }
}

TEST(UpdateFirmware, FailuresOfTheRestartSteps) {
  {
    GatewayRig rig;
    rig.boot.set_enter_status(3);
    auto u = update(rig, make_image({}));
    EXPECT_EQ(u.error(), "gateway update error: enter-update rejected (status 3)");
    EXPECT_EQ(u.phases().back(), UpdatePhase::EnteringUpdate);
  }
  {  // the application acknowledges but keeps running: its port answers in application mode
    GatewayRig rig;
    rig.boot.set_restart_on_enter(false);
    auto o = GatewayRig::fast_options();
    // Bounds the wait for a restart that never comes, which keeps the test short.
    o.open_timeout = 300ms;
    auto u = update(rig, make_image({}), std::nullopt, o);
    EXPECT_EQ(u.error(), "gateway update error: timed out waiting for the bootloader to enumerate");
    // Repeated info requests show that an answer in application mode does not end the wait early.
    EXPECT_GE(rig.gw.received(codec::cmd::kInfoRequest).size(), 3u);
  }
  {  // the new application never comes back on USB
    GatewayRig rig;
    // The bootloader still appears and is written to, so the failure belongs to the second wait
    // and names the serial number that stayed away.
    rig.boot.set_app_returns(false);
    auto o = GatewayRig::fast_options();
    o.open_timeout = 300ms;
    auto u = update(rig, make_image({}), std::nullopt, o);
    EXPECT_EQ(u.error(), std::string("gateway update error: timed out waiting for USB serial ") + kSerial +
                             " to re-enumerate");
    EXPECT_EQ(u.phases().back(), UpdatePhase::WaitingApp);
  }
}

// An update that did not finish leaves the gateway in its bootloader; the next one writes from there
// without waiting for the application, which would fail with "timed out opening … in app mode".
TEST(UpdateFirmware, AGatewayAlreadyInItsBootloaderIsWrittenWithoutTheJump) {
  sim::GatewayBootloader::Options o;
  o.start_in_bootloader = true;
  GatewayRig rig(o);
  auto u = update(rig, make_image({0x0000'0103, 1000, 0}));
  ASSERT_TRUE(u.result && *u.result) << u.error();
  EXPECT_EQ(**u.result, 0x0103u);
  // EnteringUpdate and WaitingBootloader are absent, since the jump is skipped.
  EXPECT_EQ(u.phases(), (std::vector<UpdatePhase>{UpdatePhase::Probing, UpdatePhase::Flashing, UpdatePhase::Booting,
                                                  UpdatePhase::WaitingApp, UpdatePhase::Verifying}));
  EXPECT_TRUE(rig.gw.received(codec::cmd::kEnterUpdate).empty());
  EXPECT_EQ(rig.boot.app_version(), 0x0103u);
}

TEST(UpdateFirmware, AnAbortStopsAtTheNextSafePointAndSaysWhereTheGatewayWasLeft) {
  struct Case {
    const char* what;
    bool from_bootloader;
    bool before_start;  ///< the flag is set before the procedure starts
    const char* error;
  };
  // The error depends on where the gateway is when the flag is noticed, not on when it was set:
  // the first and last cases both set it beforehand but end with different texts.
  const Case cases[] = {
      {"before anything was sent", false, true,
       "gateway update error: update aborted before the gateway left its application"},
      {"during the write", false, false, "gateway update error: update aborted; the gateway stays in its bootloader"},
      {"in the bootloader from the start", true, true,
       "gateway update error: update aborted; the gateway stays in its bootloader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::GatewayBootloader::Options o;
    o.start_in_bootloader = c.from_bootloader;
    o.data_ack_delay = 2ms;
    GatewayRig rig(o);
    // Shared between the options and the progress callback, so a store in the callback reaches the
    // running update.
    auto abort = std::make_shared<std::atomic<bool>>(c.before_start);
    auto options = GatewayRig::fast_options();
    options.abort = abort;
    // At 20000 bytes, data is still left to send when the first byte report sets the flag.
    const Bytes image = make_image({0x0000'0103, 20000, 0});
    asio::io_context io;
    std::optional<sdk::SdkResult<std::uint32_t>> result;
    asio::co_spawn(io,
                   sdk::update_firmware(rig.path, image, options,
                                        [&](UpdatePhase p, std::uint32_t done, std::uint32_t) {
                                          // `done > 0` passes over the report that merely opens
                                          // the phase, so the abort comes after some data was
                                          // written.
                                          if (p == UpdatePhase::Flashing && done > 0) abort->store(true);
                                        },
                                        std::nullopt),
                   [&](std::exception_ptr, sdk::SdkResult<std::uint32_t> r) { result = std::move(r); });
    ASSERT_TRUE(pump_until(io, [&] { return result.has_value(); }, 30s));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), c.error);
    // Compares pointers, not text. That is enough here: for the first case both sides are the same
    // pointer, and the other messages are different literals.
    EXPECT_EQ(rig.boot.in_bootloader(), c.error != cases[0].error);
    // A partly written application does not count as flashed, as the finish request was never
    // sent.
    EXPECT_TRUE(rig.boot.flashed_app().empty());
    EXPECT_EQ(rig.gw.received(codec::cmd::kFlashFinish).size(), 0u);
    pump(io, 10ms);
  }
}
