// What the program needs from the system but does not ship: a FUSE mount
// helper and a way to ask for the passphrase in the background.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace cofrix::cli {

struct Capability {
  std::string name;
  bool ready = false;
  std::string detail;
};

Capability platformFUSECapability();
Capability platformPromptCapability();
// The five lines of advice when FUSE is not ready.
Result<void> requirePlatformFUSE();
// "<name>:" padded to 14, then "ready" or "action required", " — detail".
void printCapability(std::ostream& out, const Capability& c);

// The checks behind the platform answers, with their inputs exposed.
// macOS: the first candidate that is an executable non-directory.
Capability mountHelperCapability(const std::vector<std::string>& candidates);
// Linux: the device opens, and the process is root or has fusermount3.
Capability linuxFUSECapability(const std::string& device, bool root, bool haveFusermount);
// Linux: $COFRIX_ASKPASS (empty when unset), else zenity in a graphical session.
Capability linuxPromptCapability(const std::string& askpass, bool haveZenity, bool graphical);

}  // namespace cofrix::cli
