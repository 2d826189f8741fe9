#include "vault/stale_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/directory.h"
#include "base/fileio.h"
#include "base/path.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

// Exactly what TemporaryFile names: the prefix and a decimal number.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes matching regular files of `dir`, descending into directories when
// `recurse`; symbolic links are never followed.
Result<void> sweep(const std::string& dir, std::string_view prefix, bool recurse,
                   StaleTemporaries& out) {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (const DirectoryEntry& e : TRY(readDirectory(dir))) {
    if (e.isDirectory() && recurse) entries.emplace_back(e.name, true);
    if (e.isRegular() && isTemporaryName(e.name, prefix)) entries.emplace_back(e.name, false);
  }
  for (const auto& [name, isDir] : entries) {
    std::string full = path::join(dir, name);
    if (isDir) {
      if (auto r = sweep(full, prefix, recurse, out); !r) out.failures.push_back(r.error());
    } else if (::unlink(full.c_str()) == 0) {
      out.removed.push_back(full);
    } else if (errno != ENOENT) {
      out.failures.push_back(Error::fromErrno(errno, "remove " + full));
    }
  }
  return {};
}

}  // namespace

Result<StaleTemporaries> removeStaleTemporaries(const std::string& vault) {
  StaleTemporaries out;
  TRY(sweep(internalDir(vault), kAtomicTempPrefix, false, out));
  TRY(sweep(filesDir(vault), kContentsTempPrefix, true, out));
  return out;
}

}  // namespace cofrix::vault
