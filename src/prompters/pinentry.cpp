#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/io.h"
#include "base/subprocess.h"
#include "base/unique_fd.h"
#include "prompters/assuan.h"
#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

// Lets the Assuan layer write to the child without SIGPIPE.
class ProcessInput final : public Sink {
 public:
  explicit ProcessInput(Subprocess& process) : process_(process) {}
  Result<void> write(std::span<const uint8_t> data) override { return process_.writeInput(data); }

 private:
  Subprocess& process_;
};

#ifndef __APPLE__
// The name of this process's controlling terminal, if it has one.
std::optional<std::string> controllingTerminal() {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::nullopt;
  char name[256];
  for (int fd : {0, 2, tty.get()}) {
    if (::isatty(fd) && ::ttyname_r(fd, name, sizeof name) == 0) return std::string(name);
  }
  return std::string("/dev/tty");
}

// Terminal pinentries (pinentry-curses) need to know where to draw. Versions
// that do not know an option refuse it, which is no reason to give up.
Result<void> sendTerminalOptions(Sink& in, AssuanReader& reader) {
  std::optional<std::string> tty = controllingTerminal();
  if (!tty) return {};
  std::vector<std::string> options{"OPTION ttyname=" + assuanEscape(*tty)};
  if (const char* term = std::getenv("TERM"); term && *term)
    options.push_back("OPTION ttytype=" + assuanEscape(term));
  for (const std::string& option : options) {
    bool refused = false;
    if (auto r = sendAssuanCommand(in, reader, option, &refused); !r && !refused)
      return fail(r.error());
  }
  return {};
}
#else
Result<void> sendTerminalOptions(Sink&, AssuanReader&) { return {}; }
#endif

}  // namespace

Result<SecretBytes> PinentryPrompter::prompt(const Context& ctx, const PromptRequest& request) {
  // Another prompt may be showing: waiting for it ends with this request,
  // as an ended prompt does.
  if (!mu_.lock(ctx)) return fail(ErrAuthorizationCancelled);
  std::lock_guard lock(mu_, std::adopt_lock);
  SubprocessOptions options;
  options.argv = {binary_};
  options.input = SubprocessOptions::Input::Pipe;
  options.output = SubprocessOptions::Output::Pipe;
  options.error = SubprocessOptions::Output::Inherit;
  auto started = Subprocess::start(ctx, std::move(options));
  if (!started) {
    if (ctx.done()) return fail(ErrAuthorizationCancelled);
    return failWrap("start pinentry", started.error());
  }
  Subprocess& process = *started;
  ProcessInput in(process);
  FdSource out(process.outputFd());
  AssuanReader reader(out);

  // A failure while the token has ended is the token's doing: the kill
  // closed the pipe.
  auto abandon = [&](Error why) {
    process.kill();
    (void)process.wait();
    return fail(ctx.done() ? ErrAuthorizationCancelled : std::move(why));
  };

  if (auto greeting = readAssuanResponse(reader); !greeting)
    return abandon(Error::wrap("pinentry greeting", greeting.error()));
  if (auto r = sendTerminalOptions(in, reader); !r) return abandon(r.error());
  for (const std::string& command :
       {"SETTITLE " + assuanEscape("cofrix"), "SETDESC " + assuanEscape(describePrompt(request)),
        "SETPROMPT " + assuanEscape("Passphrase:")}) {
    if (auto r = sendAssuanCommand(in, reader, command); !r) return abandon(r.error());
  }

  auto pin = sendAssuanCommand(in, reader, "GETPIN");
  static constexpr std::string_view kBye = "BYE\n";
  (void)in.write({reinterpret_cast<const uint8_t*>(kBye.data()), kBye.size()});
  process.closeInput();
  (void)process.wait();
  if (!pin || pin->empty()) return fail(ErrAuthorizationCancelled);
  return std::move(*pin);
}

}  // namespace cofrix::prompt
