// The mount itself: how it appears in the mount table, and that serving
// ends however the mount goes away, even with requests still waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fs/fs_fixture.h"
#include "host/mount_table.h"

namespace cofrix::fs {
namespace {

using testing::Background;
using testing::errnoOf;
using testing::MountedVaultTest;
using testing::writeAt;

// The mountinfo line of the mount point, or "".
std::string mountInfoLine(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // The loop goes on after a match: with several mounts stacked on one point, the last line
    // found is returned.
    if (point == mountPoint) found = line;
  }
  return found;
}

class Serving : public MountedVaultTest {
 protected:
  bool mounted() {
    auto state = host::mountStatus(mountPoint());
    EXPECT_TRUE(state) << state.error().message();
    // A failed query also gives false, but by then the line above has failed the test, so it
    // cannot pass for a clean unmount.
    return state && state->mounted;
  }
  void expectRunEnded() {
    // The result has two layers: the outer one is empty if run() has not returned, the inner one
    // is what run() returned.
    auto result = mount_->waitForEnd();
    ASSERT_TRUE(result.has_value()) << "run() did not return";
    EXPECT_TRUE(*result) << result->error().message();
    EXPECT_FALSE(mounted());
  }
};

TEST_F(Serving, MountsAsCofrixForItsUserOnly) {
  auto state = host::mountStatus(mountPoint());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->mounted);
  EXPECT_TRUE(state->ours);
  const std::string line = mountInfoLine(mountPoint());
  // After the lone dash mountinfo gives the file system type and then the source. The spaces
  // around them keep a longer name from matching.
  EXPECT_NE(line.find(" - fuse.cofrix cofrix "), std::string::npos) << line;
  EXPECT_NE(line.find("default_permissions"), std::string::npos) << line;
  // Without allow_other, FUSE turns away users other than the one who mounted.
  EXPECT_EQ(line.find("allow_other"), std::string::npos) << line;
}

TEST_F(Serving, UnmountFromAnotherThreadEndsRunWhileFilesAreOpen) {
  ASSERT_EQ(writeAt(at("f"), "x", O_WRONLY | O_CREAT), 0);
  int fd = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<void> unmounted;
  // Joined at once, while fd is still open: unmount() must return without waiting for the close,
  // and the join makes its result visible here.
  std::thread([&] { unmounted = mount_->server().unmount(); }).join();
  EXPECT_TRUE(unmounted) << unmounted.error().message();
  expectRunEnded();
  char c;
  // The descriptor outlives the mount, but nobody is left to answer the read.
  EXPECT_LT(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST_F(Serving, UnmountFromOutsideEndsRun) {
  ASSERT_EQ(writeAt(at("f"), "x", O_WRONLY | O_CREAT), 0);
  auto unmounted = host::unmountPath(mountPoint());
  ASSERT_TRUE(unmounted) << unmounted.error().message();
  expectRunEnded();
}

TEST_F(Serving, WaitingRequestsDoNotHoldUpTheEnd) {
  ASSERT_EQ(writeAt(at("locked"), "x", O_WRONLY | O_CREAT), 0);
  ASSERT_EQ(writeAt(at("asking"), "y", O_WRONLY | O_CREAT), 0);
  // One open waits for the lock of a writer that never closes, another for
  // a prompt that is never answered.
  int writer = ::open(at("locked").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string locked = at("locked"), asking = at("asking");
  auto opener = [](std::string path) {
    return [path] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : errno;
    };
  };
  Background waitsForLock(*mount_, opener(locked));
  // Two users are the writer that holds the lock and the opener behind it. Waiting for the count
  // ensures that the unmount meets a request that is really blocked.
  ASSERT_TRUE(testing::eventually([&] { return storage().pathLockUsers("files/locked") == 2; }));
  prompter().hold();
  Background waitsForPrompt(*mount_, opener(asking));
  ASSERT_TRUE(prompter().waitForCallers(1));

  auto unmounted = mount_->server().unmount();
  EXPECT_TRUE(unmounted) << unmounted.error().message();
  expectRunEnded();
  // An opener that never finished has no value and counts as 0, which fails here. Both opens must
  // therefore end, and end with an error.
  EXPECT_NE(waitsForLock.wait().value_or(0), 0);
  EXPECT_NE(waitsForPrompt.wait().value_or(0), 0);
  ::close(writer);
  prompter().release();
}

TEST_F(Serving, ARequestInFlightAtUnmountStillGetsItsAnswer) {
  ASSERT_EQ(writeAt(at("f"), "x", O_WRONLY | O_CREAT), 0);
  prompter().hold();
  const std::string path = at("f");
  Background opener(*mount_, testing::openAndClose(path));
  ASSERT_TRUE(prompter().waitForCallers(1));
  // As at a shutdown: the prompt is refused, and the mount goes at once.
  prompter().refuse();
  auto unmounted = mount_->server().unmount();
  EXPECT_TRUE(unmounted) << unmounted.error().message();
  // Stricter than a mere failure: EACCES is the answer to the refused prompt, so the reply must
  // reach the caller before the mount is gone.
  EXPECT_EQ(opener.wait(), EACCES);
  expectRunEnded();
  prompter().release();
}

// Before the mount goes: what an open file holds is stored, and an open
// still being authorized is refused as a cancelled prompt is.
TEST_F(Serving, UnmountStoresOpenFilesAndRefusesOpensOnTheirWay) {
  ASSERT_EQ(writeAt(at("f"), "old", O_WRONLY | O_CREAT), 0);
  ASSERT_EQ(writeAt(at("g"), "old", O_WRONLY | O_CREAT), 0);
  int writer = ::open(at("f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // No fsync or close follows before the unmount, so storing "new" is left to the unmount itself.
  ASSERT_EQ(::write(writer, "new", 3), 3);
  prompter().hold();
  Background opener(*mount_, [path = at("g")] {
    return writeAt(path, "lost", O_WRONLY | O_TRUNC);
  });
  ASSERT_TRUE(prompter().waitForCallers(1));

  auto unmounted = mount_->server().unmount();
  EXPECT_TRUE(unmounted) << unmounted.error().message();
  EXPECT_EQ(opener.wait(), EACCES);
  expectRunEnded();
  ::close(writer);
  prompter().release();
  // Read from the vault, as the mount no longer exists. The open of g asked for O_TRUNC, but was
  // refused before that could cost g its old contents.
  EXPECT_EQ(decryptStored("f"), "new");
  EXPECT_EQ(decryptStored("g"), "old");
}

TEST_F(Serving, AFailedMountNamesTheMountPoint) {
  const std::string missing = dir_ / "missing";
  // The volume is borrowed from the running mount and the directory was not created, so the
  // attempt ends at the stat of the mount point, which the message must name.
  auto server = Server::mount(mount_->volume(), missing, {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(),
            "mount cofrix at " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_EQ(server.error().errnum(), ENOENT);
}

}  // namespace
}  // namespace cofrix::fs
