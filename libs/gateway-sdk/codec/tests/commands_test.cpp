/*
 * Pins the wire format of the command encoders and decoders to literal bytes. Encoder tests run
 * the output through parse and compare payload, cmd and seq, so they also depend on FrameDecoder
 * and its checksum. Decoder tests build RawFrame values directly, in the order payload, cmd, seq,
 * and check length limits apart from field offsets. Inputs that end the process are covered by
 * death tests, which run the statement in a child process.
 */
#include "canopen_gateway_sdk_codec/commands.hpp"

#include <gtest/gtest.h>

namespace codec = canopen_gateway_sdk_codec;
using codec::Bytes;
using codec::RawCanFrame;
using codec::RawFrame;

namespace {

// Decodes an encoder's output back into its frame, so that the table can state cmd, seq and payload.
RawFrame parse(const Bytes& wire) {
  codec::FrameDecoder d;
  std::optional<codec::DecodeResult> r;
  // The decoder answers on a frame's last byte and each push overwrites r, so r holds a frame at
  // the end only if the wire bytes end exactly with one.
  for (auto b : wire) r = d.push_byte(b);
  EXPECT_TRUE(r && r->has_value());
  // The expectation above does not stop the test, so a failed parse falls back to an empty frame
  // instead of dereferencing an empty optional.
  return r && r->has_value() ? **r : RawFrame{};
}

Bytes frame_bytes(const RawCanFrame& f) {
  // write_to fills 20 bytes through a raw pointer, so the vector needs its full size beforehand.
  Bytes b(20);
  f.write_to(b.data());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Encoders, BuildThePayloadsOfTheCommandTable) {
  const RawCanFrame can(0x181, 2, {0x11, 0x22, 0, 0, 0, 0, 0, 0});
  // One filter more than the encoder sends. The pair 0x0001, 0x0002 must not show up in the
  // expected bytes.
  const codec::IapFilter filters[] = {{0x0580, 0x07F0}, {0x0600, 0x07FF}, {0x0700, 0x0780}, {0x0001, 0x0002}};
  struct Case {
    const char* what;
    Bytes wire;
    RawFrame want;
  };
  // Commands aimed at a node expect its number in seq, the others expect 0. Numbers are spelled
  // low byte first, so 1000, which is 0x03E8, appears as E8 03 00 00.
  const Case cases[] = {
      {"SDO read 0x1018:01 node 5", codec::encode_sdo_read(5, 0x1018, 1), {{0x18, 0x10, 0x01}, 0x01, 5}},
      {"SDO write 1000 to 0x6081:00 node 2", codec::encode_sdo_write(2, 0x6081, 0, 4, 1000),
       {{0x81, 0x60, 0x00, 0x04, 0xE8, 0x03, 0x00, 0x00}, 0x02, 2}},
      {"SDO cancel node 9", codec::encode_sdo_cancel(9), {{}, 0x04, 9}},
      {"segmented upload 0x1008:00 node 3", codec::encode_sdo_upload(3, 0x1008, 0),
       {{0x00, 0x08, 0x10, 0x00, 0, 0, 0, 0}, 0x05, 3}},
      {"NMT start to all", codec::encode_nmt(0, 1), {{0x01}, 0x20, 0}},
      {"gateway OD write 0x1006:00", codec::encode_gateway_od_write(0x1006, 0, 4, 1000),
       {{0x06, 0x10, 0x00, 0x04, 0xE8, 0x03, 0, 0}, 0x30, 0}},
      {"gateway OD read 0x2100:00", codec::encode_gateway_od_read(0x2100, 0), {{0x00, 0x21, 0x00}, 0x31, 0}},
      {"single CAN frame", codec::encode_can_send(can), {frame_bytes(can), 0x32, 0}},
      {"IAP raw send", codec::encode_iap_raw_send(can), {frame_bytes(can), 0x35, 0}},
      {"CAN batch of two", codec::encode_can_batch(std::vector{can, can}), {cat({frame_bytes(can), frame_bytes(can)}), 0x10, 0}},
      {"empty filter list", codec::encode_iap_filter_set({}), {{0x00}, 0x34, 0}},
      {"four filters send three", codec::encode_iap_filter_set(filters),
       {{0x03, 0x80, 0x05, 0xF0, 0x07, 0x00, 0x06, 0xFF, 0x07, 0x00, 0x07, 0x80, 0x07}, 0x34, 0}},
      {"info request", codec::encode_info_request(), {{}, 0x42, 0}},
      {"boot app", codec::encode_boot_app(), {{}, 0x48, 0}},
      {"flash finish", codec::encode_flash_finish(0x01020304), {{4, 3, 2, 1}, 0x46, 0}},
      {"flash data", codec::encode_flash_data(0x100, Bytes{9, 8}), {{0x00, 0x01, 0, 0, 9, 8}, 0x45, 0}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure, including one raised inside parse.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.wire), c.want);
  }
}

