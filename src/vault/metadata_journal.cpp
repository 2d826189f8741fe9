/*
 * Replays, writes and sets aside the journal of index changes. scanJournal checks the header,
 * decodes the lines in order and fills a JournalReplay; describeReplay words that result for the
 * log, and describeKeptJournals runs the same scan with no index to change. A JournalWriter begins
 * with a bare header or resumes at the length a replay found, and then writes at its own byte
 * count rather than at the file's end. A journal worth keeping has to go through keepJournalAside
 * before JournalWriter::start, which replaces it.
 */
#include "vault/metadata_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fileio.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "vault/index_change.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

constexpr int64_t kJournalVersion = 1;
// Kept journals looked at by status and doctor; a later one takes the next number.
constexpr int kMaxKeptJournals = 100;

std::string headerLine(const IndexDigest& base) {
  const json::Value header = {{"journal", kJournalVersion}, {"base", hexEncode(base)}};
  return json::encodeCompact(header) + "\n";
}

// The metadata.json the header names, in hex; empty, with `problem` said,
// when the first line is no header. Only a later version fails.
Result<std::string> headerBase(std::string_view line, std::string& problem) {
  // A bad header is a success with an empty string, so scanJournal can go on to count the lines it
  // will not replay.
  auto header = json::decodeBounded(line, line.size());
  if (!header || !header->is_object() || !json::findMember(*header, "journal")) {
    problem = "its first line is not a journal header";
    return std::string();
  }
  auto version = json::intMember(*header, "journal");
  // Tested before "base" is looked at, so a journal of another version fails the load instead of
  // being reported as damaged.
  if (version && *version != kJournalVersion)
    return fail("unsupported metadata journal version " + std::to_string(*version));
  auto base = json::stringMember(*header, "base");
  if (!version || !base || base->empty()) problem = "its header names no metadata.json";
  return problem.empty() ? *base : std::string();
}

// Counts newlines, so a torn tail without one is not a record.
size_t countLines(std::string_view bytes, size_t from) {
  return static_cast<size_t>(std::count(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), '\n'));
}

// Whether the rename's source still holds what it held when the record was
// written: then its move never reached the disk.
bool moveUndone(const std::string& vault, const Rename& rename) {
  std::string disk = path::join(vault, rename.from);
  if (!rename.directory) disk += kEncryptedSuffix;
  struct stat st;
  if (::lstat(disk.c_str(), &st) != 0) return false;
  // The inode tells the moved entry from a newer one made under the old name; a source that cannot
  // be looked up counts as moved.
  return st.st_ino == rename.inode && S_ISDIR(st.st_mode) == rename.directory;
}

// Renames whose disk move a crash may have cut off: those whose entries no
// later record changes (a later change of them came after the move, or
// undid a failed one). Each is undone at the end when its source still
// holds what it held.
class RenameDoubts {
 public:
  // One changed key is enough to settle the whole rename, even of a directory with many files.
  void settleBy(const IndexChange& later) {
    for (const auto& [key, meta] : later.files) {
      if (auto it = byKey_.find(key); it != byKey_.end()) doubts_[it->second].settled = true;
    }
  }
  void add(const Rename& rename, IndexChange undo) {
    // The size before push_back is the index the new doubt is about to get.
    for (const auto& [key, meta] : undo.files) byKey_[key] = doubts_.size();
    doubts_.push_back({rename, std::move(undo)});
  }
  // How many were undone.
  size_t undoUnmade(const std::string& vault, Metadata& metadata) {
    size_t undone = 0;
    // Newest first, the reverse of the order in which the renames were applied.
    for (auto it = doubts_.rbegin(); it != doubts_.rend(); ++it) {
      if (it->settled || !moveUndone(vault, it->rename)) continue;
      applyChange(metadata, it->undo);
      ++undone;
    }
    return undone;
  }

 private:
  struct Doubt {
    Rename rename;
    IndexChange undo;
    bool settled = false;
  };
  std::vector<Doubt> doubts_;
  std::map<std::string, size_t> byKey_;
};

