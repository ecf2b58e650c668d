/*
 * Drives a scope by hand through the path a received frame takes: sync_channels builds the
 * channels from the PDO configurations, ingest_frame decodes a frame into points on them, and
 * refresh publishes the points as plot series. A frame finds its mapping through the PDO list
 * passed along with it, but only objects that already have a channel are stored, so the tests sync
 * before they ingest. Time comes in twice, as a host instant and as a 32-bit gateway timestamp in
 * microseconds, and the tests set the two independently. A series_id exists only after a refresh,
 * so refresh precedes each read of one.
 */
#include "scope/scope.hpp"

#include <cmath>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "orv_common/i18n.hpp"

using namespace scope;
using namespace std::chrono_literals;
using data::DataType;

namespace {

// An empty name is replaced by one made from the address, so 0x6077 sub 0 becomes "obj 6077:00".
// The bit length is independent of the type, which lets a test map an INTEGER16 with 12 bits.
data::PdoMappingEntry entry(std::uint16_t index, std::uint8_t sub, DataType type, std::uint8_t bits,
                            std::string name = "") {
  data::PdoMappingEntry e;
  e.index = index;
  e.sub_index = sub;
  e.data_type = type;
  e.bit_length = bits;
  e.name = name.empty() ? fmt::format("obj {:04X}:{:02X}", index, sub) : std::move(name);
  return e;
}

data::PdoConfig tpdo(std::uint8_t number, std::vector<data::PdoMappingEntry> m, bool enabled = true) {
  data::PdoConfig p;
  p.kind = data::PdoKind::TPDO;
  p.number = number;
  p.enabled = enabled;
  // This must stay the same formula as in frame(), or frames would no longer match their
  // configuration. TPDO 1 gives 0x80 + 0x100 + 5 = 0x185.
  p.cob_id = 0x80u + 0x100u * number + 5;
  p.mappings = std::move(m);
  return p;
}

// The length is 8 whatever the caller lists; bytes left out of the initialiser are zero, so
// frame(1, {7}) carries 7 and seven zero bytes.
canopen_gateway_sdk_codec::RawCanFrame frame(std::uint8_t number, std::array<std::uint8_t, 8> data,
                                             std::uint32_t ts_us = 0) {
  canopen_gateway_sdk_codec::RawCanFrame f(0x80u + 0x100u * number + 5, 8, data);
  f.timestamp_us = ts_us;
  return f;
}

// A fixed host instant: tests add offsets to it instead of sleeping, so results don't depend on
// real time.
const Instant t0{};

class ScopeIngest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_locale("en"); }
};

}  // namespace

TEST_F(ScopeIngest, DecodesEachTypeByItsRule) {
  struct Case {
    const char* what;
    data::PdoMappingEntry e;
    std::array<std::uint8_t, 8> bytes;
    double want;
  };
  // Bytes are little-endian, and the sign bit is the top bit of the mapped length, not of the
  // type. For the 12-bit case, 00 08 reads as 0x800; bit 11 is set, so the value is 0x800 - 0x1000
  // = -2048.
  const Case cases[] = {
      {"INTEGER16 FF FF", entry(0x6077, 0, DataType::INTEGER16, 16), {0xFF, 0xFF}, -1},
      {"UNSIGNED16 FF FF", entry(0x6077, 0, DataType::UNSIGNED16, 16), {0xFF, 0xFF}, 65535},
      {"INTEGER8 0x80", entry(0x6077, 0, DataType::INTEGER8, 8), {0x80}, -128},
      {"REAL32 1.0", entry(0x6077, 0, DataType::REAL32, 32), {0x00, 0x00, 0x80, 0x3F}, 1.0},
      {"INTEGER32 below zero", entry(0x6064, 0, DataType::INTEGER32, 32), {0xFE, 0xFF, 0xFF, 0xFF}, -2},
      {"UNSIGNED32 top bit", entry(0x6064, 0, DataType::UNSIGNED32, 32), {0, 0, 0, 0x80}, 2147483648.0},
      {"INTEGER16 of 12 bits", entry(0x6077, 0, DataType::INTEGER16, 12), {0x00, 0x08}, -2048},
      {"bit length 0 stays unsigned", entry(0x6077, 0, DataType::INTEGER8, 0), {0xFF}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_value(c.e, c.bytes, 0), c.want);
  }
}

