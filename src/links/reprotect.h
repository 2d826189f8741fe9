// A program saved a protected file by renaming a new file over its link
// (sed -i, os.replace, many editors): its new contents stand in plaintext
// where the link was. These put them back behind the link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/storage.h"

namespace cofrix::links {

// The plaintext that a regular file put where the link was; the error of
// its record in the synchronizer's pass.
inline const Error ErrPlaintextAtLink(
    "a regular file replaced the protected link: its contents are plaintext; encrypted data of "
    "the earlier version was preserved");

// In the service: stores the file at `hostPath` as the new contents of the
// vault's `entry` (encrypted to the vault's recipient; no identity needed),
// then swaps the link to `mountPath` back in. The plaintext is deleted only
// once the swap shows it is the version that was stored. EBUSY while the
// stored file is open. With `keptAt` above zero the earlier contents are
// kept as a version of that time.
Result<void> reprotectReplacedFile(vault::Storage& storage, std::string_view entry,
                                   const std::string& hostPath, const std::string& mountPath,
                                   int64_t keptAt = 0);

}  // namespace cofrix::links
