/*
 * Follows a release manifest from its text to the release that is offered: version order, field
 * checks, parsing, selection, and fetching from disk or over TLS. Parsing is all or nothing.
 * Unreadable JSON gives a fixed text plus the reader's reason, while an invalid entry gives a
 * single text with its index. Selection then works on the parsed list, and check_for_update runs
 * fetching, parsing and selection in one call. The helpers build a valid entry, so that a case
 * shows only the field it changes.
 */
#include "orv_update/manifest.hpp"

#include "sim/http_server.hpp"
#include "support/locale_scope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace mf = orv_update::manifest;
using mf::AppRelease;
using mf::PackageKind;

namespace {

// 64 hex digits, the length that is_valid_sha256 asks for. No package is downloaded here, so the
// digest need not match anything.
const std::string kSha(64, 'a');

// The defaults match the product and platform that the selection test asks for, so a release is a
// candidate unless a case changes something. Fields not set here, such as min_version and
// mandatory, keep the defaults of AppRelease.
AppRelease rel(std::string version, std::string kind = "portable", std::string name = "orv-studio",
               std::string platform = "linux-x86_64") {
  AppRelease r;
  r.name = std::move(name);
  r.version = std::move(version);
  r.platform = std::move(platform);
  r.kind = std::move(kind);
  r.url = "https://example.invalid/p.zip";
  r.sha256 = kSha;
  return r;
}

// The extra text lands just before the closing brace, so it must be empty or start with a comma,
// as in ,"size":null. Naming a field that is already there makes a duplicate key, which one of the
// rejection cases relies on.
std::string entry_json(const std::string& extra) {
  return R"({"name":"orv-studio","version":"1.0.0","platform":"linux-x86_64","kind":"portable",)"
         R"("url":"https://x/p.zip","sha256":")" + kSha + "\"" + extra + "}";
}

}  // namespace

TEST(SemVer, StrictParsingAndOrder) {
  // Leading zeros are refused in the main numbers and in numeric pre-release parts, as 01.0.0 and
  // 1.0.0-01 show. Build parts may have them, so build.007 below is accepted, as are blanks around
  // the whole text.
  for (const char* bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1..0", "1.0.0-a..b", "latest", ""})
    EXPECT_FALSE(mf::SemVer::parse(bad)) << bad;
  EXPECT_TRUE(mf::SemVer::parse("  1.0.0-rc.1+build.007\t"));

  // Each is strictly less than the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",     "1.0.0+2",
                             "1.0.0+2.a",   "1.0.0+a",       "1.0.1",            "1.10.0",       "2.0.0"};
  // Unlike the precedence in the SemVer standard, build metadata counts here: 1.0.0 is older than
  // 1.0.0+1. Numeric parts compare as numbers, so beta.2 comes before beta.11, and at equal value
  // the one with the leading zero is greater, so +1 comes before +01. Both directions are checked,
  // since a comparison that always said yes would pass the first alone.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_TRUE(mf::is_newer(ascending[i], ascending[i - 1])) << ascending[i] << " > " << ascending[i - 1];
    EXPECT_FALSE(mf::is_newer(ascending[i - 1], ascending[i])) << ascending[i - 1];
  }
  EXPECT_FALSE(mf::is_newer("1.0.0", "1.0.0"));
  // If the installed version can't be parsed, nothing counts as newer than it.
  EXPECT_FALSE(mf::is_newer("2.0.0", "junk"));
  // The minimum is inclusive, and blanks around it don't matter.
  EXPECT_TRUE(mf::version_satisfies_min("0.2.0", " 0.2.0 "));
  EXPECT_FALSE(mf::version_satisfies_min("0.1.2", "0.2.0"));
}

TEST(ManifestText, KindDigestAndQuoting) {
  // Case is ignored and the trimming covers the ideographic space U+3000 as well as ASCII blanks.
  EXPECT_EQ(mf::classify_kind(" AppImage\u3000"), PackageKind::AppImage);
  EXPECT_EQ(mf::classify_kind("BUNDLE"), PackageKind::Bundle);
  EXPECT_EQ(mf::classify_kind("installer"), PackageKind::Installer);
  EXPECT_EQ(mf::classify_kind("zip"), PackageKind::Unknown);
  EXPECT_TRUE(mf::is_valid_sha256(std::string(64, 'F') + " "));
  EXPECT_FALSE(mf::is_valid_sha256(std::string(63, 'a')));
  EXPECT_FALSE(mf::is_valid_sha256(std::string(63, 'a') + "g"));
  EXPECT_EQ(mf::quote("a\"b\\c\td\n\x01中"), R"("a\"b\\c\td\n\u{1}中")");
}

