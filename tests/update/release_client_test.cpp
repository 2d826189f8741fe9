// The release client against a real HTTPS server on 127.0.0.1.
#include "update/release_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "support/https_server.h"
#include "support/release_key.h"
#include "support/wait.h"

namespace cofrix::update {
namespace {

using testing::sha256Hex;

using namespace std::chrono_literals;

// Collects the streamed bytes and accepts every write, so a failed download in these tests is the
// client's own verdict.
class StringSink final : public Sink {
 public:
  Result<void> write(std::span<const uint8_t> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string bytes;
};

// The directory is declared before the server, which is built from its path, and is therefore
// removed only after the server is gone.
class ReleaseClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with an empty base
  // address.
  void SetUp() override { ASSERT_FALSE(server.base().empty()) << "the HTTPS server did not start"; }
  Client client(Duration timeout = kRequestTimeout) { return Client(server.base(), timeout); }

  testing::TempDir dir;
  testing::HttpsServer server{dir.path().string()};
};

TEST_F(ReleaseClientTest, LatestReadsTheVersionAndTheChecksums) {
  const std::string sums = sha256Hex("asset") + "  cofrix-linux-x86_64\n";
  server.serve("latest.txt", "v0.3.0\n");
  server.serve("latest/SHA256SUMS", sums);
  auto release = client().latest(Context::background());
  ASSERT_TRUE(release) << release.error().message();
  // The served "v" and newline are gone from the version, while the checksum text below is kept
  // byte for byte.
  EXPECT_EQ(release->version, "0.3.0");
  EXPECT_EQ(release->checksumText, sums);
  EXPECT_EQ(release->checksums.at("cofrix-linux-x86_64"), sha256Hex("asset"));
}

TEST_F(ReleaseClientTest, LatestRefusals) {
  struct Case {
    // An empty version or sums text means that the file is not served at all, which gives the 404
    // rows. The version is read and judged first, so the sums matter only in rows whose version is
    // accepted.
    std::string version, sums, error;
  } cases[] = {
      {"", "", "read latest cofrix version: GET " + server.base() + "/latest.txt: 404 File not found"},
      {"0.3", "", "invalid latest cofrix version: \"0.3\" is not a semantic version"},
      {std::string(129, ' '), "", "read latest cofrix version: response is too large"},
      {"0.3.0", "", "read latest cofrix checksums: GET " + server.base() + "/latest/SHA256SUMS: 404 File not found"},
      {"0.3.0", std::string((1 << 20) + 1, 'x'), "read latest cofrix checksums: response is too large"},
      {"0.3.0", "x\n", "invalid checksum line \"x\""},
  };
  for (const Case& c : cases) {
    // One server answers for all rows, so a file left by the previous row would hide a 404.
    server.remove("latest.txt");
    server.remove("latest/SHA256SUMS");
    if (!c.version.empty()) server.serve("latest.txt", c.version);
    if (!c.sums.empty()) server.serve("latest/SHA256SUMS", c.sums);
    auto release = client().latest(Context::background());
    ASSERT_FALSE(release) << c.error;
    EXPECT_EQ(release.error().message(), c.error);
  }
}

TEST_F(ReleaseClientTest, GetBoundedTakesExactlyTheLimit) {
  server.serve("v", std::string(128, '1'));
  EXPECT_EQ(client().getBounded(Context::background(), "v", 128).value(), std::string(128, '1'));
  // The same 128 bytes against a limit of 127: the body is refused, not cut to fit.
  auto over = client().getBounded(Context::background(), "v", 127);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "response is too large");
}

TEST_F(ReleaseClientTest, DownloadVerifiesAsItStreams) {
  const std::string asset(4096, 'c');
  server.serve("latest/a", asset);
  Client c = client();
  // Set to the asset's exact size, 4096, which still passes; the row with 4095 is refused.
  c.limits.asset = asset.size();
  StringSink out;
  ASSERT_TRUE(c.download(Context::background(), {{"a", sha256Hex(asset)}}, "a", out));
  EXPECT_EQ(out.bytes, asset);

  // The last four rows show the order of the checks. "../a" is refused as a name even though the
  // map is empty, "a" with an empty map fails for want of a checksum, and "b", which has a
  // checksum but was never served, gets as far as the request.
  struct Case {
    ChecksumMap sums;
    std::string name;
    size_t limit;
    std::string error;
  } cases[] = {
      {{{"a", sha256Hex("other")}}, "a", asset.size(),
       "checksum mismatch for a: received " + sha256Hex(asset) + ", expected " + sha256Hex("other")},
      {{{"a", sha256Hex(asset)}}, "a", asset.size() - 1, "a exceeds the maximum update size"},
      {{}, "a", asset.size(), "checksum for a is unavailable"},
      {{{"b", sha256Hex(asset)}}, "b", asset.size(), "GET " + server.base() + "/latest/b: 404 File not found"},
      {{}, "../a", asset.size(), "invalid update asset \"../a\""},
      {{}, ".", asset.size(), "invalid update asset \".\""},
  };
  for (const Case& k : cases) {
    c.limits.asset = k.limit;
    // A new sink for each row; what a failed download has already written to it is not examined.
    StringSink sink;
    auto r = c.download(Context::background(), k.sums, k.name, sink);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().message(), k.error);
  }
}

TEST_F(ReleaseClientTest, OnlyHTTPSAndATrustedServer) {
  Client plain("http://127.0.0.1:1");
  auto r = plain.getBounded(Context::background(), "latest.txt", 128);
  ASSERT_FALSE(r);
  // Only the start is compared; the reason after it is left open.
  EXPECT_TRUE(r.error().message().starts_with("GET http://127.0.0.1:1/latest.txt: ")) << r.error().message();
  testing::ScopedEnv env;
  // Points the certificate file at a path that does not exist, so the server's certificate cannot
  // be verified although the file it serves is there. It is set before the client is made.
  env.set("SSL_CERT_FILE", dir / "missing.pem");
  server.serve("latest.txt", "0.3.0");
  EXPECT_FALSE(client().getBounded(Context::background(), "latest.txt", 128));
}

TEST_F(ReleaseClientTest, TheTimeOutAndTheTokenEndAHangingRequest) {
  // A short timeout in place of the default, so the test does not wait that out.
  auto timedOut = client(500ms).getBounded(Context::background(), "hang/latest.txt", 128);
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().message().find("timed out"), std::string::npos)
      << timedOut.error().message();

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The timed-out request may have left this marker. If it stayed, the canceller would see it at
  // once and could cancel before the second request had begun.
  std::filesystem::remove(dir / "hanging");
  // Cancels from another thread because getBounded blocks this one. The wait's result is ignored,
  // so cancel runs even if the marker never appears, and the thread is joined at the end of the
  // scope.
  std::jthread canceller([&] {
    testing::eventually([&] { return std::filesystem::exists(dir / "hanging"); });
    cancel();
  });
  auto cancelled = client().getBounded(ctx, "hang/latest.txt", 128);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

}  // namespace
}  // namespace cofrix::update
