/*
 * Fetches the latest release's version and checksum list, and streams an asset while hashing it.
 * Each GET goes through request, which resolves the reference against the base URL; getBounded
 * adds a size cap for the small texts. The map that latest returns can be handed to download,
 * which looks up the expected digest in it. Bytes reach the sink before the digest is known, so
 * what the sink holds counts only once download has returned success.
 */
#include "update/release_client.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "base/quote.h"
#include "base/text.h"
#include "update/version.h"

namespace cofrix::update {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

Result<void> Client::request(const Context& ctx, std::string_view ref, const BodySink& body) const {
  // The added "/" keeps the last path segment of the base; without it the reference would replace
  // that segment.
  std::string url = TRY(resolveURL(baseURL_ + "/", ref));
  return httpsGet(ctx, url, timeout_, body);
}

Result<std::string> Client::getBounded(const Context& ctx, std::string_view ref, size_t limit) const {
  std::string out;
  TRY(request(ctx, ref, [&](std::span<const uint8_t> piece) -> Result<void> {
    // One byte past the limit is enough to know.
    size_t room = limit + 1 - out.size();
    // out holds at most limit bytes when a piece arrives, since going over ends the transfer, so
    // room is at least 1. With limit 128 and a first piece of 200 bytes, 129 are appended and the
    // test below fails the request.
    out.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
    if (out.size() > limit) return fail("response is too large");
    return {};
  }));
  return out;
}

Result<Release> Client::latest(const Context& ctx) const {
  auto text = getBounded(ctx, "latest.txt", limits.version);
  if (!text) return failWrap("read latest cofrix version", text.error());
  auto version = normalizeVersion(trimSpace(*text));
  if (!version) return failWrap("invalid latest cofrix version", version.error());
  auto sums = getBounded(ctx, kChecksumsRef, limits.checksums);
  if (!sums) return failWrap("read latest cofrix checksums", sums.error());
  ChecksumMap map = TRY(parseChecksums(*sums));
  // The text is kept byte for byte beside the map parsed from it, because a signature covers the
  // exact bytes and the map cannot reproduce them.
  return Release{std::move(*version), std::move(map), std::move(*sums)};
}

Result<void> Client::download(const Context& ctx, const ChecksumMap& checksums,
                              std::string_view asset, Sink& out) const {
  const std::string name(asset);
  if (!isBareFileName(asset)) return fail("invalid update asset " + quote(asset));
  auto expected = checksums.find(name);
  if (expected == checksums.end()) return fail("checksum for " + name + " is unavailable");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return fail("sha256: cannot start a digest");
  size_t received = 0;
  bool tooLarge = false;
  auto copied = request(ctx, "latest/" + name, [&](std::span<const uint8_t> piece) -> Result<void> {
    // The limit plus one byte tells an oversized asset from one at the limit.
    size_t take = std::min(piece.size(), limits.asset + 1 - received);
    received += take;
    if (received > limits.asset) {
      tooLarge = true;
      return fail(name + " exceeds the maximum update size");
    }
    EVP_DigestUpdate(hash.get(), piece.data(), take);
    return out.write(piece.first(take));
  });
  if (tooLarge) return fail(name + " exceeds the maximum update size");
  // A refused or unreachable request is its own error; one that broke off
  // while the body arrived is a failed copy.
  if (!copied) return received > 0 ? failWrap("download " + name, copied.error()) : fail(copied.error());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &size);
  std::string got = hexEncode({digest, size});
  if (!equalIgnoringCase(got, expected->second))
    return fail("checksum mismatch for " + name + ": received " + got + ", expected " + expected->second);
  return {};
}

}  // namespace cofrix::update
