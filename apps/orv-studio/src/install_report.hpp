#pragma once
// Where the running studio found its resources and how it is installed: the start-up lines that say
// where it looked when something is missing.

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "orv_update/install.hpp"

namespace install_report {

/// "Resources: <folder>", or the file looked for and every folder searched, in order.
void resources(const std::optional<std::filesystem::path>& res, std::ostream& err);
/// The installation's kind and the folder an update would write, as the self-update sees it.
void installation(const std::optional<orv_update::install::InstallInfo>& install, std::ostream& err);

}  // namespace install_report
