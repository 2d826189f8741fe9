// An ordinary user for end-to-end runs made as root: created for the test
// and removed after it, with /dev/fuse open to users as desktop
// distributions have it, and programs run as that user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/pty.h"

namespace cofrix::testing {

// Every user may open /dev/fuse while any holder lives, in any of the test
// processes ctest runs side by side; the mode from before the first holder
// comes back when the last one ends. Holders keep a shared flock on a state
// file that records that mode.
class FuseOpenToUsers {
 public:
  FuseOpenToUsers() {
    fd_ = ::open(kRecord, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {  // the first holder
        // A mode already recorded stays: its holder is just going from its
        // exclusive lock to a shared one, or it was killed.
        if (savedMode() < 0) {
          const std::string mode = std::to_string(fuseMode());
          if (::pwrite(fd_, mode.data(), mode.size(), 0) != static_cast<ssize_t>(mode.size()))
            return;
        }
        if (::chmod("/dev/fuse", 0666) != 0) return;
        ::flock(fd_, LOCK_SH);
        break;
      }
      ::flock(fd_, LOCK_SH);
      if (fuseMode() == 0666) break;
      ::flock(fd_, LOCK_UN);  // the last holder has just put the mode back
    }
    ok_ = fuseMode() == 0666;
  }
  ~FuseOpenToUsers() {
    if (fd_ < 0) return;
    if (ok_ && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {  // the last holder
      if (const long mode = savedMode(); mode >= 0) ::chmod("/dev/fuse", static_cast<mode_t>(mode));
      if (::ftruncate(fd_, 0) != 0) ::unlink(kRecord);
    }
    ::close(fd_);
  }
  FuseOpenToUsers(const FuseOpenToUsers&) = delete;
  FuseOpenToUsers& operator=(const FuseOpenToUsers&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr char kRecord[] = "/run/cofrix-test-fuse-mode";

  long savedMode() const {
    char saved[16] = {};
    return ::pread(fd_, saved, sizeof saved - 1, 0) > 0 ? std::strtol(saved, nullptr, 10) : -1;
  }
  static mode_t fuseMode() {
    struct stat st {};
    return ::stat("/dev/fuse", &st) == 0 ? st.st_mode & 07777 : 0;
  }

  int fd_ = -1;
  bool ok_ = false;
};

struct UserRun {
  int code = -1;  // -1: did not exit in time, or ended by a signal
  std::string output;  // standard output and standard error together
};

class OrdinaryUser {
 public:
  OrdinaryUser() : name_("cofrix-e2e-" + std::to_string(::getpid())) {
    created_ = cofrix::testing::run({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    "--user-group", name_})
                   .exitCode == 0;
    if (struct passwd* pw = created_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~OrdinaryUser() {
    if (created_) cofrix::testing::run({"/usr/sbin/userdel", name_});
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  bool ok() const { return created_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Starts argv as this user, in `dir`, with exactly `env`, output into
  // `outFd` (or /dev/null when negative).
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& dir, int outFd = -1) const {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      int out = outFd >= 0 ? outFd : null;
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(125);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs argv to its end, at most for `deadline` (then it is killed).
  UserRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& dir,
              std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = start(argv, env, dir, fds[1]);
    ::close(fds[1]);
    UserRun r;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fds[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    return r;
  }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace cofrix::testing
