/*
 * Checks the background service on three backends: launchd, systemd user units and a desktop
 * autostart entry with its own supervisor. Definition tests compare generated text, above all how
 * awkward paths are escaped. Command tests give a manager a FakeRunner and a temporary home, call
 * it, and compare the recorded command lines, the files left behind and the error messages. The
 * choice between systemd and autostart is tested the same way, so no real service manager is
 * contacted.
 */
#include "service/service.h"
#include "service/service_launchd.h"
#include "service/service_supervisor.h"
#include "service/service_systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/env.h"
#include "support/pty.h"

namespace cofrix::service {
namespace {

using cofrix::testing::readFile;
using cofrix::testing::TempDir;
using cofrix::testing::writeFile;

// Records every command; answers from a table keyed by the joined command line.
class FakeRunner : public CommandRunner {
 public:
  // The command is recorded before onCall runs, so the count passed on includes the current call.
  // The answer is looked up after that, which lets onCall change the answer to the very call it is
  // told about. A line without an entry succeeds with status 0 and no output.
  Result<Outcome> run(const std::vector<std::string>& argv) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (onCall) onCall(calls.size());
    if (unrunnable) return fail("start " + argv[0] + ": no such file or directory");
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    return Outcome{0, 0, ""};
  }
  std::vector<std::string> calls;
  // Keys are the arguments joined by single spaces. Tests need entries just for commands that
  // should fail or print something.
  std::map<std::string, Outcome> answers;
  // Makes run itself fail, as when the program is not installed. That differs from a program that
  // ran and returned a non-zero status.
  bool unrunnable = false;
  std::function<void(size_t calls)> onCall;  // before each call is answered
};

// Holds the five characters XML treats specially, and spaces, in a directory name, so that they
// also reach the entries derived from the parent directory.
const std::string kTricky = "/Users/a&b/<x> \"q\" 'y'/config.json";

TEST(LaunchAgent, DefinitionIsTheExactPropertyList) {
  // The working directory is the one that holds the settings file, and both output streams go to
  // the same log. The ampersand must be escaped without touching the entities produced for the
  // others: "a&b" becomes "a&amp;b" and "<x>" becomes "&lt;x&gt;".
  auto plist = launchAgentDefinition("/opt/cofrix", kTricky, "/Users/a&b/<x> \"q\" 'y'/cofrix.log");
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.mivrak.cofrix</string>\n"
            "<key>ProgramArguments</key><array>\n"
            "<string>/opt/cofrix</string>\n"
            "<string>serve</string>\n"
            "<string>--config</string>\n"
            "<string>/Users/a&amp;b/&lt;x&gt; &#34;q&#34; &#39;y&#39;/config.json</string>\n"
            "</array>\n"
            "<key>RunAtLoad</key><true/>\n"
            "<key>KeepAlive</key><true/>\n"
            "<key>ThrottleInterval</key><integer>2</integer>\n"
            "<key>WorkingDirectory</key><string>/Users/a&amp;b/&lt;x&gt; &#34;q&#34; &#39;y&#39;</string>\n"
            "<key>StandardOutPath</key><string>/Users/a&amp;b/&lt;x&gt; &#34;q&#34; &#39;y&#39;/cofrix.log</string>\n"
            "<key>StandardErrorPath</key><string>/Users/a&amp;b/&lt;x&gt; &#34;q&#34; &#39;y&#39;/cofrix.log</string>\n"
            "</dict></plist>\n");
}

TEST(LaunchAgent, StringEntryEscapesControlAndInvalidCharacters) {
  // Tab, newline and carriage return are written as character references, so a parser hands them
  // back unchanged. XML 1.0 has no way to write the control character 0x01, and the byte 0xff is
  // not valid UTF-8, so both become U+FFFD. Valid multi-byte characters pass through as they are.
  struct Case {
    std::string value, written;
  } cases[] = {
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("x\x01y", 3), "x\uFFFDy"},
      {"bad\xff", "bad\uFFFD"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
  };
  for (const auto& c : cases) {
    std::string b;
    writePlistString(b, "K", c.value);
    EXPECT_EQ(b, "<key>K</key><string>" + c.written + "</string>\n") << c.value;
  }
}

