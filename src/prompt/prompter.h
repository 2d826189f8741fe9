// The contract every way of asking the user implements, and where the
// vault's identity comes from once the user allows a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "age/x25519.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "host/requester.h"

namespace cofrix::prompt {

// Returned by every passphrase prompter when the user cancels or submits
// nothing; recognised by identity.
inline const Error ErrAuthorizationCancelled("authorization cancelled");

struct PromptRequest {
  std::string path{};         // inside the mount, "/..."; may be empty
  std::string operation{};    // "read", "read/write", "initialize", ...
  uint32_t pid = 0;           // the process that caused the request; 0 when unknown
  std::string description{};  // when set, the whole text to show
  std::string program{};      // the executable of `pid`; empty when unknown
  std::string notice{};       // shown first: why the user is asked again
  std::string covers{};       // shown last: what an approval will allow
  std::string name{};         // no program: the name `pid` gives itself, unverified
  std::string command{};      // `pid` runs cofrix itself: its command ("encrypt")

  void setRequester(const host::Requester& who) {
    pid = who.pid;
    program = who.program;
    name = who.name;
    command = who.command;
  }
};

// The one line every prompter shows.
std::string describePrompt(const PromptRequest& request);
// Who asks, as the prompt names them: " by /usr/bin/cat (PID 7)", " by
// cofrix encrypt (PID 7)", " by an unidentified program (name "cat", PID 7)";
// empty when no one is known.
std::string describeRequester(const PromptRequest& request);

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The passphrase, never empty on success.
  virtual Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) = 0;
};

// Where the vault's identity comes from once the user allows a request: a
// passphrase over the vault's identity file, or Touch ID. What it returns is
// the vault's own identity, checked against the vault's recipient.
// How a source that allows a request asks the user.
enum class Grant { kPassphrase, kTouchID };

class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  virtual Grant grant() const { return Grant::kPassphrase; }
  // A passphrase that does not open the vault fails with
  // age::ErrIncorrectPassphrase (worth asking again), a refusal with
  // ErrAuthorizationCancelled.
  virtual Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                                     const PromptRequest& request) = 0;
};

}  // namespace cofrix::prompt
