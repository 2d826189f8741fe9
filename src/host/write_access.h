// Write permission on a file of one's own for a moment. Where the kernel
// checks permissions (a FUSE mount with default_permissions), writing to a
// file or setting an extended attribute on it needs write permission, even
// for its owner; a read-only file gets the owner's write bit meanwhile.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace cofrix::host {

class WriteAccess {
 public:
  // Adds the owner's write bit to `path` (a symbolic link is followed) when
  // the caller may not write it. Nothing is changed when the caller may, or
  // when the refusal has another reason (the write then says why).
  static Result<WriteAccess> acquire(const std::string& path);

  WriteAccess() = default;
  WriteAccess(WriteAccess&& other) noexcept;
  WriteAccess& operator=(WriteAccess&& other) noexcept;
  WriteAccess(const WriteAccess&) = delete;
  WriteAccess& operator=(const WriteAccess&) = delete;
  ~WriteAccess();  // restores, unless done

  // Puts the mode from before back, once.
  Result<void> restore();
  // The caller has set the mode the file keeps.
  void release() { mode_.reset(); }

 private:
  WriteAccess(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

  std::string path_;
  std::optional<mode_t> mode_;
};

}  // namespace cofrix::host
