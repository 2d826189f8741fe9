// Instants as the vault records them: nanoseconds since the Unix epoch on
// the wall clock, and their conversions to and from timespec.
#pragma once

#include <time.h>

#include <cstdint>

namespace cofrix {

int64_t nowNanos();
int64_t toNanos(const timespec& ts);
// Rounds toward the past, so tv_nsec is always in [0, 1e9).
timespec toTimespec(int64_t nanos);

}  // namespace cofrix
