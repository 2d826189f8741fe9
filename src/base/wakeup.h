// A descriptor that poll() sees readable once another thread asks for it:
// a nonblocking pipe, which every platform has.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

namespace cofrix {

class Wakeup {
 public:
  Wakeup() = default;  // empty: notify() does nothing
  static Result<Wakeup> create();

  // Poll this for POLLIN.
  int fd() const { return read_.get(); }
  // Never blocks; a wake-up still pending absorbs further ones.
  void notify();
  // Takes back every pending wake-up, once poll() has seen them.
  void clear();

 private:
  UniqueFd read_, write_;
};

}  // namespace cofrix
