// Reading the access log back: the rotated file, then the current one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "access/access_record.h"
#include "base/error.h"

namespace cofrix::access {

struct StoredRecord {
  AccessRecord record;
  std::string line;  // as stored, without the line break
};

struct AccessLogContents {
  std::vector<StoredRecord> records;  // oldest first
  size_t unreadable = 0;              // damaged lines, skipped
};

// A missing file reads as empty. Of a file grown past what a log may hold,
// only its end is read.
Result<AccessLogContents> readAccessLog(const std::string& logPath);

}  // namespace cofrix::access
