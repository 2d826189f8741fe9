// The real Linux passphrase dialog: serve with a display and no askpass
// program asks through zenity on an Xvfb server, and the test answers as a
// user would, with xdotool.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/subprocess.h"
#include "service/mount_state.h"
#include "host/mount_table.h"
#include "support/child.h"
#include "support/e2e_home.h"
#include "support/env.h"
#include "support/pty.h"

namespace cofrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventuallyPolled;
using testing::readFile;
using testing::writeFile;

// Runs the built binary's serve command against a private X server, reads a protected file through
// the mount with cat, and answers the dialog that this raises. SetUp prepares the home, the
// display, the environment and an encrypted letter, and starts the service last, once all that it
// depends on is in place. A test then calls startReading, takes the window id from awaitDialog and
// sends keys to that window. The outcome is judged from the reader's side, by cat's exit code and
// by what it wrote.
const std::string kCofrix = COFRIX_BINARY;
constexpr char kPassphrase[] = "dialog passphrase";
constexpr char kContents[] = "a letter read through the dialog\n";

// An X server of its own on the first free display; stopped with the test.
class Xvfb {
 public:
  // Every failure ends with an empty display_, which SetUp checks. If Xvfb cannot be executed, the
  // child exits with 127, its end of the pipe closes and the read loop stops at end of file.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // The write end survives the exec because pipe() sets no close-on-exec flag, so Xvfb can be
      // given it by number.
      std::string fd = std::to_string(fds[1]);
      // Without -noreset the server resets whenever its last client (an
      // xdotool poll) leaves, and refuses connections while it does.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
             "0", "800x600x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    // While the parent held this end too, a dead Xvfb would give no end of file and the loop would
    // sit out its poll timeout.
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    // The 30 seconds limit the wait for each byte, not for the whole number. Reading "99" and a
    // newline makes the display ":99".
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  // The guard matters: kill with pid -1 would signal every process the user may signal. waitpid
  // then reaps the server, so none is left behind between tests.
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same process a second time.
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct ToolRun {
  int code = -1;
  std::string out;
};

// Runs a program to its end, for at most 30 seconds. Code -1 means that it could not be started or
// waited for, and out then holds the reason; otherwise out joins both output streams, so a failed
// tool's message is kept.
ToolRun tool(std::vector<std::string> argv) {
  SubprocessOptions options;
  options.argv = std::move(argv);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30s);
  auto child = Subprocess::start(ctx, std::move(options));
  if (!child) return {-1, child.error().message()};
  auto status = child->wait();
  cancel();
  if (!status) return {-1, status.error().message()};
  return {status->code, status->output + status->error};
}

