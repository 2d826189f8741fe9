// Open files of the mount: contents, authorization per open, size limit,
// and how writers and readers of one file wait for each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fs/fs_fixture.h"

namespace cofrix::fs {
namespace {

using testing::Background;
using testing::errnoOf;
using testing::kMaxFileSize;
using testing::MountedVaultTest;
using testing::readAt;
using testing::writeAt;

// Works on files through a live mount with ordinary system calls, then checks the call's result,
// the prompts recorded, the stored file as decrypted and the saved index. Helpers such as
// decryptStored go round the mount and so add no prompts. The prompter's record grows through a
// test, so tests call clear() before counting. Where calls must block, they run in a Background,
// and the number of users of the file's lock shows when a waiter has arrived.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Files : public MountedVaultTest {};

TEST_F(Files, WrittenContentsAreStoredEncryptedWithTheirMetadata) {
  // Taken before the open, so that the saved mtime must lie between this and the time after
  // close().
  const int64_t start = nowNanos();
  int fd = ::open(at("notes").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello world", 11), 11);
  // An open file shows its unsaved contents.
  struct stat open;
  ASSERT_EQ(::fstat(fd, &open), 0);
  EXPECT_EQ(open.st_size, 11);
  ASSERT_EQ(::close(fd), 0);

  // Nothing waits between close() and this check: the contents and the index must be saved by the
  // time close() returns.
  EXPECT_EQ(decryptStored("notes"), "hello world");
  auto meta = savedMeta("files/notes");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 11u);
  EXPECT_EQ(meta->mode, 0640u);
  EXPECT_GE(meta->mtime, start);
  EXPECT_LE(meta->mtime, nowNanos());

  EXPECT_EQ(readAt(at("notes")), "hello world");
  struct stat st;
  ASSERT_EQ(::stat(at("notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640);
  EXPECT_EQ(st.st_size, 11);
  // st_blocks counts units of 512 bytes, so 11 bytes round up to one.
  EXPECT_EQ(st.st_blocks, 1);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Compared to the nanosecond: the mount must report exactly the time the index holds.
  EXPECT_EQ(st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, meta->mtime);
}

TEST_F(Files, EachOpenAsksOnceNamingItsOperation) {
  struct Step {
    const char* what;
    std::function<int(const std::string&)> run;
    std::vector<std::string> asked;
  };
  // The steps share one file and run in order: the first creates it and the others need it.
  // Truncating by path is asked as "read/write", unlike an open with O_TRUNC, and chmod asks
  // nothing.
  const std::vector<Step> steps{
      {"create", [](const std::string& p) { return writeAt(p, "abc", O_WRONLY | O_CREAT); }, {"create"}},
      {"read only", [](const std::string& p) { return readAt(p) ? 0 : errno; }, {"read"}},
      {"read-write", [](const std::string& p) { return writeAt(p, "", O_RDWR); }, {"read/write"}},
      {"write only", [](const std::string& p) { return writeAt(p, "x", O_WRONLY); }, {"read/write"}},
      {"truncating", [](const std::string& p) { return writeAt(p, "", O_WRONLY | O_TRUNC); }, {"truncate"}},
      {"truncate by path", [](const std::string& p) { return errnoOf(::truncate(p.c_str(), 0)); }, {"read/write"}},
      {"chmod", [](const std::string& p) { return errnoOf(::chmod(p.c_str(), 0600)); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    prompter().clear();
    EXPECT_EQ(step.run(at("f")), 0);
    EXPECT_EQ(prompter().operations(), step.asked);
    for (const auto& request : prompter().requests()) {
      EXPECT_EQ(request.path, "/f");
      EXPECT_EQ(request.pid, static_cast<uint32_t>(::getpid()));
    }
  }
}

TEST_F(Files, PromptNamesTheMountPathAndTheCallingProcess) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(writeAt(at("dir/f"), "x", O_WRONLY | O_CREAT), 0);
  prompter().clear();
  // Built before the fork, because the child may not allocate memory.
  const std::string path = at("dir/f");
  ::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has other threads.
    int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto requests = prompter().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/dir/f");
  EXPECT_EQ(requests[0].operation, "read");
  // The child's pid, not that of the test program that serves the mount.
  EXPECT_EQ(requests[0].pid, static_cast<uint32_t>(child));
}

TEST_F(Files, RefusedAuthorizationFailsTheOpenWithEacces) {
  ASSERT_EQ(writeAt(at("f"), "kept", O_WRONLY | O_CREAT), 0);
  prompter().refuse();
  EXPECT_EQ(errnoOf(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC)), EACCES);
  EXPECT_EQ(errnoOf(::open(at("f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)), EACCES);
  // A refused create must leave nothing behind, which the access() check on "new.age" confirms;
  // the refused O_TRUNC above must leave "kept" in place.
  EXPECT_EQ(errnoOf(::open(at("new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), EACCES);
  EXPECT_EQ(decryptStored("f"), "kept");
  EXPECT_NE(::access(stored("new.age").c_str(), F_OK), 0);
}

TEST_F(Files, TruncationVariants) {
  // Stored without the mount, so the list of prompts at the end starts with the first open below.
  ASSERT_NO_FATAL_FAILURE(storeDirectly("f", "old contents"));

  // Read-only with O_TRUNC reads and changes nothing.
  int fd = ::open(at("f").c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[32];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 12);
  ::close(fd);
  EXPECT_EQ(decryptStored("f"), "old contents");

  // No handle is open here, so the truncation by path has to store its result by itself.
  ASSERT_EQ(::truncate(at("f").c_str(), 3), 0);
  EXPECT_EQ(decryptStored("f"), "old");

  // Closed without a write, a truncating open still stores the empty file.
  ASSERT_EQ(writeAt(at("f"), "", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(decryptStored("f"), "");
  ASSERT_TRUE(savedMeta("files/f"));
  EXPECT_EQ(savedMeta("files/f")->size, 0u);
  // One entry for each of the three calls in order: the read-only open, the truncate by path and
  // the truncating open. Asking for O_TRUNC on a read-only open still counts as "read".
  EXPECT_EQ(prompter().operations(), (std::vector<std::string>{"read", "read/write", "truncate"}));
}

TEST_F(Files, WritesFollowOffsetsAppendAndModeThroughTheHandle) {
  int fd = ::open(at("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Starts at offset 10 of an empty file, so ten zero bytes come before "data" and the file is 14
  // bytes long.
  ASSERT_EQ(::pwrite(fd, "data", 4, 10), 4);
  ASSERT_EQ(::fchmod(fd, 0604), 0);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(decryptStored("f"), std::string(10, '\0') + "data");
  EXPECT_EQ(savedMeta("files/f")->mode, 0604u);

  fd = ::open(at("f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // O_APPEND overrides the offset: the write lands at 14 and not at 0, making 18 bytes.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::write(fd, "tail", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(decryptStored("f"), std::string(10, '\0') + "datatail");

  fd = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 2), 0);
  ASSERT_EQ(::fsync(fd), 0);
  // Checked while the handle is still open, so it is fsync() and not close() that must have stored
  // the two bytes.
  EXPECT_EQ(decryptStored("f"), std::string(2, '\0'));
  ASSERT_EQ(::close(fd), 0);
}

TEST_F(Files, NothingGrowsBeyondTheSizeLimit) {
  int fd = ::open(at("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Offset 1048576 is the first one past the limit; a byte there would make the file 1048577 long.
  EXPECT_EQ(errnoOf(static_cast<int>(::pwrite(fd, "x", 1, kMaxFileSize))), EFBIG);
  EXPECT_EQ(errnoOf(::ftruncate(fd, kMaxFileSize + 1)), EFBIG);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Neither refused call may have grown the file part of the way.
  EXPECT_EQ(st.st_size, 0);
  // The last offset allowed: 1048575 plus one byte gives exactly the limit.
  EXPECT_EQ(::pwrite(fd, "x", 1, kMaxFileSize - 1), 1);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(savedMeta("files/f")->size, static_cast<uint64_t>(kMaxFileSize));
  // The gap before the byte reads as zeros.
  EXPECT_EQ(decryptStored("f"), std::string(kMaxFileSize - 1, '\0') + "x");
  EXPECT_EQ(errnoOf(::truncate(at("f").c_str(), kMaxFileSize + 1)), EFBIG);

  // Written straight into the vault, since the mount would refuse this size. The open itself must
  // fail, before anything is read.
  ASSERT_NO_FATAL_FAILURE(storeDirectly("big", std::string(kMaxFileSize + 1, 'b')));
  EXPECT_EQ(errnoOf(::open(at("big").c_str(), O_RDONLY | O_CLOEXEC)), EFBIG);
}

TEST_F(Files, AWriterWaitsForEveryOtherHandleWhileReadersShare) {
  ASSERT_NO_FATAL_FAILURE(storeDirectly("f", "shared"));
  const std::string path = at("f");
  // Gives the descriptor, or the errno negated, so one int carries both outcomes and a check for
  // >= 0 tells them apart.
  auto openAs = [path](int flags) {
    return [path, flags] {
      int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    };
  };

  int reader1 = openAs(O_RDONLY)();
  ASSERT_GE(reader1, 0);
  Background reader2(*mount_, openAs(O_RDONLY));
  ASSERT_GE(reader2.wait().value_or(-1), 0) << "a second reader must not wait for the first";

  Background writer(*mount_, openAs(O_WRONLY));
  // Holders and waiters of the file's lock: two readers and the writer.
  ASSERT_TRUE(testing::eventually([&] { return storage().pathLockUsers("files/f") == 3; }));
  // The count of 3 shows that the writer has reached the lock, so not being finished means it is
  // blocked there and not merely slow to start.
  EXPECT_FALSE(writer.finished());
  // It asks nothing until it has the lock.
  EXPECT_EQ(prompter().operations(), (std::vector<std::string>{"read", "read"}));

  ::close(reader1);
  // One reader and the writer remain. The count is polled because the kernel sends a handle's
  // release after close() has returned.
  ASSERT_TRUE(testing::eventually([&] { return storage().pathLockUsers("files/f") == 2; }));
  EXPECT_FALSE(writer.finished());
  ::close(*reader2.wait());
  const int writerFd = writer.wait().value_or(-1);
  ASSERT_GE(writerFd, 0);

  Background second(*mount_, openAs(O_RDWR));
  // The open writer and the one waiting behind it: writers exclude each other as well as readers.
  ASSERT_TRUE(testing::eventually([&] { return storage().pathLockUsers("files/f") == 2; }));
  EXPECT_FALSE(second.finished());
  ::close(writerFd);
  const int secondFd = second.wait().value_or(-1);
  ASSERT_GE(secondFd, 0);
  ::close(secondFd);
  EXPECT_EQ(prompter().operations(),
            (std::vector<std::string>{"read", "read", "read/write", "read/write"}));
}

// A handle may stay open for as long as its program likes: a writer behind
// it gets the moment a name change gets, then EBUSY, without being asked;
// the holder keeps what it read. Once the holder is gone, it goes ahead.
struct Held {
  const char* name;
  int holderFlags;
  // A plain function pointer, so the lambdas given for it cannot capture; returns 0 or an errno.
  int (*writer)(const char* path);
};

// The result of close() counts too, as an error in storing the file can surface there.
int openForWriting(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return errno;
  return ::close(fd) == 0 ? 0 : errno;
}

class WriterBehindAnOpenFile : public Files, public ::testing::WithParamInterface<Held> {};

TEST_P(WriterBehindAnOpenFile, IsRefusedUnaskedWhileItStaysOpen) {
  const Held& c = GetParam();
  ASSERT_EQ(writeAt(at("f"), "kept", O_WRONLY | O_CREAT), 0);
  const std::string path = at("f");
  const int holder = ::open(path.c_str(), c.holderFlags | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Drops the prompts of the write and of the holder's open, so the count below belongs to the
  // writer alone.
  prompter().clear();
  {
    Background writer(*mount_, [&] { return c.writer(path.c_str()); });
    // wait() gives no value if its deadline passes, so a writer that stays blocked fails this
    // check as well.
    EXPECT_EQ(writer.wait(), EBUSY);
  }
  EXPECT_EQ(prompter().calls(), 0u);
  // Eight zeroed bytes for four of contents, so the text is terminated for the string comparison.
  char seen[8] = {};
  EXPECT_EQ(::pread(holder, seen, sizeof seen, 0), 4);
  EXPECT_STREQ(seen, "kept");
  ASSERT_EQ(::close(holder), 0);
  // Without this wait the retry could still meet the holder's lock, as its release may arrive
  // after close().
  ASSERT_TRUE(waitForHandlesReleased());
  EXPECT_EQ(decryptStored("f"), "kept");
  EXPECT_EQ(c.writer(path.c_str()), 0);
  // The same call that was refused unasked now succeeds with exactly one prompt.
  EXPECT_EQ(prompter().calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterBehindAnOpenFile,
    ::testing::Values(
        Held{"TruncatingOpenBehindAReader", O_RDONLY,
             [](const char* p) { return openForWriting(p, O_WRONLY | O_TRUNC); }},
        Held{"ReadWriteOpenBehindAReader", O_RDONLY,
             [](const char* p) { return openForWriting(p, O_RDWR); }},
        Held{"TruncateByPathBehindAReader", O_RDONLY,
             [](const char* p) { return errnoOf(::truncate(p, 0)); }},
        Held{"AppendingOpenBehindAWriter", O_RDWR,
             [](const char* p) { return openForWriting(p, O_WRONLY | O_APPEND); }}),
    [](const auto& p) { return std::string(p.param.name); });

// Does nothing, but has to be installed: by default SIGUSR1 would end the whole test program.
void ignoreSignal(int) {}

TEST_F(Files, AnInterruptedOpenEndsItsPrompt) {
  ASSERT_NO_FATAL_FAILURE(storeDirectly("f", "x"));
  struct sigaction quiet {}, previous {};
  // sa_flags stays zero, without SA_RESTART, so the interrupted open returns EINTR instead of
  // being started again.
  quiet.sa_handler = ignoreSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  prompter().hold();
  {
    const std::string path = at("f");
    Background opener(*mount_, testing::openAndClose(path));
    // The signal must find the open waiting on its prompt; sent earlier, it could arrive before
    // the call had blocked.
    ASSERT_TRUE(prompter().waitForCallers(1));
    // Aimed at the opener's thread, since a signal to the process could be taken by another one.
    ASSERT_EQ(::pthread_kill(opener.native(), SIGUSR1), 0);
    EXPECT_EQ(opener.wait(), EINTR);
  }
  // Comes after the block, so the opener has been joined before the old signal action returns.
  prompter().release();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(Files, TruncateByPathIsAuthorizedEvenWhileAWriterIsOpen) {
  ASSERT_EQ(writeAt(at("f"), "kept contents", O_WRONLY | O_CREAT), 0);
  int writer = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  prompter().clear();
  prompter().refuse();
  // The writer's own authorization does not cover this call: it is asked separately, and its
  // refusal leaves the contents alone.
  EXPECT_EQ(errnoOf(::truncate(at("f").c_str(), 0)), EACCES);
  EXPECT_EQ(prompter().operations(), (std::vector<std::string>{"read/write"}));
  ASSERT_EQ(::close(writer), 0);
  ASSERT_TRUE(waitForHandlesReleased());
  EXPECT_EQ(decryptStored("f"), "kept contents");

  // Authorized, it goes through the writer, which stores it.
  prompter().answerWith(identity_);
  writer = ::open(at("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(errnoOf(::truncate(at("f").c_str(), 4)), 0);
  // Read before the writer closes, so the shortened file must be stored by the time truncate()
  // returns.
  EXPECT_EQ(decryptStored("f"), "kept");
  ASSERT_EQ(::close(writer), 0);
  // The refused truncate, the second writer's open and the authorized truncate; the first writer's
  // prompt was cleared.
  EXPECT_EQ(prompter().operations(), (std::vector<std::string>{"read/write", "read/write",
                                                               "read/write"}));
}

TEST_F(Files, AThreadIsNamedByItsProcess) {
  ASSERT_EQ(writeAt(at("f"), "x", O_WRONLY | O_CREAT), 0);
  prompter().clear();
  // The new thread has an id of its own that differs from getpid(), yet the prompt must carry the
  // process's id.
  std::thread([&] { EXPECT_EQ(readAt(at("f")), "x"); }).join();
  auto requests = prompter().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pid, static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace cofrix::fs
