// Which encrypted file the service itself last wrote or first saw under
// each name. The vault's folder is writable by the user's programs, so a
// file swapped, copied or restored there behind the service's back must
// not inherit what the user approved for the one it replaced.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace cofrix::vault {

// One stored file as it stands: its inode, and the change time and size
// that any write into it, or link to it, moves.
struct StoredFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changed = 0;  // ctime, nanoseconds
  int64_t size = 0;
  static StoredFile of(const struct stat& st);
  bool operator==(const StoredFile&) const = default;
};

enum class Sighting {
  kKnown,           // the file the service last wrote or saw there
  kFirst,           // nothing was known of the name; it is now
  kChangedOutside,  // another file, or this one changed, behind the service's back
};

class StoredVersions {
 public:
  // Compares with what is known of `key` and remembers `now` from then on.
  Sighting see(const std::string& key, const StoredFile& now);
  // The service's own write: what it put there is known.
  void wrote(const std::string& key, const StoredFile& now);
  // The service's own change of the file in place (a hard link to it):
  // carried over only when `before` was what it knew, which stays known
  // for a reader that looked just before the change.
  void touched(const std::string& key, const StoredFile& before, const StoredFile& after);
  // Names the service moves or removes, each with everything below it.
  void forget(std::span<const std::string> keys);

 private:
  struct Known {
    StoredFile now;
    std::optional<StoredFile> before;
  };
  std::mutex mu_;
  std::map<std::string, Known> known_;
};

}  // namespace cofrix::vault
