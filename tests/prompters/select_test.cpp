/*
 * Checks how a backend name and an optional pinentry path become a prompter, and how findPinentry
 * looks for the program. The Selection fixture replaces PATH and removes the display variables,
 * and each test then adds what it wants found. The parameterised tests call newPrompter and check
 * either the dynamic type of the result or the exact error text. The last tests call findPinentry
 * directly on small directory trees.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include "prompters/dialog.h"
#include "prompters/prompters.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix::prompt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Names the concrete class expected behind the Prompter pointer, so that a case table can state it
// as a value.
enum class Kind { TTY, Pinentry, Dialog };

// A PATH that holds nothing and a session without any dialog, so that only
// what a case sets up can be found.
class Selection : public ::testing::Test {
 protected:
  Selection() {
    env.set("PATH", emptyBin.path().string())
        .unset("COFRIX_ASKPASS")
        .unset("DISPLAY")
        .unset("WAYLAND_DISPLAY");
  }
  // Its path goes into PATH in the constructor, so the directory has to exist for as long as the
  // fixture does.
  TempDir emptyBin;
  ScopedEnv env;
};

struct SelectCase {
  std::string name;
  std::string backend;
  std::string pinentryPath;  // "<fixture>" stands for the fake pinentry
  bool askpass = false;
  Kind kind = Kind::TTY;
  friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }
};

class Backends : public Selection, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Backends, GiveThePrompterOfTheirName) {
  const SelectCase& c = GetParam();
  if (c.askpass) env.set("COFRIX_ASKPASS", FAKE_ASKPASS);
  std::string pinentry = c.pinentryPath == "<fixture>" ? FAKE_PINENTRY : c.pinentryPath;
  auto p = newPrompter(c.backend, pinentry);
  ASSERT_TRUE(p) << p.error().message();
  // Borrowed from p, which keeps ownership for the rest of the test.
  Prompter* prompter = p->get();
  switch (c.kind) {
    case Kind::TTY:
      EXPECT_TRUE(dynamic_cast<TTYPrompter*>(prompter));
      break;
    case Kind::Pinentry:
      // Fatal on a mismatch, because the next line dereferences the same cast.
      ASSERT_TRUE(dynamic_cast<PinentryPrompter*>(prompter));
      EXPECT_EQ(dynamic_cast<PinentryPrompter*>(prompter)->binary(), FAKE_PINENTRY);
      break;
    case Kind::Dialog:
      ASSERT_TRUE(dynamic_cast<DialogPrompter*>(prompter));
      EXPECT_EQ(dynamic_cast<DialogPrompter*>(prompter)->program().command.front(), FAKE_ASKPASS);
      break;
  }
}

// The three auto cases show the order of preference. With an askpass program and a pinentry both
// available the dialog wins; without the askpass the pinentry is taken; with a pinentry path that
// does not exist the terminal remains. That same path is an error when the backend is named
// "pinentry".
INSTANTIATE_TEST_SUITE_P(
    Names, Backends,
    ::testing::Values(SelectCase{"Tty", "tty", "", false, Kind::TTY},
                      SelectCase{"Pinentry", "pinentry", "<fixture>", false, Kind::Pinentry},
                      SelectCase{"Native", "native", "", true, Kind::Dialog},
                      SelectCase{"AutoPrefersTheDialog", "auto", "<fixture>", true, Kind::Dialog},
                      SelectCase{"AutoThenPinentry", "auto", "<fixture>", false, Kind::Pinentry},
                      SelectCase{"AutoFallsBackToTheTerminal", "auto", "/nonexistent/pinentry",
                                 false, Kind::TTY}),
    [](const auto& p) { return p.param.name; });

struct RefusalCase {
  std::string name;
  std::string backend;
  std::string pinentryPath;
  std::string message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public Selection, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NameTheProblem) {
  // A pinentry on PATH must not rescue an explicit path that is wrong.
  TempDir bin;
  ASSERT_EQ(::symlink(FAKE_PINENTRY, (bin / "pinentry").c_str()), 0);
  env.set("PATH", bin.path().string());
  // "<dir>" stands for the directory made above, a path that exists but is not a file, so
  // existence alone cannot be what makes a path acceptable.
  std::string path =
      GetParam().pinentryPath == "<dir>" ? bin.path().string() : GetParam().pinentryPath;
  auto p = newPrompter(GetParam().backend, path);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), GetParam().message);
}

// Backend names are matched with their case, and an unknown one is quoted with its control
// characters escaped: the newline in "dialog\n" appears in the message as a backslash and an n.
INSTANTIATE_TEST_SUITE_P(
    Names, Refusals,
    ::testing::Values(
        RefusalCase{"CapitalsAreUnknown", "TTY", "", "unknown prompt backend \"TTY\""},
        RefusalCase{"EmptyIsUnknown", "", "", "unknown prompt backend \"\""},
        RefusalCase{"UnknownIsQuoted", "dialog\n", "", "unknown prompt backend \"dialog\\n\""},
        RefusalCase{"PinentryPathIsADirectory", "pinentry", "<dir>",
                    "pinentry not found; install it or pass --pinentry PATH"},
        RefusalCase{"PinentryPathIsMissing", "pinentry", "/nonexistent/pinentry",
                    "pinentry not found; install it or pass --pinentry PATH"},
        RefusalCase{"NativeWithoutAnyDialog", "native", "",
                    "a graphical passphrase dialog needs a graphical session (DISPLAY or "
                    "WAYLAND_DISPLAY) with zenity, or COFRIX_ASKPASS naming an askpass program"}),
    [](const auto& p) { return p.param.name; });

// Names in PATH win over the fixed locations, in the candidates' order.
TEST_F(Selection, FindPinentrySearchesPathInCandidateOrder) {
  TempDir first, second;
  // Returns nothing because ASSERT_EQ can only be used in a void function. A failure in here
  // leaves the lambda, not the test.
  auto exe = [](const std::string& path) {
    testing::writeFile(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  exe(second / "pinentry-mac");
  // Two decoys for the first candidate name: a file without execute permission in the first
  // directory and a directory in the second. Both must be passed over, which leaves
  // second/pinentry-mac as the match.
  testing::writeFile(first / "pinentry", "not executable");
  ASSERT_EQ(::mkdir((second / "pinentry").c_str(), 0755), 0);
  env.set("PATH", first.path().string() + ":" + second.path().string());
  EXPECT_EQ(findPinentry(""), second / "pinentry-mac");

  // Now both directories hold a usable pinentry-mac, and the earlier PATH entry decides.
  exe(first / "pinentry-mac");
  EXPECT_EQ(findPinentry(""), first / "pinentry-mac");

  // Making the decoy executable puts two candidates in the same directory, and "pinentry" comes
  // before "pinentry-mac".
  std::string plain = first / "pinentry";
  ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
  EXPECT_EQ(findPinentry(""), plain);
}

TEST_F(Selection, FindPinentryTakesAnExplicitPathAsItIs) {
  TempDir dir;
  std::string file = dir / "anything";
  testing::writeFile(file, "");  // existing is enough; starting it is the prompter's concern
  EXPECT_EQ(findPinentry(file), file);
  std::string link = dir / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // The link's own path comes back, not its target's.
  EXPECT_EQ(findPinentry(link), link);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "dirlink").c_str()), 0);
  // Links are followed to see what they lead to, so one to a directory is refused like a missing
  // path, with an empty string.
  EXPECT_EQ(findPinentry(dir / "dirlink"), "");
  EXPECT_EQ(findPinentry(dir / "missing"), "");
}

}  // namespace
}  // namespace cofrix::prompt
