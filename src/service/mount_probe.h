// Listing a mount's root without trusting the server behind it to answer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace cofrix::service {

// The directory listed was not on the expected file system: the mount went
// away between reading the mount table and the listing.
inline const Error ErrNotTheMount("the mount point no longer shows that mount");

// Lists `dir` in a child process. A server that has stopped answering holds
// the child, not the caller: after `limit` the child is killed and the
// listing fails. With `device`, the directory opened must be on that file
// system, or the listing fails with ErrNotTheMount.
Result<void> listWithin(const std::string& dir, Duration limit,
                        std::optional<dev_t> device = std::nullopt);

}  // namespace cofrix::service
