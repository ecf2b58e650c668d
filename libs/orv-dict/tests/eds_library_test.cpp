/*
 * Tests how EDS files from a user folder and a resource folder become one library that is searched
 * by file name or by device identity. The fixture makes both folders under a fresh temporary root,
 * the tests write small files into them, and load() runs the loader with its warnings caught in a
 * stream. The last test takes the loader without arguments instead, which finds the user folder
 * through XDG_CONFIG_HOME and reports on stderr.
 */
#include "eds/library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

class EdsLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and random number together keep test processes that run at the same time out of
    // each other's folders.
    root_ = fs::temp_directory_path() / fmt::format("orv-edslib-{}-{}", ::getpid(), std::random_device{}());
    user_ = root_ / "user";
    res_ = root_ / "res";
    fs::create_directories(user_);
    fs::create_directories(res_);
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed clean-up cannot end the test run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Builds the smallest file with an identity: vendor in 0x1018 sub 1, product in sub 2, lines
  // ended by CR LF.
  static std::string eds_text(std::uint32_t vendor, std::uint32_t product, std::string_view name = "Drive") {
    return fmt::format(
        "[DeviceInfo]\r\nProductName={}\r\n[1018sub1]\r\nDefaultValue=0x{:08X}\r\n[1018sub2]\r\nDefaultValue=0x{:08X}\r\n",
        name, vendor, product);
  }
  // Binary mode writes bytes such as 0xFF and the line ends unchanged. The temporary stream closes
  // at the end of the statement, so the file is complete before a load reads it.
  static void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

  eds::EdsLibrary load() {
    // Empties the stream first, so that a test sees the warnings of its latest load and no earlier
    // ones.
    warnings_.str("");
    return eds::load_eds_library(user_, res_, warnings_);
  }

  static std::vector<std::string> names(const eds::EdsLibrary& lib) {
    std::vector<std::string> out;
    for (const auto& e : lib.entries) out.push_back(e.file_name);
    return out;
  }

  fs::path root_, user_, res_;
  std::ostringstream warnings_;
};

}  // namespace

TEST_F(EdsLibraryTest, ShadowingOrderAndWarnings) {
  write(res_ / "CiA402.eds", eds_text(0xBEE, 0x402B00, "resource copy"));
  write(user_ / "CiA402.eds", "[DeviceInfo]\nVendorName=\xFF\n");  // broken, still shadows
  write(res_ / "b.eds", eds_text(1, 2, "res b"));
  write(user_ / "b.eds", eds_text(1, 2, "user b"));
  write(res_ / "A.EDS", eds_text(0, 3));
  write(user_ / "z.Eds", eds_text(0, 4));
  write(user_ / "c.eds.bak", eds_text(0, 5));
  write(user_ / "noid.eds", "[DeviceInfo]\nProductName=No id\n");
  // A folder whose name ends in .eds gets as far as the reader and is reported; it is not passed
  // over in silence.
  fs::create_directory(res_ / "dir.eds");

  const auto lib = load();
  // CiA402.eds is absent although the resource copy is good: the user file takes the name even
  // when it cannot be read. The extension counts in upper and mixed case, while c.eds.bak is no
  // candidate.
  EXPECT_EQ(names(lib), (std::vector<std::string>{"A.EDS", "b.eds", "z.Eds"}));
  EXPECT_EQ(lib.entries[1].eds.device_info.at("ProductName"), "user b");
  EXPECT_EQ(lib.entries[1].path, user_ / "b.eds");
  // A.EDS has vendor 0 and is kept; a product code is enough for an entry.
  EXPECT_EQ(lib.entries[0].identity.product, 3u);

  const std::string w = warnings_.str();
  const std::string want_broken =
      fmt::format("[WARN] EDS library skips {}: Cannot read the file: stream did not contain valid UTF-8\n", (user_ / "CiA402.eds").string());
  const std::string want_noid = fmt::format("[WARN] EDS library skips {} (no 0x1018/DeviceInfo product-code)\n",
                                            (user_ / "noid.eds").string());
  // Stops after the prefix, so the reason given for a folder is left open.
  const std::string want_dir = fmt::format("[WARN] EDS library skips {}: Cannot read the file: ", (res_ / "dir.eds").string());
  EXPECT_NE(w.find(want_broken), std::string::npos) << w;
  EXPECT_NE(w.find(want_noid), std::string::npos) << w;
  EXPECT_NE(w.find(want_dir), std::string::npos) << w;
  // Three lines exactly: the shadowed copies and the other files pass silently.
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 3) << w;
}

