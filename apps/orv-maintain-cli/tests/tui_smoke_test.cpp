// The real program's terminal UI in a tmux pane, against bootloader devices on a virtual bus
// reached through the AF_CAN preload shim.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/bootloader_bus.hpp"
#include "sim/vcan_server.hpp"
#include "support/run.hpp"
#include "tui/terminal.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string preload_library() { return std::string(ORV_BINARY_DIR) + "/sim/libvcan-preload.so"; }

// One tmux server of our own (its socket in the test's folder), one 80x24 pane.
class Pane {
 public:
  Pane(const fs::path& dir, const fs::path& script) : socket_(dir / "tmux.sock") {
    const int rc = std::system(("tmux -S " + shell_quote(socket_) + " -f /dev/null new-session -d -s tui -x 80 -y 24 " +
                                shell_quote("sh " + shell_quote(script)))
                                   .c_str());
    started_ = rc == 0;
  }
  ~Pane() { std::system(("tmux -S " + shell_quote(socket_) + " kill-server 2>/dev/null").c_str()); }
  bool started() const { return started_; }

  std::string screen() const { return output_of("tmux -S " + shell_quote(socket_) + " capture-pane -p -t tui"); }
  void keys(const std::string& keys) const {
    std::system(("tmux -S " + shell_quote(socket_) + " send-keys -t tui " + keys).c_str());
  }
  pid_t shell_pid() const {
    return std::atoi(output_of("tmux -S " + shell_quote(socket_) + " display -p -t tui '#{pane_pid}'").c_str());
  }
  /// Waits until the screen shows all of `texts`; returns the last screen seen.
  std::string wait_for(std::initializer_list<std::string_view> texts, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string s;
    for (;;) {
      s = screen();
      bool all = true;
      for (auto t : texts) all = all && s.find(t) != std::string::npos;
      const bool ended = s.find("PANE-SHELL-AGAIN") != std::string::npos;  // the program is gone
      if (all || ended || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  fs::path socket_;
  bool started_ = false;
};

bool wait_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p) || fs::file_size(p) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

pid_t child_of(pid_t parent) {
  const std::string children =
      clitest::read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  return std::atoi(children.c_str());
}

enum class Way { Q, CtrlC, Term };

class TuiSmoke : public ::testing::TestWithParam<Way> {};

}  // namespace

TEST_P(TuiSmoke, ShowsTheDevicesAndRestoresTheTerminalOnTheWayOut) {
  ASSERT_TRUE(fs::exists(clitest::binary())) << clitest::binary();
  ASSERT_TRUE(fs::exists(preload_library())) << "build the vcan-preload target: " << preload_library();
  ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is needed";

  clitest::TempDir dir;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices devices(bus);
  devices.add({.uuid = 0x2A, .product_id = 0x0102, .settings = {7, 500, 0}, .reset_period = std::chrono::milliseconds(100)});
  devices.add({.uuid = 0x1234ABCD, .product_id = 0x0103, .reset_period = std::chrono::milliseconds(100)});
  auto server = sim::vcan::BusServer::start(dir.path() / "vcan.sock", {{"vcan0", bus}});
  ASSERT_TRUE(server) << server.error();

  // The pane's shell records the terminal modes before and after the program and its status.
  std::string vars;
  for (const auto& [k, v] : clitest::isolated_env(dir.path()))
    vars += k + "=" + shell_quote(v) + " ";
  vars += "ORV_VCAN_SOCKET=" + shell_quote((dir.path() / "vcan.sock").string()) + " ";
  vars += "LD_PRELOAD=" + shell_quote(preload_library()) + " ORV_LOG=debug ";
  const auto d = [&](const char* name) { return shell_quote((dir.path() / name).string()); };
  clitest::write_file(dir.path() / "pane.sh",
                      "stty -g > " + d("before") + "\n" +
                      "env " + vars + shell_quote(clitest::binary()) + " --interface vcan0 --firmware-dir " + d("fw") + "\n" +
                      "echo $? > " + d("status.tmp") + "\n" +
                      "stty -g > " + d("after") + "\n" +
                      "mv " + d("status.tmp") + " " + d("status") + "\n" +
                      "echo PANE-SHELL-AGAIN\n"
                      "sleep 60\n");
  clitest::write_file(dir.path() / "fw" / "broken.zip", "not a zip");
  Pane pane(dir.path(), dir.path() / "pane.sh");
  ASSERT_TRUE(pane.started());

  std::string screen = pane.wait_for({"Devices (0)", "No CAN device connected", "Network firmware update failed"}, 10s);
  ASSERT_NE(screen.find("[i] CAN: vcan0"), std::string::npos) << screen;
  // A warning of the library (a broken package, found again by r) lands in the log panel.
  pane.keys("r");
  screen = pane.wait_for({"│[warning] 跳过无效的固件文件"}, 10s);
  EXPECT_NE(screen.find("│[warning] 跳过无效的固件文件"), std::string::npos) << screen;
  pane.keys("c");
  screen = pane.wait_for({"Devices (2)", "0x0000002A", "0x1234ABCD", "Connected to vcan0"}, 20s);
  ASSERT_NE(screen.find("Devices (2)"), std::string::npos) << screen;
  // The rows in UUID order, the first one selected, its settings read from the device.
  const auto first = screen.find("│▸ 0x0000002A");
  const auto second = screen.find("│  0x1234ABCD");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_LT(first, second);
  screen = pane.wait_for({"0x0102   7       500K    CiA402"}, 10s);
  EXPECT_NE(screen.find("0x0102   7       500K    CiA402"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[debug]"), std::string::npos) << "records below warning are not shown";
  EXPECT_EQ(screen.find("[info]"), std::string::npos) << screen;

  if (GetParam() == Way::Q) {
    // Keys as the terminal sends them: arrows, Enter, Esc, Tab, Backspace.
    pane.keys("Down");
    screen = pane.wait_for({"│▸ 0x1234ABCD"}, 5s);
    EXPECT_NE(screen.find("│▸ 0x1234ABCD"), std::string::npos) << screen;
    pane.keys("Enter");
    screen = pane.wait_for({"Edit device 0x1234ABCD"}, 5s);
    ASSERT_NE(screen.find("Edit device 0x1234ABCD"), std::string::npos) << screen;
    pane.keys("Enter");
    pane.keys("BSpace");
    pane.keys("9");
    screen = pane.wait_for({"▸ CAN ID: [9█]"}, 5s);
    EXPECT_NE(screen.find("▸ CAN ID: [9█]"), std::string::npos) << screen;
    pane.keys("Escape");
    std::this_thread::sleep_for(100ms);  // a lone Esc, not Alt with the next key
    pane.keys("Escape");
    screen = pane.wait_for({"Devices (2)"}, 5s);
    std::this_thread::sleep_for(300ms);
    screen = pane.screen();
    EXPECT_EQ(screen.find("Edit device"), std::string::npos) << screen;
    pane.keys("Tab");
    pane.keys("b");
    screen = pane.wait_for({"[b] Baudrate: 100 kbps"}, 5s);
    EXPECT_NE(screen.find("[b] Baudrate: 100 kbps"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Select CAN interface"), std::string::npos) << "Tab is no key of the UI:\n" << screen;
  }

  int expected_status = 0;
  switch (GetParam()) {
    case Way::Q: pane.keys("q"); break;
    case Way::CtrlC: pane.keys("C-c"); break;
    case Way::Term: {
      const pid_t program = child_of(pane.shell_pid());
      ASSERT_GT(program, 0);
      ASSERT_EQ(::kill(program, SIGTERM), 0);
      expected_status = 128 + SIGTERM;
      break;
    }
  }
  ASSERT_TRUE(wait_file(dir.path() / "status", 10s)) << pane.screen();
  EXPECT_EQ(std::atoi(clitest::read_file(dir.path() / "status").c_str()), expected_status);
  EXPECT_EQ(clitest::read_file(dir.path() / "after"), clitest::read_file(dir.path() / "before"))
      << "terminal modes restored";
  screen = pane.wait_for({"PANE-SHELL-AGAIN"}, 5s);
  EXPECT_NE(screen.find("PANE-SHELL-AGAIN"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ORV Maintain"), std::string::npos) << "the alternate screen is left:\n" << screen;
  EXPECT_EQ(screen.find("Devices"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("跳过无效的固件文件"), std::string::npos) << "records never reach the terminal:\n" << screen;
}

INSTANTIATE_TEST_SUITE_P(Ways, TuiSmoke, ::testing::Values(Way::Q, Way::CtrlC, Way::Term), [](const auto& info) {
  switch (info.param) {
    case Way::Q: return std::string("Q");
    case Way::CtrlC: return std::string("CtrlC");
    case Way::Term: return std::string("Sigterm");
  }
  return std::string();
});

TEST(TuiSetup, WithoutATerminalTheUiDoesNotStart) {
  clitest::TempDir dir;
  const auto r = clitest::run({"--firmware-dir", (dir.path() / "fw").string()}, clitest::isolated_env(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Terminal setup failed: Inappropriate ioctl for device\n");
  EXPECT_EQ(r.out, "") << "nothing is drawn";
}

namespace {
extern "C" void test_handler(int) {}
}  // namespace

TEST(TuiSetup, LeavingPutsBackTheSignalHandlersItFound) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int in = ::dup(STDIN_FILENO), out = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ::setenv("TERM", "xterm", 1);
  struct sigaction mine {}, old_term {}, old_int {};
  mine.sa_handler = test_handler;
  sigemptyset(&mine.sa_mask);
  ::sigaction(SIGTERM, &mine, &old_term);
  ::sigaction(SIGINT, &mine, &old_int);
  bool opened = false;
  {
    auto term = orv_maintain_cli::tui::Terminal::open();
    opened = term.has_value();
    if (term) term->restore();
  }
  std::fflush(stdout);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  for (int fd : {in, out, slave, master}) ::close(fd);
  struct sigaction now_term {}, now_int {};
  ::sigaction(SIGTERM, &old_term, &now_term);
  ::sigaction(SIGINT, &old_int, &now_int);
  ASSERT_TRUE(opened);
  EXPECT_EQ(now_term.sa_handler, &test_handler);  // a crash reporter's handler survives the UI
  EXPECT_EQ(now_int.sa_handler, &test_handler);
}
