// The contract every way of asking the user implements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "age/x25519.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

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
};

// The one line every prompter shows.
std::string describePrompt(const PromptRequest& request);

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The passphrase, never empty on success.
  virtual Result<SecretBytes> prompt(const Context& ctx, const PromptRequest& request) = 0;
};

// A prompter that can hand out the vault identity itself (Touch ID).
class IdentityPrompter {
 public:
  virtual ~IdentityPrompter() = default;
  virtual Result<age::X25519Identity> promptIdentity(const Context& ctx,
                                                     const PromptRequest& request) = 0;
};

}  // namespace cofrix::prompt
