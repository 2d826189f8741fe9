/*
 * Runs synchronization passes against a real vault and a temporary host directory, then checks
 * what stands at the host path, what is stored and what the link record says. Tests build a
 * starting state with protect and place, run a pass, and read the outcome back with standing,
 * recorded and stored. Some use synchronizeLinksOnce for a single pass, others keep a
 * LinkSynchronizer, which remembers between passes what it has read, and one runs the loop in a
 * thread. Where the end of a retention period matters, it is zero or measured on a clock the test
 * moves by hand, so nothing waits it out.
 */
#include "links/synchronizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/unix_time.h"
#include "links/reprotect.h"
#include "support/e2e_home.h"
#include "support/pty.h"
#include "vault/test_vault.h"

namespace cofrix::links {
namespace {

namespace fs = std::filesystem;
using vault::testing::bytesOf;

// With zero retention, the pass that finds a link missing also deletes its file, so a test sees
// the deletion without moving a clock.
const LinkSyncOptions kAtOnce{.retention = Duration::zero()};

// What stands at a protected file's host path.
enum class Host { kNothing, kRegular, kDirectory, kLinkToExpected, kLinkToOld, kLinkElsewhere };

class SynchronizerTest : public ::testing::Test {
 protected:
  // The host path of a protected file and its storage entry.
  std::string hostPath(const std::string& name) const { return hostDir / name; }
  // Host paths are absolute, so plain concatenation is enough: for /tmp/h/f the entry is
  // files/tmp/h/f and the expected link target is the mount path followed by /tmp/h/f.
  std::string entry(const std::string& name) const { return "files" + hostPath(name); }
  std::string expected(const std::string& name) const { return mnt + hostPath(name); }
  std::string old(const std::string& name) const { return oldMnt + hostPath(name); }

  // Recorded as registration records it: with the directory the link is in.
  void protect(const std::string& name, const std::string& recorded) {
    ASSERT_TRUE(storage->persistFile(entry(name), bytesOf("secret"), {0, 0600, 0}));
    // An empty target leaves the file stored but without a link record, which is the never-linked
    // case.
    if (!recorded.empty()) {
      struct stat dir;
      ASSERT_EQ(::stat(hostDir.path().c_str(), &dir), 0);
      // The directory is identified by device and inode, not by name, so a pass can tell a link
      // deleted from this directory from one whose directory was moved or replaced. The closing 0
      // means the link is not missing.
      const vault::LinkState seen{static_cast<uint64_t>(dir.st_dev), static_cast<uint64_t>(dir.st_ino), 0};
      ASSERT_TRUE(storage->setLinkTarget(entry(name), recorded, seen));
    }
  }
  std::optional<vault::LinkState> linkState(const std::string& name) const {
    for (const auto& r : storage->linkRecords())
      if (r.relative == entry(name)) return r.state;
    return std::nullopt;
  }

  // Replaces what stands at the host path in one step, as a running
  // synchronizer must never see the path empty in between.
  void place(const std::string& name, Host host) {
    // The new thing is built under a neighbouring name because a rename replaces atomically only
    // within one file system. A directory cannot be renamed over a file or a link, so kDirectory
    // needs a path where neither stands.
    const std::string p = hostPath(name), next = p + ".next";
    switch (host) {
      case Host::kNothing: {
        // Removing what is not there is fine, so a row may ask for nothing at a path that was
        // never filled.
        std::error_code ignored;
        fs::remove(p, ignored);
        return;
      }
      case Host::kRegular: testing::writeFile(next, "someone else's"); break;
      case Host::kDirectory: fs::create_directory(next); break;
      case Host::kLinkToExpected: fs::create_symlink(expected(name), next); break;
      case Host::kLinkToOld: fs::create_symlink(old(name), next); break;
      case Host::kLinkElsewhere: fs::create_symlink("/elsewhere", next); break;
    }
    fs::rename(next, p);
  }

