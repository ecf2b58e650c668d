// The local gateway package scan on built packages, and the catalogue fetch against a loopback
// HTTP server.

#include "gateway/local_firmware.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootloader_support.hpp"  // gw_test::make_image: merged images with valid headers and CRCs
#include "firmware_zip.hpp"        // testzip::build: ZIP archives
#include "gateway/gateway_page.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/paths.hpp"
#include "orv_maintain/remote.hpp"
#include "sim/http_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Sets nothing but the version and leaves the rest of the ImageSpec at its defaults, so two calls
// with the same number can stand for the same image when a test compares bytes.
std::string image_text(std::uint32_t version) {
  gw_test::ImageSpec spec;
  spec.version = version;
  return as_text(gw_test::make_image(spec));
}

std::string package(const std::string& info, const std::string& image) {
  return testzip::build({{"info.toml", info, testzip::Deflate}, {"data.bin", image, testzip::Deflate}});
}

// Takes the whole product line rather than its value, so a test can swap in another product; the
// version is put in quotes here and must come without them.
std::string gateway_info(std::string_view product_line = "product = \"0x4247\"", std::string_view version = "1.3") {
  return std::string(product_line) + "\nversion = \"" + std::string(version) + "\"\n";
}

// Gives 64 lower-case hex digits, two per byte: {:02x} keeps the leading zero, so a byte 0x0a
// becomes "0a" and not "a".
std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(GatewayProduct, LineReaderRules) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // 16967 is 0x4247 in decimal, so both spellings must give the same product. 0xFFFFFFFF is the
  // greatest value that fits 32 bits; 0x100000000 is one more and must give no value instead of
  // wrapping to 0.
  const Case cases[] = {
      {"product = 0x4247", 0x4247},
      {"product = \"0x4247\"", 0x4247},
      {"product=0X4247", 0x4247},
      {"product = 16967", 16967},
      {"  product =   +16967  ", 16967},
      {"product = 0x+4247", 0x4247},  // the sign goes after the prefix
      {"product = \"\"0x4247\"\"", 0x4247},
      {"PRODUCT = 0x4247", std::nullopt},
      {"product = 0x", std::nullopt},
      {"product = -1", std::nullopt},
      {"product = +", std::nullopt},
      {"product = 0x100000000", std::nullopt},
      {"product = 0xFFFFFFFF", 0xFFFF'FFFF},
      {"product = 0x42 47", std::nullopt},
      {"# product = 0x4247", std::nullopt},
      {"[gateway]\r\nproduct = 0x4247\r\n", 0x4247},
      {"product = 0x4247\nproduct = 7", 7},            // the last line decides
      {"product = 7\nproduct = 0x4247", 0x4247},
      {"product = 0x4247\nproduct = bad", std::nullopt},  // an invalid last line too
      {"version = 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::parse_product(c.text), c.want) << c.text;
}

// Shared ground for the scan and fetch tests: an empty firmware folder inside the test's own home,
// filled by write().
class GatewayPackages : public TempHomeTest {
 protected:
  // The base set-up comes first, because the firmware folder is looked up only once the temporary
  // home stands. The locale is fixed because the tests compare log lines with their English text.
  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    dir_ = *orv_common::paths::firmware_dir();
    fs::create_directories(dir_);
  }
  // Writing to an existing name replaces that package. The stream is a temporary, so the file is
  // closed and complete when write() returns and a scan can follow at once.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// Every decoy has one thing wrong with it. The first scan must find nothing among them, and the
// second must pick gw.zip although two decoys carry higher image versions, 0x0109 and 0x0110.
TEST_F(GatewayPackages, OnlyLowerCaseZipGatewayPackagesWithAGoodImageCount) {
  const auto good = package(gateway_info(), image_text(0x0103));
  write("upper.ZIP", good);
  write("drive.zip", package(gateway_info("product = \"0x0012\""), image_text(0x0109)));
  write("not-a-zip.zip", "PK nonsense");
  write("no-data.zip", testzip::build({{"info.toml", gateway_info(), testzip::Stored}}));
  // The version lies above that of the good package, so a scan that skipped the image check would
  // choose this file.
  auto bad_image = image_text(0x0110);
  bad_image[0x4800] ^= 1;  // application CRC no longer matches
  write("bad-image.zip", package(gateway_info(), bad_image));
  // A directory whose name ends in .zip must be passed over like any other unusable entry.
  fs::create_directories(dir_ / "folder.zip");
  EXPECT_FALSE(gateway::find_local_firmware(dir_));

  write("gw.zip", good);
  auto found = gateway::find_local_firmware(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir_ / "gw.zip");
  EXPECT_EQ(found->version, 0x0103u);
  EXPECT_EQ(as_text(found->image), image_text(0x0103));
}

// Each pair is tried in both orders, so neither the file name nor the directory order can decide.
// info.toml says 1.3 in every package here, so the version that counts has to come from the image.
TEST_F(GatewayPackages, StrictlyGreaterWholeVersionWordWins) {
  struct Case {
    std::uint32_t first, second, want;
  };
  // 0x00010203 against 0x00000204 shows why the whole word matters: the low halves alone, 0x0203
  // and 0x0204, would make the other package win.
  for (const auto& c : {Case{0x0103, 0x0102, 0x0103}, Case{0x0102, 0x0103, 0x0103},
                        Case{0x0001'0203, 0x0000'0204, 0x0001'0203}, Case{0x0000'0204, 0x0001'0203, 0x0001'0203}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("a.zip", package(gateway_info(), image_text(c.first)));
    write("b.zip", package(gateway_info(), image_text(c.second)));
    auto found = gateway::find_local_firmware(dir_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, c.want) << std::hex << c.first << " vs " << c.second;
  }
}

// Three scans of one page, each adding exactly one log line, which is what the final size of 3
// checks.
TEST_F(GatewayPackages, ScanReportsAndReplacesThePageState) {
  gateway::GatewayPage page;
  page.status = "The gateway is not responding. Check the connection and try again.";
  write("gw_v1.3.zip", package(gateway_info(), image_text(0x0103)));
  gateway::scan_local_firmware(page);
  ASSERT_TRUE(page.local);
  EXPECT_FALSE(page.status) << "a found package clears the status";
  EXPECT_EQ(page.log.back(), "Firmware found: gw_v1.3.zip (v1.3)");

  // A good info.toml with a bad data.bin: skipped, and the earlier package is dropped.
  auto bad = image_text(0x0104);
  bad.resize(0x18000);
  // The same name as before, so the good package is gone and the folder holds only the bad one.
  write("gw_v1.3.zip", package(gateway_info(), bad));
  // A marker text: only a status the scan did not touch can still read like this afterwards.
  page.status = "kept";
  gateway::scan_local_firmware(page);
  EXPECT_FALSE(page.local);
  EXPECT_EQ(page.status, "kept") << "nothing found leaves the status alone";
  EXPECT_EQ(page.log.back(), "No gateway firmware downloaded yet — use Check for updates to fetch it.");

  fs::remove_all(dir_);
  gateway::scan_local_firmware(page);
  EXPECT_EQ(page.log.size(), 3u) << "a missing folder is an empty one";
}

// ---- catalogue fetch ----

class GatewayFetch : public GatewayPackages {
 protected:
  // Proxy variables are cleared in both spellings, so that a proxy set on the machine cannot come
  // between the fetch and the loopback server.
  void SetUp() override {
    GatewayPackages::SetUp();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      set_env(v, std::nullopt);
    // Firmware comes over https only: the studio trusts the test server's authority as a company's own.
    const auto ca_file = dir_.parent_path() / "test-ca.pem";
    // The certificate lies beside the firmware folder, not in it: a test below expects that folder
    // to be empty after a refused download.
    std::ofstream(ca_file) << ca_.ca_pem();
    set_env("CURL_CA_BUNDLE", ca_file.string());
    // Counts the jobs and still runs them on the real thread, so a test can tell a press that
    // started a fetch from one that was ignored.
    page_.spawn = [this](std::function<void()> body) {
      ++spawned_;
      return gateway::spawn_job_thread(std::move(body));
    };
  }
  // start_fetch() is given only the page, so the address reaches it through the config file; this
  // has to be called before the fetch starts.
  void use_manifest(const std::string& url) { write_config("firmware_url = \"" + url + "\"\n"); }
  // Takes the entries already joined by commas, without the brackets. A later call in the same
  // test puts a new list in place of the old one.
  void serve_manifest(const std::string& firmwares) {
    server_.route("/manifest.json", sim::HttpResponse::ok(R"({"version": 1, "firmwares": [)" + firmwares + "]}"));
    use_manifest(server_.url("/manifest.json"));
  }
  // Registers the download as well as returning its JSON. The digest is taken from the very bytes
  // served, so an entry built here cannot fail on its checksum.
  std::string entry(const std::string& product, const std::string& version, const std::string& path,
                    const std::string& bytes) {
    server_.route(path, sim::HttpResponse::ok(bytes));
    return R"({"product": ")" + product + R"(", "version": ")" + version + R"(", "url": ")" + server_.url(path) +
           R"(", "sha256": ")" + sha256(bytes) + R"("})";
  }
  /// Drains the page as the Tick does until the fetch has ended (generous for a loaded machine).
  void finish() {
    // The end of the fetch reaches the page through poll_job(), so waiting without polling would
    // not do. The deadline turns a hanging fetch into a failure.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (page_.fetching && std::chrono::steady_clock::now() < end) {
      gateway::poll_job(page_);
      std::this_thread::sleep_for(5ms);
    }
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_FALSE(page_.fetching) << "the fetch did not end";
  }

  // Declared before the server, which keeps a pointer to it in its options: members are built in
  // this order and destroyed in reverse.
  sim::TestCa ca_;
  sim::HttpServer server_{sim::HttpServer::Options{.tls = &ca_}};
  gateway::GatewayPage page_;
  int spawned_ = 0;
};

