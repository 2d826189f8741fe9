// A service stopped by a signal, as a service manager or the end of a
// session stops it, first stores what the files still open hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/serving_home.h"
#include "support/small_disk.h"
#include "support/supervised_home.h"

namespace cofrix {
namespace {

using testing::readFile;
using testing::writeFile;

class StopBySignal : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    cheapenPassphrase();
  }

  // Opens /notes with O_TRUNC, writes `contents`, and stops the service
  // with `sig` while the descriptor is still open.
  void stopWhileWriting(int sig, const std::string& contents) {
    int fd = ::open(mounted("/notes").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    ::kill(service->pid(), sig);
    EXPECT_EQ(service->waitExit(), 0) << readFile(home + "/service.log");
    service.reset();
    (void)::close(fd);  // the mount is gone: what it says does not matter
  }
};

TEST_F(StopBySignal, StoresWhatOpenFilesHold) {
  startService();
  writeFile(mounted("/notes"), "old contents\n");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    const std::string contents = std::string("written before SIG") + sigabbrev_np(sig) + "\n";
    if (!service) startService();
    stopWhileWriting(sig, contents);
    EXPECT_EQ(decryptStored(stored("/notes")), contents);
  }
  startService();
  EXPECT_EQ(readFile(mounted("/notes")), "written before SIGHUP\n");
}

TEST_F(StopBySignal, LogsEachFileItCouldNotStore) {
  auto disk = testing::SmallDisk::mount(vault + "/files", 64 * testing::SmallDisk::kPage);
  if (!disk) GTEST_SKIP() << "this process may not mount a small disk";
  startService();
  writeFile(mounted("/notes"), "old contents\n");
  ASSERT_TRUE(disk->fill(0));
  const std::string secret(8 * testing::SmallDisk::kPage, 's');
  stopWhileWriting(SIGTERM, secret);
  disk->empty();

  const std::string log = readFile(home + "/service.log");
  EXPECT_NE(log.find(" unsaved writes to /notes were lost: "), std::string::npos) << log;
  EXPECT_EQ(log.find("ssssssss"), std::string::npos);
  EXPECT_EQ(decryptStored(stored("/notes")), "old contents\n");
}

// The supervisor hands its stop on to the service it keeps.
using StopTheSupervisor = testing::SupervisedHome;

TEST_F(StopTheSupervisor, StoresWhatOpenFilesHold) {
  ASSERT_NO_FATAL_FAILURE(mountOk());
  writeFile(mnt + "/notes", "old contents\n");
  int fd = ::open((mnt + "/notes").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "new contents\n", 13), 13);
  ::kill(supervisorPid(), SIGTERM);
  ASSERT_TRUE(testing::eventuallyPolled([&] { return !supervisorRunning() && !healthy(); }))
      << readFile(logPath);
  (void)::close(fd);
  ASSERT_NO_FATAL_FAILURE(mountOk());
  EXPECT_EQ(readFile(mnt + "/notes"), "new contents\n");
}

}  // namespace
}  // namespace cofrix
