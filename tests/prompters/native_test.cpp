// The background dialog where there is no osascript: an askpass program or zenity.
#ifndef __APPLE__

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "prompters/dialog.h"
#include "prompters/fixtures.h"
#include "prompters/prompters.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix::prompt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Points the prompter at the fake askpass script and clears the variables that steer it, so
// settings from the developer's own session cannot change a result. Tests then set just what they
// need.
class Askpass : public ::testing::Test {
 protected:
  Askpass() {
    for (const char* name : {"FAKE_ASKPASS_OUTPUT", "FAKE_ASKPASS_STDERR", "FAKE_ASKPASS_EXIT",
                             "FAKE_ASKPASS_HANG", "DISPLAY", "WAYLAND_DISPLAY"})
      env.unset(name);
    env.set("COFRIX_ASKPASS", FAKE_ASKPASS)
        .set("FAKE_ASKPASS_ARGS", argsFile)
        .set("FAKE_ASKPASS_PIDFILE", pidFile);
  }

  // The askpass program is looked up here, so COFRIX_ASKPASS and PATH must be set before the call.
  // Uses EXPECT because ASSERT needs a function returning void; on failure the result is null.
  std::unique_ptr<Prompter> make() {
    auto p = newNativePrompter();
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Must stay above argsFile and pidFile, which are built from it: members are initialised in the
  // order of their declaration, before the constructor body uses them.
  TempDir dir;
  std::string argsFile = dir / "args";
  std::string pidFile = dir / "pid";
  ScopedEnv env;
  PromptRequest request{"/notes/todo.txt", "read/write", 4242, ""};
};

TEST_F(Askpass, TextArrivesAsExactlyOneArgument) {
  env.set("FAKE_ASKPASS_OUTPUT", "pw\n");
  // Quotes, backslashes, a newline and a command substitution would each be altered or split if
  // the text went through a shell. It must arrive as one argument, byte for byte.
  request.description = "Say \"hi\" to C:\\path\\ and\nthe next line; $(not run) 'q'";
  auto r = make()->prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::readArgs(argsFile), std::vector<std::string>{request.description});
}

// With an empty description the text is generated from the request. The PID is known but no
// program is, hence "an unidentified program".
TEST_F(Askpass, GeneratedTextIsTheDescribedPrompt) {
  env.set("FAKE_ASKPASS_OUTPUT", "pw\n");
  ASSERT_TRUE(make()->prompt(Context::background(), request));
  EXPECT_EQ(
      testing::readArgs(argsFile),
      std::vector<std::string>{
          "Authorize read/write access to /notes/todo.txt by an unidentified program (PID 4242)"});
}

struct OutputCase {
  std::string name;
  std::string printed;
  std::optional<std::string> passphrase;  // nothing: cancelled
  friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the parameter through WithParamInterface because Askpass is already a Test; TestWithParam
// would bring in that base a second time.
class AskpassOutput : public Askpass, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(AskpassOutput, LosesOnlyTrailingLineEnds) {
  env.set("FAKE_ASKPASS_OUTPUT", GetParam().printed);
  auto r = make()->prompt(Context::background(), request);
  if (GetParam().passphrase) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(asText(*r), *GetParam().passphrase);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  }
}

// Only CR and LF at the very end are removed, in any mix: " sp ace \r\n\n\r" loses four bytes and
// keeps both outer spaces, while "a\nb\r\n" keeps its inner line break. If nothing is left, the
// prompt counts as cancelled and not as an empty passphrase.
INSTANTIATE_TEST_SUITE_P(Printed, AskpassOutput,
                         ::testing::Values(OutputCase{"LineFeed", "secret\n", "secret"},
                                           OutputCase{"NoLineEnd", "secret", "secret"},
                                           OutputCase{"SpacesAndMixedLineEnds", " sp ace \r\n\n\r",
                                                      " sp ace "},
                                           OutputCase{"InnerLineBreakKept", "a\nb\r\n", "a\nb"},
                                           OutputCase{"Nothing", "", std::nullopt},
                                           OutputCase{"OnlyLineEnds", "\r\n", std::nullopt}),
                         [](const auto& p) { return p.param.name; });

