// Shell completion end to end: the bash, zsh and fish scripts as installed,
// asked the way each shell asks them, over the real binary and a vault with
// a protected file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/env.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;
using Words = std::vector<std::string>;

std::string singleQuoted(const std::string& word) { return "'" + word + "'"; }

// zsh's completion system needs a terminal; its two builtins the script
// uses are stood in for, printing what would be offered.
constexpr char kZshHarness[] = R"(compadd() {
  local -a out
  while (( $# )); do
    case $1 in
      (-a) shift; out+=(${(P)1}) ;;
      (-f) ;;
      (*) out+=($1) ;;
    esac
    shift
  done
  print -l -- ${(M)out:#${PREFIX}*}
}
_files() { print -- '<files>' }
)";

class ShellCompletion : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    // The scripts call the program by its name, as an installed one is.
    path_.set("PATH", fs::path(COFRIX_BINARY).parent_path().string() + ":" + getenv("PATH"));
  }

  void protect(const std::vector<std::string>& files) {
    startService();
    for (const auto& f : files) {
      writeFile(f, "x\n");
      ASSERT_EQ(cofrix({"encrypt", f}).code, 0) << f;
    }
  }

  // What `shell`, in the directory `cwd`, offers for the words typed after
  // "cofrix"; the last word is the one being completed.
  Words offered(const std::string& shell, const Words& typed, const std::string& cwd = "/") {
    const std::string scripts = COMPLETIONS_DIR, cd = "cd " + singleQuoted(cwd) + "\n";
    std::string words;
    for (const auto& w : typed) words += " " + singleQuoted(w);
    std::vector<std::string> argv;
    if (shell == "bash") {
      argv = {"/bin/bash", "-c",
              cd + "source " + singleQuoted(scripts + "/cofrix.bash") + "\nCOMP_WORDS=(cofrix" +
                  words + ")\nCOMP_CWORD=" + std::to_string(typed.size()) +
                  "\n_cofrix\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n"};
    } else if (shell == "zsh") {
      argv = {"/usr/bin/zsh", "-f", "-c",
              cd + kZshHarness + std::string("source ") + singleQuoted(scripts + "/_cofrix") +
                  "\nwords=(cofrix" + words +
                  ")\nCURRENT=${#words}\nPREFIX=${words[-1]}\n_cofrix\n"};
    } else {
      std::string line = "cofrix";
      for (const auto& w : typed) line += " " + w;
      argv = {"/usr/bin/fish", "-c",
              cd + "source " + singleQuoted(scripts + "/cofrix.fish") + "; complete -C " +
                  singleQuoted(line)};
    }
    auto r = testing::run(argv, "", home + "/offered");
    EXPECT_EQ(r.exitCode, 0) << shell;
    Words out;
    std::istringstream in(readFile(home + "/offered"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }

 private:
  testing::ScopedEnv path_;
};

TEST_F(ShellCompletion, CommandsOptionsFilesAndProtectedPaths) {
  const std::string file = home + "/my secret.txt";
  protect({file});

  struct Case {
    Words typed, want;
  } cases[] = {
      {{"enc"}, {"encrypt"}},
      {{"unm"}, {"unmount"}},
      {{"__"}, {}},  // hidden commands stay hidden
      {{"log", "--re"}, {"--refused"}},
      {{"touchid", "ver"}, {"verify"}},
      {{"touchid", "enable", "--pro"}, {"--prompt"}},
      {{"trash", "res"}, {"restore"}},
      {{"trash", "delete", "--a"}, {"--all"}},
      {{"unprotect", home + "/my"}, {file}},
      {{"edit", home + "/my"}, {file}},
  };
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(offered(shell, c.typed), c.want) << shell << ": " << c.typed.back();
    }
  }
  EXPECT_EQ(offered("zsh", {"encrypt", "x"}), Words{"<files>"});
}

// Offered as typed: "~/" kept, relative words relative to where the shell is.
TEST_F(ShellCompletion, TildeAndRelativeWords) {
  const std::string sub = home + "/sub";
  fs::create_directory(sub);
  protect({home + "/.netrc", sub + "/f", sub + "/g"});

  struct Case {
    std::string cwd;
    Words typed, want;
  } cases[] = {
      {"/", {"unprotect", "~/.ne"}, {"~/.netrc"}},
      {"/", {"edit", "~/sub/"}, {"~/sub/f", "~/sub/g"}},
      {home, {"unprotect", ".ne"}, {".netrc"}},
      {home, {"unprotect", "sub/f"}, {"sub/f"}},
      {home, {"unprotect", "./s"}, {"./sub/f", "./sub/g"}},
      {sub, {"unprotect", "../.n"}, {"../.netrc"}},
      {sub, {"unprotect", ".ne"}, {}},
      {sub, {"unprotect", home + "/sub/g"}, {home + "/sub/g"}},
  };
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(offered(shell, c.typed, c.cwd), c.want)
          << shell << " in " << c.cwd << ": " << c.typed.back();
    }
  }
}

}  // namespace
}  // namespace cofrix
