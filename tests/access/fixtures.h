// What the access tests share: a vault that needs no passphrase work, a
// prompter that hands out an identity and can hold its callers, a child
// process to own edit sessions, and a look at the volume's unlock state.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/volume.h"
#include "host/process.h"
#include "base/json.h"
#include "support/identity_vault.h"
#include "support/pty.h"
#include "support/wait.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::access {

// Reads the unlock state that the public interface deliberately hides.
struct VolumeTestPeer {
  static bool identityInMemory(Volume& v) {
    std::lock_guard lock(v.tablesMu_);
    return v.cachedIdentity_.has_value();
  }
  static size_t authorizations(Volume& v) {
    std::lock_guard lock(v.tablesMu_);
    return v.approvals_.size();
  }
  static size_t editSessions(Volume& v) {
    std::lock_guard lock(v.tablesMu_);
    size_t n = 0;
    for (auto& [key, sessions] : v.editSessions_) n += sessions.size();
    return n;
  }
  static size_t runningMonitors(Volume& v) {
    std::lock_guard lock(v.tablesMu_);
    return v.monitorRunning_ ? 1 : 0;
  }
};

}  // namespace cofrix::access

namespace cofrix::access::testing {

using namespace std::chrono_literals;

// Generous: only a broken implementation ever waits this long.
constexpr auto kDeadline = 30s;

using cofrix::testing::FakeIdentitySource;
using cofrix::testing::newIdentity;
using cofrix::testing::writeIdentityVault;

// A child that lives until exit() is called: the owner of an edit session.
class OwnerProcess {
 public:
  OwnerProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the parent has other threads.
      for (;;) ::pause();
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~OwnerProcess() { exit(); }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // Ends the child but leaves it unreaped: its PID still exists, a zombie.
  void exitUnreaped() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

  // Ends the child and reaps it, so that its PID no longer exists.
  void exit() {
    if (!running_) return;
    running_ = false;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
  bool running_ = true;
};

using cofrix::testing::eventually;

// A child that runs another program than this one until it is destroyed.
class OtherProgram {
 public:
  OtherProgram() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* argv[] = {"sleep", "1000", nullptr};
      ::execv("/bin/sleep", const_cast<char**>(argv));
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Until the exec is done the child still runs this program.
    eventually([&] { return host::processExecutable(pid()).ends_with("/sleep"); });
  }
  ~OtherProgram() {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

inline uint32_t self() { return static_cast<uint32_t>(::getpid()); }

inline Context callerContext(uint32_t pid) {
  return Context::background().withCaller(Caller{1000, 1000, pid});
}

}  // namespace cofrix::access::testing
