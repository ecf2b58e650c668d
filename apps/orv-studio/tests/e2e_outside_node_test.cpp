// The studio against a node nobody here simulates: `orv-sim gateway --bus` serves its CAN side to
// SocketCAN programs through the AF_CAN preload shim, and can-utils' cansend and candump stand on
// the bus as the outside node. Frames go both ways through the studio's serial link.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/e2e_fixture.hpp"

#ifdef ORV_VCAN_PRELOAD  // a build without the shim (the fuzzers' tree) has no such test

namespace {

using namespace std::chrono_literals;

// A program of the test, its standard output into a pipe or, with its messages, into a file.
class OutsideProgram {
 public:
  OutsideProgram(std::vector<std::string> args, std::vector<std::string> env, const std::string& output_file = "") {
    // Everything is made before the fork: the child of a threaded process may only make calls that
    // take no lock (no allocation), or it can hang for good on a lock another thread held.
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); }))
        env.emplace_back(var);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its messages go with its output into the file, else away from the line the test reads.
      const int to = output_file.empty() ? out[1] : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(to, 1);
      ::dup2(output_file.empty() ? ::open("/dev/null", O_WRONLY) : to, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~OutsideProgram() {
    stop();
    ::close(out_);
  }
  OutsideProgram(const OutsideProgram&) = delete;
  OutsideProgram& operator=(const OutsideProgram&) = delete;
  /// The first line it printed; none when it ended or stayed silent.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout = 10s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c[256];
      const ssize_t n = ::read(out_, c, sizeof c);
      if (n <= 0) return std::nullopt;
      text.append(c, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }
  /// Waits for its end; its exit status, -1 when it was killed or still runs after `timeout`.
  int wait(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(5s) == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OutsideNode : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    char tmpl[] = "/tmp/orv-outside-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    shim_env_ = {std::string("ORV_VCAN_SOCKET=") + (dir_ / "bus").string(), std::string("LD_PRELOAD=") + ORV_VCAN_PRELOAD};
  }
  void TearDown() override {
    EndToEnd::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  /// Runs a can-utils program on the simulated gateway's bus, to its end.
  int can_utils(std::vector<std::string> args) {
    OutsideProgram p(std::move(args), shim_env_);
    return p.wait();
  }
  std::filesystem::path dir_;
  std::vector<std::string> shim_env_;
};

}  // namespace

TEST_F(OutsideNode, CansendAndCandumpBehindTheSimulatedGatewayTalkWithTheStudio) {
  ASSERT_EQ(::access("/usr/bin/candump", X_OK), 0) << "can-utils is missing: scripts/setup.sh installs it";
  OutsideProgram gateway({std::string(ORV_BINARY_DIR) + "/sim/orv-sim", "gateway", "--nodes", "none", "--bus",
                          (dir_ / "bus").string()},
                         {});
  const auto port = gateway.first_line();
  ASSERT_TRUE(port) << "orv-sim gateway did not start";
  OutsideProgram dump({"candump", "-L", "vcan0"}, shim_env_, (dir_ / "dump.log").string());
  // candump listens once it shows a frame sent after its start.
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    ASSERT_EQ(can_utils({"cansend", "vcan0", "7FF#01"}), 0);
    listening = file_text(dir_ / "dump.log").find("vcan0 7FF#01") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << file_text(dir_ / "dump.log");
  path_ = *port;
  ASSERT_TRUE(open());

  // From the bus to the studio: an outside node boots and beats.
  ASSERT_EQ(can_utils({"cansend", "vcan0", "705#00"}), 0);
  ASSERT_TRUE(pump_until([&] { return has_node(5); })) << "the boot-up never reached the studio";
  ASSERT_EQ(can_utils({"cansend", "vcan0", "705#05"}), 0);
  EXPECT_TRUE(pump_until([&] { return state_of(5) == data::NodeState::Operational; }));

  // From the studio to the bus: its NMT command, as candump shows it.
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  app_->update(Message::SendNmt{NmtCommand::Start});
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    app_->drain_bus_events(false);
    seen = file_text(dir_ / "dump.log").find("vcan0 000#0105") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << file_text(dir_ / "dump.log");
  print_log_if_failed();
}

#endif  // ORV_VCAN_PRELOAD
