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
#include "base/json.h"
#include "support/pty.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::access {

// Reads the unlock state that the public interface deliberately hides.
struct VolumeTestPeer {
  static bool identityInMemory(Volume& v) {
    std::lock_guard lock(v.unlockMu_);
    return v.cachedIdentity_.has_value();
  }
  static size_t authorizations(Volume& v) {
    std::lock_guard lock(v.unlockMu_);
    return v.authorized_.size();
  }
  static size_t editSessions(Volume& v) {
    std::lock_guard lock(v.unlockMu_);
    size_t n = 0;
    for (auto& [key, sessions] : v.editSessions_) n += sessions.size();
    return n;
  }
  static size_t runningMonitors(Volume& v) {
    std::lock_guard lock(v.monitorsMu_);
    size_t n = 0;
    for (auto& m : v.monitors_) n += m.finished->load() ? 0 : 1;
    return n;
  }
};

}  // namespace cofrix::access

namespace cofrix::access::testing {

using namespace std::chrono_literals;

// Generous: only a broken implementation ever waits this long.
constexpr auto kDeadline = 30s;

inline age::X25519Identity newIdentity() {
  auto identity = age::X25519Identity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

// A vault for `identity` without an encrypted identity file: the tests that
// use it get the identity from an IdentityPrompter, so no scrypt work is done.
inline void writeVault(const std::string& vault, const age::X25519Identity& identity) {
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vault::internalDir(vault).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vault::filesDir(vault).c_str(), 0700), 0);
  json::Value config{{"version", 1},
                     {"volumeId", "00112233445566778899aabbccddeeff"},
                     {"recipient", identity.recipient().toString()}};
  cofrix::testing::writeFile(vault::publicConfigPath(vault), json::encodeIndented(config));
  auto saved = vault::saveMetadata(vault, vault::Metadata{});
  ASSERT_TRUE(saved) << saved.error().message();
}

class TestPrompter final : public prompt::Prompter, public prompt::IdentityPrompter {
 public:
  explicit TestPrompter(age::X25519Identity identity) : answer_(std::move(identity)) {}

  Result<SecretBytes> prompt(const Context&, const prompt::PromptRequest&) override {
    ADD_FAILURE() << "a passphrase was asked for although the prompter gives the identity";
    return fail(prompt::ErrAuthorizationCancelled);
  }

  Result<age::X25519Identity> promptIdentity(const Context&,
                                             const prompt::PromptRequest& request) override {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    ++inPrompt_;
    maxInPrompt_ = std::max(maxInPrompt_, inPrompt_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    --inPrompt_;
    if (refusal_) return fail(*refusal_);
    return answer_;
  }

  // Callers from now on wait inside the prompt until release().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until n callers are inside the prompt at once.
  bool waitForPrompts(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return inPrompt_ >= n; });
  }

  void refuseWith(Error e) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(e);
  }
  void answerWith(age::X25519Identity identity) {
    std::lock_guard lock(mu_);
    refusal_.reset();
    answer_ = std::move(identity);
  }

  size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  std::vector<prompt::PromptRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int maxConcurrent() const {
    std::lock_guard lock(mu_);
    return maxInPrompt_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  age::X25519Identity answer_;
  std::optional<Error> refusal_;
  std::vector<prompt::PromptRequest> requests_;
  bool holding_ = false;
  int inPrompt_ = 0;
  int maxInPrompt_ = 0;
};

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

// Polls a condition that another thread makes true, up to the deadline.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Context callerContext(uint32_t pid) {
  return Context::background().withCaller(Caller{1000, 1000, pid});
}

}  // namespace cofrix::access::testing
