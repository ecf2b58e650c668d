// Downloads and fetches against a loopback HTTP/HTTPS server.

#include <gtest/gtest.h>

#include <fstream>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "firmware_zip.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/remote.hpp"
#include "sim/http_server.hpp"

// Server responses are written with designated initializers; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace orv_maintain::remote;
using std::chrono_literals::operator""ms;

namespace {

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string outermost(const orv_common::Error& e) { return e.chain().front(); }

struct ManifestEntry {
  std::string product, version, url;
  std::optional<std::string> sha;
};

std::string manifest_json(const std::vector<ManifestEntry>& entries) {
  std::string out = R"({"version": 3, "softwares": [], "firmwares": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ",";
    out += R"({"product": ")" + e.product + R"(", "version": ")" + e.version + R"(", "url": ")" + e.url + "\"";
    if (e.sha) out += R"(, "sha256": ")" + *e.sha + "\"";
    out += "}";
  }
  return out + "]}";
}

class RemoteFetch : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
      unsetenv(v);
    std::string tmpl = (fs::temp_directory_path() / "fw-fetch-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    dir_ = root_ / "firmwares";
  }
  void TearDown() override {
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");
    fs::remove_all(root_);
  }

  /// Serves a package at `path` and returns its manifest entry (with digest).
  ManifestEntry serve(sim::HttpServer& server, const std::string& path, const std::string& product,
                      const std::string& version, const std::string& image, const std::string& info_version = "") {
    const std::string zip = testzip::package(product, info_version.empty() ? version : info_version, image);
    server.route(path, {.body = zip});
    return {product, version, server.url(path), sha256(zip)};
  }

  /// Options that trust the test CA, which every firmware server of these tests uses.
  FetchOptions trusted() const {
    FetchOptions o;
    o.http.ca_pem = ca_.ca_pem();
    return o;
  }

  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  sim::TestCa ca_;
  fs::path root_, dir_;
};

}  // namespace

