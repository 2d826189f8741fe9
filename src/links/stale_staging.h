// What an import killed during its swap leaves beside the file: a staging
// directory holding the new link, the displaced plaintext, or nothing.
#pragma once

#include <cstdint>
#include <string>

namespace cofrix::links {

// Once `source` is protected, removes the staging directories beside it
// that belong to it: made by this user and holding a link to `mountPath`,
// or a plaintext with exactly the bytes the vault holds (read through the
// mount, so authorized). Anything else, and a directory a running import
// may still be using, stays.
void removeStaleStaging(const std::string& source, const std::string& mountPath,
                        int64_t maxFileSize);

}  // namespace cofrix::links
