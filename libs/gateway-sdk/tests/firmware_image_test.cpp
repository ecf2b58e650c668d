/*
 * Checks the CRC-32 routine and the parser that splits a firmware file into an application and an
 * optional candleLight section. Images come from make_image; the accepted ones must come back as
 * views into the same buffer with matching lengths and checksums. The refused ones start as images
 * that pass and are then damaged, so the parser's answer can be tied to that one change.
 */
#include "canopen_gateway_sdk/firmware_image.hpp"

#include "bootloader_support.hpp"

#include <functional>
#include <string_view>

using namespace gw_test;
namespace im = sdk::image;
using codec::Bytes;

TEST(Crc32Mpeg2, CheckValueAndRunningValue) {
  const std::string_view digits = "123456789";
  const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(sdk::crc32_mpeg2(d), 0x0376E6E7u);
  // The second argument carries on from an earlier result: the CRC of "1234" goes in with "56789"
  // and must give the value of all nine digits at once.
  EXPECT_EQ(sdk::crc32_mpeg2(d.subspan(4), sdk::crc32_mpeg2(d.first(4))), 0x0376E6E7u);
  // The simulator's bootloader has its own implementation; both must agree on any data.
  const auto data = pattern(5000, 9);
  EXPECT_EQ(sdk::crc32_mpeg2(data), sim::bootloader_crc32(data));
  EXPECT_EQ(sim::bootloader_crc32(d), 0x0376E6E7u);
}

TEST(ParseFirmwareImage, AcceptedImagesExposeTheirSections) {
  const Bytes plain = make_image({0x0000'0103, 1000, 0});
  auto img = sdk::parse_firmware_image(plain);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->version, 0x0103u);
  EXPECT_EQ(img->app_len, 1000u);
  // Equal addresses show that the section is a view and not a copy, so the file's bytes must
  // outlive the parsed image.
  EXPECT_EQ(img->app.data(), plain.data() + im::kAppOffset);
  EXPECT_EQ(img->app.size(), 1000u);
  EXPECT_EQ(img->app_crc, sdk::crc32_mpeg2(img->app));
  EXPECT_EQ(img->extra_word, 0x12345678u);
  EXPECT_TRUE(img->candle_light.empty());
  EXPECT_EQ(img->candle_len, 0u);

  // Both sections at their limits: the file then ends exactly where the candleLight section does.
  const Bytes full = make_image({0x0000'0200, im::kMaxAppLen, im::kMaxCandleLightLen});
  img = sdk::FirmwareImage::from_bytes(full);
  ASSERT_TRUE(img);
  EXPECT_EQ(full.size(), im::kCandleLightOffset + im::kMaxCandleLightLen);
  EXPECT_EQ(img->app.size(), im::kMaxAppLen);
  EXPECT_EQ(img->candle_light.data(), full.data() + im::kCandleLightOffset);
  EXPECT_EQ(img->candle_light.size(), im::kMaxCandleLightLen);
  EXPECT_EQ(img->candle_crc, sdk::crc32_mpeg2(img->candle_light));

  // The largest application fills the smallest file exactly.
  const Bytes tight = make_image({1, im::kMaxAppLen, 0});
  EXPECT_EQ(tight.size(), im::kMinSize);
  EXPECT_TRUE(sdk::parse_firmware_image(tight));
}

TEST(ParseFirmwareImage, RefusesEveryBrokenLayout) {
  // Re-computes the application CRC after a length change, so only the rule under test fails.
  auto set_app_len = [](Bytes& f, std::uint32_t len) {
    put_word(f, im::kAppLenAt, len);
    // A length that runs past the file leaves the old CRC in place, since subspan must not reach
    // beyond the buffer.
    if (im::kAppOffset + len <= f.size())
      put_word(f, im::kAppCrcAt, sdk::crc32_mpeg2(std::span(f).subspan(im::kAppOffset, len)));
  };
  auto set_candle_len = [](Bytes& f, std::uint32_t len) {
    put_word(f, im::kCandleLightLenAt, len);
    if (im::kCandleLightOffset + len <= f.size())
      put_word(f, im::kCandleLightCrcAt, sdk::crc32_mpeg2(std::span(f).subspan(im::kCandleLightOffset, len)));
  };
  struct Case {
    const char* name;
    ImageSpec spec;
    // Damages the image in place, after it has been shown to parse.
    std::function<void(Bytes&)> breakit;
  };
  const std::vector<Case> cases = {
      {"one byte too short", {}, [](Bytes& f) { f.resize(im::kMinSize - 1); }},
      {"bad magic", {}, [](Bytes& f) { f[im::kMagicAt] ^= 1; }},
      {"bad tag", {}, [](Bytes& f) { f[im::kTagAt + 3] ^= 0x80; }},
      {"L = 0", {}, [&](Bytes& f) { set_app_len(f, 0); }},
      {"L = 6", {}, [&](Bytes& f) { set_app_len(f, 6); }},
      {"L = 81924", {}, [&](Bytes& f) { set_app_len(f, im::kMaxAppLen + 4); }},
      {"app CRC", {}, [](Bytes& f) { f[im::kAppOffset + 999] ^= 1; }},
      {"C = 6", {1, 1000, 0x100}, [&](Bytes& f) { set_candle_len(f, 6); }},
      {"C = 0x6004", {1, 1000, im::kMaxCandleLightLen}, [&](Bytes& f) {
         // The file grows by four bytes first. Otherwise the longer section would not fit, its CRC
         // would stay stale, and the case could fail for a reason other than the length limit.
         f.resize(im::kCandleLightOffset + im::kMaxCandleLightLen + 4);
         set_candle_len(f, im::kMaxCandleLightLen + 4);
       }},
      {"candleLight beyond the file", {1, 1000, 0x100}, [](Bytes& f) { f.resize(f.size() - 4); }},
      {"candleLight CRC", {1, 1000, 0x100}, [](Bytes& f) { f[im::kCandleLightOffset] ^= 1; }},
  };
  for (const auto& c : cases) {
    Bytes f = make_image(c.spec);
    // Without this check a case whose starting image was already refused would pass without
    // testing its own rule.
    ASSERT_TRUE(sdk::parse_firmware_image(f)) << c.name << ": the unbroken image must pass";
    c.breakit(f);
    EXPECT_FALSE(sdk::parse_firmware_image(f)) << c.name;
    EXPECT_FALSE(sdk::FirmwareImage::from_bytes(f)) << c.name;
  }
}
