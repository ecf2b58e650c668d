/*
 * Checks the checksum, the encoder and the stream decoder. The table-driven CRC is compared with a
 * known value and with a plain bitwise loop, and the encoder with literal bytes. Decoder tests
 * feed streams of good frames, damaged frames and garbage, then compare the full list of results
 * in order, errors included. The random test feeds each stream both byte by byte and in pieces,
 * and expects the same list from both.
 */
#include "canopen_gateway_sdk_codec/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace codec = canopen_gateway_sdk_codec;
using codec::Bytes;
using codec::DecodeError;
using codec::DecodeResult;
using codec::FrameDecoder;
using codec::RawFrame;

namespace {

// Keeps checksum errors as well as frames, in order of arrival. An unfinished frame stays in the
// caller's decoder.
std::vector<DecodeResult> feed_bytewise(FrameDecoder& d, const Bytes& bytes) {
  std::vector<DecodeResult> out;
  for (auto b : bytes)
    if (auto r = d.push_byte(b)) out.push_back(std::move(*r));
  return out;
}

std::vector<DecodeResult> feed_bytewise(const Bytes& bytes) {
  FrameDecoder d;
  return feed_bytewise(d, bytes);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// ---- CRC and encoder -------------------------------------------------------------------------

TEST(Crc16Modbus, MatchesTheCheckValue) {
  std::string_view digits = "123456789";
  EXPECT_EQ(codec::crc16_modbus({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0x4B37);
}

// Lengths 0 to 64 reach both loops of the CRC with each possible remainder: 13 bytes, for
// instance, take one step of eight and five single ones.
TEST(Crc16Modbus, AgreesWithTheBitwiseDefinitionAtEveryLength) {
  // The reference uses no tables, so a wrong table entry cannot cancel out in the comparison.
  auto bitwise = [](std::span<const std::uint8_t> d) {
    std::uint16_t c = 0xFFFF;
    for (auto b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : (c >> 1);
    }
    return c;
  };
  Bytes data(64);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t n = 0; n <= data.size(); ++n) EXPECT_EQ(codec::crc16_modbus(std::span(data).first(n)), bitwise(std::span(data).first(n))) << n;
}

TEST(EncodeFrame, GoldenVectors) {
  // An empty payload leaves eight bytes: sync, zero length, cmd, seq and the CRC 0x8430, sent as
  // 30 84.
  EXPECT_EQ(codec::encode_frame(0x42, 0, {}), (Bytes{0xAA, 0x55, 0x00, 0x00, 0x42, 0x00, 0x30, 0x84}));
  const Bytes payload{0x81, 0x60, 0x00, 0x04, 0xE8, 0x03, 0x00, 0x00};
  Bytes f = codec::encode_frame(0x02, 2, payload);
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0xAA, 0x55, 0x08, 0x00, 0x02, 0x02}));
  EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 14), payload);
  // Twelve bytes from offset 2: two of length, cmd, seq and the payload of eight.
  const auto crc = codec::crc16_modbus(std::span(f).subspan(2, 12));
  EXPECT_EQ(f[14], crc & 0xFF);
  EXPECT_EQ(f[15], crc >> 8);
}

TEST(EncodeFrame, TakesTheLargestPayloadAndStopsAboveIt) {
  EXPECT_EQ(codec::encode_frame(0x10, 0, Bytes(480, 0x11)).size(), 488u);
  EXPECT_DEATH(codec::encode_frame(0x10, 0, Bytes(481, 0x11)), "Payload too long: 481 > 480");
}

// ---- decoder ---------------------------------------------------------------------------------

