// cofrix edit: a protected file in Vim, authorized once for the whole edit.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "access/volume.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/lifecycle.h"
#include "cli/settings.h"
#include "control/control_attributes.h"
#include "host/paths.h"
#include "links/protected_link.h"

namespace cofrix::cli {
namespace {

struct EditFlags {
  CommonFlags common;
  std::string vim = "vim";
  std::string file;
};

Result<EditFlags> parseEditFlags(const std::vector<std::string>& args, std::ostream& err) {
  EditFlags f;
  FlagSet flags("edit", err);
  TRY(addCommonFlags(flags, f.common));
  flags.stringFlag(&f.vim, "vim", "vim", "Vim executable to use");
  TRY(flags.parse(args));
  if (flags.args().size() != 1) return fail("usage: cofrix edit [options] FILE");
  f.file = flags.args().front();
  return f;
}

Result<void> requireProtectedTarget(const std::string& mountPath, const std::string& abs,
                                    const std::string& typed) {
  struct stat st;
  if (::lstat(mountPath.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return fail(abs + " is not protected; run \"cofrix encrypt " + typed + "\" first");
    return failWrap("inspect protected target", Error::fromErrno(errno, "lstat " + mountPath));
  }
  if (!S_ISREG(st.st_mode)) return fail("protected target " + mountPath + " is not a regular file");
  return {};
}

// Like system(3): the terminal's interrupt and quit keys are Vim's while it
// runs, and this process must live on to end the edit session.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction int_ {}, quit_ {};
};

// `started` learns the editor's PID before it is waited for; its failure
// ends the editor.
std::optional<Error> runVim(const std::string& vim, const std::string& file,
                            const std::function<Result<void>(pid_t)>& started) {
  SubprocessOptions options;
  // No user configuration, no swap, backup, undo or viminfo file, and saves
  // that overwrite the file in place, so the link stays a link.
  options.argv = {vim,  "--clean", "-n", "-i", "NONE", "-c",
                  "setlocal noswapfile nobackup nowritebackup noundofile backupcopy=yes", "--",
                  file};
  options.input = SubprocessOptions::Input::Inherit;
  options.output = options.error = SubprocessOptions::Output::Inherit;
  IgnoreTerminalSignals ignore;
  auto child = Subprocess::start(Context::background(), std::move(options));
  if (!child) return child.error();
  if (auto told = started(child->pid()); !told) {
    child->kill();
    (void)child->wait();
    return told.error();
  }
  auto status = child->wait();
  if (!status) return status.error();
  if (!status->success()) return exitError(path::base(vim), *status);
  return std::nullopt;
}

}  // namespace

Result<void> runEdit(const std::vector<std::string>& args, Streams io) {
  EditFlags f = TRY(parseEditFlags(args, io.err));
  Settings settings = TRY(loadSettings(f.common.configPath));
  TRY(requireHealthyMount(settings.mountPoint()));
  const std::string abs = TRY(path::absolute(f.file));
  const std::string mountPath = TRY(host::mountedPath(settings.mountPoint(), abs));
  TRY(requireProtectedTarget(mountPath, abs, f.file));
  TRY(links::ensureProtectedLink(abs, mountPath));
  TRY_WRAP(control::markProtectedLink(mountPath), "register protected link with cofrix");
  auto vim = lookPath(f.vim);
  if (!vim) return failWrap("find Vim executable " + quote(f.vim), vim.error());

  // Holding no secret yet, ever: the prompt then names this command.
  TRY(control::announceThisCommand(settings.mountPoint()));
  const std::string token =
      TRY_WRAP(control::beginEditSessionAt(mountPath), "authorize edit session for " + abs);
  // The session ends with Vim, whatever becomes of this process.
  auto editorStarted = [&](pid_t editor) -> Result<void> {
    TRY_WRAP(control::setEditSessionEditorAt(mountPath, token, static_cast<uint32_t>(editor)),
             "bind the edit session to Vim");
    return {};
  };
  std::vector<Error> errors;
  if (auto failed = runVim(*vim, abs, editorStarted))
    errors.push_back(Error::wrap("edit " + abs + " with Vim", *failed));
  if (auto ended = control::endEditSessionAt(mountPath, token); !ended)
    errors.push_back(Error::wrap("close edit session for " + abs, ended.error()));
  if (errors.empty()) return {};
  if (errors.size() == 1) return fail(errors.front());
  return fail(Error::join(std::move(errors)));
}

}  // namespace cofrix::cli
