/*
 * Reads the wall clock as a count of nanoseconds and converts such counts to and from timespec.
 */
#include "base/unix_time.h"

#include <chrono>

namespace cofrix {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t toNanos(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec; }

timespec toTimespec(int64_t nanos) {
  int64_t seconds = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  // Division truncates toward zero, so -1 gives 0 s and a rest of -1; borrowing a second turns
  // that into -1 s and 999,999,999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

}  // namespace cofrix
