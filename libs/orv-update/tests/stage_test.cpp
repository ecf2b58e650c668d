/*
 * Checks how an update package turns into a staged folder: the digest comparison, unpacking into a
 * folder named after the version, and the search for the program inside. A typical test builds an
 * archive in memory, wraps it in a release record whose digest matches those bytes, and passes
 * both to `stage_release`; the download test goes through `download_and_stage` and a simulated TLS
 * server instead. Failures are judged by the error chain, outermost message first, and often by
 * what is left on disk. Tests comparing Chinese texts hold a `LocaleScope`, because the messages
 * follow the process-wide language.
 */
#include "orv_update/stage.hpp"

#include "support/archives.hpp"
#include "support/temp_dir.hpp"

#include "sim/http_server.hpp"
#include "support/locale_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace st = orv_update::stage;
namespace ta = test_archives;
using orv_update::manifest::AppRelease;
using orv_update::manifest::PackageKind;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The digest is computed from `bytes` itself, so the digest check passes and a test reaches the
// later steps, even with a damaged archive. `size` keeps its default; tests that depend on it set
// it afterwards.
AppRelease release(const std::vector<std::uint8_t>& bytes, std::string kind, std::string url,
                   std::string version = "1.2.0") {
  AppRelease r;
  r.name = "orv-studio";
  r.version = std::move(version);
  r.platform = "linux-x86_64";
  r.kind = std::move(kind);
  r.url = std::move(url);
  r.sha256 = st::sha256_hex(bytes);
  return r;
}

unsigned mode_of(const fs::path& p) {
  struct stat s {};
  ::stat(p.c_str(), &s);
  // The mask keeps the setuid, setgid and sticky bits, so a leftover 04755 does not compare equal
  // to 0755.
  return s.st_mode & 07777;
}

struct Staging : ::testing::Test {
  TempDir tmp;
  // Only a path: the folder is not created here, which lets a test prove that a refused package
  // did not even create it. It is built from `tmp`, so it must be declared after it.
  fs::path updates = tmp / "updates";
};

}  // namespace

