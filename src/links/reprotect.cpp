#include "links/reprotect.h"

#include <optional>

#include "base/unix_time.h"
#include "base/stat_time.h"
#include "links/import.h"
#include "links/source_file.h"

namespace cofrix::links {

Result<void> reprotectReplacedFile(vault::Storage& storage, std::string_view entry,
                                   const std::string& hostPath, const std::string& mountPath,
                                   int64_t keptAt) {
  SourceFile source = TRY(readOwnSourceFile(hostPath, storage.maxFileSize()));
  {
    // Handles open on the stored file would write their older contents back.
    auto locked = storage.tryAcquireOpenLock(entry, true);
    if (!locked) return fail(Error::withErrno(EBUSY, "the protected file is open"));
    const vault::FileMeta meta{static_cast<uint64_t>(source.bytes.size()),
                               source.version.st_mode & 0777u, toNanos(modificationTime(source.version))};
    std::optional<std::string> kept;
    if (keptAt > 0) kept = TRY_WRAP(storage.keepVersion(entry, keptAt), "keep the earlier version");
    if (auto stored = storage.persistFile(entry, source.bytes, meta); !stored) {
      // Still the stored contents: nothing to keep.
      if (kept) (void)storage.forgetKept(*kept);
      return failWrap("encrypt the new contents", stored.error());
    }
  }
  // Stored: the plaintext goes only if it is still exactly what was stored.
  LinkOutcome linked = replaceRegularFileWithLink(hostPath, mountPath, source.version);
  if (linked.error) return fail(*linked.error);
  return {};
}

}  // namespace cofrix::links