  Host standing(const std::string& name) const {
    const std::string p = hostPath(name);
    // The links here point below a mount directory that is not created, so they dangle. A check
    // that followed them would report nothing at the path; symlink_status looks at the link
    // itself.
    if (!fs::exists(fs::symlink_status(p))) return Host::kNothing;
    if (fs::is_directory(fs::symlink_status(p))) return Host::kDirectory;
    if (!fs::is_symlink(fs::symlink_status(p))) return Host::kRegular;
    // Targets are compared as text, so a link that reaches the same file by another spelling
    // counts as kLinkElsewhere.
    std::string target = fs::read_symlink(p);
    if (target == expected(name)) return Host::kLinkToExpected;
    if (target == old(name)) return Host::kLinkToOld;
    return Host::kLinkElsewhere;
  }

  // Gives "" when there is no record, so tests that must know whether a record exists ask
  // linkState, which gives nullopt then.
  std::string recorded(const std::string& name) const {
    for (const auto& r : storage->linkRecords())
      if (r.relative == entry(name)) return r.linkTarget;
    return "";
  }
  bool stored(const std::string& name) const {
    return storage->entryType(entry(name), false).has_value();
  }

  vault::testing::TestVault vault;
  // Loaded from the vault, so it must be declared after it; it is then also destroyed first.
  std::unique_ptr<vault::Storage> storage = vault.load();
  testing::TempDir hostDir;
  std::string mnt = hostDir / "mnt", oldMnt = hostDir / "old-mnt";
};

// The rows share one directory and one pass, so the table also shows that a problem with one file
// does not stop the work on the others.
TEST_F(SynchronizerTest, EveryRowOfTheDecisionTable) {
  // Targets depend on the row's name and the temporary directory, so the table holds these symbols
  // and the target lambda below turns them into paths.
  enum Recorded { kNone, kExpected, kOld };
  struct Row {
    const char* name;
    bool isProtected;
    Recorded recordedBefore;
    Host hostBefore;
    bool storedAfter;
    Recorded recordedAfter;
    Host hostAfter;
    const char* message;  // "" when none
  } rows[] = {
      {"deleted-link", true, kExpected, Host::kNothing, false, kNone, Host::kNothing, ""},
      {"saved-over", true, kExpected, Host::kRegular, true, kExpected, Host::kRegular,
       "a regular file replaced the protected link: its contents are plaintext; encrypted data of "
       "the earlier version was preserved; run \"cofrix encrypt HOST\" to protect it again"},
      {"replaced", true, kExpected, Host::kDirectory, true, kExpected, Host::kDirectory,
       "pathname was replaced instead of deleted; encrypted data was preserved"},
      {"in-step", true, kExpected, Host::kLinkToExpected, true, kExpected, Host::kLinkToExpected, ""},
      {"record-behind", true, kOld, Host::kLinkToExpected, true, kExpected, Host::kLinkToExpected, ""},
      {"mount-moved", true, kOld, Host::kLinkToOld, true, kExpected, Host::kLinkToExpected, ""},
      {"retargeted", true, kExpected, Host::kLinkElsewhere, true, kExpected, Host::kLinkElsewhere,
       "symbolic link target changed outside cofrix; encrypted data was preserved"},
      {"never-linked", true, kNone, Host::kNothing, true, kNone, Host::kNothing, ""},
      {"dangling", false, kExpected, Host::kLinkToExpected, false, kNone, Host::kNothing, ""},
      {"both-gone", false, kExpected, Host::kNothing, false, kNone, Host::kNothing, ""},
      {"taken-over", false, kExpected, Host::kRegular, false, kNone, Host::kRegular,
       "protected file was removed but its pathname now belongs to another entry"},
      {"taken-by-link", false, kExpected, Host::kLinkElsewhere, false, kNone, Host::kLinkElsewhere,
       "protected file was removed but its pathname now belongs to another entry"},
  };
  auto target = [&](const std::string& name, Recorded r) {
    // kNone becomes an empty string, which protect takes as "write no record" and recorded returns
    // when there is none, so one mapping serves both before and after.
    return r == kExpected ? expected(name) : r == kOld ? old(name) : std::string();
  };
  for (const Row& row : rows) {
    protect(row.name, target(row.name, row.recordedBefore));
    // The file is stored and recorded first and then removed, which leaves a record that has
    // outlived its file.
    if (!row.isProtected) {
      ASSERT_TRUE(storage->removeProtectedFile(entry(row.name)));
    }
    place(row.name, row.hostBefore);
  }

  // With no retention, as the table is about what happens, not when.
  LinkProblems problems = synchronizeLinksOnce(*storage, mnt, kAtOnce);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stored(row.name), row.storedAfter);
    EXPECT_EQ(recorded(row.name), target(row.name, row.recordedAfter));
    EXPECT_EQ(standing(row.name), row.hostAfter);
    auto problem = problems.find(hostPath(row.name));
    std::string message = row.message;
    // The table cannot know the temporary path, so HOST stands in its text and is filled in here
    // before the whole message is compared.
    if (auto at = message.find("HOST"); at != std::string::npos) message.replace(at, 4, hostPath(row.name));
    EXPECT_EQ(problem == problems.end() ? "" : problem->second.message(), message);
  }
  // Five rows carry a message. The count also catches a problem reported under a path that no row
  // names.
  EXPECT_EQ(problems.size(), 5u);
  // The encrypted file's index entries go with it.
  for (const auto& r : storage->linkRecords()) EXPECT_NE(r.relative, entry("deleted-link"));
}

