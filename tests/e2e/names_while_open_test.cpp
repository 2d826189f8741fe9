// Saves of real programs while another protected file is open: a name
// change waits only for the files it touches.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/subprocess.h"
#include "support/pty.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class NamesWhileOpen : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
    writeFile(home + "/.gitconfig", "[user]\n\tname = X\n");
    writeFile(home + "/.git-credentials", "https://ann:old@example.com\n");
    writeFile(home + "/notes.txt", "my notes\n");
    startService();
    for (const char* name : {".gitconfig", ".git-credentials", "notes.txt"}) {
      auto r = cofrix({"encrypt", home + "/" + name});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }

  // Plain Vim, which keeps its swap file open beside the file: in the mount.
  std::unique_ptr<testing::TerminalChild> plainVim(const std::string& file) {
    return std::make_unique<testing::TerminalChild>([file] {
      SubprocessOptions options;
      options.argv = {"/usr/bin/vim", "--clean", file};
      options.input = SubprocessOptions::Input::Inherit;
      options.output = options.error = SubprocessOptions::Output::Inherit;
      auto child = Subprocess::start(Context::background(), std::move(options));
      if (!child) return std::string("start failed");
      auto status = child->wait();
      return status ? std::to_string(status->code) : std::string("wait failed");
    });
  }

  // git with its standard output; the exit code.
  int git(const std::vector<std::string>& args, std::string* out = nullptr,
          const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string in = home + "/git.in", shown = home + "/git.out";
    writeFile(in, input);
    auto r = testing::run(argv, in, shown);
    if (out) *out = readFile(shown);
    return r.exitCode;
  }

  std::set<std::string> stored() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(vault + "/files" + home)) {
      names.insert(e.path().filename());
    }
    return names;
  }
};

TEST_F(NamesWhileOpen, GitSavesItsConfigAndCredentialsWhileVimEditsAnotherFile) {
  auto vim = plainVim(home + "/notes.txt");
  ASSERT_TRUE(vim->waitForOutput("my notes")) << vim->output();
  ASSERT_TRUE(eventuallyPolled([&] { return fs::exists(mnt + home + "/.notes.txt.swp"); }));

  EXPECT_EQ(git({"config", "--global", "user.name", "Y"}), 0);
  std::string name;
  EXPECT_EQ(git({"config", "--global", "user.name"}, &name), 0);
  EXPECT_EQ(name, "Y\n");

  EXPECT_EQ(git({"-c", "credential.helper=store", "credential", "approve"}, nullptr,
                "protocol=https\nhost=example.org\nusername=ann\npassword=new\n\n"),
            0);
  const std::string credentials = readFile(home + "/.git-credentials");
  EXPECT_NE(credentials.find("https://ann:new@example.org"), std::string::npos) << credentials;
  EXPECT_NE(credentials.find("https://ann:old@example.com"), std::string::npos) << credentials;

  vim->type("\x1b:q!\r");
  ASSERT_EQ(vim->result(), "0") << vim->output();
  // Nothing of git's locks or Vim's swap files is left in the vault, where
  // the user would never see it and unprotect would write it out.
  EXPECT_EQ(stored(), (std::set<std::string>{".git-credentials.age", ".gitconfig.age",
                                             "notes.txt.age"}));
  EXPECT_TRUE(fs::is_symlink(home + "/.gitconfig"));
  EXPECT_TRUE(fs::is_symlink(home + "/.git-credentials"));
}

}  // namespace
}  // namespace cofrix
