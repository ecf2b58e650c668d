/*
 * Writes the start-up lines on resources and installation to the stream it is given. Each function
 * writes exactly one translated line whether or not its subject was found, so a missing folder or
 * an unknown installation shows up as well.
 */
#include "install_report.hpp"

#include <ostream>
#include <string>

#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"

namespace install_report {

void resources(const std::optional<std::filesystem::path>& res, std::ostream& err) {
  namespace fs = std::filesystem;
  // Absolute and normalised: a relative "res" or a "bin/../share" says little in a bug report.
  const auto shown = [](const fs::path& p) {
    std::error_code ec;
    const auto abs = fs::absolute(p, ec);
    // When absolute() fails, the path is shown as given, only normalised.
    return (ec ? p : abs).lexically_normal().string();
  };
  if (res) {
    err << tr("startup.resources", {{"path", shown(*res)}}) << "\n";
    return;
  }
  std::string looked;
  // The separator goes in front of each folder but the first: "/a" and "/b" give "/a, /b".
  for (const auto& c : orv_common::paths::resource_search_path()) looked += (looked.empty() ? "" : ", ") + shown(c);
  err << tr("startup.resources_missing", {{"file", orv_common::paths::kResourceMarker}, {"paths", looked}}) << "\n";
}

void installation(const std::optional<orv_update::install::InstallInfo>& install, std::ostream& err) {
  using orv_update::install::InstallLayout;
  if (!install) {
    err << tr("startup.installation_unknown") << "\n";
    return;
  }
  // The starting value also covers a layout value that matches no case.
  const char* kind = "startup.install_kind.portable";
  switch (install->layout) {
    case InstallLayout::AppImage: kind = "startup.install_kind.appimage"; break;
    case InstallLayout::Bundle: kind = "startup.install_kind.bundle"; break;
    case InstallLayout::Portable: break;
    case InstallLayout::NotWritable:
      // A folder that cannot be written is either a system installation or merely read-only; its
      // path decides which.
      kind = orv_update::install::is_system_layout(install->path) ? "startup.install_kind.system"
                                                                  : "startup.install_kind.read_only";
      break;
  }
  err << tr("startup.installation", {{"kind", tr(kind)}, {"path", install->target.string()}}) << "\n";
}

}  // namespace install_report
