// A file's attributes through the mount: a change of mode or time is never
// undone by a store that was under way, and the change time moves to now
// at every change of contents or attributes, as the kernel's would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/unix_time.h"
#include "fs/fs_fixture.h"

namespace cofrix::fs {
namespace {

using testing::Background;
using testing::errnoOf;
using testing::eventually;
using testing::MountedVaultTest;
using testing::writeAt;

constexpr int64_t k1999 = 915'148'800;  // 1999-01-01

int setTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return errnoOf(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Holds the first store of new contents into the vault's files (at the
// open of its temporary file) until let go, and notes which threads open
// anything there meanwhile. Every other open goes on at once.
class StoreGate {
 public:
  // Nothing when fanotify's permission events are not available here.
  static std::unique_ptr<StoreGate> watch(const std::string& filesDir) {
    UniqueFd fan(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY));
    if (!fan) return nullptr;
    if (::fanotify_mark(fan.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD,
                        AT_FDCWD, filesDir.c_str()) != 0)
      return nullptr;
    return std::unique_ptr<StoreGate>(new StoreGate(std::move(fan)));
  }
  ~StoreGate() {
    release();
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  bool holding() {
    std::lock_guard lock(mu_);
    return held_ >= 0;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    if (held_ >= 0) answer(held_);
    held_ = -1;
  }
  // A thread that opened something in the vault while the store was held
  // now waits for a lock (in the service: the held store's, or one held
  // after it).
  bool openerWaitsForALock() {
    std::lock_guard lock(mu_);
    for (pid_t tid : openers_) {
      const std::string call =
          cofrix::testing::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
      if (call.starts_with(std::to_string(SYS_futex) + " ")) return true;
    }
    return false;
  }

 private:
  explicit StoreGate(UniqueFd fan) : fan_(std::move(fan)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  void answer(int fd) {
    const fanotify_response response{fd, FAN_ALLOW};
    (void)!::write(fan_.get(), &response, sizeof response);
    ::close(fd);
  }
  void serve() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fan_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = ::read(fan_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd >= 0) take(*event);
      }
    }
  }
  void take(const fanotify_event_metadata& event) {
    char name[4096];
    const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(event.fd)).c_str(), name,
                                   sizeof name - 1);
    const std::string path(name, len > 0 ? static_cast<size_t>(len) : 0);
    const std::string base = path.substr(path.rfind('/') + 1);
    std::lock_guard lock(mu_);
    if (held_ >= 0 && event.pid != store_) openers_.insert(event.pid);
    if (!released_ && held_ < 0 && base.starts_with(vault::kContentsTempPrefix)) {
      held_ = event.fd;
      store_ = event.pid;
      return;
    }
    answer(event.fd);
  }

  UniqueFd fan_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  int held_ = -1;  // the held open's descriptor
  pid_t store_ = 0;
  bool released_ = false;
  std::set<pid_t> openers_;
};

class FileAttributes : public MountedVaultTest {};

// Two descriptors of one open file: the first close stores the written
// contents; a time set by path while that store is under way holds after
// the second close.
TEST_F(FileAttributes, ATimeSetWhileAStoreIsUnderWayOutlastsIt) {
  const std::string f = at("f");
  ASSERT_EQ(writeAt(f, "old", O_WRONLY | O_CREAT), 0);
  ASSERT_TRUE(waitForHandlesReleased());
  const int first = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  const int second = ::dup(first);
  ASSERT_EQ(::write(first, "new", 3), 3);
  auto gate = StoreGate::watch(stored(""));
  if (!gate) GTEST_SKIP() << "fanotify permission events are not available";

  Background closing(*mount_, [&] { return errnoOf(::close(first)); });
  ASSERT_TRUE(eventually([&] { return gate->holding(); }));
  Background touching(*mount_, [&] { return setTime(f, k1999); });
  ASSERT_TRUE(eventually([&] { return touching.finished() || gate->openerWaitsForALock(); }));
  gate->release();
  EXPECT_EQ(closing.wait(), 0);
  EXPECT_EQ(touching.wait(), 0);
  EXPECT_EQ(::close(second), 0);
  ASSERT_TRUE(waitForHandlesReleased());

  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, k1999);
  auto saved = savedMeta("files/f");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->mtime, k1999 * 1'000'000'000);
  EXPECT_EQ(cofrix::testing::readFile(f), "new");
}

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
