// The release server as the program sees it: the latest version, the
// checksums of its assets, and an asset downloaded while its checksum is
// verified. It knows nothing about installing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "update/checksums.h"
#include "update/https_get.h"

namespace cofrix::update {

// How much a misbehaving server can make the program hold or write.
struct ResponseLimits {
  size_t version = 128;
  size_t checksums = 1 << 20;
  size_t signature = 4096;
  size_t asset = size_t{512} << 20;
};

inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr char kChecksumsRef[] = "latest/SHA256SUMS";
inline constexpr char kSignatureRef[] = "latest/SHA256SUMS.sig";

struct Release {
  std::string version;       // normalised
  ChecksumMap checksums;
  std::string checksumText;  // SHA256SUMS as served, for its signature
};

class Client {
 public:
  // `baseURL` without a trailing "/".
  explicit Client(std::string baseURL, Duration timeout = kRequestTimeout)
      : baseURL_(std::move(baseURL)), timeout_(timeout) {}

  const std::string& baseURL() const { return baseURL_; }

  // One GET of `ref` resolved against baseURL + "/"; 2xx only.
  Result<void> request(const Context& ctx, std::string_view ref, const BodySink& body) const;
  // At most `limit` bytes, else "response is too large".
  Result<std::string> getBounded(const Context& ctx, std::string_view ref, size_t limit) const;
  Result<Release> latest(const Context& ctx) const;
  // Streams the asset into `out`, hashing it on the way; fails unless it is
  // within the size limit and matches its listed checksum.
  Result<void> download(const Context& ctx, const ChecksumMap& checksums, std::string_view asset,
                        Sink& out) const;

  ResponseLimits limits;

 private:
  std::string baseURL_;
  Duration timeout_;
};

}  // namespace cofrix::update
