// Waiting requests never hang the mount: every wait ends when its caller is
// killed, no ordering of the kernel's locks and ours stalls, however many
// callers wait the mount still serves, and a name change or an edit session
// right after the last close does not meet the release still on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "control/control_attributes.h"
#include "fs/fs_fixture.h"

namespace cofrix::fs {
namespace {

using testing::Background;
using testing::ChildProcess;
using testing::errnoOf;
using testing::eventually;
using testing::MountedVaultTest;
using testing::readAt;
using testing::writeAt;

class Waits : public MountedVaultTest {
 protected:
  void SetUp() override {
    MountedVaultTest::SetUp();
    ASSERT_EQ(writeAt(at("f"), "contents", O_WRONLY | O_CREAT), 0);
    ASSERT_EQ(writeAt(at("other"), "other", O_WRONLY | O_CREAT), 0);
    ASSERT_TRUE(waitForHandlesReleased());
  }

  // Holders and waiters of f's path lock.
  int lockUsers() { return storage().pathLockUsers("files/f"); }

  // After a case: the mount answers, every handle is gone and f is whole.
  void expectMountServes() {
    struct stat st;
    EXPECT_EQ(::stat(at("other").c_str(), &st), 0);
    EXPECT_TRUE(waitForHandlesReleased());
    EXPECT_EQ(readAt(at("f")), "contents");
    EXPECT_EQ(writeAt(at("f"), "contents", O_WRONLY | O_TRUNC), 0);
  }
};

// A process that opens f in a way that must wait, and stays there.
struct Stuck {
  const char* name;
  bool holderWrites;  // the test keeps f open for writing first
  int (*body)(const char* path);
  int lockUsers;      // of f once the child waits
  long syscall;       // the call it waits in
};

// The system call a process is blocked in; -1 while it runs or is gone.
long blockedIn(pid_t pid) {
  const std::string text =
      cofrix::testing::readFile("/proc/" + std::to_string(pid) + "/syscall");
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::stol(text);
}

int readThenWrite(const char* path) {
  // Its own reader keeps its writer waiting.
  if (::open(path, O_RDONLY) < 0) return 1;
  return ::open(path, O_WRONLY) < 0 ? 2 : 0;
}
int readBehindWriter(const char* path) { return ::open(path, O_RDONLY) < 0 ? 1 : 0; }
int truncateBehindReader(const char* path) {
  if (::open(path, O_RDONLY) < 0) return 1;
  return ::truncate(path, 0) != 0 ? 2 : 0;
}

class KilledWhileWaiting : public Waits, public ::testing::WithParamInterface<Stuck> {};

TEST_P(KilledWhileWaiting, EndsTheWaitAndHoldsNothing) {
  const Stuck& c = GetParam();
  int holder = -1;
  if (c.holderWrites) {
    holder = ::open(at("f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
  }
  const std::string path = at("f");
  {
    ChildProcess child([&] { return c.body(path.c_str()); });
    ASSERT_TRUE(eventually(
        [&] { return lockUsers() == c.lockUsers && blockedIn(child.pid()) == c.syscall; }));
    EXPECT_FALSE(child.reaped(std::chrono::milliseconds(0)));
    child.kill();
    EXPECT_TRUE(child.reaped()) << "the killed caller is stuck in the mount";
  }
  if (holder >= 0) {
    EXPECT_EQ(::write(holder, "contents", 8), 8);
    EXPECT_EQ(::close(holder), 0);
  }
  expectMountServes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledWhileWaiting,
    ::testing::Values(Stuck{"WriterBehindItsOwnReader", false, readThenWrite, 2, SYS_openat},
                      Stuck{"ReaderBehindAHeldWriter", true, readBehindWriter, 2, SYS_openat},
                      Stuck{"TruncateBehindItsOwnReader", false, truncateBehindReader, 1,
                            SYS_truncate}),
    [](const auto& p) { return std::string(p.param.name); });

// Readers, since they wait for a writer for as long as it stays open.
TEST_F(Waits, MoreWaitersThanRequestThreadsLeaveTheMountServing) {
  int holder = ::open(at("f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const std::string path = at("f");
  constexpr int kWaiters = 140;
  std::vector<std::unique_ptr<ChildProcess>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<ChildProcess>([&] {
      int fd = ::open(path.c_str(), O_RDONLY);
      return fd < 0 ? 1 : 0;
    }));
  }
  ASSERT_TRUE(eventually([&] { return lockUsers() == kWaiters + 1; }));
  struct stat st;
  EXPECT_EQ(::stat(at("other").c_str(), &st), 0);
  Background closing(*mount_, [&] { return errnoOf(::close(holder)); });
  EXPECT_EQ(closing.wait(), 0) << "the holder's close found no thread to serve its release";
  for (auto& w : waiters) w->kill();
  for (auto& w : waiters) EXPECT_TRUE(w->reaped());
  waiters.clear();
  expectMountServes();
}

// The kernel holds a file's inode lock through a truncating open and through
// chmod, utimens and truncate by path; a handle's writes and flushes need it
// too. None of these may wait for the others.
TEST_F(Waits, MixedAttributeChangesAndTruncatingOpensNeverStall) {
  constexpr int kRounds = 300;
  const std::string path = at("f");
  using Op = int (*)(const char*, int);
  const Op ops[] = {
      [](const char* p, int) {
        int fd = ::open(p, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = ::write(fd, "contents", 8) == 8 ? 0 : errno;
        return ::close(fd) == 0 ? err : errno;
      },
      [](const char* p, int i) { return errnoOf(::chmod(p, i % 2 ? 0600 : 0640)); },
      [](const char* p, int i) {
        const timespec times[2] = {{i, 0}, {i, 0}};
        return errnoOf(::utimensat(AT_FDCWD, p, times, 0));
      },
      [](const char* p, int) { return errnoOf(::truncate(p, 8)); },
  };
  std::vector<std::unique_ptr<Background>> workers;
  for (int copy = 0; copy < 2; ++copy) {
    for (Op op : ops) {
      workers.push_back(std::make_unique<Background>(*mount_, [&, op] {
        for (int i = 0; i < kRounds; ++i) {
          if (int err = op(path.c_str(), i)) return err;
        }
        return 0;
      }));
    }
  }
  for (auto& w : workers) EXPECT_EQ(w->wait(), 0) << "stalled or failed";
  workers.clear();
  ASSERT_TRUE(waitForHandlesReleased());
  auto contents = readAt(at("f"));
  ASSERT_TRUE(contents);
  // The last writer or truncate left eight bytes, or the truncating open's zero.
  EXPECT_TRUE(*contents == "contents" || contents->empty() ||
              *contents == std::string(8, '\0') || contents->size() == 8)
      << *contents;
}

class RightAfterClose : public Waits, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    maxFileSize_ = 16 << 20;
    Waits::SetUp();
  }
};

TEST_P(RightAfterClose, NameChangesDoNotMeetTheRelease) {
  const std::string data(GetParam(), 'd');
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(writeAt(at("new"), data, O_WRONLY | O_CREAT | O_TRUNC), 0);
    ASSERT_EQ(errnoOf(::rename(at("new").c_str(), at("moved").c_str())), 0) << "round " << i;
    ASSERT_EQ(readAt(at("moved"))->size(), data.size());
    ASSERT_EQ(errnoOf(::unlink(at("moved").c_str())), 0) << "round " << i;
  }
}

// `cofrix edit` right after a program saved the file: the session begins.
TEST_P(RightAfterClose, AnEditSessionDoesNotMeetTheRelease) {
  const std::string data(GetParam(), 'd');
  const auto session = [&](const std::string& word) {
    const std::string value = word + ":00112233445566778899aabbccddeeff";
    return errnoOf(::setxattr(at("edited").c_str(), control::kEditSessionAttribute, value.data(),
                              value.size(), 0));
  };
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(writeAt(at("edited"), data, O_WRONLY | O_CREAT | O_TRUNC), 0);
    ASSERT_EQ(session("begin"), 0) << "round " << i;
    ASSERT_EQ(session("end"), 0) << "round " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RightAfterClose,
                         ::testing::Values(size_t{1} << 10, size_t{4} << 20, size_t{16} << 20),
                         [](const auto& p) { return std::to_string(p.param >> 10) + "KiB"; });

TEST_F(Waits, AnOpenFileStillRefusesNameChangesAfterAMoment) {
  int fd = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);  // unsaved: refused at once
  EXPECT_EQ(errnoOf(::rename(at("f").c_str(), at("f2").c_str())), EBUSY);
  ASSERT_EQ(::fsync(fd), 0);  // saved, yet open: refused once the moment has passed
  EXPECT_EQ(errnoOf(::unlink(at("f").c_str())), EBUSY);
  EXPECT_EQ(errnoOf(::rename(at("other").c_str(), at("o2").c_str())), 0) << "not this file";
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(errnoOf(::rename(at("f").c_str(), at("f2").c_str())), 0);
}

TEST_F(Waits, StatfsReportsTheLongestNameThatWorks) {
  struct statvfs st;
  ASSERT_EQ(::statvfs(mountPoint().c_str(), &st), 0);
  const std::string longest(st.f_namemax, 'n');
  EXPECT_EQ(writeAt(at(longest), "x", O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(readAt(at(longest)), "x");
}

}  // namespace
}  // namespace cofrix::fs
