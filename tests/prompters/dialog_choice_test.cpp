/*
 * Checks the rule that picks a passphrase dialog from three inputs: the configured askpass,
 * whether the session is graphical, and where zenity is. Each row gives the inputs, the expected
 * program and the start of the explanation.
 */
#include "prompters/dialog_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty.h"

namespace cofrix::prompt {
namespace {

using Program = DialogChoice::Program;

TEST(DialogChoice, AskpassFirstThenZenityInAGraphicalSession) {
  testing::TempDir dir;
  testing::writeFile(dir / "askpass", "#!/bin/sh\n");
  // The execute bit is the difference between "askpass" and "plain", which exists but must be
  // refused.
  ASSERT_EQ(::chmod((dir / "askpass").c_str(), 0755), 0);
  testing::writeFile(dir / "plain", "");
  const std::optional<std::string> zenity = "/usr/bin/zenity";
  // A configured askpass that cannot be used yields kNone even when zenity is available: a wrong
  // setting is reported, not silently replaced. Askpass itself needs no graphical session.
  struct Case {
    std::string askpass;
    bool graphical;
    std::optional<std::string> zenity;
    Program want;
    std::string detailStart;
  } cases[] = {
      {dir / "askpass", false, std::nullopt, Program::kAskpass, "passphrase dialog through"},
      {dir / "plain", true, zenity, Program::kNone, "COFRIX_ASKPASS names"},
      {dir / "missing", true, zenity, Program::kNone, "COFRIX_ASKPASS names"},
      {"no-such-askpass-here", true, zenity, Program::kNone, "COFRIX_ASKPASS names"},
      {"", true, zenity, Program::kZenity, "passphrase dialog through zenity"},
      {"", false, zenity, Program::kNone, "a graphical passphrase dialog needs a graphical"},
      {"", true, std::nullopt, Program::kNone, "a graphical passphrase dialog needs zenity"},
  };
  for (const auto& c : cases) {
    DialogChoice got = chooseDialog(c.askpass, c.graphical, c.zenity);
    EXPECT_EQ(got.program, c.want) << c.askpass << c.graphical;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.detail.rfind(c.detailStart, 0), 0u) << got.detail;
    if (c.want == Program::kAskpass) {
      EXPECT_EQ(got.path, c.askpass);
    } else if (c.want == Program::kZenity) {
      EXPECT_EQ(got.path, *zenity);
    }
  }
}

}  // namespace
}  // namespace cofrix::prompt
