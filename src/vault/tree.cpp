// The vault's tree of directories and encrypted files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/directory.h"
#include "vault/layout.h"
#include "vault/storage.h"

namespace cofrix::vault {

Result<std::vector<TreeEntry>> Storage::listDirectory(std::string_view virtualPath) const {
  const std::string dir = TRY(directoryPath(virtualPath));
  std::vector<TreeEntry> out;
  for (const DirectoryEntry& e : TRY(readDirectory(dir))) {
    std::string_view name = e.name;
    if (e.isDirectory() && !hasEncryptedSuffix(name)) {
      out.push_back({e.name, true});
    } else if (e.isRegular() && hasEncryptedSuffix(name) && name.size() > kEncryptedSuffix.size()) {
      out.push_back({std::string(name.substr(0, name.size() - kEncryptedSuffix.size())), false});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return out;
}

Result<struct stat> Storage::makeDirectory(std::string_view virtualPath, uint32_t mode) {
  const std::string dir = TRY(directoryPath(virtualPath));
  if (::mkdir(dir.c_str(), mode & 0777) != 0) return failErrno("mkdir " + dir);
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0) {
    auto failed = failErrno("lstat " + dir);
    ::rmdir(dir.c_str());
    return failed;
  }
  return info;
}

Result<void> Storage::removeDirectory(std::string_view virtualPath) {
  const std::string dir = TRY(directoryPath(virtualPath));
  if (::rmdir(dir.c_str()) != 0) return failErrno("rmdir " + dir);
  return {};
}

Result<void> Storage::moveEntry(std::string_view from, std::string_view to, bool isDirectory) {
  const std::string oldHost = TRY(isDirectory ? directoryPath(from) : encryptedPath(from));
  const std::string newHost = TRY(isDirectory ? directoryPath(to) : encryptedPath(to));
  if (::rename(oldHost.c_str(), newHost.c_str()) != 0) {
    return failErrno("rename " + oldHost + " " + newHost);
  }
  return {};
}

}  // namespace cofrix::vault
