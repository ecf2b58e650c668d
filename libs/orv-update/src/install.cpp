/*
 * Works out how the running program was installed and clears what earlier updates left behind.
 * current_process gathers the executable path and the AppImage variables; detect_install_from,
 * which reads no environment itself, turns them into an InstallInfo with the layout, the program
 * path and the folder to update. destinations maps that layout to the paths an update writes, and
 * both leftover lists are derived from it, so startup_cleanup looks for backups and partial files
 * exactly there before it sweeps the staging folders.
 */
#include "orv_update/install.hpp"

#include "orv_update/apply.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace orv_update::install {

namespace fs = std::filesystem;

namespace {

std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return Path(v);
}

bool is_mount_point(const Path& p) {
  struct stat self {}, parent {};
  if (::stat(p.c_str(), &self) != 0 || ::stat((p / "..").c_str(), &parent) != 0) return false;
  // The root folder is its own parent, so equal inodes on one device mean "/", which counts as a
  // mount point too.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool within(const Path& p, const Path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  // Compares whole components and wants at least one more below root: /m/usr/x is within /m, while
  // /m itself and /m2/x are not.
  return r == root.end() && q != p.end();
}

Path parent_or_empty(const Path& p) { return p.has_parent_path() ? p.parent_path() : Path(); }

Path exe_name(const InstallInfo& info) {
  return info.path.has_filename() ? info.path.filename() : Path("orv-studio");
}

// Destinations an update of this installation writes, in the order build_plan plans them.
std::vector<Path> destinations(const InstallInfo& info) {
  switch (info.layout) {
    case InstallLayout::AppImage: return {info.path};
    case InstallLayout::Bundle:
      return {info.target / "Contents" / "MacOS" / exe_name(info), info.target / "Contents" / "Resources" / "res"};
    case InstallLayout::Portable: return {info.target / exe_name(info), info.target / "res"};
    case InstallLayout::NotWritable: return {};
  }
  return {};
}

}  // namespace

ProcessFacts current_process() {
  ProcessFacts f;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) f.exe = exe;
  f.appimage = env_path("APPIMAGE");
  if (auto dir = env_path("APPDIR"); dir && is_mount_point(*dir)) f.appdir = dir;
  return f;
}

std::optional<InstallInfo> detect_install() { return detect_install_from(current_process()); }

std::optional<InstallInfo> detect_install_from(const ProcessFacts& facts) {
  if (!facts.exe) return std::nullopt;
  const Path& exe = *facts.exe;
  InstallInfo info;
  std::error_code ec;
  bool appimage = false;
  if (facts.appimage && facts.appdir && fs::is_regular_file(fs::symlink_status(*facts.appimage, ec))) {
    const Path real_exe = fs::weakly_canonical(exe, ec);
    const Path real_dir = fs::weakly_canonical(*facts.appdir, ec);
    // Child processes inherit APPIMAGE and APPDIR, so a portable copy started from some other
    // AppImage sees them too; the variables count only when this executable lies inside the
    // mounted folder.
    appimage = !ec && within(real_exe, real_dir);
  }
  if (appimage) {
    info = {*facts.appimage, parent_or_empty(*facts.appimage), InstallLayout::AppImage};
  } else if (auto bundle = find_bundle_root(exe)) {
    info = {exe, *bundle, InstallLayout::Bundle};
  } else {
    info = {exe, parent_or_empty(exe), InstallLayout::Portable};
  }
  // A portable copy in a system layout is refused even when its folder can be written, such as by
  // root. With NotWritable, destinations returns nothing, so startup_cleanup looks for no
  // leftovers beside the program.
  if ((info.layout == InstallLayout::Portable && is_system_layout(exe)) || !probe_writable(info.target))
    info.layout = InstallLayout::NotWritable;
  return info;
}

bool is_system_layout(const Path& exe) {
  const Path bin = exe.parent_path();
  if (bin.filename() != "bin") return false;
  std::error_code ec;
  return fs::is_directory(bin.parent_path() / "share" / "orv-studio" / "res", ec);
}

std::optional<Path> find_bundle_root(const Path& exe) {
  if (exe.string().find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  for (Path p = exe; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    // The parent of "/" is "/" itself, so without this stop the loop would not end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

bool probe_writable(const Path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const Path probe = dir / fmt::format(".orv-write-probe-{}-{}", ::getpid(), nanos);
  // Creating a file tests what permission bits alone do not show, such as a read-only mount.
  // O_EXCL makes the probe fail rather than open a file that is already there.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::vector<Path> install_backup_paths(const InstallInfo& info) {
  std::vector<Path> out;
  for (const auto& d : destinations(info)) out.push_back(apply::backup_path(d));
  return out;
}

std::vector<Path> install_partial_paths(const InstallInfo& info) {
  std::vector<Path> out;
  for (const auto& d : destinations(info)) out.push_back(apply::partial_path(d));
  return out;
}

CleanupReport startup_cleanup(const Path& updates_dir, const InstallInfo& info, std::optional<std::string_view> keep) {
  CleanupReport report;
  std::error_code ec;
  auto leftovers = install_backup_paths(info);
  for (auto& p : install_partial_paths(info)) leftovers.push_back(std::move(p));
  for (const auto& p : leftovers) {
    // symlink_status looks at the entry itself, so a dangling link still counts as a leftover.
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (auto r = apply::remove_path(p); r) report.backups_removed.push_back(p);
    else report.failures.push_back(fmt::format("{}: {}", p.string(), r.error().to_string()));
  }
  fs::directory_iterator it(updates_dir, ec);
  if (ec) return report;
  // Collected first, because removing entries while the iterator is still running may or may not
  // change what it returns.
  std::vector<Path> folders;
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e)) folders.push_back(entry.path());
  }
  for (const auto& dir : folders) {
    // keep is compared with the folder name on disk: a version staged as 1.2.0_a has to be given
    // in that form, not as 1.2.0+a.
    if (keep && dir.filename().string() == *keep) continue;
    if (auto r = apply::remove_path(dir); r) report.staging_removed.push_back(dir);
    else report.failures.push_back(fmt::format("{}: {}", dir.string(), r.error().to_string()));
  }
  return report;
}

}  // namespace orv_update::install
