/*
 * Ties a vault's identity to the biometric store. The public config supplies both the volume ID
 * that names the stored secret and the recipient that the secret must match, and that match is
 * checked before storing as well as after release. Creating a vault treats Touch ID as optional
 * and turns its failures into a warning, while enabling it on an existing vault reports them as
 * errors.
 */
#include "touchid/identity.h"

#include "base/text.h"
#include "touchid/native.h"
#include "touchid/store.h"

namespace cofrix::touchid {

Result<void> storeTouchIDIdentity(int64_t, const std::string& volumeId, const std::string& recipient,
                                  const age::X25519Identity& identity) {
  // The recipient is derived from the private identity itself, so a foreign identity is refused
  // before it can replace what is stored.
  if (identity.recipient().toString() != recipient)
    return fail(kIdentityMismatch);
  return touchIDStore(volumeId, identity.toString());
}

Result<InitOutcome> initVolumePreferTouchID(const Context& ctx, const std::string& vault,
                                           prompt::Prompter& prompter) {
  // Missing Touch ID does not stop the creation: the vault is made without the hook and the reason
  // is returned as the warning. Only a failure to create the vault is an error.
  if (auto available = requireTouchIDAvailable(); !available) {
    TRY(vault::initVolume(ctx, vault, prompter));
    return InitOutcome{false, available.error()};
  }
  // Filled in by the hook, since the ID becomes known only during creation; the clean-up below
  // needs it.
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
    // touchIDDelete accepts that nothing is stored, so only a real failure to remove is joined to
    // the first error. The vault is kept in either case.
    if (auto removed = touchIDDelete(volumeId); !removed)
      warning = Error::join({warning, Error::wrap("clean up incomplete Touch ID state", removed.error())});
  }
  return InitOutcome{false, warning};
}

Result<age::X25519Identity> vaultIdentityFromSecret(const SecretBytes& secret,
                                                    const std::string& recipient) {
  // A view over the secret's own bytes, so the text is not copied into an ordinary string that
  // nobody wipes.
  std::string_view text =
      trimSpace(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  auto identity = age::X25519Identity::parse(text);
  if (!identity || identity->recipient().toString() != recipient) return fail(kIdentityMismatch);
  return std::move(*identity);
}

Result<void> enableTouchID(const Context& ctx, const std::string& vault,
                           prompt::Prompter& prompter) {
  // Asked first, so that nobody types a passphrase for a store that cannot be used.
  TRY(requireTouchIDAvailable());
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  const prompt::PromptRequest request{vault, "enable Touch ID", 0,
                                      "Enter the cofrix passphrase to enable Touch ID"};
  auto unlocked = TRY(vault::unlockPrivateConfig(ctx, vault, config, prompter, request));
  return storeTouchIDIdentity(config.version, config.volumeId, config.recipient, unlocked.identity);
}

// Availability is not required here, so removal is attempted even where enabling would be refused.
Result<void> disableTouchID(const std::string& vault) {
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  return touchIDDelete(config.volumeId);
}

Result<bool> touchIDConfigured(const std::string& vault) {
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  return touchIDExists(config.volumeId);
}

Result<age::X25519Identity> touchIDIdentity(const std::string& vault, const std::string& reason) {
  vault::PublicConfig config = TRY(vault::loadPublicConfig(vault));
  // A wiping buffer: the released text is zeroed however this returns.
  SecretBytes released = TRY(touchIDCopy(config.volumeId, reason));
  return vaultIdentityFromSecret(released, config.recipient);
}

Result<void> prepareTouchIDUI() {
  // Starts as null because touchIDStatusError frees it whatever the status, and freeing null does
  // nothing.
  char* text = nullptr;
  int32_t status = cofrix_touchid_prepare_ui(&text);
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  return {};
}

Result<void> validateTouchIDHelperParent(int32_t parentPid) {
  // An orphaned process is commonly adopted by process 1, so a parent of 1 means the service is
  // gone; zero and negative values name no single process.
  if (parentPid <= 1) return fail("Touch ID helper requires a cofrix service parent");
  char* text = nullptr;
  int32_t status = cofrix_touchid_parent_is_trusted(parentPid, &text);
  if (auto e = touchIDStatusError(status, text)) return fail(*e);
  return {};
}

}  // namespace cofrix::touchid