class LaunchdCommands : public ::testing::Test {
 protected:
  // launchctl addresses a loaded agent as domain/label, while bootstrap takes the domain and the
  // definition's path separately.
  std::string target() const { return launchAgentDomain() + "/com.mivrak.cofrix"; }
  std::string plist() const { return dir / "Library/LaunchAgents/com.mivrak.cofrix.plist"; }
  TempDir dir;
  FakeRunner runner;
  // Works on the runner declared above, so answers changed in the middle of a test take effect on
  // the next call. The runner must outlive it, which the declaration order ensures.
  std::unique_ptr<ServiceManager> service = makeLaunchdService(runner, dir.path().string());
};

// print has no entry in the table and so succeeds, which the manager takes as an agent already
// loaded. It must be booted out first for the new definition to be bootstrapped.
TEST_F(LaunchdCommands, InstallBootsOutALoadedAgentThenBootstraps) {
  ASSERT_TRUE(service->installAndStartService("/opt/cofrix", dir / "cfg/config.json"));
  EXPECT_EQ(readFile(plist()).find("<string>" + (dir / "cfg/config.json") + "</string>") != std::string::npos, true);
  // Exactly 0600: the definition is readable and writable by its owner and nobody else.
  EXPECT_EQ(std::filesystem::status(plist()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              "/bin/launchctl print " + target(),
                              "/bin/launchctl bootout " + target(),
                              "/bin/launchctl bootstrap " + launchAgentDomain() + " " + plist(),
                          }));
}

TEST_F(LaunchdCommands, QueryReportsInstalledAndLoadedSeparately) {
  // A non-zero status from print means the agent is not loaded; it is not an error of the query.
  // Whether it is installed depends on the definition file instead.
  runner.answers["/bin/launchctl print " + target()] = {113, 0, "not found"};
  auto state = service->queryService();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->installed);
  EXPECT_FALSE(state->loaded);
  std::filesystem::create_directories(std::filesystem::path(plist()).parent_path());
  writeFile(plist(), "x");
  // With the table empty print succeeds again, so both flags should now be set.
  runner.answers.clear();
  state = service->queryService();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->installed);
  EXPECT_TRUE(state->loaded);
}

TEST_F(LaunchdCommands, UnrunnableLaunchctlIsAnErrorAndNothingFollows) {
  runner.unrunnable = true;
  EXPECT_FALSE(service->queryService());
  EXPECT_FALSE(service->stopService());
  // One call from the query and one from the stop. Neither goes on after its first command could
  // not be run, so no bootout is attempted on an unknown state.
  EXPECT_EQ(runner.calls.size(), 2u);
}

TEST_F(LaunchdCommands, FailedBootstrapNamesTheCommandStatusAndOutput) {
  // Reports the agent as not loaded, so the install skips bootout and goes straight to the
  // bootstrap that fails.
  runner.answers["/bin/launchctl print " + target()] = {113, 0, ""};
  runner.answers["/bin/launchctl bootstrap " + launchAgentDomain() + " " + plist()] = {
      5, 0, "  Bootstrap failed: 5: Input/output error\n"};
  auto r = service->installAndStartService("/opt/cofrix", dir / "config.json");
  ASSERT_FALSE(r);
  // The arguments appear in brackets after the program's short name, and the output is trimmed at
  // both ends before it is appended.
  EXPECT_EQ(r.error().message(), "launchctl [bootstrap " + launchAgentDomain() + " " + plist() +
                                     "]: exit status 5: Bootstrap failed: 5: Input/output error");
}

