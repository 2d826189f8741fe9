// The vault identity behind a passphrase, for tests: rewrapping it at a low
// scrypt work factor, so tests that authorize many times need not pay
// 256 MiB each, and opening it to read stored files directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "age/age.h"
#include "base/fileio.h"
#include "base/io.h"
#include "base/text.h"
#include "support/pty.h"
#include "vault/config.h"
#include "vault/layout.h"
#include "vault/private_config.h"

namespace cofrix::testing {

// identity.age opened with `passphrase`: the private configuration.
inline SecretBytes openIdentityFile(const std::string& vault, const std::string& passphrase) {
  const std::string sealed = readFile(vault::identityPath(vault));
  SpanSource in({reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()});
  age::ScryptIdentity identity(secretFrom(passphrase), age::kMaxScryptWorkFactor);
  const age::Identity* identities[] = {&identity};
  auto reader = age::Decryptor::open(in, identities);
  EXPECT_TRUE(reader) << reader.error().message();
  SecretBytes plain(1 << 16);
  size_t got = 0;
  while (reader) {
    auto n = (*reader)->read(std::span(plain).subspan(got));
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    got += *n;
  }
  plain.resize(got);
  return plain;
}

inline void cheapenPassphrase(const std::string& vault, const std::string& passphrase) {
  SecretBytes plain = openIdentityFile(vault, passphrase);
  age::ScryptRecipient cheap(secretFrom(passphrase), 10);
  const age::Recipient* recipients[] = {&cheap};
  ByteBuffer out;
  VectorSink sink(out);
  auto writer = age::Encryptor::begin(sink, recipients);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(plain));
  ASSERT_TRUE(writer->close());
  ASSERT_TRUE(writeFileAtomic(vault::identityPath(vault), std::span<const uint8_t>(out.data(), out.size()), 0600));
}

inline age::X25519Identity vaultIdentity(const std::string& vault, const std::string& passphrase) {
  auto record = vault::decodePrivateConfig(openIdentityFile(vault, passphrase));
  EXPECT_TRUE(record);
  auto identity = age::X25519Identity::parse(trimSpace(asText(record->identity)));
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

}  // namespace cofrix::testing
