// The metadata index in memory and on disk. A change is journaled (one
// appended, synced line) and only then applied, so its cost does not grow
// with the vault; once the journal outgrows a share of the index, the
// whole index is written to metadata.json and the journal starts over.
//
// Changes take turns under the save mutex, which is held through the disk
// work; the index itself is locked only to apply a saved change, so reading
// it (a stat, a lookup) never waits for another file's sync.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/index_change.h"
#include "vault/metadata.h"
#include "vault/metadata_journal.h"

namespace cofrix::vault {

class IndexStore {
 public:
  // Reads metadata.json and its journal and corrects the index against the
  // encrypted tree; writes metadata.json anew when that changed anything.
  static Result<std::unique_ptr<IndexStore>> open(const std::string& vault);

  // `f` reads the index.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(std::as_const(metadata_));
  }

  // Saves and applies the change `build` makes of the index as it stands,
  // with no other change in between, or fails and changes nothing. A
  // change that would make the index larger than the loader reads fails
  // with ErrIndexFull. Returns the change that undoes it.
  template <typename Build>
  Result<IndexChange> commitWith(Build&& build) {
    std::lock_guard save(saveMu_);
    // Only a holder of the save mutex changes the index: reading it needs no lock.
    IndexChange change = TRY(build(std::as_const(metadata_)));
    return commitLocked(change);
  }
  Result<IndexChange> commit(const IndexChange& change);
  // For what already happened on disk: the change `build` makes of the
  // index as it stands, applied whether or not it can be saved now; a
  // failed save is retried with the next change. The error, when there is
  // one, is only for telling.
  template <typename Build>
  Result<void> commitMadeWith(Build&& build) {
    std::lock_guard save(saveMu_);
    return commitMadeLocked(build(std::as_const(metadata_)));
  }
  Result<void> commitMade(const IndexChange& change);
  // Writes the whole index to metadata.json and starts an empty journal.
  Result<void> compact();
  // Changes applied but not yet saved.
  bool pending() const;
  // What the load had to say of the journal it found, for the service's log.
  const std::vector<std::string>& loadNotes() const { return loadNotes_; }
  // Stored files the index had no room for when it was opened (their keys).
  const std::vector<std::string>& leftOut() const { return leftOut_; }

 private:
  explicit IndexStore(std::string vault) : vault_(std::move(vault)) {}
  Result<IndexChange> commitLocked(const IndexChange& change);
  Result<void> commitMadeLocked(const IndexChange& change);
  // Saves a rename's `record` when the journal did not take it.
  Result<void> recordRenameLocked(const std::string& record,
                                  const std::optional<Error>& appendFailed, bool fitsJournal);
  // Writes the index with `change` applied (none: as it is).
  Result<void> compactLocked(const IndexChange* change);
  IndexChange apply(const IndexChange& change);
  // Journal length past which the next change compacts instead.
  uint64_t journalLimit() const;

  const std::string vault_;
  mutable std::mutex saveMu_;  // taken before mu_
  mutable std::shared_mutex mu_;
  Metadata metadata_;  // written under both
  // The rest under saveMu_.
  size_t bound_ = 0;                      // encodedSizeBound(metadata_)
  std::optional<JournalWriter> journal_;  // absent: the next save compacts
  bool pending_ = false;
  std::vector<std::string> loadNotes_;  // written once, by open
  std::vector<std::string> leftOut_;  // set once, by open
};

}  // namespace cofrix::vault
