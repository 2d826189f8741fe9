// Files the program writes for itself: owned descriptors, full syncs and
// atomic replacement.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix {

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Closes now and reports the result (a failed close can mean lost data).
  Result<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; errors read "open <path>: <reason>".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Flushes a file to stable storage (the full flush where the platform has
// one, a plain fsync where it does not), retrying when interrupted.
Result<void> syncFile(int fd);
// Syncs a directory's entries; EINVAL from the file system counts as done.
Result<void> syncDirectory(const std::string& dir);
// Creates a directory and its missing parents with `mode`; an existing
// directory is fine, anything else in the way is ENOTDIR.
Result<void> makeDirectories(const std::string& dir, mode_t mode);

// Replaces `path` with `data` so that readers see the old or the new file,
// never a mix: temporary ".cofrix-config-N" file, write, sync, close, rename,
// directory sync. No temporary file is left behind on failure.
Result<void> writeFileAtomic(const std::string& path, std::span<const uint8_t> data, mode_t mode);
inline Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, mode);
}

}  // namespace cofrix