TEST_F(RemoteFetch, HttpStatusBodyAndRedirectRules) {
  sim::HttpServer plain;
  sim::TestCa ca;
  sim::HttpServer tls(sim::HttpServer::Options{.tls = &ca});
  plain.route("/ok", {.body = "hello"});
  plain.route("/empty", {.status = 204});
  plain.route("/not-modified", {.status = 304});
  plain.route("/gone", {.status = 404, .body = "nope"});
  plain.route("/big", {.body = std::string(kMaxBodyBytes + 1, 'x')});
  plain.route("/exact", {.body = std::string(kMaxBodyBytes, 'y')});
  plain.route("/unframed-big", {.body = std::string(kMaxBodyBytes + 100, 'z'), .content_length = false});
  plain.route("/cut", {.body = std::string(5000, 'c'), .close_after = 1000});
  plain.route("/slow-head", {.body = "late", .head_delay = 2500ms});
  plain.route("/slow-body", {.body = std::string(4000, 's'), .chunk_bytes = 1000, .chunk_delay = 600ms});
  plain.redirect("/hop", "/ok");
  plain.redirect("/to-https", tls.url("/ok"));
  plain.redirect("/loop", "/loop");
  plain.redirect("/to-ftp", "ftp://127.0.0.1/x");
  tls.route("/ok", {.body = "secure"});
  plain.route("/down-target", {.body = "plain"});
  tls.redirect("/down", plain.url("/down-target"));

  HttpOptions opts;
  opts.ca_pem = ca.ca_pem();
  opts.timeout = 5000ms;
  HttpOptions hurried = opts;  // for the stalling routes only: the rest must not race a busy machine
  hurried.timeout = 800ms;

  struct Case {
    std::string url;
    std::string body;     // expected body when `message` is empty
    std::string message;  // expected outermost message
    const HttpOptions* options = nullptr;
  };
  const auto& P = plain;
  const std::vector<Case> cases = {
      {P.url("/ok"), "hello", ""},
      {P.url("/empty"), "", ""},
      {P.url("/exact"), std::string(kMaxBodyBytes, 'y'), ""},
      {P.url("/hop"), "hello", ""},
      {P.url("/to-https"), "secure", ""},
      {tls.url("/ok"), "secure", ""},
      {P.url("/gone"), "", "HTTP request failed: " + P.url("/gone")},
      {P.url("/missing"), "", "HTTP request failed: " + P.url("/missing")},
      {P.url("/not-modified"), "", "HTTP 304 " + P.url("/not-modified")},
      {P.url("/big"), "", "Reading the response failed: " + P.url("/big")},
      {P.url("/unframed-big"), "", "Reading the response failed: " + P.url("/unframed-big")},
      {P.url("/cut"), "", "Reading the response failed: " + P.url("/cut")},
      {P.url("/slow-head"), "", "HTTP request failed: " + P.url("/slow-head"), &hurried},
      {P.url("/slow-body"), "", "Reading the response failed: " + P.url("/slow-body"), &hurried},
      {tls.url("/down"), "", "HTTP request failed: " + tls.url("/down")},
      {P.url("/loop"), "", "HTTP request failed: " + P.url("/loop")},
      {P.url("/to-ftp"), "", "HTTP request failed: " + P.url("/to-ftp")},
      {"ftp://127.0.0.1/x", "", "HTTP request failed: ftp://127.0.0.1/x"},
      {"file:///etc/passwd", "", "HTTP request failed: file:///etc/passwd"},
      {"http://127.0.0.1:1/closed-port", "", "HTTP request failed: http://127.0.0.1:1/closed-port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = http_get_bytes(c.url, c.options ? *c.options : opts);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(text(*got), c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(outermost(got.error()), c.message) << got.error().to_string();
    }
  }
  // The https-to-http hop is never made.
  for (const auto& r : plain.requests()) EXPECT_NE(r.target, "/down-target");
  // Without the test CA the system roots apply and the loopback certificate is refused.
  auto untrusted = http_get_bytes(tls.url("/ok"), HttpOptions{.timeout = 2000ms});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(outermost(untrusted.error()), "HTTP request failed: " + tls.url("/ok"));
  // A bundle named by the environment, as curl and OpenSSL read it.
  testzip::write_file(root_ / "ca.pem", ca.ca_pem());
  for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(var);
    setenv(var, (root_ / "ca.pem").c_str(), 1);
    auto via_env = http_get_bytes(tls.url("/ok"), HttpOptions{.timeout = 5000ms});
    unsetenv(var);
    ASSERT_TRUE(via_env) << via_env.error().to_string();
    EXPECT_EQ(text(*via_env), "secure");
  }
}

TEST_F(RemoteFetch, MessagesHideUserInfoAndQuery) {
  sim::HttpServer server;
  server.route("/gone", {.status = 404});
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/gone?token=abc";
  auto got = http_get_bytes(url);
  ASSERT_FALSE(got);
  const std::string all = got.error().to_string();
  EXPECT_EQ(outermost(got.error()), "HTTP request failed: " + server.url("/gone"));
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_EQ(all.find("token"), std::string::npos) << all;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/gone?token=abc") << "the request itself is unchanged";
}

