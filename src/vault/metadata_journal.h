// The metadata index's journal, .cofrix/metadata.journal: each change since
// metadata.json was last written, one JSON line per change and synced
// before the change counts, after a header line that names that
// metadata.json by the SHA-256 of its bytes. A journal that names another
// metadata.json is stale (written before it) and ignored; a last line a
// crash cut short was never acknowledged and is ignored too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::vault {

inline constexpr size_t kMaxJournalFile = 16 << 20;

struct JournalReplay {
  bool exists = false;
  bool current = false;  // it names the index it was read with
  size_t records = 0;
  uint64_t length = 0;    // the header and the whole records
  bool trailing = false;  // bytes after them
};

// Applies the records of the journal over the metadata.json named `base`.
// A missing journal is an empty one.
Result<JournalReplay> replayJournal(const std::string& vault, const IndexDigest& base,
                                    Metadata& metadata);

// Opens the journal for each record only: a file held open for writing
// would keep the vault's file system from being remounted read-only.
class JournalWriter {
 public:
  // Replaces the journal with an empty one over the metadata.json `base`.
  static Result<JournalWriter> start(const std::string& vault, const IndexDigest& base);
  // Goes on with a current journal that holds `length` bytes and nothing after.
  static Result<JournalWriter> resume(const std::string& vault, uint64_t length);

  uint64_t length() const { return length_; }
  // Writes and syncs one record (a line). On failure the record is cut off
  // again; when even that fails, intact() turns false and the journal must
  // be started anew before the next record.
  Result<void> append(std::string_view record);
  bool intact() const { return intact_; }

 private:
  JournalWriter(std::string path, uint64_t length) : path_(std::move(path)), length_(length) {}
  std::string path_;
  uint64_t length_ = 0;
  bool intact_ = true;
};

}  // namespace cofrix::vault
