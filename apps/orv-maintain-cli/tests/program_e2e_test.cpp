// The real orv-maintain-cli against simulated bootloader devices: its AF_CAN sockets are served by
// a virtual bus in this process through the preload shim.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sim/bootloader_bus.hpp"
#include "sim/vcan.hpp"
#include "sim/vcan_server.hpp"
#include "support/layout.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using clitest::Outcome;

class ProgramOnBus : public testing::Test {
 protected:
  void SetUp() override {
    vars = clitest::isolated_env(tmp.path());
    auto s = sim::vcan::BusServer::start(tmp.path() / "vcan.sock", {{"vcan0", bus}});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    vars["LD_PRELOAD"] = ORV_VCAN_PRELOAD;
    vars["ORV_VCAN_SOCKET"] = (tmp.path() / "vcan.sock").string();
    fw = tmp.path() / "fw";
  }
  std::size_t add_device(std::uint32_t uuid, std::uint16_t product) {
    return boot.add({.uuid = uuid, .product_id = product, .settings = {7, 500, 0}, .reset_period = 100ms});
  }
  Outcome run(std::vector<std::string> args, std::chrono::seconds limit = 60s,
              const std::function<bool(const std::string&)>& interrupt_when = {}, int stop_signal = SIGINT,
              const std::optional<std::filesystem::path>& out_file = std::nullopt) {
    std::vector<std::string> all{"--interface", "vcan0", "--firmware-dir", fw.string(), "--wait", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return clitest::run(all, vars, limit, interrupt_when, stop_signal, out_file);
  }
  // Frames on the bus that did not come from a simulated device.
  std::size_t frames_from_program() const {
    std::size_t n = 0;
    for (const auto& r : bus.records()) n += r.sender.rfind("boot-", 0) != 0;
    return n;
  }
  // Requests of one function code the program sent.
  std::size_t requests_sent(std::uint32_t code) const {
    std::size_t n = 0;
    for (const auto& r : bus.records())
      n += r.sender.rfind("boot-", 0) != 0 && (r.frame.id().value() & 0x780) == code;
    return n;
  }
  // A check for run()'s output hook that stops the bus server (the interface goes away) once `when`
  // holds, and `delay` later; `pulled` says when it went.
  std::function<bool(const std::string&)> pull_bus_when(std::function<bool(const std::string&)> when,
                                                        std::chrono::milliseconds delay = 0ms) {
    return [this, when = std::move(when), delay, seen = std::optional<std::chrono::steady_clock::time_point>()](
               const std::string& out) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (!seen && when(out)) seen = now;
      if (seen && !pulled && now - *seen >= delay) {
        server.reset();
        pulled = now;
      }
      return false;
    };
  }
  void restart_bus() {
    pulled.reset();
    if (server) return;
    auto s = sim::vcan::BusServer::start(tmp.path() / "vcan.sock", {{"vcan0", bus}});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  // Well within what a loaded machine needs, far below any window the commands waited out.
  void expect_prompt_end(const Outcome& r) {
    ASSERT_TRUE(pulled) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - *pulled, 20s) << r.out << r.err;
  }
  std::optional<std::chrono::steady_clock::time_point> pulled;
  /// Runs the program with its standard output on a terminal (a pseudo-terminal of ours); returns
  /// what the terminal received and the exit status.
  Outcome run_on_terminal(std::vector<std::string> args) {
    std::vector<std::string> all{clitest::binary(), "--interface", "vcan0", "--firmware-dir", fw.string(), "--wait", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      if (!vars.contains(v.substr(0, v.find('=')))) env_strings.push_back(v);
    }
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome r;
    if (pid < 0) return r;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  clitest::TempDir tmp;
  std::map<std::string, std::string> vars;
  std::filesystem::path fw;
  sim::vcan::VirtualBus bus;
  std::unique_ptr<sim::vcan::BusServer> server;
  sim::bootloader::BusDevices boot{bus};
};

TEST_F(ProgramOnBus, ScanListsDevicesInTextAndJson) {
  add_device(0x2A, 0x12);
  add_device(0x05, 0x12);
  const Outcome text = run({"scan"});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto lines = clitest::lines(text.out);
  ASSERT_EQ(lines.size(), 5u) << text.out;
  EXPECT_EQ(lines[1], "UUID         Node   Version Product  CAN ID  Baud     Protocol Status");
  EXPECT_TRUE(lines[2].starts_with("0x00000005")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("0x0000002A")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("7       500K     CiA402   Online")) << lines[3];

  const Outcome json = run({"scan", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.back(), '\n');
  const auto j = layout::check(json.out.substr(0, json.out.size() - 1), "ScanOutput");
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][1]["uuid"], "0x0000002A");
  EXPECT_EQ(j["devices"][1]["can_baudrate"], 500);
}

