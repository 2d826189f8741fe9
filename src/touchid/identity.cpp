#include "touchid/identity.h"

#include "touchid/store.h"

namespace cofrix::touchid {

Result<void> storeTouchIDIdentity(int64_t, const std::string& volumeId, const std::string& recipient,
                                  const age::X25519Identity& identity) {
  if (identity.recipient().toString() != recipient)
    return fail("Touch ID identity does not match the cofrix volume");
  return touchIDStore(volumeId, identity.toString());
}

Result<InitOutcome> initVolumePreferTouchID(const Context& ctx, const std::string& vault,
                                           prompt::Prompter& prompter) {
  if (auto available = requireTouchIDAvailable(); !available) {
    TRY(vault::initVolume(ctx, vault, prompter));
    return InitOutcome{false, available.error()};
  }
  std::string volumeId;
  auto created = vault::initVolumeWithOptionalIdentity(
      ctx, vault, prompter,
      [&](int64_t version, const std::string& id, const std::string& recipient,
          const age::X25519Identity& identity) {
        volumeId = id;
        return storeTouchIDIdentity(version, id, recipient, identity);
      });
  if (!created) return fail(created.error());
  if (created->hookSucceeded || !created->hookError) return InitOutcome{true, std::nullopt};
  Error warning = *created->hookError;
  // An unsupported build never stored anything; any other failure may have.
  if (!warning.is(ErrTouchIDUnsupportedBuild)) {
    if (auto removed = touchIDDelete(volumeId); !removed)
      warning = Error::join({warning, Error::wrap("clean up incomplete Touch ID state", removed.error())});
  }
  return InitOutcome{false, warning};
}

}  // namespace cofrix::touchid
