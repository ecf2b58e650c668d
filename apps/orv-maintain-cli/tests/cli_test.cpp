/*
 * Checks the command line at three depths: parse_cli called directly, the functions that turn an
 * error into text and an exit status, and the program run as a whole through clitest::run. Parser
 * cases go through parsed() or exited(), which each take one of the parser's two result kinds and
 * record a test failure on the other. Whole-program cases share a fixture that hands every run the
 * same editable environment, then compare exit status, standard output and standard error. The
 * language chosen with i18n::set_locale outlasts a single test, so a case that changes it has to
 * put English back.
 */
#include "cli.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "entry.hpp"
#include "one_shot.hpp"
#include "orv_common/i18n.hpp"
#include "sim/http_server.hpp"
#include "support/layout.hpp"
#include "support/run.hpp"

namespace {

using namespace orv_maintain_cli;
using clitest::Outcome;

// ADD_FAILURE marks the test failed without leaving the function, which gtest's fatal macros
// cannot do in a function that returns a value. The caller then goes on with a default-built Cli,
// so a parse that ended early shows up first as this failure and its message.
Cli parsed(std::vector<std::string> args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with " << e->status << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// The counterpart of parsed() for runs that should stop in the parser: help, version and usage
// errors. The ParseExit is copied out because r ends with the function.
ParseExit exited(std::vector<std::string> args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  ADD_FAILURE() << "parse did not end the run";
  return {};
}

TEST(ParseCli, GlobalOptionsBeforeAndAfterTheCommandAgree) {
  // One run writes the value as --wait=7 behind the command, the other as two words around it.
  // Comparing the whole Cli, not single fields, also catches an option that is stored differently
  // depending on its place.
  const Cli a = parsed({"scan", "--wait=7", "--json"});
  const Cli b = parsed({"--json", "scan", "--wait", "7"});
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.global.json);
  EXPECT_EQ(a.global.wait, 7u);
  // ASSERT rather than EXPECT: the next line dereferences the command, so the test must stop here
  // if there is none.
  ASSERT_TRUE(a.command);
  EXPECT_TRUE(std::holds_alternative<Command::Scan>(a.command->kind));
  // Nested commands take them too.
  const Cli c = parsed({"settings", "get", "DEADBEEF", "--interface", "can1", "--json"});
  EXPECT_EQ(c.global.interface, "can1");
  EXPECT_TRUE(c.global.json);
}

TEST(ParseCli, NoCommandStartsTheTerminalUi) {
  EXPECT_FALSE(parsed({}).command);
  // Options alone do not count as a command, so the UI would start with them applied. The last
  // check pins the wait used when the option is absent, 10.
  const Cli c = parsed({"--json", "--wait", "3"});
  EXPECT_FALSE(c.command);
  EXPECT_EQ(c.global.wait, 3u);
  EXPECT_EQ(parsed({}).global.wait, 10u);
}

TEST(ParseCli, NumbersAreDecimalOfTheOptionsWidth) {
  // Regression: the parser's own reading took "010" as octal eight and let "-1" wrap around.
  EXPECT_EQ(parsed({"--wait", "010", "scan"}).global.wait, 10u);
  EXPECT_EQ(parsed({"--wait", "0", "scan"}).global.wait, 0u);
  // The largest unsigned 64-bit value, 2^64 - 1. One more, 18446744073709551616, is in the refused
  // list below and must not wrap to 0.
  EXPECT_EQ(parsed({"--wait", "18446744073709551615", "scan"}).global.wait, 18446744073709551615ull);
  // The baud rate is 32 bits wide: 4294967295 (2^32 - 1) is taken and 4294967296 is refused
  // further down, although --wait would accept that number.
  EXPECT_EQ(parsed({"--baudrate", "4294967295", "scan"}).global.baudrate, 4294967295u);
  for (const char* bad : {"abc", "-1", "0x10", "", "1e3", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    const auto e = exited({"--wait", bad, "scan"});
    EXPECT_EQ(e.status, 2);
    EXPECT_FALSE(e.err.empty());
  }
  EXPECT_EQ(exited({"--baudrate", "4294967296", "scan"}).status, 2);
  EXPECT_EQ(exited({"settings", "set", "1", "--can-id", "x"}).status, 2);
  EXPECT_EQ(exited({"settings", "set", "1", "--protocol", "4294967296"}).status, 2);
}

TEST(ParseCli, HostAndDeviceBitRatesStayApart) {
  // The same spelling means two things, told apart by position. After "settings set" --baudrate is
  // the device's new rate, so 500 lands in the Set command and the global field stays empty;
  // before the command, as in the second half, 250 is the host's rate and the Set field stays
  // empty.
  const Cli a = parsed({"settings", "set", "DEADBEEF", "--baudrate", "500"});
  EXPECT_FALSE(a.global.baudrate);
  // The command is a variant inside a variant: first the settings group, then its nested command.
  // std::get throws if either level holds another kind, which ends the test as failed.
  const auto& set_a = std::get<SettingsCommand::Set>(std::get<Command::Settings>(a.command->kind).command.kind);
  EXPECT_EQ(set_a.baudrate, 500u);
  EXPECT_EQ(set_a.uuid, "DEADBEEF");

  const Cli b = parsed({"--baudrate", "250", "settings", "set", "DEADBEEF", "--can-id", "5"});
  EXPECT_EQ(b.global.baudrate, 250u);
  const auto& set_b = std::get<SettingsCommand::Set>(std::get<Command::Settings>(b.command->kind).command.kind);
  EXPECT_FALSE(set_b.baudrate);
  EXPECT_EQ(set_b.can_id, 5u);
}

TEST(ParseCli, UsageErrorsEndWithTwo) {
  // Covers a missing argument, a missing nested command, an unknown command, an unknown option, a
  // surplus argument and an option without its value. Each must explain itself on standard error
  // and leave standard output empty, so a script reading the output never takes a usage text for a
  // result.
  const std::vector<std::vector<std::string>> cases = {
      {"update"}, {"jump"}, {"settings", "get"}, {"bogus"}, {"--nope"}, {"scan", "extra"}, {"--wait"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const auto e = exited(args);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_FALSE(e.err.empty());
  }
  // A group without its nested command prints the group's help.
  const auto s = exited({"settings"});
  EXPECT_EQ(s.status, 2);
  EXPECT_NE(s.err.find("orv-maintain-cli settings ["), std::string::npos) << s.err;
  // The usage line is built from the program name and the group name; this catches the group being
  // named twice in it. The same check follows for firmware.
  EXPECT_EQ(s.err.find("settings settings"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("save"), std::string::npos);
  EXPECT_NE(s.err.find("Persist the settings in the device's storage"), std::string::npos);
  const auto f = exited({"firmware"});
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("fetch"), std::string::npos);
  EXPECT_EQ(f.err.find("firmware firmware"), std::string::npos) << f.err;
}

TEST(ParseCli, HelpAndVersionEndWithZero) {
  // The help texts looked for below are Chinese, so the language is set before parse_cli builds
  // them.
  i18n::set_locale("zh-CN");
  const auto h = exited({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("ORV 设备维护命令行工具（TUI + 一次性命令；SocketCan 直连）"), std::string::npos);
  EXPECT_NE(h.out.find("--firmware-dir"), std::string::npos);
  // Compared as a whole, newline included, so this literal and the one in PrintsItsVersion must
  // change together with the program's version.
  EXPECT_EQ(exited({"-V"}).out, "orv-maintain-cli 0.1.2\n");
  const auto sub = exited({"settings", "set", "-h"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("--can-id"), std::string::npos);
  // "settings help set" must reach the same nested help as "settings set -h", also with status 0.
  const auto help_cmd = exited({"settings", "help", "set"});
  EXPECT_EQ(help_cmd.status, 0);
  EXPECT_NE(help_cmd.out.find("CAN ID（1-127）"), std::string::npos);
  EXPECT_NE(exited({"help"}).out.find("interfaces"), std::string::npos);
  // The setting stays in force for whatever test runs next in this process, and
  // UsageErrorsEndWithTwo looks for an English help line.
  i18n::set_locale("en");
}

TEST(EntryErrors, MessageSkipsTheExitCodeAndJoinsTheChain) {
  // one_shot::fail carries a status along with the text. error_message gives the text without the
  // number and exit_status gives the number; an error made without a status, like "inner" below,
  // yields 1.
  EXPECT_EQ(error_message(one_shot::fail(4, "Operation timed out for device 0x00000001")),
            "Operation timed out for device 0x00000001");
  EXPECT_EQ(exit_status(one_shot::fail(4, "x")), 4);
  EXPECT_EQ(error_message(orv_common::Error("inner").context("outer")), "outer: inner");
  EXPECT_EQ(exit_status(orv_common::Error("inner").context("outer")), 1);
  // An empty context adds nothing; joined like any other it would leave a stray ": " in front of
  // the text.
  EXPECT_EQ(error_message(orv_common::Error("inner").context("")), "inner");

  std::ostringstream out, err;
  // report_error writes to just one of the two streams: plain text goes to err behind "Error: ",
  // the JSON form goes to out. The status it returns is the same in both.
  EXPECT_EQ(report_error(one_shot::fail(4, "timed out"), false, out, err), 4);
  EXPECT_EQ(err.str(), "Error: timed out\n");
  EXPECT_TRUE(out.str().empty());
  std::ostringstream jout, jerr;
  // The quotes inside the message show that the text is escaped on its way into JSON: read back
  // below, it equals the original.
  EXPECT_EQ(report_error(one_shot::fail(4, "timed \"out\""), true, jout, jerr), 4);
  EXPECT_TRUE(jerr.str().empty());
  ASSERT_EQ(jout.str().back(), '\n');
  const auto j = layout::check(jout.str().substr(0, jout.str().size() - 1), "ErrorOutput");
  EXPECT_EQ(j["error"], "timed \"out\"");
}

// ---- the real program ----

class Program : public testing::Test {
 protected:
  // Must stay declared before vars: members are initialised in declaration order, and the
  // initialiser of vars calls tmp.path(). gtest builds a new fixture for each test, so neither
  // folder nor variables carry over.
  clitest::TempDir tmp;
  std::map<std::string, std::string> vars = clitest::isolated_env(tmp.path());
  // Reads vars at the time of the call, so a test can change the environment between two runs.
  Outcome run(std::vector<std::string> args) { return clitest::run(args, vars); }
};

TEST_F(Program, PrintsItsVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "orv-maintain-cli 0.1.2\n");
  }
}

TEST_F(Program, UsageErrorsExitTwoBeforeAnyCommandRuns) {
  // A run of interfaces prints a line even when it finds nothing, as the next test shows, so empty
  // output here proves that the bad option stopped the program first.
  const Outcome bad_wait = run({"--wait", "abc", "interfaces"});
  EXPECT_EQ(bad_wait.status, 2);
  EXPECT_TRUE(bad_wait.out.empty());  // interfaces never ran
  EXPECT_NE(bad_wait.err.find("abc"), std::string::npos);
  const Outcome group = run({"settings"});
  EXPECT_EQ(group.status, 2);
  EXPECT_NE(group.err.find("get"), std::string::npos);
}

TEST_F(Program, ListsNoInterfacesOnAMachineWithoutCan) {
  // Holds only where the program sees no CAN interface. In JSON the empty result is still an
  // "interfaces" list, not a missing field or a message.
  const Outcome text = run({"interfaces"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "No CAN interface found\n");
  const Outcome json = run({"interfaces", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"interfaces\":[]}\n");
  layout::check(clitest::lines(json.out).at(0), "InterfacesOutput");
}

TEST_F(Program, ErrorsCarryTheirTextAndStatusInBothForms) {
  // A malformed UUID gets past the parser, which sees only an argument, and fails in the command
  // itself: hence status 1, not the 2 of a usage error. With --json the same text moves to
  // standard output and standard error stays empty.
  const Outcome text = run({"jump", "0xZZ"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "Error: Invalid UUID: 0xZZ (hex expected, e.g. DEADBEEF)\n");
  EXPECT_TRUE(text.out.empty());
  const Outcome json = run({"--json", "jump", "0xZZ"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.err.empty());
  EXPECT_EQ(json.out, "{\"error\":\"Invalid UUID: 0xZZ (hex expected, e.g. DEADBEEF)\"}\n");
  layout::check(clitest::lines(json.out).at(0), "ErrorOutput");
}

TEST_F(Program, LanguageComesFromLangElseTheConfiguration) {
  vars = clitest::isolated_env(tmp.path(), "zh-CN");
  // In POSIX, LC_ALL and LC_MESSAGES outrank LANG, so all three are set here and none is left to
  // what the environment held before.
  vars["LANG"] = "en_US.UTF-8";
  vars["LC_ALL"] = "";
  vars["LC_MESSAGES"] = "";
  // Without --lang the configured zh-CN wins over the English system language.
  EXPECT_EQ(run({"jump", "x"}).err, "错误: 无效的 UUID：x（应为十六进制，例如 DEADBEEF）\n");
  EXPECT_EQ(run({"--lang", "en", "jump", "x"}).err, "Error: Invalid UUID: x (hex expected, e.g. DEADBEEF)\n");
  // "EN" is not a language code: the system language (here English) decides.
  EXPECT_EQ(run({"--lang", "EN", "jump", "x"}).err, "Error: Invalid UUID: x (hex expected, e.g. DEADBEEF)\n");
  // Same arguments, same configuration, only LANG differs, and the answer turns Chinese. That
  // shows the fallback for an unknown code follows the system language, not the configuration.
  vars["LANG"] = "zh_CN.UTF-8";
  EXPECT_EQ(run({"--lang", "EN", "jump", "x"}).err, "错误: 无效的 UUID：x（应为十六进制，例如 DEADBEEF）\n");
}

TEST_F(Program, HelpComesInTheChosenLanguage) {
  const Outcome en = run({"settings", "--lang", "en", "--help"});
  EXPECT_EQ(en.status, 0);
  EXPECT_NE(en.out.find("Read, write and save device settings"), std::string::npos) << en.out;
  // In UTF-8 every byte of a Chinese character is 0x80 or above, so this proves that no
  // untranslated text is left. The parameter must be unsigned char: where plain char is signed
  // those bytes are negative and would pass.
  EXPECT_TRUE(std::ranges::all_of(en.out, [](unsigned char c) { return c < 0x80; })) << en.out;
  const Outcome zh = run({"--lang=zh-CN", "settings", "-h"});
  EXPECT_EQ(zh.status, 0);
  EXPECT_NE(zh.out.find("读取/写入/保存设备设置"), std::string::npos) << zh.out;
  EXPECT_NE(zh.out.find("打印帮助"), std::string::npos) << zh.out;
  // Position 0 means that standard error starts with this text, so usage errors come without the
  // "Error: " prefix. The upper limit after "to " is not compared.
  EXPECT_EQ(run({"--lang", "en", "--wait", "abc", "interfaces"}).err.find("--wait: abc is not a decimal number from 0 to "), 0u);
}

TEST_F(Program, FirmwareListCreatesTheFolderAndListsPackages) {
  // Neither "new" nor "fw" exists yet, so the command has to create the parent folder too.
  const auto dir = tmp.path() / "new" / "fw";
  const Outcome empty = run({"firmware", "list", "--firmware-dir", dir.string()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(empty.out, "Firmware directory: " + dir.string() + "\n  (no firmware files)\n");

  // The listing pads the product 0x12 to four digits, and the 300 bytes are the size of the
  // firmware inside the package, not of the zip file.
  clitest::write_file(dir / "a.zip", clitest::package("0x12", "1.2", std::string(300, 'x')));
  const Outcome one = run({"firmware", "list", "--firmware-dir", dir.string()});
  EXPECT_EQ(one.out, "Firmware directory: " + dir.string() + "\n  0x0012  v1.2  300 bytes  " + (dir / "a.zip").string() + "\n");
  const Outcome json = run({"--json", "firmware", "list", "--firmware-dir", dir.string()});
  const auto j = layout::check(clitest::lines(json.out).at(0), "FirmwareListOutput");
  EXPECT_EQ(j["firmwares"][0]["product"], "0x0012");
  EXPECT_EQ(j["firmwares"][0]["size"], 300);
  EXPECT_EQ(j["firmwares"][0]["path"], (dir / "a.zip").string());
}

// `--lang en firmware list` warned of a broken package in Chinese.
TEST_F(Program, FirmwareListWarnsOfABrokenPackageInTheChosenLanguage) {
  const auto dir = tmp.path() / "fw";
  clitest::write_file(dir / "broken.zip", "not a zip");
  clitest::write_file(dir / "a.zip", clitest::package("0x12", "1.2", "x"));
  // UTF-8 lead bytes 0xE3 to 0xE9 cover U+3000 to U+9FFF, the common Chinese characters and their
  // punctuation. Continuation bytes end at 0xBF, so they cannot match by accident.
  const auto cjk = [](const std::string& s) {
    return std::ranges::any_of(s, [](unsigned char c) { return c >= 0xE3 && c <= 0xE9; });
  };
  struct Case {
    const char* config;
    const char* lang;
    const char* warning;
    const char* other;  ///< the same warning in the other language
  };
  // Configuration and --lang disagree in both cases, so a warning written in the configured
  // language fails the test.
  for (const Case c : {Case{"zh-CN", "en", "[warning] Skipping invalid firmware file ", "跳过无效的固件文件"},
                       Case{"en", "zh-CN", "[警告] 跳过无效的固件文件 ", "warning"}}) {
    SCOPED_TRACE(c.lang);
    vars = clitest::isolated_env(tmp.path(), c.config);
    const Outcome r = run({"--lang", c.lang, "firmware", "list", "--firmware-dir", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(c.warning) + "\"" + (dir / "broken.zip").string() + "\": "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(c.other), std::string::npos) << r.err;
    if (std::string_view(c.lang) == "en") {
      EXPECT_FALSE(cjk(r.out + r.err)) << r.out << r.err;
    }
  }
}

// A package version "99999999999999999999.1.1-\u202E" was listed and printed as is, and a file name
// with an escape sequence went raw to the terminal: such versions are refused with their reason, and
// nothing printed holds a control or bidirectional character.
TEST_F(Program, FirmwareListRefusesVersionsOfNoNumberAndPrintsNoControlCharacters) {
  const auto dir = tmp.path() / "fw";
  clitest::write_file(dir / "wide.zip", clitest::package("0x12", "99999999999999999999.1.1", "x"));
  clitest::write_file(dir / "bidi.zip", clitest::package("0x13", "1.0-\u202Egnp.exe", "x"));
  // 65535 is the largest number a version part may hold, so 65536 is the first one refused.
  clitest::write_file(dir / "major.zip", clitest::package("0x14", "65536.0", "x"));
  // This package is valid and only its file name is awkward: it must still be listed, with the
  // escape byte shown as the four visible characters \x1b.
  clitest::write_file(dir / "red\x1b[31m.zip", clitest::package("0x15", "1.2", "x"));
  const Outcome r = run({"firmware", "list", "--firmware-dir", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto raw = [](const std::string& s) {
    return s.find('\x1b') != std::string::npos || s.find("\u202E") != std::string::npos;
  };
  EXPECT_FALSE(raw(r.out)) << r.out;
  EXPECT_FALSE(raw(r.err)) << r.err;
  EXPECT_NE(r.out.find("0x0015  v1.2  1 bytes  " + (dir / "red\\x1b[31m.zip").string()), std::string::npos) << r.out;
  // The refused packages are missing from the list and explained on standard error, yet the
  // command still ends with 0.
  for (const char* id : {"0x0012", "0x0013", "0x0014"}) EXPECT_EQ(r.out.find(id), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Refused version 99999999999999999999.1.1: 99999999999999999999 is past 65535"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Refused version 1.0-\\u202egnp.exe: it holds control or bidirectional characters"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Refused version 65536.0: 65536 is past 65535"), std::string::npos) << r.err;
}

// A local catalogue that was a 300,000-deep object with no "firmwares" ended "downloaded 0,
// skipped 0, failed 0" with exit 0; an entry's version past 64 bits was fetched.
TEST_F(Program, FirmwareFetchRefusesACatalogueWithoutItsListOrWithAVersionOfNoNumber) {
  const auto shelf = tmp.path() / "shelf";
  std::string deep;
  // Builds {"a":{"a":...1...}} with 300,000 levels, about 1.8 MB. The reader must give up at its
  // limit of 32 levels instead of following the nesting down.
  for (int i = 0; i < 300000; ++i) deep += R"({"a":)";
  deep += "1";
  deep += std::string(300000, '}');
  clitest::write_file(shelf / "deep.json", deep);
  clitest::write_file(shelf / "none.json", R"({"version":1,"other":[]})");
  clitest::write_file(shelf / "wide.json", R"({"version":1,"firmwares":[{"product":"0x12","version":"99999999999999999999.1.1-\u202E","url":"a.zip"}]})");
  const std::pair<const char*, const char*> cases[] = {
      {"deep.json", "the catalogue nests deeper than 32 levels"},
      {"none.json", "the catalogue has no \"firmwares\" list"},
      {"wide.json", "Refused version 99999999999999999999.1.1-\\u202e: it holds control or bidirectional characters"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const Outcome r = run({"firmware", "fetch", "--url", (shelf / name).string(), "--firmware-dir", (tmp.path() / "fw").string()});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("downloaded 0, skipped 0, failed 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("\u202E"), std::string::npos) << r.err;
  }
}

TEST_F(Program, FirmwareFetchTakesACatalogueAndPackagesFromThisMachine) {
  // The catalogue's folder has a blank in its name: a file:// address writes it as %20.
  const auto shelf = tmp.path() / "release shelf";
  // Replaces blanks only; every other character of the path goes into the address unchanged.
  const auto escaped = [](const std::filesystem::path& p) {
    std::string out;
    for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  };
  const std::string a = clitest::package("0x12", "1.3", std::string(64, 'a'));
  // Listed below without a sha256, unlike the first package, so it also shows that a catalogue
  // entry may leave the checksum out.
  const std::string b = clitest::package("0x34", "2.0", std::string(64, 'b'));
  clitest::write_file(shelf / "pkgs" / "a.zip", a);
  clitest::write_file(tmp.path() / "elsewhere" / "b.zip", b);
  // One package relative to the catalogue's folder, one at a file:// address.
  clitest::write_file(shelf / "m.json", R"({"version":1,"firmwares":[)"
                                        R"({"product":"0x12","version":"1.3","url":"pkgs/a.zip","sha256":")" +
                                            clitest::sha256_hex(a) + R"("},)"
                                            R"({"product":"0x34","version":"2.0","url":"file://)" +
                                            escaped(tmp.path() / "elsewhere" / "b.zip") + R"("}]})");
  const struct {
    const char* what;
    std::string url;
  } catalogues[] = {
      {"a path", (shelf / "m.json").string()},
      {"a file:// address", "file://" + escaped(shelf / "m.json")},
      {"a file://localhost address", "FILE://localhost" + escaped(shelf / "m.json")},
  };
  int n = 0;
  for (const auto& c : catalogues) {
    SCOPED_TRACE(c.what);
    // A new folder for each round (fw0, fw1, fw2): in a shared one the second round would find the
    // packages present and count them as skipped, not downloaded.
    const auto dir = tmp.path() / ("fw" + std::to_string(n++));
    const Outcome got = run({"firmware", "fetch", "--url", c.url, "--firmware-dir", dir.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "Downloaded firmware 0x0012 v1.3\nDownloaded firmware 0x0034 v2.0\n"
                       "Network firmware update done: downloaded 2, skipped 0, failed 0\n");
    // The stored name is made from the padded product and the version, not from the name in the
    // address, and the content must match byte for byte.
    EXPECT_EQ(clitest::read_file(dir / "0x0012_v1.3.zip"), a);
    EXPECT_EQ(clitest::read_file(dir / "0x0034_v2.0.zip"), b);
  }

  // Still refused: a plain-http package in a local catalogue, and a catalogue that is not there.
  clitest::write_file(shelf / "http.json", R"({"version":1,"firmwares":[)"
                                           R"({"product":"0x56","version":"1.0","url":"http://127.0.0.1:9/c.zip"}]})");
  const Outcome http = run({"firmware", "fetch", "--url", (shelf / "http.json").string(), "--firmware-dir",
                            (tmp.path() / "fw-http").string()});
  EXPECT_EQ(http.status, 1);
  EXPECT_NE(http.out.find("http://127.0.0.1:9/c.zip: Remote firmware is fetched over https only"), std::string::npos)
      << http.out;
  // Its warning was Chinese in the English session.
  EXPECT_NE(http.err.find("[remote] firmware entry failed http://127.0.0.1:9/c.zip: "), std::string::npos) << http.err;
  EXPECT_EQ(http.err.find("固件条目失败"), std::string::npos) << http.err;
  const Outcome missing = run({"firmware", "fetch", "--url", (shelf / "none.json").string(), "--firmware-dir",
                               (tmp.path() / "fw-none").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Reading the local file " + (shelf / "none.json").string() + " failed"), std::string::npos)
      << missing.err;
}

TEST_F(Program, FirmwareFetchReportsWhatTheManifestBrought) {
  // The server is given a pointer to ca, so ca is declared first and destroyed last.
  sim::TestCa ca;
  sim::HttpServer server(sim::HttpServer::Options{.tls = &ca});
  clitest::write_file(tmp.path() / "ca.pem", ca.ca_pem());
  // The server's certificate is issued by a CA made for this test, so the program is told where to
  // find that CA's certificate. It has to be set before the first run, which passes vars on.
  vars["CURL_CA_BUNDLE"] = (tmp.path() / "ca.pem").string();
  const std::string pkg = clitest::package("0x12", "1.3", std::string(64, 'y'));
  server.route("/fw.zip", sim::HttpResponse::ok(pkg));
  server.route("/m.json", sim::HttpResponse::ok(
                              R"({"version":1,"firmwares":[{"product":"0x12","version":"1.3","url":")" +
                              server.url("/fw.zip") + R"(","sha256":")" + clitest::sha256_hex(pkg) + R"("}]})"));
  // No route is set for /missing.zip, so the manifest itself loads but its only entry ends in a
  // 404.
  server.route("/bad.json", sim::HttpResponse::ok(
                                R"({"version":1,"firmwares":[{"product":"0x34","version":"1.0","url":")" +
                                server.url("/missing.zip") + R"(","sha256":")" + std::string(64, '0') + R"("}]})"));
  const auto dir = tmp.path() / "fw";
  const Outcome first = run({"firmware", "fetch", "--url", server.url("/m.json"), "--firmware-dir", dir.string()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Downloaded firmware 0x0012 v1.3\nNetwork firmware update done: downloaded 1, skipped 0, failed 0\n");
  EXPECT_NE(first.err.find(server.url("/m.json")), std::string::npos);

  // The blanks around the address must be trimmed, as the printed manifest_url shows. The folder
  // already holds version 1.3 from the first run, so the package counts as skipped.
  const Outcome again = run({"--json", "firmware", "fetch", "--url", " " + server.url("/m.json") + " ", "--firmware-dir", dir.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "{\"manifest_url\":\"" + server.url("/m.json") + "\",\"downloaded\":0,\"skipped\":1,\"failed\":[]}\n");
  layout::check(clitest::lines(again.out).at(0), "FirmwareFetchOutput");

  // Every entry failed: the summary still comes first, then the error.
  const Outcome bad = run({"--json", "firmware", "fetch", "--url", server.url("/bad.json"), "--firmware-dir", dir.string()});
  EXPECT_EQ(bad.status, 1);
  const auto out = clitest::lines(bad.out);
  // Stops the test unless there are exactly two lines, since out[0] and out[1] are read below.
  ASSERT_EQ(out.size(), 2u) << bad.out;
  const auto summary = layout::check(out[0], "FirmwareFetchOutput");
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_TRUE(summary["failed"][0].get<std::string>().starts_with(server.url("/missing.zip") + ": "));
  const auto err = layout::check(out[1], "ErrorOutput");
  EXPECT_EQ(err["error"], "Network firmware fetch failed: no entry succeeded (firmware dir " + dir.string() + ")");
  // The Chinese session's warning named the failure in English ("HTTP status 404").
  const Outcome zh = run({"--lang", "zh-CN", "firmware", "fetch", "--url", server.url("/bad.json"), "--firmware-dir", dir.string()});
  EXPECT_NE(zh.err.find("[remote] 固件条目失败 " + server.url("/missing.zip") + ": "), std::string::npos) << zh.err;
  EXPECT_NE(zh.err.find("HTTP 状态 404"), std::string::npos) << zh.err;
  EXPECT_EQ(zh.err.find("HTTP status"), std::string::npos) << zh.err;

  // Plain http is refused before anything is fetched; local packages in the folder stay usable.
  sim::HttpServer plain;
  // The route would answer if asked, so the empty request list below proves that the address was
  // refused before a connection was used.
  plain.route("/m.json", sim::HttpResponse::ok(R"({"version":1,"firmwares":[]})"));
  const Outcome http = run({"firmware", "fetch", "--url", plain.url("/m.json"), "--firmware-dir", dir.string()});
  EXPECT_EQ(http.status, 1);
  EXPECT_NE(http.err.find("Remote firmware is fetched over https only, address refused: " + plain.url("/m.json")), std::string::npos) << http.err;
  EXPECT_TRUE(plain.requests().empty());
  const Outcome local = run({"firmware", "list", "--firmware-dir", dir.string()});
  EXPECT_NE(local.out.find("0x0012"), std::string::npos) << local.out;

  // An address of blanks counts as none given, so the program turns to firmware_url, which this
  // environment does not configure.
  const Outcome blank = run({"firmware", "fetch", "--url", "   ", "--firmware-dir", dir.string()});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Error: firmware_url not configured; pass --url or set firmware_url in config.toml\n");
}

}  // namespace
