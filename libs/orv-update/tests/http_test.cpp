/*
 * Drives the HTTP download functions against a simulated server and checks the bytes, the progress
 * calls and the error chain that come back. A test first sets up its routes, then fetches with
 * options that carry the server's own CA, without which the TLS handshake would be refused. The
 * first text of an error chain tells the stage: "HTTP request failed" for connection, certificate,
 * redirect and 404 failures, "Reading the response failed" once the body is being read. Both end
 * in the URL the caller asked for.
 */
#include "orv_update/http.hpp"

#include "orv_common/i18n.hpp"
#include "sim/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using orv_update::http::Options;
using sim::HttpResponse;

namespace {

// The server holds a pointer to the CA, so the CA has to be declared first: it is then built
// before the server and destroyed after it. opts() returns a fresh copy on every call, so a test
// can change its own options without touching another request.
struct Fixture : ::testing::Test {
  sim::TestCa ca;
  sim::HttpServer server{{.tls = &ca}};
  Options opts() const {
    Options o;
    o.ca_pem = ca.ca_pem();
    o.timeout = 5s;
    return o;
  }
};

using Calls = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

}  // namespace

using HttpGet = Fixture;

TEST_F(HttpGet, NotFoundIsAClientFailureNamingTheUrl) {
  auto url = server.url("/missing.json");
  auto r = orv_update::http::http_get_bytes(url, opts());
  ASSERT_FALSE(r);
  ASSERT_GE(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0], "HTTP request failed: " + url);
  EXPECT_NE(r.error().to_string().find("404"), std::string::npos);
}

// A success without a body must not report progress at all, not even a single call with zero
// bytes.
TEST_F(HttpGet, NoContentGivesNoBytesAndNoProgress) {
  server.route("/empty", HttpResponse::with_status(204));
  Calls calls;
  auto r = orv_update::http::http_get_with_progress(
      server.url("/empty"), [&](auto got, auto total) { calls.emplace_back(got, total); }, opts());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(HttpGet, ProgressCountsUpToTheLength) {
  std::string body(150000, '\0');
  // 7 is odd, so all 256 byte values occur before the pattern repeats. The 40000-byte chunks are
  // not a multiple of 256, so a swapped or lost chunk changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.route("/pkg", HttpResponse::ok(body).chunked(40000, 2ms));
  server.route("/unframed", HttpResponse::ok(body).without_length().chunked(40000, 2ms));

  Calls calls;
  auto r = orv_update::http::http_get_with_progress(
      server.url("/pkg"), [&](auto got, auto total) { calls.emplace_back(got, total); }, opts());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(r->begin(), r->end()), body);
  // The body goes out as 40000 + 40000 + 40000 + 30000 bytes. Three calls are enough here because
  // two chunks may arrive in one read.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{150000, 150000}));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);

  // The list is shared by both downloads. Entries left from the first one carry a total of 150000
  // and would fail the check for a missing total below.
  calls.clear();
  r = orv_update::http::http_get_with_progress(
      server.url("/unframed"), [&](auto got, auto total) { calls.emplace_back(got, total); }, opts());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), body.size());
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.second, std::nullopt);
  EXPECT_EQ(calls.back().first, 150000u);
}

