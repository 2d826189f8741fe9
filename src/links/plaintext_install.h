// Writing a plaintext file in place of a protected link, or where nothing
// stands, so that the host path never holds a partial file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace cofrix::links {

// How the plaintext goes in at a host path.
struct DestinationPlan {
  bool installWithoutReplacing = false;  // nothing there, and nothing may appear
  std::string expectedLink;              // the registered link it replaces, cleaned
  bool alreadyPlaintext = false;         // the exact plaintext is already there
  bool createDirectories = false;        // the host path's directory is missing
};

// Stages the plaintext beside `hostPath` (written, mode and time set,
// synced), then installs it by the plan; the staging directory is gone
// afterwards, and the host path is unchanged on failure. Directories the plan
// asks for are made private to this user (0700) and stay.
Result<void> materializePlaintext(const std::string& hostPath, std::span<const uint8_t> plaintext,
                                  uint32_t mode, int64_t mtimeNanos, const DestinationPlan& plan);

// Whether the entry displaced from `dir`'s host path is the expected link.
bool displacedLinkMatches(const std::string& displaced, const std::string& dir,
                          const std::string& expectedLink);

}  // namespace cofrix::links