// Under the AF_CAN shim udev knows no CAN interface, and `interfaces` said "No CAN interface
// found" beside a bus it could use.
TEST_F(ProgramOnBus, InterfacesListsTheSimulatedBus) {
  const Outcome listed = run({"interfaces"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("vcan0"), std::string::npos) << listed.out;
}

TEST_F(ProgramOnBus, MonitorStreamsNdjsonUntilInterrupted) {
  add_device(0x2A, 0x12);
  const Outcome r = run({"monitor", "--json"}, 7s);  // discovery takes its 4 s window first
  const auto lines = clitest::lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  bool added = false;
  for (const auto& l : lines) {
    const auto j = layout::check(l, "NdEvent");
    added |= j["event"] == "device_added" && j["uuid"] == "0x0000002A";
  }
  EXPECT_TRUE(added) << r.out;
}

TEST_F(ProgramOnBus, JumpStartsTheDevicesApplication) {
  const auto dev = add_device(0x2A, 0x12);
  const Outcome r = run({"jump", "2A"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Device 0x0000002A jumped to app\n");
  EXPECT_TRUE(boot.with(dev, [](auto& d) { return d.in_application(); }));
}

TEST_F(ProgramOnBus, UpdateOneDeviceWithNdjsonProgressAndAFailingOne) {
  const auto ok = add_device(0x2A, 0x12);
  const auto bad = add_device(0x3B, 0x12);
  boot.with(bad, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kUpgradeFinish; });
  const std::string image(3000, '\x5A');
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", image));

  const Outcome r = run({"--json", "update", "0x2a"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto lines = clitest::lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) layout::check(lines[i], "NdEvent");
  EXPECT_NE(r.out.find("\"event\":\"progress\""), std::string::npos);
  EXPECT_EQ(lines.back(), "{\"ok\":true,\"updated\":1,\"failed\":0}");
  const auto flash = boot.with(ok, [](auto& d) { return d.flash(); });
  EXPECT_EQ(std::string(flash.begin(), flash.end()), image);

  const Outcome failed = run({"update", "3B"});
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.out.find("Update failed for 0x0000003B: "), std::string::npos) << failed.out;
  EXPECT_EQ(failed.err.substr(failed.err.rfind("Error: ")), "Error: Update failed: 0x0000003B\n");
}

TEST_F(ProgramOnBus, CtrlCOrSigtermDuringAnUpdateNamesTheDeviceItCutOff) {
  add_device(0x2A, 0x12);
  add_device(0x2B, 0x12);
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", std::string(30000, '\x33')));
  // Slow acknowledgements: the upgrade is still writing when the signal comes.
  bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  // SIGTERM (from `timeout` or a service manager) with the output going to a file: the progress
  // line must reach the file while the update runs, or the signal never comes.
  struct Case {
    const char* uuid;
    int signal;
    int status;
    bool to_file;
  };
  add_device(0x2C, 0x12);
  // SIGHUP: the terminal or the ssh session went; it used to end the update without a word.
  for (const Case c : {Case{"2A", SIGINT, 130, false}, Case{"2B", SIGTERM, 143, true}, Case{"2C", SIGHUP, 129, true}}) {
    SCOPED_TRACE(c.signal);
    const std::string u = std::string("0x000000") + c.uuid;
    auto writing = [&](const std::string& out) { return out.find(u + " [Writing]") != std::string::npos; };
    const auto file = c.to_file ? std::optional(tmp.path() / "out.txt") : std::nullopt;
    const Outcome r = run({"update", c.uuid}, 60s, writing, c.signal, file);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find("\nUpdate of " + u + " interrupted before it finished: its firmware is incomplete, update it "
                         "again\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.ends_with("Error: Update failed: " + u + "\n")) << r.err;
  }
}

// The interface gone mid-write (adapter pulled, simulator stopped): the update waited its full
// 600 s, then ended with "updated":0,"failed":0 and a time-out, naming no device.
TEST_F(ProgramOnBus, AnInterfaceThatGoesMidWriteEndsTheUpdateAtOnceWithTheDeviceFailed) {
  add_device(0x2A, 0x12);
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", std::string(30000, '\x33')));
  // Slow acknowledgements: the write is under way when the interface goes.
  bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  struct Case {
    bool json;
    const char* writing;  ///< the progress output that shows the write under way
  };
  for (const Case c : {Case{false, "0x0000002A [Writing]"}, Case{true, "\"state\":\"writing\""}}) {
    SCOPED_TRACE(c.json);
    if (!server) {
      auto s = sim::vcan::BusServer::start(tmp.path() / "vcan.sock", {{"vcan0", bus}});
      ASSERT_TRUE(s) << s.error();
      server = std::move(*s);
    }
    std::optional<std::chrono::steady_clock::time_point> pulled;
    auto pull = [&](const std::string& out) {
      if (!pulled && out.find(c.writing) != std::string::npos) {
        server.reset();
        pulled = std::chrono::steady_clock::now();
      }
      return false;
    };
    std::vector<std::string> args{"update", "2A"};
    if (c.json) args.insert(args.begin(), "--json");
    const Outcome r = run(args, 60s, pull);
    ASSERT_TRUE(pulled) << r.out << r.err;
    // Generous for a loaded machine, far below the 600 s the update waited.
    EXPECT_LT(std::chrono::steady_clock::now() - *pulled, 20s);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const auto lines = clitest::lines(r.out);
    if (c.json) {
      ASSERT_GE(lines.size(), 3u) << r.out;
      // The cut write's event. The log event of the lost bus comes from another thread: on a loaded
      // machine it came after it.
      const auto done_line = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.find("\"event\":\"update_done\"") != std::string::npos;
      });
      ASSERT_NE(done_line, lines.rend()) << r.out;
      const auto done = layout::check(*done_line, "NdEvent");
      EXPECT_EQ(done["event"], "update_done");
      EXPECT_EQ(done["uuid"], "0x0000002A");
      EXPECT_EQ(done["ok"], false);
      EXPECT_TRUE(done["error"].get<std::string>().starts_with("CAN bus connection lost: ")) << done;
      EXPECT_EQ(lines[lines.size() - 2], "{\"ok\":false,\"updated\":0,\"failed\":1}");
      EXPECT_EQ(lines.back(), "{\"error\":\"Update failed: 0x0000002A\"}");
    } else {
      EXPECT_NE(r.out.find("\nUpdate failed for 0x0000002A: CAN bus connection lost: "), std::string::npos) << r.out;
      EXPECT_TRUE(r.err.ends_with("Error: Update failed: 0x0000002A\n")) << r.err;
    }
  }
}

// A firmware result is the device's: the progress said "completed" before the device had
// acknowledged the jump into its new application, and stayed so while no answer came.
TEST_F(ProgramOnBus, AnUpdateIsCompletedOnlyOnceTheDeviceAcknowledgedTheJump) {
  const auto dev = add_device(0x2A, 0x12);
  boot.with(dev, [](auto& d) { d.faults().no_reply_code = sim::bootloader::code::kJumpToApp; });
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", std::string(3000, '\x5A')));
  const Outcome r = run({"--json", "update", "2A"});
  EXPECT_EQ(r.status, 3) << r.err << r.out;
  bool upgrading = false;
  for (const auto& l : clitest::lines(r.out)) {
    const auto j = nlohmann::json::parse(l);
    if (j.value("event", "") != "progress") continue;
    EXPECT_NE(j["state"], "completed") << l;
    upgrading |= j["state"] == "upgrading";
  }
  EXPECT_TRUE(upgrading) << "the wait for the jump's answer was seen:\n" << r.out;
  EXPECT_NE(r.out.find("{\"event\":\"update_done\",\"uuid\":\"0x0000002A\",\"ok\":false"), std::string::npos) << r.out;
}

TEST_F(ProgramOnBus, SettingsReachTheDeviceAndBadValuesSendNothing) {
  const auto dev = add_device(0x2A, 0x12);
  const Outcome get = run({"settings", "get", "2A"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "Device 0x0000002A: CAN ID=7  Baudrate=500 kbps  Protocol=0\n");

  bus.clear_records();
  const Outcome invalid = run({"settings", "set", "2A", "--can-id", "128"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "Error: Invalid CAN ID (1-127)\n");
  EXPECT_EQ(frames_from_program(), 0u);

  // A global --baudrate is the host's bit rate: it never becomes a device setting.
  const Outcome set = run({"--baudrate", "1000", "settings", "set", "2A", "--can-id", "12"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Settings written for device 0x0000002A: can_id\n");
  EXPECT_EQ(boot.with(dev, [](auto& d) { return d.working_settings(); }), (std::array<std::uint32_t, 3>{12, 500, 0}));

  const Outcome save = run({"--json", "settings", "save", "2A"});
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "{\"uuid\":\"0x0000002A\",\"ok\":true}\n");
  EXPECT_EQ(boot.with(dev, [](auto& d) { return d.saved_settings(); }), (std::array<std::uint32_t, 3>{12, 500, 0}));

  boot.with(dev, [](auto& d) { d.faults().nack_code = sim::bootloader::code::kSaveSettings; });
  const Outcome failed = run({"settings", "save", "2A"});
  EXPECT_EQ(failed.status, 4);
  EXPECT_TRUE(failed.err.ends_with("\n")) << failed.err;
  EXPECT_NE(failed.err.find("Error: Save settings failed for 0x0000002A: "), std::string::npos) << failed.err;
}

// The bus lost while `update all` collected the devices: the program waited 602 s, then said
// "updated":0,"failed":0 with a time-out and no device named; lost before any device answered, it
// said {"ok":true,...} and exited 0.
TEST_F(ProgramOnBus, ABusLostWhileUpdateAllCollectsNamesEachDeviceSeenOrSaysNoneWasFound) {
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", std::string(3000, '\x33')));
  const auto asked_both = [&](const std::string&) { return requests_sent(sim::bootloader::code::kReadSettings) >= 2; };
  add_device(0x2A, 0x12);
  add_device(0x2B, 0x12);
  const Outcome r = run({"update", "all"}, 60s, pull_bus_when(asked_both, 300ms));
  expect_prompt_end(r);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  for (const char* u : {"0x0000002A", "0x0000002B"})
    EXPECT_NE(r.out.find(std::string("Update failed for ") + u + ": CAN bus connection lost: "), std::string::npos)
        << r.out;
  EXPECT_TRUE(r.err.ends_with("Error: Update failed: 0x0000002A,0x0000002B\n")) << r.err;

  restart_bus();
  const Outcome json = run({"--json", "update", "all"}, 60s, pull_bus_when(asked_both, 300ms));
  expect_prompt_end(json);
  EXPECT_EQ(json.status, 3) << json.out << json.err;
  const auto lines = clitest::lines(json.out);
  ASSERT_GE(lines.size(), 2u) << json.out;
  for (const auto& l : lines) layout::check(l, l.starts_with("{\"event\"") ? "NdEvent" : l.starts_with("{\"ok\"") ? "UpdateSummary" : "ErrorOutput");
  EXPECT_EQ(lines[lines.size() - 2], "{\"ok\":false,\"updated\":0,\"failed\":2}");
}

TEST_F(ProgramOnBus, ABusLostBeforeAnyDeviceAnsweredFailsTheUpdateSayingSo) {
  // The bus is gone once the program has opened it; nothing answers it meanwhile.
  const auto opened = [](const std::string& out) { return out.find("Opening CAN interface vcan0") != std::string::npos; };
  const Outcome r = run({"--json", "update", "all"}, 60s, pull_bus_when(opened, 300ms));
  expect_prompt_end(r);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const auto lines = clitest::lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  const auto summary = layout::check(lines[lines.size() - 2], "UpdateSummary");
  EXPECT_EQ(summary["ok"], false);
  EXPECT_TRUE(summary["error"].get<std::string>().starts_with(
      "The CAN bus was lost before any device was found: CAN bus connection lost: "))
      << summary;
}

// After a lost bus nothing is reported as seen or done: scan listed the drives as present and
// exited 0, monitor printed nothing more and never ended, settings set and jump waited out their
// windows and ended with a time-out's text.
TEST_F(ProgramOnBus, EveryDeviceCommandEndsOnALostBusAndSaysSo) {
  const auto dev = add_device(0x2A, 0x12);
  const auto seen = [&](const std::string&) { return requests_sent(sim::bootloader::code::kReadSettings) >= 1; };
  {
    SCOPED_TRACE("scan");
    const Outcome r = run({"scan"}, 60s, pull_bus_when(seen, 300ms));
    expect_prompt_end(r);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("0x0000002A"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with("\n") && r.err.find("Error: CAN bus connection lost: ") != std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("monitor");
    restart_bus();
    const Outcome r = run({"--json", "monitor"}, 60s,
                          pull_bus_when([](const std::string& out) { return out.find("device_added") != std::string::npos; }));
    expect_prompt_end(r);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = clitest::lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    layout::check(lines[lines.size() - 2], "NdEvent");
    EXPECT_EQ(lines[lines.size() - 2], R"({"event":"device_removed","uuid":"0x0000002A","message":"offline"})");
    EXPECT_TRUE(layout::check(lines.back(), "ErrorOutput")["error"].get<std::string>().starts_with(
        "CAN bus connection lost: "))
        << r.out;
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint32_t unanswered;  ///< the request the device leaves open while the bus goes
    int status;
  };
  for (const Case& c : {Case{"settings set", {"settings", "set", "2A", "--can-id", "9"}, sim::bootloader::code::kWriteSettings, 4},
                        Case{"jump", {"jump", "2A"}, sim::bootloader::code::kJumpToApp, 1}}) {
    SCOPED_TRACE(c.what);
    restart_bus();
    boot.with(dev, [&](auto& d) { d.faults().no_reply_code = c.unanswered; });
    const auto asked = [&, code = c.unanswered](const std::string&) { return requests_sent(code) >= 1; };
    bus.clear_records();
    const Outcome r = run(c.args, 60s, pull_bus_when(asked, 100ms));
    expect_prompt_end(r);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const auto error_line = r.err.substr(r.err.rfind("Error: "));
    EXPECT_NE(error_line.find("CAN bus connection lost: "), std::string::npos) << r.err;
  }
}

// On a terminal a write printed a line for every progress report, 20 a second ("[?] 0.0%" 47
// times for a 300 kB image): one line is redrawn instead. A pipe keeps a line per report.
TEST_F(ProgramOnBus, AnUpdateOnATerminalRedrawsOneProgressLine) {
  const auto dev = add_device(0x2A, 0x12);
  const std::string image(20000, '\x5A');
  clitest::write_file(fw / "p.zip", clitest::package("0x12", "1.9", image));
  bus.add_fault(sim::vcan::Fault::delay_by(1ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  const Outcome r = run_on_terminal({"update", "2A"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::size_t progress_lines = 0, redraws = 0;
  for (const auto& line : clitest::lines(r.out)) {
    if (line.find("0x0000002A Writing ") == std::string::npos) continue;
    ++progress_lines;
    redraws += static_cast<std::size_t>(std::count(line.begin(), line.end(), '\r'));
  }
  EXPECT_EQ(progress_lines, 1u) << r.out;
  EXPECT_GE(redraws, 3u) << "the line moved:\n" << r.out;
  EXPECT_NE(r.out.find("100.0%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUpdate succeeded for 0x0000002A"), std::string::npos) << "the result on a line of its own:\n" << r.out;
  EXPECT_EQ(r.out.find("[Writing]"), std::string::npos) << r.out;
  const auto flash = boot.with(dev, [](auto& d) { return d.flash(); });
  EXPECT_EQ(std::string(flash.begin(), flash.end()), image);
}

// With no catalogue configured every device command fetched the built-in default address and
// printed a network failure each time.
TEST_F(ProgramOnBus, WithNoCatalogueConfiguredACommandAsksNoNetwork) {
  add_device(0x2A, 0x12);
  const auto config = tmp.path() / "config" / "brisalt" / "brisalt-studio" / "config.toml";
  clitest::write_file(config, "locale = \"en\"\n");
  const Outcome quiet = run({"scan"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_NE(quiet.out.find("0x0000002A"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.err.find("Fetching firmware from the network"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("Network firmware update failed"), std::string::npos) << quiet.err;

  // A configured one is still fetched.
  clitest::write_file(config, "locale = \"en\"\nfirmware_url = \"http://127.0.0.1:9/manifest.json\"\n");
  const Outcome asked = run({"scan"});
  EXPECT_NE(asked.err.find("Fetching firmware from the network"), std::string::npos) << asked.err;
}

// The lock keyed on the interface's name alone: two users' private simulated buses, each a "vcan0"
// behind its own server socket, refused each other.
TEST_F(ProgramOnBus, PrivateSimulatedBusesOfOneNameDoNotRefuseEachOther) {
  add_device(0x2A, 0x12);
  sim::vcan::VirtualBus other_bus;
  sim::bootloader::BusDevices other{other_bus};
  other.add({.uuid = 0x3B, .product_id = 0x12, .settings = {7, 500, 0}, .reset_period = 100ms});
  auto other_server = sim::vcan::BusServer::start(tmp.path() / "vcan2.sock", {{"vcan0", other_bus}});
  ASSERT_TRUE(other_server) << other_server.error();

  std::atomic<bool> monitoring{false}, stop{false};
  Outcome first;
  std::thread holder([&] {
    first = run({"monitor"}, 60s, [&](const std::string& out) {
      if (out.find("Monitoring (Ctrl-C to quit)") != std::string::npos) monitoring = true;
      return stop.load();
    });
  });
  for (int i = 0; i < 400 && !monitoring; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(monitoring) << "the first session holds its vcan0";

  auto other_vars = vars;
  other_vars["ORV_VCAN_SOCKET"] = (tmp.path() / "vcan2.sock").string();
  std::swap(vars, other_vars);
  const Outcome second = run({"scan"});
  std::swap(vars, other_vars);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("0x0000003B"), std::string::npos) << second.out << second.err;

  // The same server, its path written another way, is the same interface.
  auto same_vars = vars;
  same_vars["ORV_VCAN_SOCKET"] = (tmp.path() / "." / "vcan.sock").string();
  std::swap(vars, same_vars);
  const Outcome same = run({"scan"});
  std::swap(vars, same_vars);
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("CAN interface vcan0 is in use by another orv-maintain-cli session"), std::string::npos)
      << same.err;
  stop = true;
  holder.join();
}

}  // namespace
