// The access log: one JSON line per authorization decision and per opened
// handle, in access.log beside the settings file. One thread writes it, so
// a request never waits for the log's disk; at its size limit the file moves
// to access.log.1 (replacing the one there), so two files at most remain.
//
// One writer at a time: the service, or a command that holds the instance
// lock while the service is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/access_record.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "host/process_describer.h"

namespace cofrix::access {

inline constexpr char kAccessLogName[] = "access.log";
inline constexpr uint64_t kMaxAccessLogSize = 4 << 20;

// access.log in the settings file's directory.
std::string accessLogPath(std::string_view settingsPath);
// Where a full log goes: the same path with ".1" after it.
std::string rotatedAccessLogPath(std::string_view logPath);

class AccessLog {
 public:
  // Nothing is opened until the first record. Trouble writing is reported
  // to `problems` (may be null), once until writing works again.
  explicit AccessLog(std::string path, Logger* problems = nullptr,
                     uint64_t maxSize = kMaxAccessLogSize);
  // Closes the log.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Names the process behind `callerTid` (0: this process) and queues the
  // record, stamped now.
  void record(Decision decision, std::string_view operation, std::string_view path,
              uint32_t callerTid);
  // Queues a record as it is.
  void append(AccessRecord record);
  // Who vouches for cofrix's own commands (may be null); set before the
  // first record, and outliving the log's use.
  void setOwnCommands(const host::OwnCommands* own) { describer_.setOwnCommands(own); }
  // Returns once every record queued before the call is written or dropped.
  void flush();
  // Writes everything queued, then stops: a record that comes later is
  // dropped, and each close tells `problems` how many were.
  void close();

 private:
  bool startWriterLocked();
  void run(std::stop_token stop);
  void write(const std::vector<AccessRecord>& batch);
  Result<void> appendLines(std::string_view lines);
  Result<void> openCurrent();
  void report(const std::string& problem);

  const std::string path_;
  Logger* const problems_;
  const uint64_t maxSize_;
  host::ProcessDescriber describer_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<AccessRecord> queue_;
  uint64_t queued_ = 0;   // records ever queued or dropped
  uint64_t handled_ = 0;  // of those, written or dropped
  uint64_t dropped_ = 0;  // dropped since the last report
  int flushing_ = 0;      // callers of flush() waiting: no gathering then
  bool closed_ = false;
  uint64_t droppedClosed_ = 0;  // arrived once closed, since the last close

  // The writer thread's alone.
  UniqueFd fd_;
  bool failing_ = false;

  std::jthread writer_;  // started with the first record, under mu_
};

}  // namespace cofrix::access
