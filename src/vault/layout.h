// Where things live inside a vault directory.
#pragma once

#include <string>
#include <string_view>

#include "base/path.h"

namespace cofrix::vault {

inline constexpr char kInternalDir[] = ".cofrix";
// The area of protected files, and the suffix of every encrypted file in it:
// the mount path /X is the virtual path files/X, a directory <vault>/files/X
// or a file <vault>/files/X.age.
inline constexpr char kFilesDir[] = "files";
inline constexpr std::string_view kEncryptedSuffix = ".age";

inline bool hasEncryptedSuffix(std::string_view name) { return name.ends_with(kEncryptedSuffix); }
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
// Earlier versions of protected files, <id>.age, while they are kept.
inline constexpr char kKeptDir[] = ".cofrix/kept";
inline std::string keptDir(const std::string& vault) { return path::join(vault, kKeptDir); }
// The index's changes since metadata.json was written.
inline std::string journalPath(const std::string& vault) {
  return path::join(internalDir(vault), "metadata.journal");
}

}  // namespace cofrix::vault
