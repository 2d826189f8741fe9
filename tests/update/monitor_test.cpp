// The monitor's decisions on a time the test sets, with the server's answer
// and the notification's outcome scripted.
#include "update/monitor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_clock.h"
#include "support/pty.h"
#include "support/wait.h"

namespace cofrix::update {
namespace {

using namespace std::chrono;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// Holds the scripted server and notifier. The mutex guards the clock, the answers and the counters
// because the service test reads and changes them while a monitor may be calling the callbacks.
class UpdateMonitorTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so it must outlive whatever holds them.
  MonitorDeps deps() {
    return {"0.2.0", [this]() -> Result<std::string> { return path; },
            [this] {
              std::lock_guard lock(mu);
              return now;
            },
            [this](const Context&) -> Result<std::string> {
              std::lock_guard lock(mu);
              ++checks;
              // A leading "!" makes the check fail, with the rest of the text as its message.
              if (!latest.empty() && latest[0] == '!') return fail(latest.substr(1));
              return latest;
            },
            [this](const std::string& v) -> Result<void> {
              std::lock_guard lock(mu);
              // Recorded before the outcome is chosen, so the list counts attempts, including
              // failed ones.
              notified.push_back(v);
              if (!notifyWorks) return fail("no graphical session to show a notification in");
              return {};
            }};
  }
  void check() { checkUpdateIfDue(Context::background(), log, deps()); }
  State state() { return *loadState(path); }
  std::string logged() {
    std::string text = out.str();
    // Emptied so that each call returns only what was logged since the last one.
    out.str("");
    // Drop each line's date and time.
    std::string lines;
    std::istringstream in(text);
    // The prefix is 20 characters; substr would throw on a shorter line.
    for (std::string line; std::getline(in, line);) lines += line.substr(20) + "\n";
    return lines;
  }

  TempDir dir;
  std::string path = dir / "update.json";
  std::mutex mu;
  WallTime now = WallTime(seconds(1800000000));
  std::string latest = "0.3.0";
  bool notifyWorks = true;
  int checks = 0;
  std::vector<std::string> notified;
  std::ostringstream out;
  // Declared after the stream it is built on, since members are initialised in order of
  // declaration.
  Logger log{out};
};

TEST_F(UpdateMonitorTest, ADayPassesBetweenChecks) {
  check();  // no state file: due
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(state().checkedAt, now);
  now += hours(23);
  check();
  EXPECT_EQ(checks, 1);
  // 23 + 1 hours: exactly 24 hours after the recorded check is already due.
  now += hours(1);
  check();
  EXPECT_EQ(checks, 2);
  // A check recorded in the future is due at once.
  now -= hours(48);
  check();
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(logged(), "");
}

TEST_F(UpdateMonitorTest, EachNewVersionIsNotifiedOnceAndAFailedNotificationIsRetried) {
  notifyWorks = false;
  check();
  EXPECT_EQ(logged(), "update notification: no graphical session to show a notification in\n");
  EXPECT_EQ(state().available, "0.3.0");
  // Left empty by the failure, which is what makes the next check try the same version again.
  EXPECT_EQ(state().lastNotified, "");
  notifyWorks = true;
  now += hours(24);
  check();
  EXPECT_EQ(state().lastNotified, "0.3.0");
  now += hours(24);
  check();  // the same version again: no second notification
  // The failed attempt and its retry; the third check added nothing.
  EXPECT_EQ(notified, (std::vector<std::string>{"0.3.0", "0.3.0"}));
  latest = "0.4.0";
  now += hours(24);
  check();
  EXPECT_EQ(notified.back(), "0.4.0");
  // The running version itself: nothing is available any more, both fields are cleared, and the
  // count stays at three.
  latest = "0.2.0";
  now += hours(24);
  check();
  EXPECT_EQ(state().available, "");
  EXPECT_EQ(state().lastNotified, "");
  EXPECT_EQ(notified.size(), 3u);
}

TEST_F(UpdateMonitorTest, FailuresAreLoggedAndOnlyTheCheckTimeIsKept) {
  // No check time, so the first check is due, and both version fields are filled to show that they
  // survive a failure.
  ASSERT_TRUE(saveState(path, State{1, std::nullopt, "0.3.0", "0.3.0"}));
  latest = "!read latest cofrix version: GET https://x/latest.txt: 404 Not Found";
  check();
  EXPECT_EQ(logged(), "update check: read latest cofrix version: GET https://x/latest.txt: 404 Not Found\n");
  State kept = state();
  EXPECT_EQ(kept.checkedAt, now);
  EXPECT_EQ(kept.available, "0.3.0");
  now += hours(1);
  check();  // the failed check counts: not due again for a day
  EXPECT_EQ(checks, 1);

  // A state that cannot be loaded is logged and treated as due, although only an hour has passed
  // since the last check.
  writeFile(path, "{\"version\": 9}");
  latest = "not a version";
  check();
  EXPECT_EQ(logged(), "update state: unsupported update state version\n"
                      "compare update version: \"not a version\" is not a semantic version\n");
  EXPECT_EQ(checks, 2);
}

TEST_F(UpdateMonitorTest, TheServiceChecksAtOnceThenDaily) {
  testing::FakeClock clock;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  {
    // The inner scope destroys the monitor before the count is read without the lock below.
    UpdateMonitor monitor(ctx, log, clock, deps());
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return checks == 1;
    }));
    {
      std::lock_guard lock(mu);
      // Moved before the sleeper is woken; otherwise the woken check would find that no time had
      // passed and would skip.
      now += hours(24);
    }
    // The monitor must already be sleeping, so that the advance covers its whole wait.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(hours(24));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return checks == 2;
    }));
    cancel();
  }
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace cofrix::update
