#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "prompt/prompter.h"

namespace cofrix::prompt {
namespace {

struct DescribeCase {
  const char* name;
  std::string path;
  std::string shown;
  friend void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

// A name may carry anything but "/" and NUL, and so may the path of the
// program that asks; nothing either carries may add a line, move the cursor
// or fake the program or PID of the text.
TEST_P(Describe, ShowsThePathAndProgramSoTheyCannotForgeTheText) {
  PromptRequest request{.path = GetParam().path, .operation = "read", .pid = 42,
                        .program = GetParam().path};
  EXPECT_EQ(describePrompt(request), "Authorize read access to " + GetParam().shown + " by " +
                                         GetParam().shown + " (PID 42)");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Describe,
    ::testing::Values(
        DescribeCase{"Plain", "/home/ann/notes.txt", "/home/ann/notes.txt"},
        DescribeCase{"Unicode", "/home/ann/ünïcode ✓", "/home/ann/ünïcode ✓"},
        DescribeCase{"Newline", "/a\nb (PID 1)", "\"/a\\nb (PID 1)\""},
        DescribeCase{"CarriageReturn", "/a\rAuthorize", "\"/a\\rAuthorize\""},
        DescribeCase{"Escape", "/a\x1b[2Jb", "\"/a\\x1b[2Jb\""},
        DescribeCase{"C1Control", "/a\xc2\x9b" "b", "\"/a\\u009bb\""},
        DescribeCase{"InvalidUtf8", "/a\xff", "\"/a\\xff\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Who asks: a program by its executable, cofrix's own commands by their
// command, a hidden one as unidentified, by the name it claims, quoted.
TEST(DescribeText, NamesWhoAsksAsFarAsItIsKnown) {
  struct Case {
    host::Requester who;
    std::string by;
  } cases[] = {
      {{7, "/usr/bin/cat", "", ""}, " by /usr/bin/cat (PID 7)"},
      {{7, "/usr/bin/cofrix", "", "encrypt"}, " by cofrix encrypt (PID 7)"},
      {{7, "", "python3", ""}, " by an unidentified program (name \"python3\", PID 7)"},
      {{7, "", "cofrix", ""}, " by an unidentified program (name \"cofrix\", PID 7)"},
      {{7, "", "a\nb (PID 1)", ""}, " by an unidentified program (name \"a\\nb (PID 1)\", PID 7)"},
      {{7, "", "", ""}, " by an unidentified program (PID 7)"},
      {{0, "", "", ""}, ""},
  };
  for (const Case& c : cases) {
    PromptRequest request{.path = "/f", .operation = "read"};
    request.setRequester(c.who);
    EXPECT_EQ(describeRequester(request), c.by);
    EXPECT_EQ(describePrompt(request), "Authorize read access to /f" + c.by);
  }
}

TEST(DescribeText, WhatIsUnknownIsLeftOutAndANoticeComesFirst) {
  EXPECT_EQ(describePrompt({.path = "/f", .operation = "read"}), "Authorize read access to /f");
  EXPECT_EQ(describePrompt({.path = "/f", .operation = "read", .pid = 7, .description = "Unlock"}),
            "Unlock");
  EXPECT_EQ(describePrompt({.path = "/f", .operation = "read", .notice = "Incorrect passphrase."}),
            "Incorrect passphrase. Authorize read access to /f");
}

}  // namespace
}  // namespace cofrix::prompt
