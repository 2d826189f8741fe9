// Linux without a user service manager: an XDG autostart entry starts the
// supervisor at login, and the supervisor keeps `cofrix serve` running.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fileio.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/unix_time.h"
#include "service/service_supervisor.h"
#include "service/service_definition.h"

// Handed to posix_spawn, so the supervisor, and serve after it, start with the caller's
// environment.
extern char** environ;

namespace cofrix::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured from one start to the next: a serve that ended after 0.5 s waits 1.5 s more, one that
// ran for 5 s is started again at once.
constexpr auto kRestartThrottle = 2s;

// Quoting of one Exec argument, then the escapes of a string value.
Result<std::string> desktopExecArg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs the quotes too, or it would vanish from the command line.
  bool quoted = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string q;
  for (char c : arg) {
    // A single "%" would begin a field code in an Exec line.
    if (c == '%') {
      q += "%%";
    } else if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      q += '\\';
      q += c;
    } else {
      q += c;
    }
  }
  if (quoted) q = "\"" + q + "\"";
  // The second pass escapes what the first one produced, because a reader undoes the string
  // escapes before the quoting. For a$b the first pass gives "a\$b" with its quotes, and this one
  // doubles the backslash to give "a\\$b".
  std::string out;
  for (char c : q) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Tab, newline and carriage return were handled above; the remaining control characters
        // have no escape in a desktop entry.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return fail("cannot write " + std::string(arg) + " into an autostart entry: control character");
        out += c;
    }
  }
  return out;
}

// Whether some process holds the supervisor lock.
bool lockHeld(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  // A lock file that cannot be opened, such as one never created, counts as no supervisor.
  if (fd < 0) return false;
  // The supervisor holds an exclusive lock, so a shared request is refused while it runs. Asking
  // for a shared lock lets two commands probe at once without taking each other for a supervisor.
  // Closing the descriptor gives the probe's lock back.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Reads the number that runSupervisor writes; 0 when the file is missing, empty or does not start
// with a number. The file outlives the supervisor, so the number means something only while
// lockHeld is true.
pid_t lockedPid(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? static_cast<pid_t>(std::atol(buf)) : 0;
}

// Asks a process to stop; a stopped one is continued so that it can.
int terminate(pid_t pid) {
  int rc = kill(pid, SIGTERM);
  if (rc == 0) (void)kill(pid, SIGCONT);
  // On failure errno is still that of the SIGTERM, which stopService examines.
  return rc;
}

// Where a spawned process runs and writes. The supervisor is given the log and its own session;
// serve is given neither and so shares the supervisor's streams and session.
struct Placement {
  std::string workingDirectory;
  std::string logPath;  // empty: standard streams inherited
  bool newSession = false;
};

// posix_spawn as a service manager starts a service: default signal
// handling, an empty mask, only descriptors 0-2, in its own directory.
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const Placement& place) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The supervisor blocks its signals, and a blocked mask survives exec. Without the empty mask
  // serve would start with SIGTERM blocked and could not be asked to stop.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session of its own detaches the supervisor from the terminal of the command that started it,
  // so closing that terminal does not hang it up.
  if (place.newSession) flags |= POSIX_SPAWN_SETSID;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!place.logPath.empty()) {
    // File actions run in the order added: the log must be open on 1 before it is duplicated to 2.
    // Append mode puts writes at the end of the file, so earlier log lines are kept.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, place.logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A caller's pipe or a directory on a removable disk must not stay held
  // for as long as the service runs.
#ifdef __APPLE__
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
  // This also keeps the supervisor's lock descriptor out of serve. A flock belongs to the open
  // file, so an inherited copy would hold the lock after the supervisor had gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawn_file_actions_addchdir_np(&actions, place.workingDirectory.c_str());
  // These pointers refer to the strings in `argv`, which must stay unchanged until posix_spawn
  // returns. There is no search of PATH, so argv[0] has to be a path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so the message uses `rc` and not errno.
  if (rc != 0) return fail(Error::fromErrno(rc, "start " + argv[0]));
  return pid;
}

