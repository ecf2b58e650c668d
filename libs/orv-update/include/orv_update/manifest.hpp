#pragma once
// The release manifest's `softwares` list: fetching, entry-by-entry validation, semantic versions
// and the choice of the release this installation is offered. Stateless, blocking functions.
// Error texts are in the process's language; the ones quoted below are the Chinese ones.

#include "orv_common/error.hpp"
#include "orv_update/http.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_update::manifest {

/// The package form of a release. Values are fixed.
enum class PackageKind : std::uint8_t { Portable = 0, AppImage = 1, Bundle = 2, Installer = 3, Unknown = 4 };

inline constexpr std::string_view kProductName = "orv-studio";
/// Manifests are a few KiB; anything past this is refused.
inline constexpr std::uint64_t kMaxManifestBytes = 4ull * 1024 * 1024;

/// One entry of `softwares`. Texts are kept exactly as the manifest has them.
struct AppRelease {
  std::string name;
  std::string version;
  std::string platform;
  std::string kind;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> changelog;
  std::optional<std::string> date;
  bool mandatory = false;
  std::optional<std::string> min_version;

  bool operator==(const AppRelease&) const = default;
};

struct AppManifest {
  std::uint32_t version = 0;  ///< read, not used
  std::vector<AppRelease> softwares;
};

/// A strict Semantic Versioning 2.0.0 version. Ordered by core, then pre-release, then (as a last
/// tie-break) build metadata, so 1.2.0+2 > 1.2.0.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  /// Parses trimmed text; none for anything that is not strict SemVer ("v1.0.0", "1.0", "01.0.0").
  static std::optional<SemVer> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

/// "linux-x86_64".
std::string_view current_platform();

/// Trims Unicode white space, lower-cases ASCII and maps the kind text; no match gives Unknown.
PackageKind classify_kind(std::string_view kind);
/// After trimming: exactly 64 hexadecimal digits, either case.
bool is_valid_sha256(std::string_view text);
/// True when both parse and the trimmed candidate is strictly greater than the reference.
bool is_newer(std::string_view candidate, std::string_view reference);
/// True when both parse and running >= minimum.
bool version_satisfies_min(std::string_view running, std::string_view minimum);

/// Reads and validates the document. Errors: "清单 JSON 解析失败" over the reader's message
/// (syntax, types, repeated keys, missing fields); one of the entry messages ("清单条目缺少 url:
/// softwares[0] (name=\"x\")" and so on) for the first bad entry, rejecting the whole manifest.
orv_common::Result<AppManifest> parse_manifest(std::string_view text);

/// Fetches (https only, body capped at kMaxManifestBytes) and parses the manifest. Errors:
/// "Fetching the manifest failed: {url}" (in the user's language) over the download error, "清单不是 UTF-8 文本", or parse_manifest's.
orv_common::Result<AppManifest> fetch_manifest(std::string_view url, const http::Options& options = {});

/// The newest release that matches product, platform and kind (Unknown: any installable kind), that
/// the running version may update to, that is newer than it and not skipped (unless mandatory).
/// Among equal versions the first listed wins. A copy, or none.
std::optional<AppRelease> select_release(const std::vector<AppRelease>& releases, std::string_view product,
                                         std::string_view platform, PackageKind filter, std::string_view running,
                                         std::optional<std::string_view> skipped);

/// fetch_manifest then select_release; the fetch error is returned unchanged.
orv_common::Result<std::optional<AppRelease>> check_for_update(std::string_view url, std::string_view product,
                                                               std::string_view platform, PackageKind filter,
                                                               std::string_view running,
                                                               std::optional<std::string_view> skipped,
                                                               const http::Options& options = {});

/// Trims Unicode white space from both ends (shared with staging).
std::string_view trim(std::string_view text);
/// The text in double quotes with \" \\ \t \n \r escaped and other control or non-printable
/// characters as \u{hex}: how entry names appear in messages.
std::string quote(std::string_view text);
/// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace orv_update::manifest
