// Sweeping the staging directories that killed runs left beside a file.
// In a directory others can write, anything named like them may be
// someone else's: only a directory this user made (owned by this user,
// mode 0700, not reached through a link) is looked into, and everything in
// it is reached relative to its descriptor, so that a name swapped in the
// meantime can neither be read nor deleted by mistake.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace cofrix::links {

// Decides on the staged entry, given the staging directory's descriptor,
// the entry's name in it, its path (for messages) and its lstat, which
// shows an entry of this user's.
using StagedCheck = std::function<bool(int dirFd, const std::string& name, const std::string& shown,
                                       const struct stat& st)>;

// Removes each such directory named `prefix`… beside `file` whose `entry`
// passes `isStale`, entry first; with `removeEmpty`, also those that hold
// nothing. True when any went.
bool sweepOwnedStaging(const std::string& file, std::string_view prefix, const std::string& entry,
                       bool removeEmpty, const StagedCheck& isStale);

}  // namespace cofrix::links
