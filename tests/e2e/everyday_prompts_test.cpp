// How often everyday programs ask, with no unlock window: ssh, Vim, git and
// a script that saves by renaming each get a protected file and the
// prompts they cause are counted against what one action should cost.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "support/child.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

class EverydayPrompts : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
    startService();
  }

  void protect(const std::string& path) {
    auto r = cofrix({"encrypt", path});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // A shell command in HOME; its exit code, with its output in HOME/out.
  int sh(const std::string& command) {
    return testing::run({"/bin/sh", "-c", "cd \"$HOME\" && " + command}, "", home + "/out")
        .exitCode;
  }

  // Types `keys` into `command` running in a detached tmux session and
  // waits for it to end.
  void inTmux(const std::string& command, const std::vector<std::string>& keys,
              const std::string& ready) {
    const std::string socket = home + "/tmux.sock";
    auto tmux = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket});
      return testing::run(args).exitCode;
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", "env", "TERM=xterm",
                    "HOME=" + home, "sh", "-c", "cd \"$HOME\" && " + command + " 2> vim.err"}),
              0);
    ASSERT_TRUE(eventuallyPolled([&] { return fs::exists(ready); })) << readFile(home + "/out");
    for (const auto& k : keys) ASSERT_EQ(tmux({"send-keys", "-t", "0", k}), 0);
    EXPECT_TRUE(eventuallyPolled([&] { return tmux({"has-session"}) != 0; }));
    tmux({"kill-server"});
  }

  // Vim that tells when it has read its file.
  std::string vim() {
    return "vim -N -i NONE --cmd 'autocmd VimEnter * call writefile([], \"" + home +
           "/ready\")'";
  }
};

struct Action {
  const char* name;
  size_t target;  // prompts one action may cost
  std::function<void()> prepare;
  std::function<void()> act;
  std::function<void()> check;
};

TEST_F(EverydayPrompts, OneActionAsksOnceOrTwice) {
  const std::string gitconfig = home + "/.gitconfig";
  const std::string credentials = home + "/.git-credentials";
  const std::string notes = home + "/notes.txt";
  const std::string settings = home + "/app.json";

  const Action actions[] = {
      {"git credential approve with the store helper", 2,
       [&] {
         writeFile(credentials, "https://ann:old@example.com\n");
         protect(credentials);
         ASSERT_EQ(sh("git config --global credential.helper store"), 0);
       },
       [&] {
         writeFile(home + "/credential",
                   "protocol=https\nhost=example.org\nusername=bob\npassword=hunter2\n\n");
         EXPECT_EQ(sh("git credential approve < credential"), 0);
       },
       [&] {
         EXPECT_NE(readFile(mounted(credentials)).find("https://bob:hunter2@example.org"),
                   std::string::npos);
       }},
      {"git config --global", 2,
       [&] {
         writeFile(gitconfig, "[user]\n\tname = Ann\n");
         protect(gitconfig);
       },
       [&] { EXPECT_EQ(sh("git config --global user.name Bob"), 0); },
       [&] {
         EXPECT_EQ(sh("git config --global user.name"), 0);
         EXPECT_EQ(readFile(home + "/out"), "Bob\n");
       }},
      {"a script saving by rename", 2,
       [&] {
         writeFile(settings, "{\"theme\": \"dark\"}\n");
         protect(settings);
       },
       [&] {
         EXPECT_EQ(sh("/usr/bin/python3 -c '\n"
                        "import os\n"
                        "p = os.path.realpath(\"app.json\")\n"
                        "old = open(p).read()\n"
                        "with open(p + \".tmp\", \"w\") as f: f.write(old.replace(\"dark\", \"light\"))\n"
                        "os.replace(p + \".tmp\", p)\n'"),
                   0)
             << readFile(home + "/out");
       },
       [&] {
         EXPECT_EQ(readFile(mounted(settings)), "{\"theme\": \"light\"}\n");
       }},
      {"Vim opening, editing and saving", 2,
       [&] {
         writeFile(notes, "first\n");
         protect(notes);
       },
       [&] {
         inTmux(vim() + " notes.txt", {"Go", "second", "Escape", ":wq", "Enter"},
                  home + "/ready");
       },
       [&] { EXPECT_EQ(readFile(mounted(notes)), "first\nsecond\n"); }},
      {"cofrix edit", 1,
       [&] {
         writeFile(notes, "edited\n");
         protect(notes);
       },
       [&] {
         inTmux("'" + std::string(COFRIX_BINARY) + "' edit --vim '" + home + "/vim-ready' notes.txt",
                  {"Go", "again", "Escape", ":wq", "Enter"}, home + "/ready");
       },
       [&] { EXPECT_EQ(readFile(mounted(notes)), "edited\nagain\n"); }},
  };
  writeFile(home + "/vim-ready", "#!/bin/sh\nexec " + vim() + " \"$@\"\n");
  fs::permissions(home + "/vim-ready", fs::perms::owner_all);
  for (const Action& a : actions) {
    SCOPED_TRACE(a.name);
    a.prepare();
    if (HasFatalFailure()) return;
    fs::remove(home + "/ready");
    const size_t before = prompts().size();
    a.act();
    const auto asked = prompts();
    std::cerr << a.name << ": " << asked.size() - before << " prompts\n";
    EXPECT_LE(asked.size() - before, a.target);
    if (asked.size() - before > a.target) {
      for (size_t i = before; i < asked.size(); ++i) ADD_FAILURE() << "asked: " << asked[i];
    }
    a.check();
  }
}

std::string userName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

// A free port on the loopback address, for a server started next.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(EverydayPrompts, AnSshLoginWithAProtectedKeyAsksOnce) {
  const std::string key = home + "/.ssh/id_ed25519";
  fs::create_directories(home + "/.ssh");
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f hostkey && "
               "ssh-keygen -q -t ed25519 -N '' -f .ssh/id_ed25519 && "
               "cp .ssh/id_ed25519.pub authorized_keys"),
            0)
      << readFile(home + "/out");
  const int port = freePort();
  ASSERT_GT(port, 0);
  writeFile(home + "/sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) +
                                       "\nHostKey " + home + "/hostkey\nAuthorizedKeysFile " +
                                       home + "/authorized_keys\nStrictModes no\nUsePAM no\n"
                                       "PasswordAuthentication no\nPidFile none\n");
  fs::create_directories("/run/sshd");
  testing::Child sshd({"/usr/sbin/sshd", "-D", "-e", "-f", home + "/sshd_config"},
                      home + "/sshd.log");
  ASSERT_TRUE(eventuallyPolled([&] { return accepts(port); })) << readFile(home + "/sshd.log");
  protect(key);

  const size_t before = prompts().size();
  EXPECT_EQ(sh("ssh -F /dev/null -i " + key + " -o IdentitiesOnly=yes -o BatchMode=yes "
               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
               std::to_string(port) + " " + userName() + "@127.0.0.1 echo logged in"),
            0)
      << readFile(home + "/out") << readFile(home + "/sshd.log");
  EXPECT_EQ(readFile(home + "/out"), "logged in\n");
  std::cerr << "ssh login: " << prompts().size() - before << " prompts\n";
  EXPECT_EQ(prompts().size() - before, 1u);
}

}  // namespace
}  // namespace cofrix
