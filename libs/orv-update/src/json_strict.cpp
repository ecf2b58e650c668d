#include "json_strict.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace orv_update::detail {

nlohmann::json parse_strict(std::string_view text) {
  using nlohmann::json;
  std::vector<std::optional<std::vector<std::string>>> stack;  // keys seen per open object
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: stack.emplace_back(std::vector<std::string>{}); break;
      case json::parse_event_t::array_start: stack.emplace_back(std::nullopt); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && stack.back()) {
          auto key = parsed.get<std::string>();
          auto& seen = *stack.back();
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) throw ReadError("duplicate field `" + key + "`");
          seen.push_back(std::move(key));
        }
        break;
      case json::parse_event_t::value: break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

}  // namespace orv_update::detail
