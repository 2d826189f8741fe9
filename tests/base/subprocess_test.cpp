/*
 * Checks the life of a child process: starting it, feeding and reading its streams, waiting,
 * cancelling and cleaning up. Most tests run a short shell script, either through runSubprocess,
 * which turns a bad exit into an error, or through start and wait, which report the exit as a
 * status. Tests that cancel or destroy a child use a sleep far longer than the test, so a kill
 * that does not happen shows up as a hang. Several also ask the kernel whether the child was
 * really reaped.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "support/pty.h"

namespace cofrix {
namespace {

using namespace std::chrono_literals;
using Output = SubprocessOptions::Output;
using Input = SubprocessOptions::Input;

// Uses the full path of the shell, which is also the name that appears in the error messages.
SubprocessOptions shell(const std::string& script) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// True once no process with this id exists (it was reaped, not left a zombie).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Subprocess, CollectsBothStreamsAndTheExitCode) {
  auto st = Subprocess::start(Context::background(), shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(st) << st.error().message();
  auto status = st->wait();
  // An exit code of 3 is still a successful wait. Turning it into an error is left to
  // runSubprocess.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->signal, 0);
  EXPECT_FALSE(status->cancelled);
  EXPECT_EQ(status->output, "out");
  EXPECT_EQ(status->error, "err");
}

TEST(Subprocess, RunReportsFailuresAsErrors) {
  auto exited = runSubprocess(Context::background(), shell("exit 7"));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(), "/bin/sh exited with status 7");

  // The shell expands $$ to its own process id, so it ends itself with SIGTERM, signal 15.
  auto killed = runSubprocess(Context::background(), shell("kill -TERM $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "/bin/sh was killed by signal 15");

  auto ok = runSubprocess(Context::background(), shell("echo fine"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output, "fine\n");
}

struct Volume {
  size_t perStream;
  size_t maxCollected;
  // Found by the test framework, which prints the parameter with it when a case fails.
  friend void PrintTo(const Volume& v, std::ostream* os) {
    *os << v.perStream << " bytes per stream, " << v.maxCollected << " kept";
  }
};

class LargeOutput : public ::testing::TestWithParam<Volume> {};

// Both streams far beyond a pipe's buffer: reading only one of them at a
// time would leave the child blocked on the other.
TEST_P(LargeOutput, NeitherPipeBlocksAndCollectionIsBounded) {
  const Volume v = GetParam();
  std::string n = std::to_string(v.perStream);
  // Writes four rounds of a quarter to one stream and then to the other. With 400000 bytes a
  // quarter is 100000, more than the 65536 a Linux pipe holds by default, so the child blocks in
  // the first round unless both pipes are drained.
  auto o = shell("i=0; while [ $i -lt 4 ]; do head -c " + std::to_string(v.perStream / 4) +
                 " /dev/zero | tr '\\0' o; head -c " + std::to_string(v.perStream / 4) +
                 " /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
  o.maxCollected = v.maxCollected;
  auto status = runSubprocess(Context::background(), o);
  ASSERT_TRUE(status) << status.error().message();
  // Output past the limit is read and dropped, not left in the pipe. A limit of 0 keeps nothing,
  // and the child must still run to a normal exit.
  size_t expected = std::min(v.perStream, v.maxCollected);
  EXPECT_EQ(status->output, std::string(expected, 'o'));
  EXPECT_EQ(status->error, std::string(expected, 'e'));
}

INSTANTIATE_TEST_SUITE_P(Volumes, LargeOutput,
                         ::testing::Values(Volume{400000, 1 << 20}, Volume{2000000, 1000},
                                           Volume{400000, 0}));

TEST(Subprocess, SecretOutputGoesToTheWipedBuffer) {
  auto o = shell("printf 'pass phrase'; printf note >&2");
  o.output = Output::CollectSecret;
  auto status = runSubprocess(Context::background(), o);
  ASSERT_TRUE(status);
  EXPECT_EQ(asText(status->secretOutput), "pass phrase");
  // The secret must not turn up in the ordinary string as well.
  EXPECT_EQ(status->output, "");
  EXPECT_EQ(status->error, "note");

  auto o2 = shell("true");
  // Secret collection is refused for standard error, and already by start.
  o2.error = Output::CollectSecret;
  EXPECT_FALSE(Subprocess::start(Context::background(), o2));
}

struct StartFailure {
  std::string program;
  std::string message;
  friend void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.program; }
};

class StartFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFailures, NameTheProgramAndTheCause) {
  SubprocessOptions o;
  o.argv = {GetParam().program};
  auto p = Subprocess::start(Context::background(), o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StartFailures,
    ::testing::Values(
        StartFailure{"cofrix-test-no-such-program",
                     "start cofrix-test-no-such-program: executable file not found in $PATH"},
        StartFailure{"/nonexistent/prog", "start /nonexistent/prog: no such file or directory"},
        StartFailure{"/etc/passwd", "start /etc/passwd: permission denied"}));

TEST(Subprocess, FindsBareNamesInPath) {
  testing::TempDir dir;
  std::string tool = dir / "cofrix-test-tool";
  testing::writeFile(tool, "#!/bin/sh\necho found \"$0\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // A non-executable file of the same name earlier in PATH is skipped.
  testing::TempDir earlier;
  testing::writeFile(earlier / "cofrix-test-tool", "not a program");

  std::string oldPath = ::getenv("PATH");
  // The search has to pass a file that is not executable and a relative entry before it reaches
  // the tool.
  std::string path = earlier.path().string() + ":relative:" + dir.path().string() + ":" + oldPath;
  ::setenv("PATH", path.c_str(), 1);
  auto found = lookPath("cofrix-test-tool");
  SubprocessOptions o;
  o.argv = {"cofrix-test-tool"};
  auto status = runSubprocess(Context::background(), o);
  ::setenv("PATH", oldPath.c_str(), 1);

  // Assertions wait until PATH is restored, because a failing one returns and would leave the
  // changed PATH to later tests.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tool);
  ASSERT_TRUE(status) << status.error().message();
  // The script prints the path it was run by, which proves that the tool found is also the one
  // executed.
  EXPECT_EQ(status->output, "found " + tool + "\n");
}

TEST(Subprocess, InputIsEmptyOrAPipe) {
  SubprocessOptions o;
  o.argv = {"cat"};
  // No input was asked for, so cat meets the end of its input at once and exits.
  auto empty = runSubprocess(Context::background(), o);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->output, "");

  o.input = Input::Pipe;
  auto p = Subprocess::start(Context::background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->writeInput(bytes("hello\n")));
  // cat runs until its input ends, so waiting with the pipe still open would block.
  p->closeInput();
  auto status = p->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->output, "hello\n");
}

TEST(Subprocess, WritingToAnEndedChildFailsInsteadOfRaisingSigpipe) {
  auto o = shell("exit 0");
  o.input = Input::Pipe;
  auto p = Subprocess::start(Context::background(), o);
  ASSERT_TRUE(p);
  // Waiting first makes sure the reading end is gone, so the write below cannot land in the pipe's
  // buffer and succeed.
  ASSERT_TRUE(p->wait());
  auto w = p->writeInput(bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().errnum(), EPIPE);
  EXPECT_EQ(w.error().message(), "write: broken pipe");
  sigset_t pending;
  sigpending(&pending);
  // A signal that was blocked during the write and left pending would strike later, once
  // unblocked, so none may remain.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Subprocess, PipedOutputIsReadByTheCaller) {
  auto o = shell("echo line");
  o.output = Output::Pipe;
  auto p = Subprocess::start(Context::background(), o);
  ASSERT_TRUE(p);
  ASSERT_GE(p->outputFd(), 0);
  char buf[16] = {};
  ssize_t n = ::read(p->outputFd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "line\n");
  auto status = p->wait();
  ASSERT_TRUE(status);
  // Output sent to a pipe belongs to the caller and is not collected a second time.
  EXPECT_EQ(status->output, "");
  // Streams that were not set up as pipes have no descriptor and report -1.
  EXPECT_EQ(p->inputFd(), -1);
  EXPECT_EQ(p->errorFd(), -1);
}

TEST(Subprocess, CancellingTheTokenKillsABlockedChild) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // With exec, sleep takes over the shell's process id, so the kill hits the sleeping process
  // itself and leaves no orphan.
  auto o = shell("echo ready; exec sleep 1000");
  o.output = Output::Pipe;
  auto p = Subprocess::start(ctx, o);
  ASSERT_TRUE(p);
  char buf[6];
  ASSERT_EQ(::read(p->outputFd(), buf, sizeof buf), 6);  // running, not just spawned
  pid_t pid = p->pid();
  // Cancels from a second thread, since this one is about to block in wait.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto status = p->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cancelled);
  EXPECT_EQ(status->signal, SIGKILL);
  // A child ended by a signal has no exit code, which is reported as -1.
  EXPECT_EQ(status->code, -1);
  EXPECT_TRUE(gone(pid));
}

TEST(Subprocess, RunReturnsTheTokensError) {
  auto [timed, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto status = runSubprocess(timed, shell("exec sleep 1000"));
  ASSERT_FALSE(status);
  // The result is the token's own error, not a message about a child killed by a signal.
  EXPECT_EQ(status.error(), ErrDeadlineExceeded);
}

TEST(Subprocess, EndedTokenStartsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  testing::TempDir dir;
  std::string marker = dir / "ran";
  auto p = Subprocess::start(ctx, shell("touch " + marker));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ErrCanceled);
  // The script would have created the marker, so its absence shows that no child ran.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Subprocess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto p = Subprocess::start(Context::background(), shell("exec sleep 1000"));
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // The scope above has ended and destroyed the child's handle. ECHILD means there is nothing left
  // to collect: the destructor has already waited for the child, not just sent it a signal.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(gone(pid));
}

TEST(Subprocess, ChildSeesOnlyTheStandardDescriptors) {
  // Deliberately without O_CLOEXEC, as careless code elsewhere might open it.
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  SubprocessOptions o;
  // /proc/self is resolved by ls, so the listing shows the child's descriptors, not the test's.
  o.argv = {"ls", "/proc/self/fd"};
  auto status = runSubprocess(Context::background(), o);
  ::close(57);
  ASSERT_TRUE(status);
  std::set<std::string> fds;
  std::istringstream in(status->output);
  for (std::string line; std::getline(in, line);) fds.insert(line);
  // 0-2 are the standard streams, 3 is the directory ls is reading.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(Subprocess, GrandchildHoldingTheOutputDoesNotDelayWait) {
  // The background cat keeps standard output open until its input closes,
  // which happens only after wait() has returned.
  auto o = shell("cat <&0 & echo started");
  o.input = Input::Pipe;
  auto p = Subprocess::start(Context::background(), o);
  ASSERT_TRUE(p);
  // Must return when the shell exits, not when the output pipe reaches its end, which the cat is
  // still holding off.
  auto status = p->wait();
  p->closeInput();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->output, "started\n");
}

TEST(Subprocess, RunsInTheGivenDirectory) {
  testing::TempDir dir;
  auto o = shell("pwd -P");
  o.directory = dir.path().string();
  auto status = runSubprocess(Context::background(), o);
  ASSERT_TRUE(status);
  char real[PATH_MAX];
  // The temporary directory may be reached through symbolic links, which pwd -P resolves, so the
  // expected path is resolved too.
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  EXPECT_EQ(status->output, std::string(real) + "\n");
}

TEST(Subprocess, WaitingTwiceReportsTheSameStatus) {
  auto p = Subprocess::start(Context::background(), shell("exit 4"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait()->code, 4);
  // The kernel gives out an exit status once, so the second answer has to come from what the first
  // wait stored.
  EXPECT_EQ(p->wait()->code, 4);
}

}  // namespace
}  // namespace cofrix
