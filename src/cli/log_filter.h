// What cofrix log's filters stand for: from when, which programs and which
// decisions.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access_record.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cofrix::cli {

// --since: a duration ("90m"), days or weeks ("2d", "1w"), a local date or
// date and time ("2026-07-01", "2026-07-01 14:30"), or an RFC 3339 time.
// The oldest time it lets through.
Result<WallTime> parseSince(std::string_view text, WallTime now);

// --program: the recorded executables that a name or a path stands for.
class ProgramFilter {
 public:
  // A path (anything with a '/') stands for itself and for the file it
  // resolves to. A bare name stands for the executable PATH finds by it,
  // resolved (vim: /usr/bin/vim.basic), and for any recorded path of that
  // base name that is the very same file; never for another file that
  // only shares the name.
  static Result<ProgramFilter> parse(std::string_view text);
  bool matches(std::string_view recorded) const;

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  std::vector<std::string> paths_;
  std::string resolvedBase_;  // a bare name's
  std::optional<FileId> resolvedFile_;
};

// --decision: decision names separated by commas.
Result<std::vector<access::Decision>> parseDecisions(std::string_view text);

}  // namespace cofrix::cli