// Reads the journal `bytes`: over `base` (none: whatever its header names),
// applying its records to `metadata` when there is one.
Result<JournalReplay> scanJournal(const std::string& vault, std::string_view bytes,
                                  const IndexDigest* base, Metadata* metadata) {
  JournalReplay replay;
  replay.exists = true;
  const size_t headerEnd = bytes.find('\n');
  // Without one whole line there is no header: the journal counts as neither current nor damaged,
  // and its length stays 0.
  if (headerEnd == std::string::npos) {
    replay.trailing = !bytes.empty();
    return replay;
  }
  const std::string named =
      TRY_WRAP(headerBase(bytes.substr(0, headerEnd), replay.headerProblem), "parse metadata journal");
  if (named.empty()) {
    // Counted from the very first line, since that line may itself be a record: three whole lines
    // give 3.
    replay.unread = countLines(bytes, 0);
    return replay;
  }
  replay.current = !base || named == hexEncode(*base);
  if (!replay.current) {
    replay.unread = countLines(bytes, headerEnd + 1);
    return replay;
  }
  size_t at = headerEnd + 1;
  // Grows only with records that parse. After a header of 90 bytes, a good record of 40 and a bad
  // last one of 30 leave it at 130; another good record of 50 behind the bad one makes it 210, the
  // bad line included.
  replay.length = at;
  size_t number = 0;
  RenameDoubts doubts;
  for (size_t end; at < bytes.size(); at = end + 1) {
    end = bytes.find('\n', at);
    if (end == std::string::npos) {
      replay.trailing = true;
      break;
    }
    ++number;
    auto change = decodeChange(bytes.substr(at, end - at));
    if (!change) {
      replay.damaged.push_back(number);
      continue;
    }
    ++replay.records;
    replay.length = end + 1;
    if (!metadata) continue;
    // Worked out against the index as the earlier records left it, so records have to be applied
    // in file order.
    if (change->rename) *change = renameChange(*metadata, *change->rename);
    // Must come before add below, or a rename would settle itself and never be undone.
    doubts.settleBy(*change);
    IndexChange undo = applyChange(*metadata, *change);
    if (change->rename) doubts.add(*change->rename, std::move(undo));
  }
  if (metadata) replay.renamesUndone = doubts.undoUnmade(vault, *metadata);
  // A bad line counts as cut short only when nothing follows it. With records 2 and 3 of 3 bad, 2
  // stays damaged and 3 is dropped; with torn bytes after them, both stay damaged.
  if (!replay.trailing && !replay.damaged.empty() && replay.damaged.back() == number) {
    replay.dropped = number;
    replay.damaged.pop_back();
  }
  return replay;
}

std::string numbers(const std::vector<size_t>& list) {
  std::string out = list.size() == 1 ? "record " : "records ";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i]);
  return out;
}