TEST(StagingDirName, KeepsOnlySafeCharacters) {
  // Outer blanks are trimmed and each other unsuitable character becomes one underscore: β is two
  // bytes in UTF-8 but yields a single `_`. Names that are empty after trimming, `.` and `..`
  // would denote no folder of their own and become `unknown`. Dots inside a longer name may stay,
  // since `a_.._b` is one path component once the slashes are gone.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.0+build 7", "1.2.0_build_7"}, {" 0.3.0-rc.1 ", "0.3.0-rc.1"}, {"1.0-β", "1.0-_"},
      {"   ", "unknown"},                 {".", "unknown"},                {"..", "unknown"},
      {"a/../b", "a_.._b"},               {"...", "..."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(st::staging_dir_name(in), want) << in;
}

TEST(UrlFileName, LastSegment) {
  EXPECT_EQ(st::url_file_name("https://h/a/orv.AppImage?x=1#f"), "orv.AppImage");
  // A URL ending in a slash has an empty last segment, reported as no name rather than an empty
  // one.
  EXPECT_EQ(st::url_file_name("https://h/a/"), std::nullopt);
}

TEST(VerifySha256, CaseAndBlanksAreIgnored) {
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(st::verify_sha256(bytes, hex));
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(st::verify_sha256(bytes, "  " + upper + "\n"));
  // The blanks around the expected digest are gone in the message, so trimming happens before the
  // text is built.
  auto bad = st::verify_sha256(bytes, " " + std::string(64, '0') + " ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "sha256 mismatch: expected " + std::string(64, '0') + ", got " + hex);
}

TEST_F(Staging, PortablePackagesStageAndUnwrapTheirTopFolder) {
  // The upper-case extension and the query string check that the format is recognised from the
  // URL's file name regardless of case.
  for (auto [kind, url] : {std::pair{ta::Kind::Zip, "https://h/p.ZIP?token=1"}, {ta::Kind::TarGz, "https://h/p.tgz"}}) {
    SCOPED_TRACE(url);
    // The setuid bit and the second top-level folder are deliberate: the first must be masked off,
    // the second must not hinder the search for the program in `a`.
    auto bytes = ta::build(kind, {ta::dir("a/"), ta::file("a/orv-studio", "#!new", 04755), ta::file("a/res/x.txt", "res"),
                                  ta::file("__MACOSX/a/._orv-studio", "junk"), ta::link("a/res/alias", "x.txt")});
    // a leftover of an earlier staging of the same version must vanish
    write_file(updates / "1.2.0_build_7" / "stale", "old");
    auto staged = st::stage_release(release(bytes, "portable", url, "1.2.0+build 7"), bytes, updates);
    ASSERT_TRUE(staged) << staged.error().to_string();
    const fs::path dir = updates / "1.2.0_build_7";
    // The folder uses the cleaned-up version, while `version` below keeps the manifest's spelling.
    EXPECT_EQ(staged->staged_dir, dir);
    EXPECT_EQ(staged->app, dir / "a" / "orv-studio");
    EXPECT_EQ(staged->res, dir / "a" / "res");
    EXPECT_EQ(staged->kind, PackageKind::Portable);
    EXPECT_EQ(staged->version, "1.2.0+build 7");
    EXPECT_EQ(read_file(staged->app), "#!new");
    EXPECT_EQ(mode_of(staged->app), 0755u);  // setuid masked
    // Reading through the link shows that its target `x.txt` resolves from `a/res`, the link's own
    // folder.
    EXPECT_EQ(read_file(dir / "a" / "res" / "alias"), "res");
    EXPECT_TRUE(fs::exists(dir / "__MACOSX"));
    EXPECT_FALSE(fs::exists(dir / "stale"));
  }
}

TEST_F(Staging, TheStagedProgramIsExecutable) {
  // The archive marks the program 0644, so the execute bits checked below must come from staging.
  auto bytes = ta::build(ta::Kind::Zip, {ta::file("orv-studio", "x", 0644)});
  auto staged = st::stage_release(release(bytes, "portable", "https://h/p.zip"), bytes, updates);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(mode_of(staged->app), 0755u);
}

TEST_F(Staging, WrongDigestWritesNothing) {
  auto bytes = ta::build(ta::Kind::Zip, {ta::file("orv-studio", "x")});
  auto r = release(bytes, "portable", "https://h/p.zip");
  r.sha256 = std::string(64, 'f');
  auto staged = st::stage_release(r, bytes, updates);
  ASSERT_FALSE(staged);
  // `rfind` with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(staged.error().to_string().rfind("sha256 mismatch: expected ffff", 0), 0u);
  // The digest is checked before any folder is created.
  EXPECT_FALSE(fs::exists(updates));
}

TEST_F(Staging, HostileEntriesAreRefusedAndTheFolderRemoved) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  // Each case runs as zip and as tar.gz. A null `zip_message` means that the zip run searches the
  // whole error text for the refusal, and the tar.gz run checks only the outer message.
  struct Case {
    const char* what;
    std::vector<ta::Entry> entries;
    const char* zip_message;  // the zip failure's outermost message
  };
  // In the link chain, every step looks harmless by name: `d/up` points to the staging folder
  // itself, and `d/up/..` shortens textually to `d`. Followed on disk, `d/up` is the staging
  // folder and `..` then leaves it, so links have to be resolved and not just normalised. In the
  // last case the link stays inside, but the entry after it would be written through it.
  const Case cases[] = {
      {"climbs out", {ta::file("orv-studio", "x"), ta::file("../evil", "x")}, "zip 含非法路径: ../evil"},
      {"climbs out midway", {ta::file("a/../../evil", "x")}, "zip 含非法路径: a/../../evil"},
      {"absolute", {ta::file("/tmp/orv-update-evil", "x")}, "zip 含非法路径: /tmp/orv-update-evil"},
      {"link out by name", {ta::file("orv-studio", "x"), ta::link("res", "../../evil")},
       "符号链接指向暂存目录之外: res -> ../../evil"},
      {"absolute link", {ta::link("orv-studio", "/bin/sh")}, "符号链接指向暂存目录之外: orv-studio -> /bin/sh"},
      {"link chain out", {ta::dir("d/"), ta::link("d/up", ".."), ta::link("out", "d/up/.."), ta::file("orv-studio", "x")},
       "符号链接指向暂存目录之外: out"},
      {"write through a link", {ta::dir("b/"), ta::link("a", "b"), ta::file("a/orv-studio", "x")},
       nullptr},
  };
  for (auto kind : {ta::Kind::Zip, ta::Kind::TarGz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == ta::Kind::Zip ? " (zip)" : " (tar.gz)"));
      auto bytes = ta::build(kind, c.entries);
      const char* url = kind == ta::Kind::Zip ? "https://h/p.zip" : "https://h/p.tar.gz";
      auto staged = st::stage_release(release(bytes, "portable", url), bytes, updates);
      ASSERT_FALSE(staged);
      const auto& chain = staged.error().chain();
      if (kind == ta::Kind::TarGz) {
        // For tar.gz the outer message names the staging folder and the cause comes second; for
        // zip the cause itself is outermost.
        EXPECT_EQ(chain[0], "tar.gz 解包失败: " + (updates / "1.2.0").string());
        // Symlink messages carry no format name and are the same for both. The others start with
        // `zip`, and `substr(3)` drops those three bytes to put `tar.gz` in their place.
        if (c.zip_message && std::string_view(c.zip_message).starts_with("符号")) {
          EXPECT_EQ(chain[1], c.zip_message);
        } else if (c.zip_message) {
          // tar.gz errors said "zip" before.
          EXPECT_EQ(chain[1], "tar.gz" + std::string(c.zip_message).substr(3));
        }
      } else if (c.zip_message != nullptr) {
        EXPECT_EQ(chain[0], c.zip_message);
      } else {
        EXPECT_NE(staged.error().to_string().find("拒绝经由符号链接写入"), std::string::npos) << staged.error().to_string();
      }
      EXPECT_FALSE(fs::exists(updates / "1.2.0"));
      // From `updates/1.2.0`, the link target `../../evil` would land here, beside `updates`.
      EXPECT_FALSE(fs::exists(updates.parent_path() / "evil"));
      EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil"));
      EXPECT_FALSE(fs::exists("/tmp/orv-update-evil"));
    }
  }
}

