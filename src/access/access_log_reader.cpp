#include "access/access_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "access/access_log.h"
#include "base/fileio.h"

namespace cofrix::access {
namespace {

// Twice what the writer lets a file grow to, for a limit set differently.
constexpr uint64_t kMaxRead = 2 * kMaxAccessLogSize;

// The file's text, or its last kMaxRead bytes from a line's start on.
Result<std::string> readTail(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().errnum() == ENOENT) return std::string();
    return fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > kMaxRead ? size - kMaxRead : 0;
  std::string text;
  char buf[64 * 1024];
  for (off_t at = static_cast<off_t>(start);;) {
    const ssize_t n = ::pread(fd->get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read " + path);
    if (n == 0 || text.size() >= kMaxRead) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (start > 0)
    text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
  return text;
}

void addLines(const std::string& text, AccessLogContents& out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its line break may be a record still being written.
    const bool whole = end != std::string::npos;
    if (!whole) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (auto record = decodeRecord(line)) {
      out.records.push_back({std::move(*record), std::string(line)});
    } else if (whole) {
      ++out.unreadable;
    }
  }
}

}  // namespace

Result<AccessLogContents> readAccessLog(const std::string& logPath) {
  AccessLogContents out;
  addLines(TRY(readTail(rotatedAccessLogPath(logPath))), out);
  addLines(TRY(readTail(logPath)), out);
  return out;
}

}  // namespace cofrix::access