TEST_F(RemoteFetch, ProxyVariablesAreHonoured) {
  sim::HttpServer proxy;
  sim::HttpServer direct;
  direct.route("/x", {.body = "direct"});
  setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  auto via = http_get_bytes("http://firmware.example.invalid/x");
  ASSERT_FALSE(via);  // the test proxy knows no such route
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://firmware.example.invalid/x");

  setenv("NO_PROXY", "127.0.0.1", 1);
  auto bypass = http_get_bytes(direct.url("/x"));
  ASSERT_TRUE(bypass) << bypass.error().to_string();
  EXPECT_EQ(text(*bypass), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(RemoteFetch, ThreeEntriesDownloadedSkippedAndFailed) {
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca_});
  fs::create_directories(dir_);
  testzip::write_file(dir_ / "local.zip", testzip::package("0x12", "1.2", "old"));

  const auto fresh = serve(server, "/p/0x34.zip", "0x34", "1.3", std::string(3000, 'n'));
  const auto same = serve(server, "/p/0x12.zip", "0x12", "1.2", "same");
  ManifestEntry missing{"0x56", "1.0", server.url("/p/missing.zip?sig=s3cret"), std::string(64, '0')};
  server.route("/manifest.json", {.body = manifest_json({
                                      {"0x12", " 1.2 ", same.url, same.sha},
                                      {" 0x34", "1.3", fresh.url, fresh.sha},
                                      missing,
                                  })});

  auto report = fetch_and_update(server.url("/manifest.json"), dir_, trusted());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->skipped, (std::vector<std::pair<std::uint32_t, std::string>>{{0x12, "1.2"}}));
  EXPECT_EQ(report->downloaded, (std::vector<std::pair<std::uint32_t, std::string>>{{0x34, "1.3"}}));
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].first, server.url("/p/missing.zip"));
  EXPECT_EQ(report->failed[0].second, "Download failed: " + server.url("/p/missing.zip"));

  EXPECT_EQ(folder(), (std::set<std::string>{"local.zip", "0x0034_v1.3.zip"}));
  auto stored = orv_maintain::firmware::Firmware::load(dir_ / "0x0034_v1.3.zip");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->info.size, 3000u);
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/p/0x12.zip") << "a skipped entry is not downloaded";
}

TEST_F(RemoteFetch, VerificationFailuresStoreNothing) {
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca_});
  const auto good = serve(server, "/good.zip", "0x12", "1.3", "image");
  const auto wrong_product = serve(server, "/other.zip", "0x13", "1.3", "image");
  const auto wrong_version = serve(server, "/v.zip", "0x12", "1.2", "image", "1.02");
  server.route("/raw.bin", {.body = "not a zip"});
  const std::string upper = [&] {
    std::string s = good.sha.value();
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* what;
    ManifestEntry entry;
    std::string message;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"wrong digest", {"0x12", "1.3", good.url, sha256("something else")},
       "sha256 mismatch: expected " + sha256("something else") + ", got " + *good.sha},
      {"product differs", {"0x12", "1.3", wrong_product.url, wrong_product.sha},
       "product=0x0013 in the zip differs from 0x0012 in the manifest"},
      {"version text differs though the numbers agree", {"0x12", "1.2  ", wrong_version.url, wrong_version.sha},
       "version=1.02 in the zip differs from 1.2 in the manifest"},
      {"not a package", {"0x12", "1.3", server.url("/raw.bin"), sha256("not a zip")},
       "Firmware zip unreadable (needs info.toml + data.bin)"},
      {"no digest", {"0x12", "1.3", good.url, std::nullopt}, ""},
      {"upper-case digest", {"0x12", "1.3", good.url, upper}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    server.route("/m.json", {.body = manifest_json({c.entry})});
    auto report = fetch_and_update(server.url("/m.json"), dir_, trusted());
    ASSERT_TRUE(report) << report.error().to_string();
    if (c.message.empty()) {
      EXPECT_TRUE(report->failed.empty());
      EXPECT_EQ(folder(), (std::set<std::string>{"0x0012_v1.3.zip"}));
      continue;
    }
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].second, c.message);
    EXPECT_TRUE(report->downloaded.empty());
    EXPECT_TRUE(folder().empty()) << "nothing written, no .part left";
  }
}

