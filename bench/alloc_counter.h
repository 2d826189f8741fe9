// Counts the bytes requested from operator new while a counter is alive
// (one at a time), for benchmarks that report what an operation allocates.
#pragma once

#include <cstddef>

namespace cofrix::bench {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  size_t bytes() const;
};

}  // namespace cofrix::bench
