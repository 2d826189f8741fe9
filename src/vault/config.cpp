/*
 * Creates a vault, reads its public configuration, and opens or re-encrypts the identity that the
 * passphrase guards. Creation makes the keys and asks for the passphrase before it writes inside
 * the vault, under a guard that removes the result unless every step succeeds. Unlocking takes the
 * loaded public configuration and accepts the decrypted private one only if both agree. A
 * passphrase change unlocks the same way and encrypts the same plaintext again, so files encrypted
 * to the identity need no rewriting.
 */
#include "vault/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "age/age.h"
#include "age/crypto.h"
#include "base/directory.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/text.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/private_config.h"

namespace cofrix::vault {
namespace {

prompt::PromptRequest request(const std::string& vault, const char* operation,
                              const char* description) {
  return {.path = vault, .operation = operation, .description = description};
}

// Asks twice and insists on two equal, non-empty answers.
Result<SecretBytes> askNewPassphrase(const Context& ctx, prompt::Prompter& prompter,
                                     const prompt::PromptRequest& first,
                                     const prompt::PromptRequest& confirm) {
  SecretBytes passphrase = TRY(prompter.prompt(ctx, first));
  SecretBytes again = TRY(prompter.prompt(ctx, confirm));
  // The comparison comes first, so one empty and one typed answer count as a mismatch; the second
  // message is for two empty answers.
  if (passphrase != again) return fail("passphrases do not match");
  if (passphrase.empty()) return fail("passphrase cannot be empty");
  return passphrase;
}

Result<std::string> newVolumeId() {
  // Sixteen random bytes become 32 hex digits. If the random source fails, the error is returned
  // and the zeroed array is never used as an id.
  std::array<uint8_t, 16> raw{};
  TRY(age::crypto::randomBytes(raw));
  return hexEncode(raw);
}

// Removes what a failed creation made inside the vault; the vault itself stays.
class CreationCleanup {
 public:
  explicit CreationCleanup(std::string vault) : vault_(std::move(vault)) {}
  // Runs on every early return once the guard exists. Errors go into `ec` and are dropped: a
  // destructor must not throw, and the caller already gets the error that stopped the creation.
  ~CreationCleanup() {
    if (armed_) {
      std::error_code ec;
      std::filesystem::remove_all(internalDir(vault_), ec);
      std::filesystem::remove_all(filesDir(vault_), ec);
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::string vault_;
  bool armed_ = true;
};

// The order matters: isUnfinishedVault takes a vault with both identity and index for a finished
// one, so the index comes after the other files. A kill before that leaves something the next init
// can start over. Partial results are left for the caller's guard to remove.
Result<void> writeVault(const std::string& vault, const std::string& volumeId,
                        const age::X25519Identity& identity, const SecretBytes& passphrase,
                        const IdentityHook& hook) {
  if (::mkdir(internalDir(vault).c_str(), 0700) != 0)
    return failWrap("create internal directory", Error::fromErrno(errno, "mkdir " + internalDir(vault)));
  if (::mkdir(filesDir(vault).c_str(), 0700) != 0)
    return failWrap("create encrypted file directory", Error::fromErrno(errno, "mkdir " + filesDir(vault)));
  const std::string recipient = identity.recipient().toString();
  json::Value pub{{"version", kVolumeFormatVersion}, {"volumeId", volumeId}, {"recipient", recipient}};
  TRY_WRAP(writeFileAtomic(publicConfigPath(vault), json::encodeIndented(pub), 0600),
           "write public config");
  {
    // Scoped so that the identity's text and the private configuration are gone before the index
    // is written and the hook runs.
    SecretBytes identityText = identity.toString();
    SecretBytes plaintext = encodePrivateConfig(kVolumeFormatVersion, volumeId, asText(identityText));
    TRY_WRAP(writePassphraseEncryptedFile(identityPath(vault), plaintext, passphrase),
             "write encrypted identity");
  }
  TRY_WRAP(saveMetadata(vault, Metadata{}), "write metadata");
  if (hook)
    TRY_WRAP(hook(kVolumeFormatVersion, volumeId, recipient, identity),
             "configure platform identity unlock");
  return {};
}

// What an init that was killed leaves: the internal directory without the
// identity or the index, an empty encrypted-file directory, and nothing
// else. No file was ever protected in it, and nobody can unlock it.
Result<bool> isUnfinishedVault(const std::string& vault) {
  // Any other name, say a stray `notes.txt`, or a file below the encrypted-file directory means
  // the vault is not to be started over. Either directory may be missing: a kill between the two
  // mkdir calls leaves only the internal one.
  for (const DirectoryEntry& e : TRY(readDirectory(vault))) {
    if (e.name == kInternalDir && e.isDirectory()) continue;
    if (e.name == kFilesDir && e.isDirectory() && TRY(isEmptyDirectory(filesDir(vault)))) continue;
    return false;
  }
  std::error_code ec;
  const bool identity = std::filesystem::exists(identityPath(vault), ec);
  const bool index = std::filesystem::exists(metadataPath(vault), ec);
  return !(identity && index);
}

}  // namespace

// An empty directory to make the vault in; an unfinished one is started over.
Result<void> prepareVaultDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return makeDirectories(dir, 0700);
    return failErrno("stat " + dir);
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a directory");
  if (TRY(isEmptyDirectory(dir))) return {};
  if (!TRY(isUnfinishedVault(dir))) return fail(dir + " is not empty");
  std::error_code ec;
  // The internal directory goes first: if the second removal fails, what remains is an
  // encrypted-file directory alone, which still counts as unfinished while it is empty. After a
  // first error the second call is skipped, so `ec` keeps that error.
  std::filesystem::remove_all(internalDir(dir), ec);
  if (!ec) std::filesystem::remove_all(filesDir(dir), ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "remove the unfinished vault in " + dir));
  return {};
}

// Nothing is written inside the vault until both answers agree, so a cancelled prompt or a
// mismatch leaves just the prepared directory. The guard is made only then, and disarmed once
// writeVault, hook included, has succeeded.
Result<void> initVolume(const Context& ctx, const std::string& vault, prompt::Prompter& prompter,
                        const IdentityHook& hook) {
  TRY(prepareVaultDirectory(vault));
  auto identity = TRY_WRAP(age::X25519Identity::generate(), "generate volume identity");
  std::string volumeId = TRY_WRAP(newVolumeId(), "generate volume id");
  SecretBytes passphrase = TRY(askNewPassphrase(
      ctx, prompter,
      request(vault, "initialize", "Choose the passphrase for the new cofrix volume"),
      request(vault, "initialize", "Confirm the passphrase for the new cofrix volume")));
  CreationCleanup cleanup(vault);
  TRY(writeVault(vault, volumeId, identity, passphrase, hook));
  cleanup.disarm();
  return {};
}

Result<OptionalIdentityOutcome> initVolumeWithOptionalIdentity(const Context& ctx,
                                                               const std::string& vault,
                                                               prompt::Prompter& prompter,
                                                               const IdentityHook& hook) {
  // The wrapper keeps the hook's error aside and reports success, so the guard does not remove the
  // vault; other failures still end the call. `hook` must be callable here: the wrapper itself is
  // never empty, so writeVault's check does not cover it.
  std::optional<Error> hookError;
  TRY(initVolume(ctx, vault, prompter,
                 [&](int64_t version, const std::string& volumeId, const std::string& recipient,
                     const age::X25519Identity& identity) -> Result<void> {
                   if (auto r = hook(version, volumeId, recipient, identity); !r)
                     hookError = r.error();
                   return {};
                 }));
  return OptionalIdentityOutcome{!hookError, hookError};
}

Result<PublicConfig> loadPublicConfig(const std::string& vault) {
  UniqueFd fd = TRY_WRAP(openFile(publicConfigPath(vault), O_RDONLY), "read public config");
  FdSource src(fd.get());
  // A lambda, so that each early return of TRY leaves only the parsing and gets the same context
  // added.
  auto parse = [&]() -> Result<PublicConfig> {
    json::Document v = TRY(json::decodeBounded(src, kMaxPublicConfig));
    TRY(json::requireObject(v));
    return PublicConfig{TRY(json::intMember(v, "version")), TRY(json::stringMember(v, "volumeId")),
                        TRY(json::stringMember(v, "recipient"))};
  };
  PublicConfig config = TRY_WRAP(parse(), "parse public config");
  if (config.version != kVolumeFormatVersion)
    return fail("unsupported volume format version " + std::to_string(config.version));
  if (config.volumeId.empty() || config.recipient.empty()) return fail("invalid public config");
  return config;
}

Result<UnlockedPrivateConfig> unlockPrivateConfig(const Context& ctx, const std::string& vault,
                                                  const PublicConfig& config,
                                                  prompt::Prompter& prompter,
                                                  const prompt::PromptRequest& req) {
  // Asks once; asking again is left to the caller, who recognizes a wrong passphrase by
  // ErrIncorrectPassphrase.
  SecretBytes passphrase = TRY(prompter.prompt(ctx, req));
  if (passphrase.empty()) return fail(ErrIncorrectPassphrase);
  UniqueFd fd = TRY_WRAP(openFile(identityPath(vault), O_RDONLY), "open encrypted identity");
  FdSource src(fd.get());
  age::ScryptIdentity scrypt(std::move(passphrase), kMaxScryptWorkFactor);
  const age::Identity* ids[] = {&scrypt};
  auto decryptor = age::Decryptor::open(src, ids);
  // Only a passphrase that does not open the file is one to type again; a
  // damaged file stays damaged whatever is typed.
  if (!decryptor && decryptor.error().is(ErrIncorrectPassphrase)) return fail(ErrIncorrectPassphrase);
  if (!decryptor) return failWrap(kDamagedIdentity, decryptor.error());

  // One byte more than allowed, so that a single read tells an oversized record from one that just
  // fits: 65536 bytes pass, 65537 fail.
  SecretBytes plaintext(kMaxPrivateConfig + 1);
  auto n = readFull(**decryptor, plaintext);
  if (!n) return failWrap("decrypt volume identity", n.error());
  plaintext.resize(*n);
  if (*n > kMaxPrivateConfig) return fail("private config is unexpectedly large");

  auto record = decodePrivateConfig(plaintext);
  if (!record) return failWrap("invalid private config", record.error());
  // This check and the recipient check below tie the two files together. Without them, files could
  // be encrypted to a public recipient whose identity is not the one unlocked here.
  if (record->version != config.version || record->volumeId != config.volumeId)
    return fail("private config does not match public config");
  auto identity = age::X25519Identity::parse(trimSpace(asText(record->identity)));
  if (!identity) return failWrap("invalid private identity", identity.error());
  if (identity->recipient().toString() != config.recipient)
    return fail("private identity does not match public recipient");
  return UnlockedPrivateConfig{std::move(plaintext), std::move(*identity)};
}

// The public configuration is read once and kept, while each unlockIdentity call prompts and
// decrypts anew. A null prompter is refused here because unlockIdentity dereferences it unchecked.
Result<std::unique_ptr<PassphraseIdentitySource>> PassphraseIdentitySource::load(
    std::string vault, std::shared_ptr<prompt::Prompter> prompter) {
  if (!prompter) return fail("prompter is required");
  PublicConfig config = TRY(loadPublicConfig(vault));
  return std::unique_ptr<PassphraseIdentitySource>(
      new PassphraseIdentitySource(std::move(vault), std::move(config), std::move(prompter)));
}

Result<age::X25519Identity> PassphraseIdentitySource::unlockIdentity(
    const Context& ctx, const prompt::PromptRequest& request) {
  auto unlocked = TRY(unlockPrivateConfig(ctx, vault_, config_, *prompter_, request));
  // The move is spelled out because a member of a local is not moved implicitly on return; the
  // plaintext is wiped with the rest of `unlocked`.
  return std::move(unlocked.identity);
}

Result<void> writePassphraseEncryptedFile(const std::string& path, const SecretBytes& plaintext,
                                          const SecretBytes& passphrase) {
  if (passphrase.empty()) return fail("passphrase can't be empty");
  // The file is built in memory and reaches `path` only in the final atomic write, so a failed
  // encryption leaves an existing identity file as it was. The encryptor must be closed first, or
  // the end of the encrypted stream would be missing.
  std::vector<uint8_t> file;
  VectorSink sink(file);
  age::ScryptRecipient recipient(passphrase, kScryptWorkFactor);
  const age::Recipient* recipients[] = {&recipient};
  auto enc = TRY(age::Encryptor::begin(sink, recipients));
  TRY(enc.write(plaintext));
  TRY(enc.close());
  return writeFileAtomic(path, file, 0600);
}

Result<void> changePassphrase(const Context& ctx, const std::string& vault,
                              prompt::Prompter& prompter) {
  // The current passphrase must open the vault before a new one is asked for. Only the identity
  // file is rewritten.
  PublicConfig config = TRY(loadPublicConfig(vault));
  auto unlocked = TRY(unlockPrivateConfig(
      ctx, vault, config, prompter,
      request(vault, "change passphrase", "Enter the current cofrix passphrase")));
  SecretBytes passphrase = TRY(askNewPassphrase(
      ctx, prompter, request(vault, "change passphrase", "Enter the new cofrix passphrase"),
      request(vault, "change passphrase", "Confirm the new cofrix passphrase")));
  return writePassphraseEncryptedFile(identityPath(vault), unlocked.plaintext, passphrase);
}

}  // namespace cofrix::vault
