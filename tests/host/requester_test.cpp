#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "host/requester.h"

namespace cofrix::host {
namespace {

// A child that runs `program` (or, with none, this very executable) until
// it is killed.
class Running {
 public:
  explicit Running(const char* program = nullptr) {
    // Closed by the exec: once it reads as ended, the child runs `program`.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (program) ::execl(program, program, "600", static_cast<char*>(nullptr));
      for (;;) ::pause();
    }
    ::close(started[1]);
    char byte;
    if (program)
      while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
      }
    ::close(started[0]);
  }
  ~Running() { end(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Only a process of this very executable is taken for one of its commands,
// and only for as long as that run lasts.
TEST(OwnCommands, KnowThisExecutableOnlyAndEachRunOnlyWhileItLasts) {
  OwnCommands own;
  Running other("/bin/sleep");
  auto refused = own.announce(other.pid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum(), EPERM);
  EXPECT_FALSE(own.find(other.pid()));
  EXPECT_FALSE(own.announce(0));

  Running ours;
  ASSERT_TRUE(own.announce(ours.pid()));
  auto found = own.find(ours.pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, processExecutable(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(describeRequester(ours.pid(), "", &own).program, found->program);
  const uint32_t pid = ours.pid();
  ours.end();
  EXPECT_FALSE(own.find(pid));
}

}  // namespace
}  // namespace cofrix::host