TEST_F(LaunchdCommands, RemoveReportsBootoutAndRemovalTogether) {
  // Gone file, agent not loaded: success.
  runner.answers["/bin/launchctl print " + target()] = {113, 0, ""};
  EXPECT_TRUE(service->stopAndRemoveService());
  // Loaded, bootout fails, and the definition cannot be removed.
  runner.answers.clear();
  // print succeeds by default here, so the agent counts as loaded and the failing bootout is
  // reached.
  runner.answers["/bin/launchctl bootout " + target()] = {3, 0, "no such process"};
  // Puts a directory with something in it where the definition should be. Removing a single path
  // fails on a non-empty directory, whatever user runs the test.
  std::filesystem::create_directories(plist() + "/blocker");
  auto r = service->stopAndRemoveService();
  ASSERT_FALSE(r);
  std::string m = r.error().message();
  // Both failures come back in one message, one per line, with bootout first. A failed bootout
  // therefore does not stop the attempt to remove the file.
  EXPECT_EQ(m.substr(0, m.find('\n')), "launchctl [bootout " + target() + "]: exit status 3: no such process");
  EXPECT_NE(m.find("\nremove " + plist()), std::string::npos);
}

TEST(SystemdUnit, DefinitionEscapesSpecifiersQuotesAndVariables) {
  // The rules differ between settings. In the quoted ExecStart argument, quotes and backslashes
  // get a backslash and both $ and % are doubled, since systemd expands variables and specifiers
  // there: "$x%h" becomes "$$x%%h". Environment values keep a single $, and the unquoted log paths
  // have just their % doubled.
  auto unit = systemdUnitDefinition("/opt/co frix", "/home/u/a&b/\"q\"$x%h\\/config.json",
                                    "/home/u/a&b/\"q\"$x%h\\/cofrix.log",
                                    {{"COFRIX_ASKPASS", "/home/u/ask \"pass\"$%"}, {"DISPLAY", ":0"}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=cofrix encrypted filesystem\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=simple\n"
            "KillMode=mixed\n"
            "ExecStart=\"/opt/co frix\" serve --config \"/home/u/a&b/\\\"q\\\"$$x%%h\\\\/config.json\"\n"
            "Environment=\"COFRIX_ASKPASS=/home/u/ask \\\"pass\\\"$%%\"\n"
            "Environment=\"DISPLAY=:0\"\n"
            "WorkingDirectory=/home/u/a&b/\"q\"$x%%h\\\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "StandardOutput=append:/home/u/a&b/\"q\"$x%%h\\/cofrix.log\n"
            "StandardError=append:/home/u/a&b/\"q\"$x%%h\\/cofrix.log\n"
            "\n[Install]\n"
            "WantedBy=default.target\n");
  // Unit files are read line by line, so a path with a newline in it is refused instead of being
  // written.
  EXPECT_FALSE(systemdUnitDefinition("/opt/cofrix", "/home/u/new\nline/config.json", "/l"));
}

class SystemdCommands : public ::testing::Test {
 protected:
  // The unit lives under the home directory given to the manager, here the temporary one.
  std::string unit() const { return dir / ".config/systemd/user/com.mivrak.cofrix.service"; }
  TempDir dir;
  FakeRunner runner;
  std::unique_ptr<ServiceManager> service = makeSystemdService(runner, dir.path().string());
};

TEST_F(SystemdCommands, InstallWritesTheUnitEnablesAndRestarts) {
  ASSERT_TRUE(service->installAndStartService("/opt/cofrix", dir / "config.json"));
  EXPECT_NE(readFile(unit()).find("ExecStart=\"/opt/cofrix\" serve"), std::string::npos);
  // The reload comes first so that systemd knows the file just written before it is asked to
  // enable it. restart starts a stopped unit and also replaces one that is running with the old
  // definition.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              "systemctl --user daemon-reload",
                              "systemctl --user enable com.mivrak.cofrix.service",
                              "systemctl --user restart com.mivrak.cofrix.service",
                          }));
}

