/*
 * Turns a CanError into text. to_string asks tr for a display text by key and passes the system's
 * message along for Io, while debug_string uses the fixed names from kind_name. last_os_error goes
 * through io, so its cause carries errno in the system category.
 */
#include "can_driver/error.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace can_driver::error {

// Reads errno as it stands, so call it before anything else can change errno, a close for example.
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
  // Reached only for a number outside the enumerators, since each named kind returns above.
  return "?";
}

std::string CanError::to_string() const {
  switch (kind_) {
    case Kind::Io: return tr("can.err.io", {{"reason", cause_.message()}});
    case Kind::InvalidFrame: return tr("can.err.invalid_frame");
    case Kind::Timeout: return tr("can.err.timeout");
    case Kind::NotSupported: return tr("can.err.not_supported");
    case Kind::InvalidDataLength: return tr("can.err.data_length");
    case Kind::PlatformNotSupported: return tr("can.err.platform");
    case Kind::InvalidId: return tr("can.err.id");
  }
  return "?";
}

std::string CanError::debug_string() const {
  if (kind_ == Kind::Io) return fmt::format("Io({})", cause_.message());
  return std::string(kind_name(kind_));
}

}  // namespace can_driver::error
