#include "vault/metadata_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "vault/index_change.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

constexpr int64_t kJournalVersion = 1;

std::string headerLine(const IndexDigest& base) {
  const json::Value header = {{"journal", kJournalVersion}, {"base", hexEncode(base)}};
  return json::encodeCompact(header) + "\n";
}

// True when the header names `base`.
Result<bool> headerNames(std::string_view line, const IndexDigest& base) {
  json::Document header = TRY(json::decodeBounded(line, line.size()));
  TRY(json::requireObject(header));
  const int64_t version = TRY(json::intMember(header, "journal"));
  if (version != kJournalVersion)
    return fail("unsupported metadata journal version " + std::to_string(version));
  return TRY(json::stringMember(header, "base")) == hexEncode(base);
}

}  // namespace

Result<JournalReplay> replayJournal(const std::string& vault, const IndexDigest& base,
                                    Metadata& metadata) {
  const std::string file = journalPath(vault);
  auto fd = openFile(file, O_RDONLY | O_NOFOLLOW);
  if (!fd && fd.error().errnum() == ENOENT) return JournalReplay{};
  if (!fd) return failWrap("open metadata journal", fd.error());
  FdSource src(fd->get());
  const std::string bytes = TRY_WRAP(readAtMost(src, kMaxJournalFile + 1), "read " + file);
  if (bytes.size() > kMaxJournalFile) return fail("metadata journal exceeds the maximum size");

  JournalReplay replay{.exists = true};
  const size_t headerEnd = bytes.find('\n');
  if (headerEnd == std::string::npos) {
    replay.trailing = !bytes.empty();
    return replay;
  }
  replay.current = TRY_WRAP(headerNames(std::string_view(bytes).substr(0, headerEnd), base),
                            "parse metadata journal");
  if (!replay.current) return replay;
  size_t at = headerEnd + 1;
  replay.length = at;
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      replay.trailing = true;
      break;
    }
    IndexChange change =
        TRY_WRAP(decodeChange(std::string_view(bytes).substr(at, end - at)),
                 "parse metadata journal record " + std::to_string(replay.records + 1));
    applyChange(metadata, change);
    ++replay.records;
    at = end + 1;
    replay.length = at;
  }
  return replay;
}

Result<JournalWriter> JournalWriter::start(const std::string& vault, const IndexDigest& base) {
  const std::string header = headerLine(base);
  TRY(writeFileAtomic(journalPath(vault), header, 0600));
  return JournalWriter(journalPath(vault), header.size());
}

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

Result<void> JournalWriter::append(std::string_view record) {
  if (!intact_) return fail("the metadata journal must be started anew");
  UniqueFd fd = TRY_WRAP(openFile(path_, O_WRONLY | O_NOFOLLOW), "open metadata journal");
  auto cutBack = [&](Error e) -> Result<void> {
    if (::ftruncate(fd.get(), static_cast<off_t>(length_)) != 0 || ::fdatasync(fd.get()) != 0)
      intact_ = false;
    return fail(std::move(e));
  };
  for (size_t done = 0; done < record.size();) {
    const ssize_t n = ::pwrite(fd.get(), record.data() + done, record.size() - done,
                               static_cast<off_t>(length_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cutBack(Error::fromErrno(errno, "write metadata journal"));
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return cutBack(Error::fromErrno(errno, "sync metadata journal"));
  length_ += record.size();
  return {};
}

}  // namespace cofrix::vault