// Only an open of the file itself defers its deletion.
TEST_F(SynchronizerTest, AnOpenFileDefersItsDeletionToALaterPass) {
  // No link is placed for f, so it is due for deletion at once. The link of g is in place, so g
  // must survive both passes.
  protect("f", expected("f"));
  protect("g", expected("g"));
  place("g", Host::kLinkToExpected);
  {
    // The lock lives in this inner block, so leaving the block releases f before the second pass.
    auto open = storage->tryAcquireOpenLock(entry("f"), false);
    ASSERT_TRUE(open);
    LinkProblems problems = synchronizeLinksOnce(*storage, mnt, kAtOnce);
    ASSERT_EQ(problems.count(hostPath("f")), 1u);
    EXPECT_EQ(problems.at(hostPath("f")).message(), "remove encrypted file: resource busy");
    EXPECT_TRUE(stored("f"));
    // The record has to outlast the failed deletion, or no later pass would know that the file is
    // still to be removed.
    EXPECT_EQ(recorded("f"), expected("f"));
  }
  // Held during the second pass, to show that an open of g does not hold back the deletion of f.
  auto other = storage->tryAcquireOpenLock(entry("g"), false);
  ASSERT_TRUE(other);
  EXPECT_TRUE(synchronizeLinksOnce(*storage, mnt, kAtOnce).empty());
  EXPECT_FALSE(stored("f"));
  EXPECT_EQ(recorded("f"), "");
  EXPECT_TRUE(stored("g"));
}