TEST_F(RemoteFetch, FirmwareComesOverHttpsOnly) {
  sim::HttpServer tls(sim::HttpServer::Options{.tls = &ca_});
  sim::HttpServer plain;
  auto entry = serve(tls, "/p.zip", "0x40", "2.1", "tls image");
  entry.sha.reset();  // an https chain vouches for a package without a digest
  const auto plain_entry = serve(plain, "/p.zip", "0x41", "1.0", "plain image");
  tls.route("/m.json", {.body = manifest_json({entry, plain_entry})});
  auto report = fetch_and_update(tls.url("/m.json"), dir_, trusted());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->downloaded, (std::vector<std::pair<std::uint32_t, std::string>>{{0x40, "2.1"}}));
  ASSERT_EQ(report->failed.size(), 1u) << "a package listed at an http address is refused, digest or not";
  EXPECT_EQ(report->failed[0].second, "Remote firmware is fetched over https only, address refused: " + plain.url("/p.zip") +
                                            " (set firmware_url in config.toml to an https:// address or a local file)");
  EXPECT_EQ(folder(), (std::set<std::string>{"0x0040_v2.1.zip"}));

  // A manifest at an http address is refused before anything is fetched or created.
  plain.route("/m.json", {.body = manifest_json({{"0x40", "2.2", entry.url, std::nullopt}})});
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {plain.url("/m.json"), plain.url("/m.json")},
      {" HTTP://127.0.0.1:9/m.json?key=k ", "HTTP://127.0.0.1:9/m.json"},
  };
  for (const auto& [url, shown] : refusals) {
    auto refused = fetch_and_update(url, root_ / "untouched", trusted());
    ASSERT_FALSE(refused);
    EXPECT_EQ(outermost(refused.error()), "Remote firmware is fetched over https only, address refused: " + shown + " (set firmware_url in config.toml to an https:// address or a local file)");
  }
  EXPECT_FALSE(fs::exists(root_ / "untouched"));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(RemoteFetch, ARemoteCatalogueCannotPointAtFilesOfThisMachine) {
  sim::HttpServer tls(sim::HttpServer::Options{.tls = &ca_});
  const auto local = root_ / "local.zip";
  {
    std::ofstream(local, std::ios::binary) << "not fetched";
  }
  tls.route("/m.json", {.body = manifest_json({{"0x40", "1.0", local.string(), std::nullopt},
                                               {"0x41", "1.0", "file://" + local.string(), std::nullopt}})});
  auto report = fetch_and_update(tls.url("/m.json"), dir_, trusted());
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->failed.size(), 2u);
  for (const auto& [address, message] : report->failed)
    EXPECT_TRUE(message.starts_with("Remote firmware is fetched over https only, address refused: ")) << message;
  EXPECT_TRUE(report->downloaded.empty());
}

TEST_F(RemoteFetch, LocalComparisonSeesPackagesStoredEarlierInTheSameFetch) {
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca_});
  const auto v11 = serve(server, "/11.zip", "0x12", "1.1", "eleven");
  const auto v12 = serve(server, "/12.zip", "0x12", "1.2", "twelve");
  const auto v20 = serve(server, "/20.zip", "0x12", "2.0 beta", "twenty");
  fs::create_directories(dir_);
  testzip::write_file(dir_ / "mine.bin", testzip::package("0x12", "1.0", "ten"));

  server.route("/up.json", {.body = manifest_json({v11, v12})});
  auto up = fetch_and_update(server.url("/up.json"), dir_, trusted());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->downloaded, (std::vector<std::pair<std::uint32_t, std::string>>{{0x12, "1.1"}, {0x12, "1.2"}}));
  EXPECT_TRUE(up->skipped.empty());

  fs::remove(dir_ / "0x0012_v1.1.zip");
  fs::remove(dir_ / "0x0012_v1.2.zip");
  server.route("/down.json", {.body = manifest_json({v12, v11})});
  auto down = fetch_and_update(server.url("/down.json"), dir_, trusted());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->downloaded, (std::vector<std::pair<std::uint32_t, std::string>>{{0x12, "1.2"}}));
  EXPECT_EQ(down->skipped, (std::vector<std::pair<std::uint32_t, std::string>>{{0x12, "1.1"}}));

  // A stored name that already exists is replaced; odd version characters are made safe.
  testzip::write_file(dir_ / "0x0012_v2.0_beta.zip", "stale bytes");
  server.route("/beta.json", {.body = manifest_json({v20})});
  auto beta = fetch_and_update(server.url("/beta.json"), dir_, trusted());
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->downloaded.size(), 1u);
  auto loaded = orv_maintain::firmware::Firmware::load(dir_ / "0x0012_v2.0_beta.zip");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->info.version, "2.0 beta");
  EXPECT_EQ(folder(), (std::set<std::string>{"mine.bin", "0x0012_v1.2.zip", "0x0012_v2.0_beta.zip"}));
}

