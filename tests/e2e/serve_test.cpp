// cofrix serve on a real kernel FUSE mount: the real binary, a temporary
// HOME, an askpass program the test controls, and the mount always removed
// in teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "service/mount_state.h"
#include "host/mount_table.h"
#include "support/child.h"
#include "support/e2e_home.h"
#include "support/serving_home.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventuallyPolled;
using testing::readFile;
using testing::runOnTerminal;
using testing::TempDir;
using testing::writeFile;
using Child = testing::Child;

const std::string kCofrix = COFRIX_BINARY;
using ServeEndToEnd = testing::ServingHome;
constexpr const char* kPassphrase = testing::ServingHome::kPassphrase;

// What a run creates is its own to read back; another program asks.
TEST_F(ServeEndToEnd, StoresAgeFilesAndPromptsForEveryOpen) {
  startService();
  writeFile(mnt + "/notes.txt", "hello through the mount\n");
  EXPECT_EQ(readFile(mnt + "/notes.txt"), "hello through the mount\n");
  auto asked = prompts();
  ASSERT_EQ(asked.size(), 1u);
  // The program that asked, by its executable, and its PID, and what
  // approving allows.
  const std::string by = " by " + std::filesystem::read_symlink("/proc/self/exe").string() +
                         " (PID " + std::to_string(getpid()) + ")";
  EXPECT_EQ(asked[0], "Authorize create access to /notes.txt" + by +
                          ". Approving lets this run of the program create it and read and write "
                          "what it puts there again for 1 minute, while it runs.");
  ASSERT_EQ(testing::run({"/usr/bin/cat", mnt + "/notes.txt"}, "", home + "/cat.out").exitCode, 0);
  asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].rfind("Authorize read access to /notes.txt by /usr/bin/cat (PID ", 0), 0u);

  // The stored file is a plain age file for the vault identity.
  EXPECT_EQ(decryptStored(vault + "/files/notes.txt.age"), "hello through the mount\n");
}

// The maximum file size is one setting: the service serves what
// `cofrix config` says, and encrypt takes no more than that.
TEST_F(ServeEndToEnd, TheConfiguredMaximumFileSizeIsTheServicesAndEncrypts) {
  ASSERT_EQ(cofrix({"config", "--max-file-size", "10"}).code, 0);
  startService();
  const std::string fits(10, 'f');
  writeFile(mnt + "/fits", fits);
  EXPECT_EQ(readFile(mnt + "/fits"), fits);
  const int fd = ::open((mnt + "/over").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "01234567890", 11), -1);
  EXPECT_EQ(errno, EFBIG);
  ::close(fd);

  writeFile(home + "/big", "0123456789ab");
  auto larger = cofrix({"encrypt", "--max-file-size", "20", home + "/big"});
  EXPECT_EQ(larger.code, 1);
  EXPECT_EQ(larger.err,
            "cofrix: --max-file-size 20 is larger than the service's maximum file size of 10 "
            "bytes; raise that first: cofrix config --max-file-size 20 && cofrix reload\n");
  auto byDefault = cofrix({"encrypt", home + "/big"});
  EXPECT_EQ(byDefault.code, 1);
  EXPECT_NE(byDefault.err.find("plaintext file exceeds the configured maximum size"),
            std::string::npos)
      << byDefault.err;
  EXPECT_EQ(readFile(home + "/big"), "0123456789ab") << "left as it was";
}

TEST_F(ServeEndToEnd, RefusedAuthorizationIsAPermissionError) {
  startService();
  writeFile(mnt + "/secret", "x");
  writeFile(home + "/passphrase", "wrong passphrase");
  EXPECT_EQ(openInChild(mnt + "/secret", O_RDONLY), EACCES);
  writeFile(home + "/cancel", "");
  EXPECT_EQ(openInChild(mnt + "/secret", O_RDONLY), EACCES);
}

TEST_F(ServeEndToEnd, RemembersAuthorizationWithinUnlockFor) {
  std::string config = readFile(home + "/.config/cofrix/config.json");
  writeFile(home + "/.config/cofrix/config.json",
            std::regex_replace(config, std::regex("\"unlockFor\": \"0s\""), "\"unlockFor\": \"5m\""));
  startService();
  writeFile(mnt + "/a", "a");
  EXPECT_EQ(readFile(mnt + "/a"), "a");
  EXPECT_EQ(readFile(mnt + "/a"), "a");
  EXPECT_EQ(prompts().size(), 1u);
  // Another program asks once; its later runs do not, within the window.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(testing::run({"/usr/bin/cat", mnt + "/a"}, "", home + "/cat.out").exitCode, 0);
    EXPECT_EQ(prompts().size(), 2u);
  }
  // A new file beside an approved one is the approved run's own.
  writeFile(mnt + "/b", "b");
  EXPECT_EQ(prompts().size(), 2u);
}

