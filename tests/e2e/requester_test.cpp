// Who asks, end to end, with the service and every program run as a user's
// are, without root's capability to look into a program that hides its
// executable: such a program is named by the name it gives itself, marked
// unverified; cofrix's own commands, which hide theirs too, by their command.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/child.h"
#include "support/serving_home.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Hides its executable, under another name when one is given, prints its
// PID, tries to pass for a cofrix command, then reads the file.
constexpr const char* kHiddenReader = R"(
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if len(sys.argv) > 3:
    libc.prctl(15, sys.argv[3].encode(), 0, 0, 0)  # PR_SET_NAME
libc.prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
try:
    os.setxattr(sys.argv[2], "com.mivrak.cofrix.own-command", b"")
    announced = "announced"
except OSError as e:
    announced = errno.errorcode[e.errno]
print(os.getpid(), announced, flush=True)
try:
    sys.stdout.write(open(sys.argv[1]).read())
except PermissionError:
    sys.exit(1)
)";

class Requesters : public testing::ServingHome {
 protected:
  void SetUp() override {
    ServingHome::SetUp();
    launcher = withoutPtraceCapability();
    file = home + "/notes.txt";
    writeFile(file, "the notes\n");
    startService();
  }

  // Runs argv as a user's program: with the service's capabilities, no more.
  static testing::RunResult runAsUser(std::vector<std::string> argv,
                                      const std::string& out = "") {
    const std::vector<std::string> prefix = withoutPtraceCapability();
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return testing::run(argv, "", out);
  }

  // The stored access records, once there are `n`.
  std::vector<nlohmann::json> records(size_t n) {
    std::vector<nlohmann::json> out;
    EXPECT_TRUE(testing::eventuallyPolled([&] {
      out.clear();
      std::istringstream in(readFile(home + "/.config/cofrix/access.log"));
      for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
      return out.size() >= n;
    }));
    return out;
  }

  // Whether a process lets a user's program read which executable it runs.
  static bool executableReadable(pid_t pid) {
    return runAsUser({"/usr/bin/readlink", "/proc/" + std::to_string(pid) + "/exe"}).exitCode == 0;
  }

  std::string file;
};

TEST_F(Requesters, AHiddenProgramIsUnidentifiedWhateverNameItTakes) {
  ASSERT_EQ(runAsUser({COFRIX_BINARY, "encrypt", file}).exitCode, 0);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(
      prompts()[0].starts_with("Authorize create access to " + file + " by cofrix encrypt (PID "))
      << prompts()[0];

  struct Case {
    std::vector<std::string> name;  // the name it takes; none: its own
    std::string shown;
    bool cancelled;
  } cases[] = {{{}, "python3", false}, {{"cofrix"}, "cofrix", false}, {{}, "python3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.cancelled) writeFile(home + "/cancel", "");
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kHiddenReader, file, mnt};
    argv.insert(argv.end(), c.name.begin(), c.name.end());
    ASSERT_EQ(runAsUser(argv, home + "/out").exitCode, c.cancelled ? 1 : 0);
    fs::remove(home + "/cancel");
    std::istringstream out(readFile(home + "/out"));
    std::string pid, announced;
    out >> pid >> announced;
    EXPECT_EQ(announced, "EPERM");
    const std::string by =
        " by an unidentified program (name \"" + c.shown + "\", PID " + pid + ")";
    // A hidden program cannot be told from another: only its own run is
    // covered.
    EXPECT_EQ(prompts().back(), "Authorize read access to " + file + by +
                                    ". Approving lets this run of the program read it again for "
                                    "1 minute, while it runs.");
    if (c.cancelled) {
      EXPECT_NE(
          readFile(home + "/service.log").find("authorization cancelled: read of " + file + by),
          std::string::npos)
          << readFile(home + "/service.log");
    }
  }

  const auto all = records(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["command"], "encrypt");
  EXPECT_EQ(all[0]["program"], fs::canonical(COFRIX_BINARY).string());
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(all[i].dump());
    EXPECT_EQ(all[i]["program"], "");
    EXPECT_EQ(all[i]["name"], cases[i - 1].shown);
    EXPECT_FALSE(all[i].contains("command"));
  }
  auto table = cofrix({"log"});
  EXPECT_NE(table.out.find("unidentified \"cofrix\""), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("cofrix encrypt"), std::string::npos) << table.out;
}

// cofrix edit hides itself like the other commands that may hold secrets,
// and its session ends with its editor, even while the command is stopped.
TEST_F(Requesters, AnEditIsNamedHardenedAndEndsWithItsEditor) {
  ASSERT_EQ(runAsUser({COFRIX_BINARY, "encrypt", file}).exitCode, 0);
  const std::string editor = home + "/editor";
  writeFile(editor, "#!/bin/sh\necho $$ > '" + home + "/editor.pid'\nfor last; do :; done\n" +
                        "cat \"$last\" > '" + home + "/seen'\nexec sleep 600\n");
  fs::permissions(editor, fs::perms::owner_all);
  std::vector<std::string> argv = withoutPtraceCapability();
  argv.insert(argv.end(), {COFRIX_BINARY, "edit", "--vim", editor, file});
  testing::Child edit(argv, home + "/edit.log");
  ASSERT_TRUE(testing::eventuallyPolled([&] { return readFile(home + "/seen") == "the notes\n"; }))
      << readFile(home + "/edit.log");
  const pid_t editorPid = std::stoi(readFile(home + "/editor.pid"));
  EXPECT_EQ(prompts().back(), "Authorize edit access to " + file + " by cofrix edit (PID " +
                                  std::to_string(edit.pid()) +
                                  "). Approving allows every open of it while the editor runs.");
  EXPECT_FALSE(executableReadable(edit.pid()));
  EXPECT_TRUE(executableReadable(editorPid));

  // Within the session a reader is not asked.
  const size_t asked = prompts().size();
  ASSERT_EQ(runAsUser({"/usr/bin/cat", file}).exitCode, 0);
  EXPECT_EQ(prompts().size(), asked);

  ASSERT_EQ(::kill(edit.pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(editorPid, SIGKILL), 0);
  ASSERT_EQ(runAsUser({"/usr/bin/cat", file}).exitCode, 0);
  ASSERT_EQ(prompts().size(), asked + 1);
  EXPECT_TRUE(prompts().back().starts_with("Authorize read access to " + file + " by /usr/bin/cat"))
      << prompts().back();
  ::kill(edit.pid(), SIGCONT);
  EXPECT_EQ(edit.waitExit(), 1);
}

}  // namespace
}  // namespace cofrix
