/*
 * Checks how raw identifiers and payload lengths become frames, and how errors read as text. A
 * table drives the identifier and length rules through CanFrame::classic, a second test compares
 * raw notation before and after, and the last one covers the error texts and the wrapped cause. No
 * socket is needed.
 */
#include "can_driver/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

using can_driver::CanError;
using can_driver::CanFrame;

namespace {

struct ClassicCase {
  const char* what;
  std::uint32_t raw;
  std::size_t len;
  bool ok;
  bool extended;
  std::uint32_t value;
};

// Columns follow ClassicCase; extended and value are not looked at when ok is false. Masking shows
// in 0x1234, where the low 11 bits leave 0x234.
const ClassicCase kCases[] = {
    {"bit 31 marks extended", 0x8000'0123, 2, true, true, 0x123},
    {"standard keeps 11 bits", 0x1234, 2, true, false, 0x234},
    {"extended keeps 29 bits", 0xFFFF'FFFF, 1, true, true, 0x1FFF'FFFF},
    {"no data is valid", 0x080, 0, true, false, 0x080},
    {"8 bytes is valid", 0x605, 8, true, false, 0x605},
    {"9 bytes is not", 0x605, 9, false, false, 0},
};

}  // namespace

TEST(CanFrameClassic, FollowsTheRawIdentifierNotation) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> data(c.len);
    // Distinct bytes from 0xA0 upward make a swapped or lost byte show in the comparison.
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto f = CanFrame::classic(c.raw, data);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(f.error().kind(), CanError::Kind::InvalidDataLength);
      EXPECT_EQ(f.error().to_string(), "Invalid data length");
      continue;
    }
    EXPECT_EQ(f->id().is_extended(), c.extended);
    EXPECT_EQ(f->id().value(), c.value);
    EXPECT_TRUE(std::ranges::equal(f->data(), data));
  }
}

TEST(CanFrameClassic, RawNotationRoundTrips) {
  auto f = CanFrame::classic(0x8001'2345, {1, 2, 3});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id().raw(), 0x8001'2345u);
  EXPECT_EQ(f->size(), 3u);
  // The same number without bit 31 is standard, so 0x00012345 is cut to 0x345. The payloads are
  // equal, so the final inequality rests on the identifiers alone.
  auto g = CanFrame::classic(0x0001'2345, {1, 2, 3});
  EXPECT_EQ(g->id().raw(), 0x345u);
  EXPECT_NE(*f, *g);
}

TEST(CanErrorText, FixedTextsAndIoCause) {
  using K = CanError::Kind;
  const std::pair<K, const char*> texts[] = {
      {K::InvalidFrame, "Invalid CAN frame"},        {K::Timeout, "Operation timed out"},
      {K::NotSupported, "Operation not supported"},        {K::InvalidDataLength, "Invalid data length"},
      {K::PlatformNotSupported, "Platform not supported"},  {K::InvalidId, "Invalid CAN ID"},
  };
  for (auto [kind, text] : texts) {
    CanError e(kind);
    EXPECT_EQ(e.to_string(), text);
    // Only Io may expose a cause; the others must give none.
    EXPECT_FALSE(e.cause());
  }
  auto io = CanError::io(std::make_error_code(std::errc::no_such_device));
  EXPECT_EQ(io.to_string(), "I/O error: No such device");
  EXPECT_EQ(io.debug_string(), "Io(No such device)");
  EXPECT_EQ(io.cause(), std::make_error_code(std::errc::no_such_device));
  EXPECT_EQ(CanError(K::InvalidId).debug_string(), "InvalidId");
}
