/*
 * Swaps the entry at a path for a new symbolic link by way of a staging directory beside it. The
 * link is made there, exchanged with the path, and the displaced entry is checked before it is
 * deleted. Up to that deletion rollBack can swap the two back; afterwards errors are reported with
 * the link installed.
 */
#include "links/exchange.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fileio.h"
#include "base/path.h"
#include "host/rename.h"

namespace cofrix::links {
namespace {

// The staging directory, removed with what it holds unless kept.
class Staging {
 public:
  explicit Staging(std::string dir) : dir_(std::move(dir)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (keep_) return;
    std::error_code ignored;
    // Removes a symbolic link itself, not what it points to, so the link's target is untouched.
    std::filesystem::remove_all(dir_, ignored);
  }
  // One name with two roles: the new link before the swap, the displaced entry after it.
  std::string entry() const { return path::join(dir_, "link"); }
  const std::string& dir() const { return dir_; }
  // Leaves the directory as it is: kept on purpose, or already removed.
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  bool keep_ = false;
};

Result<void> makeSymlink(const std::string& content, const std::string& at) {
  while (::symlink(content.c_str(), at.c_str()) != 0) {
    if (errno != EINTR) return failErrno("symlink " + at);
  }
  return {};
}

Error joined(Error first, std::optional<Error> second) {
  if (!second) return first;
  return Error::join({std::move(first), std::move(*second)});
}

// Puts the displaced entry back at `path` after `cause`.
LinkOutcome rollBack(Staging& staging, const std::string& path, Error cause) {
  if (auto swapped = host::exchangePaths(staging.entry(), path); !swapped) {
    // The staging directory now holds the displaced entry, which the destructor would otherwise
    // delete.
    staging.keep();
    return {true, Error::join({std::move(cause),
                               Error::wrap("rollback protected link", swapped.error()),
                               Error("the displaced source entry was preserved at " +
                                     staging.entry())})};
  }
  std::optional<Error> syncFailed;
  if (auto synced = syncDirectory(path::dir(path)); !synced) syncFailed = synced.error();
  // The link is out again even if the sync failed, so that error only joins the cause.
  return {false, joined(std::move(cause), std::move(syncFailed))};
}

}  // namespace

LinkOutcome exchangePathWithSymlink(const std::string& path, const std::string& content,
                                    const DisplacedCheck& check) {
  auto dir = makeUniqueDirectory(path::dir(path), kLinkStagingPrefix, 0700);
  if (!dir) return {false, Error::wrap("create protected link directory", dir.error())};
  Staging staging(std::move(*dir));
  const std::string displaced = staging.entry();
  if (auto r = makeSymlink(content, displaced); !r)
    return {false, Error::wrap("create protected link", r.error())};
  if (auto r = host::exchangePaths(displaced, path); !r)
    return {false, Error::wrap("atomically install protected link", r.error())};

  // Checking after the swap means the entry examined is the very one to be deleted, even if the
  // path changed just before.
  if (auto r = check(displaced); !r) return rollBack(staging, path, r.error());
  // A directory cannot be unlinked, so it ends up back at its path.
  if (::unlink(displaced.c_str()) != 0)
    return rollBack(staging, path,
                    Error::wrap("remove displaced entry", Error::fromErrno(errno, "unlink " + displaced)));
  if (auto r = syncDirectory(staging.dir()); !r)
    return {true, Error::wrap("sync displaced entry removal", r.error())};
  if (::rmdir(staging.dir().c_str()) != 0)
    return {true, Error::wrap("remove protected link staging directory",
                              Error::fromErrno(errno, "rmdir " + staging.dir()))};
  // The directory is gone already; the destructor must not remove whatever may take that name
  // later.
  staging.keep();
  if (auto r = syncDirectory(path::dir(path)); !r)
    return {true, Error::wrap("sync protected link", r.error())};
  return {true, std::nullopt};
}

}  // namespace cofrix::links