TEST_F(GatewayFetch, NewGatewayPackageIsDownloadedLoggedAndOffered) {
  const auto gw = package(gateway_info(), image_text(0x0103));
  // The 64 filler bytes are no gateway image, yet this package must download: the image check
  // concerns gateway packages only.
  const auto drive = testzip::build({{"info.toml", "product = \"0x12\"\nversion = \"2.0\"\n", testzip::Stored},
                                     {"data.bin", std::string(64, '\x5A'), testzip::Stored}});
  serve_manifest(entry("0x4247", "1.3", "/gw.zip", gw) + "," + entry("0x12", "2.0", "/drive.zip", drive));
  page_.status = "old error";
  gateway::start_fetch(page_);
  gateway::start_fetch(page_);
  EXPECT_EQ(spawned_, 1) << "a second press while fetching starts nothing";
  EXPECT_FALSE(page_.status);
  finish();
  // The exact list also shows that the second press logged nothing, and that product 0x12 is
  // written with four digits, as 0x0012.
  EXPECT_EQ(page_.log, (std::vector<std::string>{"Fetching gateway firmware from the network…",
                                                 "Downloaded 0x4247 v1.3", "Downloaded 0x0012 v2.0",
                                                 "Network fetch done: downloaded 2, up to date 0, failed 0",
                                                 "Firmware found: 0x4247_v1.3.zip (v1.3)"}));
  ASSERT_TRUE(page_.local);
  EXPECT_EQ(page_.local->version, 0x0103u);
  EXPECT_FALSE(page_.fetch_job);

  // Nothing new: only the start, the done line and the rescan's line.
  page_.log.clear();
  gateway::start_fetch(page_);
  finish();
  EXPECT_EQ(page_.log, (std::vector<std::string>{"Fetching gateway firmware from the network…",
                                                 "Network fetch done: downloaded 0, up to date 2, failed 0",
                                                 "Firmware found: 0x4247_v1.3.zip (v1.3)"}));
  // Once a fetch has ended, the next press starts a new job.
  EXPECT_EQ(spawned_, 2);
}