TEST_F(RemoteFetch, EntryFailuresAfterVerificationLeaveNoPartFile) {
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca_});
  const auto big = std::string(kMaxBodyBytes + 1, 'b');
  server.route("/big.zip", {.body = big});
  const auto ok = serve(server, "/ok.zip", "0x77", "1.0", "x");
  fs::create_directories(dir_ / "0x0077_v1.0.zip" / "blocker");  // the rename target is a folder
  server.route("/m.json", {.body = manifest_json({{"0x76", "1.0", server.url("/big.zip"), sha256(big)}, ok})});
  auto report = fetch_and_update(server.url("/m.json"), dir_, trusted());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->failed.size(), 2u);
  EXPECT_EQ(report->failed[0].second, "Download failed: " + server.url("/big.zip"));
  EXPECT_EQ(report->failed[1].second, "Storing failed: " + (dir_ / "0x0077_v1.0.zip").string());
  EXPECT_EQ(folder(), (std::set<std::string>{"0x0077_v1.0.zip"})) << "the .part file was removed";
}

TEST_F(RemoteFetch, WholeFetchFailures) {
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca_});
  server.route("/latin1.json", {.body = "{\"firmwares\": [], \"x\": \"\xE9\"}"});
  server.route("/shape.json", {.body = R"({"version": "1"})"});
  server.route("/entry.json", {.body = manifest_json({{"0x12", "1.0", " ", std::nullopt}})});
  server.route("/empty.json", {.body = R"({"firmwares": [], "softwares": [{"version": "9.9"}]})"});
  // Without the list the fetch ended "downloaded 0, skipped 0, failed 0" as if all were well.
  server.route("/unlisted.json", {.body = R"({"softwares": [{"version": "9.9"}]})"});
  server.route("/huge.json", {.body = "{\"pad\": \"" + std::string(kMaxManifestBytes, ' ') + "\"}"});
  const auto fails = [&](const std::string& url, const fs::path& dir) {
    auto r = fetch_and_update(url, dir, trusted());
    return r ? std::string("ok") : outermost(r.error());
  };
  EXPECT_EQ(fails(server.url("/latin1.json"), dir_), "Manifest is not UTF-8 text");
  EXPECT_EQ(fails(server.url("/shape.json"), dir_), "Manifest JSON unreadable");
  EXPECT_EQ(fails(server.url("/entry.json"), dir_), "Manifest entry has no url: product=0x12");
  EXPECT_EQ(fails(server.url("/none.json"), dir_), "HTTP request failed: " + server.url("/none.json"));
  EXPECT_EQ(fails(server.url("/huge.json"), dir_), "Reading the response failed: " + server.url("/huge.json"));

  testzip::write_file(root_ / "plain-file", "x");
  EXPECT_EQ(fails(server.url("/empty.json"), root_ / "plain-file" / "firmwares"),
            "Creating the firmware folder failed: " + (root_ / "plain-file" / "firmwares").string());

  EXPECT_FALSE(fetch_and_update(server.url("/unlisted.json"), dir_, trusted()));
  auto empty = fetch_and_update(server.url("/empty.json"), dir_, trusted());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FetchReport{});
  EXPECT_TRUE(fs::is_directory(dir_)) << "the folder is created";
  EXPECT_TRUE(folder().empty());
}
