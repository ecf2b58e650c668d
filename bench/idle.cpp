// Idle cost of orv-studio: starts the real program with a temporary HOME and nothing pending,
// lets it settle, then reads its CPU time over a measuring window from /proc.
// Goal: under 2% of one core (only the two 50 ms ticks run).
//
//   bench-idle [seconds]     (needs DISPLAY, or runs with QT_QPA_PLATFORM=offscreen)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/orv-bench-idle-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_CONFIG_HOME=") && !kv.starts_with("XDG_DATA_HOME=") &&
        !kv.starts_with("ORV_PERF_LOG="))
      env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("ORV_GPU_PROBE=0");
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) env.push_back("QT_QPA_PLATFORM=offscreen");
  // The automatic update check would start 3 s in; an idle studio has it switched off.
  std::filesystem::create_directories(home / ".config/brisalt/brisalt-studio");
  std::ofstream(home / ".config/brisalt/brisalt-studio/config.toml") << "auto_check_update = false\n";

  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char prog[] = STUDIO_BIN;
  char* args[] = {prog, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, STUDIO_BIN, nullptr, nullptr, args, envp.data()) != 0) {
    std::perror("posix_spawn");
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work is not idle cost
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long t0 = cpu_ticks(pid);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long t1 = cpu_ticks(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  if (t0 < 0 || t1 < 0) {
    std::fprintf(stderr, "orv-studio ended before the measurement\n");
    return 1;
  }
  const double percent = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall;
  std::printf("idle CPU: %.2f%% of one core over %.1f s (goal < 2%%) %s\n", percent, wall,
              percent < 2.0 ? "ok" : "OVER GOAL");
  return 0;
}