// The unpacked size is capped by the package size: without the cap a 1 MB package stages 1 GiB.
TEST_F(Staging, UnpackedSizeIsCappedByThePackageSize) {
  // One file of 33 MiB fits under the 64 MiB floor, two make 66 MiB, so the error must name the
  // second one, `res/b.bin`. Zeros compress well enough to keep the package below 1 MiB.
  const std::string big(33u << 20, '\0');
  for (auto kind : {ta::Kind::Zip, ta::Kind::TarGz}) {
    SCOPED_TRACE(kind == ta::Kind::Zip ? "zip" : "tar.gz");
    auto bytes = ta::build(kind, {ta::file("orv-studio", "x", 0755), ta::file("res/a.bin", big), ta::file("res/b.bin", big)});
    ASSERT_LT(bytes.size(), 1u << 20);
    AppRelease r = release(bytes, "portable", kind == ta::Kind::Zip ? "https://h/p.zip" : "https://h/p.tgz");
    r.size = bytes.size();
    EXPECT_EQ(st::unpack_limit(r, bytes.size()), st::kMinUnpackLimit);
    auto staged = st::stage_release(r, bytes, updates);
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().to_string().find("unpacked size exceeds the limit (67108864 bytes): res/b.bin"), std::string::npos)
        << staged.error().to_string();
    EXPECT_FALSE(fs::exists(updates / "1.2.0"));
  }
  AppRelease large;
  large.size = 100u << 20;
  // A declared 100 MiB allows 3200 MiB, a factor of 32. Packages under 1 MiB would get less than
  // 32 MiB and are raised to the minimum; 1 TiB is cut to the maximum.
  EXPECT_EQ(st::unpack_limit(large, 0), 3200ull << 20);
  large.size = 1ull << 40;
  EXPECT_EQ(st::unpack_limit(large, 0), st::kMaxUnpacked);
}

