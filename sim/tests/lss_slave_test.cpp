// The drive simulator's LSS slave, on CAN frames.

#include "sim/drive_sim.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "can_frames.hpp"

using namespace std::chrono_literals;
using sim::drive::CanFrame;
using sim::drive::Clock;
using sim::drive::DriveSim;
using sim::drive::Nmt;

namespace {

using sim_test::dump;
using sim_test::frame;

// Time is passed in by hand, so the tests step through seconds of drive time without sleeping.
const Clock::time_point t0{};
// Vendor, product, revision and serial. The bytes within each value differ, so a swapped byte
// order would show up in the inquiry answers.
const sim::drive::Identity kAddress{0x1A2, 0x402, 0x10003, 0xBEEF};

// Builds a master request: the command byte, then the value with its low byte first. One-byte
// arguments fit the same form, because they land in byte 1: lss(0x11, 12) gives 11 0C 00 00 00 00
// 00 00. The slave answers on 0x7E4.
CanFrame lss(std::uint8_t spec, std::uint32_t value = 0) {
  return frame(0x7E5, {spec, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24), 0, 0, 0});
}
CanFrame nmt(std::uint8_t cs, std::uint8_t node) { return frame(0x000, {cs, node}); }
// An SDO upload request, index low byte first: 0x1000 on node 5 becomes 605: 40 00 10 00 and four
// zero bytes.
CanFrame sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  return frame(0x600 + node, {0x40, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub, 0, 0, 0, 0});
}

class LssSlaveTest : public ::testing::Test {
 protected:
  // Returns a drive that is not powered on yet; the test does that itself. The tweak runs after
  // the defaults are set and before creation, so it can override any of them. Node 0xFF stands for
  // a drive without a node-ID.
  DriveSim make(std::uint8_t node, std::function<void(sim::drive::Config&)> tweak = {}) {
    sim::drive::Config cfg;
    cfg.node_id = node;
    cfg.eds = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
    cfg.identity = kAddress;
    cfg.heartbeat_ms = 100;
    if (tweak) tweak(cfg);
    auto d = DriveSim::create(cfg);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
  }
  /// The four selective-switch frames of `id`; returns what the last one answered.
  static std::string select(DriveSim& d, const sim::drive::Identity& id, Clock::time_point t = t0) {
    // The order matters: the drive compares field by field and answers after the serial number.
    d.on_frame(lss(0x40, id.vendor), t);
    d.on_frame(lss(0x41, id.product), t);
    d.on_frame(lss(0x42, id.revision), t);
    return dump(d.on_frame(lss(0x43, id.serial), t));
  }
};

TEST_F(LssSlaveTest, SelectiveSwitchAnswersOnlyForItsOwnIdentity) {
  auto d = make(5);
  d.power_on(t0);
  auto other = kAddress;
  // The first three fields match here, so the refusal rests on the serial number alone.
  other.serial += 1;
  EXPECT_EQ(select(d, other), "");
  EXPECT_EQ(d.lss().mode(), sim::drive::LssSlave::Mode::Waiting);
  other = kAddress;
  other.vendor = 7;
  EXPECT_EQ(select(d, other), "");
  // Out of order: the serial number alone selects nothing.
  EXPECT_EQ(dump(d.on_frame(lss(0x43, kAddress.serial), t0)), "");
  // The failed attempts above must leave nothing behind that would spoil a complete sequence.
  EXPECT_EQ(select(d, kAddress), "7E4: 44 00 00 00 00 00 00 00\n");
  EXPECT_EQ(d.lss().mode(), sim::drive::LssSlave::Mode::Configuration);
}

TEST_F(LssSlaveTest, ConfigureNodeIdChecksTheRangeAndTakesEffectAtResetCommunication) {
  auto d = make(5);
  d.power_on(t0);
  // Outside configuration state nothing answers.
  EXPECT_EQ(dump(d.on_frame(lss(0x11, 12), t0)), "");
  select(d, kAddress);
  // Valid node-IDs run from 1 to 127. The values just outside, 0 and 128, get error code 1, and 12
  // is accepted with code 0.
  EXPECT_EQ(dump(d.on_frame(lss(0x11, 0), t0)), "7E4: 11 01 00 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x11, 128), t0)), "7E4: 11 01 00 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x11, 12), t0)), "7E4: 11 00 00 00 00 00 00 00\n");
  // Back to waiting state. The new ID stays pending, since this drive already runs under a valid
  // one.
  d.on_frame(lss(0x04, 0), t0);
  EXPECT_EQ(d.node_id(), 5);  // still answers under its old ID
  EXPECT_FALSE(d.on_frame(sdo_read(5, 0x1000, 0), t0).empty());
  // The reset is addressed to the old ID, and the boot-up message already comes from the new one:
  // 0x700 + 12 = 0x70C.
  EXPECT_EQ(dump(d.on_frame(nmt(0x82, 5), t0)), "70C: 00\n");
  EXPECT_EQ(d.node_id(), 12);
  EXPECT_TRUE(d.on_frame(sdo_read(5, 0x1000, 0), t0).empty());
  const auto reply = d.on_frame(sdo_read(12, 0x1000, 0), t0);
  ASSERT_EQ(reply.size(), 1u);
  // SDO replies come from 0x580 plus the node-ID, here 0x580 + 12.
  EXPECT_EQ(reply[0].id().value(), 0x58Cu);
  // The $NODEID-relative COB-IDs follow the new ID.
  EXPECT_EQ(d.object_u32(0x1800, 1).value_or(0) & 0x7FF, 0x18Cu);
}