TEST_F(EdsLibraryTest, MissingFoldersAndProductFallback) {
  // A folder that does not exist and a resource folder that is not given both count as empty,
  // without a warning.
  const auto empty = eds::load_eds_library(root_ / "absent", std::nullopt, warnings_);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(warnings_.str().empty());
  EXPECT_EQ(empty.match_identity(1, 2), nullptr);

  // Has no object 0x1018, so vendor and product come from [DeviceInfo].
  write(res_ / "info.eds", "[DeviceInfo]\nVendorNumber=0x1234\nProductNumber=0x00402B01\n");
  const auto lib = load();
  ASSERT_EQ(lib.entries.size(), 1u);
  EXPECT_EQ(lib.entries[0].identity.vendor, 0x1234u);
  EXPECT_EQ(lib.entries[0].identity.product, 0x00402B01u);
  EXPECT_NE(lib.find_file("info.eds"), nullptr);
  // File names are looked up with their case, unlike the extension during the scan.
  EXPECT_EQ(lib.find_file("INFO.eds"), nullptr);
}

TEST_F(EdsLibraryTest, IdentityMatch) {
  write(res_ / "a_any_vendor.eds", eds_text(0, 0x00402B00));
  write(res_ / "b_vendor.eds", eds_text(0x1234, 0x00402B01));
  write(res_ / "c_same.eds", eds_text(0x1234, 0x00402B00));
  write(res_ / "d_other.eds", eds_text(0x9999, 0x00402B02));
  const auto lib = load();
  ASSERT_EQ(lib.entries.size(), 4u);
  struct Row {
    std::uint32_t vendor, product;
    const char* want;  // nullptr: no match
  };
  // Vendor 0 matches whatever stands on the other side, be it in the file or in the query; product
  // 0 matches nothing. For 0x1234 and 0x00402B00 both a_any_vendor.eds and c_same.eds fit, and the
  // earlier name is taken.
  const Row rows[] = {
      {0x1234, 0x00402B00, "a_any_vendor.eds"},  // first by file name wins over an exact match
      {0x1234, 0x00402B01, "b_vendor.eds"},
      {0x5555, 0x00402B01, nullptr},
      {0, 0x00402B01, "b_vendor.eds"},  // vendor read failed
      {0, 0x00402B02, "d_other.eds"},
      {0x9999, 0, nullptr},  // a device reporting product 0 is none of them
      {0, 0, nullptr},
      {0x9999, 0x00402B03, nullptr},
  };
  for (const Row& r : rows) {
    const auto* e = lib.match_identity(r.vendor, r.product);
    if (!r.want) {
      EXPECT_EQ(e, nullptr) << std::hex << r.vendor << " " << r.product;
    } else {
      ASSERT_NE(e, nullptr) << std::hex << r.vendor << " " << r.product;
      EXPECT_EQ(e->file_name, r.want);
    }
  }
}

TEST_F(EdsLibraryTest, UserFolderThenResourceFolder) {
  // The real folders: $XDG_CONFIG_HOME/brisalt/brisalt-studio/eds, then the resource folder.
  const fs::path eds_dir = root_ / "config" / "brisalt" / "brisalt-studio" / "eds";
  fs::create_directories(eds_dir);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  // Product 8 gives the file an identity; without a product code it would be skipped.
  write(eds_dir / "zz_user.eds", eds_text(7, 8));

  const auto lib = eds::load_eds_library();
  // The user folder holds just zz_user.eds at this point, so CiA402.eds can come from the resource
  // folder alone.
  ASSERT_NE(lib.find_file("CiA402.eds"), nullptr);
  EXPECT_EQ(lib.find_file("CiA402.eds")->identity.product, 0x00402B00u);
  ASSERT_NE(lib.find_file("zz_user.eds"), nullptr);
  EXPECT_EQ(lib.entries.back().file_name, "zz_user.eds");

  // A broken user copy of the default file hides the resource copy.
  write(eds_dir / "CiA402.eds", "not\xFF utf-8");
  ::testing::internal::CaptureStderr();
  // Scans the folders anew, so the file written after the first load takes effect without a
  // restart.
  const auto shadowed = eds::load_eds_library();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shadowed.find_file("CiA402.eds"), nullptr);
  EXPECT_NE(err.find("[WARN] EDS library skips " + (eds_dir / "CiA402.eds").string() + ": Cannot read the file: stream did not contain valid UTF-8\n"),
            std::string::npos)
      << err;
  ::unsetenv("XDG_CONFIG_HOME");
}
