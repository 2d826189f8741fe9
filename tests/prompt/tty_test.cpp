/*
 * Runs TTYPrompter in a child process with its own terminal and checks what it returns, what it
 * writes and whether echo comes back on. The child packs its outcome and the final echo state into
 * one string, while the test plays the user on the other end: it waits for the prompt, types, and
 * compares both the string and the raw terminal output.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include "prompt/prompters.h"
#include "support/pty.h"

namespace cofrix::prompt {
namespace {

const PromptRequest kRequest{"/a.txt", "read", 7, ""};

// Runs in the terminal's child: the prompt's outcome, and whether echo was
// back on afterwards.
std::string promptOnTerminal(const Context& ctx = Context::background()) {
  TTYPrompter prompter;
  auto r = prompter.prompt(ctx, kRequest);
  // The prefix keeps a cancelled prompt apart from other failures, which the message alone would
  // not prove.
  std::string out =
      r ? "passphrase:" + std::string(asText(*r))
        : (r.error().is(ErrAuthorizationCancelled) ? "cancelled:" : "error:") + r.error().message();
  // Opened afresh after the prompt returned, so the mode read is the one the prompter left on the
  // terminal.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  termios mode{};
  ::tcgetattr(tty, &mode);
  out += (mode.c_lflag & ECHO) ? "|echo on" : "|echo off";
  // Marks the end of the child's output; once the test sees it, whatever the prompter wrote before
  // it has arrived too.
  if (::write(tty, "<done>", 6) != 6) out += "|write failed";
  ::close(tty);
  return out;
}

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
  ASSERT_TRUE(child.waitForOutput("Authorize read access to /a.txt (PID 7)\r\nPassphrase: "));
  // The prompt text alone is not enough to start typing: bytes that arrive while echo is still on
  // would appear in the output and fail the last check.
  ASSERT_TRUE(child.waitForEcho(false));
  child.type(t.typed);
  auto result = child.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, t.outcome + "|echo on");
  ASSERT_TRUE(child.waitForOutput("<done>"));
  // Nothing typed came back, only the line end the prompter writes itself.
  EXPECT_TRUE(child.output().ends_with("Passphrase: \r\n<done>")) << child.output();
}

// In MoreBackspacesThanBytes the first two backspaces erase "b" and "a", the third finds nothing
// to erase, and "cd" remains. An empty line counts as cancelled, however it became empty, while
// \x04 (Ctrl-D) with nothing typed is end of input and therefore an error.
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
  EXPECT_EQ(*result, "error:context canceled|echo on");
  ASSERT_TRUE(child.waitForOutput("<done>"));
  // Just the child's own marker: neither the prompt text nor a line end may be written for a token
  // that has already ended.
  EXPECT_EQ(child.output(), "<done>");
}

// Without a controlling terminal, opening /dev/tty fails with ENXIO; the errno value must survive
// next to the message.
TEST(TTYPrompter, WithoutATerminalFailsToOpenIt) {
  auto result = testing::runWithoutTerminal([] {
    TTYPrompter prompter;
    auto r = prompter.prompt(Context::background(), kRequest);
    return r ? std::string("passphrase")
             : r.error().message() + "|" + std::to_string(r.error().errnum());
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "open /dev/tty: no such device or address|" + std::to_string(ENXIO));
}

}  // namespace
}  // namespace cofrix::prompt
