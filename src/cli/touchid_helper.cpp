// The hidden `__touchid-helper`: run by the service for one Touch ID
// authorization. It prints the vault's identity and nothing else, and only
// for a parent that is this program.
#include <unistd.h>

#include "cli/commands.h"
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
  TRY_WRAP(touchid::validateTouchIDHelperParent(static_cast<int32_t>(::getppid())),
           "reject untrusted Touch ID helper parent");
  TRY_WRAP(touchid::prepareTouchIDUI(), "prepare Touch ID user interface");
  age::X25519Identity identity = TRY(touchid::touchIDIdentity(vault, reason));
  // A wiping buffer: zeroed once written.
  SecretBytes text = identity.toString();
  io.out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  io.out.flush();
  if (!io.out) return fail(Error::wrap("return Touch ID identity", Error::fromErrno(EIO)));
  return {};
}

}  // namespace cofrix::cli