class SupervisorService : public DefinedService {
 public:
  SupervisorService(std::string home, std::string lockPath)
      : DefinedService(std::move(home),
                       ".config/autostart/" + std::string(kAgentLabel) + ".desktop"),
        lockPath_(std::move(lockPath)) {}

  Result<ServiceState> queryService() override {
    ServiceState state;
    state.installed = TRY(definitionExists());
    // The lock shows that the supervisor is running, not that serve is up: while serve is between
    // two starts this still reports loaded, and `restarting` stays false.
    state.loaded = lockHeld(lockPath_);
    return state;
  }

  Result<void> installAndStartService(const std::string& executable,
                                      const std::string& settingsPath) override {
    std::string path = TRY(definitionPath());
    std::string entry = TRY(autostartDefinition(executable, settingsPath));
    TRY_WRAP(writeFileAtomic(path, entry, 0600), "write autostart entry");
    // The new supervisor must run the new executable and settings.
    TRY(stopService());
    std::string log = serviceLogHint(settingsPath);
    pid_t pid = TRY(spawnProcess(
        {executable, std::string(kSuperviseCommand), "--config", settingsPath},
        {std::filesystem::path(settingsPath).parent_path().string(), log, true}));
    auto deadline = Clock::now() + 10s;
    // A held lock is the sign of a successful start. The new supervisor is a child of this
    // process, so waitpid can tell one that ended early from one that is slow, without waiting out
    // the 10 seconds.
    while (!lockHeld(lockPath_)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return fail("the cofrix supervisor stopped at start; see the service log " + log);
      if (Clock::now() > deadline)
        return fail("timed out waiting for the cofrix supervisor to start; see the service log " +
                    log);
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  Result<void> stopService() override {
    if (!lockHeld(lockPath_)) return {};
    pid_t pid = lockedPid(lockPath_);
    if (pid <= 0) return fail("the cofrix supervisor lock " + lockPath_ + " names no process");
    // ESRCH means the process ended after the lock was checked; the loop below then finds the lock
    // free.
    if (terminate(pid) != 0 && errno != ESRCH)
      return fail(Error::fromErrno(errno, "stop cofrix supervisor (PID " + std::to_string(pid) + ")"));
    auto deadline = Clock::now() + kSupervisorStopLimit;
    // Waits for the lock and not the process, which is usually no child of this command. The
    // kernel drops the lock when the supervisor ends, however it ends. The limit is 30 + 15 = 45
    // seconds.
    while (lockHeld(lockPath_)) {
      if (Clock::now() > deadline)
        return fail("timed out waiting for the cofrix supervisor (PID " + std::to_string(pid) +
                    ") to stop");
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  Result<void> stopAndRemoveService() override {
    std::string path = TRY(definitionPath());
    std::vector<Error> errors;
    // A supervisor that would not stop is reported, but the autostart entry is removed all the
    // same.
    if (auto r = stopService(); !r) errors.push_back(r.error());
    removeDefinition(path, errors);
    return joined(std::move(errors));
  }

 private:
  std::string lockPath_;
};

// Waits for one of the blocked signals until `until`; 0 when the time passed.
int waitSignal(const sigset_t& set, Clock::time_point until) {
  for (;;) {
    // Worked out again on each pass, so a wait interrupted by some other signal resumes with the
    // time left and does not start over.
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts = toTimespec(ns);
    // The signals in `set` must be blocked already; otherwise they would take their normal effect
    // instead of being returned here.
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

Result<std::string> autostartDefinition(std::string_view executable,
                                        std::string_view settingsPath) {
  std::string e;
  e += "[Desktop Entry]\n";
  e += "Type=Application\n";
  e += "Name=cofrix\n";
  e += "Comment=Serves the cofrix vault in the background\n";
  // Just the two paths go through desktopExecArg; the fixed words between them hold no reserved
  // characters.
  e += "Exec=" + TRY(desktopExecArg(executable)) + " " + std::string(kSuperviseCommand) +
       " --config " + TRY(desktopExecArg(settingsPath)) + "\n";
  e += "Terminal=false\n";
  e += "NoDisplay=true\n";
  e += "X-GNOME-Autostart-enabled=true\n";
  return e;
}

std::unique_ptr<ServiceManager> makeSupervisorService(std::string home, std::string lockPath) {
  return std::make_unique<SupervisorService>(std::move(home), std::move(lockPath));
}

Result<void> runSupervisor(const std::string& settingsPath, std::ostream& err) {
  std::string lockPath = TRY(supervisorLockPath());
  TRY(makeDirectories(std::filesystem::path(lockPath).parent_path().string(), 0700));
  // The descriptor stays open until this function returns, and the lock lasts as long. A second
  // supervisor fails below instead of running a second serve.
  UniqueFd lock = TRY(openFile(lockPath, O_RDWR | O_CREAT, 0600));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail("a cofrix supervisor is already running (PID " +
                  std::to_string(lockedPid(lockPath)) + ")");
    return fail(Error::fromErrno(errno, "lock " + lockPath));
  }
  // Written only once the lock is held, so a supervisor that loses the race leaves the winner's
  // process ID in place.
  std::string pidText = std::to_string(getpid()) + "\n";
  if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pidText.data(), pidText.size(), 0) < 0)
    return fail(Error::fromErrno(errno, "write " + lockPath));

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  // Blocked before the first spawn, so a signal that arrives between two waits stays pending until
  // waitSignal takes it. SIGHUP is in the set but no branch acts on it, so a hangup does not end
  // the supervisor.
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string executable = TRY(currentExecutable());
  std::string settingsDirectory = std::filesystem::path(settingsPath).parent_path().string();
  Logger log(err);
  log.log("supervisor: started (PID " + std::to_string(getpid()) + ")");
  for (;;) {
    auto started = Clock::now();
    auto child = spawnProcess({executable, "serve", "--config", settingsPath},
                              {settingsDirectory, "", false});
    // With 0 after a failed spawn the inner loop is skipped, and the start is tried again after
    // the throttle.
    pid_t pid = child ? *child : 0;
    if (child)
      log.log("supervisor: started serve (PID " + std::to_string(pid) + ")");
    else
      log.log("supervisor: " + child.error().message());
    while (pid > 0) {
      int sig = waitSignal(set, Clock::time_point::max());
      if (sig == SIGCHLD) {
        int status = 0;
        // WNOHANG keeps a SIGCHLD that does not mean serve has ended from blocking the supervisor.
        if (waitpid(pid, &status, WNOHANG) == pid) {
          log.log("supervisor: serve " + describeExit(status));
          pid = 0;
        }
      } else if (sig == SIGTERM || sig == SIGINT) {
        terminate(pid);
        auto deadline = Clock::now() + kServeStopLimit;
        int status = 0;
        // SIGCHLD normally ends the wait early. A further stop request also wakes it, but
        // `deadline` is fixed, so repeated requests do not extend the 30 seconds.
        while (waitpid(pid, &status, WNOHANG) != pid) {
          if (waitSignal(set, deadline) == 0 && Clock::now() > deadline) {
            log.log("supervisor: serve did not stop; killing it");
            kill(pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be caught; it collects the status that is
            // logged below.
            waitpid(pid, &status, 0);
            break;
          }
        }
        log.log("supervisor: serve " + describeExit(status) + "; stopped");
        return {};
      }
    }
    // At least the throttle between two starts; a stop request still ends it.
    auto next = started + kRestartThrottle;
    // Other signals, such as a leftover SIGCHLD, go round again with the same `next`, so they do
    // not shorten the pause.
    for (int sig; (sig = waitSignal(set, next)) != 0;) {
      if (sig == SIGTERM || sig == SIGINT) {
        log.log("supervisor: stopped");
        return {};
      }
    }
  }
}

}  // namespace cofrix::service
