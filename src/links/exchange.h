// Puts a new symbolic link where an entry stands, in one atomic step, and
// deletes the displaced entry only once it is shown to be what the caller
// expected; otherwise the swap is undone.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace cofrix::links {

// Where the swap happens: beside the path, so it never crosses file systems.
inline constexpr char kLinkStagingPrefix[] = ".cofrix-link-";

// Whether a link is in place at the path, and what went wrong, if anything;
// both hold at once when a later step failed after the swap.
struct LinkOutcome {
  bool installed = false;
  std::optional<Error> error;
};

// Checks the displaced entry, given its path in the staging directory.
using DisplacedCheck = std::function<Result<void>(const std::string& displaced)>;

// Replaces the entry at `path` by a symbolic link holding `content`. The
// entry is kept (and its path named in the error) if it cannot be put back.
LinkOutcome exchangePathWithSymlink(const std::string& path, const std::string& content,
                                    const DisplacedCheck& check);

}  // namespace cofrix::links
