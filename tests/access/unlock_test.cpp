/*
 * Checks when a volume asks its identity source and when it answers from a remembered approval. An
 * open that is not covered goes to the source; if the rules allow, the identity is then kept in
 * memory with an approval for the path, the access and the program or run that asked, until a
 * timer on the clock, lock() or a change to the file ends it. Tests count the prompts of a fake
 * source, look at the volume's tables through VolumeTestPeer, and advance a fake clock instead of
 * waiting. The last test uses the real passphrase source with scripted answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "access/volume.h"
#include "base/logger.h"
#include "fixtures.h"
#include "support/fake_clock.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"
#include "vault/config.h"
#include "vault/storage.h"

namespace cofrix::access {
namespace {

using namespace testing;
using cofrix::testing::FakeClock;
using cofrix::testing::TempDir;

constexpr int64_t kMaxSize = 1 << 20;
constexpr auto kFiveMinutes = std::chrono::minutes(5);

class UnlockTest : public ::testing::Test {
 protected:
  void SetUp() override { writeIdentityVault(vaultPath(), identity); }

  std::string vaultPath() const { return dir / "vault"; }

  // Reports a failed load without stopping the test, because a fatal assertion cannot return a
  // value; callers therefore check for null before use.
  std::unique_ptr<Volume> load(Duration unlockFor) {
    auto v = Volume::load(vaultPath(), prompter, kMaxSize, unlockFor, clock);
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : nullptr;
  }

  // One access to a file; the identity must be the vault's.
  void open(Volume& v, std::string_view path, uint32_t pid = self(),
            std::string_view operation = "read") {
    auto id = v.unlockIdentity(callerContext(pid), path, operation);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->recipient(), identity.recipient());
  }

  TempDir dir;
  age::X25519Identity identity = newIdentity();
  std::shared_ptr<FakeIdentitySource> prompter = std::make_shared<FakeIdentitySource>(identity);
  FakeClock clock;
};

TEST_F(UnlockTest, LoadChecksItsArgumentsInOrderBeforeTouchingTheVault) {
  struct Case {
    bool prompter;
    int64_t maxSize;
    Duration unlockFor;
    std::string vault;
    std::string message;
  };
  const std::string missing = dir / "missing";
  // Each row leaves a later argument bad as well, so the message shows which check runs first: the
  // first row has no source, size 0, a negative window and no vault, yet only the source is named.
  const Case cases[] = {
      {false, 0, -1s, missing, "identity source is required"},
      {true, 0, -1s, missing, "maximum file size must be greater than zero"},
      {true, -1, 0s, missing, "maximum file size must be greater than zero"},
      {true, 1, -1ns, missing, "unlock duration cannot be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto v = Volume::load(c.vault, c.prompter ? prompter : nullptr, c.maxSize, c.unlockFor, clock);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
  // With good arguments the load gets as far as the vault, and the missing directory surfaces as
  // ENOENT.
  auto absent = Volume::load(missing, prompter, 1, 0s, clock);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().errnum(), ENOENT);

  auto v = load(0s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->unlockFor(), 0s);
  EXPECT_EQ(v->storage().maxFileSize(), kMaxSize);
}

TEST_F(UnlockTest, PromptNamesThePathInsideTheMountTheOperationAndTheCaller) {
  struct Case {
    std::string virtualPath;
    std::string promptPath;
  };
  const Case cases[] = {
      {"files/Users/ann/notes.txt", "/Users/ann/notes.txt"},
      {"files/a/../b.txt", "/b.txt"},
      {"./files//c.txt", "/c.txt"},
      {"files/files/d.txt", "/files/d.txt"},
      {"other/e.txt", "/other/e.txt"},
  };
  auto v = load(0s);
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    ASSERT_TRUE(v->unlockIdentity(callerContext(77), c.virtualPath, "read/write"));
    auto asked = prompter->requests().back();
    EXPECT_EQ(asked.path, c.promptPath) << c.virtualPath;
    EXPECT_EQ(asked.operation, "read/write");
    EXPECT_EQ(asked.pid, 77u);
    EXPECT_EQ(asked.description, "");
  }
}

TEST_F(UnlockTest, TokenWithoutCallerIsPromptedWithPidZeroAndNoPidText) {
  auto v = load(0s);
  ASSERT_TRUE(v);
  // The volume offers an identified run a minute of repeats even with a 0s window; without a
  // caller there is no run to give them to, so the prompt speaks of one open only.
  ASSERT_TRUE(v->unlockIdentity(Context::background(), "files/notes.txt", "read"));
  auto asked = prompter->requests().back();
  EXPECT_EQ(asked.pid, 0u);
  EXPECT_EQ(prompt::describePrompt(asked),
            "Authorize read access to /notes.txt. Approving allows this one open.");
}

TEST_F(UnlockTest, WithNothingToRememberEveryAccessPrompts) {
  auto v = load(0s);
  ASSERT_TRUE(v);
  // A 0s window alone still lets the run that asked repeat its access; this turns that off too, so
  // the second open has to prompt.
  v->setApprovalRules(0s, ApprovalScope::kProgram);
  open(*v, "files/a.txt");
  open(*v, "files/a.txt");
  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_EQ(VolumeTestPeer::authorizations(*v), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// An approval reaches the run that asked, later runs of the same program
// file within the window, and only the access that was asked for.
TEST_F(UnlockTest, ARememberedApprovalCoversItsProgramAndItsAccess) {
  OwnerProcess laterRun;  // a fork: the same program file, another run
  OtherProgram other;
  struct Step {
    const char* what;
    std::string path;
    uint32_t pid;
    const char* operation;
    size_t prompts;  // in all, after the step
  };
  // The steps build on each other, since each may use approvals left by earlier ones. Reading and
  // truncating a.txt are both approved by the sixth step, yet read/write causes the fourth prompt,
  // because an access is matched as a whole and not put together from others.
  const Step steps[] = {
      {"first read", "files/a.txt", self(), "read", 1},
      {"the same run", "files/./a.txt", self(), "read", 1},
      {"a later run of the program", "files/a.txt", laterRun.pid(), "read", 1},
      {"another program", "files/a.txt", other.pid(), "read", 2},
      {"a write", "files/a.txt", self(), "truncate", 3},
      {"a write again", "files/a.txt", self(), "truncate", 3},
      {"reading and writing", "files/a.txt", laterRun.pid(), "read/write", 4},
      {"another file", "files/b.txt", self(), "read", 5},
  };
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  for (const Step& step : steps) {
    open(*v, step.path, step.pid, step.operation);
    EXPECT_EQ(prompter->calls(), step.prompts) << step.what;
  }
  // The scope is applied when an approval is looked up: the one for b.txt was given to this
  // process before the change and now also answers the other program.
  v->setApprovalRules(1min, ApprovalScope::kAnyProgram);
  open(*v, "files/b.txt", other.pid());
  EXPECT_EQ(prompter->calls(), 5u) << "any program, as chosen";
  open(*v, "files/b.txt", other.pid(), "truncate");
  EXPECT_EQ(prompter->calls(), 6u) << "still only the access it was given";
}

// Without an unlock window the run that asked may repeat its access for a
// while, and nobody else may.
TEST_F(UnlockTest, TheRunThatAskedRepeatsItsAccessForAWhileWithoutAWindow) {
  OwnerProcess laterRun;
  auto v = load(0s);
  ASSERT_TRUE(v);
  open(*v, "files/a.txt");
  open(*v, "files/a.txt");
  EXPECT_EQ(prompter->calls(), 1u);
  // The identity has to stay in memory for the minute of repeats although the unlock window is
  // zero.
  EXPECT_TRUE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_NE(prompt::describePrompt(prompter->requests().back())
                .find("Approving lets this run of the program read it again for 1 minute"),
            std::string::npos);
  // The fork runs the same program file, but without a window the approval is tied to the run, so
  // it is asked.
  open(*v, "files/a.txt", laterRun.pid());
  EXPECT_EQ(prompter->calls(), 2u);
  // Both approvals were given at 0 s on the fake clock, so one minute ends them together.
  clock.advance(1min);
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  open(*v, "files/a.txt");
  EXPECT_EQ(prompter->calls(), 3u);
}

// A run that holds an approval in a directory makes new files there (a
// swap file, a lock file) without asking, and they are its own; another
// program is asked, and nothing else of the directory opens up.
TEST_F(UnlockTest, ANewFileBesideAnApprovedOneIsTheRunsOwn) {
  OtherProgram other;
  auto v = load(0s);
  ASSERT_TRUE(v);
  open(*v, "files/d/a.txt");
  // Neither this nor the next open prompts although the approval was for reading a.txt: the create
  // is allowed beside it, and the run may then use the file it made.
  open(*v, "files/d/.a.txt.swp", self(), "create");
  open(*v, "files/d/.a.txt.swp", self(), "read/write");
  EXPECT_EQ(prompter->calls(), 1u);
  // Each of these three adds a prompt, 1 + 3 = 4: a file the run did not create, a create in
  // another directory, and a create by another program.
  open(*v, "files/d/b.txt", self(), "read");
  open(*v, "files/e/new.txt", self(), "create");
  open(*v, "files/d/other.txt", other.pid(), "create");
  EXPECT_EQ(prompter->calls(), 4u);
}

// A stored file swapped behind the service's back is never served under an
// approval given for the one it replaced.
TEST_F(UnlockTest, AStoredFileReplacedBehindTheServiceIsAskedForAgain) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  std::ostringstream logged;
  Logger log(logged);
  v->setLog(&log);
  // Writes through the volume's own storage, which the volume can tell apart from a change made on
  // disk.
  auto store = [&](const char* path, std::string_view text) {
    auto stored = v->storage().persistFile(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        vault::FileMeta{0, 0600, 0});
    ASSERT_TRUE(stored) << stored.error().message();
  };
  store("files/netrc", "netrc");
  store("files/aws", "aws keys");
  auto read = [&] {
    auto plain = v->decryptFile(callerContext(self()), "files/netrc", "read");
    return plain ? std::string(asText(*plain)) : plain.error().message();
  };
  EXPECT_EQ(read(), "netrc");
  store("files/netrc", "netrc, saved by the service");
  EXPECT_EQ(read(), "netrc, saved by the service");
  EXPECT_EQ(prompter->calls(), 1u) << "the service's own write keeps the approval";

  const std::string files = vaultPath() + "/files/";
  // These work on the vault directory directly, bypassing the storage. The copy of aws.age is a
  // valid file for the same identity and decrypts without error, so only noticing the change can
  // bring the prompt; netrc.age.bak keeps the last saved text for the in-place write below.
  std::filesystem::rename(files + "netrc.age", files + "netrc.age.bak");
  std::filesystem::copy_file(files + "aws.age", files + "netrc.age");
  EXPECT_EQ(read(), "aws keys");
  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_NE(logged.str().find("vault file of /netrc changed outside cofrix"), std::string::npos)
      << logged.str();

  EXPECT_EQ(read(), "aws keys");
  EXPECT_EQ(prompter->calls(), 2u);
  // Written into in place: the same inode, other contents.
  std::filesystem::copy_file(files + "netrc.age.bak", files + "netrc.age",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(read(), "netrc, saved by the service");
  EXPECT_EQ(prompter->calls(), 3u);
}

TEST_F(UnlockTest, DecryptFileReturnsThePlaintextWithTheUnlockedIdentity) {
  auto v = load(0s);
  ASSERT_TRUE(v);
  // With nothing remembered, the second read below must go to the source again and so meets the
  // refusal.
  v->setApprovalRules(0s, ApprovalScope::kProgram);
  const std::string text = "the plaintext";
  ASSERT_TRUE(v->storage().persistFile(
      "files/notes.txt", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      vault::FileMeta{0, 0600, 0}));
  auto plain = v->decryptFile(callerContext(5), "files/notes.txt", "read");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(asText(*plain), text);
  EXPECT_EQ(prompter->calls(), 1u);

  prompter->refuseWith(prompt::ErrAuthorizationCancelled);
  auto refused = v->decryptFile(callerContext(5), "files/notes.txt", "read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), prompt::ErrAuthorizationCancelled);
}

// A at 0 s, B at 60 s, five minutes each: the timer aims at B's expiry.
class ExpiryTest : public UnlockTest {
 protected:
  void SetUp() override {
    UnlockTest::SetUp();
    volume = load(kFiveMinutes);
    ASSERT_TRUE(volume);
    // A expires at 0 + 300 = 300 s and B at 60 + 300 = 360 s.
    open(*volume, "files/a.txt");
    clock.advance(60s);
    open(*volume, "files/b.txt");
    ASSERT_EQ(prompter->calls(), 2u);
  }
  std::unique_ptr<Volume> volume;
};

TEST_F(ExpiryTest, TimerClearsTheIdentityAtTheLatestExpiryWithoutARequest) {
  // Both approvals share one timer; B's moved it instead of adding a second.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(298s);  // 358 s
  EXPECT_TRUE(VolumeTestPeer::identityInMemory(*volume));
  EXPECT_EQ(VolumeTestPeer::authorizations(*volume), 2u);  // A is dropped lazily

  clock.advance(2s);  // 360 s
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*volume));
  EXPECT_EQ(VolumeTestPeer::authorizations(*volume), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  open(*volume, "files/b.txt");
  EXPECT_EQ(prompter->calls(), 3u);
}

TEST_F(ExpiryTest, ExpiredFileIsPromptedAgainWhileAnotherKeepsTheIdentity) {
  // At 60 + 250 = 310 s A is past its expiry at 300 s, while B lasts until 360 s and keeps the
  // identity in memory. A prompts all the same, so an identity in memory is not by itself
  // permission.
  clock.advance(250s);  // 310 s
  open(*volume, "files/a.txt");
  EXPECT_EQ(prompter->calls(), 3u);
  open(*volume, "files/b.txt");
  EXPECT_EQ(prompter->calls(), 3u);
}

TEST_F(UnlockTest, AuthorizationExpiresAtItsExpiryInstantExactly) {
  struct Case {
    Duration at;  // after A's authorization
    bool prompts;
  };
  // An approval holds while now is before its expiry: one nanosecond earlier it still answers, at
  // 300 s sharp it does not.
  for (const Case c : {Case{300s - 1ns, false}, Case{300s, true}}) {
    SCOPED_TRACE(c.at.count());
    // A fresh volume and clock per case, since a prompt re-authorizes A.
    // B keeps the timer beyond A's expiry, so only the request's own check
    // can tell that A has expired.
    auto counting = std::make_shared<FakeIdentitySource>(identity);
    FakeClock caseClock;
    auto v = Volume::load(vaultPath(), counting, kMaxSize, kFiveMinutes, caseClock);
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)->unlockIdentity(callerContext(self()), "files/a.txt", "read"));
    caseClock.advance(60s);
    ASSERT_TRUE((*v)->unlockIdentity(callerContext(self()), "files/b.txt", "read"));
    // 60 s have passed already, so this puts the clock at c.at after A's approval; B lasts until
    // 360 s.
    caseClock.advance(c.at - 60s);
    // B's request already drops A when A has expired.
    ASSERT_TRUE((*v)->unlockIdentity(callerContext(self()), "files/b.txt", "read"));
    EXPECT_EQ(VolumeTestPeer::authorizations(**v), c.prompts ? 1u : 2u);
    ASSERT_TRUE((*v)->unlockIdentity(callerContext(self()), "files/a.txt", "read"));
    EXPECT_EQ(counting->calls(), c.prompts ? 3u : 2u);
  }
}

TEST_F(UnlockTest, SingleAuthorizationExpiresWithItsTimer) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  open(*v, "files/a.txt");
  // With one approval no request is needed to end it: the timer fires exactly at five minutes, not
  // a nanosecond before.
  clock.advance(kFiveMinutes - 1ns);
  EXPECT_TRUE(VolumeTestPeer::identityInMemory(*v));
  clock.advance(1ns);
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(UnlockTest, FailedPromptRemembersNothingAndKeepsEarlierAuthorizations) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  open(*v, "files/a.txt");
  prompter->refuseWith(prompt::ErrAuthorizationCancelled);
  auto refused = v->unlockIdentity(callerContext(self()), "files/b.txt", "read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), prompt::ErrAuthorizationCancelled);
  EXPECT_EQ(VolumeTestPeer::authorizations(*v), 1u);

  // The refused prompt for B is the second call; A is still answered from memory and adds none.
  open(*v, "files/a.txt");
  EXPECT_EQ(prompter->calls(), 2u);
  prompter->answerWith(identity);
  open(*v, "files/b.txt");
  EXPECT_EQ(prompter->calls(), 3u);
}

// The source checks the identity against the vault's recipient; its
// refusal reaches the caller as it was, and nothing is remembered.
TEST_F(UnlockTest, ASourcesRefusalPassesThroughAndIsNotRemembered) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  const Error mismatch = Error::wrap("Touch ID", Error("identity does not match the vault"));
  prompter->refuseWith(mismatch);
  auto id = v->unlockIdentity(callerContext(self()), "files/a.txt", "read");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), mismatch.message());
  EXPECT_TRUE(id.error().is(mismatch));
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_EQ(VolumeTestPeer::authorizations(*v), 0u);
}

TEST_F(UnlockTest, RequestIdentityAlwaysAsksAndLeavesTheRememberedStateAlone) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  prompt::PromptRequest request{"/whole/vault", "unprotect", 9, ""};
  ASSERT_TRUE(v->requestIdentity(Context::background(), request));
  // Even with a five-minute window an identical second request asks again: the result goes to the
  // caller and leaves no identity or timer behind.
  ASSERT_TRUE(v->requestIdentity(Context::background(), request));
  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_EQ(prompter->requests().back().path, "/whole/vault");
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(UnlockTest, LockForgetsAuthorizationsEditSessionsAndTheTimer) {
  OwnerProcess owner;
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  open(*v, "files/a.txt");
  ASSERT_TRUE(v->beginEditSession(callerContext(owner.pid()), "files/b.txt",
                                  "0123456789abcdef0123456789abcdef", owner.pid()));
  ASSERT_EQ(prompter->calls(), 2u);

  // The owner is still alive, so without lock() its session would go on answering b.txt;
  // afterwards both files prompt, 2 + 2 = 4.
  v->lock();
  EXPECT_FALSE(VolumeTestPeer::identityInMemory(*v));
  EXPECT_EQ(VolumeTestPeer::editSessions(*v), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  open(*v, "files/a.txt");
  open(*v, "files/b.txt");
  EXPECT_EQ(prompter->calls(), 4u);
}

// With remembering on, prompts are answered one at a time, and a request
// that waited behind a prompt for the same file needs none of its own.
TEST_F(UnlockTest, ConcurrentRequestsPromptOncePerFileWhenRemembering) {
  auto v = load(kFiveMinutes);
  ASSERT_TRUE(v);
  prompter->hold();
  std::vector<std::jthread> threads;
  threads.emplace_back([&] { open(*v, "files/a.txt"); });
  ASSERT_TRUE(prompter->waitForCallers(1));
  threads.emplace_back([&] { open(*v, "files/a.txt"); });
  threads.emplace_back([&] { open(*v, "files/b.txt"); });
  threads.emplace_back([&] { open(*v, "files/a.txt"); });
  prompter->release();
  // Clearing the vector joins the threads, so the counts below are final.
  threads.clear();

  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_EQ(prompter->maxConcurrent(), 1);
  auto asked = prompter->requests();
  EXPECT_EQ(asked[0].path, "/a.txt");
  EXPECT_EQ(asked[1].path, "/b.txt");
}

// A name change may put another file under an approved name: whatever it
// touches, the entry itself or anything below a directory, is asked again.
TEST_F(UnlockTest, ANameChangeEndsTheAuthorizationsOfWhatItTouches) {
  struct Case {
    const char* change;
    bool asksAgain;
  };
  // A change ends an approval when it names the file or a directory above it. files/dx and
  // files/d/a.txt.swp only share leading characters with files/d and files/d/a.txt, so they leave
  // the approval alone.
  const Case cases[] = {
      {"files/d/a.txt", true}, {"files/d", true},        {"files/d/b.txt", false},
      {"files/dx", false},     {"files/d/a.txt.swp", false},
  };
  for (const auto& c : cases) {
    auto v = load(kFiveMinutes);
    ASSERT_TRUE(v);
    // The source is shared by the volumes of all cases, so its count starts over here.
    prompter->clear();
    open(*v, "files/d/a.txt");
    open(*v, "files/e.txt");
    const std::string paths[] = {c.change};
    ASSERT_TRUE(v->storage().tryLockNameChange(paths));
    open(*v, "files/d/a.txt");
    // No change touches e.txt, so it does not prompt again: two first opens, plus one for a.txt
    // where asksAgain is true.
    open(*v, "files/e.txt");
    EXPECT_EQ(prompter->calls(), c.asksAgain ? 3u : 2u) << c.change;
  }
}

// With remembering off, nothing of the volume is held while the user is asked.
TEST_F(UnlockTest, ConcurrentRequestsPromptSideBySideWithoutRemembering) {
  auto v = load(0s);
  ASSERT_TRUE(v);
  v->setApprovalRules(0s, ApprovalScope::kProgram);
  prompter->hold();
  std::vector<std::jthread> threads;
  threads.emplace_back([&] { open(*v, "files/a.txt", 1); });
  threads.emplace_back([&] { open(*v, "files/a.txt", 2); });
  // Two callers can be inside the source at once only if the volume holds no lock that the second
  // open needs; otherwise the second would never arrive.
  EXPECT_TRUE(prompter->waitForCallers(2));
  prompter->release();
  threads.clear();
  EXPECT_EQ(prompter->calls(), 2u);
}

// The passphrase source: the passphrase opens the vault's encrypted identity. Each successful opening costs a scrypt run.
TEST(PassphraseUnlock, PassphraseOpensTheVaultIdentity) {
  TempDir dir;
  const std::string vaultPath = dir / "vault";
  std::optional<age::X25519Identity> created;
  cofrix::testing::ScriptedPrompter init({"pass phrase", "pass phrase"});
  // The callback is the test's chance to keep the new identity, to compare it with what the
  // passphrase later unlocks.
  ASSERT_TRUE(vault::initVolume(Context::background(), vaultPath, init,
                                [&](int64_t, const std::string&, const std::string&,
                                    const age::X25519Identity& id) -> Result<void> {
                                  created = id;
                                  return {};
                                }));
  ASSERT_TRUE(created);

  // A mistyped passphrase is asked again, saying so, three times at most;
  // each refusal is logged without the passphrase.
  auto prompter = std::make_shared<cofrix::testing::ScriptedPrompter>(
      std::vector<std::string>{"wrong 1", "pass phrase", "wrong 2", "wrong 3", "wrong 4"});
  FakeClock clock;
  auto source = vault::PassphraseIdentitySource::load(vaultPath, prompter);
  ASSERT_TRUE(source) << source.error().message();
  auto v = Volume::load(vaultPath, std::move(*source), kMaxSize, 0s, clock);
  ASSERT_TRUE(v) << v.error().message();
  (*v)->setApprovalRules(0s, ApprovalScope::kProgram);
  std::ostringstream logged;
  Logger log(logged);
  (*v)->setLog(&log);

  // Takes two answers, wrong 1 and pass phrase; the second question repeats the request and adds
  // the notice.
  auto id = (*v)->unlockIdentity(callerContext(31), "files/x.txt", "read");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->recipient(), created->recipient());
  ASSERT_EQ(prompter->asked.size(), 2u);
  EXPECT_EQ(prompter->asked[0].notice, "");
  EXPECT_EQ(prompter->asked[1].path, "/x.txt");
  EXPECT_EQ(prompter->asked[1].operation, "read");
  EXPECT_EQ(prompter->asked[1].pid, 31u);
  EXPECT_EQ(prompter->asked[1].notice, "Incorrect passphrase, try again.");

  // Takes wrong 2 to wrong 4: the third failure ends the request with the passphrase error rather
  // than a fourth question.
  auto refused = (*v)->unlockIdentity(callerContext(31), "files/x.txt", "read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vault::ErrIncorrectPassphrase);
  EXPECT_EQ(prompter->asked.size(), 5u);

  // Out of answers: the prompter's cancellation comes back unchanged.
  auto cancelled = (*v)->unlockIdentity(callerContext(31), "files/x.txt", "read");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), prompt::ErrAuthorizationCancelled);
  EXPECT_EQ(prompter->asked.size(), 6u);

  const std::string text = logged.str();
  // Four wrong answers and one cancellation make five lines; the successful unlock writes none.
  EXPECT_EQ(std::ranges::count(text, '\n'), 5) << text;
  EXPECT_NE(text.find("authorization refused: read of /x.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("PID 31): incorrect passphrase\n"), std::string::npos) << text;
  EXPECT_NE(text.find("authorization cancelled: read of /x.txt"), std::string::npos) << text;
  for (const char* secret : {"wrong", "pass phrase"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace cofrix::access
