/*
 * Returns the logger registered under a name, or makes and registers one without sinks; if another
 * thread registers first, that thread's logger is returned.
 */
#include "log.hpp"

#include <spdlog/spdlog.h>

namespace orv_update::detail {

std::shared_ptr<spdlog::logger> facade(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name);
  try {
    spdlog::register_logger(made);
  } catch (...) {  // registered meanwhile by another thread
    if (auto existing = spdlog::get(name)) return existing;
  }
  return made;
}

}  // namespace orv_update::detail
