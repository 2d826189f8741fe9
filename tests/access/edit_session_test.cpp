/*
 * Checks that an edit session, begun for one file with a token and an owner PID, answers opens of
 * that file without a prompt until something ends it: the exit of the owner or of its named
 * editor, a call with its token, a name change, or ten seconds without an editor. Tests judge by
 * two numbers, the prompts that reached the fake identity source and the sessions left in the
 * volume's table. Processes are real forked children, while time moves only when a test advances
 * the fake clock.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "access/volume.h"
#include "fixtures.h"
#include "support/fake_clock.h"
#include "support/pty.h"
#include "vault/storage.h"

namespace cofrix::access {
namespace {

using namespace testing;
using cofrix::testing::FakeClock;
using cofrix::testing::TempDir;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherToken[] = "ffeeddccbbaa99887766554433221100";
constexpr char kFile[] = "files/notes.txt";

class EditSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeIdentityVault(dir / "vault", identity);
    // The unlock window is 0s, so a repeated open that does not prompt cannot owe that to a window
    // opened by the first.
    auto v = Volume::load(dir / "vault", prompter, 1 << 20, 0s, clock);
    ASSERT_TRUE(v) << v.error().message();
    volume = std::move(*v);
  }

  Result<void> begin(const OwnerProcess& who, std::string_view token = kToken,
                     std::string_view path = kFile) {
    return volume->beginEditSession(callerContext(who.pid()), path, token, who.pid());
  }
  void open(std::string_view path, uint32_t pid) {
    auto id = volume->unlockIdentity(callerContext(pid), path, "read/write");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->recipient(), identity.recipient());
  }
  size_t sessions() { return VolumeTestPeer::editSessions(*volume); }

  TempDir dir;
  age::X25519Identity identity = newIdentity();
  std::shared_ptr<FakeIdentitySource> prompter = std::make_shared<FakeIdentitySource>(identity);
  FakeClock clock;
  // Children end after the volume, so no session outlives its owner by accident.
  OwnerProcess owner;
  std::unique_ptr<Volume> volume;
};

TEST_F(EditSessionTest, LiveOwnerAnswersEveryOpenUntilItExits) {
  ASSERT_TRUE(begin(owner));
  ASSERT_EQ(prompter->calls(), 1u);
  auto asked = prompter->requests().front();
  EXPECT_EQ(asked.operation, "edit");
  EXPECT_EQ(asked.path, "/notes.txt");
  EXPECT_EQ(asked.pid, owner.pid());

  // The session covers the file, not the process: an unrelated PID and the missing caller 0 are
  // answered too.
  for (uint32_t pid : {owner.pid(), 4242u, 0u}) open(kFile, pid);
  EXPECT_EQ(prompter->calls(), 1u);
  // Another file is not covered.
  open("files/other.txt", owner.pid());
  EXPECT_EQ(prompter->calls(), 2u);

  owner.exit();
  // The clock has not moved, so it is this open, not a monitor tick, that finds the owner gone and
  // drops the session.
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 3u);
  EXPECT_EQ(sessions(), 0u);
}

// Killed but not yet reaped by its parent, the owner has exited all the same.
TEST_F(EditSessionTest, AnExitedOwnerEndsItsSessionBeforeItIsReaped) {
  ASSERT_TRUE(begin(owner));
  // A zombie's PID still exists, so a plain existence test such as kill(pid, 0) would take this
  // owner for alive.
  owner.exitUnreaped();
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(EditSessionTest, ANameChangeOfTheFileOrADirectoryAboveEndsTheSession) {
  for (const char* change : {kFile, "files/notes.txt", "files"}) {
    // This spelling has to be normalized to files/notes.txt, or the changes below would not match
    // the session.
    ASSERT_TRUE(begin(owner, kToken, "files/notes.txt/../notes.txt"));
    const std::string paths[] = {change};
    ASSERT_TRUE(volume->storage().tryLockNameChange(paths));
    EXPECT_EQ(sessions(), 0u) << change;
  }
  ASSERT_TRUE(begin(owner));
  // The name only begins with the same characters; it is neither the file nor a directory above
  // it, so the session stays.
  const std::string other[] = {"files/notes.txt.swp"};
  ASSERT_TRUE(volume->storage().tryLockNameChange(other));
  EXPECT_EQ(sessions(), 1u);
}

TEST_F(EditSessionTest, SecondSessionOnAFileWithALiveSessionDoesNotPrompt) {
  OwnerProcess second;
  ASSERT_TRUE(begin(owner));
  ASSERT_TRUE(begin(second, kOtherToken));
  EXPECT_EQ(prompter->calls(), 1u);
  EXPECT_EQ(sessions(), 2u);

  // The first owner's exit leaves the second session answering.
  owner.exit();
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 1u);
  EXPECT_EQ(sessions(), 1u);
}

TEST_F(EditSessionTest, MonitorRemovesTheSessionOfAnExitedOwner) {
  ASSERT_TRUE(begin(owner));
  // The monitor must be asleep on the fake clock before time advances, or the tick could pass
  // before it waits for one.
  ASSERT_TRUE(clock.waitForSleepers(1));
  // A tick with the owner alive keeps the session, and the monitor waits again.
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(sessions(), 1u);

  owner.exit();
  EXPECT_EQ(sessions(), 1u);  // nothing notices before the next tick
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return VolumeTestPeer::runningMonitors(*volume) == 0; }));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(prompter->calls(), 1u);
}

TEST_F(EditSessionTest, MonitorOfAnEndedSessionStopsAtItsNextTick) {
  ASSERT_TRUE(begin(owner));
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(volume->endEditSession(kFile, kToken, owner.pid()));
  // Ending removes the session at once but does not wake the monitor, which finds nothing left to
  // watch only at its next tick.
  EXPECT_EQ(VolumeTestPeer::runningMonitors(*volume), 1u);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return VolumeTestPeer::runningMonitors(*volume) == 0; }));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(EditSessionTest, OnlyTheOwnerEndsASessionAndEndingIsIdempotent) {
  ASSERT_TRUE(begin(owner));
  for (uint32_t stranger : {owner.pid() + 1, 0u}) {
    auto refused = volume->endEditSession(kFile, kToken, stranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errnum(), EPERM);
  }
  EXPECT_EQ(sessions(), 1u);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 1u);

  // The three calls succeed for different reasons: the first ends the session through another
  // spelling of the path, the second finds it already gone, and the third names a token never
  // begun, so there is no owner to compare 4242 with.
  EXPECT_TRUE(volume->endEditSession("files/./notes.txt", kToken, owner.pid()));
  EXPECT_TRUE(volume->endEditSession(kFile, kToken, owner.pid()));
  EXPECT_TRUE(volume->endEditSession(kFile, kOtherToken, 4242));
  EXPECT_EQ(sessions(), 0u);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 2u);
}

TEST_F(EditSessionTest, BeginRefusesBadTokensAMissingCallerAndARefusedPrompt) {
  auto badToken = begin(owner, "0011");
  ASSERT_FALSE(badToken);
  EXPECT_EQ(badToken.error().message(), "invalid edit session token");

  auto noCaller = volume->beginEditSession(Context::background(), kFile, kToken, 0);
  ASSERT_FALSE(noCaller);
  EXPECT_EQ(noCaller.error().message(), "edit session caller is unavailable");
  EXPECT_EQ(prompter->calls(), 0u);

  prompter->refuseWith(prompt::ErrAuthorizationCancelled);
  auto refused = begin(owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), prompt::ErrAuthorizationCancelled);
  EXPECT_EQ(sessions(), 0u);

  // An unknown token ends successfully, but a malformed one is still an error.
  auto badEnd = volume->endEditSession(kFile, "zz", owner.pid());
  ASSERT_FALSE(badEnd);
  EXPECT_EQ(badEnd.error().message(), "invalid edit session token");
}

TEST_F(EditSessionTest, SessionsAreLimitedPerFileAndPerOwner) {
  // Formats i + 1 as 32 hex digits plus the terminator: token(0) ends in 1 and token(999) in 3e8.
  // The latter is unused as long as the per-file limit stays below 1000.
  auto token = [](size_t i) {
    char t[33];
    std::snprintf(t, sizeof t, "%032zx", i + 1);
    return std::string(t);
  };
  for (size_t i = 0; i < kMaxEditSessionsPerFile; ++i) ASSERT_TRUE(begin(owner, token(i)));
  auto full = begin(owner, token(999));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().errnum(), EUSERS);
  // Renewing a session takes no room; another file's room is the owner's, already used.
  EXPECT_TRUE(begin(owner, token(0)));
  auto elsewhere = begin(owner, token(999), "files/other.txt");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().errnum(), EUSERS);
  OwnerProcess second;
  EXPECT_TRUE(begin(second, token(999), "files/other.txt"));
  EXPECT_EQ(VolumeTestPeer::runningMonitors(*volume), 1u);
}

TEST_F(EditSessionTest, UppercaseTokenIsAccepted) {
  ASSERT_TRUE(begin(owner, "00112233445566778899AABBCCDDEEFF"));
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 1u);
  EXPECT_TRUE(volume->endEditSession(kFile, "00112233445566778899AABBCCDDEEFF", owner.pid()));
  EXPECT_EQ(sessions(), 0u);
}

// The editor its owner started for it: while it runs, the session stands
// whatever becomes of the owner's own waiting; its exit ends the session.
TEST_F(EditSessionTest, ASessionEndsWithTheEditorItsOwnerNamed) {
  // An editor has to be a child of the session's owner, so the test process itself is the owner
  // here.
  const auto self = static_cast<uint32_t>(::getpid());
  OwnerProcess editor;  // a child of this process, the session's owner
  ASSERT_TRUE(volume->beginEditSession(callerContext(self), kFile, kToken, self));
  struct Refused {
    uint32_t caller, editor;
  } refused[] = {{owner.pid(), editor.pid()}, {self, self}, {self, 1}};
  // The first caller does not own the session; in the other two the owner names itself and PID 1,
  // neither of which is its child.
  for (const Refused& r : refused) {
    auto named = volume->setEditSessionEditor(kFile, kToken, r.caller, r.editor);
    ASSERT_FALSE(named) << r.caller << " " << r.editor;
    EXPECT_EQ(named.error().errnum(), EPERM);
  }
  ASSERT_TRUE(volume->setEditSessionEditor(kFile, kToken, self, editor.pid()));
  // The fixture's owner process is also a child of this one, so only the earlier naming can refuse
  // it.
  EXPECT_FALSE(volume->setEditSessionEditor(kFile, kToken, self, owner.pid())) << "named once";
  EXPECT_EQ(volume->setEditSessionEditor(kFile, kOtherToken, self, editor.pid()).error().errnum(),
            ENOENT);

  // A minute is far past the ten seconds a session without an editor gets, so naming one has
  // lifted that limit.
  clock.advance(1min);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 1u);
  editor.exitUnreaped();
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 2u);
  EXPECT_EQ(sessions(), 0u);
}

// An editor quicker than its owner has exited before it is named.
TEST_F(EditSessionTest, AnEditorDoneBeforeItIsNamedEndsTheSession) {
  const auto self = static_cast<uint32_t>(::getpid());
  OwnerProcess editor;
  ASSERT_TRUE(volume->beginEditSession(callerContext(self), kFile, kToken, self));
  // Left unreaped, the PID still belongs to a child of the owner, so naming it succeeds and then
  // ends the session without any open.
  editor.exitUnreaped();
  ASSERT_TRUE(volume->setEditSessionEditor(kFile, kToken, self, editor.pid()));
  EXPECT_EQ(sessions(), 0u);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 2u);
}

// An owner that never names its editor (stopped while the user answered,
// say) keeps its session only briefly.
TEST_F(EditSessionTest, ASessionWithoutAnEditorEndsSoon) {
  ASSERT_TRUE(begin(owner));
  // The limit is exclusive: the session answers at 9 s and is gone at 10 s, although the owner
  // still runs.
  clock.advance(9s);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 1u);
  clock.advance(1s);
  open(kFile, 4242);
  EXPECT_EQ(prompter->calls(), 2u);
}

TEST_F(EditSessionTest, PromptNamesTheOwnerEvenWhenTheTokenCarriesNoCaller) {
  ASSERT_TRUE(volume->beginEditSession(Context::background(), kFile, kToken, owner.pid()));
  EXPECT_EQ(prompter->requests().front().pid, owner.pid());
}

}  // namespace
}  // namespace cofrix::access
