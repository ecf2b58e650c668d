#pragma once
// Blocking HTTPS GET of a whole body into memory, for the release manifest and the packages.
//
// Only https URLs are fetched, redirects included, always with certificate verification: the
// package digest comes from the same manifest as the package, so a plain-http hop would let anyone
// on the path replace both. Call only from worker threads.

#include "orv_common/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_update::http {

using Bytes = std::vector<std::uint8_t>;

/// Called after each non-empty chunk with the bytes received so far and the Content-Length
/// (unclamped), or none when the server sent no length. Runs on the calling thread.
using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

/// Bodies larger than this are refused when the caller gives no limit of its own.
inline constexpr std::uint64_t kDefaultMaxBody = 1024ull * 1024 * 1024;
/// Only the up-front reservation is capped at this; longer bodies still grow the buffer.
inline constexpr std::uint64_t kMaxReserve = 64ull * 1024 * 1024;

struct Options {
  /// Trust exactly this certificate authority (PEM) instead of the system roots. Set by code,
  /// never from the environment or a user setting: tests hand in their loopback server's CA.
  std::optional<std::string> ca_pem;
  /// Whole request, from connecting to the last body byte.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  /// Largest accepted body; a longer body (or a longer Content-Length) fails the read.
  std::uint64_t max_body = kDefaultMaxBody;
  /// Once set, the transfer stops within about a second and fails ("Cancelled"); none: never.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

/// GET `url` into memory. Errors: "HTTP 请求失败: {url}" over the client's error (transport, TLS,
/// time-out, redirect limit, a non-https URL, status 400 and above); "HTTP {status} {url}" for any
/// other status outside 200…299; "读取响应失败: {url}" over the cause when the body breaks off or
/// exceeds `max_body`.
orv_common::Result<Bytes> http_get_bytes(std::string_view url, const Options& options = {});

/// As http_get_bytes, reporting progress to `progress` (may be empty).
orv_common::Result<Bytes> http_get_with_progress(std::string_view url, const ProgressFn& progress,
                                                 const Options& options = {});

}  // namespace orv_update::http
