#pragma once
// Test helpers: a temporary folder, a stored-method firmware package, an isolated environment
// (config and data folders in the temporary folder) and running the real orv-maintain-cli.

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "sim/bootloader.hpp"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orv-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// A ZIP archive with stored entries (enough for the package reader).
inline std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto put16 = [](std::string& s, std::uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); };
  auto put32 = [&](std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const auto crc = sim::bootloader::crc32(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, data.size()), put32(out, data.size()), put16(out, name.size()), put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0x21), put32(central, crc), put32(central, data.size());
    put32(central, data.size()), put16(central, name.size()), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, 0), put32(central, offset);
    central += name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, entries.size()), put16(out, entries.size());
  put32(out, central.size()), put32(out, cd_offset), put16(out, 0);
  return out;
}

inline std::string package(std::string_view product, std::string_view version, std::string image) {
  return zip({{"info.toml", "product = \"" + std::string(product) + "\"\nversion = \"" + std::string(version) + "\"\n"},
              {"data.bin", std::move(image)}});
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

/// Config and data folders inside `root`, with a firmware address that refuses at once, so that
/// the worker's own catalogue fetch never leaves the machine.
inline std::map<std::string, std::string> isolated_env(const fs::path& root, std::string_view locale = "en") {
  write_file(root / "config" / "brisalt" / "brisalt-studio" / "config.toml",
             "locale = \"" + std::string(locale) + "\"\nfirmware_url = \"http://127.0.0.1:9/manifest.json\"\n");
  // Interface locks are machine-wide: a namespace of its own keeps parallel tests' "vcan0" apart.
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {{"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"ORV_LOCK_NAMESPACE", root.string()},
          {"HOME", root.string()}};
}

/// Sets the variables in this process (for in-process runs of the commands).
inline void apply_env(const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

inline std::string binary() { return std::string(ORV_BINARY_DIR) + "/apps/orv-maintain-cli/orv-maintain-cli"; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

/// Runs the program with `args`; `vars` are added to (or replace) the environment. SIGINT goes to
/// it at `limit`; `stop_signal` once its standard output so far satisfies `interrupt_when`. With
/// `out_file` its standard output is that file (fully buffered by stdio), read back into `out`.
inline Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {},
               std::chrono::seconds limit = std::chrono::seconds(60),
               const std::function<bool(const std::string&)>& interrupt_when = {}, int stop_signal = SIGINT,
               const std::optional<fs::path>& out_file = std::nullopt) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (!vars.contains(s.substr(0, s.find('=')))) env_strings.push_back(s);
  }
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_file) posix_spawn_file_actions_addopen(&fa, 1, out_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome r;
  if (rc != 0) return r;
  if (out_file) ::close(std::exchange(out_pipe[0], -1));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open = out_file ? 1 : 2;
  bool stopped = false;
  while (open > 0) {
    if (!stopped && std::chrono::steady_clock::now() >= deadline) {
      // Out of time (or a command that never ends by itself): ask it to stop, as Ctrl-C would.
      ::kill(pid, SIGINT);
      stopped = true;
    }
    if (stopped && std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(3)) break;
    // No early turn on a quiet poll: a file's growth is seen only by reading it.
    const bool ready = ::poll(fds, 2, 200) > 0;
    for (int i = 0; ready && i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (out_file) r.out = read_file(*out_file);
    if (!stopped && interrupt_when && interrupt_when(r.out)) {
      ::kill(pid, stop_signal);
      stopped = true;
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out_file) r.out = read_file(*out_file);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

/// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace clitest
