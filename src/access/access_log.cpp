#include "access/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <system_error>
#include <utility>

#include "base/fileio.h"
#include "base/io.h"
#include "base/path.h"

namespace cofrix::access {
namespace {

// Records waiting beyond this many (a stalled disk) are dropped and counted
// rather than held without bound.
constexpr size_t kMaxQueued = 4096;
// How long the writer gathers records after the first of a batch: a burst
// of opens costs one wake-up and one write, not one each.
constexpr auto kGather = std::chrono::milliseconds(20);

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string accessLogPath(std::string_view settingsPath) {
  return path::join(path::dir(settingsPath), kAccessLogName);
}

std::string rotatedAccessLogPath(std::string_view logPath) { return std::string(logPath) + ".1"; }

AccessLog::AccessLog(std::string path, Logger* problems, uint64_t maxSize)
    : path_(std::move(path)),
      problems_(problems),
      maxSize_(maxSize) {}

AccessLog::~AccessLog() { close(); }

void AccessLog::close() {
  std::jthread writer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writer = std::move(writer_);
  }
  // Stopped and joined here: it writes what was queued before the close.
  writer = {};
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(droppedClosed_, 0);
  }
  if (dropped > 0 && problems_) {
    problems_->log("access log: " + std::to_string(dropped) +
                   " records dropped after the log was closed");
  }
}

void AccessLog::record(Decision decision, std::string_view operation, std::string_view path,
                       uint32_t callerTid) {
  AccessRecord r;
  r.time = wallNow();
  r.decision = decision;
  r.operation = operation;
  r.path = path;
  host::ProcessDescription who =
      describer_.describe(callerTid != 0 ? callerTid : static_cast<uint32_t>(::getpid()));
  r.pid = who.pid;
  r.program = std::move(who.program);
  r.parentPid = who.parentPid;
  r.parentProgram = std::move(who.parentProgram);
  r.name = std::move(who.name);
  r.command = std::move(who.command);
  append(std::move(r));
}

void AccessLog::append(AccessRecord record) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    ++queued_;
    if (closed_) {
      ++droppedClosed_;
      ++handled_;
    } else if (!startWriterLocked() || queue_.size() >= kMaxQueued) {
      ++dropped_;
      ++handled_;
    } else {
      first = queue_.empty();
      queue_.push_back(std::move(record));
    }
  }
  // Only the first record of a batch wakes the writer; it gathers the rest.
  if (first) changed_.notify_all();
}

// Started by the first record rather than at construction: a service's
// request threads block the shutdown signals, and a thread inherits that,
// while one started before the signal watch would take a signal's default.
bool AccessLog::startWriterLocked() {
  if (writer_.joinable()) return true;
  try {
    writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void AccessLog::flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  ++flushing_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return handled_ >= target; });
  --flushing_;
}

void AccessLog::run(std::stop_token stop) {
  std::vector<AccessRecord> batch;
  for (;;) {
    uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, stop, [&] { return !queue_.empty() || dropped_ > 0; });
      // Stopping: what is queued is written first.
      if (queue_.empty() && dropped_ == 0) return;
      changed_.wait_for(lock, stop, kGather, [&] { return flushing_ > 0; });
      batch.swap(queue_);
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0 && problems_) {
      problems_->log("access log: " + std::to_string(dropped) +
                     " records dropped while the log's disk fell behind");
    }
    write(batch);
    {
      std::lock_guard lock(mu_);
      handled_ += batch.size();
    }
    batch.clear();
    changed_.notify_all();
  }
}

void AccessLog::write(const std::vector<AccessRecord>& batch) {
  if (batch.empty()) return;
  std::string lines;
  for (const AccessRecord& r : batch) {
    lines += encodeRecord(r);
    lines += '\n';
  }
  if (auto written = appendLines(lines); !written) {
    report("access log: " + written.error().message());
  } else {
    failing_ = false;
  }
}

Result<void> AccessLog::appendLines(std::string_view lines) {
  TRY(openCurrent());
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return failErrno("stat " + path_);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > 0 && size + lines.size() > maxSize_) {
    const std::string rotated = rotatedAccessLogPath(path_);
    if (::rename(path_.c_str(), rotated.c_str()) != 0) return failErrno("rename " + path_);
    fd_.reset();
    TRY(openCurrent());
  }
  return FdSink(fd_.get()).write({reinterpret_cast<const uint8_t*>(lines.data()), lines.size()});
}

// The file now at the path: one removed or moved aside by hand is made anew.
Result<void> AccessLog::openCurrent() {
  if (fd_) {
    struct stat open {
    }, named{};
    if (::fstat(fd_.get(), &open) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        sameFile(open, named)) {
      return {};
    }
    fd_.reset();
  }
  // Not through a link, and never blocked on a FIFO planted in its place.
  UniqueFd fd = TRY(openFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat " + path_);
  if (!S_ISREG(st.st_mode)) return fail(path_ + " is not a regular file");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return failErrno("chmod " + path_);
  }
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return failErrno("fcntl " + path_);
  fd_ = std::move(fd);
  return {};
}

void AccessLog::report(const std::string& problem) {
  if (!failing_ && problems_) problems_->log(problem);
  failing_ = true;
}

}  // namespace cofrix::access
