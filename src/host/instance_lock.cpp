/*
 * Creates the directory and lock file as needed, then tries an exclusive flock without waiting.
 */
#include "host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"

namespace cofrix::host {

Result<UniqueFd> acquireInstanceLock(const std::string& directory) {
  TRY(makeDirectories(directory, 0700));
  UniqueFd fd = TRY(openFile(path::join(directory, "cofrix.lock"), O_RDWR | O_CREAT, 0600));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    // Another open of the file holds the lock, even one in this same process.
    if (err == EWOULDBLOCK) return fail(ErrAlreadyRunning);
    return failWrap("lock cofrix instance", Error::fromErrno(err, "flock"));
  }
  return fd;
}

}  // namespace cofrix::host