TEST(Encoders, EnterUpdateCarriesGuardWordAndArgument) {
  RawFrame f = parse(codec::encode_enter_update(0x11223344));
  // Has to be an ASSERT, as the reads below go through raw pointers and would run past a shorter
  // payload.
  ASSERT_EQ(f.payload.size(), 8u);
  EXPECT_EQ(f.cmd, 0x40);
  EXPECT_EQ(codec::get_u32(f.payload.data()), codec::kEnterUpdateGuard);
  EXPECT_EQ(codec::get_u32(f.payload.data() + 4), 0x11223344u);
}

TEST(Encoders, FlashBeginAddsCandleLightWordsOnlyWhenPresent) {
  // Passes a candle_crc along with a candle_len of 0: the checksum must not be sent and the
  // payload must stay at 16 bytes.
  RawFrame without = parse(codec::encode_flash_begin(1000, 0xAABBCCDD, 0x00010002, 0, 0x12345678));
  ASSERT_EQ(without.payload.size(), 16u);
  EXPECT_EQ(codec::get_u32(without.payload.data() + 8), 0x00010002u);
  EXPECT_EQ(codec::get_u32(without.payload.data() + 12), 0u);
  RawFrame with = parse(codec::encode_flash_begin(1000, 1, 2, 0x6000, 0x12345678));
  ASSERT_EQ(with.payload.size(), 24u);
  EXPECT_EQ(codec::get_u32(with.payload.data() + 16), 0x6000u);
  EXPECT_EQ(codec::get_u32(with.payload.data() + 20), 0x12345678u);
}

// Tests each limit from both sides: 24 frames or a chunk of kMaxFlashChunk bytes fill the 480-byte
// payload exactly, and one more of either must abort with its message.
TEST(Encoders, OversizedInputsStopTheProgram) {
  std::vector<RawCanFrame> frames(25);
  EXPECT_EQ(parse(codec::encode_can_batch(std::span(frames).first(24))).payload.size(), 480u);
  EXPECT_DEATH(codec::encode_can_batch(frames), "Too many raw frames: 25");
  EXPECT_EQ(parse(codec::encode_flash_data(0, Bytes(codec::kMaxFlashChunk))).payload.size(), 480u);
  EXPECT_DEATH(codec::encode_flash_data(0, Bytes(codec::kMaxFlashChunk + 1)), "Payload too long: 481 > 480");
}

