// The systemd user backend, live: an ordinary user's own systemd manager in
// a private mount namespace (a tmpfs on /run/systemd makes it believe it
// runs under systemd), the user's own cgroups, and every cofrix command run
// inside that namespace as the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "support/child.h"
#include "support/collected.h"
#include "support/e2e_home.h"
#include "support/ordinary_user.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

constexpr char kPassphrase[] = "systemd user passphrase";
constexpr char kUnit[] = "com.mivrak.cofrix.service";

struct Ran {
  int code = -1;
  std::string output;  // standard output then standard error
};

// What keeps this machine from running a user manager, or nothing.
std::string cannotRunAUserManager() {
  if (::geteuid() != 0) return "needs root to create a user and its cgroups";
  for (const char* p : {"/usr/lib/systemd/systemd", "/usr/bin/systemctl", "/usr/bin/nsenter",
                        "/usr/bin/setpriv", "/usr/bin/unshare"}) {
    if (!fs::exists(p)) return std::string(p) + " is not installed";
  }
  for (const char* p : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
    if (!fs::is_directory(p)) return std::string(p) + " is missing (a cgroup v1 hybrid host is needed)";
  }
  return "";
}

class SystemdServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannotRunAUserManager(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user.ok());
    ASSERT_TRUE(fuse.ok());
    auto h = testing::e2eHome(dir.path());
    home = h.home;
    mnt = h.mnt;
    logPath = home + "/.config/cofrix/cofrix.log";
    unitPath = home + "/.config/systemd/user/" + kUnit;
    uid = std::to_string(user.uid());
    runtime = "/run/user/" + uid;
    cgroup = "cofrix-e2e-" + std::to_string(::getpid());
    writeFile(home + "/askpass", std::string("#!/bin/sh\necho '") + kPassphrase + "'\n");
    const std::string bin = home + "/bin";
    fs::create_directory(bin);
    cofrixPath = bin + "/cofrix";
    pinentryPath = bin + "/pinentry";
    for (const auto& [from, to] : {std::pair{std::string(COFRIX_BINARY), cofrixPath},
                                   std::pair{std::string(FAKE_PINENTRY), pinentryPath}}) {
      fs::copy_file(from, to);
    }
    for (const std::string& p : {home + "/askpass", cofrixPath, pinentryPath}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_EQ(testing::run({"/bin/chown", "-R", uid + ":" + std::to_string(user.gid()), home}).exitCode,
              0);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_TRUE(startManager()) << readFile(home + "/manager.log");
  }

  void TearDown() override {
    if (IsSkipped()) return;
    stopManager();
    // Whatever the manager ran in the user's cgroups goes with them.
    for (const char* h : {"unified", "systemd"}) {
      const std::string top = std::string("/sys/fs/cgroup/") + h + "/" + cgroup;
      killAndRemoveCgroups(top);
    }
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
  }

  // The manager, in a mount namespace of its own, as the user.
  bool startManager() {
    const std::string g = std::to_string(user.gid());
    std::string script = "set -e\n"
                         "mount -t tmpfs -o size=64m tmpfs /run/systemd\n"
                         "mkdir -p /run/systemd/system\n";
    for (const char* h : {"unified", "systemd"}) {
      const std::string top = std::string("/sys/fs/cgroup/") + h + "/" + cgroup;
      script += "mkdir -p " + top + " && chown -R " + uid + ":" + g + " " + top +
                " && echo $$ > " + top + "/cgroup.procs\n";
    }
    script += "exec /usr/bin/setpriv --reuid=" + uid + " --regid=" + g +
              " --init-groups /usr/bin/env -i " + environment() + " /usr/lib/systemd/systemd --user\n";
    manager = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                 "-c", script},
        home + "/manager.log");
    return eventuallyPolled(
        [&] { return !manager->running() || asUser({"/usr/bin/systemctl", "--user", "show-environment"}).code == 0; },
        30s) &&
           manager->running();
  }
  void stopManager() {
    if (!manager) return;
    ::kill(manager->pid(), SIGTERM);
    manager->waitExit(30s);
    manager.reset();
  }
  void killAndRemoveCgroups(const std::string& top) {
    if (!fs::exists(top)) return;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (e.path().filename() == "cgroup.procs") {
        std::istringstream pids(readFile(e.path()));
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
      }
    }
    // Innermost first, once their processes are gone.
    eventuallyPolled([&] {
      std::vector<fs::path> dirs;
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_directory()) dirs.push_back(e.path());
      std::sort(dirs.rbegin(), dirs.rend());
      for (const auto& d : dirs) ::rmdir(d.c_str());
      return ::rmdir(top.c_str()) == 0 || errno == ENOENT;
    });
  }

  std::string environment() const {
    return "HOME=" + home + " XDG_RUNTIME_DIR=" + runtime +
           " PATH=/usr/local/bin:/usr/bin:/bin COFRIX_ASKPASS=" + home +
           "/askpass FAKE_PINENTRY_PIN='" + kPassphrase + "'";
  }

  // argv as the user, inside the manager's namespace, with the user's
  // environment alone, as its login would have it.
  Ran asUser(const std::vector<std::string>& argv) {
    if (!manager) return {};
    std::vector<std::string> full = {
        "/usr/bin/nsenter", "-t", std::to_string(manager->pid()), "-m",
        "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + std::to_string(user.gid()),
        "--init-groups", "/usr/bin/env", "-i", "HOME=" + home,
        "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/local/bin:/usr/bin:/bin",
        "COFRIX_ASKPASS=" + home + "/askpass",
        std::string("FAKE_PINENTRY_PIN=") + kPassphrase, "/bin/sh", "-c",
        "cd \"$HOME\" && exec \"$@\"", "sh"};
    full.insert(full.end(), argv.begin(), argv.end());
    testing::Collected ran = testing::runCollected(std::move(full));
    return {ran.code, ran.out + ran.err};
  }
  // argv as root inside the manager's namespace.
  Ran insideAsRoot(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(manager->pid()),
                                     "-m"};
    full.insert(full.end(), argv.begin(), argv.end());
    testing::Collected ran = testing::runCollected(std::move(full));
    return {ran.code, ran.out + ran.err};
  }
  Ran cofrix(std::vector<std::string> args) {
    args.insert(args.begin(), cofrixPath);
    return asUser(args);
  }
  Ran systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    return asUser(argv);
  }
  Ran shell(const std::string& script) { return asUser({"/bin/sh", "-c", script}); }

  pid_t mainPid() {
    return static_cast<pid_t>(std::atol(systemctl({"show", "-p", "MainPID", "--value", kUnit}).output.c_str()));
  }
  bool mounted() { return cofrix({"status"}).output.find("Filesystem:  mounted\n") != std::string::npos; }
  std::string log() { return fs::exists(logPath) ? readFile(logPath) : ""; }

  testing::OrdinaryUser user;
  testing::FuseOpenToUsers fuse;
  testing::TempDir dir;
  std::unique_ptr<testing::Child> manager;
  std::string home, mnt, logPath, unitPath, uid, runtime, cgroup, cofrixPath, pinentryPath;
};

