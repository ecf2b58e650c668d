#pragma once
// The error of every CAN driver operation, with its fixed display texts.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace can_driver::error {

class CanError {
 public:
  /// Kinds in their fixed order; the numbers are stable.
  enum class Kind {
    Io = 0,                    ///< carries the platform I/O error
    InvalidFrame = 1,          ///< "无效的CAN帧"
    Timeout = 2,               ///< "操作超时"
    NotSupported = 3,          ///< "不支持的操作"
    InvalidDataLength = 4,     ///< "数据长度无效"
    PlatformNotSupported = 5,  ///< "平台不支持"
    InvalidId = 6,             ///< "CAN ID无效"
  };

  explicit CanError(Kind kind) : kind_(kind) {}
  /// An `Io` error wrapping a platform error.
  static CanError io(std::error_code cause) { return CanError(Kind::Io, cause); }
  /// An `Io` error from the current errno.
  static CanError last_os_error();

  Kind kind() const { return kind_; }
  /// The wrapped I/O error; only `Io` has one.
  std::optional<std::error_code> cause() const { return kind_ == Kind::Io ? std::optional(cause_) : std::nullopt; }

  /// The display text, e.g. "IO错误: No such device" or "数据长度无效".
  std::string to_string() const;
  /// The debugging form: the kind's name, for `Io` with the wrapped error ("Io(No such device)").
  std::string debug_string() const;

  bool operator==(const CanError&) const = default;

 private:
  CanError(Kind kind, std::error_code cause) : kind_(kind), cause_(cause) {}
  Kind kind_;
  std::error_code cause_;
};

std::string_view kind_name(CanError::Kind kind);

}  // namespace can_driver::error
