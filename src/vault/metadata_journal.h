// The metadata index's journal, .cofrix/metadata.journal: each change since
// metadata.json was last written, one JSON line per change and synced
// before the change counts, after a header line that names that
// metadata.json by the SHA-256 of its bytes. A journal that names another
// metadata.json is stale (written before it, or metadata.json came back
// from a backup): it is not replayed. Each record is synced on its own, so
// only the last line can be torn by a crash: it was never acknowledged and
// is ignored. A line that does not parse before good ones is damage: the
// good ones still count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::vault {

inline constexpr size_t kMaxJournalFile = 16 << 20;

struct JournalReplay {
  bool exists = false;
  bool current = false;  // it names the index it was read with
  size_t records = 0;     // read, whether applied or a rename found undone
  uint64_t length = 0;    // the header and the whole records
  bool trailing = false;  // bytes after them
  std::string headerProblem;      // the first line names no metadata.json: nothing replayed
  size_t unread = 0;              // whole records of a journal not replayed
  std::vector<size_t> damaged;    // record numbers (from 1) that do not parse
  std::optional<size_t> dropped;  // the number of a last record that does not parse
  size_t renamesUndone = 0;       // renames whose disk move never happened

  bool damagedAtAll() const { return !headerProblem.empty() || !damaged.empty(); }
  // Records that would be lost with the journal: it is kept aside before
  // the index starts a new one.
  bool keepAside() const { return damagedAtAll() || unread > 0; }
};

// Applies the records of the journal over the metadata.json named `base`.
// A missing journal is an empty one. A rename's record is applied only
// when its move reached the disk. Fails only on a journal of a later
// version, or when it cannot be read.
Result<JournalReplay> replayJournal(const std::string& vault, const IndexDigest& base,
                                    Metadata& metadata);
// What the service's log says of a replay: empty when all went well.
std::vector<std::string> describeReplay(const JournalReplay& replay, const std::string& keptAt);

// Keeps the journal beside it as metadata.journal.<kind> (or .<kind>.2 and
// on, never over an earlier one); returns that path.
Result<std::string> keepJournalAside(const std::string& vault, std::string_view kind);
inline constexpr std::string_view kDamagedJournal = "damaged";
inline constexpr std::string_view kStaleJournal = "stale";
// Every journal kept aside, each with what became of it, for status and doctor.
std::vector<std::string> describeKeptJournals(const std::string& vault);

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