TEST_F(SystemdCommands, StopOnlyWhenActiveAndRemoveDisablesAndReloads) {
  // Status 3 is how is-active reports a unit that is not active. The follow-up question gets the
  // default empty answer, so nothing is waiting to restart and no stop is issued.
  runner.answers["systemctl --user is-active --quiet com.mivrak.cofrix.service"] = {3, 0, ""};
  ASSERT_TRUE(service->stopService());
  EXPECT_EQ(runner.calls.size(), 2u) << "is-active, then whether it waits to restart";

  std::filesystem::create_directories(std::filesystem::path(unit()).parent_path());
  writeFile(unit(), "[Unit]\n");
  // From here is-active succeeds, so the unit counts as running. calls is cleared as well, to
  // leave just the removal's commands in the comparison below.
  runner.answers.clear();
  runner.calls.clear();
  ASSERT_TRUE(service->stopAndRemoveService());
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // The unit is stopped before it is disabled, and the closing reload lets systemd notice that the
  // file is gone.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              "systemctl --user is-active --quiet com.mivrak.cofrix.service",
                              "systemctl --user stop com.mivrak.cofrix.service",
                              "systemctl --user disable com.mivrak.cofrix.service",
                              "systemctl --user daemon-reload",
                          }));
}

// A unit that fails and waits to restart is not "stopped", and a manager
// that does not answer is not "no service".
TEST_F(SystemdCommands, QueryTellsRestartingAndAManagerThatDoesNotAnswer) {
  const std::string active = "systemctl --user is-active --quiet com.mivrak.cofrix.service";
  const std::string sub = "systemctl --user show -p SubState --value com.mivrak.cofrix.service";
  // The unit is not active at this moment, but its sub-state says that systemd is about to start
  // it again. The two flags are therefore separate: loaded is false while restarting is true.
  runner.answers[active] = {3, 0, ""};
  runner.answers[sub] = {0, 0, "auto-restart\n"};
  auto state = service->queryService();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->loaded);
  EXPECT_TRUE(state->restarting);
  EXPECT_EQ(describeServiceState(*state), "failing, restarted every few seconds");

  // The same inactive status with another sub-state is an ordinary stopped unit.
  runner.answers[sub] = {0, 0, "dead\n"};
  EXPECT_FALSE(service->queryService()->restarting);

  // Here is-active could not reach the manager at all. The query has to fail with what systemctl
  // printed, since "not loaded" would be a claim about a unit nobody could ask about.
  runner.answers[active] = {1, 0, "Failed to connect to bus: No medium found\n"};
  auto unanswered = service->queryService();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(),
            "the systemd user manager does not answer: Failed to connect to bus: No medium found; "
            "check it with \"systemctl --user status\"");
}

TEST_F(SystemdCommands, FailedStopReachesTheUserWithItsOutput) {
  // is-active is not in the table, so it succeeds and the stop is really attempted.
  runner.answers["systemctl --user stop com.mivrak.cofrix.service"] = {1, 0, "Access denied\n"};
  auto r = service->stopService();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemctl [--user stop com.mivrak.cofrix.service]: exit status 1: Access denied");
}

