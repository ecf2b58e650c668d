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

// Wraps `s` in single quotes for sh. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'. An empty string gives '', which still counts as one
// argument.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `command` in a shell and returns its standard output. The exit status is dropped and a
// failed popen gives "", so a failing tmux command looks to callers like an empty screen.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Appends exactly `n` bytes, since the buffer has no terminating zero; the loop ends when
    // fread returns 0 at the end of the pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string preload_library() { return std::string(ORV_BINARY_DIR) + "/sim/libvcan-preload.so"; }

// One tmux server of our own (its socket in the test's folder), one pane 24 rows high.
class Pane {
 public:
  // The script's path passes through two shells, the one of std::system and the one tmux starts,
  // so it is quoted once for each. `-f /dev/null` keeps the user's tmux configuration out of the
  // test. A zero status says that tmux made the session, not that the program in it came up.
  Pane(const fs::path& dir, const fs::path& script, int width = 80) : socket_(dir / "tmux.sock") {
    const int rc = std::system(("tmux -S " + shell_quote(socket_) + " -f /dev/null new-session -d -s tui -x " +
                                std::to_string(width) + " -y 24 " +
                                shell_quote("sh " + shell_quote(script)))
                                   .c_str());
    started_ = rc == 0;
  }
  // Killing the server also ends whatever runs in the pane, so a test that leaves early through an
  // ASSERT keeps no program behind. The tests declare the pane after the folder, so this runs
  // while the socket still exists.
  ~Pane() { std::system(("tmux -S " + shell_quote(socket_) + " kill-server 2>/dev/null").c_str()); }
  bool started() const { return started_; }

  std::string screen() const { return output_of("tmux -S " + shell_quote(socket_) + " capture-pane -p -t tui"); }
  // `keys` goes to the shell unquoted, as tmux key names or plain characters ("C-c", "Escape",
  // "q"). Text with shell characters would need quoting by the caller.
  void keys(const std::string& keys) const {
    std::system(("tmux -S " + shell_quote(socket_) + " send-keys -t tui " + keys).c_str());
  }
  // The process of the `sh` that runs pane.sh, not of the program, which is its child. Empty
  // output from tmux gives 0.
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
      // Once the program has exited the texts can no longer appear, so the wait ends here instead
      // of running to its limit.
      const bool ended = s.find("PANE-SHELL-AGAIN") != std::string::npos;  // the program is gone
      // A time-out returns the same way as success, so callers search the returned screen again
      // for what they need. The screen is captured before the clock is read, so even a limit of 0
      // gives one capture.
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
  // A file exists before its content is written, so an empty one counts as not there yet. The
  // order matters: file_size is asked only once the file exists.
  while (!fs::exists(p) || fs::file_size(p) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The kernel lists the children's process IDs separated by spaces, and atoi stops at the first
// space, so this is the first child, or 0 when there is none. The pane's script runs one command
// at a time, and `env` replaces itself with the program, so that child is the program.
pid_t child_of(pid_t parent) {
  const std::string children =
      clitest::read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  return std::atoi(children.c_str());
}

/// Text of the CJK blocks (U+2E80 on): a Chinese text in an English screen.
bool has_cjk(const std::string& text) {
  // Looks at the first two bytes of a three-byte UTF-8 sequence. U+2E80 is E2 BA 80 and matches,
  // while the frame character │ is E2 94 82 and does not, as 94 is below BA. Lead bytes E3 to E9
  // cover U+3000 to U+9FFF, and EF BC to EF BF the full-width forms. Continuation bytes lie in 80
  // to BF, so none is taken for a lead byte.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b0 == 0xE2 && b1 >= 0xBA) || (b0 >= 0xE3 && b0 <= 0xE9) || (b0 == 0xEF && b1 >= 0xBC && b1 <= 0xBF)) return true;
  }
  return false;
}

/// The pane's script: the program on vcan0 in the isolated environment of `dir` with ORV_LOG
/// `log`, the terminal modes recorded before and after it, then its status in `dir`/status.
fs::path tui_script(const fs::path& dir, const std::string& log = "debug") {
  std::string vars;
  // The variables are set through `env` on the program's own line, so the preload library does not
  // reach the script's stty and mv.
  for (const auto& [k, v] : clitest::isolated_env(dir)) vars += k + "=" + shell_quote(v) + " ";
  vars += "ORV_VCAN_SOCKET=" + shell_quote((dir / "vcan.sock").string()) + " ";
  vars += "LD_PRELOAD=" + shell_quote(preload_library()) + " ORV_LOG=" + shell_quote(log) + " ";
  const auto d = [&](const char* name) { return shell_quote((dir / name).string()); };
  // The order is a contract with the tests: the status is moved to its final name after "after" is
  // written, so whoever sees `status` can read both mode files. The closing sleep keeps the pane
  // open, since tmux would drop it with its screen when the shell ends.
  clitest::write_file(dir / "pane.sh",
                      "stty -g > " + d("before") + "\n" +
                      "env " + vars + shell_quote(clitest::binary()) + " --interface vcan0 --firmware-dir " + d("fw") + "\n" +
                      "echo $? > " + d("status.tmp") + "\n" +
                      "stty -g > " + d("after") + "\n" +
                      "mv " + d("status.tmp") + " " + d("status") + "\n" +
                      "echo PANE-SHELL-AGAIN\n"
                      "sleep 60\n");
  return dir / "pane.sh";
}

// How the program is told to end. The first two must exit with 0, the signal with 128 + 15 = 143.
enum class Way { Q, CtrlC, Term };

class TuiSmoke : public ::testing::TestWithParam<Way> {};

}  // namespace

