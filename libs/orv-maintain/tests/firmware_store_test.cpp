/*
 * Tests firmware packages from raw ZIP bytes up to the choice of an update. Archives are built in
 * memory by testzip, written into a TempDir that deletes itself, and read back with Firmware::load
 * for one file or FirmwareLoader::create for a folder. Failures are compared by their outermost
 * message, word for word, which is why the Chinese locale is set globally before the first test
 * runs. Tests of the selection rules skip the files and fill the catalogue with make().
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "firmware_zip.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"

namespace fs = std::filesystem;
using orv_maintain::firmware::Firmware;
using orv_maintain::firmware::FirmwareLoader;
using testzip::Entry;

namespace {

// The loader's texts as the Chinese catalogue gives them.
class ChineseTexts : public ::testing::Environment {
 public:
  void SetUp() override { i18n::set_locale("zh-CN"); }
};
// Registration happens during static initialisation, before the tests run, and the variable exists
// only to trigger it. GoogleTest takes ownership of the environment, so it must not be deleted
// here.
const auto* const kChinese = ::testing::AddGlobalTestEnvironment(new ChineseTexts);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fw-store-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl, and
    // path_ is set only from the finished name. If this throws, the destructor does not run, and
    // no folder was created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Writing the same name again replaces the file, which lets loops reuse p.zip. A name with a
  // sub-folder works only if that folder already exists.
  fs::path write(const std::string& name, std::string_view bytes) const {
    testzip::write_file(path_ / name, bytes);
    return path_ / name;
  }

 private:
  fs::path path_;
};

std::string image_of(std::size_t n) {
  std::string s(n, '\0');
  // A fixed pattern, so every run sees the same bytes. The i / 7 part shifts the values from one
  // stretch of 256 bytes to the next, so a lost or repeated piece would show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// The chain runs from the outermost message to the cause, so the front is the text that names the
// failed step. An empty chain gives an empty string.
std::string outermost(const orv_common::Error& e) { return e.chain().empty() ? "" : e.chain().front(); }

// Adds plain quotes without escaping, to match the way paths appear in the loader's messages.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// The path is only a label here, so a test can tell which of several records was picked; no file
// of that name is needed.
Firmware make(std::uint32_t product, std::string version, std::string name) {
  Firmware fw;
  fw.info.product = product;
  fw.info.version = std::move(version);
  fw.path = std::move(name);
  return fw;
}

}  // namespace

TEST(FirmwarePackage, ReadsEveryCompressionMethodWithAndWithoutDataDescriptor) {
  TempDir dir;
  // More than 65,536 bytes, so the image does not fit a 16-bit length or a single 64 KiB buffer.
  const std::string image = image_of(70000);
  // The comment line and the unknown key must be tolerated, and the readme entry placed first
  // below shows that entries are found by name and not by position.
  const std::string info = "# drive firmware\nproduct = \"0x12\"\nversion = \"1.2\"\nnote = 7\n";
  for (auto method : {testzip::Stored, testzip::Deflate, testzip::Bzip2, testzip::Lzma, testzip::Xz, testzip::Zstd}) {
    for (bool descriptor : {false, true}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " descriptor " << descriptor);
      const auto path = dir.write("p.zip", testzip::build({
                                               {"readme.txt", "hello", method, descriptor},
                                               {"info.toml", info, method, descriptor},
                                               {"data.bin", image, method, descriptor},
                                           }));
      auto fw = Firmware::load(path);
      ASSERT_TRUE(fw) << fw.error().to_string();
      EXPECT_EQ(fw->info.version, "1.2");
      EXPECT_EQ(fw->info.product, 0x12u);
      EXPECT_EQ(fw->info.size, image.size());
      // The package gives no base address, so this is the default.
      EXPECT_EQ(fw->info.base_address, 0x08000000u);
      EXPECT_EQ(std::string(fw->data.begin(), fw->data.end()), image);
      EXPECT_EQ(fw->path, path);
    }
  }
}

// A package without an image still loads, with size 0. Only an entry named exactly data.bin at the
// top level counts, and several such entries are joined in archive order, even with another entry
// between them.
TEST(FirmwarePackage, ImageRulesForMissingMisplacedAndSplitDataBin) {
  TempDir dir;
  const std::string info = "product = \"7\"\nversion = \"1.0\"\n";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"no data.bin", {{"info.toml", info}}, ""},
      {"data.bin in a sub-folder", {{"info.toml", info}, {"fw/", ""}, {"fw/data.bin", "abc"}}, ""},
      {"other case", {{"info.toml", info}, {"DATA.BIN", "abc"}}, ""},
      {"two data.bin entries append", {{"data.bin", "abc"}, {"info.toml", info}, {"data.bin", "def"}}, "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fw = Firmware::load(dir.write("p.zip", testzip::build(c.entries)));
    ASSERT_TRUE(fw) << fw.error().to_string();
    EXPECT_EQ(fw->info.size, c.image.size());
    EXPECT_EQ(std::string(fw->data.begin(), fw->data.end()), c.image);
  }
}

// Product and version are valid and come first, so the depth of the last key is the only thing
// that can be refused. The repeated ".k" compresses to very little, which keeps the package tiny.
std::string deep_info() {
  std::string key = "product = \"0x12\"\nversion = \"1.2\"\nk";
  for (int i = 0; i < 35000; ++i) key += ".k";
  return key + " = 1\n";
}

TEST(FirmwarePackage, FailuresGiveTheirMessages) {
  TempDir dir;
  const fs::path p = dir.path() / "p.zip";
  const std::string good_info = "product = \"0x12\"\nversion = \"1.2\"\n";
  std::string truncated = testzip::package("0x12", "1.2", image_of(5000));
  // The end record of the archive is 22 bytes long, so cutting 10 bytes damages it and the archive
  // cannot be opened at all.
  truncated.resize(truncated.size() - 10);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The bytes sit in a TOML
  // comment, so the encoding check alone must reject the file.
  std::string info_bad_utf8 = "product = \"0x12\"\nversion = \"1.2\"\n# \xC3\x28\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // outermost message
  };
  // The trailing flags of an entry are, in order: data descriptor, bad CRC, encrypted, already
  // compressed. The cases also fix the order of checks: a missing product is reported before a
  // missing version, and a missing version before an invalid product value. Entries the loader
  // does not need must be readable too, and are named by their index from 0. The oversized entries
  // are highly repetitive, so their archives stay small while the unpacked size passes the limit.
  const std::vector<Case> cases = {
      {"raw image", image_of(3000), "无法解析ZIP文件: " + quoted(p)},
      {"empty file", "", "无法解析ZIP文件: " + quoted(p)},
      {"truncated archive", truncated, "无法解析ZIP文件: " + quoted(p)},
      {"no info.toml", testzip::build({{"data.bin", "x"}}), "info.toml缺少product字段"},
      {"empty archive", testzip::build({}), "info.toml缺少product字段"},
      {"product as integer", testzip::build({{"info.toml", "product = 18\nversion = \"1.2\"\n"}}),
       "info.toml缺少product字段"},
      {"product as TOML hex integer", testzip::build({{"info.toml", "product = 0x12\nversion = \"1.2\"\n"}}),
       "info.toml缺少product字段"},
      {"no version", testzip::build({{"info.toml", "product = \"0x12\"\n"}}), "info.toml缺少version字段"},
      {"version as number", testzip::build({{"info.toml", "product = \"0x12\"\nversion = 1.2\n"}}),
       "info.toml缺少version字段"},
      {"bad product and no version", testzip::build({{"info.toml", "product = \"zz\"\n"}}), "info.toml缺少version字段"},
      {"neither key", testzip::build({{"info.toml", "x = 1\n"}}), "info.toml缺少product字段"},
      {"TOML syntax", testzip::build({{"info.toml", "product = \"0x12\nversion"}}), "无法解析info.toml: " + quoted(p)},
      {"info.toml not UTF-8", testzip::build({{"info.toml", info_bad_utf8}}), "无法读取info.toml"},
      {"data.bin bad CRC", testzip::build({{"info.toml", good_info}, {"data.bin", image_of(9000), testzip::Deflate, false, true}}),
       "无法读取data.bin"},
      {"stored data.bin bad CRC",
       testzip::build({{"info.toml", good_info}, {"data.bin", image_of(9000), testzip::Stored, false, true}}),
       "无法读取data.bin"},
      {"info.toml bad CRC", testzip::build({{"info.toml", good_info, testzip::Bzip2, false, true}}),
       "无法读取info.toml"},
      {"data.bin deflate64", testzip::build({{"info.toml", good_info}, {"data.bin", "abc", testzip::Deflate64}}),
       "无法读取data.bin"},
      {"other entry deflate64",
       testzip::build({{"info.toml", good_info}, {"data.bin", "abc"}, {"notes.txt", "n", testzip::Deflate64}}),
       "无法读取ZIP文件条目 2"},
      {"other entry encrypted", testzip::build({{"info.toml", good_info}, {"secret", "s", testzip::Stored, false, false, true}}),
       "无法读取ZIP文件条目 1"},
      {"data.bin encrypted", testzip::build({{"data.bin", "s", testzip::Stored, false, false, true}, {"info.toml", good_info}}),
       "无法读取ZIP文件条目 0"},
      {"info.toml above 1 MiB",
       testzip::build({{"info.toml", good_info + "# " + std::string(1u << 20, 'x') + "\n", testzip::Zstd}}),
       "无法读取info.toml"},
      {"LZMA data.bin asking for a 4 GiB dictionary",
       testzip::build({{"info.toml", good_info}, {"data.bin", testzip::huge_dictionary(testzip::Lzma, image_of(500)),
                                                  testzip::Lzma, false, false, false, true}}),
       "无法读取data.bin"},
      {"XZ info.toml asking for a 4 GiB dictionary",
       testzip::build({{"info.toml", testzip::huge_dictionary(testzip::Xz, good_info), testzip::Xz, false, false, false,
                        true}}),
       "无法读取info.toml"},
      {"XZ other entry asking for a 4 GiB dictionary",
       testzip::build({{"info.toml", good_info}, {"notes", testzip::huge_dictionary(testzip::Xz, "n"), testzip::Xz, true,
                                                  false, false, true}}),
       "无法读取ZIP文件条目 1"},
      // A 466-byte package whose info.toml holds one dotted key of 35,000 parts, read, would overflow the stack.
      {"info.toml nested too deep", testzip::build({{"info.toml", deep_info(), testzip::Deflate}}),
       "无法解析info.toml: " + quoted(p)},
      {"data.bin above 64 MiB",
       testzip::build({{"info.toml", good_info}, {"data.bin", std::string((64u << 20) + 1, '\0'), testzip::Zstd}}),
       "无法读取data.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, which is why the expected messages could be built from p
    // beforehand.
    testzip::write_file(p, c.bytes);
    auto fw = Firmware::load(p);
    ASSERT_FALSE(fw);
    EXPECT_EQ(outermost(fw.error()), c.message) << fw.error().to_string();
  }

  // A file that cannot be opened has its own message, different from one that opens but is not a
  // ZIP archive.
  auto missing = Firmware::load(dir.path() / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(outermost(missing.error()), "无法读取固件文件: " + quoted(dir.path() / "missing.zip"));
  EXPECT_EQ(missing.error().chain().size(), 2u) << "the system error is kept as the cause";
}

TEST(FirmwarePackage, ProductTextRules) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::uint32_t> product;
  };
  // The text is read as an unsigned 32-bit number, in hex after 0x or 0X and otherwise in decimal,
  // so 007 is 7 and not octal. A plus sign is accepted, even after the prefix; spaces, a minus
  // sign, separators and trailing characters are not. 4294967295 is the largest value that passes,
  // and one more fails. An empty optional marks a text that must be refused.
  const std::vector<Case> cases = {
      {"0x1A2B", 0x1A2B}, {"0X1a2b", 0x1A2B},     {"6699", 6699},   {"+12", 12},
      {"0x+12", 0x12},    {"0xFFFFFFFF", 0xFFFFFFFF}, {"4294967295", 4294967295u}, {"007", 7},
      {"0x", {}},         {"-1", {}},             {" 12", {}},      {"12 ", {}},
      {"0x1G", {}},       {"", {}},               {"+", {}},        {"4294967296", {}},
      {"0x100000000", {}}, {"1_000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("product \"" + c.text + "\"");
    auto fw = Firmware::load(dir.write("p.zip", testzip::package(c.text, "1.0", "img")));
    if (c.product) {
      ASSERT_TRUE(fw) << fw.error().to_string();
      EXPECT_EQ(fw->info.product, *c.product);
    } else {
      ASSERT_FALSE(fw);
      EXPECT_EQ(outermost(fw.error()), "无效的product值: " + c.text);
      // The outer message quotes the text, and a second one below it holds the cause.
      EXPECT_EQ(fw.error().chain().size(), 2u);
    }
  }
}

TEST(FirmwareVersion, ParseVersionTable) {
  // The first two parts become (first << 16) | second, and further parts are ignored. A part that
  // is not a clean number counts as 0, so "x1.2" gives 2 and "1.2 " gives 0x00010000. A lone part
  // lands in the low half: "7" is 7. Nothing is clamped: 65537 << 16 keeps only its low bits and
  // gives 1 << 16, while 65536 as second part falls onto the bit the first part has already set.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"1.2", 0x00010002},   {"1.2.3", 0x00010002}, {"7", 7},          {"", 0},
      {"x1.2", 2},           {"1.x", 0x00010000},   {" 1.2", 2},       {"+1.+2", 0x00010002},
      {"1.2 ", 0x00010000},  {"65537.1", 0x00010001}, {"1.65536", 0x00010000 | 0x10000},
      {"2.0", 0x00020000},   {".5", 5},             {"4294967296", 0}, {"0.255", 0xFF},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(FirmwareLoader::parse_version(text), expected) << "\"" << text << "\"";
  }
}

TEST(FirmwareCatalogue, FindAndHasUpdateRules) {
  FirmwareLoader cat;
  // Versions compare as numbers and not as text: 1.10 is 0x0001000A and beats 1.3, which is
  // 0x00010003. Records b and d tie, and d wins because it comes later.
  cat.firmwares = {make(0x12, "1.2", "a"), make(0x12, "1.10", "b"), make(0x34, "9.9", "c"),
                   make(0x12, "1.10", "d"), make(0x12, "1.3", "e")};
  // Highest number wins; among equal numbers the later one; other products never interfere.
  ASSERT_NE(cat.find_firmware(0x12), nullptr);
  EXPECT_EQ(cat.find_firmware(0x12)->path, "d");
  EXPECT_EQ(cat.find_firmware(0x34)->path, "c");
  EXPECT_EQ(cat.find_firmware(0x56), nullptr);

  struct Case {
    std::string package;
    // The device packs its version into 16 bits, one byte per part, so 0x0102 is 1.2 and 0x01FF is
    // 1.255. The package form uses 16 bits per part, so the two must be brought to one form first:
    // compared raw, 1.1 as 0x00010001 would wrongly beat 0x0102.
    std::uint16_t device;
    bool update;
  };
  const std::vector<Case> cases = {
      {"1.2", 0x0102, false}, {"1.3", 0x0102, true}, {"1.1", 0x0102, false},
      {"2.0", 0x01FF, true},  {"1.255", 0x01FF, false}, {"0.1", 0x0000, true},
  };
  for (const auto& c : cases) {
    FirmwareLoader one;
    one.firmwares = {make(0x77, c.package, "x")};
    EXPECT_EQ(one.has_update(0x77, c.device) != nullptr, c.update) << c.package << " vs " << std::hex << c.device;
    // A product absent from the catalogue gives null, whatever the device version.
    EXPECT_EQ(one.has_update(0x78, c.device), nullptr);
  }
}

TEST(FirmwareCatalogue, FolderScan) {
  TempDir dir;
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  // Registered under the loader's logger name before the scan, so that its lines land in the ring
  // buffer, which keeps the newest 32.
  auto logger = std::make_shared<spdlog::logger>("orv_maintain::firmware", ring);
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);

  dir.write("a.zip", testzip::package("0x12", "1.2", "aaaa"));
  dir.write("b.bin", testzip::package("0x13", "2.0", "bb", testzip::Zstd));
  // None of the next names may reach the catalogue except as the expected set shows: the extension
  // is case-sensitive, only the last extension counts, and std::filesystem sees no extension at
  // all in a file called ".zip".
  dir.write("C.ZIP", testzip::package("0x14", "1.0", "c"));
  dir.write("raw.bin", image_of(100));
  dir.write("d.zip.123.part", testzip::package("0x15", "1.0", "d"));
  dir.write(".zip", testzip::package("0x16", "1.0", "e"));
  dir.write("notes.txt", "hello");
  fs::create_directory(dir.path() / "sub");
  // A valid package one level down, to show that the scan does not descend into sub-folders.
  dir.write("sub/f.zip", testzip::package("0x17", "1.0", "f"));
  // The name fits but it is a directory, and the next entry is a pipe. Both must be skipped with a
  // logged reason, without ending the scan.
  fs::create_directory(dir.path() / "folder.zip");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.zip").c_str(), 0600), 0);  // nobody writes: a blocking read hangs

  auto cat = FirmwareLoader::create(dir.path());
  ASSERT_TRUE(cat) << cat.error().to_string();
  EXPECT_EQ(cat->dir, dir.path());
  // A set, because the order of a directory listing is not specified.
  std::set<std::string> names;
  for (const auto& fw : cat->firmwares) names.insert(fw.path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.zip", "b.bin"}));
  EXPECT_EQ(cat->find_firmware(0x13)->info.size, 2u);

  const auto lines = ring->last_formatted();
  const auto has_line = [&](const std::string& prefix) {
    // Searches the whole line, since a formatted line starts with time, logger name and level.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(prefix) != std::string::npos; });
  };
  EXPECT_TRUE(has_line("跳过无效的固件文件 " + quoted(dir.path() / "raw.bin") + ": 无法解析ZIP文件: "));
  EXPECT_TRUE(has_line("跳过无效的固件文件 " + quoted(dir.path() / "folder.zip") + ": 无法读取固件文件: "));
  EXPECT_TRUE(has_line("跳过无效的固件文件 " + quoted(dir.path() / "pipe.zip") + ": 无法读取固件文件: "));
  EXPECT_TRUE(has_line("加载固件: " + quoted(dir.path() / "a.zip") + " (product=0x00000012, version=1.2)"));
  // Removes the logger from the global registry; registering the same name a second time would
  // throw.
  spdlog::drop("orv_maintain::firmware");

  // Equal versions of one product: the one later in the folder listing wins.
  TempDir tie;
  tie.write("one.zip", testzip::package("0x20", "3.1", "1"));
  tie.write("two.zip", testzip::package("0x20", "3.1", "22"));
  tie.write("old.zip", testzip::package("0x20", "3.0", "333"));
  fs::path last;
  // The listing order is up to the file system, so the expected winner is found by walking the
  // folder the same way. old.zip is left out because version 3.0 must lose even when it is listed
  // last.
  for (const auto& e : fs::directory_iterator(tie.path()))
    if (e.path().filename() != "old.zip") last = e.path();
  auto tied = FirmwareLoader::create(tie.path());
  ASSERT_TRUE(tied);
  ASSERT_EQ(tied->firmwares.size(), 3u);
  EXPECT_EQ(tied->find_firmware(0x20)->path, last);

  TempDir empty;
  // An empty folder is a valid, empty catalogue, whereas a missing folder or a plain file in its
  // place is an error, each with its own message.
  auto none = FirmwareLoader::create(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->firmwares.empty());

  auto missing = FirmwareLoader::create(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "固件目录不存在: " + quoted(dir.path() / "nope"));

  auto not_dir = FirmwareLoader::create(dir.path() / "notes.txt");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(outermost(not_dir.error()), "无法读取固件目录: " + quoted(dir.path() / "notes.txt"));
}

TEST(FirmwareCatalogue, DefaultFolderFollowsTheDataDirectory) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old serves only
  // as a flag for whether the variable was set, so that an unset variable is removed again and not
  // left empty.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/tmp/fw-data-home", 1);
  const auto dir = orv_maintain::firmware::default_firmware_dir();
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(dir.filename(), "firmwares");
  // Three steps up from the result lead to the data directory, so exactly two folders lie between
  // it and "firmwares"; their names are not checked.
  EXPECT_EQ(dir.parent_path().parent_path().parent_path(), "/tmp/fw-data-home");
}
