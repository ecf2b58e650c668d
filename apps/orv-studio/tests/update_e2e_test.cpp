// Restart now end to end: a temporary portable installation of a stand-in program with `res`, a
// staged newer release, the studio's shell connected to the gateway simulator and recording a
// TPDO CSV log. The studio writes pending.json, starts the helper and leaves through the close
// path with status 0; the helper then installs the release and records its success.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "orv_common/paths.hpp"
#include "orv_update/apply.hpp"
#include "sim/gateway_sim.hpp"
#include "sim/vcan.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class UpdateRestart : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    write_config("locale = \"en\"\nauto_check_update = false\n");
    updates = *orv_common::paths::updates_dir();
    inst = root_ / "inst";
    staged = updates / "0.2.0";
    fs::create_directories(inst);
    fs::copy_file(STANDIN_OLD, inst / "orv-studio");
    write_file(inst / "res" / "version.txt", "old");
    fs::create_directories(staged);
    fs::copy_file(STANDIN_NEW, staged / "orv-studio");
    write_file(staged / "res" / "version.txt", "new");
    gw.attach_bus(bus);
    auto p = gw.start();
    ASSERT_TRUE(p) << p.error().to_string();
    port = *p;
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) ::close(out_fd);
    // The helper and the relaunched stand-in end by themselves; leave them the folder until then.
    eventually([&] { return !fs::exists(orv_update::apply::plan_path(updates)); }, 5s);
    TempHomeTest::TearDown();
  }

  /// Starts the studio driver with this test's HOME, its stdout on a pipe.
  void start_studio(std::uint64_t rows) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("QT_QPA_PLATFORM=") && !kv.starts_with("ORV_STANDIN_")) env.emplace_back(kv);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("ORV_STANDIN_LOG=" + (root_ / "started.log").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{STUDIO_DRIVER, port, csv().string(), inst.string(), staged.string(),
                                  std::to_string(rows), tap().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    ASSERT_EQ(posix_spawn(&pid, STUDIO_DRIVER, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_fd = fds[0];
  }
  /// The driver's next stdout line, waiting at most `limit`.
  std::string next_line(std::chrono::milliseconds limit = 30s) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c = 0;
      if (::read(out_fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  /// Waits for the driver to end; its raw wait status, or -1 after the deadline.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    return status;
  }
  fs::path csv() const { return root_ / "tpdo.csv"; }
  fs::path tap() const { return root_ / "log-tap.txt"; }
  fs::path log_file() const {
    fs::path newest;
    for (const auto& e : fs::directory_iterator(*orv_common::paths::logs_dir()))
      if (e.path().filename().string().starts_with("app_")) newest = std::max(newest, e.path());
    return newest;
  }

  sim::vcan::VirtualBus bus;
  sim::GatewaySim gw;
  std::string port;
  fs::path updates, inst, staged;
  pid_t pid = -1;
  int out_fd = -1;
};

TEST_F(UpdateRestart, RestartNowLeavesThroughTheClosePathAndTheHelperInstalls) {
  constexpr std::uint64_t kRows = 12;
  gw.set_gateway_object(0x1006, 0, 5000);  // SYNC running on the gateway
  start_studio(kRows);
  ASSERT_EQ(next_line(), "ready");

  std::vector<canopen_gateway_sdk_codec::RawCanFrame> frames;
  for (std::uint8_t i = 0; i < kRows; ++i) {
    canopen_gateway_sdk_codec::RawCanFrame f(0x181, 8, {i, 0, 0, 0, 0, 0, 0, 0});
    f.timestamp_us = 1000u * i;
    frames.push_back(f);
  }
  gw.send_can_frames(frames);

  const int status = wait_exit();
  ASSERT_NE(status, -1) << "the studio did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The close path: SYNC stopped on the gateway, the port closed, the CSV and the log complete.
  EXPECT_EQ(gw.gateway_object(0x1006, 0), 0u);
  std::vector<std::string> rows;  // the column line and the rows, past the comment header
  for (auto& l : lines_of(read_file(csv())))
    if (!l.starts_with("#")) rows.push_back(std::move(l));
  ASSERT_EQ(rows.size(), 1 + kRows) << "the columns and every received frame:\n" << read_file(csv());
  EXPECT_TRUE(rows.back().starts_with(std::to_string(kRows) + ",")) << rows.back();
  const std::string csv_text = read_file(csv());
  EXPECT_EQ(csv_text.back(), '\n') << "no row cut short";
  const auto log = lines_of(read_file(log_file()));
  const auto tapped = lines_of(read_file(tap()));
  ASSERT_FALSE(log.empty());
  ASSERT_FALSE(tapped.empty());
  EXPECT_TRUE(log.back().ends_with("] " + tapped.back()))
      << "the log file ends with the last line written before the exit: " << tapped.back() << "\nfile: " << log.back();
  // The start line is written before the tap is set.
  EXPECT_EQ(log.size(), tapped.size() + 1) << "no line lost";
  EXPECT_TRUE(log.front().ends_with(" started")) << log.front();
  EXPECT_TRUE(std::any_of(tapped.begin(), tapped.end(),
                          [](const std::string& l) { return l == "[INFO] Serial port disconnected"; }))
      << "the port was closed on the way out";

  // The helper waited for the studio, installed the release and started it.
  ASSERT_TRUE(eventually([&] { return read_file(root_ / "started.log") == "0.2.0 started\n"; }))
      << read_file(root_ / "started.log");
  EXPECT_EQ(read_file(inst / "orv-studio"), read_file(STANDIN_NEW));
  EXPECT_EQ(read_file(inst / "res" / "version.txt"), "new");
  std::optional<orv_update::apply::LastApply> record;
  ASSERT_TRUE(eventually([&] { return (record = orv_update::apply::read_last_apply(updates)).has_value(); }));
  EXPECT_TRUE(record->ok) << record->error.value_or("");
  EXPECT_EQ(record->version, "0.2.0");
}

}  // namespace
