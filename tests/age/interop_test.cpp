// Files written by the project open with the age tool, and the reverse.
#include <gtest/gtest.h>

#include "support/pty.h"

namespace cofrix {
namespace {

using testing::readFile;
using testing::run;
using testing::runOnTerminal;
using testing::TempDir;
using testing::writeFile;

const std::string kOurs = COFRIX_AGE_TOOL;
const std::string kAge = AGE_TOOL;
const std::string kPassphrase = "interop passphrase \xc3\xa9";

std::string sample(size_t size) {
  std::string s(size, '\0');
  // Depends on the index alone, so a failure can be repeated. The cast keeps bits 13 to 20 of the
  // product; moving 65536 bytes along changes bits 16 to 20, because the multiplier is odd. Bytes
  // one chunk apart therefore always differ, and swapped or repeated chunks cannot go unnoticed.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

class Interop : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // key file and recipient.
    ASSERT_EQ(run({kOurs, "keygen", "-o", dir / "key.txt"}).exitCode, 0);
    std::string key = readFile(dir / "key.txt");
    // The marker is 14 characters long, so this is the offset of the key itself, which runs to the
    // end of the line.
    size_t at = key.find("# public key: ") + 14;
    recipient = key.substr(at, key.find('\n', at) - at);
    plain = sample(GetParam());
    writeFile(dir / "plain", plain);
  }
  TempDir dir;
  std::string recipient, plain;
};

TEST_P(Interop, X25519OursToAge) {
  ASSERT_EQ(run({kOurs, "-r", recipient, "-o", dir / "f.age", dir / "plain"}).exitCode, 0);
  ASSERT_EQ(run({kAge, "-d", "-i", dir / "key.txt", "-o", dir / "out", dir / "f.age"}).exitCode, 0);
  EXPECT_EQ(readFile(dir / "out"), plain);
}

TEST_P(Interop, X25519AgeToOurs) {
  ASSERT_EQ(run({kAge, "-r", recipient, "-o", dir / "f.age", dir / "plain"}).exitCode, 0);
  ASSERT_EQ(run({kOurs, "-d", "-i", dir / "key.txt", "-o", dir / "out", dir / "f.age"}).exitCode, 0);
  EXPECT_EQ(readFile(dir / "out"), plain);
}

// Each scrypt run costs a work factor 18 derivation, so fewer sizes.
class ScryptInterop : public Interop {};

TEST_P(ScryptInterop, OursToAge) {
  writeFile(dir / "pass", kPassphrase + "\n");
  ASSERT_EQ(run({kOurs, "--passphrase-fd", "0", "-o", dir / "f.age", dir / "plain"}, dir / "pass")
                .exitCode,
            0);
  // Makes sure that a passphrase stanza was written before the other tool is asked to open it.
  EXPECT_NE(readFile(dir / "f.age").find("\n-> scrypt "), std::string::npos);
  auto r = runOnTerminal({kAge, "-d", "-o", dir / "out", dir / "f.age"}, {kPassphrase}, "passphrase");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(dir / "out"), plain);
}

TEST_P(ScryptInterop, AgeToOurs) {
  // The passphrase is supplied twice because age asks for it again to confirm when encrypting.
  auto r = runOnTerminal({kAge, "-p", "-o", dir / "f.age", dir / "plain"}, {kPassphrase, kPassphrase},
                         "passphrase");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  writeFile(dir / "pass", kPassphrase + "\n");
  ASSERT_EQ(run({kOurs, "-d", "--passphrase-fd", "0", "-o", dir / "out", dir / "f.age"}, dir / "pass")
                .exitCode,
            0);
  EXPECT_EQ(readFile(dir / "out"), plain);
}

// The payload is split into chunks of 65536 bytes: these sizes give an empty file, a single byte,
// exactly one full chunk, one byte in a second chunk, and five chunks.
INSTANTIATE_TEST_SUITE_P(Sizes, Interop, ::testing::Values(0, 1, 65536, 65537, 300000));
INSTANTIATE_TEST_SUITE_P(Sizes, ScryptInterop, ::testing::Values(0, 65537));

TEST(InteropFailures, NoPartialPlaintextIsLeftBehind) {
  TempDir dir;
  ASSERT_EQ(run({kOurs, "keygen", "-o", dir / "key.txt"}).exitCode, 0);
  std::string key = readFile(dir / "key.txt");
  size_t at = key.find("# public key: ") + 14;
  std::string recipient = key.substr(at, key.find('\n', at) - at);
  writeFile(dir / "plain", sample(200000));
  ASSERT_EQ(run({kAge, "-r", recipient, "-o", dir / "f.age", dir / "plain"}).exitCode, 0);
  std::string f = readFile(dir / "f.age");
  // 200000 bytes make three full chunks and a fourth of 3392. Losing the last byte spoils only the
  // fourth, so failure comes after earlier chunks have decrypted correctly, and the output must
  // still not remain.
  writeFile(dir / "cut.age", f.substr(0, f.size() - 1));
  EXPECT_EQ(run({kOurs, "-d", "-i", dir / "key.txt", "-o", dir / "out", dir / "cut.age"}).exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
}  // namespace cofrix