TEST(ParseManifest, ReadsBothFormsAndDefaults) {
  // An entry may be an object or an array. The array gives its values by position: name, version,
  // platform, kind, url, sha256, size, changelog, min_version, mandatory. The odd content of
  // firmwares does no harm to the software list.
  auto m = mf::parse_manifest(R"({"version": 3, "firmwares": [1], "softwares": [)" + entry_json(R"(,"size":null)") +
                              R"(, ["orv-studio","2.0.0","linux-x86_64","bundle","https://x/b.zip",")" + kSha +
                              R"(", 10, "notes", null, true]]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, 3u);
  ASSERT_EQ(m->softwares.size(), 2u);
  EXPECT_EQ(m->softwares[0].size, std::nullopt);
  EXPECT_FALSE(m->softwares[0].mandatory);
  EXPECT_EQ(m->softwares[1].size, 10u);
  EXPECT_EQ(m->softwares[1].changelog, "notes");
  EXPECT_TRUE(m->softwares[1].mandatory);
  EXPECT_EQ(m->softwares[1].min_version, std::nullopt);

  // The manifest itself may also be an array, and a missing list counts as an empty one rather
  // than an error.
  for (const char* empty : {"{}", R"({"softwares": []})", "[]", "[7]"}) {
    auto e = mf::parse_manifest(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->softwares.empty());
  }
}

TEST(ParseManifest, RejectsBadJsonAsAReaderError) {
  // The version 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. Duplicate
  // keys are refused at the top level and inside an entry. Null is no substitute for version,
  // mandatory or sha256, although size accepts it.
  const std::string bad[] = {
      "{",
      R"({"version": null})",
      R"({"version": 4294967296})",
      R"({"softwares": [)" + entry_json(R"(,"size":-1)") + "]}",
      R"({"softwares": [)" + entry_json(R"(,"size":1.5)") + "]}",
      R"({"softwares": [)" + entry_json(R"(,"mandatory":null)") + "]}",
      R"({"softwares": [)" + entry_json(R"(,"name":"again")") + "]}",
      R"({"softwares": [{"name":"orv-studio"}]})",
      R"({"softwares": [{"name":"orv-studio","version":"1.0.0","platform":"p","kind":"portable","url":"u","sha256":null}]})",
      R"({"version": 1, "version": 2})",
  };
  for (const auto& text : bad) {
    auto m = mf::parse_manifest(text);
    ASSERT_FALSE(m) << text;
    // The chain is the fixed text plus exactly one reason from the JSON reader.
    EXPECT_EQ(m.error().chain().size(), 2u) << text;
    EXPECT_EQ(m.error().chain()[0], "Manifest JSON unreadable") << text;
  }
  for (const std::string size : {"null", "0"}) {
    EXPECT_TRUE(mf::parse_manifest(R"({"softwares": [)" + entry_json(",\"size\":" + size) + "]}")) << size;
  }
}

TEST(ParseManifest, OneBadEntryRejectsAll) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  auto entry = [](nlohmann::json patch) {
    nlohmann::json e = {{"name", "orv-studio"}, {"version", "1.0.0"}, {"platform", "linux-x86_64"},
                        {"kind", "portable"},   {"url", "https://x/p.zip"}, {"sha256", kSha}};
    // entry({}) passes a null value, not an empty object, and update() throws on null. The check
    // leaves the valid entry as it is in that case.
    if (patch.is_object()) e.update(patch);
    return e;
  };
  struct Case {
    nlohmann::json bad;
    std::string message;
  };
  const Case cases[] = {
      {entry({{"name", " "}}), R"(清单条目缺少 name: softwares[1] (name=" "))"},
      {entry({{"version", ""}}), R"(清单条目缺少 version: softwares[1] (name="orv-studio"))"},
      {entry({{"platform", "\t"}}), R"(清单条目缺少 platform: softwares[1] (name="orv-studio"))"},
      {entry({{"kind", "zip"}}), R"(清单条目 kind 非法 ("zip"): softwares[1] (name="orv-studio"))"},
      // another product's entry still rejects the manifest
      {entry({{"name", "x"}, {"url", ""}}), R"(清单条目缺少 url: softwares[1] (name="x"))"},
      {entry({{"sha256", std::string(63, 'a') + "g"}}), R"(清单条目 sha256 非法: softwares[1] (name="orv-studio"))"},
      {entry({{"name", "a\"b"}, {"kind", " Zip\n"}}), R"(清单条目 kind 非法 (" Zip\n"): softwares[1] (name="a\"b"))"},
  };
  for (const auto& c : cases) {
    // The bad entry stands at index 1, after a valid one and before another with a bad kind. The
    // messages name softwares[1], so checking goes in order and stops at the first fault.
    nlohmann::json doc = {{"softwares", {entry({}), c.bad, entry({{"kind", "zip"}})}}};
    auto m = mf::parse_manifest(doc.dump());
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().chain(), std::vector<std::string>{c.message});
  }
  // Digits in upper case and a blank after the digest are accepted. An installer entry is valid in
  // a manifest too, and it is select_release that passes over it.
  nlohmann::json ok = {{"softwares", {entry({{"kind", "installer"}, {"sha256", std::string(64, 'F') + " "}})}}};
  EXPECT_TRUE(mf::parse_manifest(ok.dump()));
}

