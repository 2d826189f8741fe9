#include "host/process_describer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "host/process.h"
#include "support/wait.h"

namespace cofrix::host {
namespace {

namespace fs = std::filesystem;

// A shell that execs `sleep` once a line arrives on its input.
class ExecingChild {
 public:
  ExecingChild() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", "read line; exec sleep 1000", nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~ExecingChild() {
    if (input_ >= 0) ::close(input_);
    end();
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void exec() { ASSERT_EQ(::write(input_, "\n", 1), 1); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST(ProcessDescriber, NamesTheProgramAndItsParentAsTheyAreNow) {
  ProcessDescriber describer;
  const auto self = static_cast<uint32_t>(::getpid());
  const std::string me = fs::read_symlink("/proc/self/exe");

  // Another thread of this process is this process.
  std::promise<uint32_t> tid;
  std::promise<void> done;
  std::thread other([&] {
    tid.set_value(static_cast<uint32_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const ProcessDescription thread = describer.describe(tid.get_future().get());
  done.set_value();
  other.join();
  EXPECT_EQ(thread.pid, self);
  EXPECT_EQ(thread.program, me);
  EXPECT_EQ(thread.parentPid, static_cast<uint32_t>(::getppid()));

  ExecingChild child;
  const std::string shell = fs::canonical("/bin/sh");
  ASSERT_TRUE(cofrix::testing::eventually([&] { return processExecutable(child.pid()) == shell; }));
  for (int twice = 0; twice < 2; ++twice) {
    const ProcessDescription before = describer.describe(child.pid());
    EXPECT_EQ(before.pid, child.pid());
    EXPECT_EQ(before.program, shell);
    EXPECT_EQ(before.parentPid, self);
    EXPECT_EQ(before.parentProgram, me);
  }

  // The same process, another program: what was remembered no longer holds.
  child.exec();
  const std::string sleep = fs::canonical("/proc/self/root/bin/sleep");
  ASSERT_TRUE(cofrix::testing::eventually([&] { return processExecutable(child.pid()) == sleep; }));
  EXPECT_EQ(describer.describe(child.pid()).program, sleep);

  // Gone: nothing but the ID.
  const uint32_t gone = child.pid();
  child.end();
  const ProcessDescription after = describer.describe(gone);
  EXPECT_EQ(after.pid, gone);
  EXPECT_EQ(after.program, "");
  EXPECT_EQ(after.parentPid, 0u);
  EXPECT_EQ(describer.describe(0).pid, 0u);
}

}  // namespace
}  // namespace cofrix::host
