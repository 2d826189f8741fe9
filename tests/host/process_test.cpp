#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "host/process.h"

namespace cofrix::host {
namespace {

// A child that waits to be killed; reaped only when the test says so.
class Child {
 public:
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Child() {
    kill();
    reap();
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void kill() { ::kill(pid_, SIGKILL); }
  // Waits until the child has exited but leaves it a zombie.
  void waitExited() {
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  void reap() {
    if (reaped_) return;
    reaped_ = true;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(ProcessIdentity, ARunningProcessOnlyUntilItExits) {
  EXPECT_FALSE(processIdentity(0));
  EXPECT_FALSE(processIdentity(0xffffffffu));
  const auto self = processIdentity(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(stillRunning(*self));
  // Another run under the same PID is another process.
  EXPECT_FALSE(stillRunning({self->pid, self->started + 1}));

  Child child;
  ASSERT_GT(child.pid(), 0u);
  const auto running = processIdentity(child.pid());
  ASSERT_TRUE(running);
  EXPECT_TRUE(stillRunning(*running));
  child.kill();
  child.waitExited();
  EXPECT_FALSE(processIdentity(child.pid())) << "a zombie has exited";
  EXPECT_FALSE(stillRunning(*running));
  child.reap();
  EXPECT_FALSE(stillRunning(*running));
}

TEST(ProcessExecutable, NamesTheProgramOrNothing) {
  EXPECT_EQ(processExecutable(static_cast<uint32_t>(::getpid())),
            std::string(std::filesystem::read_symlink("/proc/self/exe")));
  EXPECT_EQ(processExecutable(0), "");
  EXPECT_EQ(processExecutable(0x7ffffffeu), "");
}

}  // namespace
}  // namespace cofrix::host
