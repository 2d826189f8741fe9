// A tmpfs of a few hundred KiB on a directory of the test's own, for the
// faults a full or a read-only disk gives. Mounting needs CAP_SYS_ADMIN
// (CI runs the tests as root); without it, mount() tells and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace cofrix::testing {

class SmallDisk {
 public:
  static constexpr size_t kPage = 4096;

  // Nothing when this process may not mount.
  static std::unique_ptr<SmallDisk> mount(const std::string& dir, size_t bytes) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("cofrix-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
  }
  ~SmallDisk() {
    setReadOnly(false);
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& dir() const { return dir_; }

  // Takes every free page but `pages`; true when that worked.
  bool fill(size_t pages) {
    const std::string filler = dir_ + "/.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(kPage, 'f');
    off_t size = 0;
    while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
      size += static_cast<off_t>(chunk.size());
    const bool freed =
        ::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(pages * kPage))) == 0;
    ::close(fd);
    return freed;
  }
  void empty() { ::unlink((dir_ + "/.filler").c_str()); }

  bool setReadOnly(bool on) {
    if (on == readOnly_) return true;
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    if (::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) != 0) return false;
    readOnly_ = on;
    return true;
  }

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  bool readOnly_ = false;
};

}  // namespace cofrix::testing
