#pragma once
// The gateway SDK's error: eight kinds, each with a fixed display text.

#include <canopen_gateway_sdk_codec/frame.hpp>
#include <orv_common/error.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace canopen_gateway_sdk {

class SdkError {
 public:
  enum class Kind : std::uint8_t { Timeout, Busy, NotOpen, Io, Frame, Abort, Update, Unsupported };

  static SdkError timeout() { return SdkError(Kind::Timeout); }
  static SdkError busy() { return SdkError(Kind::Busy); }
  static SdkError not_open() { return SdkError(Kind::NotOpen); }
  static SdkError io(std::string text) { return SdkError(Kind::Io, std::move(text)); }
  static SdkError frame(canopen_gateway_sdk_codec::DecodeError e);
  static SdkError abort(std::uint32_t code);
  static SdkError update(std::string text) { return SdkError(Kind::Update, std::move(text)); }
  static SdkError unsupported() { return SdkError(Kind::Unsupported); }

  Kind kind() const { return kind_; }
  /// Io and Update: the carried text.
  const std::string& text() const { return text_; }
  /// Abort: the abort code.
  std::uint32_t code() const { return code_; }
  /// Frame: the decode error.
  const canopen_gateway_sdk_codec::DecodeError& decode_error() const { return decode_; }

  /// "SDO request timed out", "I/O error: {}", "segmented SDO aborted (0x{:08X})", …
  std::string display() const;
  /// "Timeout", "Busy", "NotOpen", "Io", "Frame", "Abort", "Update", "Unsupported".
  const char* debug_name() const;
  /// The display text as the project's error chain.
  orv_common::Error to_error() const { return orv_common::Error(display()); }

  bool operator==(const SdkError&) const = default;

 private:
  explicit SdkError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint32_t code_ = 0;
  canopen_gateway_sdk_codec::DecodeError decode_{};
};

template <typename T>
using SdkResult = std::expected<T, SdkError>;

}  // namespace canopen_gateway_sdk
