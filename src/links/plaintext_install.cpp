#include "links/plaintext_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fileio.h"
#include "base/io.h"
#include "base/path.h"
#include "base/unix_time.h"
#include "host/paths.h"
#include "host/rename.h"
#include "links/unprotect.h"

namespace cofrix::links {
namespace {

Error joined(Error first, const Result<void>& second) {
  if (second) return first;
  return Error::join({std::move(first), second.error()});
}

Result<void> atomicInstallPlaintext(const std::string& staged, const std::string& hostPath,
                                    const DestinationPlan& plan) {
  if (plan.installWithoutReplacing) {
    if (auto r = host::renameNoReplace(staged, hostPath); !r)
      return failWrap("install plaintext without replacing a file", r.error());
    return {};
  }
  if (auto r = host::exchangePaths(staged, hostPath); !r)
    return failWrap("atomically replace protected link", r.error());
  // Now the host path is the plaintext and `staged` the displaced entry.
  if (displacedLinkMatches(staged, path::dir(hostPath), plan.expectedLink)) {
    if (::unlink(staged.c_str()) != 0) return failErrno("remove replaced protected link " + staged);
    return {};
  }
  Error changed("protected link changed while plaintext was being installed");
  if (auto back = host::exchangePaths(staged, hostPath); !back)
    return fail(Error::join({changed, back.error()}));
  return fail(changed);
}

// The staged file and its directory, removed on the way out unless done.
class Staging {
 public:
  explicit Staging(std::string dir) : dir_(std::move(dir)), file_(path::join(dir_, "plaintext")) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { (void)cleanUp(); }

  const std::string& file() const { return file_; }
  void created(const struct stat& st) { created_ = st; }
  void done() { done_ = true; }
  // Removes the staged file when it is still the one created here (anything
  // else that appeared under its name stays), then the directory.
  Result<void> cleanUp() {
    if (done_) return {};
    done_ = true;
    struct stat st;
    if (::lstat(file_.c_str(), &st) == 0) {
      if (created_ && st.st_dev == created_->st_dev && st.st_ino == created_->st_ino &&
          ::unlink(file_.c_str()) != 0)
        return failErrno("remove " + file_);
    } else if (errno != ENOENT) {
      return failErrno("lstat " + file_);
    }
    if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) return failErrno("rmdir " + dir_);
    return {};
  }

 private:
  std::string dir_, file_;
  std::optional<struct stat> created_;
  bool done_ = false;
};

// Steps on an open staged file; a failure is joined with closing it.
Result<void> writeStaged(UniqueFd& fd, std::span<const uint8_t> plaintext, uint32_t mode,
                         int64_t mtimeNanos) {
  FdSink sink(fd.get());
  TRY(sink.write(plaintext));
  if (::fchmod(fd.get(), mode & 0777) != 0) return failErrno("chmod");
  const timespec t = toTimespec(mtimeNanos == 0 ? nowNanos() : mtimeNanos);
  const timespec times[2] = {t, t};
  if (::futimens(fd.get(), times) != 0) return failErrno("utimes");
  return syncFile(fd.get());
}

// Synced into their parents, so the installed plaintext is reachable after a
// crash before its encrypted copy goes. Anything in the way that is not a
// directory, a dangling link included, is an error: nothing is made through
// it.
Result<void> makePrivateDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + dir));
  }
  if (errno != ENOENT) return failErrno("stat " + dir);
  const std::string parent = path::dir(dir);
  if (parent != dir) TRY(makePrivateDirectories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) return failErrno("mkdir " + dir);
  // The creation mask must not decide the mode.
  if (::chmod(dir.c_str(), 0700) != 0) return failErrno("chmod " + dir);
  return syncDirectory(parent);
}

}  // namespace

bool displacedLinkMatches(const std::string& displaced, const std::string& dir,
                          const std::string& expectedLink) {
  struct stat st;
  if (::lstat(displaced.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t n = ::readlink(displaced.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  // The link was made for the host path's directory, not the staging one.
  if (!path::isAbsolute(target)) target = path::join(dir, target);
  return path::clean(target) == path::clean(expectedLink);
}

Result<void> materializePlaintext(const std::string& hostPath, std::span<const uint8_t> plaintext,
                                  uint32_t mode, int64_t mtimeNanos, const DestinationPlan& plan) {
  if (plan.createDirectories)
    TRY_WRAP(makePrivateDirectories(path::dir(hostPath)), "create destination directory");
  Staging staging(TRY(makeUniqueDirectory(path::dir(hostPath), kUnprotectStagingPrefix, 0700)));
  auto fail = [&](Error e) -> Result<void> { return std::unexpected(joined(std::move(e), staging.cleanUp())); };
  UniqueFd fd(::open(staging.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno(errno, "open " + staging.file()));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    Error e = Error::fromErrno(errno, "fstat " + staging.file());
    return fail(joined(e, fd.close()));
  }
  staging.created(st);
  if (auto written = writeStaged(fd, plaintext, mode, mtimeNanos); !written)
    return fail(joined(written.error(), fd.close()));
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (auto installed = atomicInstallPlaintext(staging.file(), hostPath, plan); !installed)
    return fail(installed.error());
  TRY_WRAP(staging.cleanUp(), "remove plaintext staging directory");
  return syncDirectory(path::dir(hostPath));
}

}  // namespace cofrix::links