TEST(AutostartEntry, ExecLineQuotesAndEscapesTheSettingsPath) {
  struct Case {
    std::string settings, exec;
  } cases[] = {
      {"/home/u/.config/cofrix/config.json", "/home/u/.config/cofrix/config.json"},
      {"/home/u/a b/config.json", "\"/home/u/a b/config.json\""},
      {"/home/u/a&b<c>/config.json", "\"/home/u/a&b<c>/config.json\""},
      {"/home/u/\"q\"'s/config.json", "\"/home/u/\\\\\"q\\\\\"'s/config.json\""},
      {"/home/u/$HOME`x`\\/c.json", "\"/home/u/\\\\$HOME\\\\`x\\\\`\\\\\\\\/c.json\""},
      {"/home/u/100%/c.json", "/home/u/100%%/c.json"},
  };
  for (const auto& c : cases) {
    auto entry = autostartDefinition("/opt/cofrix", c.settings);
    ASSERT_TRUE(entry) << c.settings;
    EXPECT_EQ(*entry,
              "[Desktop Entry]\nType=Application\nName=cofrix\n"
              "Comment=Serves the cofrix vault in the background\n"
              "Exec=/opt/cofrix __supervise --config " + c.exec + "\n"
              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n")
        << c.settings;
  }
}

// A command that gave up as the supervisor kills serve would report a stop
// that was about to succeed as a failure.
TEST(SupervisorStop, ACommandOutwaitsTheKillOfServe) {
  // Compares the two limits with each other, so both can be changed as long as the command keeps
  // at least ten seconds more than serve is given.
  EXPECT_GE(kSupervisorStopLimit - kServeStopLimit, std::chrono::seconds(10));
}

TEST(ServiceChoice, SystemdOnlyWhenTheUserManagerAnswers) {
  TempDir dir;
  cofrix::testing::ScopedEnv env;
  // No home directory is passed to the choice, so HOME is pointed at the temporary directory to
  // keep real definitions out of the test.
  env.set("HOME", dir.path().string());
  FakeRunner runner;
  auto chosen = chooseServiceManager(runner);
  ASSERT_TRUE(chosen);
  // The path of the definition reveals which backend was chosen. With an empty table systemctl
  // succeeds, so this is the systemd one.
  EXPECT_EQ(*(*chosen)->definitionPath(), dir / ".config/systemd/user/com.mivrak.cofrix.service");
  runner.answers["systemctl --user show-environment"] = {1, 0, "Failed to connect to bus"};
  chosen = chooseServiceManager(runner);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*(*chosen)->definitionPath(), dir / ".config/autostart/com.mivrak.cofrix.desktop");
  // A systemctl that cannot be started leads to the same fallback as one that answers with a
  // failure.
  runner.unrunnable = true;
  chosen = chooseServiceManager(runner);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*(*chosen)->definitionPath(), dir / ".config/autostart/com.mivrak.cofrix.desktop");

  // An installed backend is kept whatever answers now.
  const std::string unit = dir / ".config/systemd/user/com.mivrak.cofrix.service";
  const std::string entry = dir / ".config/autostart/com.mivrak.cofrix.desktop";
  runner.unrunnable = false;
  std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
  writeFile(entry, "");
  runner.answers.clear();
  // systemd would answer now, yet the existing autostart entry wins. Switching would leave two
  // definitions behind, the old one still starting at login.
  EXPECT_EQ(*(*chooseServiceManager(runner))->definitionPath(), entry);
  std::filesystem::remove(entry);
  std::filesystem::create_directories(std::filesystem::path(unit).parent_path());
  writeFile(unit, "");
  // The opposite situation: the unit is installed but the manager fails to answer, which without
  // the unit would have led to autostart.
  runner.answers["systemctl --user show-environment"] = {1, 0, "Failed to connect to bus"};
  runner.calls.clear();
  // A manager still starting: asked again until it answers.
  runner.onCall = [&](size_t n) {
    if (n == 3) runner.answers.erase("systemctl --user show-environment");
  };
  EXPECT_EQ(*(*chooseServiceManager(runner))->definitionPath(), unit);
  EXPECT_EQ(runner.calls.size(), 3u);
}

TEST(CurrentExecutable, ResolvesLinksToTheRealFile) {
  TempDir dir;
  writeFile(dir / "real", "");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  auto resolved = resolveExecutablePath(dir / "link");
  ASSERT_TRUE(resolved);
  // The expected path is made canonical as well, because the temporary directory may itself be
  // reached through a link.
  EXPECT_EQ(*resolved, std::filesystem::canonical(dir / "real").string());
  // A path that leads nowhere is an error, not a path handed back unresolved.
  EXPECT_FALSE(resolveExecutablePath(dir / "missing"));
  auto self = currentExecutable();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(ServiceLog, LiesBesideTheSettingsFile) {
  // Only the file name changes: the log takes the directory of whatever settings path is given.
  EXPECT_EQ(serviceLogHint("/home/u/.config/cofrix/config.json"), "/home/u/.config/cofrix/cofrix.log");
}

}  // namespace
}  // namespace cofrix::service
