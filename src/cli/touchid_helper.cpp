// The hidden `__touchid-helper`: run by the service for one Touch ID
// authorization. It hands the vault's identity over the channel its parent
// made for it, and only to a parent that is this program.
#include <unistd.h>

#include "base/io.h"
#include "cli/commands.h"
#include "touchid/helper_channel.h"
#include "touchid/identity.h"

namespace cofrix::cli {

Result<void> runTouchIDHelper(const std::vector<std::string>& args, Streams io) {
  std::string vault, reason;
  FlagSet flags("__touchid-helper", io.err);
  flags.stringFlag(&vault, "vault", "", "");
  flags.stringFlag(&reason, "reason", "", "");
  TRY(flags.parse(args));
  if (!flags.args().empty() || vault.empty() || reason.empty())
    return fail("invalid Touch ID helper request");
  const pid_t parent = ::getppid();
  TRY(touchid::checkHelperChannel(touchid::kHelperChannelFd, parent));
  TRY_WRAP(touchid::validateTouchIDHelperParent(static_cast<int32_t>(parent)),
           "reject untrusted Touch ID helper parent");
  TRY_WRAP(touchid::prepareTouchIDUI(), "prepare Touch ID user interface");
  age::X25519Identity identity = TRY(touchid::touchIDIdentity(vault, reason));
  // A wiping buffer: zeroed once written.
  SecretBytes text = identity.toString();
  FdSink channel(touchid::kHelperChannelFd);
  TRY_WRAP(channel.write(text), "return Touch ID identity");
  return {};
}

}  // namespace cofrix::cli
