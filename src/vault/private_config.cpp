/*
 * Writes and parses the small JSON record that holds a volume's identity. Decoding runs a one-pass
 * reader over the caller's bytes: record() walks the top-level object, member() stores the known
 * fields, and skipValue() checks and passes over the rest. The parsing methods share one position
 * and move it past what they accept, so each starts where the last one stopped. The first error
 * ends the parse, and no partly filled record is returned.
 */
#include "vault/private_config.h"

#include <strings.h>

#include <charconv>
#include <cstring>

namespace cofrix::vault {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<PrivateConfig> record() {
    PrivateConfig out;
    skipSpace();
    if (!eat('{')) return fail("invalid character: expected an object");
    skipSpace();
    // An empty object is accepted and gives the default field values. After a comma the loop
    // demands another name, so a trailing comma is refused.
    if (!eat('}')) {
      for (;;) {
        SecretBytes name;
        skipSpace();
        TRY(string(name));
        skipSpace();
        if (!eat(':')) return fail("invalid character: expected ':'");
        skipSpace();
        TRY(member(asText(name), out));
        skipSpace();
        if (eat(',')) continue;
        if (eat('}')) break;
        return fail("invalid character: expected ',' or '}'");
      }
    }
    skipSpace();
    // Only white space may follow the object; a second value makes the whole record invalid.
    if (pos_ != s_.size()) return fail("invalid character after top-level value");
    return out;
  }

 private:
  static bool named(std::string_view name, const char* want) {
    // The lengths are compared first because the view has no terminating NUL and strncasecmp alone
    // would accept a mere prefix.
    return name.size() == std::strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
  }

  Result<void> member(std::string_view name, PrivateConfig& out) {
    if (peek() == 'n') return literal("null");  // null leaves the field as it is
    if (named(name, "version")) {
      out.version = TRY(integer("version"));
    } else if (named(name, "volumeId")) {
      SecretBytes v;
      TRY(typedString(v, "volumeId"));
      out.volumeId.assign(asText(v));
    } else if (named(name, "identity")) {
      // string() appends, so without this a repeated member would join both identities; as it is,
      // the last one wins.
      out.identity.clear();
      TRY(typedString(out.identity, "identity"));
    } else {
      TRY(skipValue(0));
    }
    return {};
  }

  Result<void> typedString(SecretBytes& into, const char* field) {
    if (peek() != '"') return fail(std::string("json: cannot unmarshal value into field ") + field + " of type string");
    return string(into);
  }

  Result<int64_t> integer(const char* field) {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
    // The digit scan stops at a point or exponent, so 1.5 would otherwise read as 1. A lone minus
    // sign and values beyond 64 bits are caught through ec.
    bool fraction = pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E');
    if (ec != std::errc() || end != s_.data() + pos_ || pos_ == start || fraction)
      return fail(std::string("json: cannot unmarshal value into field ") + field + " of type int");
    return v;
  }

  // A JSON string into wiped storage, escapes decoded to UTF-8.
  Result<void> string(SecretBytes& out) {
    if (!eat('"')) return fail("invalid character: expected a string");
    for (;;) {
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return {};
      // JSON requires control characters to be escaped. Bytes from 0x80 up are copied as they are,
      // without a check that they form UTF-8.
      if (c < 0x20) return fail("invalid character in string literal");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(static_cast<uint8_t>(e)); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': TRY(unicodeEscape(out)); break;
        default: return fail("invalid escape in string literal");
      }
    }
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("unexpected end of JSON input");
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
    // from_chars stops at the first character that is no hex digit, so "12G4" ends after two and
    // is refused.
    if (ec != std::errc() || end != s_.data() + pos_ + 4) return fail("invalid escape in string literal");
    pos_ += 4;
    return v;
  }

  Result<void> unicodeEscape(SecretBytes& out) {
    uint32_t cp = TRY(hex4());
    // Characters above U+FFFF arrive as two escapes. For D83D and DE00 the sum is 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. A half without its partner becomes the replacement character
    // U+FFFD.
    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      uint32_t low = TRY(hex4());
      cp = (low >= 0xDC00 && low < 0xE000) ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    // UTF-8 puts the top bits in the lead byte and six bits in each byte after it: U+20AC becomes
    // E2 82 AC.
    if (cp < 0x80) {
      out.push_back(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
    return {};
  }

  Result<void> skipValue(int depth) {
    // Bounds the recursion between skipValue and skipContainer, and with it the stack. A member's
    // own value has depth 0, so a value inside 65 containers is refused.
    if (depth > 64) return fail("JSON nested too deeply");
    skipSpace();
    char c = peek();
    if (c == '"') {
      SecretBytes ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') return skipContainer(c == '{' ? '}' : ']', c == '{', depth);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  Result<void> skipContainer(char close, bool object, int depth) {
    // skipValue only peeked at the opening bracket, so it is consumed here.
    ++pos_;
    skipSpace();
    if (eat(close)) return {};
    for (;;) {
      skipSpace();
      if (object) {
        SecretBytes ignored;
        TRY(string(ignored));
        skipSpace();
        if (!eat(':')) return fail("invalid character: expected ':'");
      }
      TRY(skipValue(depth + 1));
      skipSpace();
      if (eat(',')) continue;
      if (eat(close)) return {};
      return fail("invalid character in container");
    }
  }

  Result<void> number() {
    // strchr also finds the terminating NUL of its list, so the scan tests for a zero byte
    // separately.
    size_t start = pos_;
    while (pos_ < s_.size() && std::strchr("+-0123456789.eE", s_[pos_]) && s_[pos_]) ++pos_;
    double ignored;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, ignored);
    // The scan takes any mix of number characters; the conversion then refuses ones like "1-2",
    // where it stops early, and values out of a double's range.
    if (pos_ == start || ec != std::errc() || end != s_.data() + pos_) return fail("invalid JSON value");
    return {};
  }

  Result<void> literal(std::string_view word) {
    // Only the word itself is matched. In "nullx" the x is left for the caller, which expects a
    // comma or a closing bracket there.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid JSON value");
    pos_ += word.size();
    return {};
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // NUL means the end of the text or a real zero byte, which is why eat() checks the position too.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }

  // A view of the caller's bytes, which must outlive the reader.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

SecretBytes encodePrivateConfig(int64_t version, std::string_view volumeId, std::string_view identity) {
  // The values are hex digits and Bech32 text, which JSON needs no escapes for.
  SecretBytes out = secretFrom("{\"version\":" + std::to_string(version) + ",\"volumeId\":\"" +
                               std::string(volumeId) + "\",\"identity\":\"");
  // The identity goes straight into the secret buffer, not through the ordinary string built
  // above, which is not wiped.
  out.insert(out.end(), identity.begin(), identity.end());
  out.push_back('"');
  out.push_back('}');
  return out;
}

Result<PrivateConfig> decodePrivateConfig(const SecretBytes& bytes) {
  return Reader(asText(bytes)).record();
}

}  // namespace cofrix::vault
