/*
 * Tests the access log from a single encoded record up to the records a Volume leaves for its
 * decisions. The first tests drive the encoder, AccessLog and readAccessLog directly with records
 * from sample(n), whose numbered pid makes a gap or a wrong order visible. The VolumeRecords tests
 * load a vault with a chosen identity source, make requests, and read the log back after a flush.
 * Logger output goes to a string where a test must see what the log complained about.
 */
#include "access/access_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>

#include "access/access_log_reader.h"
#include "access/volume.h"
#include "fixtures.h"
#include "support/fake_clock.h"
#include "support/pty.h"

namespace cofrix::access {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using cofrix::testing::FakeClock;
using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// `n` shows in the time, the path and the pid, so a record read back can be told from its
// neighbours: sample(2) is id_2 with pid 102.
AccessRecord sample(int n) {
  AccessRecord r;
  r.time = WallTime(std::chrono::seconds(1'800'000'000 + n));
  r.decision = Decision::kRemembered;
  r.operation = "read";
  r.path = "/home/u/.ssh/id_" + std::to_string(n);
  r.pid = 100 + n;
  r.program = "/usr/bin/cat";
  r.parentPid = 7;
  r.parentProgram = "/usr/bin/bash";
  return r;
}

TEST(AccessRecord, RoundTripsEveryDecisionAndEscapesControlCharacters) {
  const std::vector<std::string_view> names = decisionNames();
  // A decision added or dropped has to change this count; the loop then covers it by its name.
  EXPECT_EQ(names.size(), 14u);
  for (std::string_view name : names) {
    const std::optional<Decision> d = parseDecision(name);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(decisionName(*d), name);
    AccessRecord r = sample(1);
    r.decision = *d;
    r.path = "/tmp/a\nb\x1b[31m\"q\"";
    const std::string line = encodeRecord(r);
    // A raw newline would split the record into two lines, and a raw escape byte would reach the
    // terminal of whoever prints the log. The path must still come back unchanged below.
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    auto back = decodeRecord(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->decision, *d);
    EXPECT_EQ(back->path, r.path);
    EXPECT_EQ(back->time, r.time);
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->program, r.program);
    EXPECT_EQ(back->parentPid, r.parentPid);
    EXPECT_EQ(back->parentProgram, r.parentProgram);
  }
  EXPECT_TRUE(isRefusal(Decision::kWrongPassphrase));
  EXPECT_FALSE(isRefusal(Decision::kEditSession));
  // What became of the encrypted data is never a refusal.
  for (std::string_view name : {"version-kept", "reprotected", "restored", "deleted", "changed-outside"}) {
    ASSERT_TRUE(parseDecision(name)) << name;
    EXPECT_FALSE(isRefusal(*parseDecision(name))) << name;
    EXPECT_FALSE(isPrompted(*parseDecision(name))) << name;
  }
}

// A hidden program's claimed name and cofrix's own command are members of
// their own, never a made-up path; records written before them still read.
TEST(AccessRecord, KeepsAClaimedNameAndACommandApartFromTheProgram) {
  AccessRecord hidden = sample(1);
  hidden.program = "";
  hidden.name = "python3";
  AccessRecord own = sample(2);
  own.program = "/usr/bin/cofrix";
  own.command = "encrypt";
  // sample(3) sets neither member, so both must decode as empty.
  for (const AccessRecord& r : {hidden, own, sample(3)}) {
    auto back = decodeRecord(encodeRecord(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->program, r.program);
    EXPECT_EQ(back->name, r.name);
    EXPECT_EQ(back->command, r.command);
  }
  // An empty name or command is left out of the line, not written as an empty string.
  const std::string plain = encodeRecord(sample(3));
  EXPECT_EQ(plain.find("\"name\""), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\"command\""), std::string::npos) << plain;
  // A line without the two members must decode with both empty, not count as damaged.
  auto old = decodeRecord(
      R"({"time":"2026-12-17T10:00:00Z","decision":"prompted-granted","operation":"create",)"
      R"("path":"/home/u/.netrc","pid":9,"program":"","parentPid":1,"parent":"/usr/bin/bash"})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->name, "");
  EXPECT_EQ(old->command, "");
}

TEST(AccessLogReader, SkipsAndCountsDamagedLinesAndReadsAMissingLogAsEmpty) {
  TempDir dir;
  const std::string path = dir / "access.log";
  auto empty = readAccessLog(path);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->unreadable, 0u);

  const std::string good = encodeRecord(sample(2));
  std::string text = encodeRecord(sample(1)) + "\n";
  // One line for each kind of damage: no JSON, JSON that is no object, a bad time, an unknown
  // decision, a pid of the wrong type, and control bytes.
  for (
      const char* bad :
      {"not json", "[1,2]", R"({"time":"yesterday","decision":"remembered"})",
       R"({"time":"2026-12-17T10:00:00Z","decision":"maybe","operation":"read","path":"/a"})",
       R"({"time":"2026-12-17T10:00:00Z","decision":"remembered","operation":"read","path":"/a","pid":"x"})",
       "\x01\x02"}) {
    text += std::string(bad) + "\n";
  }
  // The leading newline makes an empty line, which is neither a record nor damage.
  text += "\n" + good + "\n";
  // A record still being written is no damage.
  text += good.substr(0, good.size() / 2);
  writeFile(path, text);
  auto read = readAccessLog(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[0].record.path, "/home/u/.ssh/id_1");
  // The reader hands back the line's own text beside the decoded record.
  EXPECT_EQ(read->records[1].line, good);
  // Six for the six bad lines: the empty line and the unfinished tail add nothing.
  EXPECT_EQ(read->unreadable, 6u);
}

TEST(AccessLog, RotatesAtItsLimitKeepingTheNewestInTwoPrivateFiles) {
  TempDir dir;
  const std::string path = dir / "access.log";
  // Records 10 to 54 all have a two-digit number and a three-digit pid, so their lines are of one
  // length and the limit holds exactly ten. The 1 is for the newline.
  const size_t lineSize = encodeRecord(sample(10)).size() + 1;
  const uint64_t limit = 10 * lineSize;
  constexpr int kRecords = 45;
  {
    // The scope ends the log before its files are examined. The last flush comes at record 49, so
    // 50 to 54 are left for the destructor to write.
    AccessLog log(path, nullptr, limit);
    for (int i = 10; i < 10 + kRecords; ++i) {
      log.append(sample(i));
      // Alternate batch sizes: flushed now and then.
      if (i % 7 == 0) log.flush();
    }
  }
  for (const std::string& p : {path, rotatedAccessLogPath(path)}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    EXPECT_LE(static_cast<uint64_t>(st.st_size), limit) << p;
  }
  // One rotated file is kept; older records are given up, not moved on to a further file.
  EXPECT_FALSE(fs::exists(path + ".2"));
  auto read = readAccessLog(path);
  ASSERT_TRUE(read) << read.error().message();
  // Rotation may cost old records, but at least one full file's worth, ten lines, must remain.
  ASSERT_GE(read->records.size(), 10u);
  EXPECT_EQ(read->unreadable, 0u);
  // In order, without a gap, up to the last one written.
  const int first = 10 + kRecords - static_cast<int>(read->records.size());
  // With 15 records read, `first` is 40 and the pids must run from 140 to 154. A missing newest
  // record would shift them all and fail at once.
  for (size_t i = 0; i < read->records.size(); ++i) {
    EXPECT_EQ(read->records[i].record.pid, static_cast<uint32_t>(100 + first + i));
  }
}

TEST(AccessLog, NeverWritesThroughALinkAndSaysSoOnce) {
  TempDir dir;
  const std::string path = dir / "access.log";
  const std::string elsewhere = dir / "elsewhere";
  // The target exists and is empty, so that a write through the link would show in it.
  writeFile(elsewhere, "");
  fs::create_symlink(elsewhere, path);
  std::ostringstream problems;
  Logger logger(problems);
  {
    AccessLog log(path, &logger);
    log.append(sample(1));
    log.flush();
    // Appended after the first failure has been met: it must not bring a second message.
    log.append(sample(2));
  }
  EXPECT_EQ(readFile(elsewhere), "");
  const std::string said = problems.str();
  EXPECT_NE(said.find("access log: open " + path), std::string::npos) << said;
  // One newline is one logged line, for two records that could not be written.
  EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
}

// Records that race the close are written, or dropped and counted: none is
// lost unsaid, and nothing waits for them.
TEST(AccessLog, RecordsAfterTheCloseAreDroppedAndCounted) {
  TempDir dir;
  const std::string path = dir / "access.log";
  std::ostringstream problems;
  Logger logger(problems);
  // Not atomic: only the appender changes it until join(), and this thread reads it after that.
  int appended = 0;
  {
    AccessLog log(path, &logger);
    // `started` lets the close begin once 100 records are in, while up to 900 more race it.
    // `closed` holds the appender until close() has returned, so its last 100 records are certain
    // to come too late.
    std::latch started(1), closed(1);
    std::jthread appender([&] {
      for (; appended < 1000; ++appended) {
        if (appended == 100) started.count_down();
        log.append(sample(appended));
      }
      closed.wait();
      for (int late = 0; late < 100; ++late) log.append(sample(appended++));
    });
    started.wait();
    log.close();
    closed.count_down();
    appender.join();
    // A flush after the close must return, not wait for a writer that has ended.
    log.flush();
    log.append(sample(appended++));
  }
  auto read = readAccessLog(path);
  ASSERT_TRUE(read) << read.error().message();
  // Numbering starts at 0, so the record at place i has pid 100 + i: what was written is an
  // unbroken run from the start, and the drops are all at its end.
  for (size_t i = 0; i < read->records.size(); ++i)
    ASSERT_EQ(read->records[i].record.pid, static_cast<uint32_t>(100 + i));
  const std::string said = problems.str();
  const std::regex line("access log: (\\d+) records dropped after the log was closed\n");
  uint64_t dropped = 0;
  // The message may come more than once, each time with its own count, so the counts are added up.
  for (std::sregex_iterator it(said.begin(), said.end(), line), end; it != end; ++it)
    dropped += std::stoull((*it)[1]);
  // The 100 late records and the one appended after join() are sure to be dropped; how many of the
  // racing ones join them depends on timing.
  EXPECT_GE(dropped, 101u) << said;
  // 1000 racing, 100 late and 1 last make 1101, and each is either in the file or in a reported
  // count.
  EXPECT_EQ(read->records.size() + dropped, static_cast<size_t>(appended)) << said;
}

// Gives the identity without asking and reports a Touch ID grant, so the recorded decision can be
// tested without the hardware.
class TouchIDSource final : public prompt::IdentitySource {
 public:
  explicit TouchIDSource(age::X25519Identity id) : id_(std::move(id)) {}
  prompt::Grant grant() const override { return prompt::Grant::kTouchID; }
  Result<age::X25519Identity> unlockIdentity(const Context&,
                                             const prompt::PromptRequest&) override {
    return id_;
  }

 private:
  age::X25519Identity id_;
};

class VolumeRecords : public ::testing::Test {
 protected:
  void SetUp() override { writeIdentityVault(dir / "vault", identity); }

  // Returns null on failure, since a gtest ASSERT cannot be used in a function that returns a
  // value; callers assert on the result. The volume keeps a pointer to the fixture's log and must
  // not outlive it.
  std::unique_ptr<Volume> load(std::shared_ptr<prompt::IdentitySource> source, Duration unlockFor) {
    auto v = Volume::load(dir / "vault", std::move(source), 1 << 20, unlockFor, clock);
    EXPECT_TRUE(v) << v.error().message();
    if (!v) return nullptr;
    (*v)->setAccessLog(&log);
    return std::move(*v);
  }

  std::vector<AccessRecord> records() {
    // Records still waiting in the log would otherwise be missing from the file.
    log.flush();
    auto read = readAccessLog(dir / "access.log");
    EXPECT_TRUE(read);
    std::vector<AccessRecord> out;
    for (auto& stored : read->records) out.push_back(std::move(stored.record));
    return out;
  }

  TempDir dir;
  age::X25519Identity identity = newIdentity();
  FakeClock clock;
  // Declared after `dir`, so it is destroyed first, while its folder still exists.
  AccessLog log{dir / "access.log"};
};

TEST_F(VolumeRecords, EveryDecisionNamesItsCallerAndNothingUndecidedIsRecorded) {
  auto source = std::make_shared<FakeIdentitySource>(identity);
  auto v = load(source, std::chrono::minutes(5));
  ASSERT_TRUE(v);
  const auto self = static_cast<uint32_t>(::getpid());
  const Context caller = callerContext(self);

  // Not remembered and not allowed to ask: no decision, no record.
  EXPECT_FALSE(v->unlockIdentity(caller, "files/home/a", "read", Wait::kNever));
  source->refuse();
  EXPECT_FALSE(v->unlockIdentity(caller, "files/home/a", "read"));
  source->refuseWith(Error("no display"));
  EXPECT_FALSE(v->unlockIdentity(caller, "files/home/a", "read"));
  // This one call must leave three kWrongPassphrase records, as the table below expects.
  source->refuseWith(vault::ErrIncorrectPassphrase);
  EXPECT_FALSE(v->unlockIdentity(caller, "files/home/a", "read"));
  source->answerWith(identity);
  ASSERT_TRUE(v->unlockIdentity(caller, "files/home/a", "read/write"));
  // The grant for read/write covers a truncate, which needs write access, so nothing is asked and
  // the record says kRemembered.
  ASSERT_TRUE(v->unlockIdentity(caller, "files/home/a", "truncate"));
  OwnerProcess owner;
  ASSERT_TRUE(
      v->beginEditSession(caller, "files/home/b", "00112233445566778899aabbccddeeff", owner.pid()));
  // Covered by the edit session just begun on this path, not by the approval given for the other
  // one.
  ASSERT_TRUE(v->unlockIdentity(caller, "files/home/b", "read"));

  const std::vector<std::pair<Decision, std::string>> want = {
      {Decision::kCancelled, "read"},       {Decision::kPromptedRefused, "read"},
      {Decision::kWrongPassphrase, "read"}, {Decision::kWrongPassphrase, "read"},
      {Decision::kWrongPassphrase, "read"}, {Decision::kPromptedGranted, "read/write"},
      {Decision::kRemembered, "truncate"},  {Decision::kPromptedGranted, "edit"},
      {Decision::kEditSession, "read"},
  };
  const auto got = records();
  ASSERT_EQ(got.size(), want.size());
  const std::string me = fs::read_symlink("/proc/self/exe");
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].decision, want[i].first) << i;
    EXPECT_EQ(got[i].operation, want[i].second) << i;
    EXPECT_EQ(got[i].path, i < 7 ? "/home/a" : "/home/b") << i;
    // The edit session's owner is asked about, not the command's caller.
    EXPECT_EQ(got[i].pid, i == 7 ? owner.pid() : self) << i;
    // This holds for the edit session's owner too: it runs the same executable as the test.
    EXPECT_EQ(got[i].program, me) << i;
    EXPECT_EQ(got[i].parentPid, i == 7 ? self : static_cast<uint32_t>(::getppid())) << i;
  }
}

// A background context names no caller, so the record must fall back to this process's own pid.
TEST_F(VolumeRecords, TouchIDAndCommandsWithoutACaller) {
  auto v = load(std::make_shared<TouchIDSource>(identity), Duration::zero());
  ASSERT_TRUE(v);
  ASSERT_TRUE(
      v->requestIdentity(Context::background(), {.path = "/home/c", .operation = "unprotect"}));
  const auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].decision, Decision::kTouchID);
  EXPECT_EQ(got[0].operation, "unprotect");
  EXPECT_EQ(got[0].pid, static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace cofrix::access
