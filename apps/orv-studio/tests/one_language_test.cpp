// One language at a time on the window's and the log's paths: what the status line, the log and
// standard error say in an English session holds no Chinese text, and the Chinese session says the
// same lines in Chinese.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "eds/library.hpp"
#include "support/app_fixture.hpp"

namespace {

using canopen_gateway_sdk_codec::sdo_key;

/// The first Han character or CJK punctuation in `text`, as UTF-8; empty when there is none.
std::string first_cjk(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != 0xE3 && (b < 0xE4 || b > 0xE9) && b != 0xEF) continue;
    const char32_t cp = (char32_t{b} & 0x0F) << 12 | (char32_t(static_cast<unsigned char>(text[i + 1])) & 0x3F) << 6 |
                        (char32_t(static_cast<unsigned char>(text[i + 2])) & 0x3F);
    if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF))
      return std::string(text.substr(i, 3));
  }
  return {};
}

class OneLanguage : public AppFixture {
 protected:
  struct Path {
    const char* what;
    std::function<void(OneLanguage&)> run;
    const char* en;  ///< a line the English session writes
    const char* zh;  ///< the same line in the Chinese session
  };

  /// Everything the session showed or wrote on the way: log lines, standard error, the status line.
  std::vector<std::string> said() const {
    auto out = log_;
    out.push_back(err_.str());
    out.push_back(app_.shell.status_text);
    return out;
  }
  void write_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(root_ / "eds");
    std::ofstream(root_ / "eds" / name) << text;
  }
  /// The gateway answers the studio's read of its bit rate with CiA 305 code `code`.
  void read_bit_rate(std::uint32_t code) {
    connect_with_target(0);
    app_.conn.gw_bitrate_read_pending = true;
    respond(0, 0x2100, 0, code);
  }
  static const std::vector<Path>& paths();
};

const std::vector<OneLanguage::Path>& OneLanguage::paths() {
  static const std::vector<Path> kPaths = {
      {"gateway bit rate read",
       [](OneLanguage& t) { t.read_bit_rate(2); },
       "[OK] GW CAN baud rate read: CiA 305 code 2 -> 500K (baud_picker synced)",
       "[OK] GW CAN 波特率读取: CiA 305 code 2 -> 500K（baud_picker 已同步）"},
      {"gateway bit rate unknown",
       [](OneLanguage& t) { t.read_bit_rate(7); },
       "[WARN] GW CAN baud rate code 7 is not among the GUI options (125K~1000K), baud_picker not synced",
       "[WARN] GW CAN 波特率 code 7 不在 GUI 选项内（125K~1000K），未同步 baud_picker"},
      {"gateway bit rate switch refused",
       [](OneLanguage& t) {
         t.connect_with_target(0);
         t.respond(0, 0x2100, 0, 0x06090030, kAbort);
       },
       "[FAIL] GW CAN baud rate switch refused: abort=0x06090030",
       "[FAIL] GW CAN 波特率切换被拒绝: abort=0x06090030"},
      {"gateway bit rate switched",
       [](OneLanguage& t) {
         t.connect_with_target(0);
         t.respond(0, 0x2100, 0, 3);
       },
       "[OK] GW CAN baud rate switched: CiA 305 code 3 -> 250K (CANopenNode reset)",
       "[OK] GW CAN 波特率已切换: CiA 305 code 3 -> 250K（CANopenNode 已复位）"},
      {"mode write refused",
       [](OneLanguage& t) {
         t.connect_with_target(5);
         t.app_.drive_panel.mode_write = ModeWrite{5, t.now_, 1};
         t.respond(5, 0x6060, 0, 0x06090030, kAbort);
       },
       "[WARN] SDO mode write 0x6060:00 node 5 not confirmed (status=2), 0x6061 read-back skipped",
       "[WARN] SDO 模式写 0x6060:00 node 5 未确认（status=2），跳过 0x6061 回读"},
      {"LSS node-ID change",
       [](OneLanguage& t) {
         t.connect_with_target(5);
         t.app_.lss.node_id_input = "12";
         t.app_.start_lss_node_id_change();
       },
       "[SEND] LSS change node ID: 5 -> 12", "[SEND] LSS 修改节点编号: 5 -> 12"},
      {"LSS Fastscan",
       [](OneLanguage& t) {
         t.connect_with_target(0);
         t.app_.lss.fastscan_base_input = "20";
         t.app_.start_lss_fastscan();
       },
       "[SEND] LSS Fastscan reset and renumber: start ID 20", "[SEND] LSS Fastscan 重置并重编号: 起始编号 20"},
      {"EDS library",
       [](OneLanguage& t) {
         t.write_file("anon.eds", "[DeviceInfo]\nVendorName=x\n[1000]\nParameterName=Device type\nDataType=0x0007\n");
         (void)eds::load_eds_library(t.root_ / "eds", std::nullopt, t.err_);
       },
       "(no 0x1018/DeviceInfo product-code)", "（无 0x1018/DeviceInfo product-code）"},
  };
  return kPaths;
}

// Log lines and notices of these paths came in Chinese whatever the session's language.
TEST_F(OneLanguage, AnEnglishSessionSaysNothingInChinese) {
  for (const auto& p : paths()) {
    SCOPED_TRACE(p.what);
    fresh_app();
    err_.str("");
    p.run(*this);
    bool found = false;
    for (const auto& line : said()) {
      EXPECT_EQ(first_cjk(line), "") << line;
      found = found || line.find(p.en) != std::string::npos;
    }
    EXPECT_TRUE(found) << "no line holds: " << p.en;
  }
}

TEST_F(OneLanguage, AChineseSessionSaysTheSameLinesInChinese) {
  i18n::set_locale("zh-CN");
  for (const auto& p : paths()) {
    SCOPED_TRACE(p.what);
    fresh_app();
    err_.str("");
    p.run(*this);
    bool found = false;
    for (const auto& line : said()) found = found || line.find(p.zh) != std::string::npos;
    EXPECT_TRUE(found) << "no line holds: " << p.zh;
  }
  i18n::set_locale("en");
}

TEST(OneLanguageScan, FindsChineseTextAndNothingElse) {
  EXPECT_EQ(first_cjk("[OK] GW CAN 波特率"), "波");
  EXPECT_EQ(first_cjk("a（b"), "（");
  EXPECT_EQ(first_cjk("Position → 5 µs · 0x1018 ✓ é"), "");
}

}  // namespace
