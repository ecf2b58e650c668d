/*
 * Formats a uuid as eight upper-case hex digits: 0x1A2B becomes "0x00001A2B".
 */
#include "orv_maintain/model/actions.hpp"

#include <fmt/format.h>

namespace orv_maintain::model {

std::string uuid_text(std::uint32_t uuid) { return fmt::format("0x{:08X}", uuid); }

}  // namespace orv_maintain::model
