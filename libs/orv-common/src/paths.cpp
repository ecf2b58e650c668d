#include "orv_common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace orv_common::paths {

namespace {

std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return Path(v);
}

// The XDG base folder: the variable when it names an absolute path (relative ones are invalid
// by the XDG rules), else the fallback below the home directory.
std::optional<Path> xdg_base(const char* var, const Path& below_home) {
  if (auto p = env_path(var); p && p->is_absolute()) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

std::optional<Path> app_dir(std::optional<Path> base) {
  if (!base) return std::nullopt;
  return *base / "brisalt" / "brisalt-studio";
}

std::optional<Path> join(std::optional<Path> base, const char* leaf) {
  if (!base) return std::nullopt;
  return *base / leaf;
}

std::optional<Path> exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<Path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return Path(found->pw_dir);
}

std::optional<Path> config_dir() { return app_dir(xdg_base("XDG_CONFIG_HOME", ".config")); }
std::optional<Path> data_dir() { return app_dir(xdg_base("XDG_DATA_HOME", Path(".local") / "share")); }
std::optional<Path> firmware_dir() { return join(data_dir(), "firmwares"); }
std::optional<Path> updates_dir() { return join(data_dir(), "updates"); }
std::optional<Path> logs_dir() { return join(config_dir(), "logs"); }
std::optional<Path> eds_dir() { return join(config_dir(), "eds"); }

std::vector<Path> resource_search_path() {
  const auto exe = exe_dir();
  std::optional<Path> dev;
#if defined(ORV_DEV_RES_DIR) && defined(ORV_DEV_BUILD_DIR)
  // The source tree serves the programs of its own build tree only: an installed copy of the same
  // build must find the installation's resources, never a tree that may have changed or gone.
  if (exe && detail::within_folder(*exe, Path(ORV_DEV_BUILD_DIR))) dev = Path(ORV_DEV_RES_DIR);
#endif
  return detail::resource_candidates(exe, dev);
}

std::optional<Path> resource_dir(const Path& holding) {
  return detail::first_holding(resource_search_path(), holding);
}

namespace detail {

std::vector<Path> resource_candidates(const std::optional<Path>& exe_dir, const std::optional<Path>& dev_dir) {
  std::vector<Path> out{Path("res")};
  if (dev_dir) out.push_back(*dev_dir);
  if (exe_dir) {
    out.push_back(*exe_dir / "res");
    out.push_back(*exe_dir / ".." / "share" / "orv-studio" / "res");
    out.push_back(*exe_dir / ".." / "Resources" / "res");
  }
  return out;
}

bool within_folder(const Path& p, const Path& folder) {
  std::error_code ec;
  const Path a = std::filesystem::weakly_canonical(p, ec);
  if (ec) return false;
  const Path b = std::filesystem::weakly_canonical(folder, ec);
  if (ec || b.empty()) return false;
  auto [fi, pi] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  // weakly_canonical keeps a trailing separator as an empty last element.
  return fi == b.end() || (std::next(fi) == b.end() && fi->empty());
}

std::optional<Path> first_holding(const std::vector<Path>& candidates, const Path& holding) {
  // A home or project folder often has a "res" of its own: only the file looked for tells ours.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(c, ec) && std::filesystem::is_regular_file(c / holding, ec)) return c;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<Path> file_url_path(std::string_view address) {
  const auto lower_prefix = [](std::string_view s, std::string_view p) {
    return s.size() >= p.size() && std::equal(p.begin(), p.end(), s.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (!lower_prefix(address, "file://")) return std::nullopt;
  std::string_view rest = address.substr(7);
  if (lower_prefix(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string decoded;
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) && hex(rest[i + 2])) {
      decoded += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
  return Path(decoded);
}

}  // namespace orv_common::paths
