/*
 * Runs TTYPrompter on a pseudo-terminal and watches it from the other side. A child process
 * prompts and reports its outcome together with the echo state as one string, while the parent
 * waits for output, types, sends signals and compares. The parent has to wait for the prompt and
 * for echo to go off before it types, or the terminal itself would echo the input. Cancellation,
 * ending signals, suspension and a missing terminal are covered as well.
 */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include "prompters/prompters.h"
#include "support/pty.h"
#include "support/wait.h"

namespace cofrix::prompt {
namespace {

// Has no description, so the prompter composes the sentence that the tests below wait for.
const PromptRequest kRequest{"/a.txt", "read", 7, ""};

// Runs in the terminal's child: the prompt's outcome, and whether echo was
// back on afterwards.
std::string promptOnTerminal(const Context& ctx = Context::background()) {
  TTYPrompter prompter;
  auto r = prompter.prompt(ctx, kRequest);
  // The prefix records which kind of result came back, since the parent sees nothing but text.
  std::string out =
      r ? "passphrase:" + std::string(asText(*r))
        : (r.error().is(ErrAuthorizationCancelled) ? "cancelled:" : "error:") + r.error().message();
  // Opened afresh, because echo is a setting of the terminal and not of the descriptor the
  // prompter used.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  termios mode{};
  ::tcgetattr(tty, &mode);
  out += (mode.c_lflag & ECHO) ? "|echo on" : "|echo off";
  // Marks the end of the terminal output. Once the parent has seen it, whatever the prompter wrote
  // before it has arrived too, and the output can be compared as a whole.
  if (::write(tty, "<done>", 6) != 6) out += "|write failed";
  ::close(tty);
  return out;
}

// outcome is what promptOnTerminal returns, without the echo suffix that the test appends.
struct Typing {
  std::string name;
  std::string typed;
  std::string outcome;
  friend void PrintTo(const Typing& c, std::ostream* os) { *os << c.name; }
};

class TerminalPrompt : public ::testing::TestWithParam<Typing> {};

TEST_P(TerminalPrompt, ReadsWithEchoOffAndRestoresIt) {
  const Typing& t = GetParam();
  testing::TerminalChild child([] { return promptOnTerminal(); });
  // The terminal turns each newline written into CR LF, hence "\r\n" here.
  ASSERT_TRUE(child.waitForOutput(
      "Authorize read access to /a.txt by an unidentified program (PID 7)\r\nPassphrase: "));
  ASSERT_TRUE(child.waitForEcho(false));
  child.type(t.typed);
  auto result = child.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, t.outcome + "|echo on");
  ASSERT_TRUE(child.waitForOutput("<done>"));
  // Nothing typed came back, only the line end the prompter writes itself.
  EXPECT_TRUE(child.output().ends_with("Passphrase: \r\n<done>")) << child.output();
}

// Backspaces erase bytes already typed and do nothing once none are left: in "ab\b\b\bcd" the
// third has no effect and "cd" remains. An entry that ends up empty counts as a cancellation, but
// end of input (\x04) before any byte is an error.
INSTANTIATE_TEST_SUITE_P(
    Input, TerminalPrompt,
    ::testing::Values(Typing{"SpacesKept", "  pass word  \n", "passphrase:  pass word  "},
                      Typing{"CarriageReturnEnds", "secret\r", "passphrase:secret"},
                      Typing{"BackspaceRemovesOne", "abX\bc\n", "passphrase:abc"},
                      Typing{"BackspaceAtStart", "\bab\n", "passphrase:ab"},
                      Typing{"MoreBackspacesThanBytes", "ab\b\b\bcd\n", "passphrase:cd"},
                      Typing{"EnterAlone", "\n", "cancelled:authorization cancelled"},
                      Typing{"AllErased", "a\b\n", "cancelled:authorization cancelled"},
                      Typing{"EndOfInputFirst", "\x04", "error:read passphrase: EOF"}),
    [](const auto& p) { return p.param.name; });

TEST(TTYPrompter, EndedTokenReturnsAtOnceWithoutWriting) {
  testing::TerminalChild child([] {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    return promptOnTerminal(ctx);
  });
  auto result = child.result();
  ASSERT_TRUE(result);
  // A token that has already ended is reported as the context's error, not as a cancelled
  // authorization.
  EXPECT_EQ(*result, "error:context canceled|echo on");
  ASSERT_TRUE(child.waitForOutput("<done>"));
  EXPECT_EQ(child.output(), "<done>");
}

TEST(TTYPrompter, EndingSignalsRestoreEchoFirst) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testing::TerminalChild child([] { return promptOnTerminal(); });
    ASSERT_TRUE(child.waitForOutput("Passphrase: "));
    ASSERT_TRUE(child.waitForEcho(false));
    // No line end is sent, so the prompt is still reading when the signal arrives.
    child.type("half typ");
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    EXPECT_EQ(child.endingSignal(), sig) << "the signal keeps its usual effect";
    // Terminal modes outlive the process that set them. Had the prompter died without restoring
    // echo, the terminal would stay silent.
    EXPECT_TRUE(child.waitForEcho(true)) << strsignal(sig);
  }
}