TEST_F(LssSlaveTest, ANodeIdSurvivesAResetOnlyWhenStored) {
  // Both passes make 12 the active ID through reset communication; they differ in what a harder
  // reset brings back.
  for (bool store : {false, true}) {
    SCOPED_TRACE(store);
    auto d = make(5);
    d.power_on(t0);
    select(d, kAddress);
    d.on_frame(lss(0x11, 12), t0);
    if (store) {
      EXPECT_EQ(dump(d.on_frame(lss(0x17), t0)), "7E4: 17 00 00 00 00 00 00 00\n");
    }
    d.on_frame(lss(0x04, 0), t0);
    d.on_frame(nmt(0x82, 5), t0);
    EXPECT_EQ(d.node_id(), 12);
    // Reset node, sent to 12 because the drive goes by that ID now. Without a store it falls back
    // to the configured 5.
    d.on_frame(nmt(0x81, 12), t0);
    EXPECT_EQ(d.node_id(), store ? 12 : 5);
    d.power_on(t0);
    EXPECT_EQ(d.node_id(), store ? 12 : 5);
  }
}

TEST_F(LssSlaveTest, StoreCanBeRefused) {
  auto d = make(5, [](auto& c) { c.lss_store_supported = false; });
  d.power_on(t0);
  select(d, kAddress);
  EXPECT_EQ(dump(d.on_frame(lss(0x17), t0)), "7E4: 17 01 00 00 00 00 00 00\n");
}

