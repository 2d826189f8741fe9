// A vault for storage tests, written directly: loading storage needs only
// the public configuration, the index and the encrypted tree, so no
// passphrase file (and no scrypt run) is involved.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "age/x25519.h"
#include "base/fileio.h"
#include "base/json.h"
#include "support/pty.h"
#include "support/saved_index.h"
#include "vault/index_change.h"
#include "vault/layout.h"
#include "vault/metadata.h"
#include "vault/storage.h"

namespace cofrix::vault::testing {

inline age::X25519Identity newIdentity() {
  auto id = age::X25519Identity::generate();
  EXPECT_TRUE(id);
  return std::move(*id);
}

class TestVault {
 public:
  TestVault() : identity_(newIdentity()) {
    json::Value config{{"version", 1},
                       {"volumeId", "00112233445566778899aabbccddeeff"},
                       {"recipient", identity_.recipient().toString()}};
    EXPECT_TRUE(writeFileAtomic(publicConfigPath(root()), json::encodeIndented(config), 0600));
    EXPECT_TRUE(saveMetadata(root(), Metadata{}));
    EXPECT_EQ(::mkdir(filesDir(root()).c_str(), 0700), 0);
  }

  std::string root() const { return dir_ / "vault"; }
  std::string disk(const std::string& relative) const { return root() + "/" + relative; }
  const age::X25519Identity& identity() const { return identity_; }

  std::unique_ptr<Storage> load(int64_t maxFileSize = 16 << 20) const {
    auto storage = Storage::load(root(), maxFileSize);
    EXPECT_TRUE(storage) << storage.error().message();
    return storage ? std::move(*storage) : nullptr;
  }

 private:
  cofrix::testing::TempDir dir_;
  age::X25519Identity identity_;
};

// New entries under `stem`, and a few short ones after them, that leave the
// index no room for any entry with a name of more than two characters.
inline IndexChange fillingChange(const std::string& stem) {
  IndexChange fill;
  size_t bound = encodedSizeBound(Metadata{});
  auto add = [&](const std::string& key) {
    fill.files[key] = FileMeta{uint64_t{1} << 40, 0777, -1};
    bound += fileEntryBound(key);
  };
  for (int i = 0; bound + fileEntryBound(stem + "-0000") <= kMaxMetadataFile; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%04d", i);
    add(stem + suffix);
  }
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; bound + fileEntryBound("files/00") <= kMaxMetadataFile; ++i)
    add(std::string("files/") + digits[i / 36] + digits[i % 36]);
  return fill;
}

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace cofrix::vault::testing
