// A vault's keys: the public configuration in the clear, the identity
// encrypted to the passphrase, and the creation of a new vault.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "age/scrypt.h"
#include "age/types.h"
#include "age/x25519.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "prompt/prompter.h"

namespace cofrix::vault {

// Exactly this value when the passphrase is empty or does not open the
// identity: the age library's own, so one test finds it from either side.
inline const Error& ErrIncorrectPassphrase = age::ErrIncorrectPassphrase;
inline constexpr char kDamagedIdentity[] = "the vault identity file is damaged or unreadable";

inline constexpr int64_t kVolumeFormatVersion = 1;
using age::kMaxScryptWorkFactor;
using age::kScryptWorkFactor;
inline constexpr size_t kMaxPublicConfig = 1 << 20;
inline constexpr size_t kMaxPrivateConfig = 64 * 1024;

struct PublicConfig {
  int64_t version = 0;
  std::string volumeId;   // 32 lower-case hex digits
  std::string recipient;  // "age1..."
};

// Called once a new vault is complete, to keep its identity elsewhere too.
using IdentityHook = std::function<Result<void>(int64_t version, const std::string& volumeId,
                                                const std::string& recipient,
                                                const age::X25519Identity& identity)>;

Result<void> initVolume(const Context& ctx, const std::string& vault, prompt::Prompter& prompter,
                        const IdentityHook& hook = nullptr);

// Like initVolume, but a failing hook never undoes the vault.
struct OptionalIdentityOutcome {
  bool hookSucceeded = false;
  std::optional<Error> hookError;
};
Result<OptionalIdentityOutcome> initVolumeWithOptionalIdentity(const Context& ctx,
                                                               const std::string& vault,
                                                               prompt::Prompter& prompter,
                                                               const IdentityHook& hook);

Result<void> changePassphrase(const Context& ctx, const std::string& vault,
                              prompt::Prompter& prompter);

Result<PublicConfig> loadPublicConfig(const std::string& vault);

// The private configuration as the passphrase opens it: its plaintext (to
// encrypt again under a new passphrase) and the identity in it, which is
// the one behind the public recipient. Both wipe themselves.
struct UnlockedPrivateConfig {
  SecretBytes plaintext;
  age::X25519Identity identity;
};
Result<UnlockedPrivateConfig> unlockPrivateConfig(const Context& ctx, const std::string& vault,
                                                  const PublicConfig& config,
                                                  prompt::Prompter& prompter,
                                                  const prompt::PromptRequest& request);

// The vault's identity behind the passphrase that `prompter` asks for.
class PassphraseIdentitySource final : public prompt::IdentitySource {
 public:
  static Result<std::unique_ptr<PassphraseIdentitySource>> load(
      std::string vault, std::shared_ptr<prompt::Prompter> prompter);
  Result<age::X25519Identity> unlockIdentity(const Context& ctx,
                                             const prompt::PromptRequest& request) override;

 private:
  PassphraseIdentitySource(std::string vault, PublicConfig config,
                           std::shared_ptr<prompt::Prompter> prompter)
      : vault_(std::move(vault)), config_(std::move(config)), prompter_(std::move(prompter)) {}

  std::string vault_;
  PublicConfig config_;
  std::shared_ptr<prompt::Prompter> prompter_;
};

Result<void> writePassphraseEncryptedFile(const std::string& path, const SecretBytes& plaintext,
                                          const SecretBytes& passphrase);

// Creates the directory when missing; fails when it is not an empty
// directory, unless it holds only what a killed init left, which goes.
Result<void> prepareVaultDirectory(const std::string& dir);

}  // namespace cofrix::vault