struct ExitCase {
  std::string name;
  std::string exitCode, stderrText;
  std::string message;  // empty: cancelled
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class AskpassExit : public Askpass, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(AskpassExit, CancelOrFailure) {
  // The script also prints a line, so these cases show that output is disregarded when the exit
  // status is not zero.
  env.set("FAKE_ASKPASS_OUTPUT", "ignored\n")
      .set("FAKE_ASKPASS_EXIT", GetParam().exitCode)
      .set("FAKE_ASKPASS_STDERR", GetParam().stderrText);
  auto r = make()->prompt(Context::background(), request);
  ASSERT_FALSE(r);
  if (GetParam().message.empty()) {
    EXPECT_EQ(r.error(), ErrAuthorizationCancelled);
  } else {
    EXPECT_EQ(r.error().message(), GetParam().message);
    EXPECT_FALSE(r.error().is(ErrAuthorizationCancelled));
  }
}

// Status 1 is a cancel whatever was printed. With another status the error text decides:
// "canceled" in any case means cancel, but "cancelled" with two l's does not contain that word and
// stays a failure. Failures name the program and its status and leave out what it wrote to stderr.
INSTANTIATE_TEST_SUITE_P(
    Status, AskpassExit,
    ::testing::Values(
        ExitCase{"ExitOne", "1", "", ""},
        ExitCase{"CanceledAnyCase", "2", "User CANCELED the dialog", ""},
        ExitCase{"AppleScriptCancel", "2", "execution error: User canceled. (-128)", ""},
        ExitCase{"OtherFailure", "2", "cannot open display",
                 std::string("show passphrase dialog: ") + FAKE_ASKPASS + " exited with status 2"},
        ExitCase{"CancelledIsNotCanceled", "3", "cancelled",
                 std::string("show passphrase dialog: ") + FAKE_ASKPASS + " exited with status 3"}),
    [](const auto& p) { return p.param.name; });

TEST_F(Askpass, CancellingTheTokenKillsTheDialog) {
  env.set("FAKE_ASKPASS_HANG", "1");
  auto prompter = make();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto pending =
      std::async(std::launch::async, [&, ctx = ctx] { return prompter->prompt(ctx, request); });
  // Without this wait the token could end before the dialog had started, and there would be no PID
  // to check.
  ASSERT_TRUE(testing::waitForLine(pidFile));
  pid_t pid = testing::readPid(pidFile);
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The bare prompter reports the token's own error; it is behind wrapForShutdown that a shutdown
  // becomes ErrAuthorizationCancelled.
  EXPECT_EQ(r.error(), ErrCanceled);
  // Holds only after the child was both killed and waited for, since an unreaped process still has
  // its PID.
  EXPECT_TRUE(testing::processGone(pid));
}

TEST_F(Askpass, ProgramThatCannotStartIsAFailure) {
  TempDir bin;
  std::string script = bin / "askpass";
  testing::writeFile(script, "#!/bin/sh\necho pw\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  env.set("COFRIX_ASKPASS", script);
  auto prompter = make();
  // Removed after make() has accepted it, so the setup check passes and the failure comes from
  // starting the program.
  ASSERT_EQ(::unlink(script.c_str()), 0);
  auto r = prompter->prompt(Context::background(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "show passphrase dialog: start " + script + ": no such file or directory");
}

TEST_F(Askpass, BareNameIsFoundInPath) {
  TempDir bin;
  ASSERT_EQ(::symlink(FAKE_ASKPASS, (bin / "my-askpass").c_str()), 0);
  // The directory goes in front of the existing PATH, so the bare name resolves to the link while
  // other programs can still be found.
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"))
      .set("COFRIX_ASKPASS", "my-askpass")
      .set("FAKE_ASKPASS_OUTPUT", "pw\n");
  auto r = make()->prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), "pw");
}

TEST_F(Askpass, ZenityInAGraphicalSession) {
  TempDir bin;
  // The fake script poses as zenity through its link name and records the options it is given.
  ASSERT_EQ(::symlink(FAKE_ASKPASS, (bin / "zenity").c_str()), 0);
  env.unset("COFRIX_ASKPASS")
      .set("WAYLAND_DISPLAY", "wayland-0")
      .set("PATH", bin.path().string())
      .set("FAKE_ASKPASS_OUTPUT", "pw\n");
  request.description = "Open C:\\dir_name";
  auto prompter = make();
  ASSERT_TRUE(prompter);
  auto r = prompter->prompt(Context::background(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asText(*r), "pw");
  // zenity would turn "\\" into "\" and "__" into "_", showing the text as it is.
  EXPECT_EQ(testing::readArgs(argsFile),
            (std::vector<std::string>{"--entry", "--hide-text", "--title", "cofrix", "--text",
                                      "Open C:\\\\dir__name"}));

  // Set after the prompter was made and still effective, because the script reads its environment
  // when a prompt starts it. Status 1 is how zenity reports the Cancel button.
  env.set("FAKE_ASKPASS_EXIT", "1");
  auto cancelled = prompter->prompt(Context::background(), request);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ErrAuthorizationCancelled);
}

// The variables are applied on top of an environment with no askpass, no display and an empty PATH
// directory.
struct SetupCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> set;
  std::string message;
  friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

class DialogSetup : public Askpass, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(DialogSetup, FailsSayingWhatIsMissing) {
  TempDir emptyBin;
  // The fixture's constructor has set COFRIX_ASKPASS, so it has to be removed again. The empty
  // directory hides any real zenity.
  env.unset("COFRIX_ASKPASS").set("PATH", emptyBin.path().string());
  // Must follow the reset above, or a case that sets COFRIX_ASKPASS would lose its value.
  for (const auto& [name, value] : GetParam().set) env.set(name, value);
  auto p = newNativePrompter();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), GetParam().message);
}

// An empty variable must give the same message as an unset one. AskpassMissing also has a display,
// yet the message is about the askpass and not about zenity, since a configured program is judged
// first.
INSTANTIATE_TEST_SUITE_P(
    Environments, DialogSetup,
    ::testing::Values(
        SetupCase{"NoSession",
                  {},
                  "a graphical passphrase dialog needs a graphical session (DISPLAY or "
                  "WAYLAND_DISPLAY) with zenity, or COFRIX_ASKPASS naming an askpass program"},
        SetupCase{"EmptyVariablesAreUnset",
                  {{"DISPLAY", ""}, {"COFRIX_ASKPASS", ""}},
                  "a graphical passphrase dialog needs a graphical session (DISPLAY or "
                  "WAYLAND_DISPLAY) with zenity, or COFRIX_ASKPASS naming an askpass program"},
        SetupCase{"SessionWithoutZenity",
                  {{"DISPLAY", ":0"}},
                  "a graphical passphrase dialog needs zenity (apt install zenity) or "
                  "COFRIX_ASKPASS"},
        SetupCase{"AskpassMissing",
                  {{"COFRIX_ASKPASS", "/nonexistent/askpass"}, {"DISPLAY", ":0"}},
                  "COFRIX_ASKPASS names \"/nonexistent/askpass\", which is not an executable "
                  "program"},
        SetupCase{"AskpassNotInPath",
                  {{"COFRIX_ASKPASS", "no-such-askpass"}},
                  "COFRIX_ASKPASS names \"no-such-askpass\", which is not an executable "
                  "program"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace cofrix::prompt

#endif