// The arguments of a process, as it was started.
std::vector<std::string> commandLine(pid_t pid) {
  // The kernel separates the arguments with NUL bytes, so one that contains spaces, like the
  // dialog's text, stays whole. A process that is already gone gives an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// The zenity processes that `parent` started.
std::vector<pid_t> zenityChildren(pid_t parent) {
  std::vector<pid_t> found;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    size_t close = line.rfind(')');
    // The name in parentheses may itself contain spaces or parentheses, so the fields are counted
    // from the last ')'. A process that ended during the scan gives an empty line and is skipped
    // here.
    if (close == std::string::npos || line.find("(zenity)") == std::string::npos) continue;
    // Skips the parenthesis and the space after it: "812 (zenity) S 640" leaves "S 640", so the
    // parent is 640.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class DialogEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testing::e2eHome(dir.path());
    home = h.home;
    mnt = h.mnt;
    auto r = testing::initE2eHome(h, "#!/bin/sh\nexit 1\n", kPassphrase);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start (scripts/install-deps installs it)";
    // With WAYLAND_DISPLAY left set, the dialog could open on the developer's own Wayland session,
    // where xdotool would not find it on the test's X server.
    env.set("DISPLAY", xvfb.display()).unset("COFRIX_ASKPASS").unset("WAYLAND_DISPLAY");

    // A protected file stored by the age tool for the vault's recipient.
    std::smatch m;
    std::string config = readFile(h.vault + "/.cofrix/config.json");
    // The match refers into config rather than copying from it, so config has to stay alive until
    // m[1] has been used.
    ASSERT_TRUE(std::regex_search(config, m, std::regex("\"recipient\": \"(age1[a-z0-9]+)\"")));
    writeFile(home + "/plain", kContents);
    auto stored = testing::run({"/usr/bin/age", "-r", m[1].str(), "-o",
                                h.vault + "/files/letter.txt.age", home + "/plain"});
    ASSERT_EQ(stored.exitCode, 0);
    fs::remove(home + "/plain");

    service = std::make_unique<Child>(std::vector<std::string>{kCofrix, "serve"},
                                      home + "/service.log");
    // The wait also ends when the service exits, so a failed start is reported at once with its
    // log instead of after the full wait.
    ASSERT_TRUE(eventuallyPolled([&] {
      auto i = service::inspectMount(mnt);
      return (i && i->healthy) || !service->running();
    }));
    ASSERT_TRUE(service->running()) << readFile(home + "/service.log");
  }

  // Also runs after a fatal failure in SetUp, hence the null checks. The mount is looked at only
  // once the service has exited, to remove one that it left behind.
  void TearDown() override {
    if (reader) reader.reset();
    if (service) {
      kill(service->pid(), SIGTERM);
      service->waitExit();
      service.reset();
    }
    if (auto m = host::mountStatus(mnt); m && m->mounted) (void)host::unmountPath(mnt);
  }

  // cat of the protected file; its PID is the opener's.
  void startReading() {
    // exec replaces the shell with cat, so reader->pid() is the process that opens the file and
    // the one that the dialog must name. Error messages of cat end up in reader.log.
    reader = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec cat '" + mnt + "/letter.txt' > '" + home + "/read'"},
        home + "/reader.log");
  }

  // The dialog's window, once zenity shows it, after checking its text.
  std::string awaitDialog() {
    std::string window;
    EXPECT_TRUE(eventuallyPolled([&] {
      ToolRun found = tool({"xdotool", "search", "--onlyvisible", "--name", "^cofrix$"});
      // xdotool exits with an error while no window matches, which here only means trying again.
      if (found.code != 0) return false;
      window = found.out.substr(0, found.out.find('\n'));
      return !window.empty();
    }, 30s)) << "service: " << readFile(home + "/service.log")
             << "\nreader: " << readFile(home + "/reader.log");
    // The checks from here on are EXPECTs because gtest's ASSERT macros need a function that
    // returns void.
    auto zenity = zenityChildren(service->pid());
    EXPECT_EQ(zenity.size(), 1u);
    if (!zenity.empty()) {
      auto args = commandLine(zenity[0]);
      auto text = std::find(args.begin(), args.end(), "--text");
      EXPECT_NE(text, args.end());
      if (text != args.end() && text + 1 != args.end()) {
        EXPECT_EQ(*(text + 1), "Authorize read access to /letter.txt by /usr/bin/cat (PID " +
                                   std::to_string(reader->pid()) +
                                   "). Approving lets this run of the program read it again for "
                                   "1 minute, while it runs.");
      }
    }
    return window;
  }

  // Members are destroyed in reverse order, so the reader and the service go before the X server
  // they use, and the directory that holds their files goes last.
  testing::TempDir dir;
  std::string home, mnt;
  Xvfb xvfb;
  testing::ScopedEnv env;
  std::unique_ptr<Child> service, reader;
};

TEST_F(DialogEndToEnd, TheTypedPassphraseOpensTheFile) {
  startReading();
  std::string window = awaitDialog();
  ASSERT_FALSE(window.empty());
  // No window manager runs, so the test gives the dialog the focus itself.
  EXPECT_EQ(tool({"xdotool", "windowfocus", "--sync", window}).code, 0);
  EXPECT_EQ(tool({"xdotool", "type", "--delay", "5", kPassphrase}).code, 0);
  EXPECT_EQ(tool({"xdotool", "key", "Return"}).code, 0);
  // cat's open stays unanswered until the dialog is, so its exit shows that the passphrase was
  // taken.
  EXPECT_EQ(reader->waitExit(30s), 0) << readFile(home + "/reader.log");
  EXPECT_EQ(readFile(home + "/read"), kContents);
}

TEST_F(DialogEndToEnd, CancellingTheDialogRefusesTheOpen) {
  startReading();
  std::string window = awaitDialog();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(tool({"xdotool", "windowfocus", "--sync", window}).code, 0);
  EXPECT_EQ(tool({"xdotool", "key", "Escape"}).code, 0);
  // The 1 is cat's own status for a file it could not open, and the log check below ties it to a
  // refusal rather than to some other error.
  EXPECT_EQ(reader->waitExit(30s), 1);
  EXPECT_NE(readFile(home + "/reader.log").find("Permission denied"), std::string::npos)
      << readFile(home + "/reader.log");
}

}  // namespace
}  // namespace cofrix
