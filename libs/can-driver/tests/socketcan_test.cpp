/*
 * Checks the conversion of kernel frames, the failure path of open and the interface listing. The
 * conversion tests feed hand-built can_frame values to convert_frame, so they need no CAN support.
 * The other two ask the running system and are written to hold with or without CAN interfaces.
 */
#include "can_driver/socketcan.hpp"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

using can_driver::CanError;
namespace sc = can_driver::socketcan;

namespace {

::can_frame raw(canid_t id, std::uint8_t dlc) {
  ::can_frame f{};
  f.can_id = id;
  f.can_dlc = dlc;
  // Fills all 8 bytes whatever dlc says, so byte i holds i + 1 and a dlc of 9 can be tested
  // without writing past the array.
  for (int i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(i + 1);
  return f;
}

}  // namespace

// Each input breaks a single rule, so the expected kind can come from one check only.
TEST(ConvertFrame, RefusesWhatIsNotAClassicDataFrame) {
  struct Case {
    const char* what;
    ::can_frame in;
    CanError::Kind want;
  } cases[] = {
      {"remote request", raw(0x123 | CAN_RTR_FLAG, 0), CanError::Kind::NotSupported},
      {"error frame", raw(CAN_ERR_FLAG | 0x4, 8), CanError::Kind::InvalidFrame},
      {"standard id above 11 bits", raw(0x800, 1), CanError::Kind::InvalidId},
      {"dlc above 8", raw(0x123, 9), CanError::Kind::InvalidDataLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = sc::convert_frame(c.in);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), c.want);
  }
}

TEST(ConvertFrame, KeepsIdentifierKindAndPayload) {
  auto ext = sc::convert_frame(raw(0x1234'5678 | CAN_EFF_FLAG, 3));
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->id().is_extended());
  EXPECT_EQ(ext->id().value(), 0x1234'5678u);
  EXPECT_EQ(ext->size(), 3u);
  // Third byte of the pattern 1, 2, 3 from raw.
  EXPECT_EQ(ext->data()[2], 3);
  auto std_ = sc::convert_frame(raw(0x7FF, 8));
  ASSERT_TRUE(std_);
  EXPECT_FALSE(std_->id().is_extended());
  EXPECT_EQ(std_->id().value(), 0x7FFu);
}

TEST(SocketcanOpen, FailureIsAnIoErrorNotACrash) {
  asio::io_context ctx;
  // This kernel has no AF_CAN; one that has it knows no such interface. Either way: Io.
  auto d = sc::SocketcanDriver::open(ctx.get_executor(), "orvnone0");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), CanError::Kind::Io);
  // The name has 8 characters, so it passes the length check. The error then comes from the socket
  // call (EAFNOSUPPORT) or from the index lookup (ENODEV).
  const auto cause = d.error().cause();
  ASSERT_TRUE(cause);
  EXPECT_TRUE(cause->value() == EAFNOSUPPORT || cause->value() == ENODEV) << cause->message();
  EXPECT_EQ(d.error().to_string(), "I/O error: " + cause->message());
}

TEST(ListInterfaces, MatchesTheCanLinksInSysfs) {
  auto names = can_driver::list_available_interfaces();
  ASSERT_TRUE(names) << names.error().to_string();
  std::vector<std::string> want;
  std::error_code ec;
  // With ec given, a missing directory yields no entries instead of throwing, and want stays
  // empty.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::ifstream type(e.path() / "type");
    std::string t;
    if (type >> t && t == "280") want.push_back(e.path().filename().string());
  }
  // The two sources may list in different orders, so both sides are sorted before comparing.
  std::ranges::sort(want);
  auto got = *names;
  std::ranges::sort(got);
  EXPECT_EQ(got, want);  // empty on a machine without CAN links
}
