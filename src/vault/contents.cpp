// Encrypted file contents: reading them into memory, storing them, removing them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "age/age.h"
#include "base/fileio.h"
#include "base/path.h"
#include "vault/storage.h"

namespace cofrix::vault {
namespace {

// An upper bound on the plaintext of an age file of `fileSize` bytes: the
// payload follows a 16-byte nonce and every chunk of up to 64 KiB carries a
// 16-byte tag. The header is not subtracted, so the bound exceeds the real
// plaintext by about the header's length.
uint64_t plaintextBound(uint64_t fileSize) {
  uint64_t sealed = fileSize > age::kPayloadNonceSize ? fileSize - age::kPayloadNonceSize : 0;
  // Counting one tag too few keeps the bound safe wherever the header ends.
  return sealed - age::crypto::kTagSize * (sealed / age::kSealedChunkSize) + age::crypto::kTagSize;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<SecretBuffer> Storage::decryptFileWithIdentity(std::string_view virtualPath,
                                                     const age::X25519Identity& identity) const {
  const std::string file = TRY(encryptedPath(virtualPath));
  UniqueFd fd = TRY(openFile(file, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat " + file);

  FdSource source(fd.get());
  const age::Identity* identities[] = {&identity};
  auto decryptor = age::Decryptor::open(source, identities);
  if (!decryptor) return failWrap("decrypt " + std::string(virtualPath), decryptor.error());

  // One byte past the limit tells an oversized file from one that fits.
  const uint64_t limit = static_cast<uint64_t>(maxFileSize_) + 1;
  size_t target = std::min(plaintextBound(static_cast<uint64_t>(st.st_size)), limit);
  SecretBuffer plaintext;
  size_t have = 0;
  for (;;) {
    TRY(plaintext.resize(target));
    auto n = readFull(**decryptor, plaintext.span().subspan(have));
    if (!n) return failWrap("read decrypted " + std::string(virtualPath), n.error());
    have += *n;
    if (have < target || target >= limit) break;
    target = static_cast<size_t>(std::min<uint64_t>(limit, target + age::kChunkSize));
  }
  TRY(plaintext.resize(have));
  if (have > static_cast<uint64_t>(maxFileSize_)) return fail(ErrFileTooLarge);
  return plaintext;
}

Result<void> Storage::persistFile(std::string_view virtualPath, std::span<const uint8_t> plaintext,
                                  const FileMeta& meta) {
  if (plaintext.size() > static_cast<uint64_t>(maxFileSize_)) return fail(ErrFileTooLarge);
  const std::string file = TRY(encryptedPath(virtualPath));
  const std::string dir = path::dir(file);
  TRY(makeDirectories(dir, 0700));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return failErrno("stat " + dir);
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "mkdir " + dir));

  TemporaryFile tmp = TRY(TemporaryFile::create(dir, ".cofrix-tmp-", 0600));
  WritebackSink sink(tmp.fd());
  const age::Recipient* recipients[] = {&recipient_};
  auto encryptor = TRY(age::Encryptor::begin(sink, recipients));
  TRY(encryptor.write(plaintext));
  TRY(encryptor.close());
  // The old file is freed after the index is saved, so that save's sync
  // does not wait for the freeing either.
  UniqueFd replaced = holdIfLarge(file);
  TRY(tmp.replace(file));

  const int64_t mtime = meta.mtime == 0 ? nowNanos() : meta.mtime;
  Result<void> saved = setFileMeta(virtualPath, plaintext.size(), meta.mode, mtime);
  if (replaced) retired_.add(std::move(replaced));
  return saved;
}

Result<void> Storage::removeProtectedFile(std::string_view virtualPath) {
  std::unique_lock names(namespaceMu_, std::try_to_lock);
  // The wording of the system's EBUSY text where the program is at home.
  if (!names) return fail(Error::fromErrno(EBUSY));
  return removeProtectedFileLocked(virtualPath);
}

Result<void> Storage::removeProtectedFileLocked(std::string_view virtualPath) {
  const std::string file = TRY(encryptedPath(virtualPath));
  if (::unlink(file.c_str()) != 0) return failErrno("remove " + file);
  return removeFileMeta(virtualPath);
}

}  // namespace cofrix::vault