TEST_F(ScopeIngest, ChannelsFollowTheEnabledTpdosWithoutStatuswordAndModeDisplay) {
  auto s = Scope::create();
  ASSERT_TRUE(s.plot);
  const auto pos = entry(0x6064, 0, DataType::INTEGER32, 32, "Position");
  const auto vel = entry(0x606C, 0, DataType::INTEGER32, 32, "Velocity");
  // Sub-index 0 of 0x6041 and 0x6061 gets no channel. Position is mapped in TPDO 2 and again in
  // TPDO 3 but yields one channel, so three remain, in order of first appearance.
  std::vector<data::PdoConfig> pdos = {
      tpdo(1, {entry(0x6041, 0, DataType::UNSIGNED16, 16), entry(0x6061, 0, DataType::INTEGER8, 8),
               entry(0x6041, 1, DataType::UNSIGNED16, 16)}),
      tpdo(2, {pos, vel}), tpdo(3, {pos})};
  s.sync_channels(pdos);
  ASSERT_EQ(s.channels.size(), 3u);
  EXPECT_EQ(s.channels[0].index, 0x6041);  // 0x6041:01 would be traced
  EXPECT_EQ(s.channels[0].subindex, 1);
  EXPECT_EQ(s.channels[1].name, "Position");
  EXPECT_EQ(s.channels[2].name, "Velocity");

  // Samples and published series survive a sync that keeps their channel.
  s.set_running(true);
  s.ingest_frame(frame(2, {1, 0, 0, 0, 2, 0, 0, 0}), pdos, true, t0, 100);
  s.refresh(t0);
  ASSERT_TRUE(s.channels[1].series_id);
  const auto pos_series = *s.channels[1].series_id;
  const auto vel_series = *s.channels[2].series_id;

  // Disabling TPDO 2 drops Velocity and its series; Position lives on in TPDO 3.
  pdos[1].enabled = false;
  s.sync_channels(pdos);
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.channels[1].name, "Position");
  EXPECT_EQ(s.channels[1].points.size(), 1u);
  EXPECT_EQ(s.channels[1].series_id, pos_series);
  EXPECT_FALSE(s.plot->series.contains(vel_series));

  // Enabled again: a fresh channel without history.
  pdos[1].enabled = true;
  s.sync_channels(pdos);
  ASSERT_EQ(s.channels.size(), 3u);
  EXPECT_TRUE(s.channels[2].points.empty());
  EXPECT_FALSE(s.channels[2].series_id);
}

TEST_F(ScopeIngest, EachChannelUnwrapsItsGatewayClock) {
  auto s = Scope::create();
  const auto a = entry(0x6064, 0, DataType::INTEGER32, 32);
  const auto b = entry(0x606C, 0, DataType::INTEGER32, 32);
  const std::vector<data::PdoConfig> pdos = {tpdo(1, {a}), tpdo(2, {b})};
  s.sync_channels(pdos);
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 5;  // 2^32 - 6
  s.ingest_frame(frame(1, {}), pdos, true, t0, near_wrap);
  EXPECT_EQ(s.channels[0].points.back().x, 0.0);  // the first relevant frame is t = 0
  // The difference is taken modulo 2^32: from 2^32 - 6 up to the wrap is 6, plus 10 makes 16.
  s.ingest_frame(frame(1, {}), pdos, true, t0, 10);
  EXPECT_EQ(s.channels[0].elapsed_us, 16u);
  s.ingest_frame(frame(1, {}), pdos, true, t0, 10 + 20'000'000);  // a 20 s jump counts 10 s
  EXPECT_EQ(s.channels[0].elapsed_us, 16u + 10'000'000);
  // Modulo 2^32, a step back from 20,000,010 to 5 looks like about 4275 s forward, so the same 10
  // s limit applies.
  s.ingest_frame(frame(1, {}), pdos, true, t0, 5);  // backwards: 10 s as well
  EXPECT_EQ(s.channels[0].elapsed_us, 16u + 20'000'000);
  EXPECT_DOUBLE_EQ(s.newest_t, 20.000016);

  // A channel first seen later starts at its distance from the time base (wrapped).
  s.ingest_frame(frame(2, {}), pdos, true, t0, 1000);
  EXPECT_EQ(s.channels[1].elapsed_us, 1000u + 6);
  EXPECT_EQ(s.total_frames, 5u);
}