std::string recordCount(size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

Result<JournalReplay> replayJournal(const std::string& vault, const IndexDigest& base,
                                    Metadata& metadata) {
  const std::string file = journalPath(vault);
  auto fd = openFile(file, O_RDONLY | O_NOFOLLOW);
  if (!fd && fd.error().errnum() == ENOENT) return JournalReplay{};
  if (!fd) return failWrap("open metadata journal", fd.error());
  FdSource src(fd->get());
  // Reads one byte past the limit, to tell a journal of exactly the largest size from one that is
  // too big.
  const std::string bytes = TRY_WRAP(readAtMost(src, kMaxJournalFile + 1), "read " + file);
  if (bytes.size() > kMaxJournalFile) return fail("metadata journal exceeds the maximum size");
  return scanJournal(vault, bytes, &base, &metadata);
}

// A stale journal with a header alone gives no line, as nothing in it was lost.
std::vector<std::string> describeReplay(const JournalReplay& replay, const std::string& keptAt) {
  std::vector<std::string> lines;
  if (!replay.headerProblem.empty()) {
    lines.push_back("metadata journal DAMAGED: " + replay.headerProblem + "; none of its " +
                    recordCount(replay.unread) + " replayed; it is kept at " + keptAt);
  } else if (replay.exists && !replay.current && replay.unread > 0) {
    lines.push_back("metadata journal: a stale journal of " + recordCount(replay.unread) +
                    ", written over another metadata.json, was set aside at " + keptAt +
                    " and not replayed");
  }
  if (!replay.damaged.empty()) {
    const bool one = replay.damaged.size() == 1;
    lines.push_back("metadata journal DAMAGED: " + numbers(replay.damaged) +
                    (one ? " does not parse and was" : " do not parse and were") +
                    " not replayed; " + recordCount(replay.records) + " around " +
                    (one ? "it" : "them") + " were; the damaged journal is kept at " + keptAt);
  }
  if (replay.dropped) {
    lines.push_back("metadata journal: dropped its last record (" + numbers({*replay.dropped}) +
                    "), which does not parse: a crash cut it short before it was acknowledged");
  }
  if (replay.renamesUndone > 0) {
    lines.push_back("metadata journal: " + std::to_string(replay.renamesUndone) +
                    " rename(s) cut short before the move were undone");
  }
  return lines;
}

Result<std::string> keepJournalAside(const std::string& vault, std::string_view kind) {
  const std::string journal = journalPath(vault);
  for (int n = 1; n <= kMaxKeptJournals; ++n) {
    std::string kept = journal + "." + std::string(kind);
    if (n > 1) kept += "." + std::to_string(n);
    // A second name for the same file: the journal written next replaces
    // only the first.
    if (::link(journal.c_str(), kept.c_str()) == 0) {
      // The second name must be on disk before a new journal takes over the first, or a crash
      // could lose the old records.
      TRY(syncDirectory(internalDir(vault)));
      return kept;
    }
    // Only a taken name leads on to the next number; any other error ends the search.
    if (errno != EEXIST) return failErrno("keep " + journal + " as " + kept);
  }
  return fail("too many metadata journals kept beside " + journal + ": remove those checked");
}

std::vector<std::string> describeKeptJournals(const std::string& vault) {
  const std::string journal = journalPath(vault);
  std::vector<std::string> lines;
  for (std::string_view kind : {kDamagedJournal, kStaleJournal}) {
    for (int n = 1; n <= kMaxKeptJournals; ++n) {
      std::string kept = journal + "." + std::string(kind);
      if (n > 1) kept += "." + std::to_string(n);
      auto fd = openFile(kept, O_RDONLY | O_NOFOLLOW);
      if (!fd && fd.error().errnum() == ENOENT) break;
      std::optional<std::string> bytes;
      if (fd) {
        FdSource src(fd->get());
        if (auto read = readAtMost(src, kMaxJournalFile)) bytes = std::move(*read);
      }
      // Stands as the result when the file could not be opened or read, so such a journal still
      // gets its line.
      Result<JournalReplay> scan = fail("it cannot be read");
      // With no base any named metadata.json will do, and with no index nothing is applied and no
      // rename is checked on disk.
      if (bytes) scan = scanJournal(vault, *bytes, nullptr, nullptr);
      std::string what;
      if (!scan) {
        what = scan.error().message();
      } else if (kind == kStaleJournal) {
        // None of a stale journal was replayed, so good, damaged and dropped records are added up:
        // 5, 1 and 1 give 7.
        what = "stale, its " +
               recordCount(scan->records + scan->damaged.size() + (scan->dropped ? 1 : 0)) +
               " not replayed";
      } else if (!scan->headerProblem.empty()) {
        what = scan->headerProblem + ", its " + recordCount(scan->unread) + " not replayed";
      } else {
        std::vector<size_t> bad = scan->damaged;
        // The dropped record is the last one, so the numbers stay in rising order.
        if (scan->dropped) bad.push_back(*scan->dropped);
        what = "damaged, " + recordCount(scan->records) + " replayed, " +
               (bad.empty() ? "none left out" : numbers(bad) + " not");
      }
      lines.push_back(kept + ": " + what + " (remove it once checked)");
    }
  }
  return lines;
}

Result<JournalWriter> JournalWriter::start(const std::string& vault, const IndexDigest& base) {
  const std::string header = headerLine(base);
  TRY(writeFileAtomic(journalPath(vault), header, 0600));
  return JournalWriter(journalPath(vault), header.size());
}

// `length` has to come from a replay of this same file: a smaller value cuts off good records, a
// larger one pads the file with zero bytes. Cutting the tail lets the next record begin on a line
// of its own.
Result<JournalWriter> JournalWriter::resume(const std::string& vault, uint64_t length) {
  const std::string file = journalPath(vault);
  UniqueFd fd = TRY(openFile(file, O_WRONLY | O_NOFOLLOW));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat " + file);
  if (static_cast<uint64_t>(st.st_size) != length &&
      ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
    return failErrno("truncate " + file);
  return JournalWriter(file, length);
}

// `record` must bring its own newline; none is added here, and without it the next record would
// run into this one.
Result<void> JournalWriter::append(std::string_view record) {
  if (!intact_) return fail("the metadata journal must be started anew");
  UniqueFd fd = TRY_WRAP(openFile(path_, O_WRONLY | O_NOFOLLOW), "open metadata journal");
  // length_ has not moved yet, so it still marks the end of the last good record. The cut must be
  // synced too, or the failed record could come back after a crash.
  auto cutBack = [&](Error e) -> Result<void> {
    if (::ftruncate(fd.get(), static_cast<off_t>(length_)) != 0 || ::fdatasync(fd.get()) != 0)
      intact_ = false;
    return fail(std::move(e));
  };
  // A write may be short: if 60 of 100 bytes go out, the next round writes the other 40 at length_
  // + 60.
  for (size_t done = 0; done < record.size();) {
    const ssize_t n = ::pwrite(fd.get(), record.data() + done, record.size() - done,
                               static_cast<off_t>(length_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cutBack(Error::fromErrno(errno, "write metadata journal"));
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return cutBack(Error::fromErrno(errno, "sync metadata journal"));
  // Moves only after the sync, so a failed record's place is used again by the next one.
  length_ += record.size();
  return {};
}

}  // namespace cofrix::vault
