// cofrix-age: a small age-compatible command line over the project's age
// library, for interoperability tests and benchmarks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "age/age.h"
#include "age/scrypt.h"
#include "age/scrypt_memory.h"

using namespace cofrix;

namespace {

using age::kMaxScryptWorkFactor;
using age::kScryptWorkFactor;
// Turns a command line into one of three jobs: making a key pair, encrypting or decrypting. main
// parses the arguments into Options, and run opens the input and output, picks the job and removes
// a named output file if the job fails. Encryption and decryption both gather their keys first and
// then stream the data through pump, so file size does not drive memory use here. Bad usage caught
// in main exits with 2, a failed job with 1.
constexpr size_t kMaxSecretFile = 1 << 20;

const char kUsage[] =
    "usage: cofrix-age keygen [-o OUTPUT]\n"
    "       cofrix-age [-e] (-r RECIPIENT ... | --passphrase-fd N) [-o OUTPUT] [INPUT]\n"
    "       cofrix-age -d (-i IDENTITY_FILE ... | --passphrase-fd N) [-o OUTPUT] [INPUT]\n";

struct Options {
  bool keygen = false, decrypt = false;
  std::vector<std::string> recipients, identityFiles;
  int passphraseFd = -1;
  std::string output, input;
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "keygen") == 0) {
    o.keygen = true;
    ++i;
  }
  // Moves i onto the argument, so the loop's own increment then steps past it. The argument is
  // taken as it stands, even if it begins with a dash.
  auto value = [&](const char* flag) -> Result<std::string> {
    if (i + 1 >= argc) return fail(std::string("flag needs an argument: ") + flag);
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Nothing to record: encryption is what run does when neither keygen nor decrypt is set.
    if (a == "-e" || a == "--encrypt") {
    } else if (a == "-d" || a == "--decrypt") {
      o.decrypt = true;
    } else if (a == "-r" || a == "--recipient") {
      o.recipients.push_back(TRY(value("-r")));
    } else if (a == "-i" || a == "--identity") {
      o.identityFiles.push_back(TRY(value("-i")));
    } else if (a == "--passphrase-fd") {
      std::string n = TRY(value("--passphrase-fd"));
      char* end = nullptr;
      long fd = std::strtol(n.c_str(), &end, 10);
      // Negative numbers must be refused because -1 stands for "not given". The upper bound also
      // catches the clamped result of an overflowing strtol and keeps the cast to int exact.
      if (n.empty() || *end || fd < 0 || fd > 1 << 20) return fail("invalid --passphrase-fd");
      o.passphraseFd = static_cast<int>(fd);
    } else if (a == "-o" || a == "--output") {
      o.output = TRY(value("-o"));
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown flag: " + a);
    } else if (o.input.empty()) {
      // A lone "-" lands here too, as the flag test above wants more than one character; run then
      // reads standard input.
      o.input = a;
    } else {
      return fail("too many arguments");
    }
  }
  return o;
}

// Reads to end of input. The limit is inclusive and checked before each append, so exactly limit
// bytes pass and one more fails instead of being cut off.
Result<SecretBytes> readBounded(int fd, size_t limit) {
  SecretBytes out;
  out.reserve(4096);
  FdSource src(fd);
  uint8_t buf[4096];
  for (;;) {
    size_t n = TRY(src.read(buf));
    if (n == 0) break;
    if (out.size() + n > limit) {
      wipe(buf, sizeof buf);
      return fail("input is too large");
    }
    out.insert(out.end(), buf, buf + n);
  }
  wipe(buf, sizeof buf);
  return out;
}

Result<SecretBytes> readPassphrase(int fd) {
  SecretBytes p = TRY(readBounded(fd, 64 * 1024));
  // Strips at most one line ending, newline first so that a carriage return before it becomes the
  // last byte: "pw\r\n" gives "pw", while "pw\n\n" keeps one newline as part of the passphrase.
  if (!p.empty() && p.back() == '\n') p.pop_back();
  if (!p.empty() && p.back() == '\r') p.pop_back();
  if (p.empty()) return fail("empty passphrase");
  return p;
}

// Owns a descriptor, but closes only those above 2, so the standard streams and the -1 of a failed
// open are left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd > 2) ::close(fd);
  }
};

Result<std::vector<age::X25519Identity>> readIdentityFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failErrno("open " + path);
  SecretBytes text = TRY(readBounded(f.fd, kMaxSecretFile));
  std::vector<age::X25519Identity> ids;
  std::string_view rest = asText(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline nl is npos, and npos + 1 wraps to 0: the last line would be parsed
    // again forever, so that case ends the loop.
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    ids.push_back(TRY_WRAP(age::X25519Identity::parse(line), "identity file " + path));
  }
  if (ids.empty()) return fail("no identities in " + path);
  return ids;
}

