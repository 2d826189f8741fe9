// A vault that needs no passphrase work, and a prompter that hands out its
// identity: for tests of access control and of the mount, which ask for
// authorization often and must not pay scrypt each time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "age/x25519.h"
#include "base/json.h"
#include "prompt/prompter.h"
#include "support/pty.h"
#include "vault/layout.h"
#include "vault/metadata.h"

namespace cofrix::testing {

inline age::X25519Identity newIdentity() {
  auto identity = age::X25519Identity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

// A vault for `identity` without an encrypted identity file.
inline void writeIdentityVault(const std::string& vault, const age::X25519Identity& identity) {
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vault::internalDir(vault).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vault::filesDir(vault).c_str(), 0700), 0);
  json::Value config{{"version", 1},
                     {"volumeId", "00112233445566778899aabbccddeeff"},
                     {"recipient", identity.recipient().toString()}};
  writeFile(vault::publicConfigPath(vault), json::encodeIndented(config));
  auto saved = vault::saveMetadata(vault, vault::Metadata{});
  ASSERT_TRUE(saved) << saved.error().message();
}

// Hands out an identity (or a refusal) and records every request; can hold
// its callers inside the prompt until released or their token ends.
class FakeIdentitySource final : public prompt::IdentitySource {
 public:
  explicit FakeIdentitySource(age::X25519Identity identity) : answer_(std::move(identity)) {}

  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const prompt::PromptRequest& request) override {
    // Registered before the lock: it may run at once on this thread.
    auto wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    ++inPrompt_;
    maxInPrompt_ = std::max(maxInPrompt_, inPrompt_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_ || ctx.done(); });
    --inPrompt_;
    if (refusal_) return fail(*refusal_);
    if (auto err = ctx.err()) return fail(*err);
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
  bool waitForCallers(int n, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return inPrompt_ >= n; });
  }

  void refuseWith(Error e) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(e);
  }
  void refuse() { refuseWith(prompt::ErrAuthorizationCancelled); }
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
  std::vector<std::string> operations() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.operation);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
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

}  // namespace cofrix::testing
