/*
 * Encrypts to recipients and decrypts with identities in the age format. Both directions turn on
 * one file key: encryption draws it at random, wraps it for the recipients and writes the header
 * before the payload, while decryption unwraps it from the header, checks the header MAC with it
 * and only then starts on the payload. Decryptor streams from a source and WholeDecryptor reads by
 * position, but both share openHeader.
 */
#include "age/age.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "age/crypto.h"

namespace cofrix::age {
namespace {

// Tries the identities in order and returns the first key found. An empty result moves on to the
// next identity, while an error ends the search at once, even if a later identity would match.
Result<FileKey> unwrapFileKey(const Header& header, std::span<const Identity* const> identities) {
  TRY(checkScryptAlone(header.stanzas));
  for (const Identity* id : identities) {
    auto key = TRY(id->unwrap(header.stanzas));
    if (key) return std::move(*key);
  }
  return fail(ErrNoIdentityMatch);
}

// Reads the header and checks its MAC with the file key it yields.
Result<FileKey> openHeader(BufferedSource& in, std::span<const Identity* const> identities,
                           const HeaderLimits& limits) {
  Header header = TRY(readHeader(in, limits));
  FileKey fileKey = TRY(unwrapFileKey(header, identities));
  // The MAC is keyed from the file key, so the stanzas are necessarily parsed and unwrapped before
  // the header is authenticated.
  auto mac = TRY(headerMac(fileKey, header.macInput));
  if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0)
    return fail("read age header: header MAC does not match");
  return fileKey;
}

}  // namespace

Result<Encryptor> Encryptor::begin(Sink& sink, std::span<const Recipient* const> recipients) {
  if (recipients.empty()) return fail("no recipients");
  FileKey fileKey;
  TRY(crypto::randomBytes(fileKey.span()));
  std::vector<Stanza> stanzas;
  for (const Recipient* r : recipients) {
    auto wrapped = TRY(r->wrap(fileKey));
    for (Stanza& s : wrapped) stanzas.push_back(std::move(s));
  }
  // The stanza check and the header encoding both come before the first write, so a failure up to
  // there leaves the sink untouched.
  TRY(checkScryptAlone(stanzas));
  std::string header = TRY(encodeHeader(stanzas, fileKey));
  TRY(sink.write({reinterpret_cast<const uint8_t*>(header.data()), header.size()}));
  return Encryptor(TRY(PayloadWriter::begin(fileKey, sink)));
}

Result<std::unique_ptr<Decryptor>> Decryptor::open(Source& source,
                                                   std::span<const Identity* const> identities,
                                                   const HeaderLimits& limits,
                                                   size_t readAhead) {
  // The payload streams on from what the header left in the buffer.
  auto buffered = std::make_unique<BufferedSource>(source, readAhead);
  FileKey fileKey = TRY(openHeader(*buffered, identities, limits));
  auto payload = TRY(PayloadReader::begin(fileKey, *buffered));
  // Moving the pointer leaves the BufferedSource itself in place, so the payload reader, begun on
  // that object, goes on reading from it.
  return std::unique_ptr<Decryptor>(new Decryptor(std::move(buffered), std::move(payload)));
}

Result<WholeDecryptor> WholeDecryptor::open(const PositionalSource& file, uint64_t size,
                                            std::span<const Identity* const> identities,
                                            const HeaderLimits& limits) {
  // One byte past the end tells a small file that is whole from one that grew.
  auto head = std::make_unique<ReadAheadSource>(
      TRY(ReadAheadSource::read(file, std::min<uint64_t>(size + 1, kReadAhead))));
  PositionalStream stream(*head, 0);
  BufferedSource buffered(stream, 4096);
  FileKey fileKey = TRY(openHeader(buffered, identities, limits));
  std::array<uint8_t, kPayloadNonceSize> nonce{};
  if (TRY(readFull(buffered, nonce)) != nonce.size()) return fail("payload is truncated: no nonce");
  // Bytes taken from the stream less those still buffered give the payload's position: 4096 taken
  // with 3800 pending puts the first chunk at 296.
  const uint64_t first = stream.offset() - buffered.pending();
  auto payload = TRY(WholePayload::begin(fileKey, nonce, *head, first, size));
  return WholeDecryptor(std::move(head), std::move(payload));
}

Result<uint64_t> plaintextSizeOf(const PositionalSource& file, uint64_t size,
                                 const HeaderLimits& limits) {
  PositionalStream stream(file, 0);
  BufferedSource buffered(stream, 4096);
  TRY(readHeader(buffered, limits));
  const uint64_t headerEnd = stream.offset() - buffered.pending();
  // Without this check the unsigned subtraction below would wrap to a huge size when the file ends
  // inside the nonce.
  if (size < headerEnd + kPayloadNonceSize) return fail("payload is truncated: no nonce");
  return sealedPlaintextSize(size - headerEnd - kPayloadNonceSize);
}

unsigned WholeDecryptor::defaultThreads() {
  // Asking costs a file read, so once per process.
  static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return threads;
}

}  // namespace cofrix::age
