/*
 * Checks how link targets and edit session commands are parsed, and which error the path-based
 * calls report. The parsers are run on plain strings. The path-based calls get only paths that
 * lead to no file, so the system's ENOENT must come back through them. An error's errnum() tells
 * the two kinds apart: a system error carries its errno, a refused token carries 0.
 */
#include "control/control_attributes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/pty.h"

namespace cofrix::control {
namespace {

using testing::TempDir;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

TEST(LinkTargetValue, IsACleanedPathOfBoundedLength) {
  EXPECT_EQ(*parseLinkTarget("/mnt/cofrix//home/a/../b.txt"), "/mnt/cofrix/home/b.txt");
  // The limit is inclusive: kMaxLinkTarget bytes pass, and one more is refused below.
  EXPECT_EQ(parseLinkTarget(std::string(kMaxLinkTarget, 'a'))->size(), kMaxLinkTarget);
  // The explicit length 4 keeps the NUL and the b in the view; without it the view would stop at
  // "/a".
  for (std::string_view bad : {std::string_view(""), std::string_view("/a\0b", 4)}) {
    EXPECT_EQ(parseLinkTarget(bad).error().message(), "invalid link target");
  }
  EXPECT_FALSE(parseLinkTarget(std::string(kMaxLinkTarget + 1, 'a')));
}

TEST(EditSessionCommand, ParsesBeginAndEndWithAWellFormedToken) {
  const std::string lower(kToken);
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string value;
    std::string word;   // empty when refused
    std::string error;  // when refused
  };
  // Dropping a digit leaves 31 and adding one makes 33. The "g" and blank cases are back at 32, so
  // only the character can be what refuses them. The word must match exactly, case and colon
  // included.
  const Case cases[] = {
      {"begin:" + lower, "begin", ""},
      {"end:" + lower, "end", ""},
      {"begin:" + upper, "begin", ""},
      {"end:0123456789AbCdEf0123456789aBcDeF", "end", ""},
      {"begin:" + lower.substr(1), "", "invalid edit session token"},
      {"begin:" + lower + "0", "", "invalid edit session token"},
      {"begin:" + lower.substr(1) + "g", "", "invalid edit session token"},
      {"end:" + lower.substr(1) + " ", "", "invalid edit session token"},
      {"begin:" + lower + std::string(1, '\0'), "", "invalid edit session token"},
      {"begin:", "", "invalid edit session token"},
      {"start:" + lower, "", "invalid edit session command"},
      {"Begin:" + lower, "", "invalid edit session command"},
      {"begin" + lower, "", "invalid edit session command"},
      {" end:" + lower, "", "invalid edit session command"},
      {"", "", "invalid edit session command"},
  };
  for (const auto& c : cases) {
    auto parsed = parseEditSessionCommand(c.value);
    if (c.word.empty()) {
      ASSERT_FALSE(parsed) << c.value;
      EXPECT_EQ(parsed.error().message(), c.error) << c.value;
    } else {
      ASSERT_TRUE(parsed) << c.value << ": " << parsed.error().message();
      EXPECT_EQ(parsed->word, c.word);
      // The token is what follows the colon, from offset 4 for "end:", with its letters' case kept
      // as given.
      EXPECT_EQ(parsed->token, c.value.substr(c.word.size() + 1));
    }
  }
}

TEST(ControlAttributes, CommandSideReportsTheAttributeCallsSystemError) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string dangling = dir / "link";
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);

  // The link is followed, so its missing target is what fails.
  for (const auto& path : {missing, dangling}) {
    auto marked = markProtectedLink(path);
    ASSERT_FALSE(marked) << path;
    EXPECT_EQ(marked.error().errnum(), ENOENT) << marked.error().message();
    auto begun = beginEditSessionAt(path);
    ASSERT_FALSE(begun) << path;
    EXPECT_EQ(begun.error().errnum(), ENOENT) << begun.error().message();
    auto ended = endEditSessionAt(path, kToken);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().errnum(), ENOENT);
  }

  // The token is checked before anything is sent.
  auto badToken = endEditSessionAt(missing, "not a token");
  ASSERT_FALSE(badToken);
  EXPECT_EQ(badToken.error().message(), "invalid edit session token");
  // The path is missing too, so a call that got as far as the file would have reported ENOENT
  // instead of 0.
  EXPECT_EQ(badToken.error().errnum(), 0);
}

}  // namespace
}  // namespace cofrix::control