TEST_F(SynchronizerTest, AProblemIsLoggedOnceUntilItChangesOrClears) {
  protect("kept", expected("kept"));
  place("kept", Host::kRegular);
  std::ostringstream out;
  Logger log(out);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Declared after the log, its stream and the context, so the thread is joined before they are
  // destroyed. One pass a millisecond gives repeated logging many chances to show.
  std::jthread runner([&, c = ctx] {
    runLinkSynchronizer(c, *storage, mnt, &log, kAtOnce, {}, std::chrono::milliseconds(1));
  });
  auto lines = [&](const std::string& text) {
    std::string all = out.str();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  // Passes are seen through files whose deletion one of them carries out;
  // a pass logs after its work, so two deletions in turn mean the pass of
  // the first has logged.
  auto passesGoBy = [&](const std::string& name) {
    // A witness is recorded but gets no link, so with kAtOnce a pass that sees the record deletes
    // its file. Until the record is written the file counts as never linked and is left alone.
    for (const std::string& witness : {name, name + "-next"}) {
      protect(witness, expected(witness));
      if (!testing::eventuallyPolled([&] { return !stored(witness); })) return false;
    }
    return true;
  };
  const std::string replaced = "synchronize protected link " + hostPath("kept") +
                               ": a regular file replaced the protected link";
  const std::string retargeted = "synchronize protected link " + hostPath("kept") +
                                 ": symbolic link target changed outside cofrix";
  ASSERT_TRUE(passesGoBy("witness1"));
  // At least two passes have met the same problem by now, yet it stands in the log once.
  EXPECT_EQ(lines(replaced), 1u);

  // The path still has a problem, but a different one, and that is what earns it a new line.
  place("kept", Host::kLinkElsewhere);
  ASSERT_TRUE(passesGoBy("witness2"));
  EXPECT_EQ(lines(retargeted), 1u);

  // With the expected link back the problem clears. When the same retargeting then returns it
  // counts as new, which takes its lines from 1 to 2 while those of the replaced file stay at 1.
  place("kept", Host::kLinkToExpected);
  ASSERT_TRUE(passesGoBy("witness3"));
  place("kept", Host::kLinkElsewhere);
  ASSERT_TRUE(passesGoBy("witness4"));
  EXPECT_EQ(lines(retargeted), 2u);
  EXPECT_EQ(lines(replaced), 1u);
  // The loop ends through its context, not through the thread's own stop token, so without this
  // call the join at the end of the scope would not return.
  cancel();
}

TEST_F(SynchronizerTest, LinksAreReadAgainOnlyWhenTheirDirectoryOrRecordChanged) {
  for (const char* name : {"a", "b", "c"}) {
    protect(name, expected(name));
    place(name, Host::kLinkToExpected);
  }
  protect("replaced", expected("replaced"));
  place("replaced", Host::kRegular);
  // No racy window: every directory time counts at once.
  LinkSynchronizer synchronizer(*storage, mnt, kAtOnce, std::chrono::nanoseconds(0));
  EXPECT_EQ(synchronizer.pass().size(), 1u);
  // The count is that of the latest pass, not a running total: the three links and the replaced
  // file.
  EXPECT_EQ(synchronizer.inspected(), 4u);
  // Nothing changed: nothing is read, and the lasting problem still shows.
  LinkProblems again = synchronizer.pass();
  EXPECT_EQ(synchronizer.inspected(), 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.begin()->first, hostPath("replaced"));

  // A record changed behind the pass: only it is read.
  ASSERT_TRUE(storage->setLinkTarget(entry("b"), old("b")));
  // The link of b already points to the expected target, so the pass corrects the record and
  // leaves the link alone. The one problem is still that of the replaced file.
  EXPECT_EQ(synchronizer.pass().size(), 1u);
  EXPECT_EQ(synchronizer.inspected(), 1u);
  EXPECT_EQ(recorded("b"), expected("b"));

  // A deleted link changes its directory: all of it is read, and acted on.
  // (File systems stamp times from a coarse clock: let it move on first.)
  struct stat dir;
  ASSERT_EQ(::stat(hostDir.path().c_str(), &dir), 0);
  ASSERT_TRUE(testing::eventuallyPolled([&] {
    timespec coarse;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    // The clock must be strictly past the directory's time. If both were equal, the removal below
    // could stamp the same time again, and with no racy window the pass would take the directory
    // for unchanged.
    return toNanos(coarse) > toNanos(dir.st_ctim);
  }));
  place("a", Host::kNothing);
  synchronizer.pass();
  // One changed directory time says nothing about which link changed, so a, b, c and the replaced
  // file are read, not just a.
  EXPECT_EQ(synchronizer.inspected(), 4u);
  EXPECT_FALSE(stored("a"));
}

TEST_F(SynchronizerTest, ARecentlyChangedDirectoryIsAlwaysRead) {
  protect("f", expected("f"));
  place("f", Host::kLinkToExpected);
  // The directory changed moments ago, well inside the one-hour window, so an unchanged time is no
  // proof that its contents are unchanged. The second pass therefore reads the link again: 1,
  // where a zero window would give 0.
  LinkSynchronizer synchronizer(*storage, mnt, {}, std::chrono::hours(1));
  synchronizer.pass();
  synchronizer.pass();
  EXPECT_EQ(synchronizer.inspected(), 1u);
}

TEST_F(SynchronizerTest, ALinkMissingFromAnotherDirectoryDeletesNothing) {
  const fs::path home = hostDir / "home", moved = hostDir / "moved";
  fs::create_directory(home);
  const std::string link = home / "f", e = "files" + link;
  ASSERT_TRUE(storage->persistFile(e, bytesOf("secret"), {0, 0600, 0}));
  // Unlike protect, this records no directory for the link; the first pass has to learn it.
  ASSERT_TRUE(storage->setLinkTarget(e, mnt + link));
  fs::create_symlink(mnt + link, link);
  LinkSynchronizer synchronizer(*storage, mnt, kAtOnce, std::chrono::nanoseconds(0));
  // The link stands in its place, so this pass notes the directory it is in. The later checks
  // depend on that: without it the link would count as never seen.
  EXPECT_TRUE(synchronizer.pass().empty());

  // Runs a new pass at each call, so a check below judges the state of the moment. It looks at
  // this link alone and ignores problems of other files.
  auto problemNow = [&] {
    LinkProblems problems = synchronizer.pass();
    return problems.contains(link) ? problems.at(link).message() : "";
  };
  // The link moves along with its directory, so from its old path it looks just like a deleted
  // one. Even with zero retention that must not delete the data.
  fs::rename(home, moved);
  EXPECT_NE(problemNow().find("the directory of the protected link is gone; encrypted data was preserved"),
            std::string::npos);
  fs::create_directory(home);  // a new one, empty, at the old place
  EXPECT_NE(problemNow().find("the protected link is missing from a directory that is not the one it "
                              "was seen in"),
            std::string::npos);
  EXPECT_TRUE(storage->entryType(e, false).has_value());
  fs::remove(home);
  // A rename keeps the inode, so the directory the link was seen in is back, link included, and
  // the problem clears by itself.
  fs::rename(moved, home);
  EXPECT_EQ(problemNow(), "");

  // A link never seen in its place (recorded before its directory was, or
  // in a directory that is not mounted yet) keeps its data.
  const fs::path via = hostDir / "via";
  // The directory of g can be reached through this link and g is missing from it, but no pass has
  // seen g there, so its absence proves nothing.
  fs::create_directory_symlink(home, via);
  const std::string throughLink = via / "g", g = "files" + throughLink;
  ASSERT_TRUE(storage->persistFile(g, bytesOf("secret"), {0, 0600, 0}));
  ASSERT_TRUE(storage->setLinkTarget(g, mnt + throughLink));
  LinkProblems fresh = synchronizeLinksOnce(*storage, mnt, kAtOnce);
  ASSERT_TRUE(fresh.contains(throughLink));
  EXPECT_NE(fresh.at(throughLink).message().find("was never seen in its directory"), std::string::npos);
  EXPECT_TRUE(storage->entryType(g, false).has_value());

  // Now the link is gone from the very directory it was seen in. That does count as a deletion,
  // and kAtOnce carries it out in this pass.
  fs::remove(link);
  EXPECT_EQ(problemNow(), "");
  EXPECT_FALSE(storage->entryType(e, false).has_value());
}

// With reprotect set, a pass stores the regular file as the new version and puts the link back.
// The two files here give it a reason to refuse: one is open, the other has a foreign owner.
TEST_F(SynchronizerTest, ReprotectionLeavesWhatItCannotStoreSafely) {
  protect("open", expected("open"));
  place("open", Host::kRegular);
  protect("foreign", expected("foreign"));
  place("foreign", Host::kRegular);
  ASSERT_EQ(::chown(hostPath("foreign").c_str(), 65534, 65534), 0);
  // Locks the stored entry, not the regular file at the host path.
  auto held = storage->tryAcquireOpenLock(entry("open"), false);
  ASSERT_TRUE(held);

  LinkProblems problems = synchronizeLinksOnce(*storage, mnt, {.reprotect = true});
  const std::pair<const char*, const char*> cases[] = {
      {"open", "protecting it again failed: the protected file is open"},
      {"foreign", "protecting it again failed: HOST belongs to another user"}};
  for (const auto& [name, failure] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(standing(name), Host::kRegular);
    // The regular file may be the sole copy of the newer contents, so a refused attempt must leave
    // it untouched.
    EXPECT_EQ(testing::readFile(hostPath(name)), "someone else's");
    std::string expectedFailure = failure;
    if (auto at = expectedFailure.find("HOST"); at != std::string::npos)
      expectedFailure.replace(at, 4, hostPath(name));
    ASSERT_TRUE(problems.contains(hostPath(name)));
    EXPECT_NE(problems.at(hostPath(name)).message().find(expectedFailure), std::string::npos)
        << problems.at(hostPath(name)).message();
    // The reason for the failure is added to the message, but callers can still recognize the
    // problem by its kind.
    EXPECT_TRUE(problems.at(hostPath(name)).is(ErrPlaintextAtLink));
  }

  // Once nobody has the entry open, the next pass protects it. The foreign file keeps its problem,
  // as its owner has not changed.
  held->release();
  EXPECT_TRUE(synchronizeLinksOnce(*storage, mnt, {.reprotect = true}).contains(hostPath("foreign")));
  EXPECT_EQ(standing("open"), Host::kLinkToExpected);
}

// Leaves out paths and times, so a comparison checks which events came, how many, and in what
// order.
std::vector<LinkEvent::Kind> kinds(const std::vector<LinkEvent>& events) {
  std::vector<LinkEvent::Kind> out;
  for (const LinkEvent& e : events) out.push_back(e.kind);
  return out;
}

// A moved or deleted link deletes nothing at once: its file is kept, also
// across a restart, until the retention period has passed.
TEST_F(SynchronizerTest, AMissingLinkKeepsItsFileForTheRetentionPeriod) {
  using Kind = LinkEvent::Kind;
  // The clock counts nanoseconds and is captured by reference, so adding to it moves the time that
  // the next pass sees.
  int64_t now = 1'000'000'000'000'000'000;
  const Duration hour = std::chrono::hours(1);
  const LinkSyncOptions options{.retention = hour, .now = [&] { return now; }};
  protect("f", expected("f"));
  place("f", Host::kLinkToExpected);
  LinkSynchronizer first(*storage, mnt, options, std::chrono::nanoseconds(0));
  EXPECT_TRUE(first.pass().empty());

  place("f", Host::kNothing);
  LinkProblems problems = first.pass();
  ASSERT_TRUE(problems.contains(hostPath("f")));
  EXPECT_TRUE(problems.at(hostPath("f")).is(ErrLinkMissing));
  EXPECT_NE(problems.at(hostPath("f")).message().find("it is kept until"), std::string::npos);
  EXPECT_EQ(kinds(first.events()), std::vector{Kind::kMissing});
  // The deadline is the time the link was first found missing plus one hour: 1,000,000 s after the
  // start would be far off, while 3.6e12 ns is exactly the hour added here.
  EXPECT_EQ(first.events().front().until, now + hour.count());
  EXPECT_TRUE(stored("f"));
  EXPECT_EQ(linkState("f")->missingSince, now);

  // A restart remembers since when, and the link coming back clears it.
  now += hour.count() / 2;
  LinkSynchronizer restarted(*storage, mnt, options, std::chrono::nanoseconds(0));
  EXPECT_TRUE(restarted.pass().at(hostPath("f")).is(ErrLinkMissing));
  // The link was reported missing before the restart. The time kept in the record tells the new
  // synchronizer that this is the same absence, so it stays a problem but is no new event.
  EXPECT_TRUE(restarted.events().empty());
  place("f", Host::kLinkToExpected);
  EXPECT_TRUE(restarted.pass().empty());
  EXPECT_EQ(kinds(restarted.events()), std::vector{Kind::kBack});
  // Cleared to 0, so that the next absence gets a full period instead of the rest of this one.
  EXPECT_EQ(linkState("f")->missingSince, 0);

  // Missing for the whole period: then the file goes.
  place("f", Host::kNothing);
  // This pass starts a new period at the current time, half an hour after the start of the test.
  restarted.pass();
  // One nanosecond short of the period the file is still kept. The single nanosecond added next
  // makes the elapsed time exactly one hour, which is enough for deletion.
  now += hour.count() - 1;
  EXPECT_TRUE(restarted.pass().at(hostPath("f")).is(ErrLinkMissing));
  EXPECT_TRUE(stored("f"));
  now += 1;
  EXPECT_TRUE(restarted.pass().empty());
  EXPECT_EQ(kinds(restarted.events()), std::vector{Kind::kDeleted});
  EXPECT_FALSE(stored("f"));
  EXPECT_EQ(recorded("f"), "");
  EXPECT_FALSE(linkState("f"));
}

TEST_F(SynchronizerTest, ReprotectionKeepsTheReplacedVersionUntilItsRetentionEnds) {
  int64_t now = 2'000'000'000'000'000'000;
  const Duration day = std::chrono::hours(24);
  const LinkSyncOptions options{.reprotect = true, .retention = day, .now = [&] { return now; }};
  protect("f", expected("f"));
  place("f", Host::kRegular);
  LinkSynchronizer synchronizer(*storage, mnt, options, std::chrono::nanoseconds(0));
  EXPECT_TRUE(synchronizer.pass().empty());
  EXPECT_EQ(standing("f"), Host::kLinkToExpected);
  // Copies the kept versions out of the index, so they can be examined after readIndex has
  // returned.
  auto kept = storage->readIndex([](const vault::Metadata& m) { return m.kept; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second.key, entry("f"));
  EXPECT_EQ(kept.begin()->second.keptAt, now);
  // The earlier contents are what is kept.
  ASSERT_TRUE(storage->restoreKept(kept.begin()->first, entry("f.earlier")));
  // The earlier version was restored under another name, so both versions can be decrypted side by
  // side and neither overwrites the other.
  EXPECT_EQ(asText(*storage->decryptFileWithIdentity(entry("f.earlier"), vault.identity())),
            "secret");
  EXPECT_EQ(asText(*storage->decryptFileWithIdentity(entry("f"), vault.identity())),
            "someone else's");

  // Makes a second kept version. The first has left the kept ones by being restored, so a single
  // version is there to expire one day later.
  place("f", Host::kRegular);
  synchronizer.pass();
  now += day.count();
  synchronizer.pass();
  EXPECT_EQ(kinds(synchronizer.events()), std::vector{LinkEvent::Kind::kVersionDeleted});
  EXPECT_TRUE(storage->readIndex([](const vault::Metadata& m) { return m.kept.empty(); }));
  // The index and the disk are checked apart, as dropping the index entry alone would leave the
  // encrypted file behind.
  EXPECT_TRUE(fs::is_empty(vault.disk(".cofrix/kept")));
}

TEST(ReplaceProtectedLink, RepointsOnlyTheLinkItExpects) {
  testing::TempDir dir;
  const std::string p = dir / "f";
  std::filesystem::create_symlink("/old/f", p);
  // The expected target is spelled /old/./f while the link says /old/f, so the two are compared as
  // paths and not byte for byte.
  EXPECT_TRUE(replaceProtectedLink(p, "/new/f", "/old/./f"));
  EXPECT_EQ(std::filesystem::read_symlink(p), "/new/f");

  // The link already points to /new/f, so the expectation of /old/f no longer holds. The call must
  // refuse instead of overwriting a change it did not know of.
  auto refused = replaceProtectedLink(p, "/newer/f", "/old/f");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("protected link changed while its target was being updated"),
            std::string::npos);
  EXPECT_EQ(std::filesystem::read_symlink(p), "/new/f");
  // Nothing staged is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace cofrix::links
