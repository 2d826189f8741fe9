// cofrix setup in process, its FUSE check answered both ways, with a
// recording xdg-open (and, where asked, an apt-get) as the only programs.
#include "cli/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/env.h"
#include "support/pty.h"
#include "support/wait.h"

namespace cofrix::cli {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// MISSING stands for the temporary path, which differs on each run; setup() puts it into the
// output before the comparison.
constexpr char kMissingFUSE[] =
    "FUSE:          action required \u2014 cannot open MISSING: no such file or directory "
    "(install the Debian package fuse3)\n";

// Runs the command against a private PATH and HOME. A test chooses what the command finds by
// adding or removing scripts in bin and by setting the display variables.
class SetupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir / "bin";
    opened = dir / "opened";
    fs::create_directories(bin);
    // The script writes to a side file and renames it, so a test that sees opened also sees its
    // whole content. mv needs its full path because PATH holds only bin.
    program("xdg-open", "echo \"$@\" > " + opened + ".part && /bin/mv " + opened + ".part " + opened);
    // Clearing both display variables keeps the session of whoever runs the tests from making the
    // command open a browser.
    env.set("PATH", bin).set("HOME", dir / "home").unset("DISPLAY").unset("WAYLAND_DISPLAY");
  }
  void program(const std::string& name, const std::string& body) {
    writeFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }
  struct Ran {
    std::string error, out;
  };
  Ran setup(std::vector<std::string> args, bool fuseReady) {
    // The failing answer comes from the real check on a path that does not exist, so its wording
    // is tested as well.
    Capability fuse = fuseReady ? Capability{"FUSE", true, "kernel FUSE available"}
                                : linuxFUSECapability(dir / "MISSING", true, true);
    std::ostringstream out, err;
    auto r = runSetupWith(args, {out, err}, fuse);
    std::string text = out.str();
    // Only the first occurrence is replaced, which is enough for the single FUSE line.
    if (auto at = text.find(dir / "MISSING"); at != std::string::npos)
      text.replace(at, (dir / "MISSING").size(), "MISSING");
    return {r ? "" : r.error().message(), text};
  }

  TempDir dir;
  std::string bin, opened;
  testing::ScopedEnv env;
};

// The apt-get line appears only when that program is found on PATH; the rest is the same for each
// system.
std::string guide(bool apt) {
  return std::string("Install FUSE 3 (the packages fuse3 and libfuse3-3) from your distribution:\n") +
         (apt ? "  sudo apt-get install fuse3 libfuse3-3\n" : "") +
         "FUSE is developed by the libfuse project:\n"
         "  https://github.com/libfuse/libfuse\n"
         "\n"
         "Then run:\n"
         "  cofrix doctor\n"
         "  cofrix mount\n";
}

TEST_F(SetupCommand, WithoutFUSEItGuidesAndOpensOnlyWhereItMay) {
  struct Case {
    std::vector<std::string> args;
    bool apt, graphical, opens;
  } cases[] = {
      {{"--no-open"}, true, true, false},
      {{"--no-open"}, false, false, false},
      {{}, true, false, false},  // no session to show a browser in
      {{}, false, true, true},
  };
  for (const Case& c : cases) {
    // Removes what an earlier case may have left; removing a file that is not there is no error.
    fs::remove(bin + "/apt-get");
    if (c.apt) program("apt-get", "exit 0");
    // Lives for one round, so DISPLAY from the first case is gone before the third, which expects
    // no browser.
    testing::ScopedEnv session;
    if (c.graphical) session.set("DISPLAY", ":99");
    Ran r = setup(c.args, false);
    // Missing FUSE is not a failure of this command: it succeeds and prints the guide.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, kMissingFUSE + guide(c.apt) +
                         (c.opens ? "Opened the libfuse project page.\n" : ""));
    if (c.opens) {
      // The command may return before the opener has finished, so the file is waited for.
      EXPECT_TRUE(testing::eventually([&] { return fs::exists(opened); }));
      EXPECT_EQ(readFile(opened), "https://github.com/libfuse/libfuse\n");
      fs::remove(opened);
    } else {
      EXPECT_FALSE(fs::exists(opened));
    }
  }
}

TEST_F(SetupCommand, AnOpenerThatCannotStartFailsTheCommand) {
  fs::remove(bin + "/xdg-open");
  testing::ScopedEnv session;
  // A Wayland session alone is enough for the command to try the browser.
  session.set("WAYLAND_DISPLAY", "wayland-0");
  Ran r = setup({}, false);
  EXPECT_EQ(r.error,
            "open the libfuse project page: start xdg-open: executable file not found in $PATH");
  // The guide is printed before the browser is tried, so the user has it even when that fails.
  EXPECT_EQ(r.out, kMissingFUSE + guide(false));
}

TEST_F(SetupCommand, WithFUSEItNamesTheNextCommands) {
  const std::string ready = "FUSE:          ready \u2014 kernel FUSE available\n";
  Ran fresh = setup({}, true);
  EXPECT_EQ(fresh.error, "");
  EXPECT_EQ(fresh.out, ready + "Continue with:\n  cofrix init\n  cofrix mount\n");
  fs::create_directories(dir / "home/.config/cofrix");
  // The file holds no usable settings, yet init is dropped from the advice: its presence decides,
  // not its content.
  writeFile(dir / "home/.config/cofrix/config.json", "{}");
  Ran initialized = setup({"--no-open"}, true);
  EXPECT_EQ(initialized.out, ready + "Continue with:\n  cofrix mount\n");
  EXPECT_FALSE(fs::exists(opened));
  // A stray word is refused even when FUSE is ready.
  EXPECT_EQ(setup({"now"}, true).error, "usage: cofrix setup [options]");
}

}  // namespace
}  // namespace cofrix::cli
