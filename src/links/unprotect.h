// Turning protected files back into ordinary plaintext files at the paths
// of their links, on a vault this process opened itself (the service is
// stopped). The plaintext is in place before anything of the encrypted copy
// is touched, and whenever a host path does not hold exactly what is
// expected, the file is skipped and its encrypted data kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/volume.h"
#include "base/context.h"
#include "base/error.h"

namespace cofrix::links {

// Beside the host path, so the final rename stays on one file system.
inline constexpr char kUnprotectStagingPrefix[] = ".cofrix-unprotect-";

struct UnprotectIssue {
  std::string path;  // the host path, else the storage entry, else the path as given
  Error error;
};

struct UnprotectResult {
  std::vector<std::string> unprotected;  // in processing order
  std::vector<UnprotectIssue> failed;    // encrypted data kept
  std::vector<UnprotectIssue> warnings;  // unprotected, but clean-up failed
  std::optional<Error> error;            // authorization failed: nothing done
};

// Every stored file, with one authorization. No plaintext is written inside
// a `forbidden` path.
UnprotectResult unprotectAll(const Context& ctx, access::Volume& volume,
                             const std::vector<std::string>& forbidden);
// The stored file whose host path is `path` (as typed: a path through a
// linked parent directory does not match).
UnprotectResult unprotectFile(const Context& ctx, access::Volume& volume, std::string_view path,
                              const std::vector<std::string>& forbidden);

// The host path, links resolved, must lie in none of the forbidden paths.
Result<void> validateUnprotectDestination(const std::string& hostPath,
                                          const std::vector<std::string>& forbidden);

}  // namespace cofrix::links
