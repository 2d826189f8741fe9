// A file's attributes through the mount: the change time moves to now at
// every change of contents or attributes, as the kernel's would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "base/unix_time.h"
#include "fs/fs_fixture.h"

namespace cofrix::fs {
namespace {

using testing::errnoOf;
using testing::eventually;
using testing::MountedVaultTest;
using testing::writeAt;

constexpr int64_t k1999 = 915'148'800;  // 1999-01-01

int setTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return errnoOf(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

class FileAttributes : public MountedVaultTest {};

int64_t coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return toNanos(ts);
}

int64_t changeTimeOf(const struct stat& st) { return toNanos(st.st_ctim); }

struct Change {
  const char* name;
  // Changes the file at `path` (renaming it may give a new path); 0 or the errno.
  std::function<int(std::string& path)> make;
};

int withDescriptor(const std::string& path, const std::function<int(int fd)>& use) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = use(fd);
  return ::close(fd) == 0 ? err : errno;
}

const Change kChanges[] = {
    {"chmod", [](std::string& p) { return errnoOf(::chmod(p.c_str(), 0600)); }},
    {"utimeToThePast", [](std::string& p) { return setTime(p, k1999); }},
    {"utimeToTheFuture", [](std::string& p) { return setTime(p, 4'102'444'800); }},
    {"truncate", [](std::string& p) { return errnoOf(::truncate(p.c_str(), 2)); }},
    {"write",
     [](std::string& p) {
       return withDescriptor(p, [](int fd) { return ::write(fd, "x", 1) == 1 ? 0 : errno; });
     }},
    {"fchmod",
     [](std::string& p) {
       return withDescriptor(p, [](int fd) { return errnoOf(::fchmod(fd, 0600)); });
     }},
    {"rename",
     [](std::string& p) {
       const std::string to = p + "-renamed";
       const int err = errnoOf(::rename(p.c_str(), to.c_str()));
       if (err == 0) p = to;
       return err;
     }},
};

// Each file starts with an old time and a change time already past, so
// that a change time left where it was is told apart from a new one.
TEST_F(FileAttributes, TheChangeTimeIsNowAfterEveryChangeAndKeptAcrossAServe) {
  std::map<std::string, int64_t> seen;  // path -> change time
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    std::string path = at(c.name);
    ASSERT_EQ(writeAt(path, "contents", O_WRONLY | O_CREAT, 0640), 0);
    ASSERT_EQ(setTime(path, 1'000'000'000), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(eventually([&] { return coarseNow() > changeTimeOf(st); }));

    const int64_t before = coarseNow();
    ASSERT_EQ(c.make(path), 0);
    ASSERT_TRUE(waitForHandlesReleased());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int64_t after = nowNanos();
    EXPECT_GE(changeTimeOf(st), before);
    EXPECT_LE(changeTimeOf(st), after);
    seen[path] = changeTimeOf(st);
  }
  remount();
  for (const auto& [path, ctime] : seen) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(changeTimeOf(st), ctime) << path;
  }
}

}  // namespace
}  // namespace cofrix::fs
