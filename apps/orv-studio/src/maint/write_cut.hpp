#pragma once
// Naming the drive firmware writes that a closing tunnel cuts short.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace maint {

struct MaintPage;

/// Before the tunnel goes under running writes: records each write still running on `page` as cut
/// short by `cause` ("msg.update_cut", in update_results and the page's log). Returns each one's
/// UUID and text.
std::vector<std::pair<std::uint32_t, std::string>> cut_writes(MaintPage& page, std::string_view cause);

}  // namespace maint
