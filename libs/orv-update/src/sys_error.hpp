#pragma once
// A system error as the innermost cause of an update error, in the user's language.

#include <system_error>

#include "orv_common/error.hpp"
#include "orv_common/file_write.hpp"

namespace orv_update::detail {

inline orv_common::Error sys_error(int err) { return orv_common::Error(orv_common::files::errno_message(err)); }

inline orv_common::Error sys_error(const std::error_code& ec) {
  const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return orv_common::Error(os ? orv_common::files::errno_message(ec.value()) : ec.message());
}

}  // namespace orv_update::detail
