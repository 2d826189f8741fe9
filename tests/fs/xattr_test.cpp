// The two control attributes through which commands talk to the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "access/volume.h"
#include "base/path.h"
#include "fs/fs_fixture.h"

namespace cofrix::fs {
namespace {

using testing::errnoOf;
using testing::MountedVaultTest;
using testing::readAt;
using testing::writeAt;

constexpr char kLinkTarget[] = "com.mivrak.cofrix.link-target";
constexpr char kEditSession[] = "com.mivrak.cofrix.edit-session";
// Has 32 hexadecimal digits, the length the flood test below also prints with %032x. A short word
// such as "xyz" in its place is refused as malformed.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

// The value is passed with its size, not as a C string, so a case can carry a NUL byte in the
// middle. Flags of 0 let setxattr create or replace the attribute alike.
int setAttr(const std::string& path, const char* name, const std::string& value) {
  return errnoOf(::setxattr(path.c_str(), name, value.data(), value.size(), 0));
}

struct AttrCase {
  const char* name;
  const char* on;  // "file" or "dir"
  const char* attribute;
  std::string value;  // "@" stands for the entry's own mount path
  int err;
  // gtest finds this friend when it prints a parameter; without it a failing case would show the
  // raw bytes of the struct instead of its name.
  friend void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }
};

class AttributeRules : public MountedVaultTest, public ::testing::WithParamInterface<AttrCase> {};

// Both entries are made for every case, so the table can aim at either. A refusal has to give the
// exact errno and also leave no link in the metadata saved in the vault.
TEST_P(AttributeRules, Refuse) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(writeAt(at("file"), "x", O_WRONLY | O_CREAT), 0);
  const AttrCase& c = GetParam();
  const std::string path = at(c.on);
  // The table is built before a test has a mount, so it cannot hold the real path. The "@" is
  // exchanged for it here, once the path is known.
  const std::string value = c.value == "@" ? path : c.value;
  EXPECT_EQ(setAttr(path, c.attribute, value), c.err);
  auto saved = vault::readMetadata(vaultDir());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->links.empty());
}

// TargetWithNul gives its length, 4, so that the string keeps '/', 'a', NUL and 'b'; without the
// length it would stop at "/a". TargetTooLong is 1 + 4096 = 4097 bytes. The name "user.other"
// gives ENOTSUP on a file but EINVAL on a directory, so the kind of entry matters even for an
// unknown name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeRules,
    ::testing::Values(
        AttrCase{"EmptyTarget", "file", kLinkTarget, "", EINVAL},
        AttrCase{"TargetWithNul", "file", kLinkTarget, std::string("/a\0b", 4), EINVAL},
        AttrCase{"TargetTooLong", "file", kLinkTarget, "/" + std::string(4096, 'a'), EINVAL},
        // The host path of /file is /file, where no link points here.
        AttrCase{"NoLinkOnTheHost", "file", kLinkTarget, "@", EINVAL},
        AttrCase{"LinkTargetOnDirectory", "dir", kLinkTarget, "@", EINVAL},
        AttrCase{"AnyNameOnDirectory", "dir", "user.other", "v", EINVAL},
        AttrCase{"UnknownAttribute", "file", "user.other", "v", ENOTSUP},
        AttrCase{"MalformedEditToken", "file", kEditSession, "begin:xyz", EINVAL},
        AttrCase{"UnknownEditCommand", "file", kEditSession, std::string("start:") + kToken, EINVAL}),
    [](const auto& p) { return std::string(p.param.name); });

class Attributes : public MountedVaultTest {};

TEST_F(Attributes, NothingCanBeReadListedOrRemoved) {
  ASSERT_EQ(writeAt(at("file"), "x", O_WRONLY | O_CREAT), 0);
  char buf[64];
  EXPECT_EQ(errnoOf(static_cast<int>(::getxattr(at("file").c_str(), kLinkTarget, buf, sizeof buf))),
            ENODATA);
  EXPECT_EQ(::listxattr(at("file").c_str(), buf, sizeof buf), 0);
  // A null buffer of size 0 is how a caller asks for the space it needs, so this form has to
  // answer 0 as well.
  EXPECT_EQ(::listxattr(at("file").c_str(), nullptr, 0), 0);
  EXPECT_EQ(errnoOf(::removexattr(at("file").c_str(), kLinkTarget)), ENODATA);
}