TEST_F(LssSlaveTest, AnUnconfiguredDriveIsSilentUntilItHasAnIdAndReturnsToWaiting) {
  auto d = make(0xFF);
  EXPECT_EQ(dump(d.power_on(t0)), "");
  EXPECT_EQ(dump(d.step(t0 + 1s)), "");                                // no heartbeat
  // The mask gives 127, so the request goes to 0x67F, the highest node's address.
  EXPECT_EQ(dump(d.on_frame(sdo_read(0xFF & 0x7F, 0x1000, 0), t0 + 1s)), "");
  // Node 0 addresses all nodes, so the silence and unchanged state show that the drive takes no
  // part in NMT yet.
  EXPECT_EQ(dump(d.on_frame(nmt(0x01, 0), t0 + 1s)), "");              // no NMT
  EXPECT_EQ(d.state().nmt, Nmt::Initialising);
  // The global switch with mode 1 enters configuration state without naming an identity.
  d.on_frame(lss(0x04, 1), t0 + 1s);
  EXPECT_EQ(dump(d.on_frame(lss(0x11, 20), t0 + 1s)), "7E4: 11 00 00 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.step(t0 + 2s)), "");                                // configured, not yet started
  // Unlike a drive that already had an ID, this one needs no NMT reset: leaving configuration
  // state starts it, and it boots as 0x700 + 20 = 0x714.
  EXPECT_EQ(dump(d.on_frame(lss(0x04, 0), t0 + 2s)), "714: 00\n");     // boots with its new ID
  EXPECT_EQ(d.state().nmt, Nmt::PreOperational);
  // The first heartbeat is due 100 ms after the boot, not counted from power-on; 7F reports
  // pre-operational.
  EXPECT_EQ(dump(d.step(t0 + 2s + 100ms)), "714: 7F\n");
}

TEST_F(LssSlaveTest, FastscanIsAnsweredOnlyByUnconfiguredDrives) {
  auto configured = make(5);
  auto blank = make(0xFF);
  configured.power_on(t0);
  blank.power_on(t0);
  // Bytes 1 to 4 carry the ID number, byte 5 the bit to check, byte 6 the field and byte 7 the
  // next field. The value 0x80 in byte 5 starts a scan and asks whether any unconfigured drive is
  // there.
  const auto query = frame(0x7E5, {0x51, 0, 0, 0, 0, 0x80, 0, 0});
  EXPECT_EQ(dump(configured.on_frame(query, t0)), "");
  EXPECT_EQ(dump(blank.on_frame(query, t0)), "7E4: 4F 00 00 00 00 00 00 00\n");
  // Bit 31 of the vendor ID is 0: a probe with IDNumber 0 at bit 31 matches, one with bit 31 set does not.
  EXPECT_EQ(dump(blank.on_frame(frame(0x7E5, {0x51, 0, 0, 0, 0, 31, 0, 0}), t0)), "7E4: 4F 00 00 00 00 00 00 00\n");
  // The ID number is sent low byte first, so 0x80 in byte 4 is bit 31.
  EXPECT_EQ(dump(blank.on_frame(frame(0x7E5, {0x51, 0, 0, 0, 0x80, 31, 0, 0}), t0)), "");
  // A probe of another field than the one being scanned is not answered.
  EXPECT_EQ(dump(blank.on_frame(frame(0x7E5, {0x51, 0, 0, 0, 0, 31, 1, 1}), t0)), "");
}

TEST_F(LssSlaveTest, BitTimingSwitchesAfterTheDelayAndRefusedRatesAreRefused) {
  auto d = make(5, [](auto& c) { c.lss_refused_bitrates = {125'000}; });
  d.power_on(t0);
  select(d, kAddress);
  // Byte 2 is the index into the bit timing table. Index 4 is the 125 kbit/s refused by the
  // configuration, and index 5 is refused although it is not on that list.
  EXPECT_EQ(dump(d.on_frame(frame(0x7E5, {0x13, 0, 4, 0, 0, 0, 0, 0}), t0)), "7E4: 13 01 00 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(frame(0x7E5, {0x13, 0, 5, 0, 0, 0, 0, 0}), t0)), "7E4: 13 01 00 00 00 00 00 00\n");
  // Index 3, 250 kbit/s, is accepted but only noted; the rate changes after the activation
  // command.
  EXPECT_EQ(dump(d.on_frame(frame(0x7E5, {0x13, 0, 3, 0, 0, 0, 0, 0}), t0)), "7E4: 13 00 00 00 00 00 00 00\n");
  EXPECT_EQ(d.bitrate(), 1'000'000u);
  // The switch delay in milliseconds, low byte first. The steps at 99 and 100 ms check both sides
  // of that limit.
  d.on_frame(frame(0x7E5, {0x15, 100, 0, 0, 0, 0, 0, 0}), t0);
  d.step(t0 + 99ms);
  EXPECT_EQ(d.bitrate(), 1'000'000u);
  d.step(t0 + 100ms);
  EXPECT_EQ(d.bitrate(), 250'000u);
  EXPECT_EQ(dump(d.step(t0 + 150ms)), "");  // silent for a second delay
  // The second delay ended at 200 ms, so the heartbeat is back.
  EXPECT_EQ(dump(d.step(t0 + 250ms)), "705: 7F\n");
  // Not stored: a power cycle brings the old rate back.
  d.power_on(t0 + 1s);
  EXPECT_EQ(d.bitrate(), 1'000'000u);
}

}  // namespace

namespace {

// Identify remote slave: the six bounds in order; a drive answers 4F when its identity lies within.
struct IdentifyCase {
  const char* what;
  std::array<std::uint32_t, 6> fields;  // vendor, product, revision low, high, serial low, high
  bool answers;
};
// The drive has revision 0x10003 and serial 0xBEEF. Bounds are inclusive, as the first row shows
// with low equal to high. The serial rows miss by one: 0xBEEE as upper bound and 0xBEF0 as lower
// bound. Vendor and product must match exactly.
const IdentifyCase kIdentify[] = {
    {"exact bounds", {0x1A2, 0x402, 0x10003, 0x10003, 0xBEEF, 0xBEEF}, true},
    {"wide bounds", {0x1A2, 0x402, 0, 0xFFFF'FFFF, 0xBEE0, 0xBEFF}, true},
    {"serial above the range", {0x1A2, 0x402, 0, 0xFFFF'FFFF, 0, 0xBEEE}, false},
    {"serial below the range", {0x1A2, 0x402, 0, 0xFFFF'FFFF, 0xBEF0, 0xFFFF}, false},
    {"revision outside", {0x1A2, 0x402, 0x10004, 0x20000, 0, 0xFFFF'FFFF}, false},
    {"other vendor", {0x1A3, 0x402, 0, 0xFFFF'FFFF, 0, 0xFFFF'FFFF}, false},
    {"other product", {0x1A2, 0x403, 0, 0xFFFF'FFFF, 0, 0xFFFF'FFFF}, false},
};

}  // namespace

TEST_F(LssSlaveTest, IdentifyRemoteSlaveAnswersWithinTheBoundsInEitherState) {
  for (bool configuring : {false, true}) {
    for (const auto& c : kIdentify) {
      SCOPED_TRACE(std::string(c.what) + (configuring ? ", configuration state" : ", waiting state"));
      auto d = make(5);
      d.power_on(t0);
      if (configuring) d.on_frame(lss(0x04, 1), t0);
      std::string last;
      // Sends commands 0x46 to 0x4B, one per field, and keeps the answer to the last, which is
      // where a match is reported.
      for (std::uint8_t i = 0; i < 6; ++i) last = dump(d.on_frame(lss(0x46 + i, c.fields[i]), t0));
      EXPECT_EQ(last, c.answers ? "7E4: 4F 00 00 00 00 00 00 00\n" : "");
    }
  }
  // Out of order, or with a field missing, nothing matches.
  auto d = make(5);
  d.power_on(t0);
  // These bounds fit the drive, so any silence below comes from the sequence and not from the
  // values.
  const std::array<std::uint32_t, 6> f = kIdentify[0].fields;
  // Leaves out the upper revision bound; the next line leaves out the vendor.
  for (std::uint8_t i : {0, 1, 2, 4, 5}) EXPECT_EQ(dump(d.on_frame(lss(0x46 + i, f[i]), t0)), "");
  for (std::uint8_t i : {1, 2, 3, 4, 5}) EXPECT_EQ(dump(d.on_frame(lss(0x46 + i, f[i]), t0)), "");
  // A new vendor frame starts the sequence over.
  d.on_frame(lss(0x46, f[0]), t0);
  // Two frames of an unfinished sequence, which the full one below must replace.
  d.on_frame(lss(0x47, f[1]), t0);
  std::string last;
  for (std::uint8_t i = 0; i < 6; ++i) last = dump(d.on_frame(lss(0x46 + i, f[i]), t0));
  EXPECT_EQ(last, "7E4: 4F 00 00 00 00 00 00 00\n");
  EXPECT_EQ(d.lss().mode(), sim::drive::LssSlave::Mode::Waiting) << "identifying selects nothing";
}

TEST_F(LssSlaveTest, IdentifyNonConfiguredIsAnsweredUntilTheDriveHasANodeId) {
  auto configured = make(5);
  auto blank = make(0xFF);
  configured.power_on(t0);
  blank.power_on(t0);
  const auto ask = lss(0x4C);
  EXPECT_EQ(dump(configured.on_frame(ask, t0)), "");
  EXPECT_EQ(dump(blank.on_frame(ask, t0)), "7E4: 50 00 00 00 00 00 00 00\n");
  blank.on_frame(lss(0x04, 1), t0);
  EXPECT_EQ(dump(blank.on_frame(ask, t0)), "7E4: 50 00 00 00 00 00 00 00\n") << "in configuration state too";
  // Assigns an ID without leaving configuration state, so it is pending and not yet active.
  blank.on_frame(lss(0x11, 20), t0);
  EXPECT_EQ(dump(blank.on_frame(ask, t0)), "") << "a pending node-ID counts";
}

TEST_F(LssSlaveTest, InquireAnswersTheIdentityAndActiveNodeIdInConfigurationStateOnly) {
  auto d = make(5);
  d.power_on(t0);
  // The five inquiries ask for vendor, product, revision, serial number and node-ID, in that
  // order.
  for (std::uint8_t cs = 0x5A; cs <= 0x5E; ++cs) EXPECT_EQ(dump(d.on_frame(lss(cs), t0)), "") << "waiting state";
  d.on_frame(lss(0x04, 1), t0);
  // Values come back low byte first: 0x1A2 is sent as A2 01.
  EXPECT_EQ(dump(d.on_frame(lss(0x5A), t0)), "7E4: 5A A2 01 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x5B), t0)), "7E4: 5B 02 04 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x5C), t0)), "7E4: 5C 03 00 01 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x5D), t0)), "7E4: 5D EF BE 00 00 00 00 00\n");
  EXPECT_EQ(dump(d.on_frame(lss(0x5E), t0)), "7E4: 5E 05 00 00 00 00 00 00\n");
  // A configured node-ID is pending until reset communication: the active one is answered.
  d.on_frame(lss(0x11, 12), t0);
  EXPECT_EQ(dump(d.on_frame(lss(0x5E), t0)), "7E4: 5E 05 00 00 00 00 00 00\n");
  auto blank = make(0xFF);
  blank.power_on(t0);
  blank.on_frame(lss(0x04, 1), t0);
  // Without an active node-ID the answer is FF.
  EXPECT_EQ(dump(blank.on_frame(lss(0x5E), t0)), "7E4: 5E FF 00 00 00 00 00 00\n");
}