// A prompt in a process group of its own in the terminal's session, as a
// shell's job is: only such a group stops on SIGTSTP. It prints its PID,
// and hands its result back through the session leader.
std::string promptAsAJob() {
  // Carries the job's result to the session leader, whose return value is what TerminalChild
  // reports.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t job = ::fork();
  if (job == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    ::signal(SIGTTOU, SIG_IGN);
    // A background group that calls tcsetpgrp gets SIGTTOU, which would stop the job before it
    // became the foreground group. The signal is therefore ignored around the call and set back to
    // its default before the prompt runs.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    ::tcsetpgrp(tty, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    // The test needs this PID to signal the job, because child.pid() is that of the session
    // leader.
    std::string line = "<job " + std::to_string(::getpid()) + ">";
    if (::write(tty, line.data(), line.size()) < 0) ::_exit(1);
    std::string out = promptOnTerminal();
    ::_exit(::write(fds[1], out.data(), out.size()) < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  // The read loop ends at end of file, which comes when no write end is open any more. That is why
  // the parent closed its own copy first.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::waitpid(job, nullptr, 0);
  return out;
}

TEST(TTYPrompter, SuspendedPromptRestoresEchoAndHidesItAgainWhenContinued) {
  testing::TerminalChild child(promptAsAJob);
  ASSERT_TRUE(child.waitForOutput("Passphrase: "));
  const std::string& out = child.output();
  size_t at = out.find("<job ");
  ASSERT_NE(at, std::string::npos);
  // Skips the five characters of "<job "; stol then stops at the closing bracket, so "<job 812>"
  // gives 812.
  pid_t job = static_cast<pid_t>(std::stol(out.substr(at + 5)));
  ASSERT_TRUE(child.waitForEcho(false));

  ASSERT_EQ(::kill(job, SIGTSTP), 0);
  // In /proc/PID/stat the state letter follows the command name in parentheses, and T means
  // stopped. Stopping is asynchronous, so the file is polled.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readFile("/proc/" + std::to_string(job) + "/stat").find(") T ") !=
           std::string::npos;
  }));
  EXPECT_TRUE(child.waitForEcho(true));

  ASSERT_EQ(::kill(job, SIGCONT), 0);
  // Typing has to wait until the continued prompt has hidden the input again.
  EXPECT_TRUE(child.waitForEcho(false));
  child.type("secret\n");
  auto result = child.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "passphrase:secret|echo on");
}

TEST(TTYPrompter, WithoutATerminalFailsToOpenIt) {
  auto result = testing::runWithoutTerminal([] {
    TTYPrompter prompter;
    auto r = prompter.prompt(Context::background(), kRequest);
    return r ? std::string("passphrase")
             : r.error().message() + "|" + std::to_string(r.error().errnum());
  });
  ASSERT_TRUE(result);
  // Opening /dev/tty without a controlling terminal gives ENXIO, and the error carries the number
  // as well as the text.
  EXPECT_EQ(*result, "open /dev/tty: no such device or address|" + std::to_string(ENXIO));
}

}  // namespace
}  // namespace cofrix::prompt
