/*
 * Checks the functions that report whether the system has what cofrix needs: a mount helper, a
 * usable FUSE device and a way to ask for a secret. Each takes the facts as arguments, so the
 * tests can pass temporary files and flags in place of the real system. The last test fixes how
 * such a report is printed.
 */
#include "cli/capability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/pty.h"

namespace cofrix::cli {
namespace {

using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

TEST(MountHelper, OnlyAnExecutableNonDirectoryCounts) {
  TempDir dir;
  writeFile(dir / "plain", "");
  chmod((dir / "plain").c_str(), 0644);
  writeFile(dir / "exec", "");
  chmod((dir / "exec").c_str(), 0755);
  // Directories usually carry execute permission as well, so a check of that permission alone
  // would accept this one.
  std::filesystem::create_directory(dir / "dir");
  struct Case {
    std::vector<std::string> candidates;
    // An unusable candidate does not end the search: plain followed by exec is ready.
    bool ready;
  } cases[] = {
      {{dir / "missing", dir / "plain"}, false},
      {{dir / "dir"}, false},
      {{dir / "plain", dir / "exec"}, true},
      {{dir / "dir", dir / "exec"}, true},
  };
  for (const auto& c : cases) {
    Capability got = mountHelperCapability(c.candidates);
    EXPECT_EQ(got.ready, c.ready) << c.candidates[0];
    EXPECT_EQ(got.name, "macFUSE");
    EXPECT_EQ(got.detail, c.ready ? "mount helper available"
                                  : "not installed or its mount helper is unavailable");
  }
}

TEST(LinuxFUSE, NeedsTheDeviceAndRootOrFusermount) {
  TempDir dir;
  writeFile(dir / "fuse", "");
  writeFile(dir / "closed", "");
  ::chmod((dir / "closed").c_str(), 0);
  // This is the user really running the test, while the field root below is just the argument
  // passed in. The closed device has mode 0, so its expected result follows the real user.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string device;
    bool root, fusermount, ready;
    std::string advice;  // in the detail when not ready
  } cases[] = {
      {dir / "fuse", true, false, true, ""},
      {dir / "fuse", false, true, true, ""},
      {dir / "fuse", false, false, false, "install the Debian package fuse3"},
      {dir / "missing", true, true, false, "install the Debian package fuse3"},
      // Root opens anything: only an ordinary user meets a closed device.
      {dir / "closed", true, true, root, root ? "" : "the device is not open to this user"},
  };
  for (const auto& c : cases) {
    Capability got = linuxFUSECapability(c.device, c.root, c.fusermount);
    EXPECT_EQ(got.ready, c.ready) << c.device << c.root << c.fusermount;
    if (!c.ready) {
      EXPECT_NE(got.detail.find(c.advice), std::string::npos) << got.detail;
    }
  }
}

TEST(LinuxPrompt, AskpassOrZenityInAGraphicalSession) {
  TempDir dir;
  writeFile(dir / "askpass", "#!/bin/sh\n");
  chmod((dir / "askpass").c_str(), 0755);
  // A given askpass path decides alone: a missing one fails even with zenity and a graphical
  // session, and a good one needs neither. With an empty path, both of the others are required.
  struct Case {
    std::string askpass;
    bool zenity, graphical, ready;
  } cases[] = {
      {dir / "askpass", false, false, true},
      {dir / "missing", true, true, false},
      {"", true, true, true},
      {"", true, false, false},
      {"", false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linuxPromptCapability(c.askpass, c.zenity, c.graphical).ready, c.ready)
        << c.askpass << c.zenity << c.graphical;
}

TEST(CapabilityLine, NamePaddedThenStateAndDetail) {
  // The name and its colon fill 15 columns: 8 characters and 7 spaces for macFUSE, 7 and 8 for
  // Prompt. An empty detail drops the dash too.
  std::ostringstream out;
  printCapability(out, {"macFUSE", true, "mount helper available"});
  printCapability(out, {"Prompt", false, ""});
  EXPECT_EQ(out.str(),
            "macFUSE:       ready \u2014 mount helper available\n"
            "Prompt:        action required\n");
}

}  // namespace
}  // namespace cofrix::cli
