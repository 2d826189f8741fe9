/*
 * Drives PinentryPrompter against a fake pinentry program whose behaviour is chosen through
 * environment variables. The fixture gives the fake a log and a PID file in a temporary directory.
 * A test sets switches in env, calls prompt, then checks the returned result, the lines the fake
 * logged and whether its process is gone. Switches have to be set before prompt is called, because
 * the fake reads them from the environment it is started with. The terminal tests run prompt in a
 * child with or without a terminal and read the log afterwards in the parent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "prompters/assuan.h"
#include "prompters/fixtures.h"
#include "prompters/prompters.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix::prompt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Every fake-pinentry switch starts off, so the outer environment cannot leak in.
class Pinentry : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so log and pidFile already hold their paths here.
  Pinentry() {
    for (const char* name :
         {"FAKE_PINENTRY_PIN", "FAKE_PINENTRY_DATA", "FAKE_PINENTRY_CANCEL", "FAKE_PINENTRY_HANG",
          "FAKE_PINENTRY_GREETING", "FAKE_PINENTRY_CLOSE_AFTER_GREETING", "FAKE_PINENTRY_FAIL",
          "FAKE_PINENTRY_CHATTY", "FAKE_PINENTRY_REFUSE_OPTIONS"})
      env.unset(name);
    env.set("FAKE_PINENTRY_LOG", log).set("FAKE_PINENTRY_PIDFILE", pidFile);
  }

  // The lines pinentry received; the terminal options depend on how the
  // test is run, so they are checked on their own.
  std::vector<std::string> exchange() const {
    // Keeps the order in which the fake logged the lines, so tests may index into the result or
    // look at its last element.
    std::vector<std::string> lines;
    for (std::string& line : testing::readLines(log))
      if (!line.starts_with("OPTION ")) lines.push_back(std::move(line));
    return lines;
  }

  // dir has to be declared before log and pidFile, whose initialisers build paths from it. Members
  // are destroyed in reverse, so env goes before the directory does.
  TempDir dir;
  std::string log = dir / "pinentry.log";
  std::string pidFile = dir / "pinentry.pid";
  ScopedEnv env;
  PinentryPrompter prompter{FAKE_PINENTRY};
  // The last field is the description. Left empty, it makes the prompter compose its own text from
  // the path, the access and the PID.
  PromptRequest request{"/notes/todo.txt", "read", 4242, ""};
};

TEST_F(Pinentry, SpeaksTheExchangeAndReturnsTheEntry) {
  env.set("FAKE_PINENTRY_PIN", "correct horse");
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), "correct horse");
  // The whole list is compared, so an extra, missing or reordered command fails the test as well
  // as a wrong text.
  EXPECT_EQ(
      exchange(),
      (std::vector<std::string>{
          "SETTITLE cofrix",
          "SETDESC Authorize read access to /notes/todo.txt by an unidentified program (PID 4242)",
          "SETPROMPT Passphrase:", "GETPIN", "BYE"}));
  EXPECT_TRUE(testing::processGone(testing::readPid(pidFile)));
}

TEST_F(Pinentry, DescriptionIsEscapedOntoOneLine) {
  env.set("FAKE_PINENTRY_PIN", "x");
  // Assuan commands end at a newline, so a raw one would cut the description short and turn the
  // rest into another command. The percent sign is escaped too, or the receiver would decode it:
  // "100%\n" travels as "100%25%0A".
  request.description = "Unlock 100%\nof the vault\r";
  ASSERT_TRUE(prompter.prompt(Context::background(), request));
  EXPECT_EQ(exchange().at(1), "SETDESC Unlock 100%25%0Aof the vault%0D");
}

TEST_F(Pinentry, EntryIsDecodedExactly) {
  // Leading and trailing spaces, a percent sign and a CR LF pair together show that the entry is
  // neither trimmed nor left half decoded.
  const std::string pin = "  50% off\r\nand more  ";
  env.set("FAKE_PINENTRY_PIN", pin);
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), pin);
}

TEST_F(Pinentry, DataLinesAreJoinedAndDecoded) {
  // Two data lines answer one GETPIN. The first gives "ab", and in the second %63 is the byte for
  // "c", giving "cd"; joined without a separator they make "abcd".
  env.set("FAKE_PINENTRY_DATA", "D ab\nD %63d");
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), "abcd");
}

TEST_F(Pinentry, CommentStatusAndEmptyLinesAreSkipped) {
  env.set("FAKE_PINENTRY_CHATTY", "1").set("FAKE_PINENTRY_PIN", "pw");
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), "pw");
}

// One environment switch and the value that makes the fake answer in a way the prompter must treat
// as a cancellation. name becomes the test's suffix, so it must stay a valid identifier.
struct CancelCase {
  std::string name;
  std::string variable, value;
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

class PinentryCancels : public Pinentry, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PinentryCancels, AsAuthorizationCancelledAfterSayingBye) {
  env.set(GetParam().variable, GetParam().value);
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  // The session is closed properly even though no passphrase came out of it.
  EXPECT_EQ(exchange().back(), "BYE");
  EXPECT_TRUE(testing::processGone(testing::readPid(pidFile)));
}

// An explicit cancel, an empty entry and an entry that cannot be decoded end in the same error. In
// "%zz" the two characters after the percent sign are not hex digits.
INSTANTIATE_TEST_SUITE_P(Answers, PinentryCancels,
                         ::testing::Values(CancelCase{"UserCancels", "FAKE_PINENTRY_CANCEL", "1"},
                                           CancelCase{"EmptyEntry", "FAKE_PINENTRY_PIN", ""},
                                           CancelCase{"BadlyEscapedEntry", "FAKE_PINENTRY_DATA",
                                                      "D %zz"}),
                         [](const auto& p) { return p.param.name; });

// Like CancelCase, but with the full error text expected, since these failures have to stay
// distinguishable from each other.
struct FailureCase {
  std::string name;
  std::string variable, value;
  std::string message;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class PinentryFails : public Pinentry, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PinentryFails, WithTheErrorAndNoProcessLeft) {
  env.set(GetParam().variable, GetParam().value);
  auto r = prompter.prompt(Context::background(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().message);
  // A broken pinentry must not look like a user who declined, so the cancellation error may not be
  // anywhere in this one.
  EXPECT_FALSE(r.error().is(ErrAuthorizationCancelled));
  EXPECT_TRUE(testing::processGone(testing::readPid(pidFile)));
}

// A refused greeting is reported with a "pinentry greeting: " prefix, while an ERR reply to a
// later command is passed on as it came.
INSTANTIATE_TEST_SUITE_P(
    Peers, PinentryFails,
    ::testing::Values(FailureCase{"GreetingRefused", "FAKE_PINENTRY_GREETING", "ERR 1 not today",
                                  "pinentry greeting: ERR 1 not today"},
                      FailureCase{"OutputEndsAfterGreeting", "FAKE_PINENTRY_CLOSE_AFTER_GREETING",
                                  "1", "unexpected EOF"},
                      FailureCase{"SettingRefused", "FAKE_PINENTRY_FAIL", "SETPROMPT",
                                  "ERR 83886081 General error"}),
    [](const auto& p) { return p.param.name; });

TEST_F(Pinentry, GreetingThatNeverEndsIsAnEofError) {
  // The output ends before any response has ended.
  TempDir bin;
  std::string script = bin / "mute";
  // The script prints one comment line and exits. Comments do not count as a response, so the
  // prompter reads on and meets the end of the output while still waiting for the greeting.
  testing::writeFile(script, "#!/bin/sh\nprintf '# hello\\n'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  PinentryPrompter mute(script);
  auto r = mute.prompt(Context::background(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pinentry greeting: unexpected EOF");
  // The prefix added to the message does not hide the underlying error from is().
  EXPECT_TRUE(r.error().is(ErrUnexpectedEOF));
}

TEST_F(Pinentry, ProgramThatCannotStart) {
  std::string missing = dir / "no-pinentry";
  PinentryPrompter absent(missing);
  auto r = absent.prompt(Context::background(), request);
  ASSERT_FALSE(r);
  // The outer "start pinentry: " is put before the message of the failed start, and the errno
  // survives that wrapping.
  EXPECT_EQ(r.error().message(),
            "start pinentry: start " + missing + ": no such file or directory");
  EXPECT_EQ(r.error().errnum(), ENOENT);
}

TEST_F(Pinentry, CancellingTheTokenKillsPinentry) {
  env.set("FAKE_PINENTRY_HANG", "1");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // prompt blocks while the fake hangs, so it runs on another thread. That thread takes its own
  // copy of ctx, while prompter and request are borrowed and must outlive pending.
  auto pending =
      std::async(std::launch::async, [&, ctx = ctx] { return prompter.prompt(ctx, request); });
  // Seeing GETPIN in the log proves that the fake is running and has been asked for the entry.
  // Cancelling earlier could test the not-yet-started path instead.
  ASSERT_TRUE(testing::waitForLine(log, "GETPIN"));
  pid_t pid = testing::readPid(pidFile);
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  EXPECT_TRUE(testing::processGone(pid));
}

TEST_F(Pinentry, EndedTokenStartsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto r = prompter.prompt(ctx, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  // The fake writes its PID file when it runs, so a missing file shows that no process was
  // started.
  EXPECT_EQ(::access(pidFile.c_str(), F_OK), -1);
}

class PinentryOnTerminal : public Pinentry, public ::testing::WithParamInterface<bool> {};

// Terminal pinentries learn where to draw; one that does not know the
// options refuses them, and the exchange goes on.
TEST_P(PinentryOnTerminal, IsToldTheTerminalRightAfterTheGreeting) {
  env.set("FAKE_PINENTRY_PIN", "pw").set("TERM", "xterm-test");
  if (GetParam()) env.set("FAKE_PINENTRY_REFUSE_OPTIONS", "1");
  // The lambda runs in another process, where a failed expectation would not reach this test. It
  // therefore returns a string, with failures marked "error: ", and the parent does the checking.
  testing::TerminalChild child([&] {
    auto r = prompter.prompt(Context::background(), request);
    return r ? std::string(asText(*r)) : "error: " + r.error().message();
  });
  auto result = child.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "pw");
  auto lines = testing::readLines(log);
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "OPTION ttyname=" + child.terminalName());
  EXPECT_EQ(lines[1], "OPTION ttytype=xterm-test");
  EXPECT_EQ(lines[2], "SETTITLE cofrix");
}

// The parameter says whether the fake refuses the options. The expected lines are the same for
// both values.
INSTANTIATE_TEST_SUITE_P(Options, PinentryOnTerminal, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Refused" : "Accepted"; });

TEST_F(Pinentry, WithoutATerminalNoOptionsAreSent) {
  env.set("FAKE_PINENTRY_PIN", "pw");
  auto result = testing::runWithoutTerminal([&] {
    auto r = prompter.prompt(Context::background(), request);
    return r ? std::string(asText(*r)) : "error: " + r.error().message();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "pw");
  // Reads the raw log because exchange() drops OPTION lines and would hide the very thing tested
  // here.
  EXPECT_EQ(testing::readLines(log).at(0), "SETTITLE cofrix");
}

}  // namespace
}  // namespace cofrix::prompt