TEST_F(ScopeIngest, OnlyFramesWithTracedObjectsCount) {
  auto s = Scope::create();
  // 4 + 4 + 2 bytes: the third object would end at byte 10.
  const auto a = entry(0x6064, 0, DataType::INTEGER32, 32);
  const auto b = entry(0x606C, 0, DataType::INTEGER32, 32);
  const auto c = entry(0x6077, 0, DataType::INTEGER16, 16);
  std::vector<data::PdoConfig> pdos = {tpdo(1, {a, b, c}), tpdo(2, {entry(0x6041, 0, DataType::UNSIGNED16, 16)})};
  s.sync_channels(pdos);
  ASSERT_EQ(s.channels.size(), 3u);
  // The first two objects fill bytes 0 to 3 and 4 to 7. The frame counts once, although it feeds
  // two channels.
  s.ingest_frame(frame(1, {1, 0, 0, 0, 2, 0, 0, 0}), pdos, true, t0, 0);
  EXPECT_EQ(s.channels[0].points.size(), 1u);
  EXPECT_EQ(s.channels[1].last_value, 2.0);
  EXPECT_TRUE(s.channels[2].points.empty());
  EXPECT_EQ(s.total_frames, 1u);

  // Only the third traced: the whole frame is ignored. A frame of an untraced TPDO, of a PDO
  // number without a configuration, or of a stopped scope changes nothing either.
  auto only_c = Scope::create();
  only_c.sync_channels({tpdo(1, {c})});
  only_c.ingest_frame(frame(1, {}), pdos, true, t0, 0);
  only_c.ingest_frame(frame(2, {}), pdos, true, t0, 0);
  only_c.ingest_frame(frame(4, {}), pdos, true, t0, 0);
  // Here the object sits at bytes 0 and 1 and would decode, so only the false running argument
  // keeps the frame out.
  only_c.ingest_frame(frame(1, {}), {tpdo(1, {c})}, false, t0, 0);
  EXPECT_EQ(only_c.total_frames, 0u);
  EXPECT_FALSE(only_c.time_base_us);
  EXPECT_FALSE(only_c.rate_window_start);
}

TEST_F(ScopeIngest, FrameRateIsThePlainRateFirstThenAHalfwayAverage) {
  auto s = Scope::create();
  const std::vector<data::PdoConfig> pdos = {tpdo(1, {entry(0x6064, 0, DataType::INTEGER32, 32)})};
  s.sync_channels(pdos);
  // Frames 0 to 99 span 990 ms, so the one-second rate window is still open after the loop.
  for (int i = 0; i < 100; ++i) s.ingest_frame(frame(1, {}), pdos, true, t0 + i * 10ms, i * 10'000);
  EXPECT_EQ(s.fps, 0.0);  // not a full second yet
  s.ingest_frame(frame(1, {}), pdos, true, t0 + 1000ms, 1'000'000);
  EXPECT_DOUBLE_EQ(s.fps, 100.0);
  // The gateway timestamp stays 0 here because the rate is measured on host instants. The 24
  // frames of the loop and one boundary frame make 25 in the second, and averaging with the
  // previous 100 gives 62.5.
  for (int i = 1; i < 25; ++i) s.ingest_frame(frame(1, {}), pdos, true, t0 + 1000ms + i * 40ms, 0);
  s.ingest_frame(frame(1, {}), pdos, true, t0 + 2000ms, 0);
  EXPECT_DOUBLE_EQ(s.fps, 0.5 * 25.0 + 0.5 * 100.0);
}

TEST_F(ScopeIngest, RunningEdgeSwitchesHoverAndClearForgetsEverything) {
  auto s = Scope::create();
  const std::vector<data::PdoConfig> pdos = {tpdo(1, {entry(0x6064, 0, DataType::INTEGER32, 32)})};
  s.sync_channels(pdos);
  // Planted by hand so that the start of the capture has a hovered point to remove.
  s.plot->hovered.insert_or_assign(plot::PointKey{1, 0}, plot::HighlightedPoint{});
  s.ingest_frame(frame(1, {7}), pdos, true, t0, 50);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.plot->hover_enabled);
  EXPECT_TRUE(s.plot->hovered.empty());
  s.refresh(t0);
  const auto id = *s.channels[0].series_id;
  // The running argument alone stops the scope; this frame's value 8 is not stored, so one point
  // remains.
  s.ingest_frame(frame(1, {8}), pdos, false, t0, 60);
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.plot->hover_enabled);
  EXPECT_EQ(s.channels[0].points.size(), 1u);

  s.clear();
  EXPECT_TRUE(s.channels[0].points.empty());
  EXPECT_FALSE(s.channels[0].series_id);
  EXPECT_FALSE(s.plot->series.contains(id));
  EXPECT_EQ(s.total_frames, 0u);
  EXPECT_FALSE(s.time_base_us);
  EXPECT_TRUE(s.dirty);
}
