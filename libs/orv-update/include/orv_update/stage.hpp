#pragma once
// Staging a downloaded release: digest check, safe unpacking into <updates>/<version> and finding
// the new application in it. Nothing installed is touched here. Error texts are in the process's
// language; the ones quoted below are the Chinese ones.
//
// Unpacking is defensive: entry names must stay inside the staging folder (no root, no ".."),
// nothing is written through a symbolic link, a link whose target leaves the folder is refused,
// no ownership is restored and permission bits are masked to 0777 (no setuid, setgid or sticky).

#include "orv_common/error.hpp"
#include "orv_update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv_update::stage {

using Path = std::filesystem::path;
using manifest::AppRelease;
using manifest::PackageKind;

struct StagedRelease {
  std::string version;       ///< the release's version text, unchanged
  Path staged_dir;           ///< <updates>/<staging_dir_name(version)>
  Path app;                  ///< the new executable or AppImage inside staged_dir
  std::optional<Path> res;   ///< the new `res` folder, when the package has one
  PackageKind kind = PackageKind::Portable;  ///< AppImage, Portable or Bundle

  bool operator==(const StagedRelease&) const = default;
};

/// Where the application lies in an unpacked tree.
struct LocatedApp {
  Path app;
  std::optional<Path> res;
  PackageKind kind;
};

/// Largest package body to accept for `release`: its `size` when given and non-zero, else
/// http::kDefaultMaxBody.
std::uint64_t package_limit(const AppRelease& release);

/// Downloads the release's package (https only, at most package_limit(release) bytes, progress to
/// `progress`) and stages it. Errors: "下载更新包失败: {url}" over the download error, or
/// stage_release's. What the studio's download thread runs.
orv_common::Result<StagedRelease> download_and_stage(const AppRelease& release, const Path& updates_dir,
                                                     const http::ProgressFn& progress,
                                                     const http::Options& options = {});

/// Verifies, unpacks and locates. Nothing is written before the digest matches; any failure after
/// the staging folder was created removes it again (links are removed, never their targets).
orv_common::Result<StagedRelease> stage_release(const AppRelease& release, std::span<const std::uint8_t> bytes,
                                                const Path& updates_dir);

/// "sha256 不匹配: 期望 {}, 实际 {}" unless the SHA-256 of `bytes` equals the trimmed `expected`
/// (letter case ignored).
orv_common::Result<void> verify_sha256(std::span<const std::uint8_t> bytes, std::string_view expected);
/// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// The trimmed version with everything but ASCII letters, digits, "." and "-" replaced by "_"
/// (one per character); "", "." and ".." become "unknown".
std::string staging_dir_name(std::string_view version);

/// Unpacked size allowed per byte of package: far above what programs and resources compress to.
inline constexpr std::uint64_t kUnpackFactor = 32;
inline constexpr std::uint64_t kMinUnpackLimit = 64ull << 20;
inline constexpr std::uint64_t kMaxUnpacked = 16ull << 30;
/// Most bytes the package of `release` may unpack to, all entries together: kUnpackFactor times
/// its size (the manifest's `size`, or `package_bytes` when larger), within kMinUnpackLimit …
/// kMaxUnpacked.
std::uint64_t unpack_limit(const AppRelease& release, std::uint64_t package_bytes);

/// Picks the unpacker from the URL's ending (.zip, .tar.gz, .tgz; query and fragment ignored).
/// Past `max_unpacked` bytes of entry data the unpacking fails with "解包大小超过上限（{} 字节）: {entry}".
orv_common::Result<void> extract_package(std::span<const std::uint8_t> bytes, std::string_view url, const Path& dir,
                                         std::uint64_t max_unpacked = kMaxUnpacked);
orv_common::Result<void> extract_zip(std::span<const std::uint8_t> bytes, const Path& dir,
                                     std::uint64_t max_unpacked = kMaxUnpacked);
orv_common::Result<void> extract_tar_gz(std::span<const std::uint8_t> bytes, const Path& dir,
                                        std::uint64_t max_unpacked = kMaxUnpacked);

/// Finds the application in an unpacked tree (Portable or Bundle).
orv_common::Result<LocatedApp> locate_staged_app(const Path& dir, PackageKind kind);

/// Breadth-first by level, sorted by path: the first entry passing `test` among `dir`'s entries,
/// then within each sub-folder with depth - 1. Clutter ("__MACOSX", ".DS_Store", "._.DS_Store") is
/// skipped. Depth 0 gives none.
std::optional<Path> find_in_tree(const Path& dir, int depth, const std::function<bool(const Path&)>& test);

/// The URL's last path segment (before "?" or "#"), or none when empty.
std::optional<std::string> url_file_name(std::string_view url);

/// Removes `p` itself: a folder with everything in it, a file, or a link (never its target).
/// A missing path is success.
orv_common::Result<void> remove_tree(const Path& p);

}  // namespace orv_update::stage
