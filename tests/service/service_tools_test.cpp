// The service definitions as the programs that read them judge them:
// systemd-analyze for the user unit, desktop-file-validate for the autostart
// entry, Python's plistlib for the launchd property list. Paths carry every
// character the writers must escape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/fileio.h"
#include "base/subprocess.h"
#include "service/service.h"
#include "service/service_launchd.h"
#include "service/service_supervisor.h"
#include "service/service_systemd.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix::service {
namespace {

namespace fs = std::filesystem;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// Each test has a writer build a definition from the fixture's paths, saves it in a temporary
// directory and takes an outside program's exit code and output as the verdict. The fixture has to
// lay out the directories and the program link first, since one of those programs looks at the
// disk as well as the text. A program that cannot be started or waited for reports -1 with the
// reason as its output, so the failed check prints why. The property list test goes further and
// compares the parsed content.
struct Ran {
  int code = -1;
  std::string out;
};

Ran runTool(const std::vector<std::string>& argv) {
  SubprocessOptions options;
  options.argv = argv;
  auto child = Subprocess::start(Context::background(), std::move(options));
  if (!child) return {-1, child.error().message()};
  auto status = child->wait();
  if (!status) return {-1, status.error().message()};
  // Both streams are joined, so an empty `out` means the tool was silent on each.
  return {status->code, status->output + status->error};
}

class ServiceDefinitionTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tricky);
    fs::create_directories(fs::path(executable).parent_path());
    // systemd-analyze checks that the program exists.
    fs::create_symlink(COFRIX_BINARY, executable);
    env.set("XDG_RUNTIME_DIR", dir.path().string());
  }
  // Returns a value, so it can only use EXPECT: a failed definition is recorded, an empty file is
  // written and the test goes on.
  std::string written(const std::string& name, const Result<std::string>& definition) {
    EXPECT_TRUE(definition) << definition.error().message();
    std::string path = dir / name;
    writeFile(path, definition ? *definition : "");
    return path;
  }

  TempDir dir;
  cofrix::testing::ScopedEnv env;
  // The members below are built from `dir` and this path in declaration order, so they must stay
  // after them. Among the characters, `&` and `<` matter to XML, `%h` is a systemd specifier and
  // `$x` reads as a variable.
  const std::string tricky = dir / "a b&<>'\"$x%h;`~#\\q";
  // systemd runs no program whose path holds a quote or a backslash.
  const std::string executable = dir / "a b&<>$x%h;`~#/cofrix";
  const std::string settings = tricky + "/config.json";
  const std::string log = tricky + "/cofrix.log";
};

TEST_F(ServiceDefinitionTools, SystemdAcceptsTheUserUnit) {
  std::string unit = written("com.mivrak.cofrix.service",
                             systemdUnitDefinition(executable, settings, log,
                                                   {{"COFRIX_ASKPASS", tricky + "/askpass"},
                                                    {"DISPLAY", ":0"}}));
  Ran verified = runTool({"systemd-analyze", "--user", "verify", unit});
  EXPECT_EQ(verified.code, 0) << verified.out;
  // Warnings can leave the exit code at 0, so silence is checked too.
  EXPECT_EQ(verified.out, "");

  // Only the program path changes: `settings` holds the same quotes and backslash and was accepted
  // above.
  auto refused = systemdUnitDefinition(tricky + "/cofrix", settings, log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot run " + tricky +
                                           "/cofrix from a systemd unit: its path holds a quote "
                                           "or a backslash");

  // The tool does catch what the writer must avoid.
  std::string broken = written("broken.service", "[Service]\nExecStart=cofrix serve\n");
  EXPECT_NE(runTool({"systemd-analyze", "--user", "verify", broken}).code, 0);
}

TEST_F(ServiceDefinitionTools, DesktopFileValidateAcceptsTheAutostartEntry) {
  std::string entry =
      written("com.mivrak.cofrix.desktop", autostartDefinition(tricky + "/cofrix", settings));
  Ran validated = runTool({"desktop-file-validate", entry});
  EXPECT_EQ(validated.code, 0) << validated.out;
  EXPECT_EQ(validated.out, "");

  // Inside a quoted Exec argument a `$` needs escaping, and here it is bare.
  std::string broken = written("broken.desktop", "[Desktop Entry]\nType=Application\nName=x\n"
                                                 "Exec=\"/a $b\" serve\n");
  EXPECT_NE(runTool({"desktop-file-validate", broken}).code, 0);
}

TEST_F(ServiceDefinitionTools, PlistlibReadsThePropertyListWithItsKeys) {
  std::string plist = written("com.mivrak.cofrix.plist",
                              launchAgentDefinition(tricky + "/cofrix", settings, log));
  Ran parsed = runTool({"python3", "-c",
                        "import json, plistlib, sys\n"
                        "with open(sys.argv[1], 'rb') as f:\n"
                        "    print(json.dumps(plistlib.load(f, fmt=plistlib.FMT_XML)))\n",
                        plist});
  // Stops here on failure, because parsing an error message as JSON would throw.
  ASSERT_EQ(parsed.code, 0) << parsed.out;
  // The outer list holds only name and value pairs, so it becomes an object; the four strings of
  // ProgramArguments become an array.
  nlohmann::json want = {
      {"Label", "com.mivrak.cofrix"},
      {"ProgramArguments", {tricky + "/cofrix", "serve", "--config", settings}},
      {"RunAtLoad", true},
      {"KeepAlive", true},
      {"ThrottleInterval", 2},
      {"WorkingDirectory", tricky},
      {"StandardOutPath", log},
      {"StandardErrorPath", log},
  };
  // Whole objects are compared, so an extra key fails as surely as a missing one.
  EXPECT_EQ(nlohmann::json::parse(parsed.out), want);
}

}  // namespace
}  // namespace cofrix::service