TEST_F(SystemdServiceEndToEnd, TheUserUnitServesStopsCleanlyAndIsReportedHonestly) {
  Ran init = cofrix({"init", "--prompt", "pinentry", "--pinentry", pinentryPath, "--no-touchid",
                     "--vault", home + "/vault", "--mount-point", mnt});
  ASSERT_EQ(init.code, 0) << init.output;

  Ran mount = cofrix({"mount"});
  ASSERT_EQ(mount.code, 0) << mount.output << log();
  EXPECT_TRUE(fs::exists(unitPath));
  EXPECT_EQ(systemctl({"is-enabled", kUnit}).output, "enabled\n");
  EXPECT_EQ(systemctl({"is-active", kUnit}).output, "active\n");
  Ran wrote = shell("printf 'through systemd' > '" + mnt + "/note' && cat '" + mnt + "/note'");
  EXPECT_EQ(wrote.output, "through systemd");

  // systemd starts a killed service again, and it mounts again.
  const pid_t first = mainPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(eventuallyPolled([&] { return mainPid() > 0 && mainPid() != first && mounted(); }, 30s))
      << log();
  Ran status = cofrix({"status"});
  EXPECT_NE(status.output.find("Service:     running\n"), std::string::npos) << status.output;
  Ran reload = cofrix({"reload"});
  EXPECT_EQ(reload.code, 0) << reload.output << log();
  EXPECT_NE(cofrix({"doctor"}).output.find("running"), std::string::npos);
  EXPECT_EQ(shell("cat '" + mnt + "/note'").output, "through systemd");

  // A service that cannot serve keeps being restarted: status says so, and why.
  // /dev/fuse is closed to the user inside the namespace only: other tests
  // may be using the real one.
  const pid_t serving = mainPid();
  const std::string closed = home + "/closed-fuse";
  ASSERT_EQ(::mknod(closed.c_str(), S_IFCHR | 0600, makedev(10, 229)), 0);
  ASSERT_EQ(insideAsRoot({"/usr/bin/mount", "--bind", closed, "/dev/fuse"}).code, 0);
  ASSERT_EQ(::kill(serving, SIGKILL), 0);
  EXPECT_TRUE(eventuallyPolled([&] {
    return cofrix({"status"}).output.find("Service:     failing, restarted every few seconds") !=
           std::string::npos;
  }, 30s)) << cofrix({"status"}).output << log();
  Ran doctor = cofrix({"doctor"});
  EXPECT_NE(doctor.output.find("the device is not open to this user"), std::string::npos)
      << doctor.output;
  EXPECT_EQ(doctor.output.find("install the Debian package fuse3"), std::string::npos) << doctor.output;
  ASSERT_EQ(insideAsRoot({"/usr/bin/umount", "/dev/fuse"}).code, 0);
  EXPECT_TRUE(eventuallyPolled([&] { return mounted(); }, 30s)) << log();

  Ran unmount = cofrix({"unmount"});
  EXPECT_EQ(unmount.code, 0) << unmount.output;
  EXPECT_FALSE(fs::exists(unitPath));
  EXPECT_NE(systemctl({"is-enabled", kUnit}).output, "enabled\n");
  // No stop killed the unmount that serve runs on its way out.
  EXPECT_EQ(log().find("was killed by signal"), std::string::npos) << log();

  // A mount whose service cannot come up leaves no unit behind to restart
  // in vain: here the service refuses a damaged index.
  const std::string index = home + "/vault/.cofrix/metadata.json";
  const std::string intact = readFile(index);
  writeFile(index, "{ damaged");
  Ran refused = cofrix({"mount"});
  writeFile(index, intact);
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_FALSE(fs::exists(unitPath)) << refused.output;
  EXPECT_NE(systemctl({"is-enabled", kUnit}).output, "enabled\n");
}