TEST_F(GatewayFetch, FailedEntryIsCountedAndTheLocalPackageStays) {
  write("gw_v1.2.zip", package(gateway_info("product = \"0x4247\"", "1.2"), image_text(0x0102)));
  server_.route("/gone.zip", sim::HttpResponse::with_status(404));
  // The digest has a valid form, 64 hex digits, so the entry gets as far as its download and fails
  // there on the 404.
  serve_manifest(R"({"product": "0x4247", "version": "1.3", "url": ")" + server_.url("/gone.zip") +
                 R"(", "sha256": ")" + std::string(64, 'a') + R"("})");
  gateway::start_fetch(page_);
  finish();
  ASSERT_EQ(page_.log.size(), 4u) << testing::PrintToString(page_.log);
  EXPECT_TRUE(page_.log[1].starts_with("Entry download failed: ")) << page_.log[1];
  EXPECT_EQ(page_.log[2], "Network fetch done: downloaded 0, up to date 0, failed 1");
  EXPECT_EQ(page_.log[3], "Firmware found: gw_v1.2.zip (v1.2)");
}

// A gateway entry whose image fails the image check is not stored: stored, it would never be offered
// yet count as the local v1.8, so that valid entries up to it would be skipped.
TEST_F(GatewayFetch, AnEntryWithAnInvalidImageIsNotStoredAndDoesNotHideValidOnes) {
  auto broken = image_text(0x0108);
  broken[0x4000] ^= 0xFF;  // the header's magic
  // entry() hashes these broken bytes, so the checksum matches and only the image check can turn
  // the package down.
  const auto bad = package(gateway_info("product = \"0x4247\"", "1.8"), broken);
  serve_manifest(entry("0x4247", "1.8", "/bad.zip", bad));
  gateway::start_fetch(page_);
  finish();
  ASSERT_EQ(page_.log.size(), 4u) << testing::PrintToString(page_.log);
  EXPECT_TRUE(page_.log[1].starts_with("Entry download failed: ")) << page_.log[1];
  EXPECT_EQ(page_.log[2], "Network fetch done: downloaded 0, up to date 0, failed 1");
  EXPECT_FALSE(page_.local);
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing was stored";

  // A package that got in before (an older build stored it) does not count as the local version.
  write("0x4247_v1.8.zip", bad);
  // Were the stored v1.8 counted as the local version, this v1.3 would be reported as up to date
  // instead of downloaded.
  serve_manifest(entry("0x4247", "1.3", "/gw.zip", package(gateway_info(), image_text(0x0103))));
  page_.log.clear();
  gateway::start_fetch(page_);
  finish();
  EXPECT_EQ(page_.log, (std::vector<std::string>{"Fetching gateway firmware from the network…",
                                                 "Downloaded 0x4247 v1.3",
                                                 "Network fetch done: downloaded 1, up to date 0, failed 0",
                                                 "Firmware found: 0x4247_v1.3.zip (v1.3)"}));
  ASSERT_TRUE(page_.local);
  EXPECT_EQ(page_.local->version, 0x0103u);
}

