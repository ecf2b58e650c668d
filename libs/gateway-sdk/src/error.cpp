/*
 * Builds the errors that carry a payload and turns an error into text. The kind decides which
 * payload counts: a decode error for Frame, a 32-bit code for Abort, a string for Io and Update.
 * display() words a message for people, while debug_name() gives the bare enumerator name.
 */
#include "canopen_gateway_sdk/error.hpp"

#include <fmt/format.h>

namespace canopen_gateway_sdk {

SdkError SdkError::frame(canopen_gateway_sdk_codec::DecodeError e) {
  SdkError s(Kind::Frame);
  s.decode_ = e;
  return s;
}

SdkError SdkError::abort(std::uint32_t code) {
  SdkError s(Kind::Abort);
  s.code_ = code;
  return s;
}

std::string SdkError::display() const {
  switch (kind_) {
    case Kind::Timeout: return "SDO request timed out";
    case Kind::Busy: return "a request for the same OD key is already pending";
    case Kind::NotOpen: return "client is not open / command channel closed";
    case Kind::Io: return fmt::format("I/O error: {}", text_);
    case Kind::Frame: return "frame error: " + canopen_gateway_sdk_codec::debug_text(decode_);
    // Padded to eight hex digits, so a code of 0x6010000 prints as 0x06010000.
    case Kind::Abort: return fmt::format("segmented SDO aborted (0x{:08X})", code_);
    case Kind::Update: return fmt::format("gateway update error: {}", text_);
    case Kind::Unsupported: return "peer firmware does not support this feature";
  }
  // Reached only if kind_ holds a value with no case above.
  return {};
}

const char* SdkError::debug_name() const {
  switch (kind_) {
    case Kind::Timeout: return "Timeout";
    case Kind::Busy: return "Busy";
    case Kind::NotOpen: return "NotOpen";
    case Kind::Io: return "Io";
    case Kind::Frame: return "Frame";
    case Kind::Abort: return "Abort";
    case Kind::Update: return "Update";
    case Kind::Unsupported: return "Unsupported";
  }
  return "";
}

}  // namespace canopen_gateway_sdk
