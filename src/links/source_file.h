// Reading a plaintext file that is about to be protected, and telling
// whether it is still the version that was read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::links {

struct SourceFile {
  SecretBytes bytes;
  // The status of the open descriptor the bytes came from.
  struct stat version {};
};

// A regular file with one link and at most `maxSize` bytes, read whole.
// Anything else fails before a byte is read: "<path> is not a regular file",
// "<path> has multiple hard links", or vault::ErrFileTooLarge (also when
// the file grows past the limit while being read).
Result<SourceFile> readSourceFile(const std::string& path, int64_t maxSize);
// The same for a file of this user only: another user's file never stands
// for this user's contents, whoever could rename it into place. It fails
// with "<path> belongs to another user".
Result<SourceFile> readOwnSourceFile(const std::string& path, int64_t maxSize);
// The same as readSourceFile for the entry `name` of the directory `dirFd` (never through a
// symbolic link); `shown` names it in errors.
Result<SourceFile> readSourceFileAt(int dirFd, const std::string& name, const std::string& shown,
                                    int64_t maxSize);

// What the vault holds at `mountPath`, read through the mount (so the
// service authorizes it), when that is at most `limit` bytes; nothing when
// it is longer.
Result<std::optional<SecretBytes>> readMountedFile(const std::string& mountPath, size_t limit);

// Whether `later` is still the regular file `earlier` described: same
// device and inode, size, type and permissions, and modification time.
bool sameFileVersion(const struct stat& earlier, const struct stat& later);

}  // namespace cofrix::links
