// HTTP download with libcurl. Redirects are followed by hand so that every hop's scheme is checked.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "firmware_text.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/remote.hpp"

namespace orv_maintain::remote {

using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

const std::string kLogTarget = "orv_maintain::remote";

// Returns the scheme in lower case, so callers can compare it directly, or an empty string when
// there is no "://".
std::string scheme_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string s(url.substr(0, sep));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A variable that is set but empty counts as unset, and the next name is tried.
const char* env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return nullptr;
}

// Lets unique_ptr release the handle on each of the many early returns in http_get_bytes.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What on_body needs for one hop. The pointers are borrowed from http_get_bytes; too_large tells a
// size refusal from other write errors, which curl reports with the same code.
struct Sink {
  CURL* curl = nullptr;
  Bytes* body = nullptr;
  std::uint64_t max = 0;
  bool too_large = false;
};

// Returning fewer bytes than were offered makes curl abort with an error. An ordinary redirect
// that has a body therefore ends with a failing code, so http_get_bytes must look at the status
// before the result code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;  // the body of an error or redirect is not wanted
  // Tested before appending, on the bytes that really arrive, so it also holds when no length was
  // declared. With a limit of 100 and 90 stored, a chunk of 20 is refused whole.
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

// Prefers the detailed text in the buffer and falls back to curl's general text for the code.
std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) {
    std::string s = errbuf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  return curl_easy_strerror(rc);
}

}  // namespace

// Drops the user name, password, query and fragment: after the scheme, "user:pw@host/a.zip?k=1"
// becomes "host/a.zip".
std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  const auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    out.append(url.substr(0, sep + 3));
    rest = url.substr(sep + 3);
    // The search for "@" stops at the end of the host part, so one in the path is kept. The last
    // "@" counts, because a password may contain one itself.
    const auto auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto at = rest.substr(0, auth_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  const auto cut = rest.find_first_of("?#");
  out.append(rest.substr(0, cut));
  return out;
}

// Threads that arrive together wait until the single initialisation is done.
void init_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each pass of the loop makes one request; it returns the body, fails, or follows one redirect.
// Errors name the first address, even when a later hop failed.
Result<Bytes> http_get_bytes(std::string_view url_in, const HttpOptions& options) {
  init_http();  // a no-op after the program's own call

  const std::string shown = redact_url(url_in);
  const auto request_failed = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(tr("msg.http_failed", {{"url", shown}})));
  };

  std::string url(url_in);
  std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https") return request_failed(tr("maint.http.not_http"));

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return request_failed(tr("maint.http.no_client"));

  // One deadline covers all hops: with 30 s allowed and 12 s spent on the first, the next gets 18
  // s.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Bytes body;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a zero from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit.
    if (left.count() <= 0) return request_failed(tr("maint.http.timed_out"));

    CURL* c = curl.get();
    // Clears all options but keeps live connections for reuse, so every option has to be set again
    // on each hop.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink{c, &body, options.max_body};
    body.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "orv-maintain/" ORV_VERSION);
    // Refuses early when the server declares too large a length; on_body handles the rest.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (options.cancel) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancel.get());
    }
    curl_blob ca{};
    if (options.ca_pem) {
      ca.data = const_cast<char*>(options.ca_pem->data());
      ca.len = options.ca_pem->size();
      // curl takes its own copy, so neither ca nor the caller's text has to outlive this call.
      ca.flags = CURL_BLOB_COPY;
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
      // Clears the default certificate directory, so that only the given authorities count.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else if (const char* bundle = env_first({"CURL_CA_BUNDLE", "SSL_CERT_FILE"})) {
      // The certificate bundle named as curl and OpenSSL name it (a company's own authority, a test's).
      curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // The proxy is chosen here, so that the upper-case HTTP_PROXY counts as well; "" means none.
    const char* proxy = scheme == "https" ? env_first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                          : env_first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy : "");
    if (const char* no_proxy = env_first({"no_proxy", "NO_PROXY"})) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy);

    if (options.cancel && options.cancel->load()) return request_failed(tr("maint.http.cancelled"));
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return request_failed(tr("maint.http.cancelled"));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // No HTTP answer arrived at all, for instance after a failed connection or handshake; here
    // curl's own error is the cause to report.
    if (status == 0) return request_failed(curl_text(rc, errbuf));

    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status <= 399 && location) {
      // With a limit of 5, five redirects are followed and the sixth is refused.
      if (hop + 1 > kMaxRedirects) return request_failed(tr("maint.http.redirects", {{"max", std::to_string(kMaxRedirects)}}));
      const std::string next_scheme = scheme_of(location);
      if (next_scheme != "http" && next_scheme != "https")
        return request_failed(tr("maint.http.redirect_scheme", {{"url", redact_url(location)}}));
      // Moving up from http to https is allowed. As scheme follows each hop, a chain that has
      // reached https cannot go back.
      if (scheme == "https" && next_scheme == "http")
        return request_failed(tr("maint.http.redirect_downgrade", {{"url", redact_url(location)}}));
      firmware::detail::logger(kLogTarget)->debug(
          tr("maint.log.remote_redirect", {{"from", redact_url(url)}, {"to", redact_url(location)}}));
      // Copied now, because the text behind location belongs to the curl handle.
      url = location;
      scheme = next_scheme;
      continue;
    }
    if (status >= 400) return request_failed(tr("maint.http.status", {{"status", std::to_string(status)}}));
    // What remains here is, for example, a 3xx answer without a redirect target.
    if (status < 200 || status > 299)
      return fail(tr("msg.http_status", {{"status", std::to_string(status)}, {"url", shown}}));
    // The status was good but the transfer broke off or grew too large; the partial body is not
    // returned.
    if (rc != CURLE_OK) {
      const std::string cause = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED
                                    ? tr("maint.http.body_too_large", {{"max", std::to_string(options.max_body)}})
                                    : curl_text(rc, errbuf);
      return fail(Error(cause).context(tr("msg.http_read_failed", {{"url", shown}})));
    }
    return body;
  }
}

}  // namespace orv_maintain::remote