Result<void> keygen(const Options& o, int out) {
  auto id = TRY(age::X25519Identity::generate());
  char when[64];
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::string head = std::string("# created: ") + when + "\n# public key: " +
                     id.recipient().toString() + "\n";
  // The private key is appended to SecretBytes and never joins the ordinary string, which holds
  // just the public header.
  SecretBytes text = secretFrom(head);
  SecretBytes key = id.toString();
  text.insert(text.end(), key.begin(), key.end());
  text.push_back('\n');
  TRY(FdSink(out).write(text));
  if (!o.output.empty()) std::fprintf(stderr, "Public key: %s\n", id.recipient().toString().c_str());
  return {};
}

// Plaintext only ever passes through wiped buffers.
Result<void> pump(Source& in, auto& writer) {
  SecretBytes buf(256 * 1024);
  for (;;) {
    size_t n = TRY(readFull(in, buf));
    if (n == 0) return {};
    TRY(writer.write(std::span(buf).first(n)));
  }
}

// The encryptor is given plain pointers, so owned is declared before it and outlives it. The
// result of close is returned, so a failure while finishing the output fails the whole run.
Result<void> encrypt(const Options& o, Source& in, Sink& out) {
  std::vector<std::unique_ptr<age::Recipient>> owned;
  for (const std::string& r : o.recipients)
    owned.push_back(std::make_unique<age::X25519Recipient>(TRY(age::X25519Recipient::parse(r))));
  if (o.passphraseFd >= 0)
    owned.push_back(std::make_unique<age::ScryptRecipient>(TRY(readPassphrase(o.passphraseFd)),
                                                           kScryptWorkFactor));
  std::vector<const age::Recipient*> recipients;
  for (auto& r : owned) recipients.push_back(r.get());
  auto enc = TRY(age::Encryptor::begin(out, recipients));
  TRY(pump(in, enc));
  return enc.close();
}

// Identities from all files and the passphrase are offered together. The decryptor is itself a
// Source that pump drains, so an error midway can come after plaintext has already reached out.
Result<void> decrypt(const Options& o, Source& in, Sink& out) {
  std::vector<std::unique_ptr<age::Identity>> owned;
  for (const std::string& path : o.identityFiles)
    for (auto& id : TRY(readIdentityFile(path)))
      owned.push_back(std::make_unique<age::X25519Identity>(std::move(id)));
  if (o.passphraseFd >= 0)
    owned.push_back(std::make_unique<age::ScryptIdentity>(TRY(readPassphrase(o.passphraseFd)),
                                                          kMaxScryptWorkFactor));
  if (owned.empty()) return fail("decryption needs -i or --passphrase-fd");
  std::vector<const age::Identity*> ids;
  for (auto& id : owned) ids.push_back(id.get());
  // Whole files stream through here: megabyte reads cut the system calls.
  auto dec = TRY(age::Decryptor::open(in, ids, {}, 1 << 20));
  return pump(*dec, out);
}

Result<void> run(const Options& o) {
  Fd in{0}, out{1};
  if (!o.input.empty() && o.input != "-") {
    // The input is opened before the output is created and truncated, so a mistyped input name
    // leaves an existing output file as it was.
    in.fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return failErrno("open " + o.input);
  }
  if (!o.output.empty() && o.output != "-") {
    out.fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0) return failErrno("create " + o.output);
  }
  FdSource src(in.fd);
  FdSink sink(out.fd);
  // keygen wins over -d if both are given.
  Result<void> r = o.keygen    ? keygen(o, out.fd)
                   : o.decrypt ? decrypt(o, src, sink)
                               : encrypt(o, src, sink);
  // Leave no half-written output behind, above all no partial plaintext.
  if (!r && out.fd > 2) ::unlink(o.output.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before libcrypto allocates anything; only speed is lost if it cannot.
  (void)age::installScryptMemory();
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "cofrix-age: %s\n%s", opts.error().message().c_str(), kUsage);
    return 2;
  }
  // Encrypting to nobody is refused before run touches any file. Decryption checks for its own
  // keys once the identity files are read.
  if (!opts->keygen && !opts->decrypt && opts->recipients.empty() && opts->passphraseFd < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (auto r = run(*opts); !r) {
    std::fprintf(stderr, "cofrix-age: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
