/*
 * Answers HTTP/1.1 requests on a loopback port from a table of prepared responses, and records
 * each request whose head arrives complete. The constructor starts one acceptor thread, which
 * gives every connection its own worker running serve; a worker reads one request, sends one
 * response and closes. Routes, recorded requests, open sockets and the worker list are shared
 * under one mutex, so routes may change while clients connect. Responses can be delayed, split or
 * cut short to imitate a slow or failing server. Destruction wakes the acceptor and all workers,
 * then joins them before freeing what they use.
 */
#include "sim/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for negative char values, which bytes above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// One accepted connection, plain or TLS, with blocking I/O. Stopping the server shuts the socket
// down, which ends any read or write in progress.
class Conn {
 public:
  // Borrows the descriptor: serve closes it after this object is gone. A null ctx means plain
  // HTTP.
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
    }
  }
  // Must run while the socket is still open, as SSL_shutdown tries to send a closing alert through
  // it.
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Plain connections have nothing to negotiate and succeed at once.
  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
  long read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // One call may take only part of the data, so the rest is offered again until nothing is left.
  // False means the peer has gone or the server shut the socket down; empty data succeeds without
  // a call.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct HttpServer::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;

  // Guards the members below it. The descriptors, ssl_ctx and acceptor above are set up before
  // workers exist and released after they are joined.
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed writers when stopping
  bool stopping = false;
  std::map<std::string, HttpResponse> routes;
  std::vector<HttpRequest> requests;
  // Holds only descriptors not yet closed, so that the destructor can interrupt their blocking
  // reads and writes.
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  // Sleeps for `d` unless the server stops first; true when still running.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is rechecked on each wakeup, so a spurious one does not cut the delay short; a
    // stop already under way returns false without sleeping.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }
};

HttpServer::HttpServer(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-body must not kill the test process (SSL_write uses write()).
  std::signal(SIGPIPE, SIG_IGN);

  if (options_.tls != nullptr) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ssl_ctx == nullptr) throw std::runtime_error("http server: SSL_CTX_new");
    auto load = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); };
    BIO* cb = load(options_.tls->server_cert_pem());
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = load(options_.tls->server_key_pem());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // A PEM text that does not parse leaves a null pointer, which fails here before OpenSSL is
    // handed it.
    bool ok = cert && key && SSL_CTX_use_certificate(impl_->ssl_ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl_->ssl_ctx, key) == 1;
    // The context took its own references, so these can go; both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(impl_->ssl_ctx);
      throw std::runtime_error("http server: loading the server certificate");
    }
  }

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back; several servers
  // can thus run side by side.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so what was acquired is released by
    // hand.
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
    throw std::runtime_error("http server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop polls both descriptors at once.
  impl_->acceptor = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // serve erases and closes a descriptor under this same lock, so shutdown cannot hit a number
    // already reused for something else.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  // The acceptor goes first: once it has ended, no new worker can be added to the list.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined without the lock, since each worker needs it to finish;
    // joining while holding it would deadlock.
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

void HttpServer::route(std::string path, HttpResponse response) {
  std::lock_guard lock(impl_->mu);
  // Setting a path again replaces its response. Connections already answering keep the copy they
  // took.
  impl_->routes[std::move(path)] = std::move(response);
}

void HttpServer::redirect(std::string path, std::string location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  route(std::move(path), std::move(r));
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is checked before accepting, so a stop wins over a waiting client.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(impl_->mu);
    // A connection accepted after the destructor went through open_fds would miss its shutdown,
    // and its worker could block the join for good.
    if (impl_->stopping) {
      ::close(fd);
      return;
    }
    impl_->open_fds.insert(fd);
    // The lock is still held, so the worker is in the list before it can touch shared state. The
    // TLS handshake happens there, where a slow client does not hold up accepting.
    impl_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  {
    // The inner block ends Conn before the descriptor is closed below.
    Conn conn(fd, impl_->ssl_ctx);
    std::string head;
    bool got_head = false;
    if (conn.handshake()) {
      char buf[4096];
      // Without a blank line by the time 64 KiB have gathered, reading stops and the connection
      // closes with no answer or record.
      while (head.size() < 65536) {
        long n = conn.read(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
        // The whole head is searched each time, because the blank line may be split between two
        // reads.
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          // Drops the blank line and anything after it, so a request body is not kept.
          head.resize(end);
          got_head = true;
          break;
        }
      }
    }
    if (got_head) {
      HttpRequest req;
      req.tls = tls();
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = std::string_view(head).substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // With no first space the search starts at npos and finds nothing. For GET /a?x=1 HTTP/1.1
      // the spaces are at 3 and 10, giving a target of 10 - 3 - 1 = 6 characters.
      auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
      if (sp1 != std::string_view::npos) {
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1));
      }
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        // The last header lost its line ending when the head was cut, so it runs to the end.
        if (e == std::string::npos) e = head.size();
        std::string_view line = std::string_view(head).substr(pos, e - pos);
        if (auto c = line.find(':'); c != std::string_view::npos)
          req.headers.emplace_back(trim(line.substr(0, c)), trim(line.substr(c + 1)));
        pos = e + 2;
      }
      // Routes match on the path alone: /a?x=1 looks up /a, while the recorded target keeps the
      // query.
      std::string path = req.target.substr(0, req.target.find_first_of("?#"));
      HttpResponse resp;
      {
        std::lock_guard lock(impl_->mu);
        // Recorded before anything is sent, so a client holding its response can rely on
        // requests() listing it.
        impl_->requests.push_back(req);
        if (auto it = impl_->routes.find(path); it != impl_->routes.end()) {
          // Copied so that the delays and writes below run without the lock.
          resp = it->second;
        } else {
          resp.status = 404;
          resp.body = "not found\n";
        }
      }
      bool alive = resp.head_delay.count() == 0 || impl_->pause(resp.head_delay);
      if (alive) {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                          (resp.reason.empty() ? std::string(standard_reason(resp.status)) : resp.reason) + "\r\n";
        for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
        bool no_body = resp.status == 204 || resp.status == 304 || req.method == "HEAD";
        // HEAD and 304 still announce the length of the body they omit. A declared_length
        // overrides the real size, letting a response promise more or less than it sends.
        if (resp.content_length && resp.status != 204)
          out += "Content-Length: " + std::to_string(resp.declared_length.value_or(resp.body.size())) + "\r\n";
        out += "Connection: close\r\n\r\n";
        alive = conn.write_all(out);
        std::string_view body = no_body ? std::string_view{} : std::string_view(resp.body);
        // The header is already out with the full length, so a 10-byte body with close_after 4
        // announces 10, sends 4 and closes.
        if (resp.close_after) body = body.substr(0, std::min(*resp.close_after, body.size()));
        // Zero means one piece; the minimum of 1 keeps the step from being zero.
        std::size_t chunk = resp.chunk_bytes == 0 ? std::max<std::size_t>(body.size(), 1) : resp.chunk_bytes;
        for (std::size_t off = 0; alive && off < body.size(); off += chunk) {
          // The delay falls between pieces, not before the first: 10 bytes in chunks of 4 go out
          // as 4, 4 and 2 with two pauses. A stop during a pause ends the body.
          if (off > 0 && resp.chunk_delay.count() > 0 && !impl_->pause(resp.chunk_delay)) break;
          alive = conn.write_all(body.substr(off, chunk));
        }
      }
    }
  }
  std::lock_guard lock(impl_->mu);
  // Erased and closed under one lock, so the destructor never sees a closed descriptor in the set.
  impl_->open_fds.erase(fd);
  ::close(fd);
}

}  // namespace sim
