// The lifecycle as every user meets it: no root, the mount made through
// fusermount3. When the suite runs as root, the test makes a user for it;
// run as an ordinary user, the other end-to-end tests are this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "host/mount_table.h"
#include "support/e2e_home.h"
#include "support/ordinary_user.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventuallyPolled;
using testing::readFile;
using testing::UserRun;
using testing::writeFile;

const std::string kCofrix = COFRIX_BINARY;
constexpr char kPassphrase[] = "ordinary user passphrase";

std::string entries(const std::string& dir) {
  std::string out;
  for (auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + "\n";
  return out;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class OrdinaryUserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "already an ordinary user: the other end-to-end tests cover it";
    ASSERT_TRUE(user.ok());
    ASSERT_TRUE(fuse.ok());
    auto h = testing::e2eHome(dir.path());
    home = h.home;
    mnt = h.mnt;
    settingsDir = home + "/.config/cofrix";
    logPath = settingsDir + "/cofrix.log";
    writeFile(home + "/askpass", std::string("#!/bin/sh\necho '") + kPassphrase + "'\n");
    fs::permissions(home + "/askpass", fs::perms::owner_all);
    // The build tree may sit where the user cannot reach it (a private
    // temporary directory): the user runs copies from its own home.
    const std::string bin = home + "/bin";
    fs::create_directory(bin);
    cofrixPath = bin + "/cofrix";
    pinentryPath = bin + "/pinentry";
    for (const auto& [from, to] : {std::pair{kCofrix, cofrixPath},
                                   std::pair{std::string(FAKE_PINENTRY), pinentryPath}}) {
      fs::copy_file(from, to);
      fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_EQ(chown(home.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(chown((home + "/askpass").c_str(), user.uid(), user.gid()), 0);
    env = {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
           "COFRIX_ASKPASS=" + home + "/askpass", std::string("FAKE_PINENTRY_PIN=") + kPassphrase};
  }

  void TearDown() override {
    if (writer > 0) stopWriter();
    if (pid_t supervisor = supervisorPid(); supervisor > 0) {
      kill(supervisor, SIGTERM);
      eventuallyPolled([&] { return !alive(supervisor); });
      kill(supervisor, SIGKILL);
    }
    for (pid_t pid : servePids()) {
      kill(pid, SIGKILL);
      eventuallyPolled([&] { return !alive(pid); });
    }
    if (auto m = host::mountStatus(mnt); m && m->mounted) (void)host::unmountPath(mnt);
  }

  UserRun asUser(std::vector<std::string> argv) { return user.run(argv, env, home); }
  UserRun cofrix(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {cofrixPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return asUser(argv);
  }
  UserRun shell(const std::string& script) { return asUser({"/bin/sh", "-c", script}); }

  pid_t supervisorPid() {
    std::string lock = settingsDir + "/supervisor.lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held ? static_cast<pid_t>(std::atol(readFile(lock).c_str())) : 0;
  }
  std::vector<pid_t> servePids() {
    std::vector<pid_t> pids;
    std::string log = fs::exists(logPath) ? readFile(logPath) : "";
    std::regex started("started serve \\(PID ([0-9]+)\\)");
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it)
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
    return pids;
  }
  // The user's view: root cannot look into a mount made without allow_other.
  bool mountedForUser() {
    return cofrix({"status"}).output.find("Filesystem:  mounted\n") != std::string::npos;
  }
  // Kills the newest serve and waits for the supervisor's next one to serve.
  ::testing::AssertionResult killServeAndAwaitTheNext() {
    std::vector<pid_t> before = servePids();
    if (before.empty()) return ::testing::AssertionFailure() << "no serve";
    kill(before.back(), SIGKILL);
    if (!eventuallyPolled([&] { return servePids().size() > before.size() && mountedForUser(); },
                          30s))
      return ::testing::AssertionFailure() << readFile(logPath);
    return ::testing::AssertionSuccess();
  }
  void stopWriter() {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    writer = 0;
  }

  testing::OrdinaryUser user;
  testing::FuseOpenToUsers fuse;
  testing::TempDir dir;
  std::string home, mnt, settingsDir, logPath, cofrixPath, pinentryPath;
  std::vector<std::string> env;
  pid_t writer = 0;
};

TEST_F(OrdinaryUserEndToEnd, InitMountRestartAndUnmount) {
  UserRun init = cofrix({"init", "--prompt", "pinentry", "--pinentry", pinentryPath,
                         "--no-touchid", "--vault", home + "/vault", "--mount-point", mnt});
  ASSERT_EQ(init.code, 0) << init.output;
  UserRun mounted = cofrix({"mount"});
  ASSERT_EQ(mounted.code, 0) << mounted.output << readFile(logPath);
  EXPECT_EQ(mounted.output,
            "Mounted cofrix at " + mnt + "\nThe service will start automatically after login.\n");

  UserRun wrote = shell("printf 'as a user' > '" + mnt + "/note' && cat '" + mnt + "/note'");
  EXPECT_EQ(wrote.code, 0) << wrote.output;
  EXPECT_EQ(wrote.output, "as a user");

  ASSERT_TRUE(killServeAndAwaitTheNext());
  EXPECT_EQ(shell("cat '" + mnt + "/note'").output, "as a user");

  // A program keeps writing through the mount while serve dies and comes
  // back: between the two, nothing it writes may land in the bare directory.
  writer = user.start({"/bin/sh", "-c",
                       "while :; do printf plaintext > '" + mnt + "/top.txt'; done 2>/dev/null"},
                      env, home);
  ASSERT_TRUE(killServeAndAwaitTheNext());
  stopWriter();
  // fusermount3 needs the directory writable for the moment it mounts;
  // what a program wrote then is moved aside and said so, never lost.
  std::smatch moved;
  std::string log = readFile(logPath);
  if (std::regex_search(log, moved, std::regex("were moved to (\\S+): top\\.txt\n"))) {
    EXPECT_EQ(readFile(moved[1].str() + "/top.txt"), "plaintext");
  }

  UserRun unmounted = cofrix({"unmount"});
  EXPECT_EQ(unmounted.code, 0) << unmounted.output;
  EXPECT_EQ(unmounted.output, "Unmounted cofrix and disabled automatic startup\n");
  EXPECT_FALSE(host::mountStatus(mnt)->mounted);
  EXPECT_TRUE(fs::is_empty(mnt)) << entries(mnt) << readFile(logPath);
  UserRun bare = shell("printf plaintext > '" + mnt + "/later'");
  EXPECT_NE(bare.code, 0);
  EXPECT_NE(bare.output.find("Permission denied"), std::string::npos) << bare.output;
  EXPECT_TRUE(fs::is_empty(mnt));
  EXPECT_EQ(supervisorPid(), 0);
}

}  // namespace
}  // namespace cofrix
