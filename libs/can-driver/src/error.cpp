#include "can_driver/error.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace can_driver::error {

CanError CanError::last_os_error() { return io(std::error_code(errno, std::system_category())); }

std::string_view kind_name(CanError::Kind kind) {
  switch (kind) {
    case CanError::Kind::Io: return "Io";
    case CanError::Kind::InvalidFrame: return "InvalidFrame";
    case CanError::Kind::Timeout: return "Timeout";
    case CanError::Kind::NotSupported: return "NotSupported";
    case CanError::Kind::InvalidDataLength: return "InvalidDataLength";
    case CanError::Kind::PlatformNotSupported: return "PlatformNotSupported";
    case CanError::Kind::InvalidId: return "InvalidId";
  }
  return "?";
}

std::string CanError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("IO错误: {}", cause_.message());
    case Kind::InvalidFrame: return "无效的CAN帧";
    case Kind::Timeout: return "操作超时";
    case Kind::NotSupported: return "不支持的操作";
    case Kind::InvalidDataLength: return "数据长度无效";
    case Kind::PlatformNotSupported: return "平台不支持";
    case Kind::InvalidId: return "CAN ID无效";
  }
  return "?";
}

std::string CanError::debug_string() const {
  if (kind_ == Kind::Io) return fmt::format("Io({})", cause_.message());
  return std::string(kind_name(kind_));
}

}  // namespace can_driver::error
