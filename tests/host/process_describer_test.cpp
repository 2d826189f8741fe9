/*
 * Checks that a process is described by the program and parent it has at the moment of asking,
 * even when the same describer has answered for that PID before. Two helpers fork real processes
 * and steer them through pipes: one changes its program on demand, the other loses its parent on
 * demand. Both reap what they start.
 */
#include "host/process_describer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "host/process.h"
#include "support/wait.h"

namespace cofrix::host {
namespace {

namespace fs = std::filesystem;

// A shell that execs `sleep` once a line arrives on its input.
class ExecingChild {
 public:
  ExecingChild() {
    // The read end becomes the shell's standard input; the parent keeps the write end, and with it
    // the moment of the exec.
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
  // Resetting pid_ makes a second call, such as the one from the destructor, return at once.
  // Otherwise it could signal a PID that was reaped and given to another process.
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
  // Holds the thread until it has been described, since the ID of a finished thread can no longer
  // be looked up.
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
  // /bin/sh is often a link, while the kernel reports the file that really runs.
  const std::string shell = fs::canonical("/bin/sh");
  // Just after the fork the child still runs this test's program, so wait until the exec has taken
  // effect.
  ASSERT_TRUE(cofrix::testing::eventually([&] { return processExecutable(child.pid()) == shell; }));
  // The second round may be answered from what the first one left behind and has to be the same.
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

// A child of this process and its own child, each ending once its input
// closes; the grandchild ends last.
class ChildAndGrandchild {
 public:
  // Three pipes: one brings the grandchild's PID up to this process, the other two keep child and
  // grandchild alive until their write ends close.
  ChildAndGrandchild() {
    int report[2];
    if (::pipe(report) != 0 || ::pipe(childInput_) != 0 || ::pipe(grandchildInput_) != 0)
      throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(childInput_[1]);
      ::close(grandchildInput_[1]);
      // The write ends are closed before this fork so that the grandchild does not inherit them. A
      // copy left open in either process would keep its read from ever seeing the end of input.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) waitForEnd(grandchildInput_[0]);
      [[maybe_unused]] const ssize_t sent = ::write(report[1], &grandchild, sizeof grandchild);
      waitForEnd(childInput_[0]);
    }
    ::close(report[1]);
    ::close(childInput_[0]);
    ::close(grandchildInput_[0]);
    // If the second fork failed, the child sends -1, which the check for a positive PID catches.
    if (::read(report[0], &grandchild_, sizeof grandchild_) != sizeof grandchild_ ||
        grandchild_ <= 0)
      throw std::runtime_error("no grandchild");
    ::close(report[0]);
  }
  ~ChildAndGrandchild() {
    // The child goes first, since the grandchild can be reaped here only after it has lost that
    // parent and been handed to this process.
    endChild();
    ::close(grandchildInput_[1]);
    // Reaped here only once it is this process's own.
    ::waitpid(grandchild_, nullptr, 0);
  }
  uint32_t child() const { return static_cast<uint32_t>(child_); }
  uint32_t grandchild() const { return static_cast<uint32_t>(grandchild_); }
  void endChild() {
    // Already ended, by the test or an earlier call; the destructor calls this again.
    if (childInput_[1] < 0) return;
    ::close(std::exchange(childInput_[1], -1));
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  // Leaves through _exit, so a forked copy never runs on into the tests or the exit handlers it
  // inherited.
  [[noreturn]] static void waitForEnd(int fd) {
    char c;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
    ::_exit(0);
  }
  pid_t child_ = -1, grandchild_ = -1;
  int childInput_[2] = {-1, -1}, grandchildInput_[2] = {-1, -1};
};

// An orphan goes to the nearest subreaper: this process, for this test.
TEST(ProcessDescriber, NamesTheParentAnOrphanHasNow) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Undoes the setting however the test ends. Being declared before the family, it is destroyed
  // after it, so the grandchild can still be reaped by this process.
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  ProcessDescriber describer;
  const auto self = static_cast<uint32_t>(::getpid());
  const std::string me = fs::read_symlink("/proc/self/exe");
  ChildAndGrandchild family;
  EXPECT_EQ(describer.describe(family.grandchild()).parentPid, family.child());
  // Its parent's exit hands it on before that parent can be reaped.
  family.endChild();
  const ProcessDescription orphan = describer.describe(family.grandchild());
  // Neither process calls exec, so both still run the test's own executable.
  EXPECT_EQ(orphan.program, me);
  EXPECT_EQ(orphan.parentPid, self);
  EXPECT_EQ(orphan.parentProgram, me);
}

}  // namespace
}  // namespace cofrix::host
