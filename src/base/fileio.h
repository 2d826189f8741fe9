// Files the program writes for itself: owned descriptors, full syncs and
// atomic replacement.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix {

// open(2) with O_CLOEXEC; errors read "open <path>: <reason>".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Flushes a file to stable storage (the full flush where the platform has
// one, a plain fsync where it does not), retrying when interrupted.
Result<void> syncFile(int fd);
// Syncs a directory's entries; EINVAL from the file system counts as done.
Result<void> syncDirectory(const std::string& dir);
// The same after a change of the directory's entries that is made already
// (a rename, an unlink, a new entry). The change stays made whatever
// happens, so a caller must not undo it: a failed sync goes to the log
// (standard error) instead of being returned. `shown` names it there.
void syncChangedDirectory(int dir, std::string_view shown);
void syncChangedDirectory(const std::string& dir);
// Creates a directory and its missing parents with `mode`; an existing
// directory is fine, anything else in the way is ENOTDIR.
Result<void> makeDirectories(const std::string& dir, mode_t mode);

// Creates a new directory in `parent`, named `prefix` followed by a random
// unsigned 32-bit number, exclusively with `mode`; returns its path.
Result<std::string> makeUniqueDirectory(const std::string& parent, std::string_view prefix,
                                        mode_t mode);

// A new file in a directory, named `prefix`, a random unsigned 32-bit
// number and `suffix`, created exclusively with exactly `mode`. Until replace()
// has renamed it into place, dropping it closes and removes it, so a failed
// write leaves nothing behind.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::string& dir, std::string_view prefix, mode_t mode,
                                      std::string_view suffix = "");
  // In the directory `dir` refers to (a duplicate is kept), named
  // `shownDir` in messages.
  static Result<TemporaryFile> createAt(int dir, std::string_view shownDir,
                                        std::string_view prefix, mode_t mode);
  TemporaryFile(TemporaryFile&& o) noexcept
      : fd_(std::move(o.fd_)), dirFd_(std::move(o.dirFd_)), name_(std::move(o.name_)),
        path_(std::move(o.path_)), dir_(std::move(o.dir_)),
        pending_(std::exchange(o.pending_, false)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Sync, close, rename onto `target`, sync the directory. Once renamed,
  // the file is in place: a failed directory sync is only logged.
  Result<void> replace(const std::string& target);
  // The same onto `name` in its own directory (made with createAt).
  Result<void> replaceAt(const std::string& name);

 private:
  TemporaryFile(UniqueFd fd, std::string path, std::string dir)
      : fd_(std::move(fd)), path_(std::move(path)), dir_(std::move(dir)) {}
  UniqueFd fd_;
  UniqueFd dirFd_;    // with createAt: the directory, and name_ in it
  std::string name_;
  std::string path_, dir_;
  bool pending_ = true;  // the temporary name still exists
};

// The names writeFileAtomic writes through, before each is renamed into place.
inline constexpr char kAtomicTempPrefix[] = ".cofrix-config-";

// Replaces `path` with `data` so that readers see the old or the new file,
// never a mix: temporary ".cofrix-config-N" file, write, sync, close, rename,
// directory sync (logged, not returned, when it fails: the file is in
// place). No temporary file is left behind on failure.
Result<void> writeFileAtomic(const std::string& path, std::span<const uint8_t> data, mode_t mode);
inline Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, mode);
}

}  // namespace cofrix
