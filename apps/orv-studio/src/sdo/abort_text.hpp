#pragma once
// What an SDO abort code means, in the user's language, for the status line and the log.

#include <cstdint>
#include <string>

namespace sdo {

/// The meaning of a CiA 301 abort code followed by the code ("value range of parameter exceeded
/// (0x06090030)"); a code without a known meaning gives "abort 0x…" alone.
std::string abort_meaning(std::uint32_t code);

}  // namespace sdo
