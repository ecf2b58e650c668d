/*
 * Exercises an in-process HTTP server through real loopback sockets, in plain text and over TLS. A
 * test builds a server, registers its routes and then talks to the port the server reports.
 * Requests go through fetch, which opens a new connection for each and reads until the other side
 * closes, so the checks run on the raw response bytes, head and body together. The last test works
 * on a bare socket instead, because it has to hold a connection open while the server is
 * destroyed.
 */
#include "sim/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

// Takes the port in host byte order and returns a descriptor the caller must close, or -1. There
// is no retry, so the server must already be listening once its constructor has returned.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and returns everything the server sent until it closed; none when the TLS
// handshake (verified against `ca_pem`, host 127.0.0.1) fails.
std::optional<std::string> fetch(std::uint16_t port, const std::string& request, const std::string* ca_pem) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string out;
  if (ca_pem == nullptr) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[8192];
    // Both a close (0) and an error (negative) end the loop, so a connection that breaks off
    // yields the bytes read so far.
    for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem->data(), static_cast<int>(ca_pem->size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // No system certificates are loaded, so this one is the sole trust anchor. The store takes its
  // own reference, which is why ca can be freed right after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  // An OpenSSL client does not fail the handshake over a bad certificate by default; the refusal
  // of the stranger's CA depends on this setting.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // Checks the certificate's IP address entries, since the tests connect by address and not by
  // host name.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  std::optional<std::string> result;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[8192];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    result = out;
  }
  // SSL_set_fd leaves the descriptor with the caller, so the socket is closed separately below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return result;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Probe: 7\r\n\r\n"; }

// Returns what follows the first blank line, undecoded. A response without a blank line gives an
// empty string, just like an empty body.
std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string{} : response.substr(p + 4);
}

}  // namespace

TEST(HttpServer, ServesRoutesAndRecordsRequests) {
  sim::HttpServer server;
  server.route("/a.json", sim::HttpResponse::ok("{}").header("Content-Type", "application/json"));
  server.redirect("/old", "/a.json", 301);
  EXPECT_EQ(server.url("/a.json"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a.json");

  // The route was registered without a query, yet must match this target; the record below keeps
  // the query.
  auto a = fetch(server.port(), get("/a.json?x=1"), nullptr);
  ASSERT_TRUE(a);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *a;
  EXPECT_NE(a->find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(a->find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(*a), "{}");

  auto missing = fetch(server.port(), get("/nope"), nullptr);
  EXPECT_EQ(missing->rfind("HTTP/1.1 404 ", 0), 0u);
  auto moved = fetch(server.port(), get("/old"), nullptr);
  EXPECT_EQ(moved->rfind("HTTP/1.1 301 ", 0), 0u);
  EXPECT_NE(moved->find("Location: /a.json\r\n"), std::string::npos);

  auto reqs = server.requests();
  // The 404 is recorded along with the two answered routes.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a.json?x=1");
  // The request spelled it X-Probe, so header lookup must ignore case.
  EXPECT_EQ(reqs[0].header("x-probe"), "7");
  EXPECT_FALSE(reqs[0].tls);
  EXPECT_EQ(reqs[2].target, "/old");
}

TEST(HttpServer, BodyFramingOptions) {
  sim::HttpServer server;
  std::string big(10000, 'z');
  server.route("/unframed", sim::HttpResponse::ok("abc").without_length());
  server.route("/cut", sim::HttpResponse::ok(big).cut_after(100));
  server.route("/chunks", sim::HttpResponse::ok(big).chunked(1000, std::chrono::milliseconds(1)));
  server.route("/empty", sim::HttpResponse::with_status(204, "ignored"));

  auto unframed = fetch(server.port(), get("/unframed"), nullptr);
  EXPECT_EQ(unframed->find("Content-Length"), std::string::npos);
  EXPECT_EQ(body_of(*unframed), "abc");
  auto cut = fetch(server.port(), get("/cut"), nullptr);
  EXPECT_NE(cut->find("Content-Length: 10000\r\n"), std::string::npos);
  // The head still announces 10000 bytes; the body stops after 100.
  EXPECT_EQ(body_of(*cut).size(), 100u);
  // The raw body equals the text, so the pieces are plain timed writes, without the size lines of
  // chunked transfer coding.
  EXPECT_EQ(body_of(*fetch(server.port(), get("/chunks"), nullptr)), big);
  auto empty = fetch(server.port(), get("/empty"), nullptr);
  EXPECT_EQ(empty->rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
  EXPECT_EQ(body_of(*empty), "");
}

TEST(HttpServer, TlsVerifiesOnlyAgainstItsOwnCa) {
  sim::TestCa ca;
  sim::TestCa stranger;
  // The server gets a pointer to ca, which is declared earlier and therefore outlives it.
  sim::HttpServer server({.tls = &ca});
  server.route("/p", sim::HttpResponse::ok("secret"));
  EXPECT_EQ(server.url("/p").rfind("https://127.0.0.1:", 0), 0u);

  auto ok = fetch(server.port(), get("/p"), &ca.ca_pem());
  ASSERT_TRUE(ok);
  EXPECT_EQ(body_of(*ok), "secret");
  EXPECT_FALSE(fetch(server.port(), get("/p"), &stranger.ca_pem()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the refused handshake never got to a request
  EXPECT_TRUE(reqs[0].tls);
}

TEST(HttpServer, DestructionCutsAStalledBodyShort) {
  auto start = std::chrono::steady_clock::now();
  int fd = -1;
  {
    sim::HttpServer server;
    // Ten pieces an hour apart would take nine hours, so the destructor at the end of this block
    // must interrupt the wait.
    server.route("/stall", sim::HttpResponse::ok(std::string(100, 'x')).chunked(10, std::chrono::hours(1)));
    fd = connect_to(server.port());
    std::string req = get("/stall");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the head and first chunk arrived; the rest stalls
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  char buf[256];
  long n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);  // the server closed the connection
  ::close(fd);
}
