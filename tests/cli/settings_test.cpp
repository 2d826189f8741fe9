/*
 * Checks how settings are created, saved, loaded and changed, using real files in a temporary
 * directory. The saved file is compared byte for byte, then loaded again to see that the values
 * survive. Validation is tried on each way in: creating, loading and changing the mount point. A
 * refused change must leave the old value in place, and errors from loadSettings must end by
 * telling the user to run init.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/pty.h"

namespace cofrix::cli {
namespace {

using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;
using namespace std::chrono_literals;

class SettingsTest : public ::testing::Test {
 protected:
  // Runs before each test, so it also puts HOME back after the test that unsets it.
  void SetUp() override { setenv("HOME", dir.path().c_str(), 1); }
  // Each call overwrites the same config.json, so a table of cases can reuse it.
  std::string file(const std::string& body) {
    std::string p = dir / "config.json";
    writeFile(p, body);
    return p;
  }
  TempDir dir;
};

TEST_F(SettingsTest, SavedFileHasTheExactLayout) {
  // Nothing here makes the cfg directory, so save has to create it.
  auto s = Settings::create(dir / "cfg/config.json", dir / "a&b<v>", dir / "mnt", 90s);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->save());
  const std::string root = dir.path().string();
  EXPECT_EQ(readFile(dir / "cfg/config.json"),
            "{\n  \"version\": 2,\n  \"vault\": \"" + root + "/a\\u0026b\\u003cv\\u003e\",\n"
            "  \"mountPoint\": \"" + root + "/mnt\",\n  \"unlockFor\": \"1m30s\"\n}\n");
  s->setTouchID(true);
  ASSERT_TRUE(s->save());
  EXPECT_NE(readFile(dir / "cfg/config.json").find("\"unlockFor\": \"1m30s\",\n  \"touchId\": true\n}\n"),
            std::string::npos);
  auto back = Settings::load(dir / "cfg/config.json");
  ASSERT_TRUE(back);
  // Loading turns the escapes back into the plain characters.
  EXPECT_EQ(back->vault(), root + "/a&b<v>");
  EXPECT_TRUE(back->touchID());
  EXPECT_EQ(*back->unlockDuration(), 90s);
}

TEST_F(SettingsTest, StoredUnlockTextSurvivesALoadAndSave) {
  // Keys match without regard to case, and an unknown key is skipped along with its nested value.
  std::string p = file("{\"Version\":2,\"VAULT\":\"" + (dir / "v") + "\",\"mountpoint\":\"" + (dir / "m") +
                       "\",\"unlockFor\":\"300s\",\"unknown\":[1,{\"x\":2}]}");
  auto s = Settings::load(p);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->unlockFor(), "300s");
  // Saving keeps the text as it was read, so "300s" stays. Only setting the duration rewrites it
  // in the standard form, 5m0s.
  ASSERT_TRUE(s->save());
  EXPECT_NE(readFile(p).find("\"unlockFor\": \"300s\""), std::string::npos);
  ASSERT_TRUE(s->setUnlockDuration(300s));
  EXPECT_EQ(s->unlockFor(), "5m0s");
  EXPECT_EQ(s->setUnlockDuration(-1s).error().message(), "unlock duration cannot be negative");
}

TEST_F(SettingsTest, LoadFailuresTellTheUserToInit) {
  const std::string v = dir / "v", m = dir / "m";
  struct Case { std::string body, message; };
  // The last body is valid JSON followed by 4 << 20 = 4194304 spaces. It must fail for its size
  // before anyone notices that it has no vault.
  const Case cases[] = {
      {"{\"version\":1,\"vault\":\"" + v + "\",\"mountPoint\":\"" + m + "\"}",
       "unsupported settings version 1"},
      {"{\"version\":2,\"mountPoint\":\"" + m + "\"}", "settings do not define a vault"},
      {"{\"version\":2,\"vault\":\"" + v + "\"}", "settings do not define a mount point"},
      {"{\"version\":2,\"vault\":\"" + v + "\",\"mountPoint\":\"" + m + "\",\"unlockFor\":\"soon\"}",
       "invalid unlock duration \"soon\""},
      {"{\"version\":2,\"vault\":\"" + v + "\",\"mountPoint\":\"" + m + "\",\"unlockFor\":\"-5s\"}",
       "invalid unlock duration \"-5s\""},
      {"{\"version\":2,\"vault\":\"" + v + "\",\"mountPoint\":\"" + v + "/mnt\"}",
       "vault and mount point must not contain each other"},
      {"{\"version\":\"2\"}", "parse cofrix settings: "},
      {"{\"version\":2,\"touchId\":\"yes\"}", "parse cofrix settings: "},
      {"[]", "parse cofrix settings: "},
      {"{\"version\":2}" + std::string(4 << 20, ' '), "parse cofrix settings: JSON document exceeds the maximum size"},
  };
  for (const Case& c : cases) {
    auto s = loadSettings(file(c.body));
    ASSERT_FALSE(s) << c.message;
    // The middle of the message may hold the JSON parser's own detail, so only its two ends are
    // compared.
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with("; run \"cofrix init\" first")) << s.error().message();
  }
  auto missing = loadSettings(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open cofrix settings: open " + (dir / "none.json") +
                                           ": no such file or directory; run \"cofrix init\" first");
  // The system error number survives the added text, so callers can tell a missing file from a
  // broken one.
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST_F(SettingsTest, DefaultLocationsFollowHome) {
  EXPECT_EQ(*defaultSettingsPath(), dir / ".config/cofrix/config.json");
  EXPECT_EQ(*defaultConfigEntry("mnt"), dir / ".config/cofrix/mnt");
  unsetenv("HOME");
  auto r = defaultSettingsPath();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("find user home directory: "));
}

TEST_F(SettingsTest, MountPointChangesAreValidated) {
  auto s = *Settings::create(dir / "c.json", dir / "v", dir / "m", 0s);
  EXPECT_EQ(s.unlockFor(), "0s");
  // A mount point inside the vault is refused, and the next line shows that the old one is kept.
  EXPECT_FALSE(s.setMountPoint(dir / "v/inner"));
  EXPECT_EQ(s.mountPoint(), dir / "m");
  // elsewhere does not exist, yet the path is accepted: ".." is worked out on the text, which
  // leaves m2.
  ASSERT_TRUE(s.setMountPoint(dir / "elsewhere/../m2"));
  EXPECT_EQ(s.mountPoint(), dir / "m2");
}

TEST_F(SettingsTest, PathsThatJsonCannotHoldAreRefused) {
  // The byte 0xff cannot occur in UTF-8, and the message shows it as \xff to stay printable.
  // Below, 0xc3 starts a two-byte character that never ends, and 0xfe is invalid anywhere.
  auto vault = Settings::create(dir / "c.json", dir / "v\xffx", dir / "m", 0s);
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().message(),
            "vault path \"" + (dir / "v") + "\\xffx\" is not valid UTF-8");
  EXPECT_FALSE(Settings::create(dir / "c.json", dir / "v", dir / "m\xc3", 0s));
  auto s = *Settings::create(dir / "c.json", dir / "v", dir / "m", 0s);
  EXPECT_FALSE(s.setMountPoint(dir / "m\xfe"));
  EXPECT_EQ(s.mountPoint(), dir / "m");
}

}  // namespace
}  // namespace cofrix::cli