TEST_F(ServeEndToEnd, StartUpRefusals) {
  struct Case { std::vector<std::string> args; std::string message; };
  const Case cases[] = {
      {{"extra"}, "usage: cofrix serve [options]"},
      {{"--max-file-size", "0"}, "--max-file-size must be greater than zero"},
      {{"--config", home + "/none.json"}, "; run \"cofrix init\" first"},
  };
  for (const Case& c : cases) {
    std::string log = home + "/refusal.log";
    fs::remove(log);
    std::vector<std::string> argv = {kCofrix, "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, log);
    EXPECT_EQ(child.waitExit(), 1);
    EXPECT_NE(readFile(log).find(c.message), std::string::npos) << readFile(log);
  }

  writeFile(mnt + "/stray", "x");
  Child notEmpty({kCofrix, "serve"}, home + "/not-empty.log");
  EXPECT_EQ(notEmpty.waitExit(), 1);
  EXPECT_NE(readFile(home + "/not-empty.log").find("cofrix: mount point " + mnt + " is not empty"),
            std::string::npos);
  fs::remove(mnt + "/stray");

  startService();
  Child second({kCofrix, "serve"}, home + "/second.log");
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(readFile(home + "/second.log"), "cofrix: cofrix is already running\n");
}

TEST_F(ServeEndToEnd, SigtermEndsAPendingPromptAndUnmounts) {
  startService();
  writeFile(mnt + "/f", "x");
  writeFile(home + "/hang", "");
  size_t before = prompts().size();
  std::atomic<int> openErrno{-1};
  std::thread opener([&] { openErrno = openInChild(mnt + "/f", O_RDONLY); });
  ASSERT_TRUE(eventuallyPolled([&] { return prompts().size() > before; }));
  kill(service->pid(), SIGTERM);
  opener.join();
  EXPECT_EQ(openErrno.load(), EACCES);
  EXPECT_EQ(service->waitExit(), 0) << readFile(home + "/service.log");
  service.reset();
  EXPECT_FALSE(host::mountStatus(mnt)->mounted);
}

TEST_F(ServeEndToEnd, ClearsTheDeadMountOfAKilledServiceAndKeepsInodes) {
  startService();
  writeFile(mnt + "/kept", "x");
  struct stat before {};
  ASSERT_EQ(stat((mnt + "/kept").c_str(), &before), 0);
  kill(service->pid(), SIGKILL);
  EXPECT_EQ(service->waitExit(), -1);
  service.reset();
  auto dead = service::inspectMount(mnt);
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->mounted && dead->ours && !dead->healthy);

  startService();
  struct stat after {};
  ASSERT_EQ(stat((mnt + "/kept").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ServeEndToEnd, StartRemovesTheTemporaryFilesOfACrashAndSaysSo) {
  startService();
  writeFile(mnt + "/kept", "kept");
  kill(service->pid(), SIGKILL);
  EXPECT_EQ(service->waitExit(), -1);
  service.reset();
  // What a write or an index save cut short leaves behind.
  fs::create_directories(vault + "/files/d");
  const std::vector<std::string> stale = {vault + "/.cofrix/.cofrix-config-2718",
                                          vault + "/files/.cofrix-tmp-31415",
                                          vault + "/files/d/.cofrix-tmp-9"};
  for (const auto& p : stale) writeFile(p, std::string(4096, 'e'));
  // Beside the settings, what killed commands left a while ago goes; what
  // one may be writing right now stays.
  const std::string settingsDir = home + "/.config/cofrix";
  const std::vector<std::string> old = {settingsDir + "/.cofrix-config-12",
                                        settingsDir + "/.update-34.tmp"};
  const std::string young = settingsDir + "/.cofrix-config-56";
  for (const auto& p : old) {
    writeFile(p, "left");
    const timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  writeFile(young, "being written");

  startService();
  const std::string log = readFile(home + "/service.log");
  for (const auto& p : stale) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(log.find(" removed stale temporary file " + p + "\n"), std::string::npos) << log;
  }
  for (const auto& p : old) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(log.find(" removed stale temporary file " + p + "\n"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(readFile(mnt + "/kept"), "kept");
  EXPECT_TRUE(fs::exists(vault + "/files/kept.age"));
}

TEST_F(ServeEndToEnd, TheBareMountPointRefusesNewEntries) {
  const mode_t writable = S_IWUSR | S_IWGRP | S_IWOTH;
  auto modeOf = [&] {
    struct stat st {};
    EXPECT_EQ(stat(mnt.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf() & writable, 0u) << "as init made it";
  ::chmod(mnt.c_str(), 0700);  // as an older version made it
  startService();
  EXPECT_EQ(modeOf() & 0777, 0700u) << "the mounted root's own mode";
  writeFile(mnt + "/inside", "x");
  kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->waitExit(), 0);
  service.reset();
  EXPECT_EQ(modeOf() & writable, 0u);
  EXPECT_TRUE(fs::is_empty(mnt));
}

}  // namespace
}  // namespace cofrix
