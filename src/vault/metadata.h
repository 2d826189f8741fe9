// The metadata index: plaintext size, mode and time of every protected file,
// and the protected links, kept in .cofrix/metadata.json.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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
// Names the file a full index refused, so that the log says which.
inline Error namingRefused(const std::string& what, Error e) {
  return e.is(ErrIndexFull) ? Error::wrap(what, std::move(e)) : e;
}

// How long a missing link's encrypted file and a replaced earlier version
// are kept unless the settings say otherwise.
inline constexpr std::chrono::nanoseconds kDefaultRetention = std::chrono::hours(24 * 30);

struct FileMeta {
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits, at most 0777
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// Where a protected link was last seen, and since when it is missing from
// there. Kept across restarts, so a link that is not where it was is never
// taken for one the user deleted.
struct LinkState {
  uint64_t dev = 0;  // the directory the link was last seen in
  uint64_t ino = 0;
  int64_t missingSince = 0;  // nanoseconds since the Unix epoch; 0: in its place
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

// An earlier encrypted version of a protected file that new contents
// replaced, kept for a while in .cofrix/kept/<id>.age.
struct KeptVersion {
  std::string key;     // the metadata key it was stored under
  int64_t keptAt = 0;  // nanoseconds since the Unix epoch
  FileMeta meta;
  friend bool operator==(const KeptVersion&, const KeptVersion&) = default;
};

struct Metadata {
  int64_t version = 1;
  std::map<std::string, FileMeta> files;  // std::map keeps keys in byte order
  std::map<std::string, std::string> links;
  std::map<std::string, LinkState> linkStates;  // by metadata key, beside links
  std::map<std::string, KeptVersion> kept;      // by id
};

struct LinkRecord {
  std::string relative;      // the metadata key
  bool isProtected = false;  // the key has a files entry
  std::string linkTarget;    // empty when there is none
  std::optional<LinkState> state;  // none: never recorded
  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// Entries of metadata.json or of a journal record.
Result<FileMeta> decodeFileMeta(const nlohmann::json& value);
Result<LinkState> decodeLinkState(const nlohmann::json& value);
Result<KeptVersion> decodeKeptVersion(const nlohmann::json& value);
// Whether `id` can name a kept version: 16 lower-case hexadecimal digits.
bool validKeptId(std::string_view id);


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
// `added`, when given, gets the keys of the files it adds, in key order.
Result<bool> reconcileMetadata(const std::string& vault, Metadata& metadata,
                               std::vector<std::string>* added = nullptr);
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
size_t linkStateEntryBound(std::string_view key);
size_t keptEntryBound(std::string_view id, std::string_view key);
size_t encodedSizeBound(const Metadata& metadata);

}  // namespace cofrix::vault
