// Keeps protected links and the vault in step while the service runs: the
// encrypted file goes when its link was deleted, a link goes when its
// encrypted file did, links follow the mount point, and anything else found
// at a link's path is left alone and reported.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "vault/storage.h"

namespace cofrix::links {

inline constexpr auto kLinkSyncPeriod = std::chrono::milliseconds(500);

// Problems of one pass, by host path (by storage entry where no host path
// could be derived).
using LinkProblems = std::map<std::string, Error>;

// One pass over every link record; a problem with one never stops the pass.
LinkProblems synchronizeLinksOnce(vault::Storage& storage, std::string_view mountPoint);

// Passes at once and then every period until `ctx` ends; each problem is
// logged when it first appears or its message changes. `log` may be null.
void runLinkSynchronizer(const Context& ctx, vault::Storage& storage, std::string mountPoint,
                         Logger* log, std::chrono::nanoseconds period = kLinkSyncPeriod);

// Repoints the link at `hostPath` from `oldTarget` to `newTarget`; a link
// that no longer holds `oldTarget` is put back untouched.
Result<void> replaceProtectedLink(const std::string& hostPath, const std::string& newTarget,
                                  const std::string& oldTarget);

}  // namespace cofrix::links
