/*
 * Lends a file the owner's write bit and takes it back. The guard holds the former mode only if
 * acquire changed it; an empty mode_ means nothing is left to undo, also after a move or a
 * restore.
 */
#include "host/write_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace cofrix::host {

Result<WriteAccess> WriteAccess::acquire(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES)
    return WriteAccess();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) return WriteAccess();
  const mode_t mode = st.st_mode & 07777;
  // A file of mode 0444 becomes 0644 meanwhile, and 0444 is what the guard remembers.
  if (::chmod(path.c_str(), mode | S_IWUSR) != 0)
    return failWrap("grant write permission", Error::fromErrno(errno, "chmod " + path));
  return WriteAccess(path, mode);
}

WriteAccess::WriteAccess(WriteAccess&& other) noexcept
    : path_(std::move(other.path_)), mode_(std::exchange(other.mode_, std::nullopt)) {}

WriteAccess& WriteAccess::operator=(WriteAccess&& other) noexcept {
  if (this != &other) {
    (void)restore();
    path_ = std::move(other.path_);
    mode_ = std::exchange(other.mode_, std::nullopt);
  }
  return *this;
}

WriteAccess::~WriteAccess() { (void)restore(); }

Result<void> WriteAccess::restore() {
  if (!mode_) return {};
  // Cleared before the chmod, so a failed restore is not tried again by the destructor.
  const mode_t mode = *std::exchange(mode_, std::nullopt);
  if (::chmod(path_.c_str(), mode) != 0)
    return failWrap("restore file mode", Error::fromErrno(errno, "chmod " + path_));
  return {};
}

}  // namespace cofrix::host
