/*
 * Runs the library's callback parser with a stack that mirrors the open containers: an object
 * pushes its own key set, an array pushes nullopt, and each end pops. A key is looked up in the
 * innermost set and a repeat throws, which ends the parse.
 */
#include "json_strict.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orv_update::detail {

nlohmann::json parse_strict(std::string_view text) {
  using nlohmann::json;
  // Keys seen per open object; a set, so that a large object costs linear time, not quadratic.
  std::vector<std::optional<std::unordered_set<std::string>>> stack;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: stack.emplace_back(std::unordered_set<std::string>{}); break;
      case json::parse_event_t::array_start: stack.emplace_back(std::nullopt); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && stack.back()) {
          auto key = parsed.get<std::string>();
          // {"a":{"a":1}} passes because the inner object has its own set; {"a":1,"a":2} throws at
          // the second key.
          if (stack.back()->contains(key)) throw ReadError("duplicate field `" + key + "`");
          stack.back()->insert(std::move(key));
        }
        break;
      case json::parse_event_t::value: break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

}  // namespace orv_update::detail
