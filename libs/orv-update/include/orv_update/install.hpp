#pragma once
// Where and how the running application is installed, and the start-up clean-up of what earlier
// updates left behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_update::install {

using Path = std::filesystem::path;

enum class InstallLayout : std::uint8_t { AppImage = 0, Bundle = 1, Portable = 2, NotWritable = 3 };

struct InstallInfo {
  Path path;    ///< the running AppImage file, else the running executable
  Path target;  ///< the folder an update writes into (AppImage's folder, bundle root, exe's folder)
  InstallLayout layout = InstallLayout::Portable;  ///< NotWritable when `target` fails the write probe

  bool operator==(const InstallInfo&) const = default;
};

/// What detect_install looks at, gathered from the running process.
struct ProcessFacts {
  std::optional<Path> exe;       ///< the running executable
  std::optional<Path> appimage;  ///< APPIMAGE, when set and non-empty
  /// The AppImage runtime's mount (APPDIR), only when it is a mount point.
  std::optional<Path> appdir;
};

/// Facts of this process: /proc/self/exe, APPIMAGE, APPDIR.
ProcessFacts current_process();

/// The installation of the running application; none when its executable cannot be determined.
std::optional<InstallInfo> detect_install();
/// As detect_install, from given facts. APPIMAGE counts only when it names an existing regular file
/// and the executable runs from that image's mount (lies inside `appdir`); otherwise the
/// executable's own path decides, so a stray variable cannot redirect the update. A system layout
/// (is_system_layout) is NotWritable.
std::optional<InstallInfo> detect_install_from(const ProcessFacts& facts);

/// True for an executable in <prefix>/bin with its resources in <prefix>/share/orv-studio/res: an
/// installation in the system's folders, which its package manager replaces. detect_install gives it
/// as NotWritable even where the folder can be written (root, a staging DESTDIR): a portable update
/// would write a res folder into bin/.
bool is_system_layout(const Path& exe);
/// The enclosing ".app" folder of an executable at …/X.app/Contents/MacOS/…, or none.
std::optional<Path> find_bundle_root(const Path& exe);
/// True when a file can be created (and is removed again) in `dir`.
bool probe_writable(const Path& dir);

/// The ".old" backups an update of this installation can leave (none for NotWritable).
std::vector<Path> install_backup_paths(const InstallInfo& info);
/// The half-placed copies (".orv-new") an interrupted update of this installation can leave.
std::vector<Path> install_partial_paths(const InstallInfo& info);

struct CleanupReport {
  std::vector<Path> backups_removed;  ///< ".old" backups and interrupted ".orv-new" copies
  std::vector<Path> staging_removed;  ///< folders in the update folder
  std::vector<std::string> failures;  ///< "{path}: {system error}"
};

/// Removes leftover backups and partial copies beside the installation, and every folder in the
/// update folder except the one named `keep`. Files there (plan, record, lock) stay.
CleanupReport startup_cleanup(const Path& updates_dir, const InstallInfo& info,
                              std::optional<std::string_view> keep = std::nullopt);

}  // namespace orv_update::install