TEST_F(GatewayFetch, FailedFetchLogsOnlyItsOutermostMessageThenRescans) {
  server_.route("/manifest.json", sim::HttpResponse::with_status(500));
  use_manifest(server_.url("/manifest.json"));
  gateway::start_fetch(page_);
  finish();
  // The same fetch made directly gives the error to compare with. Its chain must hold more than
  // one message, or the check that only the first is logged would prove nothing.
  const auto direct = orv_maintain::remote::fetch_and_update(server_.url("/manifest.json"), dir_);
  ASSERT_FALSE(direct);
  ASSERT_GT(direct.error().chain().size(), 1u);
  ASSERT_EQ(page_.log.size(), 3u);
  EXPECT_EQ(page_.log[1], "Network fetch failed: " + direct.error().chain().front()) << "no chain of causes";
  EXPECT_EQ(page_.log[2], "No gateway firmware downloaded yet — use Check for updates to fetch it.");
}

TEST_F(GatewayFetch, AnHttpCatalogueIsRefusedAndTheLocalPackageStays) {
  write("gw_v1.2.zip", package(gateway_info("product = \"0x4247\"", "1.2"), image_text(0x0102)));
  sim::HttpServer plain;
  // The catalogue is valid though empty, so the only thing left to refuse is the http address.
  plain.route("/manifest.json", sim::HttpResponse::ok(R"({"version": 1, "firmwares": []})"));
  use_manifest(plain.url("/manifest.json"));
  gateway::start_fetch(page_);
  finish();
  ASSERT_EQ(page_.log.size(), 3u) << testing::PrintToString(page_.log);
  EXPECT_EQ(page_.log[1], "Network fetch failed: Remote firmware is fetched over https only, address refused: " +
                             plain.url("/manifest.json") + " (set firmware_url in config.toml to an https:// address or a local file)");
  EXPECT_EQ(page_.log[2], "Firmware found: gw_v1.2.zip (v1.2)");
  // The address is refused before any connection is made, so the server has seen no request.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
