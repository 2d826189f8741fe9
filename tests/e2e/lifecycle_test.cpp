// mount, unmount, reload and status with the keep-alive supervisor on a real
// kernel FUSE mount: the real binary, a temporary HOME, and in teardown no
// supervisor, no serve and no mount left behind.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/subprocess.h"
#include "service/mount_state.h"
#include "host/mount_table.h"
#include "support/e2e_home.h"
#include "support/supervised_home.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventuallyPolled;
using testing::readFile;
using testing::runOnTerminal;
using testing::TempDir;
using testing::writeFile;

// Takes the supervised service through its states and checks that each command's words agree with
// what the system shows: processes, the mount, the autostart entry and the log. Most tests bring
// the service up with mountOk, disturb one thing, such as a killed or stopped serve or a removed
// entry, and then see which command reports or repairs it. Process ids are read before the command
// that ends them, and what may lag behind a command is polled for. The rest start from a mount
// point or vault that cofrix has to refuse.
const std::string kCofrix = COFRIX_BINARY;
using LifecycleEndToEnd = testing::SupervisedHome;
using testing::Ran;
using testing::alive;

TEST_F(LifecycleEndToEnd, MountStatusAndMountAgain) {
  Ran before = cofrix({"status"});
  EXPECT_EQ(before.code, 0);
  EXPECT_EQ(before.out, statusText("not installed", "not mounted"));

  mountOk();
  EXPECT_TRUE(fs::exists(autostart));
  // The line break after the settings path shows that the path is the last argument of the entry's
  // command.
  EXPECT_NE(readFile(autostart).find("__supervise --config " + settings + "\n"), std::string::npos);
  EXPECT_EQ(cofrix({"status"}).out, statusText("running", "mounted"));

  // Mounting twice is a success, not an error, and the single pid below shows that no second serve
  // was started.
  Ran again = cofrix({"mount"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "cofrix is already mounted at " + mnt + "\n");
  EXPECT_EQ(servePids().size(), 1u);

  writeFile(mnt + "/note", "through the service\n");
  EXPECT_EQ(readFile(mnt + "/note"), "through the service\n");
}

TEST_F(LifecycleEndToEnd, KilledServeIsStartedAgain) {
  mountOk();
  pid_t first = servePids().at(0);
  kill(first, SIGKILL);
  // Both conditions are needed: a second pid shows that a new serve was started, but the mount may
  // not answer yet. The killed serve stays in the list, so the count goes from 1 to 2 and the
  // newest is last.
  ASSERT_TRUE(eventuallyPolled([&] { return servePids().size() >= 2 && healthy(); }))
      << readFile(logPath);
  EXPECT_TRUE(alive(servePids().back()));
  EXPECT_EQ(cofrix({"status"}).out, statusText("running", "mounted"));
}

TEST_F(LifecycleEndToEnd, UnmountLeavesNothingBehind) {
  mountOk();
  // Read while the service still runs, to check after the unmount that these very processes are
  // gone.
  pid_t supervisor = supervisorPid();
  std::vector<pid_t> serves = servePids();
  Ran r = cofrix({"unmount"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted cofrix and disabled automatic startup\n");
  EXPECT_FALSE(host::mountStatus(mnt)->mounted);
  EXPECT_FALSE(supervisorRunning());
  EXPECT_FALSE(fs::exists(autostart));
  // Polled, since the processes may still be exiting when the command returns; the mount and the
  // entry must be gone by then.
  EXPECT_TRUE(eventuallyPolled([&] { return !alive(supervisor) && !alive(serves.at(0)); }));
  EXPECT_EQ(cofrix({"status"}).out, statusText("not installed", "not mounted"));

  // With nothing mounted, unmount still succeeds and only says so.
  Ran again = cofrix({"unmount"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "cofrix is not mounted\n");
}

TEST_F(LifecycleEndToEnd, ReloadRepairsADeadMount) {
  mountOk();
  leaveDeadMount();
  // The dead mount is still there for status to see, so it reads "unavailable" and not "not
  // mounted".
  EXPECT_EQ(cofrix({"status"}).out, statusText("stopped", "unavailable"));
  Ran r = cofrix({"reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Reloaded cofrix at " + mnt + "\n");
  EXPECT_TRUE(healthy());
  EXPECT_EQ(cofrix({"status"}).out, statusText("running", "mounted"));
}

// The same dead mount as for reload, but here a plain mount has to clear it and come up without a
// reload in between.
TEST_F(LifecycleEndToEnd, MountClearsADeadMountFirst) {
  mountOk();
  leaveDeadMount();
  mountOk();
}

TEST_F(LifecycleEndToEnd, ReloadTakesOverAnOrphanedMount) {
  // A serve started by hand, with no supervisor and no autostart entry. The pid is kept in the
  // fixture until the process has been reaped.
  directServe = fork();
  if (directServe == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(kCofrix.c_str(), kCofrix.c_str(), "serve", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the forked copy at once, without running the exit
    // handlers it shares with the test process.
    _exit(127);
  }
  ASSERT_TRUE(eventuallyPolled([&] { return healthy(); }));
  EXPECT_EQ(cofrix({"status"}).out, statusText("not installed", "mounted"));

  // mount does not take over a service it did not start: it names the command that does and
  // installs nothing.
  Ran refused = cofrix({"mount"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "cofrix: cofrix is mounted outside its supervised service\nrecover it with:\n"
            "  cofrix reload\n");
  EXPECT_FALSE(fs::exists(autostart));

  Ran r = cofrix({"reload"});
  EXPECT_EQ(r.code, 0) << r.err << readFile(logPath);
  EXPECT_EQ(r.out, "Reloaded cofrix at " + mnt + "\n");
  int status = 0;
  // Blocks until the hand-started serve has ended, so reload must have stopped it, and reaps it as
  // this process is its parent.
  EXPECT_EQ(waitpid(directServe, &status, 0), directServe);
  // Once reaped, the number may belong to another process and must not be used as this child's any
  // more.
  directServe = 0;
  EXPECT_TRUE(healthy());
  EXPECT_EQ(cofrix({"status"}).out, statusText("running", "mounted"));
}

TEST_F(LifecycleEndToEnd, SecondSupervisorIsRefused) {
  mountOk();
  pid_t first = supervisorPid();
  // Runs the supervisor command directly against the same settings; it must give way, name the
  // running one's PID and leave that one and its mount untouched.
  Ran r = cofrix({"__supervise", "--config", settings});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cofrix: a cofrix supervisor is already running (PID " +
                       std::to_string(first) + ")\n");
  EXPECT_EQ(supervisorPid(), first);
  EXPECT_TRUE(healthy());
}

TEST_F(LifecycleEndToEnd, NonEmptyMountPointInstallsNothing) {
  fs::create_directories(mnt);
  writeFile(mnt + "/stray", "x");
  Ran r = cofrix({"mount"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cofrix: mount point " + mnt + " is not empty\n");
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(supervisorRunning());
}

// A service that stops at once says why in its log: the mount shows that
// line, not advice about the passphrase dialog.
TEST_F(LifecycleEndToEnd, AServiceThatStopsAtOnceIsShownByItsLastLine) {
  // A journal version the service does not support makes every serve stop during its start.
  writeFile(vault + "/.cofrix/metadata.journal", R"({"journal":2,"base":"00"})" "\n");
  Ran r = cofrix({"mount"});
  EXPECT_EQ(r.code, 1);
  // Only the start and the end of the message are compared, which leaves the text between them
  // free to change.
  EXPECT_TRUE(r.err.starts_with("cofrix: timed out waiting for cofrix to mount\n"
                                "the cofrix service stopped: cofrix: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("unsupported metadata journal version 2\n"
                              "service log: " + logPath + "\n"))
      << r.err;
  EXPECT_EQ(r.err.find("passphrase"), std::string::npos) << r.err;
  // What the mount installed is gone again, rather than restarting in vain.
  EXPECT_GE(servePids().size(), 1u);
  // status still exits with a full report; only the count of protected files, which needs the
  // journal, becomes unknown, with the reason beside it.
  EXPECT_EQ(cofrix({"status"}).out,
            statusText("not installed", "not mounted") +
                "Protected:   unknown (replay metadata journal: parse metadata journal: "
                "unsupported metadata journal version 2)\n");
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(supervisorRunning());
}

TEST_F(LifecycleEndToEnd, AnotherFilesystemIsRefusedEverywhere) {
  fs::create_directories(mnt);
  // A real tmpfs on the mount point, so the test needs the right to mount.
  ASSERT_EQ(::mount("cofrix-test", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  EXPECT_EQ(cofrix({"status"}).out, statusText("not installed", "occupied by another filesystem"));
  // status only describes the foreign mount, while each command that would change something is
  // refused, unmount included.
  for (const char* command : {"mount", "unmount", "reload"}) {
    Ran r = cofrix({command});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "cofrix: " + mnt + " is mounted by another filesystem\n") << command;
  }
  EXPECT_FALSE(fs::exists(autostart));
  // Succeeds only if the tmpfs is still mounted, so it also shows that none of the commands took
  // it down.
  EXPECT_EQ(::umount(mnt.c_str()), 0);
}

// Gives an empty string instead of throwing when the link cannot be read: a descriptor listed
// under /proc may be closed before it is looked at.
std::string linkOf(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

TEST_F(LifecycleEndToEnd, ServiceRunsDetachedFromTheCaller) {
  // The caller holds a pipe at descriptor 9 (a pipeline would) and runs in a
  // directory of its own (a removable disk would).
  const std::string callerDir = home + "/stick";
  fs::create_directories(callerDir);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t caller = fork();
  if (caller == 0) {
    // A descriptor made by dup2 stays open across execl, so the mount command and whatever it
    // starts inherit it unless they close it.
    dup2(pipeFds[1], 9);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Exit code 126 tells a failed chdir from a failed execl, which gives 127.
    if (chdir(callerDir.c_str()) != 0) _exit(126);
    execl(kCofrix.c_str(), kCofrix.c_str(), "mount", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The test's own write end has to go as well, or the read end would not report the end of the
  // pipe.
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(logPath);
  ASSERT_TRUE(healthy());

  // Every write end is closed once the caller is gone: the pipeline ends.
  pollfd p{pipeFds[0], POLLIN, 0};
  // With the last write end closed, poll returns 1 for the hang-up; a process still holding one
  // makes it return 0 after 20 seconds.
  bool ended = poll(&p, 1, 20000) == 1;
  char byte = 0;
  // read returning 0 bytes means end of file. It is tried only after poll has reported something,
  // so it cannot block on a pipe that is still held.
  EXPECT_TRUE(ended && read(pipeFds[0], &byte, 1) == 0) << "the service holds the caller's pipe";
  close(pipeFds[0]);

  pid_t supervisor = supervisorPid();
  pid_t serve = servePids().at(0);
  // A session id equal to its own pid makes the supervisor the leader of a new session, apart from
  // the caller's terminal.
  EXPECT_EQ(getsid(supervisor), supervisor);
  for (pid_t pid : {supervisor, serve}) {
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(linkOf(proc + "/cwd"), home + "/.config/cofrix") << pid;
    EXPECT_EQ(linkOf(proc + "/fd/0"), "/dev/null") << pid;
    EXPECT_EQ(linkOf(proc + "/fd/1"), logPath) << pid;
    EXPECT_EQ(linkOf(proc + "/fd/2"), logPath) << pid;
    // Looks through all open descriptors, since one left in the caller's directory would keep a
    // removable disk busy even with the working directory moved.
    for (auto& e : fs::directory_iterator(proc + "/fd"))
      EXPECT_EQ(linkOf(e.path()).find(callerDir), std::string::npos) << pid;
  }
}

TEST_F(LifecycleEndToEnd, AStoppedServiceIsReportedAndRepaired) {
  mountOk();
  // SIGSTOP leaves the process alive but unable to answer, so status must return with
  // "unavailable" instead of hanging on the mount. The newest serve is taken, as the list also
  // holds those replaced in earlier rounds. A failed ASSERT_EQ leaves only this lambda, not the
  // test.
  auto stopNewest = [&] {
    pid_t serve = servePids().back();
    ASSERT_EQ(kill(serve, SIGSTOP), 0);
    Ran status = cofrix({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, statusText("running", "unavailable"));
  };

  stopNewest();
  // mount does not answer "already mounted" here: it has to bring back a mount that works.
  Ran mounted = cofrix({"mount"});
  EXPECT_EQ(mounted.code, 0) << mounted.err << readFile(logPath);
  EXPECT_TRUE(healthy());

  stopNewest();
  Ran reloaded = cofrix({"reload"});
  EXPECT_EQ(reloaded.code, 0) << reloaded.err << readFile(logPath);
  EXPECT_EQ(reloaded.out, "Reloaded cofrix at " + mnt + "\n");
  EXPECT_TRUE(healthy());

  // Unmounting must not depend on the service's cooperation, as a stopped process cannot react to
  // a request.
  stopNewest();
  Ran unmounted = cofrix({"unmount"});
  EXPECT_EQ(unmounted.code, 0) << unmounted.err << readFile(logPath);
  EXPECT_EQ(unmounted.out, "Unmounted cofrix and disabled automatic startup\n");
  EXPECT_FALSE(host::mountStatus(mnt)->mounted);
  // Goes through every serve of this test, so one left stopped by an earlier round would be found
  // too.
  for (pid_t pid : servePids()) EXPECT_TRUE(eventuallyPolled([&] { return !alive(pid); })) << pid;
}

TEST_F(LifecycleEndToEnd, UnmountStopsAServiceWhoseEntryWasRemovedByHand) {
  mountOk();
  pid_t supervisor = supervisorPid();
  // Only the entry goes; the supervisor and its mount live on, so status still says "running" and
  // unmount cannot rely on the entry to find them.
  ASSERT_TRUE(fs::remove(autostart));
  EXPECT_EQ(cofrix({"status"}).out, statusText("running", "mounted"));

  Ran r = cofrix({"unmount"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Unmounted cofrix and disabled automatic startup\n");
  EXPECT_FALSE(supervisorRunning());
  EXPECT_TRUE(eventuallyPolled([&] { return !alive(supervisor); }));
  for (pid_t pid : servePids()) EXPECT_TRUE(eventuallyPolled([&] { return !alive(pid); })) << pid;
  EXPECT_FALSE(host::mountStatus(mnt)->mounted);
  EXPECT_EQ(cofrix({"status"}).out, statusText("not installed", "not mounted"));
}

}  // namespace
}  // namespace cofrix
