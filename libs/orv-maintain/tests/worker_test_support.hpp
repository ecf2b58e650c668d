#pragma once
// A temporary home for a worker and helpers to collect its events.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

#include "orv_common/i18n.hpp"
#include "orv_maintain/worker.hpp"

namespace worker_test {

using namespace std::chrono_literals;
using orv_maintain::worker::Event;
using orv_maintain::worker::WorkerHandle;
namespace fs = std::filesystem;


/// A temporary home: config.toml points the manifest at a closed loopback port, so the start-up
/// fetch fails at once instead of reaching out.
struct TempHome {
  fs::path root;
  TempHome() {
    root = fs::temp_directory_path() / fmt::format("orv-worker-{}-{}", ::getpid(), counter()++);
    fs::create_directories(root / "config/brisalt/brisalt-studio");
    std::ofstream(root / "config/brisalt/brisalt-studio/config.toml") << "firmware_url = \"http://127.0.0.1:9/m.json\"\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    i18n::set_locale("en");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path firmware_dir() const { return root / "fw"; }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline std::vector<Event> collect(const WorkerHandle& w, const std::function<bool(const std::vector<Event>&)>& until,
                           std::chrono::milliseconds limit = 3s) {
  std::vector<Event> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& e : w.drain_events()) all.push_back(std::move(e));
    if (until(all)) break;
    std::this_thread::sleep_for(5ms);
  }
  return all;
}

inline std::vector<std::string> logs(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (auto& e : es)
    if (auto* l = e.get_if<Event::Log>()) out.push_back(l->text);
  return out;
}

inline bool has_log(const std::vector<Event>& es, std::string_view prefix) {
  for (auto& t : logs(es))
    if (t.starts_with(prefix)) return true;
  return false;
}

inline bool wait_flag(const std::shared_ptr<const std::atomic<bool>>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return f->load();
}

/// A spawned worker that is shut down and waited for when the test leaves: a worker left running
/// would outlive the temporary home and read the next test's environment.
class Joined {
 public:
  explicit Joined(orv_common::Result<WorkerHandle> spawned) {
    if (spawned) handle_.emplace(std::move(*spawned));
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    if (!handle_) return;
    auto finished = handle_->finished_flag();
    handle_.reset();  // queues Shutdown
    EXPECT_TRUE(wait_flag(finished, 10s)) << "the worker did not end";
  }
  explicit operator bool() const { return handle_.has_value(); }
  WorkerHandle& operator*() { return *handle_; }
  WorkerHandle* operator->() { return &*handle_; }

 private:
  std::optional<WorkerHandle> handle_;
};

}  // namespace worker_test
