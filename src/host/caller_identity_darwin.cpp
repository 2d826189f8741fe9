// On macOS the caller is looked up at each request: there is no handle
// on a process that fails once it is gone.
#ifdef __APPLE__

#include "host/caller_identity.h"

namespace cofrix::host {

struct CallerIdentityCache::Entries {};

CallerIdentityCache::CallerIdentityCache() = default;
CallerIdentityCache::~CallerIdentityCache() = default;

CallerIdentity CallerIdentityCache::lookup(uint32_t tid) { return callerIdentityOf(tid); }

}  // namespace cofrix::host

#endif
