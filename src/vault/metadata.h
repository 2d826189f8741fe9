// The metadata index: plaintext size, mode and time of every protected file,
// and the protected links, kept in .cofrix/metadata.json.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cofrix::vault {

inline constexpr size_t kMaxMetadataFile = 16 << 20;

struct FileMeta {
  uint64_t size = 0;
  uint32_t mode = 0;   // permission bits, at most 0777
  int64_t mtime = 0;   // nanoseconds since the Unix epoch
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct Metadata {
  int64_t version = 1;
  std::map<std::string, FileMeta> files;  // std::map keeps keys in byte order
  std::map<std::string, std::string> links;
};

// Set on a file's mount path, with that path as the value, to have the
// service record the protected link that points there.
inline constexpr char kLinkTargetAttribute[] = "com.mivrak.cofrix.link-target";

struct LinkRecord {
  std::string relative;    // the metadata key
  bool isProtected = false;  // the key has a files entry
  std::string linkTarget;  // empty when there is none
  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// "" and "." give ""; anything else is cleaned lexically.
std::string metadataKey(std::string_view virtualPath);

Result<Metadata> loadMetadata(const std::string& vault);
Result<void> saveMetadata(const std::string& vault, const Metadata& metadata);
// Corrects the index against the encrypted tree; true when it changed.
Result<bool> reconcileMetadata(const std::string& vault, Metadata& metadata);
// The metadata.json bytes.
std::string encodeMetadata(const Metadata& metadata);

}  // namespace cofrix::vault
