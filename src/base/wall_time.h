// Wall-clock instants as the program's files record them: RFC 3339 text in
// the local offset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cofrix {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

WallTime wallNow();

// RFC 3339 in the local offset, fractional seconds without trailing zeros
// ("2026-07-29T23:01:42.5+02:00"); none is "0001-01-01T00:00:00Z".
std::string formatWallTime(std::optional<WallTime> t);
// For people: "2027-01-17 04:12" in local time, from nanoseconds since the epoch.
std::string formatLocalMinute(int64_t nanos);
// Any RFC 3339 time; the zero time reads as none.
Result<std::optional<WallTime>> parseWallTime(std::string_view text);
// A local date, or date and time as people type them: "2026-07-01",
// "2026-07-01 14:30", "2026-07-01T14:30:05".
Result<WallTime> parseLocalTime(std::string_view text);

}  // namespace cofrix
