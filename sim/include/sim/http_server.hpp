#pragma once
// A loopback HTTP/1.1 server for tests: plain or TLS, on 127.0.0.1 with an ephemeral port.
//
//   sim::TestCa ca;                                   // fresh CA and server certificate, in memory
//   sim::HttpServer server(sim::HttpServer::Options{.tls = &ca});
//   server.route("/manifest.json", sim::HttpResponse::ok(R"({"softwares":[]})"));
//   auto url = server.url("/manifest.json");          // "https://127.0.0.1:<port>/manifest.json"
//   ... hand ca.ca_pem() to the client under test ...
//   server.requests();                                // what the client asked for
//
// Each connection is served on its own thread; one request per connection (the server always
// answers with "Connection: close"). The destructor stops the server and joins every thread,
// cutting short any slow or stalled body. Constructing a server ignores SIGPIPE in the whole
// process, so that a client hanging up mid-body cannot end the test program.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

/// A test certificate authority and one server certificate it signed, valid for 127.0.0.1 and
/// localhost. Keys are EC P-256, generated fresh by the constructor; nothing touches the disk.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  /// The CA certificate in PEM form: what a client must trust.
  const std::string& ca_pem() const { return ca_pem_; }
  /// The server certificate and its private key in PEM form.
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

 private:
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

/// What the server answers on one path.
struct HttpResponse {
  int status = 200;
  std::string reason;                                      ///< empty: a standard phrase for `status`
  std::vector<std::pair<std::string, std::string>> headers;  ///< extra headers, sent as given
  std::string body;
  /// Send "Content-Length"; false sends the body unframed and ends it by closing the connection.
  bool content_length = true;
  /// Overrides the Content-Length value (a lying length); the body itself is still `body`.
  std::optional<std::uint64_t> declared_length;
  std::size_t chunk_bytes = 0;                             ///< 0: the whole body in one write
  std::chrono::milliseconds chunk_delay{0};                ///< pause before every chunk after the first
  std::chrono::milliseconds head_delay{0};                 ///< pause before the status line
  /// Close the connection after this many body bytes (a truncated transfer).
  std::optional<std::size_t> close_after;

  // Builders, so that tests need no designated initialisers (which warn for omitted members):
  //   server.route("/pkg", sim::HttpResponse::ok(bytes).chunked(4096, 2ms));
  static HttpResponse ok(std::string body) { return with_status(200, std::move(body)); }
  static HttpResponse with_status(int status, std::string body = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  HttpResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpResponse& without_length() {
    content_length = false;
    return *this;
  }
  HttpResponse& declare_length(std::uint64_t n) {
    declared_length = n;
    return *this;
  }
  HttpResponse& chunked(std::size_t bytes, std::chrono::milliseconds delay = {}) {
    chunk_bytes = bytes;
    chunk_delay = delay;
    return *this;
  }
  HttpResponse& delay_head(std::chrono::milliseconds delay) {
    head_delay = delay;
    return *this;
  }
  HttpResponse& cut_after(std::size_t bytes) {
    close_after = bytes;
    return *this;
  }
};

/// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  ///< the request target as sent ("/a?b=1")
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls = false;

  /// The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
 public:
  struct Options {
    const TestCa* tls = nullptr;  ///< TLS with this CA's server certificate; null: plain HTTP
  };

  /// Starts listening at once; fails (throws std::runtime_error: test equipment only) when no
  /// socket can be bound.
  explicit HttpServer(Options options);
  HttpServer() : HttpServer(Options{}) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Serves `response` on `path` (the target without its query string). Replaces an earlier route.
  void route(std::string path, HttpResponse response);
  /// Answers `path` with a redirect to `location` (absolute URL or path).
  void redirect(std::string path, std::string location, int status = 302);

  std::uint16_t port() const { return port_; }
  bool tls() const { return options_.tls != nullptr; }
  /// "http(s)://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  /// Every request received so far, oldest first.
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