TEST(FrameDecoder, DecodesAFrameOnItsLastByte) {
  Bytes f = codec::encode_frame(0x03, 7, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  FrameDecoder d;
  // Stops one byte short of the end, because only the last byte may produce a result.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) EXPECT_FALSE(d.push_byte(f[i])) << i;
  auto r = d.push_byte(f.back());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (RawFrame{{1, 2, 3, 4, 5, 6, 7, 8}, 0x03, 7}));
  // After a frame the decoder must be back in its starting state, with nothing left over.
  EXPECT_TRUE(d.hunting());
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameDecoder, ResynchronisesAfterGarbage) {
  const Bytes a = codec::encode_frame(0x21, 5, Bytes{1, 0x00, 0x00});
  const Bytes b = codec::encode_frame(0x43, 0, Bytes(36, 0xAA));
  // Without its AA this frame decodes only if the decoder kept the AA that ended the garbage
  // before it.
  Bytes a_no_sync(a.begin() + 1, a.end());
  Bytes flipped = a;
  // Offset 7 is the second payload byte. The length stays intact, so the decoder still finds where
  // the damaged frame ends.
  flipped[7] ^= 0x01;
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<DecodeResult> want;
  };
  const RawFrame fa{{1, 0, 0}, 0x21, 5};
  const RawFrame fb{Bytes(36, 0xAA), 0x43, 0};
  const Case cases[] = {
      {"kept last byte supplies the first sync byte", joined({{0x00, 0xAA}, a_no_sync}), {fa}},
      {"lone AA after garbage, then 55", joined({{0x13, 0x37, 0x00}, a}), {fa}},
      // Length 0x01E1 (481): only the two sync bytes are dropped; the real frame starts 3 bytes in.
      {"false header with length 481", joined({{0xAA, 0x55, 0xE1, 0x01, 0x00}, a}), {fa}},
      {"two frames in one read", joined({a, b}), {fa, fb}},
      {"payload full of sync bytes", joined({b, b}), {fb, fb}},
      {"flipped payload bit, next frame still decoded",
       joined({flipped, b}),
       {std::unexpected(DecodeError::crc_mismatch(codec::crc16_modbus(std::span(flipped).subspan(2, 7)),
                                                  static_cast<std::uint16_t>(a[9] | (a[10] << 8)))),
        fb}},
      {"frame cut short stays buffered", Bytes(a.begin(), a.end() - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(feed_bytewise(c.stream), c.want);
  }
}

TEST(DecodeErrorText, ReadsAsDebugNames) {
  EXPECT_EQ(codec::debug_text(DecodeError{}), "Incomplete");
  EXPECT_EQ(codec::debug_text(DecodeError{DecodeError::Kind::NoHeader}), "NoHeader");
  EXPECT_EQ(codec::debug_text(DecodeError::invalid_length(481)), "InvalidLength(481)");
  EXPECT_EQ(codec::debug_text(DecodeError::crc_mismatch(33924, 4660)), "CrcMismatch { expected: 33924, actual: 4660 }");
}

// A stream of valid frames, corrupted frames, false headers and garbage, cut into random reads.
TEST(FrameDecoder, RandomStreamYieldsEveryFrameOnce) {
  // A fixed seed makes a failing stream come back on the next run.
  std::mt19937 rng(20261215);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 20; ++round) {
    Bytes stream;
    std::vector<DecodeResult> want;
    for (int n = 0; n < 200; ++n) {
      // Garbage never holds AA 55, except false headers with a length above 480.
      int g = rnd(0, 12);
      // Stopping at 0xA9 keeps the first sync byte out of the garbage.
      for (int i = 0; i < g; ++i) stream.push_back(static_cast<std::uint8_t>(rnd(0, 0xA9)));
      // The length bytes give at least 0x01E1, which is 481 and just over the limit. Neither of
      // them is AA, so no new header can begin in them.
      if (rnd(0, 9) == 0) stream.insert(stream.end(), {0xAA, 0x55, 0xE1, static_cast<std::uint8_t>(rnd(1, 0xA9))});
      // A stray AA before the frame's own AA 55 makes the hunt tell the first AA from the second.
      if (rnd(0, 4) == 0) stream.push_back(0xAA);
      int len = rnd(0, 5) == 0 ? rnd(0, 480) : rnd(0, 40);
      Bytes payload(len);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rnd(0, 255));
      auto cmd = static_cast<std::uint8_t>(rnd(0, 255));
      auto seq = static_cast<std::uint8_t>(rnd(0, 255));
      Bytes f = codec::encode_frame(cmd, seq, payload);
      if (rnd(0, 5) == 0) {
        // Corrupt anything but the sync and length bytes.
        std::size_t at = rnd(4, static_cast<int>(f.size()) - 1);
        // Flipping a single bit always breaks the CRC match, whether it hits the covered bytes or
        // the CRC itself, so a mismatch is certain.
        f[at] ^= static_cast<std::uint8_t>(1 << rnd(0, 7));
        std::size_t l = f.size() - 8;
        auto computed = codec::crc16_modbus(std::span(f).subspan(2, 4 + l));
        // The CRC follows six header bytes and l payload bytes, low byte first.
        auto carried = static_cast<std::uint16_t>(f[6 + l] | (f[7 + l] << 8));
        want.push_back(std::unexpected(DecodeError::crc_mismatch(computed, carried)));
      } else {
        want.push_back(RawFrame{payload, cmd, seq});
      }
      stream.insert(stream.end(), f.begin(), f.end());
    }
    EXPECT_EQ(feed_bytewise(stream), want) << "round " << round;

    FrameDecoder chunked;
    std::vector<DecodeResult> got;
    for (std::size_t at = 0; at < stream.size();) {
      // At least one byte per piece keeps the loop moving, and the cap keeps the last piece inside
      // the stream.
      std::size_t n = std::min<std::size_t>(rnd(1, 256), stream.size() - at);
      chunked.push(std::span(stream).subspan(at, n), [&](DecodeResult&& r) { got.push_back(std::move(r)); });
      at += n;
    }
    // Where the reads were cut must not change the results or their order.
    EXPECT_EQ(got, want) << "round " << round;
  }
}
