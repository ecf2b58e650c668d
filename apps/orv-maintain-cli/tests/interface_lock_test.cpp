// The interface lock between two processes: it holds across runtime folders and users' sessions,
// and a lock namespace keeps cooperating test sessions apart.
#include "interface_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "orv_common/i18n.hpp"
#include "support/run.hpp"

namespace {

using orv_maintain_cli::InterfaceLock;

// A second process that takes the lock with its own runtime folder and namespace, reports, and
// holds it until killed.
class Holder {
 public:
  Holder(const std::string& iface, const std::string& runtime_dir, const char* ns) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      if (ns) ::setenv("ORV_LOCK_NAMESPACE", ns, 1);
      else ::unsetenv("ORV_LOCK_NAMESPACE");
      auto lock = InterfaceLock::acquire(iface);
      const char ok = lock ? 'y' : 'n';
      (void)!::write(fds[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    held_ = c == 'y';
  }
  ~Holder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class InterfaceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    i18n::set_locale("en");
    std::filesystem::create_directories(tmp.path() / "a");
    std::filesystem::create_directories(tmp.path() / "b");
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "a").c_str(), 1);
    ns = tmp.path().string();
    ::setenv("ORV_LOCK_NAMESPACE", ns.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ORV_LOCK_NAMESPACE"); }
  clitest::TempDir tmp;
  std::string ns;
};

TEST_F(InterfaceLockTest, ASecondProcessWithAnotherRuntimeFolderIsRefusedUntilTheFirstEnds) {
  Holder first("vcan0", (tmp.path() / "b").string(), ns.c_str());
  ASSERT_TRUE(first.held());
  auto second = InterfaceLock::acquire("vcan0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "CAN interface vcan0 is in use by another orv-maintain-cli session");
  EXPECT_TRUE(InterfaceLock::acquire("vcan1")) << "another interface is free";
  first.stop();  // the kernel drops the lock with the process, however it ends
  EXPECT_TRUE(InterfaceLock::acquire("vcan0"));
}

TEST_F(InterfaceLockTest, NamespacesKeepSessionsApartAndNamesAreEncoded) {
  Holder other_ns("vcan0", (tmp.path() / "b").string(), (ns + "-other").c_str());
  ASSERT_TRUE(other_ns.held());
  EXPECT_TRUE(InterfaceLock::acquire("vcan0"));
  // Within one process a held lock refuses a second taker too.
  auto held = InterfaceLock::acquire("can/0 x");
  ASSERT_TRUE(held);
  EXPECT_FALSE(InterfaceLock::acquire("can/0 x"));
  EXPECT_TRUE(InterfaceLock::acquire("can%2F0 x")) << "the encoding keeps distinct names distinct";
  auto addr = InterfaceLock::address_for("can/0");
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->ends_with("/can%2F0")) << *addr;
  EXPECT_FALSE(InterfaceLock::address_for(std::string(200, 'x')));
}

}  // namespace