TEST_F(HttpGet, RefusesEverythingButVerifiedHttps) {
  sim::HttpServer plain;
  plain.route("/m.json", HttpResponse::ok("{}"));
  server.redirect("/to-plain", plain.url("/m.json"));
  server.route("/m.json", HttpResponse::ok("{}"));
  sim::TestCa other;
  Options wrong_ca = opts();
  wrong_ca.ca_pem = other.ca_pem();

  struct Case {
    const char* what;
    std::string url;
    Options options;
  };
  // The last two cases use a route that works with the right CA, so only the certificate check can
  // refuse them. The redirect case expects the original https URL in the message, not the target.
  const Case cases[] = {
      {"plain http URL", plain.url("/m.json"), opts()},
      {"redirect to plain http", server.url("/to-plain"), opts()},
      {"server certificate from an unknown CA", server.url("/m.json"), wrong_ca},
      {"system roots only", server.url("/m.json"), Options{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = orv_update::http::http_get_bytes(c.url, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "HTTP request failed: " + c.url);
  }
  // A failed result alone would not show that nothing went out in clear text. The empty request
  // list proves that neither the direct URL nor the redirect reached the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpGet, FollowsHttpsRedirectsUpToTheLimit) {
  server.route("/final", HttpResponse::ok("done"));
  // The first hop has a relative target and the second an absolute one, so both forms must be
  // resolved on the way to /final.
  server.redirect("/hop1", "/hop2", 301);
  server.redirect("/hop2", server.url("/final"), 307);
  // This route points to itself, so only the client's own redirect limit ends the request. The
  // test does not fix the number of hops.
  server.redirect("/loop", "/loop");
  server.route("/nowhere", HttpResponse::with_status(302));  // a redirect without Location

  auto r = orv_update::http::http_get_bytes(server.url("/hop1"), opts());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(r->begin(), r->end()), "done");

  auto loop = orv_update::http::http_get_bytes(server.url("/loop"), opts());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().chain()[0], "HTTP request failed: " + server.url("/loop"));

  auto nowhere = orv_update::http::http_get_bytes(server.url("/nowhere"), opts());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().chain(), std::vector<std::string>{"HTTP 302 " + server.url("/nowhere")});
  // The studio's own text follows the session's language ("HTTP 302 …" stood in Chinese chains).
  i18n::set_locale("zh-CN");
  auto zh = orv_update::http::http_get_bytes(server.url("/nowhere"), opts());
  // The locale goes back before the assertions, because a failed ASSERT leaves the test at once
  // and later tests would run in Chinese. The text must already be fixed when the error is made,
  // as it is compared after the switch back.
  i18n::set_locale("en");
  ASSERT_FALSE(zh);
  EXPECT_EQ(zh.error().chain(), std::vector<std::string>{"HTTP 状态 302：" + server.url("/nowhere")});
}

TEST_F(HttpGet, BrokenOrOversizedBodiesFailTheRead) {
  server.route("/cut", HttpResponse::ok(std::string(5000, 'x')).cut_after(1000));
  server.route("/big", HttpResponse::ok(std::string(5000, 'x')));
  // Without a declared length the client can't refuse up front. It has to count while reading and
  // stop once 5000 bytes pass the limit of 4096.
  server.route("/big-unframed", HttpResponse::ok(std::string(5000, 'x')).without_length());
  server.route("/huge-claim", HttpResponse::ok("x").declare_length(10ull << 30));
  Options small = opts();
  small.max_body = 4096;

  struct Case {
    const char* path;
    Options options;
  };
  const Case cases[] = {{"/cut", opts()}, {"/big", small}, {"/big-unframed", small}, {"/huge-claim", opts()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = orv_update::http::http_get_bytes(server.url(c.path), c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "Reading the response failed: " + server.url(c.path));
    EXPECT_EQ(r.error().chain().size(), 2u);
  }
}

TEST_F(HttpGet, StalledServerTimesOut) {
  // The delays of one hour are far beyond the 300 ms timeout, so only the client's timeout can end
  // these requests. One stalls before the headers and one within the body, which gives the two
  // different messages.
  server.route("/slow-head", HttpResponse::ok("x").delay_head(1h));
  server.route("/slow-body", HttpResponse::ok(std::string(100, 'x')).chunked(10, 1h));
  Options quick = opts();
  quick.timeout = 300ms;
  auto head = orv_update::http::http_get_bytes(server.url("/slow-head"), quick);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().chain()[0], "HTTP request failed: " + server.url("/slow-head"));
  auto body = orv_update::http::http_get_bytes(server.url("/slow-body"), quick);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain()[0], "Reading the response failed: " + server.url("/slow-body"));
}