TEST_F(Attributes, LinkTargetIsRecordedOnlyForALinkToThisFile) {
  // The file's host path is a real directory of this test.
  const std::string host = dir_ / "host";
  ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
  // mkdir makes one level at a time, so each prefix that ends at a slash or at the end of the path
  // is created in turn. A host of "/tmp/t/host" gives "/tmp", "/tmp/t" and "/tmp/t/host" below the
  // mount. Starting at 1 skips the leading slash, which would name the mount point itself.
  for (size_t i = 1; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '/') {
      const std::string dir = mountPoint() + host.substr(0, i);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    }
  }
  const std::string mountPath = mountPoint() + host + "/file";
  ASSERT_EQ(writeAt(mountPath, "protected", O_WRONLY | O_CREAT), 0);
  const std::string link = host + "/file";

  // The link exists but leads elsewhere, so even the file's correct mount path has to be refused.
  ASSERT_EQ(::symlink("/elsewhere", link.c_str()), 0);
  EXPECT_EQ(setAttr(mountPath, kLinkTarget, mountPath), EINVAL);
  // A link the user never protected is not taken over by naming its target.
  EXPECT_EQ(setAttr(mountPath, kLinkTarget, "/elsewhere"), EINVAL);
  for (const auto& r : storage().linkRecords()) EXPECT_EQ(r.linkTarget, "");
  // symlink fails on a name that is taken, so the foreign link must go before the right one can be
  // made.
  ASSERT_EQ(::unlink(link.c_str()), 0);

  // setxattr follows symbolic links, so the call on this link below arrives at the file in the
  // mount.
  ASSERT_EQ(::symlink(mountPath.c_str(), link.c_str()), 0);
  // Set through the link itself, as the import does; the value is cleaned.
  EXPECT_EQ(setAttr(link, kLinkTarget, mountPoint() + "/." + host + "//file"), 0);
  auto records = storage().linkRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].relative, "files" + host + "/file");
  EXPECT_TRUE(records[0].isProtected);
  // The value sent contained "/." and a double slash: "/m/./h//file" is stored as "/m/h/file".
  EXPECT_EQ(records[0].linkTarget, mountPath);
  // With the directory it stands in, to tell it moved from deleted later.
  struct stat dir;
  ASSERT_EQ(::stat(host.c_str(), &dir), 0);
  ASSERT_TRUE(records[0].state);
  EXPECT_EQ(records[0].state->ino, static_cast<uint64_t>(dir.st_ino));
  EXPECT_EQ(records[0].state->missingSince, 0);
  // The record must have reached the saved metadata too, under the same key as in the running
  // storage.
  auto saved = vault::readMetadata(vaultDir());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->links.at("files" + host + "/file"), mountPath);
}

TEST_F(Attributes, EditSessionIsAuthorizedOnceForItsOwner) {
  ASSERT_EQ(writeAt(at("file"), "x", O_WRONLY | O_CREAT), 0);
  // Drops whatever creating the file asked, so the count below starts with the session.
  prompter().clear();

  ASSERT_EQ(setAttr(at("file"), kEditSession, std::string("begin:") + kToken), 0);
  auto requests = prompter().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "edit");
  EXPECT_EQ(requests[0].path, "/file");
  EXPECT_EQ(requests[0].pid, static_cast<uint32_t>(::getpid()));

  // Inside the session, opens of the file ask nothing.
  EXPECT_EQ(readAt(at("file")), "x");
  EXPECT_EQ(writeAt(at("file"), "y"), 0);
  // Still the single request made by "begin"; neither the read nor the write added one.
  EXPECT_EQ(prompter().requests().size(), 1u);

  ASSERT_EQ(setAttr(at("file"), kEditSession, std::string("end:") + kToken), 0);
  EXPECT_EQ(readAt(at("file")), "y");
  // The read after "end" asks again, which shows that the permission ended with the session.
  EXPECT_EQ(prompter().operations(), (std::vector<std::string>{"edit", "read"}));

  prompter().refuse();
  EXPECT_EQ(setAttr(at("file"), kEditSession, std::string("begin:") + kToken), EACCES);
}

TEST_F(Attributes, ASessionBegunOnAThreadBelongsToTheProcess) {
  ASSERT_EQ(writeAt(at("file"), "x", O_WRONLY | O_CREAT), 0);
  // The thread has an ID of its own, different from the process ID. Joining it makes sure it has
  // ended before the session is used.
  std::thread([&] {
    EXPECT_EQ(setAttr(at("file"), kEditSession, std::string("begin:") + kToken), 0);
  }).join();
  prompter().clear();
  // The thread is gone; its process still owns the session.
  EXPECT_EQ(readAt(at("file")), "x");
  EXPECT_EQ(prompter().calls(), 0u);
  EXPECT_EQ(setAttr(at("file"), kEditSession, std::string("end:") + kToken), 0);
}

TEST_F(Attributes, AFloodOfSessionsIsRefusedAndStartsNoThreads) {
  ASSERT_EQ(writeAt(at("file"), "x", O_WRONLY | O_CREAT), 0);
  // Linux lists each thread of a process as one entry in /proc/self/task, so the distance between
  // the iterators is the number of threads.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  int accepted = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    // Room for 32 digits and the closing NUL. The counter makes each token distinct: i = 9 gives
    // 31 zeros and an "a".
    char token[33];
    std::snprintf(token, sizeof token, "%032x", i + 1);
    int err = setAttr(at("file"), kEditSession, std::string("begin:") + token);
    if (err == 0) ++accepted;
    else if (err == EUSERS) ++refused;
    else ADD_FAILURE() << "begin " << i << ": " << std::strerror(err);
  }
  EXPECT_EQ(accepted, static_cast<int>(access::kMaxEditSessionsPerFile));
  // A begin that failed with another errno is in neither count, so the sum would also miss 200
  // here.
  EXPECT_EQ(refused, 200 - accepted);
  // One monitor for all of them, and the pool's few threads.
  EXPECT_LT(threads() - before, 16);
}

}  // namespace
}  // namespace cofrix::fs
