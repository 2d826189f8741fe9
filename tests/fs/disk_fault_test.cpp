// With the vault's disk full or read-only, every change made through the
// mount either fails and leaves everything as it was, or succeeds and is
// kept: seen through the mount at once, and again once the fault is gone
// and the vault is served anew, in the saved index and in the stored file
// as the age tool decrypts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fs_fixture.h"
#include "support/small_disk.h"

namespace cofrix::fs {
namespace {

namespace stdfs = std::filesystem;
using cofrix::testing::SmallDisk;
using cofrix::testing::TempDir;
using testing::errnoOf;
using testing::Mount;
using testing::readAt;
using testing::writeAt;

// Runs each fault against each change on a fresh small disk: runCase writes one file through a
// mount, applies the fault while the mount is serving, then makes the change. The errno that comes
// back picks the expected Tree, the change's own result on 0 and the starting state otherwise.
// That one Tree is compared three times: through the faulty mount, through a second mount, and
// against the index and the decrypted files. The disk and vault are new for each case, while the
// identity, key file and mount point are shared.
constexpr int64_t kThen = 1'600'000'000;
constexpr int64_t kLater = 1'650'000'000;
// Marks an mtime that the test cannot predict; comparable() copies it over the real time before
// trees are compared.
constexpr int64_t kAnyTime = -1;
const std::string kOld(100, 'o');

struct Shown {
  std::string contents;
  uint32_t mode = 0;
  int64_t mtime = kAnyTime;  // seconds
  friend bool operator==(const Shown&, const Shown&) = default;
};
// GoogleTest calls this when a comparison fails. It gives the length instead of the contents, and
// returns the stream to decimal after the mode, as in "100 bytes, mode 0640, mtime 1600000000".
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.contents.size() << " bytes, mode 0" << std::oct << s.mode << std::dec << ", mtime "
      << (s.mtime == kAnyTime ? std::string("any") : std::to_string(s.mtime));
}
using Tree = std::map<std::string, Shown>;  // name in the mount's root -> file

const Tree kBefore = {{"a", {kOld, 0640, kThen}}};

struct Change {
  const char* name;
  std::function<int(const std::string& mnt)> make;  // errno, 0 when made
  Tree after;
};

// Sets access and modification time alike, with zero nanoseconds, so a comparison in whole seconds
// loses nothing.
int setTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return errnoOf(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Each `after` is the whole root listing and not a difference, so a leftover or missing name fails
// too; unlink expects an empty tree. Rename and chmod must keep kThen, while changes to the
// contents take a time from the clock.
const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"overwrite",
       [](const std::string& m) {
         return writeAt(m + "/a", std::string(200, 'n'), O_WRONLY | O_TRUNC);
       },
       {{"a", {std::string(200, 'n'), 0640, kAnyTime}}}},
      {"create",
       [](const std::string& m) {
         return writeAt(m + "/new", "", O_WRONLY | O_CREAT | O_EXCL, 0600);
       },
       {{"a", {kOld, 0640, kThen}}, {"new", {"", 0600, kAnyTime}}}},
      {"rename",
       [](const std::string& m) {
         return errnoOf(::rename((m + "/a").c_str(), (m + "/b").c_str()));
       },
       {{"b", {kOld, 0640, kThen}}}},
      {"unlink", [](const std::string& m) { return errnoOf(::unlink((m + "/a").c_str())); }, {}},
      {"chmod",
       [](const std::string& m) { return errnoOf(::chmod((m + "/a").c_str(), 0755)); },
       {{"a", {kOld, 0755, kThen}}}},
      {"utime",
       [](const std::string& m) { return setTime(m + "/a", kLater); },
       {{"a", {kOld, 0640, kLater}}}},
      {"truncate",
       [](const std::string& m) { return errnoOf(::truncate((m + "/a").c_str(), 50)); },
       {{"a", {kOld.substr(0, 50), 0640, kAnyTime}}}},
  };
  return all;
}

struct Fault {
  const char* name;
  // Handed to SmallDisk::fill() before the change; unused when readOnly is set.
  size_t freePages;
  bool readOnly;
};
constexpr Fault kFaults[] = {{"full", 0, false},
                             {"1 page free", 1, false},
                             {"2 pages free", 2, false},
                             {"4 pages free", 4, false},
                             {"read-only", 0, true}};

// Times the test cannot know (a write's) are left out of the comparison.
Tree comparable(Tree tree, const Tree& wanted) {
  // Only names whose wanted mtime is kAnyTime are altered. An unexpected name stays in the tree
  // and makes the comparison fail.
  for (auto& [name, file] : tree) {
    if (auto it = wanted.find(name); it != wanted.end() && it->second.mtime == kAnyTime)
      file.mtime = kAnyTime;
  }
  return tree;
}

