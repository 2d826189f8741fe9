// What stands at each recorded protected path now, told from the index and
// the host alone (the service need not run): the paths that need the user,
// each with what to run.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "vault/metadata.h"

namespace cofrix::links {

struct LinkTrouble {
  std::string hostPath;
  std::string problem;  // "holds plaintext; run \"cofrix encrypt …\"" and the like
};

// Protected files (stored, with a recorded link) whose host path holds
// anything but their link: plaintext, nothing, a foreign link or another
// kind of entry. `mountPoint` is the current one; a link to the recorded
// target still counts as the link.
// A missing link's advice tells when its kept file goes (`retention`).
std::vector<LinkTrouble> findLinkTrouble(const vault::Metadata& index,
                                         const std::string& mountPoint,
                                         Duration retention = vault::kDefaultRetention);

// Stored files without a recorded link (renamed inside the mount, or whose
// link was never registered): their host paths, in the index's order.
std::vector<std::string> unlinkedFiles(const vault::Metadata& index);

// How many stored files have a recorded link.
size_t countProtectedFiles(const vault::Metadata& index);
// The host paths of those files, in the index's order.
std::vector<std::string> protectedPaths(const vault::Metadata& index);

}  // namespace cofrix::links
