// Duration text, the one form for every duration users type or files store:
// "0s", "250ms", "1m30s", "5m0s", "1h0m0s", "1.5h", "-2s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix {

using Duration = std::chrono::nanoseconds;

// Sign, then groups of decimal number + unit (h, m, s, ms, us, µs, μs, ns);
// "0" alone is zero. Anything else, or a value beyond int64 nanoseconds,
// fails with: time: invalid duration "<text>" (the text quoted as by quote()).
Result<Duration> parseDuration(std::string_view text);

// Zero is "0s"; below one second the largest of ns/µs/ms that keeps a non-zero
// whole part, with a trimmed fraction; otherwise [Nh][Nm]N[.fff]s.
std::string formatDuration(Duration d);

// As a person says it where it is whole: "1 minute", "5 minutes", "12
// hours", "30 days"; otherwise the duration text.
std::string spokenDuration(Duration d);

}  // namespace cofrix
