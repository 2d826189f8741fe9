/*
 * Reads and writes the header that precedes the encrypted payload. For reading, a HeaderReader
 * takes the version line, then stanzas until a line starting with "---", and keeps each line's
 * text so that the MAC input is cut from the bytes as they arrived. For writing, the same text is
 * built from the stanzas and the MAC is appended. Reading only parses the MAC; comparing it takes
 * the file key and headerMac.
 */
#include "age/header.h"

#include <openssl/crypto.h>

#include "age/crypto.h"
#include "age/encoding.h"

namespace cofrix::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr size_t kColumns = 64;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool isBase64Line(std::string_view line) {
  for (char c : line)
    if (!isBase64Char(c)) return false;
  return true;
}

Result<std::vector<std::string>> parseArguments(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    size_t sp = text.find(' ');
    // Without a space, sp is npos and this takes the rest of the text. A doubled or trailing space
    // yields an empty argument, which is refused.
    std::string_view arg = text.substr(0, sp);
    if (arg.empty()) return fail("empty stanza argument");
    for (char c : arg)
      if (c < 0x21 || c > 0x7e) return fail("invalid character in stanza argument");
    args.emplace_back(arg);
    if (sp == std::string_view::npos) return args;
    text.remove_prefix(sp + 1);
  }
}

class HeaderReader {
 public:
  HeaderReader(BufferedSource& in, const HeaderLimits& limits) : in_(in), limits_(limits) {}

  // Reads one line and counts it (with its LF) into the MAC input.
  Result<std::string> line() {
    size_t room = limits_.maxBytes - raw_.size();
    if (room == 0) return fail("header too large");
    // One byte of the room is set aside for the LF added below, so raw_ stays within maxBytes and
    // the subtraction above does not wrap.
    auto l = in_.readLine(room - 1);
    if (!l) return fail(l.error().is(ErrLineTooLong) ? Error("header too large") : l.error());
    raw_ += *l;
    raw_ += '\n';
    return l;
  }

  // Reads body lines up to and including the first one shorter than 64 characters, which may be
  // empty. A following "->" or "---" line cannot pass as body, since '-' is not in the alphabet.
  Result<Stanza> stanzaAfter(std::string_view argLine) {
    Stanza s{TRY_WRAP(parseArguments(argLine), "invalid stanza"), {}};
    std::string body;
    for (;;) {
      std::string l = TRY(line());
      if (l.size() > kColumns || !isBase64Line(l)) return fail("invalid stanza body line");
      body += l;
      if (l.size() < kColumns) break;
    }
    auto decoded = base64Decode(body);
    if (!decoded) return fail("invalid stanza body encoding");
    s.body = std::move(*decoded);
    return s;
  }

  Result<Header> read() {
    std::string version = TRY(line());
    if (version != kVersionLine) return fail(versionError(version));
    Header h;
    for (;;) {
      std::string l = TRY(line());
      if (l.starts_with("-> ")) {
        if (h.stanzas.size() == limits_.maxStanzas) return fail("too many recipient stanzas");
        h.stanzas.push_back(TRY(stanzaAfter(std::string_view(l).substr(3))));
      } else if (l.starts_with("---")) {
        if (h.stanzas.empty()) return fail("header has no recipient stanzas");
        TRY(parseMacLine(l, h));
        return h;
      } else {
        return fail("unexpected header line");
      }
    }
  }

 private:
  static Error versionError(std::string_view line) {
    if (line.starts_with("-----BEGIN")) return Error("armored age files are not supported");
    if (line.starts_with(kVersionPrefix)) return Error("unsupported age format version");
    return Error("not an age file");
  }

  // Expects l to be the line just read: raw_ then ends with it and its LF, which are cut off.
  Result<void> parseMacLine(std::string_view l, Header& h) {
    // The MAC covers "---" but not the space and value after it.
    h.macInput = raw_.substr(0, raw_.size() - l.size() - 1) + "---";
    std::string_view value = l.substr(3);
    // 44 is the space plus the 43 characters that encode 32 bytes.
    if (!value.starts_with(' ') || value.size() != 44) return fail("invalid header MAC line");
    auto mac = base64Decode(value.substr(1));
    if (!mac || mac->size() != 32) return fail("invalid header MAC encoding");
    std::copy(mac->begin(), mac->end(), h.mac.begin());
    return {};
  }

  BufferedSource& in_;
  // Held by reference, so the limits must outlive the reader; readHeader keeps it within a single
  // expression.
  const HeaderLimits& limits_;
  std::string raw_;
};

}  // namespace

Result<Header> readHeader(BufferedSource& in, const HeaderLimits& limits) {
  return TRY_WRAP(HeaderReader(in, limits).read(), "read age header");
}

std::string encodeHeaderForMac(std::span<const Stanza> stanzas) {
  std::string out(kVersionLine);
  out += '\n';
  for (const Stanza& s : stanzas) {
    out += "->";
    for (const std::string& a : s.args) out += ' ' + a;
    out += '\n';
    std::string body = base64Encode(s.body);
    // 100 characters become lines of 64 and 36. An empty body skips the loop and gets its one
    // empty line below.
    for (size_t i = 0; i < body.size(); i += kColumns) out += body.substr(i, kColumns) + '\n';
    // A body that fills its last line exactly still needs the short final line.
    if (body.size() % kColumns == 0) out += '\n';
  }
  out += "---";
  return out;
}

// The MAC key is derived from the file key under its own label, apart from the payload key, which
// uses "payload" and a nonce.
Result<std::array<uint8_t, 32>> headerMac(const FileKey& fileKey, std::string_view macInput) {
  crypto::Key key = TRY(crypto::hkdfSha256(fileKey.span(), {}, "header"));
  return crypto::hmacSha256(
      key.span(), {reinterpret_cast<const uint8_t*>(macInput.data()), macInput.size()});
}

Result<std::string> encodeHeader(std::span<const Stanza> stanzas, const FileKey& fileKey) {
  std::string out = encodeHeaderForMac(stanzas);
  // The MAC must be taken while out still ends in "---", before the space and value are added.
  auto mac = TRY(headerMac(fileKey, out));
  out += ' ' + base64Encode(mac) + '\n';
  return out;
}

}  // namespace cofrix::age
