// What one remembered approval answers: the run that asked, later runs of
// the same program file within the window, only the access it was given.
#include <gtest/gtest.h>

#include "access/approval.h"

namespace cofrix::access {
namespace {

using namespace std::chrono_literals;

// Near twins: kCatReplaced has kCat's path but another last number, and kReusedPid has kRun's 100
// but another second number. Matching by path or PID alone would fail the cases below.
const host::ExecutableIdentity kCat{"/usr/bin/cat", 1, 10};
const host::ExecutableIdentity kCatReplaced{"/usr/bin/cat", 1, 11};
const host::ExecutableIdentity kCurl{"/usr/bin/curl", 1, 20};
const host::ProcessIdentity kRun{100, 5000};
const host::ProcessIdentity kLaterRun{101, 6000};
const host::ProcessIdentity kReusedPid{100, 7000};

TEST(AccessOf, OperationWords) {
  EXPECT_EQ(accessOf("read"), kReadAccess);
  EXPECT_EQ(accessOf("truncate"), kWriteAccess);
  EXPECT_EQ(accessOf("create"), kCreateAccess);
  // A compound word needs the union of its parts; an edit both reads and writes.
  EXPECT_EQ(accessOf("read/write"), kReadAccess | kWriteAccess);
  EXPECT_EQ(accessOf("edit"), kReadAccess | kWriteAccess);
}

TEST(Approval, CoversWhatItsPromptNamed) {
  const Clock::Instant t0{};
  Approval read;
  read.run = kRun;
  read.program = kCat;
  read.runAccess = read.laterAccess = kReadAccess;
  // Two windows: the run that asked has one minute, later runs of the program have five.
  read.runUntil = t0 + 1min;
  read.laterUntil = t0 + 5min;

  Approval hidden = read;  // a run whose executable could not be read
  // With no program to compare, only the run itself can match. Two unknown programs must not pass
  // for the same one, so a later run is refused even inside its window.
  hidden.program = std::nullopt;

  struct Case {
    const char* name;
    const Approval& approval;
    AccessSet needed;
    Requester who;
    ApprovalScope scope;
    // Counted from t0. 30s lies inside both windows, so there only the named difference decides;
    // 4min and 5min test the longer window, whose end is already outside it.
    Duration at;
    bool covered;
  };
  const Case cases[] = {
      {"same run, same access", read, kReadAccess, {kRun, kCat}, ApprovalScope::kProgram, 30s, true},
      {"same run, write", read, kWriteAccess, {kRun, kCat}, ApprovalScope::kProgram, 30s, false},
      {"same run, read/write", read, kReadAccess | kWriteAccess, {kRun, kCat},
       ApprovalScope::kProgram, 30s, false},
      {"later run of the same file", read, kReadAccess, {kLaterRun, kCat},
       ApprovalScope::kProgram, 4min, true},
      {"later run after the window", read, kReadAccess, {kLaterRun, kCat},
       ApprovalScope::kProgram, 5min, false},
      {"program replaced at its path", read, kReadAccess, {kLaterRun, kCatReplaced},
       ApprovalScope::kProgram, 30s, false},
      {"another program", read, kReadAccess, {kLaterRun, kCurl}, ApprovalScope::kProgram, 30s,
       false},
      {"another program, scope any", read, kReadAccess, {kLaterRun, kCurl},
       ApprovalScope::kAnyProgram, 30s, true},
      {"scope any still checks the access", read, kWriteAccess, {kLaterRun, kCurl},
       ApprovalScope::kAnyProgram, 30s, false},
      {"a reused PID is another run", read, kReadAccess, {kReusedPid, kCurl},
       ApprovalScope::kProgram, 30s, false},
      {"the run exec'd another program", read, kReadAccess, {kRun, kCurl},
       ApprovalScope::kProgram, 30s, false},
      {"a hidden program, same run", hidden, kReadAccess, {kRun, std::nullopt},
       ApprovalScope::kProgram, 30s, true},
      {"a hidden program, later run", hidden, kReadAccess, {kLaterRun, std::nullopt},
       ApprovalScope::kProgram, 4min, false},
      {"unknown requester", read, kReadAccess, {std::nullopt, std::nullopt},
       ApprovalScope::kProgram, 30s, false},
  };
  // The name is printed on failure, as the cases share one line of code.
  for (const Case& c : cases) {
    EXPECT_EQ(c.approval.covers(c.needed, c.who, c.scope, t0 + c.at), c.covered) << c.name;
  }
}

TEST(Approval, AFileARunCreatedIsItsOwnForTheRunOnly) {
  const Clock::Instant t0{};
  Approval created;
  created.run = kRun;
  created.program = kCat;
  created.runAccess = kReadAccess | kWriteAccess | kCreateAccess;
  // Later runs may create but not read: what the first run wrote into the file was approved for
  // that run alone.
  created.laterAccess = kCreateAccess;
  created.runUntil = t0 + 1min;
  created.laterUntil = t0 + 5min;
  EXPECT_TRUE(created.covers(kReadAccess | kWriteAccess, {kRun, kCat}, ApprovalScope::kProgram,
                             t0 + 10s));
  EXPECT_FALSE(created.covers(kReadAccess, {kLaterRun, kCat}, ApprovalScope::kProgram, t0 + 10s));
  // heldBy() takes no access, only who asks and when: it is true for the later run that covers()
  // has just refused a read, and false for another program.
  EXPECT_TRUE(created.heldBy({kLaterRun, kCat}, ApprovalScope::kProgram, t0 + 10s));
  EXPECT_FALSE(created.heldBy({kLaterRun, kCurl}, ApprovalScope::kProgram, t0 + 10s));
}

}  // namespace
}  // namespace cofrix::access
