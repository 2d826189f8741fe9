// The update settings and the cached notice, in process with a HOME of the
// test's own.
#include "cli/update.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env.h"
#include "support/pty.h"
#include "update/state.h"
#include "version.h"

namespace cofrix::cli {
namespace {

// Each test gets a directory of its own as HOME, so the state file one test records is not there
// for the next. Members are destroyed in reverse order, so env goes before the directory its HOME
// points into.
class UpdateSettings : public ::testing::Test {
 protected:
  void SetUp() override { env.set("HOME", dir.path().string()); }
  std::string notice(std::string_view word) {
    std::ostringstream err;
    printCachedUpdateNotice(word, err);
    return err.str();
  }
  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(UpdateSettings, TheReleaseAddressComesFromTheEnvironmentWhenSet) {
  struct Case {
    const char* value;
    std::string base;
  } cases[] = {
      {"  ", kUpdateBaseURL},
      {"https://example.test/r///", "https://example.test/r"},
      {" https://example.test/r \n", "https://example.test/r"},
  };
  for (const Case& c : cases) {
    env.set("COFRIX_UPDATE_BASE", c.value);
    EXPECT_EQ(newUpdateClient().baseURL(), c.base) << c.value;
  }
  env.unset("COFRIX_UPDATE_BASE");
  EXPECT_EQ(newUpdateClient().baseURL(), kUpdateBaseURL);
  EXPECT_EQ(updateStatePath().value(), dir / ".config/cofrix/update.json");
}

TEST_F(UpdateSettings, TheNoticeNamesOnlyANewerRelease) {
  EXPECT_EQ(notice("status"), "");  // no state yet
  ASSERT_TRUE(recordAvailableUpdate("0.3.0", true));
  EXPECT_EQ(notice("status"), "cofrix 0.3.0 is available; update with \"cofrix update\"\n");
  // 0.3.0 is still recorded here, so an empty notice comes from the word alone.
  for (const char* word : {"-h", "help", "--help", "serve", "update", "version", "-version",
                           "--version", "__touchid-helper", "__supervise"})
    EXPECT_EQ(notice(word), "") << word;
  // The running version itself is not news.
  ASSERT_TRUE(update::saveState(*updateStatePath(), update::State{1, std::nullopt, kVersion, ""}));
  EXPECT_EQ(notice("status"), "");
  // A newer release goes back in first, so that the next call has something to clear.
  ASSERT_TRUE(recordAvailableUpdate("0.3.0", true));
  ASSERT_TRUE(recordAvailableUpdate(kVersion, false));
  // Read back from disk: recording the running version empties the available release but keeps a
  // check time.
  auto state = update::loadState(*updateStatePath());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->available, "");
  EXPECT_TRUE(state->checkedAt.has_value());
  EXPECT_EQ(notice("status"), "");
}

}  // namespace
}  // namespace cofrix::cli
