// The per-user settings file that tells every command where the vault and
// the mount point are.
#pragma once

#include "access/approval.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "host/user_paths.h"
#include "base/duration.h"
#include "base/error.h"
#include "vault/metadata.h"

namespace cofrix::cli {

inline constexpr int64_t kSettingsVersion = 2;
inline constexpr size_t kMaxSettingsFile = 4 << 20;

// The largest plaintext a file may have unless the settings or
// --max-file-size say otherwise.
inline constexpr int64_t kDefaultMaxFileSize = 16777216;
using vault::kDefaultRetention;
// How long one run of a program may repeat an access it was given.
inline constexpr Duration kDefaultSameRunFor = std::chrono::minutes(1);

// Duration text, or a whole number of days ("30d").
Result<Duration> parseRetention(std::string_view text);
// "30 days", "12h0m0s", "0 (deleted at once)".
std::string describeRetention(Duration d);

class Settings {
 public:
  // Absolute, clean paths; the vault and the mount point checked against each other.
  static Result<Settings> create(std::string_view settingsPath, std::string_view vault,
                                 std::string_view mountPoint, Duration unlockFor);
  static Result<Settings> load(std::string_view settingsPath);

  Result<void> save();
  Result<Duration> unlockDuration() const;
  Result<void> setUnlockDuration(Duration d);
  Result<void> setMountPoint(std::string_view mountPoint);
  void setTouchID(bool on) { touchID_ = on; }
  // The service itself encrypts a file a program saved over a protected
  // link, and puts the link back.
  void setReprotect(bool on) { reprotect_ = on; }
  // The largest plaintext the service serves, and the default of every
  // command that reads or stores one; greater than zero.
  Result<void> setMaxFileSize(int64_t bytes);
  // How long the encrypted file of a link missing from its place, and an
  // earlier version that new contents replaced, are kept; zero or more.
  Result<void> setRetention(Duration d);
  // The run of the program that asked may repeat the access it was given
  // for this long, whatever the unlock window; zero or more.
  Result<void> setSameRunFor(Duration d);
  // Whom the unlock window reaches: later runs of the approved program, or
  // every program.
  void setApprovalScope(access::ApprovalScope scope) { approvalScope_ = scope; }

  int64_t version() const { return version_; }
  const std::string& vault() const { return vault_; }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& unlockFor() const { return unlockFor_; }
  bool touchID() const { return touchID_; }
  bool reprotect() const { return reprotect_; }
  int64_t maxFileSize() const { return maxFileSize_; }
  Duration retention() const { return retention_; }
  Duration sameRunFor() const { return sameRunFor_; }
  access::ApprovalScope approvalScope() const { return approvalScope_; }
  const std::string& path() const { return path_; }

  // The file's bytes in the settings layout.
  std::string encode() const;

 private:
  int64_t version_ = kSettingsVersion;
  std::string vault_, mountPoint_, unlockFor_;
  bool touchID_ = false;
  int64_t maxFileSize_ = kDefaultMaxFileSize;
  bool reprotect_ = false;
  Duration retention_ = kDefaultRetention;
  Duration sameRunFor_ = kDefaultSameRunFor;
  access::ApprovalScope approvalScope_ = access::ApprovalScope::kProgram;
  std::string path_;
};

using host::defaultConfigEntry;
using host::defaultSettingsPath;
// Settings::load for a command: failures end with "; run \"cofrix init\" first".
Result<Settings> loadSettings(std::string_view settingsPath);

}  // namespace cofrix::cli
