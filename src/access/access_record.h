// One line of the access log: who asked for which protected file's
// contents, when, and how it was decided. Never a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"

namespace cofrix::access {

enum class Decision {
  kPromptedGranted,
  kPromptedRefused,
  kCancelled,
  kWrongPassphrase,
  kRemembered,
  kEditSession,
  kTouchID,
  // Not an open: what became of a protected file's encrypted data.
  kLinkMissing,     // the link is missing; its file is kept
  kRetentionEnded,  // a kept file or version was deleted
  kVersionKept,     // earlier contents are kept before new ones replace them
  kReprotected,     // plaintext saved over the link was encrypted again
  kRestored,        // a kept file or version is a protected file again
  kDeleted,         // deleted through the mount or from the kept ones
  kChangedOutside,  // the stored file changed behind the service's back
};

// "prompted-granted", "cancelled", "touchid", ...
std::string_view decisionName(Decision decision);
std::optional<Decision> parseDecision(std::string_view name);
// Every name, in the order of the enumeration.
std::vector<std::string_view> decisionNames();
// Refused, cancelled or a wrong passphrase: the contents stayed closed.
bool isRefusal(Decision decision);
// Answered at a prompt, not from memory or by the service itself.
bool isPrompted(Decision decision);

// A mistyped passphrase is asked again, this often in all; so one request
// leaves up to this many prompted records.
inline constexpr int kPassphraseAttempts = 3;

struct AccessRecord {
  WallTime time{};
  Decision decision = Decision::kPromptedGranted;
  // "read", "read/write", "create", "truncate", "edit", "unprotect"; "keep",
  // "write", "restore" and "delete" for what became of encrypted data
  std::string operation;
  std::string path;       // as prompts show it
  uint32_t pid = 0;       // 0 when unknown
  std::string program;    // empty when unknown
  uint32_t parentPid = 0;
  std::string parentProgram;
  // No program: the name the process gave itself, which proves nothing.
  std::string name;
  // A command of cofrix itself ("encrypt"), its program cofrix's executable.
  std::string command;
};

// One JSON object, no line break: control characters in names come out
// escaped, so a path cannot forge a line.
std::string encodeRecord(const AccessRecord& record);
Result<AccessRecord> decodeRecord(std::string_view line);

}  // namespace cofrix::access