Tree throughMount(const std::string& mnt, const Tree& wanted) {
  Tree tree;
  for (const auto& entry : stdfs::directory_iterator(mnt)) {
    const std::string path = entry.path().string();
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so S_IFREG | 0640 is kept as 0640. A file that cannot be
    // read gets a text that matches no expected contents.
    tree[entry.path().filename()] = {readAt(path).value_or("<unreadable>"), st.st_mode & 07777,
                                     st.st_mtim.tv_sec};
  }
  return comparable(std::move(tree), wanted);
}

class DiskFaultTest : public ::testing::Test {
 protected:
  DiskFaultTest()
      : identity_(testing::newIdentity()),
        prompter_(std::make_shared<testing::FakeIdentitySource>(identity_)) {}

  void SetUp() override {
    const SecretBytes key = identity_.toString();
    cofrix::testing::writeFile(dir_ / "key.txt", std::string(key.begin(), key.end()) + "\n");
    ASSERT_EQ(::mkdir((dir_ / "mnt").c_str(), 0700), 0);
  }

  // What the vault holds for `wanted`'s names: the saved index's entries and
  // each stored file as the age tool decrypts it.
  Tree saved(const std::string& vault, const Tree& wanted) {
    // The index decides which files are decrypted. An entry whose stored file does not decrypt
    // shows as "<age failed>" and so differs from the wanted tree.
    Tree tree;
    auto index = vault::readMetadata(vault);
    EXPECT_TRUE(index) << index.error().message();
    // ASSERT macros need a void function, so the failure is recorded by EXPECT and the empty tree
    // returned.
    if (!index) return tree;
    for (const auto& [key, meta] : index->files) {
      // Turns a key such as "files/a" into "a", the name that the expected trees use.
      const std::string name = key.substr(std::string("files/").size());
      const std::string plain = dir_ / "plain";
      auto decrypted = cofrix::testing::run({"/usr/bin/age", "-d", "-i", dir_ / "key.txt",
                                             vault::filesDir(vault) + "/" + name + ".age"},
                                            "", plain);
      std::string contents =
          decrypted.exitCode == 0 ? cofrix::testing::readFile(plain) : "<age failed>";
      EXPECT_EQ(meta.size, contents.size()) << name;
      // The index keeps nanoseconds; the trees compare seconds.
      tree[name] = {contents, meta.mode, meta.mtime / 1'000'000'000};
    }
    return comparable(std::move(tree), wanted);
  }

  void runCase(const Fault& fault, const Change& change) {
    SCOPED_TRACE(std::string(change.name) + " on a disk " + fault.name);
    TempDir area;
    // 512 << 10 is 524288 bytes. `disk` is declared after `area`, so it is destroyed before the
    // directory it is mounted in.
    auto disk = SmallDisk::mount(area / "disk", 512 << 10);
    if (!disk) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
    const std::string vault = disk->dir() + "/vault";
    const std::string mnt = dir_ / "mnt";
    ASSERT_NO_FATAL_FAILURE(testing::writeIdentityVault(vault, identity_));
    // Becomes 0 or 1 once the change has been tried; each earlier failure returns, so the later
    // uses never see -1.
    int made = -1;
    {
      Mount m(vault, mnt, prompter_);
      ASSERT_TRUE(m.ok());
      ASSERT_EQ(writeAt(mnt + "/a", kOld, O_WRONLY | O_CREAT, 0640), 0);
      ASSERT_EQ(setTime(mnt + "/a", kThen), 0);
      // Checks the starting state before the fault, so a later difference comes from the fault or
      // the change.
      ASSERT_EQ(throughMount(mnt, kBefore), kBefore);
      ASSERT_TRUE(fault.readOnly ? disk->setReadOnly(true) : disk->fill(fault.freePages));

      const int err = change.make(mnt);
      // Any other errno, EIO for instance, is a failure even if nothing changed.
      EXPECT_TRUE(err == 0 || err == ENOSPC || err == EROFS) << strerror(err);
      made = err == 0;
      const Tree& wanted = made ? change.after : kBefore;
      EXPECT_EQ(throughMount(mnt, wanted), wanted) << (made ? "made" : strerror(err));
    }
    // The first mount has already ended here, so its server cannot use the regained space to
    // finish a save late.
    ASSERT_TRUE(disk->setReadOnly(false));
    disk->empty();
    const Tree& wanted = made ? change.after : kBefore;
    {
      Mount m(vault, mnt, prompter_);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(throughMount(mnt, wanted), wanted) << "served anew";
    }
    EXPECT_EQ(saved(vault, wanted), wanted) << "in the vault";
  }

  TempDir dir_;
  age::X25519Identity identity_;
  std::shared_ptr<testing::FakeIdentitySource> prompter_;
};

TEST_F(DiskFaultTest, AnErrorMeansNothingChangedAndSuccessThatItWasKept) {
  for (const Fault& fault : kFaults) {
    for (const Change& change : changes()) {
      runCase(fault, change);
      // GTEST_SKIP in runCase returns only from runCase, so the loops have to stop here. A failed
      // ASSERT there likewise ends just one case, and the next still runs.
      if (IsSkipped()) return;
    }
  }
}

}  // namespace
}  // namespace cofrix::fs
