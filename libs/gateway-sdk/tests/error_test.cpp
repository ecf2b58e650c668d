/*
 * Fixes the wording of the SDK's errors: each table row pairs an error with its short debug name
 * and its full message. The message is then checked again on the general error that to_error()
 * gives.
 */
#include "canopen_gateway_sdk/error.hpp"

#include <gtest/gtest.h>

namespace sdk = canopen_gateway_sdk;
using sdk::SdkError;

TEST(SdkError, DisplayTexts) {
  struct Case {
    SdkError e;
    const char* debug;
    const char* text;
  };
  const Case cases[] = {
      {SdkError::timeout(), "Timeout", "SDO request timed out"},
      {SdkError::busy(), "Busy", "a request for the same OD key is already pending"},
      {SdkError::not_open(), "NotOpen", "client is not open / command channel closed"},
      {SdkError::io("Opening serial port /dev/x failed: No such file or directory"), "Io",
       "I/O error: Opening serial port /dev/x failed: No such file or directory"},
      {SdkError::frame(canopen_gateway_sdk_codec::DecodeError::crc_mismatch(1, 2)), "Frame",
       "frame error: CrcMismatch { expected: 1, actual: 2 }"},
      {SdkError::abort(0x06020000), "Abort", "segmented SDO aborted (0x06020000)"},
      {SdkError::update("flash finish CRC mismatch"), "Update", "gateway update error: flash finish CRC mismatch"},
      {SdkError::unsupported(), "Unsupported", "peer firmware does not support this feature"},
  };
  for (const auto& c : cases) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(c.e.debug_name(), c.debug);
    EXPECT_EQ(c.e.display(), c.text);
    // Conversion must keep the whole text, such as the abort code padded to eight digits in
    // 0x06020000.
    EXPECT_EQ(c.e.to_error().to_string(), c.text);
  }
}
