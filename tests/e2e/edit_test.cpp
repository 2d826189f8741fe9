// cofrix edit, end to end: the real Vim on a pseudo-terminal, editing a
// protected file through its link under one edit session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/subprocess.h"
#include "support/pty.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class EditEndToEnd : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    file = home + "/notes.txt";
    writeFile(file, "first line\n");
    startService();
    auto r = cofrix({"encrypt", file});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::unique_ptr<testing::TerminalChild> editOnTerminal(std::vector<std::string> args) {
    args.insert(args.begin(), "edit");
    return testing::cofrixOnTerminal(std::move(args));
  }

  std::string file;
};

TEST_F(EditEndToEnd, VimEditsThroughTheLinkWithOneAuthorization) {
  const size_t before = prompts().size();
  auto vim = editOnTerminal({file});
  ASSERT_TRUE(vim->waitForOutput("first line")) << vim->output();
  vim->type("Oadded line\x1b:wq\r");
  auto code = vim->result(std::chrono::seconds(60));
  ASSERT_TRUE(code) << vim->output();
  EXPECT_EQ(*code, "0") << vim->output();

  auto asked = prompts();
  ASSERT_EQ(asked.size(), before + 1);
  EXPECT_EQ(asked.back().rfind("Authorize edit access to " + file, 0), 0u) << asked.back();
  EXPECT_EQ(fs::read_symlink(file), mnt + file);
  EXPECT_EQ(decryptStored(vault + "/files" + file + ".age"), "added line\nfirst line\n");

  // The session ended with Vim: the next open asks again.
  EXPECT_EQ(readFile(file), "added line\nfirst line\n");
  EXPECT_EQ(prompts().size(), before + 2);
}

TEST_F(EditEndToEnd, AFailingEditorStillEndsTheSession) {
  // Reads the file inside the session, then fails.
  writeFile(home + "/bad-vim", "#!/bin/sh\nfor last; do :; done\ncat \"$last\" > '" + home +
                                   "/seen'\nexit 3\n");
  fs::permissions(home + "/bad-vim", fs::perms::owner_all);
  const size_t before = prompts().size();
  auto r = cofrix({"edit", "--vim", home + "/bad-vim", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cofrix: edit " + file + " with Vim: bad-vim exited with status 3\n");
  EXPECT_EQ(readFile(home + "/seen"), "first line\n");
  EXPECT_EQ(prompts().size(), before + 1);
  EXPECT_EQ(readFile(file), "first line\n");
  EXPECT_EQ(prompts().size(), before + 2);
}

TEST_F(EditEndToEnd, Refusals) {
  writeFile(home + "/plain.txt", "never encrypted");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"edit", "plain.txt"},
       home + "/plain.txt is not protected; run \"cofrix encrypt plain.txt\" first"},
      {{"edit", file, file}, "usage: cofrix edit [options] FILE"},
      {{"edit"}, "usage: cofrix edit [options] FILE"},
      {{"edit", "--vim", "no-such-vim-anywhere", file},
       "find Vim executable \"no-such-vim-anywhere\": executable file not found in $PATH"},
  };
  const size_t before = prompts().size();
  for (const Case& c : cases) {
    auto r = cofrix(c.args, home);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cofrix: " + c.message + "\n");
  }
  EXPECT_EQ(prompts().size(), before);
  EXPECT_EQ(readFile(home + "/plain.txt"), "never encrypted");
}

}  // namespace
}  // namespace cofrix
