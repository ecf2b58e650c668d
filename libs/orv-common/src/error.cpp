/*
 * Flattens an error's chain into one text.
 */
#include "orv_common/error.hpp"

namespace orv_common {

std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    // Leading empty parts leave no separator.
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace orv_common
