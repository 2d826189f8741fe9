// The metadata index in memory and on disk. A change is journaled (one
// appended, synced line) and only then applied, so its cost does not grow
// with the vault; once the journal outgrows a share of the index, the
// whole index is written to metadata.json and the journal starts over.
// Not thread-safe: the storage's metadata lock guards it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "vault/index_change.h"
#include "vault/metadata.h"
#include "vault/metadata_journal.h"

namespace cofrix::vault {

class IndexStore {
 public:
  // Reads metadata.json and its journal and corrects the index against the
  // encrypted tree; writes metadata.json anew when that changed anything.
  static Result<IndexStore> open(const std::string& vault);

  const Metadata& metadata() const { return metadata_; }

  // Saves and applies `change`, or fails and changes nothing. A change
  // that would make the index larger than the loader reads fails with
  // ErrIndexFull. Returns the change that undoes it.
  Result<IndexChange> commit(const IndexChange& change);
  // For what already happened on disk: applied whether or not it can be
  // saved now; a failed save is retried with the next change. The error,
  // when there is one, is only for telling.
  Result<void> commitMade(const IndexChange& change);
  // Writes the whole index to metadata.json and starts an empty journal.
  Result<void> compact();
  // Changes applied but not yet saved.
  bool pending() const { return pending_; }

 private:
  explicit IndexStore(std::string vault) : vault_(std::move(vault)) {}
  // Journal length past which the next change compacts instead.
  uint64_t journalLimit() const;

  std::string vault_;
  Metadata metadata_;
  size_t bound_ = 0;                      // encodedSizeBound(metadata_)
  std::optional<JournalWriter> journal_;  // absent: the next save compacts
  bool pending_ = false;
};

}  // namespace cofrix::vault