TEST_F(Staging, RemovingAStagingFolderKeepsLinkTargets) {
  write_file(tmp / "precious" / "keep.txt", "keep");
  fs::create_directories(updates / "1.2.0");
  // Restaging clears the old version folder. The link in it must be removed as a link, without
  // descending into `precious`.
  fs::create_directory_symlink(tmp / "precious", updates / "1.2.0" / "link");
  auto bytes = ta::build(ta::Kind::Zip, {ta::file("orv-studio", "x")});
  ASSERT_TRUE(st::stage_release(release(bytes, "portable", "https://h/p.zip"), bytes, updates));
  EXPECT_EQ(read_file(tmp / "precious" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(updates / "1.2.0" / "link"));
}

TEST_F(Staging, CorruptArchivesFail) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  // Stored uncompressed, so the run of `q` can be found and altered inside the archive bytes.
  auto good = ta::build(ta::Kind::Zip, {ta::file("orv-studio", std::string(4000, 'q'))}, /*store=*/true);
  auto corrupt = good;
  const std::string needle(100, 'q');
  auto at = std::search(corrupt.begin(), corrupt.end(), needle.begin(), needle.end());
  ASSERT_NE(at, corrupt.end());
  at[50] = 'Q';  // the stored data no longer matches its CRC
  // The digest is taken from the altered bytes, so the failure comes from the zip reader and not
  // from the digest check.
  auto r = st::stage_release(release(corrupt, "portable", "https://h/p.zip"), corrupt, updates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[0], "读取 zip 条目失败");
  EXPECT_FALSE(fs::exists(updates / "1.2.0"));

  std::vector<std::uint8_t> junk(300, 0x5a);
  r = st::stage_release(release(junk, "portable", "https://h/p.zip"), junk, updates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[0], "zip 解析失败（包已损坏）");
  r = st::stage_release(release(junk, "portable", "https://h/p.tar.gz"), junk, updates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain()[0], "tar.gz 解包失败: " + (updates / "1.2.0").string());
}

TEST_F(Staging, KindsAndFormatsOutsideTheArchivePath) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  std::vector<std::uint8_t> image{'E', 'L', 'F'};
  // Neither URL offers a usable file name, so the program's name plus `.AppImage` is used instead.
  for (const char* url : {"https://h/dl/", "https://h/dl/.."}) {
    auto staged = st::stage_release(release(image, "AppImage", url), image, updates);
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_EQ(staged->app, updates / "1.2.0" / "orv-studio.AppImage");
    // Checks that at least these bits are set; further write bits are tolerated.
    EXPECT_EQ(mode_of(staged->app) & 0755, 0755u);
    EXPECT_EQ(staged->res, std::nullopt);
    EXPECT_EQ(staged->kind, PackageKind::AppImage);
  }
  auto named = st::stage_release(release(image, "appimage", "https://h/orv-0.2.AppImage?sig=1"), image, updates);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->app.filename(), "orv-0.2.AppImage");

  struct Case {
    std::string kind, url, message;
  };
  // The kind and the archive format are separate: `zip` is no valid kind even when the URL ends in
  // `.zip`.
  const Case cases[] = {
      {"zip", "https://h/p.zip", "未知更新包形态: zip"},
      {"installer", "https://h/p.msi", "平台安装器不支持应用内自更新，请手动下载安装: https://h/p.msi"},
      {"portable", "https://h/p.tar.bz2", "不支持的更新包格式（仅支持 .zip / .tar.gz / .tgz）: https://h/p.tar.bz2"},
  };
  for (const auto& c : cases) {
    // Removes the folder left by the successful stagings above, which would otherwise fail the
    // check that nothing remains.
    fs::remove_all(updates);
    auto r = st::stage_release(release(image, c.kind, c.url), image, updates);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_FALSE(fs::exists(updates / "1.2.0"));
  }
}

