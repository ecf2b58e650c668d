#pragma once
// The application's folders under the user's configuration and data directories. Nothing here
// creates or tests a folder; writers create what they need.

#include <filesystem>
#include <optional>

namespace orv_common::paths {

using Path = std::filesystem::path;

std::optional<Path> home_dir();
/// <config>/brisalt/brisalt-studio
std::optional<Path> config_dir();
/// <data>/brisalt/brisalt-studio
std::optional<Path> data_dir();
/// <data>/brisalt/brisalt-studio/firmwares
std::optional<Path> firmware_dir();
/// <data>/brisalt/brisalt-studio/updates
std::optional<Path> updates_dir();
/// <config>/brisalt/brisalt-studio/logs
std::optional<Path> logs_dir();
/// <config>/brisalt/brisalt-studio/eds
std::optional<Path> eds_dir();
/// The installed resource folder `res` (beside the executable, or as the install layout says).
std::optional<Path> resource_dir();

}  // namespace orv_common::paths
