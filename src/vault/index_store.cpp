#include "vault/index_store.h"

#include <unistd.h>

#include <algorithm>

#include "vault/layout.h"

namespace cofrix::vault {
namespace {

constexpr uint64_t kMinJournal = 256 << 10;
constexpr int kReadAttempts = 3;

}  // namespace

Result<IndexStore> IndexStore::open(const std::string& vault) {
  IndexFile file = TRY(readIndexFile(vault));
  IndexStore store(vault);
  store.metadata_ = std::move(file.metadata);
  const JournalReplay replay =
      TRY_WRAP(replayJournal(vault, file.digest, store.metadata_), "replay metadata journal");
  const bool changed = TRY_WRAP(reconcileMetadata(vault, store.metadata_), "reconcile metadata");
  store.bound_ = encodedSizeBound(store.metadata_);
  if (changed || replay.records > 0 || replay.trailing) {
    TRY_WRAP(store.compact(), "save reconciled metadata");
    return store;
  }
  // Without a journal to write to, the first change compacts.
  auto journal = replay.current ? JournalWriter::resume(vault, replay.length)
                                : JournalWriter::start(vault, file.digest);
  if (journal) store.journal_ = std::move(*journal);
  return store;
}

uint64_t IndexStore::journalLimit() const {
  return std::clamp<uint64_t>(bound_ / 2, kMinJournal, kMaxJournalFile / 2);
}

Result<IndexChange> IndexStore::commit(const IndexChange& change) {
  const int64_t delta = boundDelta(metadata_, change);
  const size_t bound = bound_ + delta;
  if (delta > 0 && bound > kMaxMetadataFile) return fail(ErrIndexFull);

  const std::string record = encodeChange(change);
  auto journaled = [&](uint64_t limit) {
    return journal_ && !pending_ && journal_->length() + record.size() <= limit;
  };
  std::optional<Error> appendFailed;
  if (journaled(journalLimit())) {
    auto appended = journal_->append(record);
    if (appended) {
      bound_ = bound;
      return applyChange(metadata_, change);
    }
    appendFailed = appended.error();
    if (!journal_->intact()) journal_.reset();
  }
  // The full write starts a new journal as well.
  IndexChange undo = applyChange(metadata_, change);
  auto saved = compact();
  if (saved) {
    bound_ = bound;
    return undo;
  }
  applyChange(metadata_, undo);
  if (appendFailed) return fail(*appendFailed);
  // A full write needs room that a record does not.
  if (!journaled(kMaxJournalFile)) return fail(saved.error());
  TRY(journal_->append(record));
  bound_ = bound;
  return applyChange(metadata_, change);
}

Result<void> IndexStore::commitMade(const IndexChange& change) {
  auto saved = commit(change);
  if (saved) return {};
  if (saved.error().is(ErrIndexFull)) return fail(saved.error());
  bound_ += boundDelta(metadata_, change);
  applyChange(metadata_, change);
  pending_ = true;
  return fail(saved.error());
}

Result<void> IndexStore::compact() {
  const IndexDigest digest = TRY(saveMetadata(vault_, metadata_));
  journal_.reset();
  pending_ = false;
  auto journal = JournalWriter::start(vault_, digest);
  if (journal) {
    journal_ = std::move(*journal);
  } else {
    // The old journal names the metadata.json before this one, so the
    // loader passes it by; removing it keeps it from ever naming a later
    // one that happens to hold the same bytes.
    (void)::unlink(journalPath(vault_).c_str());
  }
  return {};
}

Result<Metadata> loadMetadata(const std::string& vault) {
  IndexStore store = TRY(IndexStore::open(vault));
  return store.metadata();
}

Result<Metadata> readMetadata(const std::string& vault) {
  for (int attempt = 1;; ++attempt) {
    IndexFile file = TRY(readIndexFile(vault));
    const JournalReplay replay =
        TRY_WRAP(replayJournal(vault, file.digest, file.metadata), "replay metadata journal");
    // A journal naming another index is stale, or the owner has just
    // written a new metadata.json: then read both again.
    if (replay.exists && !replay.current && attempt < kReadAttempts) {
      auto again = readIndexFile(vault);
      if (again && again->digest != file.digest) continue;
    }
    return std::move(file.metadata);
  }
}

}  // namespace cofrix::vault
