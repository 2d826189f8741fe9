// The metadata index: plaintext size, mode and time of every protected file,
// and the protected links, kept in .cofrix/metadata.json.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/virtual_path.h"

namespace cofrix::vault {

// The largest metadata.json the loader reads, and so the largest the
// service writes: a change that would make the index larger is refused.
inline constexpr size_t kMaxMetadataFile = 16 << 20;

inline const Error ErrIndexFull(
    "the vault's metadata index is full (16 MiB): remove protected files before adding more");

struct FileMeta {
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits, at most 0777
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct Metadata {
  int64_t version = 1;
  std::map<std::string, FileMeta> files;  // std::map keeps keys in byte order
  std::map<std::string, std::string> links;
};

struct LinkRecord {
  std::string relative;      // the metadata key
  bool isProtected = false;  // the key has a files entry
  std::string linkTarget;    // empty when there is none
  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// A files entry, of metadata.json or of a journal record.
Result<FileMeta> decodeFileMeta(const nlohmann::json& value);


// The index as its owner (the service, or unprotect in its place) loads
// it: metadata.json with the journal's changes on top, corrected against
// the encrypted tree and saved when that differs from metadata.json.
Result<Metadata> loadMetadata(const std::string& vault);
// The index as saved, for everyone else: read, neither corrected nor written.
Result<Metadata> readMetadata(const std::string& vault);
// Writes metadata.json, which a journal over an earlier one no longer
// names; returns its digest.
Result<std::array<uint8_t, 32>> saveMetadata(const std::string& vault, const Metadata& metadata);
// Corrects the index against the encrypted tree; true when it changed.
Result<bool> reconcileMetadata(const std::string& vault, Metadata& metadata);
// The metadata.json bytes.
std::string encodeMetadata(const Metadata& metadata);

using IndexDigest = std::array<uint8_t, 32>;
// metadata.json as stored, and the SHA-256 of its bytes, which names it to its journal.
struct IndexFile {
  Metadata metadata;
  IndexDigest digest{};
};
Result<IndexFile> readIndexFile(const std::string& vault);
Result<IndexDigest> indexDigest(std::string_view bytes);

// Upper bounds of the encoded index's length that leave the numbers out
// (each is counted at its widest), so changing a size, mode or time never
// moves them: only adding or removing entries does.
size_t fileEntryBound(std::string_view key);
size_t linkEntryBound(std::string_view key, std::string_view target);
size_t encodedSizeBound(const Metadata& metadata);

}  // namespace cofrix::vault