TEST_P(TuiSmoke, ShowsTheDevicesAndRestoresTheTerminalOnTheWayOut) {
  ASSERT_TRUE(fs::exists(clitest::binary())) << clitest::binary();
  ASSERT_TRUE(fs::exists(preload_library())) << "build the vcan-preload target: " << preload_library();
  ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is needed";

  // The order of these objects matters, as they are destroyed in reverse: the pane with the
  // program goes first, then the server, the devices and the bus, and the folder with the sockets
  // last.
  clitest::TempDir dir;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices devices(bus);
  // These settings return below as the row's "7      500K", and the UUID as 0x0000002A, padded to
  // eight digits.
  devices.add({.uuid = 0x2A, .product_id = 0x0102, .settings = {7, 500, 0}, .reset_period = std::chrono::milliseconds(100)});
  devices.add({.uuid = 0x1234ABCD, .product_id = 0x0103, .reset_period = std::chrono::milliseconds(100)});
  auto server = sim::vcan::BusServer::start(dir.path() / "vcan.sock", {{"vcan0", bus}});
  ASSERT_TRUE(server) << server.error();

  clitest::write_file(dir.path() / "fw" / "broken.zip", "not a zip");
  Pane pane(dir.path(), tui_script(dir.path()));
  ASSERT_TRUE(pane.started());

  std::string screen = pane.wait_for({"Devices (0)", "No CAN device connected", "Network firmware update failed"}, 10s);
  ASSERT_NE(screen.find("[i] CAN: vcan0"), std::string::npos) << screen;
  // A warning of the library (a broken package, found again by r) lands in the log panel, in the
  // UI's language (it came in Chinese under English).
  pane.keys("r");
  screen = pane.wait_for({"│[warning] Skipping invalid firmware file"}, 10s);
  EXPECT_NE(screen.find("│[warning] Skipping invalid firmware file"), std::string::npos) << screen;
  EXPECT_FALSE(has_cjk(screen)) << screen;
  pane.keys("c");
  screen = pane.wait_for({"Devices (2)", "0x0000002A", "0x1234ABCD", "Connected to vcan0"}, 20s);
  ASSERT_NE(screen.find("Devices (2)"), std::string::npos) << screen;
  // The rows in UUID order, the first one selected, its settings read from the device.
  const auto first = screen.find("│▸ 0x0000002A");
  const auto second = screen.find("│  0x1234ABCD");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  // The capture runs from the top row down, so a smaller offset means a higher row.
  EXPECT_LT(first, second);
  screen = pane.wait_for({"0x0102  7      500K  CiA402"}, 10s);
  EXPECT_NE(screen.find("0x0102  7      500K  CiA402"), std::string::npos) << screen;
  // The script asked for ORV_LOG debug, so the log level itself does not keep such records away.
  EXPECT_EQ(screen.find("[debug]"), std::string::npos) << "records below warning are not shown";
  EXPECT_EQ(screen.find("[info]"), std::string::npos) << screen;

  // The key checks run for one way out only; the other two parameters test just the ending.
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
    // The field holding 9 alone shows that Backspace removed the old digit before the new one was
    // typed.
    screen = pane.wait_for({"▸ CAN ID: [9█]"}, 5s);
    EXPECT_NE(screen.find("▸ CAN ID: [9█]"), std::string::npos) << screen;
    pane.keys("Escape");
    std::this_thread::sleep_for(100ms);  // a lone Esc, not Alt with the next key
    pane.keys("Escape");
    screen = pane.wait_for({"Devices (2)"}, 5s);
    // "Devices (2)" may be on the screen before the dialog has closed, so wait_for can return at
    // once. That a text is gone needs a pause and a fresh capture.
    std::this_thread::sleep_for(300ms);
    screen = pane.screen();
    EXPECT_EQ(screen.find("Edit device"), std::string::npos) << screen;
    pane.keys("Tab");
    pane.keys("b");
    // Keys are handled in order, so once b has taken effect the Tab before it has been handled
    // too, and the missing dialog below means something.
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
      // Must hold before the kill: process ID 0 would send SIGTERM to the test's own process
      // group.
      ASSERT_GT(program, 0);
      ASSERT_EQ(::kill(program, SIGTERM), 0);
      expected_status = 128 + SIGTERM;
      break;
    }
  }
  ASSERT_TRUE(wait_file(dir.path() / "status", 10s)) << pane.screen();
  EXPECT_EQ(std::atoi(clitest::read_file(dir.path() / "status").c_str()), expected_status);
  // `stty -g` prints all settings as one line, so equal text means equal modes.
  EXPECT_EQ(clitest::read_file(dir.path() / "after"), clitest::read_file(dir.path() / "before"))
      << "terminal modes restored";
  screen = pane.wait_for({"PANE-SHELL-AGAIN"}, 5s);
  EXPECT_NE(screen.find("PANE-SHELL-AGAIN"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ORV Maintain"), std::string::npos) << "the alternate screen is left:\n" << screen;
  EXPECT_EQ(screen.find("Devices"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Skipping invalid firmware file"), std::string::npos) << "records never reach the terminal:\n" << screen;
}

// The interface gone during an update (adapter pulled, simulator stopped): the UI said only
// "Disconnected", named no device and kept the interface from every other session.
TEST(TuiOnBus, AnInterfaceThatGoesMidWriteNamesTheDeviceAndLetsTheInterfaceGo) {
  ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is needed";
  clitest::TempDir dir;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices devices(bus);
  const auto dev = devices.add({.uuid = 0x2A, .product_id = 0x12, .reset_period = 100ms});
  // Slow acknowledgements: the write is under way when the interface goes.
  bus.add_fault(sim::vcan::Fault::delay_by(2ms).matching([](const can_driver::CanFrame& f) {
    // The mask drops the low seven bits of the ID, so 0x280 to 0x2FF match: 0x2AA & 0x780 is
    // 0x280.
    return (f.id().value() & 0x780) == 0x280;
  }));
  clitest::write_file(dir.path() / "fw" / "p.zip", clitest::package("0x12", "1.9", std::string(30000, '\x33')));
  // Called twice on the same bus and socket path: the second call brings the interface back with
  // the same device on it.
  auto serve = [&] { return sim::vcan::BusServer::start(dir.path() / "vcan.sock", {{"vcan0", bus}}); };
  auto server = serve();
  ASSERT_TRUE(server) << server.error();
  // Wide, and records from errors up only: the log panel's four lines then hold the end's lines.
  Pane pane(dir.path(), tui_script(dir.path(), "error"), 160);
  ASSERT_TRUE(pane.started());
  pane.wait_for({"Devices (0)"}, 10s);
  pane.keys("c");
  std::string screen = pane.wait_for({"Devices (1)", "500K"}, 20s);  // its details read
  ASSERT_NE(screen.find("500K"), std::string::npos) << screen;
  pane.keys("u");
  // True once the device has received a frame in the delayed ID range, the sign that the write is
  // under way.
  const auto writing = [&] {
    return devices.with(dev, [](auto& d) {
      for (const auto& f : d.received())
        if ((f.id().value() & 0x780) == 0x280) return true;
      return false;
    });
  };
  // At most 400 × 50 ms = 20 s; the ASSERT after it tells a started write from a time-out.
  for (int i = 0; i < 400 && !writing(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(writing()) << pane.screen();
  // Only the server goes; the bus and the device live on in the test, ready for the next
  // `serve()`.
  server->reset();

  screen = pane.wait_for({"Update failed for 0x0000002A", "Disconnected"}, 20s);
  EXPECT_NE(screen.find("Update failed for 0x0000002A"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Disconnected"), std::string::npos) << screen;
  // Another session takes the interface while this UI still runs.
  server = serve();
  ASSERT_TRUE(server) << server.error();
  auto vars = clitest::isolated_env(dir.path());
  vars["LD_PRELOAD"] = preload_library();
  vars["ORV_VCAN_SOCKET"] = (dir.path() / "vcan.sock").string();
  // A second process on the same socket and library. It can succeed only if the UI has let the
  // interface go.
  const auto scan = clitest::run({"--interface", "vcan0", "--firmware-dir", (dir.path() / "fw").string(), "--json", "scan"},
                                 vars, 60s);
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_NE(scan.out.find("0x0000002A"), std::string::npos) << scan.out << scan.err;
  // Without this check, a UI that had simply exited would also have freed the interface.
  EXPECT_NE(pane.screen().find("ORV Maintain"), std::string::npos) << "the UI still runs";

  pane.keys("q");
  ASSERT_TRUE(wait_file(dir.path() / "status", 10s)) << pane.screen();
  EXPECT_EQ(std::atoi(clitest::read_file(dir.path() / "status").c_str()), 0) << "nothing left running to cut off";
}

// At 80x24 the header cut off the connection state and the language key, the help line "q quit",
// and the status "Update v1.9 av"; q during a write quit at once and cut it; the log showed four
// lines and no file kept them.
TEST(TuiOnBus, AtEightyColumnsAllFitsAndQuittingDuringAWriteAsksFirst) {
  ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is needed";
  clitest::TempDir dir;
  sim::vcan::VirtualBus bus;
  sim::bootloader::BusDevices devices(bus);
  devices.add({.uuid = 0x2A, .product_id = 0x12, .settings = {7, 500, 0}, .reset_period = 100ms});
  // Slow acknowledgements: the write is under way when q comes.
  bus.add_fault(sim::vcan::Fault::delay_by(3ms).matching([](const can_driver::CanFrame& f) {
    return (f.id().value() & 0x780) == 0x280;
  }));
  clitest::write_file(dir.path() / "fw" / "p.zip", clitest::package("0x12", "1.9", std::string(60000, '\x33')));
  auto server = sim::vcan::BusServer::start(dir.path() / "vcan.sock", {{"vcan0", bus}});
  ASSERT_TRUE(server) << server.error();
  Pane pane(dir.path(), tui_script(dir.path(), "error"));
  ASSERT_TRUE(pane.started());
  pane.wait_for({"Devices (0)"}, 10s);
  pane.keys("c");
  // The two blanks after "avail" prove that the status ends there and is not cut by the column's
  // edge.
  std::string screen = pane.wait_for({"Update v1.9 avail  ", "● Connected"}, 20s);
  EXPECT_NE(screen.find("Update v1.9 avail  "), std::string::npos) << "the status whole:\n" << screen;
  EXPECT_NE(screen.find("● Connected"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[l] English"), std::string::npos) << screen;
  EXPECT_NE(screen.find("q quit"), std::string::npos) << screen;

  pane.keys("u");
  const auto writing = [&] {
    return devices.with(0, [](auto& d) {
      for (const auto& f : d.received())
        if ((f.id().value() & 0x780) == 0x280) return true;
      return false;
    });
  };
  for (int i = 0; i < 400 && !writing(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(writing()) << pane.screen();
  pane.keys("q");
  screen = pane.wait_for({"Firmware update running", "a abort and quit"}, 5s);
  ASSERT_NE(screen.find("Firmware update running"), std::string::npos) << screen;
  EXPECT_NE(screen.find("0x0000002A"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("PANE-SHELL-AGAIN"), std::string::npos) << "it asked instead of quitting:\n" << screen;
  pane.keys("Escape");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pane.screen().find("Firmware update running"), std::string::npos) << "Esc stays";
  pane.keys("q");
  // The question must be up before a is sent, or the key would reach the main screen instead.
  pane.wait_for({"Firmware update running"}, 5s);
  pane.keys("a");
  ASSERT_TRUE(wait_file(dir.path() / "status", 10s)) << pane.screen();
  EXPECT_EQ(std::atoi(clitest::read_file(dir.path() / "status").c_str()), 3) << "the cut write ends it non-zero";
  screen = pane.wait_for({"PANE-SHELL-AGAIN"}, 5s);
  // This text stands on the normal screen, after the alternate one was left, so the user still
  // sees it once the UI is gone.
  EXPECT_NE(screen.find("Update of 0x0000002A interrupted"), std::string::npos) << screen;

  // The session's lines are in the file the help names.
  const auto log = dir.path() / "data" / "brisalt" / "brisalt-studio" / "logs" / "orv-maintain-cli.log";
  const std::string kept = clitest::read_file(log);
  // The bracket before and the line break after pin the whole message. The script ran with ORV_LOG
  // error, so the file keeps these lines whatever that level is.
  EXPECT_NE(kept.find("] Connected to vcan0\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("] Starting firmware update for 0x0000002A"), std::string::npos) << kept;
  // The same isolated environment as the session's, so the help must name the very path read
  // above.
  const auto help = clitest::run({"--help"}, clitest::isolated_env(dir.path()));
  EXPECT_NE(help.out.find(log.string()), std::string::npos) << help.out;
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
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
  // The system's text for ENOTTY: the run's standard streams are no terminal.
  EXPECT_EQ(r.err, "Error: Terminal setup failed: Inappropriate ioctl for device\n");
  EXPECT_EQ(r.out, "") << "nothing is drawn";
}

namespace {
// Does nothing when called; the test needs only its address, to recognise it later.
extern "C" void test_handler(int) {}
}  // namespace

TEST(TuiSetup, LeavingPutsBackTheSignalHandlersItFound) {
  int master = -1, slave = -1;
  // Terminal::open works on the process's own standard input and output, so a pseudo-terminal
  // takes their place for a while and the duplicates bring them back.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int in = ::dup(STDIN_FILENO), out = ::dup(STDOUT_FILENO);
  // Text still buffered belongs to the real output; without the flush it would go to the
  // pseudo-terminal.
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
    // The block ends the terminal object's life before the handlers are read, so both restore()
    // and the destructor have had their effect by then.
    auto term = orv_maintain_cli::tui::Terminal::open();
    opened = term.has_value();
    if (term) term->restore();
  }
  // The other direction: what the UI left in the buffer goes to the pseudo-terminal, not into the
  // test's output.
  std::fflush(stdout);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  for (int fd : {in, out, slave, master}) ::close(fd);
  // One sigaction call each puts the old handler back and reports the one found, which is what the
  // checks compare.
  struct sigaction now_term {}, now_int {};
  ::sigaction(SIGTERM, &old_term, &now_term);
  ::sigaction(SIGINT, &old_int, &now_int);
  // The checks come last because a failing ASSERT returns at once, which would leave the later
  // tests with a foreign output and foreign handlers.
  ASSERT_TRUE(opened);
  EXPECT_EQ(now_term.sa_handler, &test_handler);  // a crash reporter's handler survives the UI
  EXPECT_EQ(now_int.sa_handler, &test_handler);
}