TEST_F(Staging, LocatesTheApplication) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  const fs::path s = tmp / "s";
  write_file(s / "readme.txt", "x");
  // Three folders down is too deep for the search; two down, as written below, is found.
  write_file(s / "a" / "b" / "c" / "orv-studio", "deep");
  auto deep = st::locate_staged_app(s, PackageKind::Portable);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "更新包内未找到 orv-studio[.exe]: " + s.string());
  write_file(s / "a" / "b" / "orv-studio", "found");
  fs::create_directories(s / "a" / "b" / "res");
  auto found = st::locate_staged_app(s, PackageKind::Portable);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->app, s / "a" / "b" / "orv-studio");
  EXPECT_EQ(found->res, s / "a" / "b" / "res");

  const fs::path b = tmp / "b";
  fs::create_directories(b / "x" / "Foo.app" / "Contents" / "MacOS");
  auto missing = st::locate_staged_app(b, PackageKind::Bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "bundle 内缺少 Contents/MacOS/orv-studio: " +
                                             (b / "x" / "Foo.app" / "Contents" / "MacOS" / "orv-studio").string());
  write_file(b / "x" / "Foo.app" / "Contents" / "MacOS" / "orv-studio", "mac");
  fs::create_directories(b / "x" / "Foo.app" / "Contents" / "Resources" / "res");
  auto bundle = st::locate_staged_app(b, PackageKind::Bundle);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->kind, PackageKind::Bundle);
  EXPECT_EQ(bundle->res, b / "x" / "Foo.app" / "Contents" / "Resources" / "res");
  // The same folder yields nothing when searched as an AppImage.
  EXPECT_FALSE(st::locate_staged_app(b, PackageKind::AppImage));
}

TEST_F(Staging, DownloadsOverTlsWithinTheDeclaredSize) {
  const test_support::LocaleScope zh("zh-CN");  // the Chinese texts, byte for byte
  // The server holds a pointer to `ca`, so `ca` is declared first and destroyed last.
  sim::TestCa ca;
  sim::HttpServer server({.tls = &ca});
  orv_update::http::Options o;
  o.ca_pem = ca.ca_pem();
  auto bytes = ta::build(ta::Kind::TarGz, {ta::file("orv-studio", std::string(200000, 'x'), 0755)});
  server.route("/p.tar.gz", sim::HttpResponse::ok(std::string(bytes.begin(), bytes.end())).chunked(65536));

  auto r = release(bytes, "portable", server.url("/p.tar.gz"));
  r.size = bytes.size();
  std::uint64_t last = 0;
  auto staged = st::download_and_stage(r, updates, [&](std::uint64_t got, auto) { last = got; }, o);
  ASSERT_TRUE(staged) << staged.error().to_string();
  // The last progress call must report the complete size.
  EXPECT_EQ(last, bytes.size());
  EXPECT_EQ(read_file(staged->app).size(), 200000u);

  auto small = r;
  // The digest is still right, so only the size limit can refuse this download.
  small.size = bytes.size() - 1;  // the server sends more than the manifest announced
  auto refused = st::download_and_stage(small, updates, {}, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain()[0], "下载更新包失败: " + r.url);

  auto missing = r;
  // No route is registered for this path, so the request fails and its error sits below the
  // download message.
  missing.url = server.url("/gone.tar.gz");
  auto gone = st::download_and_stage(missing, updates, {}, o);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain()[0], "下载更新包失败: " + missing.url);
  EXPECT_EQ(gone.error().chain()[1], "HTTP 请求失败: " + missing.url);
}