TEST(SelectRelease, ChoosesTheNewestOfferableRelease) {
  // Takes the release by value and returns the changed copy, so a case can alter one field in
  // place within the table.
  auto with = [](AppRelease r, auto f) {
    f(r);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<AppRelease> list;
    PackageKind filter;
    std::optional<std::string_view> skipped;
    std::optional<std::size_t> want;  // index into list
  };
  // The installed version is 0.1.2 for all cases, and min_version is measured against it, so 0.2.0
  // is not met. A skipped version only removes its own candidate: with 0.3.0 skipped, 0.2.5 at
  // index 1 is still offered. The skip compares trimmed text, so 0.3.0+1 is not covered by 0.3.0,
  // and a mandatory release ignores it.
  const Case cases[] = {
      {"nothing listed", {}, PackageKind::Unknown, {}, {}},
      {"other product and platform", {rel("9.0.0", "portable", "other"), rel("9.0.0", "portable", "orv-studio", "win")},
       PackageKind::Unknown, {}, {}},
      {"product compared byte for byte", {rel("9.0.0", "portable", "ORV-studio")}, PackageKind::Unknown, {}, {}},
      {"same version is not newer", {rel("0.1.2")}, PackageKind::Unknown, {}, {}},
      {"patch and pre-release are newer", {rel("0.1.3-rc.1"), rel("0.1.3")}, PackageKind::Unknown, {}, 1},
      {"pre-release alone", {rel("0.1.3-rc.1")}, PackageKind::Unknown, {}, 0},
      {"unparseable versions never chosen", {rel("v0.1.3"), rel("0.2")}, PackageKind::Unknown, {}, {}},
      {"first of equal versions", {rel("0.2.0"), rel("0.2.0")}, PackageKind::Unknown, {}, 0},
      {"strictly greater replaces", {rel("0.2.0"), rel("0.3.0"), rel("0.3.0")}, PackageKind::Unknown, {}, 1},
      {"installer never chosen", {rel("0.5.0", "installer")}, PackageKind::Unknown, {}, {}},
      {"filter Bundle", {rel("0.5.0", "appimage"), rel("0.4.0", "portable"), rel("0.3.0", " Bundle ")},
       PackageKind::Bundle, {}, 2},
      {"filter Unknown admits all", {rel("0.3.0", "appimage"), rel("0.4.0", "portable"), rel("0.5.0", "bundle")},
       PackageKind::Unknown, {}, 2},
      {"min_version not met", {with(rel("0.5.0"), [](auto& r) { r.min_version = "0.2.0"; })}, PackageKind::Unknown, {}, {}},
      {"blank min_version", {with(rel("0.5.0"), [](auto& r) { r.min_version = "  "; })}, PackageKind::Unknown, {}, 0},
      {"unparseable min_version", {with(rel("0.5.0"), [](auto& r) { r.min_version = "latest"; })}, PackageKind::Unknown,
       {}, {}},
      {"skipped passes over", {rel("0.3.0"), rel("0.2.5")}, PackageKind::Unknown, " 0.3.0", 1},
      {"skip compares texts", {rel("0.3.0+1")}, PackageKind::Unknown, "0.3.0", 0},
      {"mandatory ignores skip", {with(rel("0.3.0"), [](auto& r) { r.mandatory = true; })}, PackageKind::Unknown, "0.3.0",
       0},
      {"blank skip is none", {rel("0.3.0")}, PackageKind::Unknown, "  ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = c.list;
    // Each release gets its index in its url. Without that, the two 0.3.0 entries in one case
    // would compare equal, and choosing the later one would go unnoticed. The list is a copy
    // because the cases are const.
    for (std::size_t i = 0; i < list.size(); ++i) list[i].url = "https://x/" + std::to_string(i) + ".zip";
    auto got = mf::select_release(list, "orv-studio", "linux-x86_64", c.filter, "0.1.2", c.skipped);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, list[*c.want]);  // the url tells equal versions apart
    }
  }
}

