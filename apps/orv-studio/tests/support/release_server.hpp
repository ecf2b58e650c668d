#pragma once
// A loopback TLS server with a release manifest and one portable package, for the self-update
// tests. The manifest address goes into config.toml (the studio reads it there at each check);
// the test CA reaches the update controller through its services, never the environment.
//
//   ReleaseServer rel;                     // offers "0.2.0"
//   rel.configure();                       // firmware_url in config.toml (temporary HOME)
//   app.update_state.services = update::UpdateServices::real(rel.http());

#include <cstdint>
#include <string>
#include <vector>

#include "orv_common/config.hpp"
#include "orv_update/http.hpp"
#include "orv_update/stage.hpp"
#include "sim/http_server.hpp"
#include "support/archives.hpp"

struct ReleaseServer {
  sim::TestCa ca;
  sim::HttpServer server{sim::HttpServer::Options{&ca}};
  std::vector<std::uint8_t> package;

  explicit ReleaseServer(std::string version = "0.2.0", std::string program = "#!new orv-studio") {
    package = test_archives::build(test_archives::Kind::Zip,
                                   {test_archives::file("orv-studio", std::move(program), 0755),
                                    test_archives::file("res/version.txt", version)});
    offer(version);
  }

  /// The manifest offers `version`, the package under its digest (or `sha256` when given).
  void offer(const std::string& version, std::string sha256 = {}, std::string extra = {}) {
    if (sha256.empty()) sha256 = orv_update::stage::sha256_hex(package);
    server.route("/pkg.zip", sim::HttpResponse::ok(std::string(package.begin(), package.end())).chunked(4096));
    server.route("/manifest.json",
                 sim::HttpResponse::ok(R"({"softwares":[{"name":"orv-studio","version":")" + version +
                                       R"(","platform":"linux-x86_64","kind":"portable","url":")" +
                                       server.url("/pkg.zip") + R"(","sha256":")" + sha256 +
                                       R"(","size":)" + std::to_string(package.size()) +
                                       R"(,"changelog":"Faster scope")" + extra + "}]}"));
  }
  std::string manifest_url() const { return server.url("/manifest.json"); }
  orv_update::http::Options http() const {
    orv_update::http::Options o;
    o.ca_pem = ca.ca_pem();
    return o;
  }
  /// firmware_url in config.toml, other keys kept.
  void configure() const {
    auto cfg = orv_common::config::load();
    cfg.firmware_url = manifest_url();
    orv_common::config::save(cfg);
  }
};
