#include "vault/index_store.h"

#include <unistd.h>

#include <algorithm>

#include "vault/index_room.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

constexpr uint64_t kMinJournal = 256 << 10;
constexpr int kReadAttempts = 3;

}  // namespace

Result<std::unique_ptr<IndexStore>> IndexStore::open(const std::string& vault) {
  IndexFile file = TRY(readIndexFile(vault));
  std::unique_ptr<IndexStore> store(new IndexStore(vault));
  std::lock_guard save(store->saveMu_);
  store->metadata_ = std::move(file.metadata);
  const JournalReplay replay =
      TRY_WRAP(replayJournal(vault, file.digest, store->metadata_), "replay metadata journal");
  std::string keptAt;
  if (replay.keepAside()) {
    keptAt = TRY(keepJournalAside(vault, replay.damagedAtAll() ? kDamagedJournal : kStaleJournal));
  }
  store->loadNotes_ = describeReplay(replay, keptAt);
  std::vector<std::string> added;
  const bool changed =
      TRY_WRAP(reconcileMetadata(vault, store->metadata_, &added), "reconcile metadata");
  store->bound_ = encodedSizeBound(store->metadata_);
  store->leftOut_ = leaveOutOverCap(store->metadata_, added, store->bound_);
  if (changed || replay.records > 0 || replay.trailing || replay.dropped || replay.damagedAtAll()) {
    TRY_WRAP(store->compactLocked(nullptr), "save reconciled metadata");
    return store;
  }
  // Without a journal to write to, the first change compacts.
  auto journal = replay.current ? JournalWriter::resume(vault, replay.length)
                                : JournalWriter::start(vault, file.digest);
  if (journal) store->journal_ = std::move(*journal);
  return store;
}

uint64_t IndexStore::journalLimit() const {
  return std::clamp<uint64_t>(bound_ / 2, kMinJournal, kMaxJournalFile / 2);
}

IndexChange IndexStore::apply(const IndexChange& change) {
  std::unique_lock lock(mu_);
  bound_ += boundDelta(metadata_, change);
  return applyChange(metadata_, change);
}

Result<IndexChange> IndexStore::commit(const IndexChange& change) {
  return commitWith([&](const Metadata&) -> Result<IndexChange> { return change; });
}

Result<IndexChange> IndexStore::commitLocked(const IndexChange& change) {
  if (change.empty()) return IndexChange{};
  const int64_t delta = boundDelta(metadata_, change);
  if (delta > 0 && bound_ + delta > kMaxMetadataFile) return fail(ErrIndexFull);

  // A change whose keys alone would overflow the journal (a large
  // directory renamed) goes straight to a full write, unencoded. A rename's
  // record names only the rename.
  size_t keyBytes = 0;
  for (const auto& [key, meta] : change.files) keyBytes += key.size();
  for (const auto& [key, target] : change.links) keyBytes += key.size();
  for (const auto& [key, state] : change.linkStates) keyBytes += key.size();
  const std::string record =
      change.rename || keyBytes < journalLimit() ? encodeChange(change) : std::string();
  auto journaled = [&](uint64_t limit) {
    return journal_ && !pending_ && !record.empty() &&
           journal_->length() + record.size() <= limit;
  };
  std::optional<Error> appendFailed;
  if (journaled(journalLimit())) {
    auto appended = journal_->append(record);
    if (appended) return apply(change);
    appendFailed = appended.error();
    if (!journal_->intact()) journal_.reset();
  }
  if (change.rename) {
    TRY(recordRenameLocked(record, appendFailed, journaled(kMaxJournalFile)));
    return apply(change);
  }
  // The full write starts a new journal as well.
  auto saved = compactLocked(&change);
  if (saved) return apply(change);
  if (appendFailed) return fail(*appendFailed);
  // A full write needs room that a record does not.
  if (!journaled(kMaxJournalFile)) return fail(saved.error());
  TRY(journal_->append(record));
  return apply(change);
}

Result<void> IndexStore::recordRenameLocked(const std::string& record,
                                            const std::optional<Error>& appendFailed,
                                            bool fitsJournal) {
  // A rename's record goes before its disk move, whichever journal holds
  // it: the index is written as it stands and the record starts the new
  // journal, or failing that, the old one takes it while it has room.
  auto saved = compactLocked(nullptr);
  if (!saved && !appendFailed && fitsJournal) return journal_->append(record);
  if (!saved) return fail(appendFailed.value_or(saved.error()));
  if (!journal_) return fail(appendFailed.value_or(Error("the metadata journal cannot be started")));
  return journal_->append(record);
}

Result<void> IndexStore::commitMade(const IndexChange& change) {
  return commitMadeWith([&](const Metadata&) { return change; });
}

Result<void> IndexStore::commitMadeLocked(const IndexChange& change) {
  auto saved = commitLocked(change);
  if (saved) return {};
  if (saved.error().is(ErrIndexFull)) return fail(saved.error());
  apply(change);
  pending_ = true;
  return fail(saved.error());
}

Result<void> IndexStore::compact() {
  std::lock_guard save(saveMu_);
  return compactLocked(nullptr);
}

bool IndexStore::pending() const {
  std::lock_guard save(saveMu_);
  return pending_;
}

Result<void> IndexStore::compactLocked(const IndexChange* change) {
  IndexDigest digest{};
  if (change) {
    Metadata next = metadata_;
    applyChange(next, *change);
    digest = TRY(saveMetadata(vault_, next));
  } else {
    digest = TRY(saveMetadata(vault_, metadata_));
  }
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
  auto store = TRY(IndexStore::open(vault));
  return store->read([](const Metadata& m) { return m; });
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