// Once installed, every command finds the unit, even while the user's
// manager is away; at the next login the unit starts by itself.
TEST_F(SystemdServiceEndToEnd, AnInstalledUnitIsFoundWithoutItsManagerAndStartsAtLogin) {
  ASSERT_EQ(cofrix({"init", "--prompt", "pinentry", "--pinentry", pinentryPath, "--no-touchid",
                    "--vault", home + "/vault", "--mount-point", mnt})
                .code,
            0);
  ASSERT_EQ(cofrix({"mount"}).code, 0) << log();
  stopManager();

  // Without a manager: nothing pretends there is no service.
  manager = std::make_unique<testing::Child>(
      std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t tmpfs tmpfs /run/systemd && exec sleep infinity"},
      home + "/manager.log");
  EXPECT_TRUE(eventuallyPolled([&] { return fs::exists("/proc/" + std::to_string(manager->pid())); }));
  Ran status = cofrix({"status"});
  EXPECT_NE(status.code, 0) << status.output;
  EXPECT_NE(status.output.find("the systemd user manager does not answer"), std::string::npos)
      << status.output;
  EXPECT_EQ(status.output.find("not installed"), std::string::npos) << status.output;
  Ran unmount = cofrix({"unmount"});
  EXPECT_NE(unmount.code, 0) << unmount.output;
  EXPECT_EQ(unmount.output.find("cofrix is not mounted"), std::string::npos) << unmount.output;
  stopManager();

  // The next login: the enabled unit serves again.
  ASSERT_TRUE(startManager());
  EXPECT_TRUE(eventuallyPolled([&] { return mounted(); }, 30s)) << log();
  EXPECT_EQ(cofrix({"unmount"}).code, 0);
}

}  // namespace
}  // namespace cofrix
