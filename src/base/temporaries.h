// Sweeping the temporary files a killed command left: exactly the names the
// program's TemporaryFile makes (a prefix, a decimal number, a suffix),
// regular files only, symbolic links never followed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace cofrix {

struct SweptTemporaries {
  std::vector<std::string> removed;  // full paths, in the order removed
  std::vector<Error> failures;       // one per entry that could not be removed
};

// How old a temporary file of another command must be to count as left by
// a killed one: no command of this program writes one for that long.
inline constexpr Duration kStaleAfter = std::chrono::minutes(1);

struct TemporaryName {
  std::string_view prefix, suffix;
  bool matches(std::string_view name) const;
};

struct SweepRules {
  // Descend into directories.
  bool recurse = false;
  // Only files unchanged for this long: a running command may be writing
  // a younger one.
  Duration olderThan = Duration::zero();
  // Only files nobody holds an flock on (their writer takes one at once).
  bool unlockedOnly = false;
};

// Adds what it removed and what it could not to `out`; fails only when
// `dir` itself cannot be read (a missing `dir` holds nothing).
Result<void> sweepTemporaries(const std::string& dir, TemporaryName name, const SweepRules& rules,
                              SweptTemporaries& out);

}  // namespace cofrix