TEST(RawCanFrame, HostFramesAreMaskedAndClamped) {
  // 0x1234 loses the bits above the lowest 11 and becomes 0x234, and length 12 becomes 8.
  RawCanFrame f(0x1234, 12, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(f.id, 0x234u);
  EXPECT_EQ(f.len, 8);
  EXPECT_EQ(f.timestamp_us, 0u);
  // A received frame keeps its length byte; the slice never runs past the data.
  Bytes wire = frame_bytes(f);
  // The wire bytes are patched directly because the constructor would cap the 12. Offset 8 is the
  // length and offset 9 the first reserved byte.
  wire[8] = 12;
  wire[9] = 0x77;
  RawCanFrame r = RawCanFrame::read_from(wire.data());
  EXPECT_EQ(r.len, 12);
  EXPECT_EQ(r.reserved[0], 0x77);
  EXPECT_EQ(r.data_slice().size(), 8u);
  RawCanFrame short_frame(0x100, 3, {});
  EXPECT_EQ(short_frame.data_slice().size(), 3u);
}

// The payloads are all zeros, so acceptance depends only on command code and length, not on
// sensible field values.
TEST(Decoders, LengthRulesPerCommand) {
  struct Case {
    const char* what;
    std::uint8_t cmd;
    std::size_t len;
    bool accepted;
  };
  // Most codes have just a minimum, which is why 0x03 takes 9 bytes. 0x11 needs 2 bytes plus whole
  // frames of 20, so 22 and 462 pass; 0x36 needs a multiple of 20, zero included.
  const Case cases[] = {
      {"0x03 of 8", 0x03, 8, true},    {"0x03 of 7", 0x03, 7, false},   {"0x03 of 9", 0x03, 9, true},
      {"0x07 of 5", 0x07, 5, true},    {"0x07 of 4", 0x07, 4, false},   {"0x08 of 4", 0x08, 4, true},
      {"0x08 of 3", 0x08, 3, false},   {"0x11 of 2", 0x11, 2, true},    {"0x11 of 22", 0x11, 22, true},
      {"0x11 of 21", 0x11, 21, false}, {"0x11 of 23", 0x11, 23, false}, {"0x11 of 462", 0x11, 462, true},
      {"0x11 of 1", 0x11, 1, false},   {"0x21 of 3", 0x21, 3, true},    {"0x21 of 2", 0x21, 2, false},
      {"0x33 of 20", 0x33, 20, true},  {"0x33 of 19", 0x33, 19, false}, {"0x36 of 0", 0x36, 0, true},
      {"0x36 of 19", 0x36, 19, false}, {"0x36 of 480", 0x36, 480, true}, {"0x37 of 2", 0x37, 2, true},
      {"0x37 of 1", 0x37, 1, false},   {"0x41 of 8", 0x41, 8, true},    {"0x41 of 7", 0x41, 7, false},
      {"0x43 of 36", 0x43, 36, true},  {"0x43 of 35", 0x43, 35, false}, {"0x47 of 8", 0x47, 8, true},
      {"0x47 of 7", 0x47, 7, false},
  };
  // The decoder is chosen by its own argument, not by f.cmd, so that a frame with a foreign
  // command code can be handed to it.
  auto decodes = [](std::uint8_t decoder, const RawFrame& f) {
    switch (decoder) {
      case 0x03: return codec::decode_sdo_response(f).has_value();
      case 0x07: return codec::decode_upload_start(f).has_value();
      case 0x08: return codec::decode_upload_data(f).has_value();
      case 0x11: return codec::decode_can_frames(f).has_value();
      case 0x21: return codec::decode_node_event(f).has_value();
      case 0x33: return codec::decode_can_frame(f).has_value();
      case 0x36: return codec::decode_iap_frames(f).has_value();
      case 0x37: return codec::decode_iap_filter_ack(f).has_value();
      case 0x41: return codec::decode_mode_ack(f).has_value();
      case 0x43: return codec::decode_gateway_info(f).has_value();
      case 0x47: return codec::decode_flash_ack(f).has_value();
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodes(c.cmd, RawFrame{Bytes(c.len, 0), c.cmd, 1}), c.accepted);
    // The same payload under another command code is never decoded.
    EXPECT_FALSE(decodes(c.cmd, RawFrame{Bytes(c.len, 0), static_cast<std::uint8_t>(c.cmd + 1), 1}));
  }
}

TEST(Decoders, ReadTheFieldsOfEachReply) {
  // Index 0x6041, sub 0, status 2 and the value 0x06040005, in payload order; the 7 in the seq
  // place becomes the node.
  auto r = codec::decode_sdo_response({{0x41, 0x60, 0x00, 0x02, 0x05, 0x00, 0x04, 0x06}, 0x03, 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (codec::SdoResponse{0x06040005, 0x6041, 7, 0, 2}));
  // The key has sub in the top byte, then node, then index: sub 0, node 7 and 0x6041 give
  // 0x00076041.
  EXPECT_EQ(r->key(), 0x00076041u);
  EXPECT_EQ(codec::sdo_key(5, 0x1018, 1), 0x01051018u);

  EXPECT_EQ(codec::decode_node_event({{0x03, 0x10, 0x81}, 0x21, 4}), 0x03048110u);

  RawCanFrame can(0x701, 1, {0x05});
  auto batch = codec::decode_can_frames({cat({{0x07, 0x00}, frame_bytes(can)}), 0x11, 0});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->tx_fifo_level, 7);
  EXPECT_EQ(batch->frames, std::vector{can});
  // A level with no frames behind it is a valid batch. The decoder returns 0x0102 as it stands,
  // since judging the level is left to out_of_range.
  EXPECT_EQ(codec::decode_can_frames({{0x02, 0x01}, 0x11, 0})->frames.size(), 0u);

  auto data = codec::decode_upload_data({{0x04, 0, 0, 0, 'a', 'b'}, 0x08, 3});
  EXPECT_EQ(*data, (codec::UploadData{4, {'a', 'b'}}));
  EXPECT_EQ(*codec::decode_upload_start({{0x00, 0x0A, 0, 0, 0}, 0x07, 3}), (codec::UploadStart{0, 10}));
  // The third byte is surplus and must be ignored.
  EXPECT_EQ(*codec::decode_iap_filter_ack({{0x01, 0x02, 0x03}, 0x37, 0}), (codec::IapFilterAck{{1, 2}}));
  // The FF bytes would spoil the result if offsets 2 and 3 were read; the 9s in the flash reply
  // below serve the same purpose.
  EXPECT_EQ(*codec::decode_mode_ack({{0x01, 0x00, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}, 0x41, 0}),
            (codec::ModeAck{1, 0x12345678}));
  EXPECT_EQ(*codec::decode_flash_ack({{0x05, 9, 9, 9, 0x00, 0x01, 0, 0}, 0x47, 0}), (codec::FlashAck{5, 0x100}));
}

TEST(Decoders, GatewayInfoKeepsTheUninterpretedBytes) {
  Bytes p(36);
  // Each byte holds its offset plus one, so an expected value shows where it was read: 0x0403
  // comes from offsets 2 and 3, and the reserved block running from 17 to 32 covers offsets 16 to
  // 31.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  p[0] = 1;
  // A 2 instead of a 1 shows that validity is a test for non-zero.
  p[32] = 2;
  auto info = codec::decode_gateway_info({p, 0x43, 0});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->bootloader_running());
  EXPECT_EQ(info->second_byte, 2);
  EXPECT_EQ(info->capabilities, 0x0403);
  EXPECT_EQ(info->word4, 0x08070605u);
  EXPECT_EQ(info->app_version, 0x0C0B0A09u);
  EXPECT_EQ(info->boot_version, 0x100F0E0Du);
  EXPECT_EQ(info->reserved.front(), 17);
  EXPECT_EQ(info->reserved.back(), 32);
  EXPECT_TRUE(info->valid);
  p[0] = 0;
  p[32] = 0;
  info = codec::decode_gateway_info({p, 0x43, 0});
  EXPECT_FALSE(info->bootloader_running());
  EXPECT_FALSE(info->valid);
}
