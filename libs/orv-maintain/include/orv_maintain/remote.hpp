#pragma once
// The remote firmware manifest: download, verification and storing into the firmware folder.
// Everything here blocks the calling thread; run it on a pool thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_common/error.hpp"

namespace orv_maintain::remote {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxBodyBytes = 10u << 20;
inline constexpr std::uint64_t kMaxManifestBytes = 4u << 20;
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr int kMaxRedirects = 10;

struct HttpOptions {
  /// Trust exactly this certificate authority (PEM) instead of the system roots. Set by code
  /// only (tests hand in their loopback server's CA), never from a setting.
  std::optional<std::string> ca_pem;
  /// The whole request, redirects and body included.
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::uint64_t max_body = kMaxBodyBytes;
  /// Once this is set, a transfer in progress is broken off ("cancelled").
  std::shared_ptr<const std::atomic<bool>> cancel;
};

/// Sets up the HTTP and TLS libraries for the whole process. Programs call it first thing on the
/// main thread: done lazily on a worker it races the libraries' clean-up at exit.
void init_http();

/// GET of a whole body into memory over http or https (redirects too, never https to http; TLS
/// always verified, against `ca_pem`, else $CURL_CA_BUNDLE or $SSL_CERT_FILE, else the system's; proxy from ALL_PROXY / HTTPS_PROXY / HTTP_PROXY, lower case first, NO_PROXY).
/// Errors: "HTTP 请求失败: {url}" (no response, redirect refused, status >= 400), "HTTP {status} {url}"
/// (another status outside 2xx), "读取响应失败: {url}" (body too long or broken off).
orv_common::Result<Bytes> http_get_bytes(std::string_view url, const HttpOptions& options = {});

/// The address without user-info, query and fragment: what messages and logs may show.
std::string redact_url(std::string_view url);

struct RemoteFirmware {
  std::string product;
  std::string version;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> date;
  std::optional<std::string> changelog;

  bool operator==(const RemoteFirmware&) const = default;
};

struct RemoteManifest {
  std::uint32_t version = 0;
  std::vector<RemoteFirmware> firmwares;

  bool operator==(const RemoteManifest&) const = default;
};

/// Reads and checks the manifest; entries are returned as written (untrimmed).
orv_common::Result<RemoteManifest> parse_manifest(std::string_view text);
/// Trimmed "0x…" hexadecimal or decimal, optional '+', 32 bits.
orv_common::Result<std::uint32_t> product_to_u32(std::string_view text);
/// "0x0012_v1.2.zip": product in at least four upper-case hex digits, unsafe version characters as "_".
std::string normalized_name(std::uint32_t product, std::string_view version);

struct FetchReport {
  std::vector<std::pair<std::uint32_t, std::string>> downloaded;  // (product, trimmed version)
  std::vector<std::pair<std::uint32_t, std::string>> skipped;     // (product, trimmed version)
  std::vector<std::pair<std::string, std::string>> failed;        // (redacted address, outermost message)

  bool operator==(const FetchReport&) const = default;
};

struct FetchOptions {
  HttpOptions http;
  std::uint64_t max_manifest = kMaxManifestBytes;
};

/// Downloads every manifest entry newer than the folder's package of that product, verifies it in
/// memory and renames it into `dir`. Only the folder, the manifest download and the manifest itself
/// fail the whole fetch; a failed entry is recorded in the report. A remote manifest and its packages
/// come over https: an http address is refused before anything is fetched. A manifest on this
/// machine (a path or a file:// address) may list packages on it too, relative to its folder.
orv_common::Result<FetchReport> fetch_and_update(std::string_view manifest_url, const std::filesystem::path& dir,
                                                 const FetchOptions& options = {});

}  // namespace orv_maintain::remote
