#pragma once
// Levelled diagnostic records under a named logger. The library installs no sink, so records are
// dropped unless the program attaches one (spdlog::get(name)->sinks().push_back(...)).

#include <spdlog/logger.h>

#include <memory>

namespace orv_update::detail {

std::shared_ptr<spdlog::logger> facade(const char* name);

}  // namespace orv_update::detail
