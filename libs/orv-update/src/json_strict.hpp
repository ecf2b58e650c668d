#pragma once
// JSON reading that refuses a key given twice in one object (the library would keep the last).

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace orv_update::detail {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Throws nlohmann::json::parse_error or ReadError.
nlohmann::json parse_strict(std::string_view text);

}  // namespace orv_update::detail