// A catalogue on this machine was refused as "Only https addresses are allowed" while the firmware
// fetch took the same file: local catalogues are read as they are.
TEST(FetchManifest, ALocalCatalogueIsReadAsAPathOrAFileAddress) {
  // The process id keeps test runs that overlap on one machine out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("orv-manifest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a b");
  const auto file = dir / "a b" / "releases.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read below.
  std::ofstream(file) << R"({"softwares":[)" + entry_json("") + "]}";
  // The folder name contains a space, so the second address only works if %20 is decoded. The
  // third has a localhost host part, an unescaped space and blanks around it, which must be
  // trimmed.
  for (const std::string address : {file.string(), "file://" + (dir / "a%20b" / "releases.json").string(),
                                    "  file://localhost" + file.string() + " "}) {
    SCOPED_TRACE(address);
    auto ok = mf::check_for_update(address, "orv-studio", "linux-x86_64", PackageKind::Portable, "0.1.2", std::nullopt);
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_TRUE(*ok);
    EXPECT_EQ((*ok)->version, "1.0.0");
  }
  // One byte over the limit, so a local file is held to the same size as a download. Both failures
  // name the address as it was given.
  std::ofstream(dir / "huge.json") << std::string(mf::kMaxManifestBytes + 1, ' ');
  for (const auto& bad : {dir / "missing.json", dir / "huge.json"}) {
    auto r = mf::fetch_manifest(bad.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain()[0], "Fetching the manifest failed: " + bad.string());
  }
  // The scheme alone has to cause the refusal, so no server needs to listen on this port. The text
  // is searched in the whole chain because the reason is not its first entry.
  auto plain = mf::fetch_manifest("http://127.0.0.1:9/m.json");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().to_string().find("Only https addresses are allowed"), std::string::npos) << "the network stays https";
  std::filesystem::remove_all(dir);
}

TEST(FetchManifest, OverTlsWithFailureContexts) {
  sim::TestCa ca;
  sim::HttpServer server({.tls = &ca});
  orv_update::http::Options o;
  o.ca_pem = ca.ca_pem();
  // The byte 0xE9 is é in Latin-1, but in UTF-8 it starts a three-byte sequence, and a quote
  // follows instead. The JSON around it is well formed, so only the encoding check can reject it.
  server.route("/latin1.json", sim::HttpResponse::ok("{\"softwares\":[], \"x\":\"\xe9\"}"));
  server.route("/huge.json", sim::HttpResponse::ok(std::string(mf::kMaxManifestBytes + 1, ' ')));

  server.route("/ok.json", sim::HttpResponse::ok(R"({"softwares":[)" + entry_json("") + "]}"));
  auto ok = mf::check_for_update(server.url("/ok.json"), "orv-studio", "linux-x86_64", PackageKind::Portable, "0.1.2",
                                 std::nullopt, o);
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->version, "1.0.0");

  auto latin1 = mf::fetch_manifest(server.url("/latin1.json"), o);
  ASSERT_FALSE(latin1);
  // The download itself worked, so this text comes first in the chain, without the fetch message
  // in front.
  EXPECT_EQ(latin1.error().chain()[0], "Manifest is not UTF-8 text");

  for (const char* path : {"/missing.json", "/huge.json"}) {
    auto r = mf::fetch_manifest(server.url(path), o);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().chain()[0], "Fetching the manifest failed: " + server.url(path));
    // At least three levels: the manifest's fetch text, the HTTP client's own text and the reason
    // below it. Dropping one of them would hide whether the status or the size was to blame.
    EXPECT_GE(r.error().chain().size(), 3u);
  }
}
