// Reading directories: sorted entries, and whether a directory is empty.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace cofrix {

struct DirectoryEntry {
  std::string name;
  // The entry's own file type (S_IFREG, S_IFDIR, S_IFLNK, ...; symbolic
  // links are not followed), or 0 when it vanished while being read.
  mode_t type = 0;

  bool isDirectory() const { return type == S_IFDIR; }
  bool isRegular() const { return type == S_IFREG; }
};

// The entries of `dir` but "." and "..", sorted by name. Errors read
// "open <dir>: <reason>" and "readdirent <dir>: <reason>".
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& dir);
// The same for the directory `fd` refers to, read from its start through a
// descriptor of its own; `path` names it in errors.
Result<std::vector<DirectoryEntry>> readDirectoryAt(int fd, const std::string& path);
// Whether `dir` holds nothing but "." and "..".
Result<bool> isEmptyDirectory(const std::string& dir);

}  // namespace cofrix
