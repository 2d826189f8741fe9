/*
 * Carries the settings between memory and their JSON file. Loading decodes a bounded document into
 * raw values, checks the version, sends the paths through the same checks as newly made settings,
 * and then lays the optional values over the defaults. Saving goes the other way and writes an
 * optional value only where it differs from its default, so a missing member and a default value
 * mean the same thing. The unlock duration is kept as text and parsed when asked for.
 */
#include "cli/settings.h"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>

#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "host/paths.h"

namespace cofrix::cli {
namespace {

// The settings are JSON text, which cannot hold such a path as it is.
Result<void> requireStorable(std::string_view what, const std::string& path) {
  // Both places that set a stored path call this, so encode works only on paths that passed. The
  // settings file's own path is not stored in it and is not checked.
  if (isValidUtf8(path)) return {};
  return fail(std::string(what) + " path " + quote(path) + " is not valid UTF-8");
}

Error negativeUnlock() { return Error("unlock duration cannot be negative"); }

// The values as decoded, before they are checked. Zero or empty stands for "not stored", so a
// maxFileSize of 0 in the file selects the default, while -5 reaches setMaxFileSize and fails the
// load.
struct StoredSettings {
  int64_t version = 0;
  std::string vault, mountPoint, unlockFor;
  bool touchID = false;
  bool reprotect = false;
  int64_t maxFileSize = 0;  // 0: not stored
  std::string retention;    // empty: not stored
  std::string sameRunFor;   // empty: not stored
  std::string approvalScope;
};

Result<StoredSettings> decodeSettings(Source& in) {
  json::Document v = TRY(json::decodeBounded(in, kMaxSettingsFile));
  TRY(json::requireObject(v));
  // The values fill StoredSettings by position and must follow its order of declaration. Several
  // neighbours share a type, so a swap of vault and mountPoint here would still compile.
  return StoredSettings{TRY(json::intMember(v, "version")), TRY(json::stringMember(v, "vault")),
                        TRY(json::stringMember(v, "mountPoint")),
                        TRY(json::stringMember(v, "unlockFor")), TRY(json::boolMember(v, "touchId")),
                        TRY(json::boolMember(v, "reprotect")), TRY(json::intMember(v, "maxFileSize")),
                        TRY(json::stringMember(v, "retention")),
                        TRY(json::stringMember(v, "sameRunFor")),
                        TRY(json::stringMember(v, "approvalScope"))};
}

}  // namespace

// Both paths are made absolute before they are checked and stored, so the settings mean the same
// from whatever directory a later command runs.
Result<Settings> Settings::create(std::string_view settingsPath, std::string_view vault,
                                  std::string_view mountPoint, Duration unlockFor) {
  if (unlockFor < Duration::zero()) return fail(negativeUnlock());
  Settings s;
  s.path_ = TRY(path::absolute(settingsPath));
  s.vault_ = TRY(path::absolute(vault));
  s.mountPoint_ = TRY(path::absolute(mountPoint));
  TRY(requireStorable("vault", s.vault_));
  TRY(requireStorable("mount point", s.mountPoint_));
  TRY(host::validateVaultAndMountPoint(s.vault_, s.mountPoint_));
  s.unlockFor_ = formatDuration(unlockFor);
  return s;
}

Result<Settings> Settings::load(std::string_view settingsPath) {
  std::string abs = TRY(path::absolute(settingsPath));
  UniqueFd fd = TRY_WRAP(openFile(abs, O_RDONLY), "open cofrix settings");
  FdSource src(fd.get());
  StoredSettings stored = TRY_WRAP(decodeSettings(src), "parse cofrix settings");
  // Only the version that encode writes is accepted, and it is checked before the other values are
  // given a meaning.
  if (stored.version != kSettingsVersion)
    return fail("unsupported settings version " + std::to_string(stored.version));
  if (stored.vault.empty()) return fail("settings do not define a vault");
  if (stored.mountPoint.empty()) return fail("settings do not define a mount point");
  // The zero duration is a placeholder: the stored text replaces it on the next line as it was
  // written, and the unlockDuration call at the end checks it.
  Settings s = TRY(create(abs, stored.vault, stored.mountPoint, Duration::zero()));
  s.unlockFor_ = stored.unlockFor;
  s.touchID_ = stored.touchID;
  s.reprotect_ = stored.reprotect;
  // Goes through the setter so that the file's value meets the same lower bound as one set by a
  // command.
  if (stored.maxFileSize != 0) TRY_WRAP(s.setMaxFileSize(stored.maxFileSize), "parse cofrix settings");
  if (!stored.retention.empty()) {
    // Read with parseDuration, the counterpart of the formatDuration that encode uses; the "30d"
    // form belongs to parseRetention. A text that parses to zero is accepted and overrides the
    // default.
    auto d = parseDuration(stored.retention);
    if (!d || *d < Duration::zero()) return fail("invalid retention " + quote(stored.retention));
    s.retention_ = *d;
  }
  if (!stored.sameRunFor.empty()) {
    auto d = parseDuration(stored.sameRunFor);
    if (!d || *d < Duration::zero()) return fail("invalid sameRunFor " + quote(stored.sameRunFor));
    s.sameRunFor_ = *d;
  }
  if (!stored.approvalScope.empty()) {
    auto scope = access::parseScope(stored.approvalScope);
    if (!scope) return fail("invalid approvalScope " + quote(stored.approvalScope));
    s.approvalScope_ = *scope;
  }
  // Called for its check alone: a malformed or negative unlockFor fails the load rather than a
  // later use.
  TRY(s.unlockDuration());
  return s;
}

Result<void> Settings::setRetention(Duration d) {
  if (d < Duration::zero()) return fail("retention cannot be negative");
  retention_ = d;
  return {};
}

Result<Duration> parseRetention(std::string_view text) {
  // "30d" gives the digits "30" and so 720 hours. A lone "d" has no digits and falls through to
  // parseDuration.
  if (text.size() > 1 && text.back() == 'd') {
    int64_t days = 0;
    const std::string_view digits = text.substr(0, text.size() - 1);
    // The number must fill all the text before the "d": "3x0d" stops at the x and is refused, as
    // is a number too large for int64_t. The cap of 100000 days is 8.64e18 nanoseconds, below the
    // int64_t limit of about 9.22e18, and is tested before the multiplication below.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
    // Beyond this, nanoseconds no longer fit.
    if (ec != std::errc() || end != digits.data() + digits.size() || days < 0 || days > 100000)
      return fail("invalid retention " + quote(text));
    return std::chrono::hours(24 * days);
  }
  auto d = parseDuration(text);
  if (!d || *d < Duration::zero()) return fail("invalid retention " + quote(text));
  return *d;
}

std::string describeRetention(Duration d) {
  // Zero is taken first because it is also a whole number of days and would read "0 days" below.
  // 48 hours read "2 days"; 36 hours are no whole number of days and go to formatDuration.
  if (d == Duration::zero()) return "0 (deleted at once)";
  constexpr auto kDay = std::chrono::hours(24);
  if (d % kDay == Duration::zero()) {
    const auto days = d / kDay;
    return std::to_string(days) + (days == 1 ? " day" : " days");
  }
  return formatDuration(d);
}

Result<void> Settings::setSameRunFor(Duration d) {
  if (d < Duration::zero()) return fail("same-run duration cannot be negative");
  sameRunFor_ = d;
  return {};
}

Result<void> Settings::setMaxFileSize(int64_t bytes) {
  if (bytes < 1) return fail("maximum file size must be greater than zero");
  maxFileSize_ = bytes;
  return {};
}

std::string Settings::encode() const {
  json::Value v{{"version", kSettingsVersion}, {"vault", vault_}, {"mountPoint", mountPoint_},
                {"unlockFor", unlockFor_}};
  if (touchID_) v["touchId"] = true;
  // Written only when on, so settings that never used it stay byte for byte.
  if (reprotect_) v["reprotect"] = true;
  // A size set to exactly the default leaves no member behind. Such a file follows the constant,
  // so a changed default also changes what existing files mean; the same holds for the members
  // below.
  if (maxFileSize_ != kDefaultMaxFileSize) v["maxFileSize"] = maxFileSize_;
  if (retention_ != kDefaultRetention) v["retention"] = formatDuration(retention_);
  if (sameRunFor_ != kDefaultSameRunFor) v["sameRunFor"] = formatDuration(sameRunFor_);
  if (approvalScope_ != access::ApprovalScope::kProgram)
    v["approvalScope"] = std::string(access::scopeName(approvalScope_));
  return json::encodeIndented(v);
}

Result<void> Settings::save() {
  // A default-constructed Settings has no path; create and load fill it in.
  if (path_.empty()) return fail("settings path is not configured");
  version_ = kSettingsVersion;
  // The file is replaced as a whole, with access for its owner only.
  return writeFileAtomic(path_, encode(), 0600);
}

Result<Duration> Settings::unlockDuration() const {
  if (unlockFor_.empty()) return Duration::zero();
  auto d = parseDuration(unlockFor_);
  if (!d || *d < Duration::zero()) return fail("invalid unlock duration " + quote(unlockFor_));
  return *d;
}

Result<void> Settings::setUnlockDuration(Duration d) {
  if (d < Duration::zero()) return fail(negativeUnlock());
  unlockFor_ = formatDuration(d);
  return {};
}

// The new path is checked against the current vault before it is assigned, so a refused one leaves
// the old mount point in place.
Result<void> Settings::setMountPoint(std::string_view mountPoint) {
  std::string abs = TRY(path::absolute(mountPoint));
  TRY(requireStorable("mount point", abs));
  TRY(host::validateVaultAndMountPoint(vault_, abs));
  mountPoint_ = std::move(abs);
  return {};
}

Result<Settings> loadSettings(std::string_view settingsPath) {
  auto s = Settings::load(settingsPath);
  if (!s) return fail(Error::wrapAround("", s.error(), "; run \"cofrix init\" first"));
  return s;
}

}  // namespace cofrix::cli
