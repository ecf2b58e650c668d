#pragma once
// Loggers named after the module path, so that the program's level filter can address them.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace orv_maintain::runtime::detail {

inline constexpr const char* kRuntimeTarget = "orv_maintain::runtime";
inline constexpr const char* kTransportTarget = "orv_maintain::transport";

/// The logger registered under `target` when the program set one up, else the default logger.
inline std::shared_ptr<spdlog::logger> log(const std::string& target) {
  if (auto named = spdlog::get(target)) return named;
  return spdlog::default_logger();
}

}  // namespace orv_maintain::runtime::detail
