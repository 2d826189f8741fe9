// The vault's tree reached through directory descriptors: every operation
// walks from the vault root's descriptor one component at a time, refusing
// symbolic links (O_NOFOLLOW), and ends with an *at call on the last name.
// A link planted inside the vault is never followed, and no full path,
// which may be longer than the host's PATH_MAX, reaches the kernel.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix::vault {

struct EntryAt {
  UniqueFd dir;       // the directory that holds the entry
  std::string name;   // its name there; "." for the walk's start itself
  std::string shown;  // the path below the vault root, for messages
};

// Whether missing directories on the way are made (with `mode`).
enum class Parents { kMustExist, kCreate };

// `relative` is a cleaned path below `root` ("." is root itself); a
// component that is a symbolic link fails with ELOOP, one that is not a
// directory with ENOTDIR.
Result<EntryAt> locateEntry(int root, std::string_view relative, Parents parents = Parents::kMustExist,
                            mode_t mode = 0700);
// The directory itself, opened through the same walk.
Result<UniqueFd> openDirectoryAt(int root, std::string_view relative);

}  // namespace cofrix::vault
