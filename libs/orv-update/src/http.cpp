/*
 * Downloads a URL over HTTPS into memory, within a size limit. Both public functions go through
 * get, which sets up a curl handle and runs the transfer to its end on the calling thread. The
 * callbacks share one Transfer: on_header notes when the final response begins and how long it
 * claims to be, on_body collects the bytes, and on_progress watches for cancellation. A callback
 * that stops the transfer leaves its reason in `refused`, which get prefers over curl's own
 * message.
 */
#include "orv_update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "orv_common/i18n.hpp"

namespace orv_update::http {

namespace {

// Both are long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kChunkBytes = 65536;
constexpr long kMaxRedirects = 10;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

struct Transfer {
  CURL* curl = nullptr;
  const Options* options = nullptr;
  const ProgressFn* progress = nullptr;
  Bytes body;
  // Stays empty when the server announces no length; progress callbacks then get no total.
  std::optional<std::uint64_t> total;
  bool in_body = false;          // the final response's head has ended with a 2xx status
  bool reserved = false;
  std::optional<std::string> refused;  // why we aborted the transfer ourselves
};

std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t len = -1;
  // curl reports -1 for an unknown length, which must not become a huge unsigned number.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// curl calls this once per header line, for redirects as well. After a 302 followed by a 200, the
// status line of the second response resets in_body and its blank line sets it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->in_body = false;
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      t->in_body = true;
      t->total = content_length(t->curl);
      if (t->total && *t->total > t->options->max_body) {
        t->refused = tr("update.http.length_over_limit",
                        {{"n", std::to_string(*t->total)}, {"max", std::to_string(t->options->max_body)}});
        // Any return value other than the size given makes curl abort, so an oversized download
        // ends before its body arrives.
        return 0;
      }
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->reserved) {
    t->reserved = true;
    // The announced length is just a claim, so the memory set aside up front is capped by both
    // limits; the body still grows as data arrives.
    if (t->total) t->body.reserve(static_cast<size_t>(std::min({*t->total, kMaxReserve, t->options->max_body})));
  }
  if (len == 0) return 0;
  // Still needed after the header check, since the length may be missing. With a limit of 1000 and
  // 990 bytes held, a chunk of 10 passes and one of 11 is refused.
  if (t->body.size() + len > t->options->max_body) {
    t->refused = tr("update.http.body_over_limit", {{"max", std::to_string(t->options->max_body)}});
    return 0;
  }
  t->body.insert(t->body.end(), data, data + len);
  if (t->progress != nullptr && *t->progress) (*t->progress)(t->body.size(), t->total);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->options->cancel || !t->options->cancel->load()) return 0;
  t->refused = tr("update.http.cancelled");
  // A non-zero value makes curl abort the transfer.
  return 1;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

orv_common::Result<Bytes> get(std::string_view url_view, const ProgressFn* progress, const Options& options) {
  const std::string url(url_view);
  auto client_failure = [&](std::string cause) {
    return orv_common::fail(orv_common::Error(std::move(cause)).context(tr("msg.http_failed", {{"url", url}})));
  };
  // Refused before any connection is made; the protocol options below hold redirects to the same
  // rule.
  if (!is_https(url)) return client_failure(tr("update.http.https_only"));

  static std::once_flag init_once;
  // Runs once per process even when several threads download at the same time.
  std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return client_failure(tr("update.http.no_client"));

  Transfer t;
  t.curl = curl.get();
  t.options = &options;
  t.progress = progress;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Turns a status of 400 or more into an error from curl_easy_perform, so an error page is not
  // returned as content.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orv-studio/" ORV_VERSION);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.cancel) {
    // curl calls it about once a second even while nothing arrives, so a stalled server is left too.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.ca_pem) {
    curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(), CURL_BLOB_COPY};
    // Clears the default certificate locations, so the given PEM replaces the system's authorities
    // instead of adding to them. The blob is copied by curl and may go out of scope.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Our own reason comes first, because curl would just report a write error or an abort. Its
    // detailed buffer is next, then the general text for the code.
    std::string cause = t.refused ? *t.refused : (errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc));
    // A failure after the body began, or one we caused, is reported as a read failure; the others,
    // such as a refused connection or a 404, as a failed request.
    if (t.in_body || t.refused) {
      return orv_common::fail(orv_common::Error(std::move(cause)).context(tr("msg.http_read_failed", {{"url", std::string(url)}})));
    }
    return client_failure(std::move(cause));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Catches what FAILONERROR lets through below 400, such as a 304 or a redirect without a target.
  if (status < 200 || status > 299)
    return orv_common::fail(tr("msg.http_status", {{"status", std::to_string(status)}, {"url", std::string(url)}}));
  // A member of a local object isn't moved on its own, so without std::move the whole body would
  // be copied.
  return std::move(t.body);
}

}  // namespace

orv_common::Result<Bytes> http_get_bytes(std::string_view url, const Options& options) {
  return get(url, nullptr, options);
}

orv_common::Result<Bytes> http_get_with_progress(std::string_view url, const ProgressFn& progress,
                                                 const Options& options) {
  // Passing the address is enough, as get returns only when the transfer is over. An empty
  // function is accepted and simply not called.
  return get(url, &progress, options);
}

}  // namespace orv_update::http
