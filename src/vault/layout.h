// Where things live inside a vault directory.
#pragma once

#include <string>

#include "base/path.h"

namespace cofrix::vault {

inline constexpr char kInternalDir[] = ".cofrix";
inline constexpr char kFilesDir[] = "files";
// Encrypted contents being written, renamed over their file when complete.
inline constexpr char kContentsTempPrefix[] = ".cofrix-tmp-";

inline std::string internalDir(const std::string& vault) { return path::join(vault, kInternalDir); }
inline std::string filesDir(const std::string& vault) { return path::join(vault, kFilesDir); }
inline std::string publicConfigPath(const std::string& vault) {
  return path::join(internalDir(vault), "config.json");
}
inline std::string identityPath(const std::string& vault) {
  return path::join(internalDir(vault), "identity.age");
}
inline std::string metadataPath(const std::string& vault) {
  return path::join(internalDir(vault), "metadata.json");
}

}  // namespace cofrix::vault
