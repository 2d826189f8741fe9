// A temporary HOME with an initialized vault for tests of the service as the
// lifecycle commands run it (the keep-alive supervisor starts `cofrix serve`);
// teardown leaves no supervisor, no serve and no mount behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "service/mount_state.h"
#include "host/mount_table.h"
#include "support/e2e_home.h"
#include "support/pty.h"

namespace cofrix::testing {

// Signal 0 delivers nothing and only asks whether the pid can be signalled. The guard matters
// because kill() takes 0 and negative numbers as process groups. A child that has ended but was
// not yet reaped still counts as alive.
inline bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A code of -1 means that the program did not start or that waiting for it failed, so a test that
// expects 0 fails in both cases.
struct Ran {
  int code = -1;
  std::string out, err;
};

class SupervisedHome : public ::testing::Test {
 public:
  static constexpr const char* kPassphrase = "lifecycle passphrase";

 protected:
  void SetUp() override {
    auto h = testing::e2eHome(dir.path());
    home = h.home;
    mnt = h.mnt;
    vault = h.vault;
    settings = home + "/.config/cofrix/config.json";
    lockPath = home + "/.config/cofrix/supervisor.lock";
    logPath = home + "/.config/cofrix/cofrix.log";
    autostart = home + "/.config/autostart/com.mivrak.cofrix.desktop";
    auto r = testing::initE2eHome(
        h, std::string("#!/bin/sh\necho '") + kPassphrase + "'\n", kPassphrase);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  void TearDown() override {
    // The supervisor goes first: it keeps the service alive, so a serve killed before it could be
    // started again. Reading the log afterwards also gives the list of serves at its longest.
    pid_t supervisor = supervisorPid();
    if (supervisor > 0) {
      kill(supervisor, SIGTERM);
      if (!eventuallyPolled([&] { return !supervisorRunning(); })) kill(supervisor, SIGKILL);
    }
    // The log also names serves that ended long ago, so the dead ones are skipped rather than
    // waited for.
    for (pid_t pid : servePids()) {
      if (!alive(pid)) continue;
      kill(pid, SIGTERM);
      // A serve that a test has stopped keeps SIGTERM pending until it is continued.
      kill(pid, SIGCONT);
      if (!eventuallyPolled([&] { return !alive(pid); }, std::chrono::seconds(10))) kill(pid, SIGKILL);
    }
    if (directServe > 0) {
      kill(directServe, SIGKILL);
      waitpid(directServe, nullptr, 0);
    }
    // The unmount comes last, when the processes behind the mount have been told to end, and goes
    // by the mount table, so that a dead mount is removed too.
    if (auto m = host::mountStatus(mnt); m && m->mounted) (void)host::unmountPath(mnt);
  }

  Ran cofrix(std::vector<std::string> args) {
    args.insert(args.begin(), COFRIX_BINARY);
    return runProgram(std::move(args));
  }
  // A command that has not ended within the minute is killed and fails.
  Ran runProgram(std::vector<std::string> argv) {
    SubprocessOptions options;
    options.argv = std::move(argv);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(60));
    auto child = Subprocess::start(ctx, std::move(options));
    if (!child) return {};
    auto status = child->wait();
    cancel();
    if (!status) return {-1, "", "no exit: " + status.error().message()};
    return {status->code, status->output, status->error};
  }

  bool supervisorRunning() {
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The shared lock is refused while another process holds the exclusive one. If it is granted,
    // close() gives it back at once.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
  }
  // The lock is asked before the file is read, because the file can outlast its holder with an old
  // pid in it. Text that is no number gives 0, the same answer as no supervisor.
  pid_t supervisorPid() {
    if (!supervisorRunning()) return 0;
    return static_cast<pid_t>(std::atol(readFile(lockPath).c_str()));
  }
  // Every serve the supervisor started, in order, from its log.
  std::vector<pid_t> servePids() {
    std::vector<pid_t> pids;
    std::string log = std::filesystem::exists(logPath) ? readFile(logPath) : "";
    // The group captures the digits: "started serve (PID 4711)" gives 4711.
    std::regex started("started serve \\(PID ([0-9]+)\\)");
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it)
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
    return pids;
  }
  bool healthy() {
    auto m = service::inspectMount(mnt);
    return m && m->healthy;
  }
  std::string statusText(const char* service, const char* filesystem) {
    return std::string("Service:     ") + service + "\nFilesystem:  " + filesystem +
           "\nMount point: " + mnt + "\nVault:       " + vault + "\n";
  }
  // A failed ASSERT ends only this method and not the test that called it; a test that cannot go
  // on without the mount has to check for the fatal failure itself.
  void mountOk() {
    Ran r = cofrix({"mount"});
    ASSERT_EQ(r.code, 0) << r.err << readFile(logPath);
    ASSERT_EQ(r.out, "Mounted cofrix at " + mnt +
                         "\nThe service will start automatically after login.\n");
    ASSERT_TRUE(healthy());
  }
  // A mount of this program with nothing behind it.
  void leaveDeadMount() {
    pid_t supervisor = supervisorPid();
    ASSERT_GT(supervisor, 0);
    // SIGKILL leaves the supervisor no chance to clean up or to start another serve, and the wait
    // makes sure it is gone before the serves are killed in the same way.
    kill(supervisor, SIGKILL);
    ASSERT_TRUE(eventuallyPolled([&] { return !supervisorRunning(); }));
    for (pid_t pid : servePids()) kill(pid, SIGKILL);
    ASSERT_TRUE(eventuallyPolled([&] {
      // The mount has to be still there and still recognised as this program's, yet no longer
      // healthy; a mount that vanished would not do.
      auto m = service::inspectMount(mnt);
      return m && m->ours && !m->healthy;
    }));
  }

  TempDir dir;
  std::string home, mnt, vault, settings, lockPath, logPath, autostart;
  // The pid of a serve that the test started as its own child, or 0 for none. TearDown reaps it
  // with waitpid(), which works only for children of this process.
  pid_t directServe = 0;
};

}  // namespace cofrix::testing
