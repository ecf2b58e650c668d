#pragma once
// The application's folders under the user's configuration and data directories. Nothing here
// creates or tests a folder (resource_dir aside, which looks for an existing one); writers create
// what they need.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orv_common::paths {

using Path = std::filesystem::path;

/// $HOME when set and not empty, else the user database's home of the current user.
std::optional<Path> home_dir();
/// <config>/brisalt/brisalt-studio, where <config> is $XDG_CONFIG_HOME when absolute, else ~/.config.
/// None only without a home directory.
std::optional<Path> config_dir();
/// <data>/brisalt/brisalt-studio, where <data> is $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<Path> data_dir();
/// <data>/brisalt/brisalt-studio/firmwares
std::optional<Path> firmware_dir();
/// <data>/brisalt/brisalt-studio/updates
std::optional<Path> updates_dir();
/// <config>/brisalt/brisalt-studio/logs
std::optional<Path> logs_dir();
/// <config>/brisalt/brisalt-studio/eds
std::optional<Path> eds_dir();
/// The drive dictionary every resource folder holds; a folder without it is some other "res".
inline constexpr const char* kResourceMarker = "CiA402.eds";
/// The first folder that holds the file `holding` (kResourceMarker unless said) among: "res" in the
/// working directory, the source tree's res/ (development builds only, for a program that runs from
/// their build tree: an installed copy never looks there), and beside the executable
/// D: D/res, D/../share/orv-studio/res, D/../Resources/res. Returned as built, not made canonical.
/// None when no candidate holds it.
std::optional<Path> resource_dir(const Path& holding = kResourceMarker);
/// The folders resource_dir looks in, in its order: what a program names when none holds its file.
std::vector<Path> resource_search_path();
/// The local path a "file://" address names ("file:///x", "file://localhost/x", %XX decoded);
/// none for another address or a file address without an absolute path.
std::optional<Path> file_url_path(std::string_view address);

namespace detail {
/// The candidates of resource_dir in search order, for an executable folder (when known) and a
/// development resource folder (when built in).
std::vector<Path> resource_candidates(const std::optional<Path>& exe_dir, const std::optional<Path>& dev_dir);
/// True when `p` is `folder` or lies below it, both made canonical as far as they exist.
bool within_folder(const Path& p, const Path& folder);
/// The first candidate that is a folder holding the regular file `holding` (links followed).
std::optional<Path> first_holding(const std::vector<Path>& candidates, const Path& holding);
}  // namespace detail

}  // namespace orv_common::paths
