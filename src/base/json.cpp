/*
 * Turns values into JSON text, and size-limited JSON text into documents with typed member access.
 * Encoding walks a value recursively in write, which passes keys and strings through writeString.
 * Decoding enforces the limit, then runs checkSyntax, repairText and the library parser in that
 * order, so the parser sees text whose grammar is already checked. The typed member readers share
 * presentMember, which makes a missing member and a null look the same, and report a wrong kind
 * through wrongType.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json_syntax.h"
#include "base/utf8.h"

namespace cofrix::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto [r, width] = decodeUtf8(s);
    std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case kInvalidRune: out += "\\ufffd"; continue;
      default: break;
    }
    // Markup characters and the JavaScript line terminators are escaped so
    // the text is safe to embed anywhere.
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
      continue;
    }
    out += bytes;
  }
  out += '"';
}

// Shortest text that reads back as the same double; plain decimal notation
// from 1e-6 up to 1e21, exponent notation outside that range.
void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  // Large enough without checking for overflow: fixed notation is used only below 1e21, at most 21
  // digits before the point, and from 1e-6 up, a few leading zeros before the significant digits.
  char buf[64];
  double magnitude = std::fabs(v);
  // Zero is below 1e-6 too, but is kept in fixed notation so that it prints as 0.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // e-07 → e-7
    size_t n = text.size();
    // to_chars writes at least two exponent digits: 1e-07 loses its 0, while 1e-10 has none in
    // that place. Positive exponents start at 21 here and need no trimming.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

// `indent` is the level of the line on which the value starts: members go one level deeper and the
// closing bracket returns to it. The caller has already written any line break and key before the
// value.
void write(std::string& out, const Value& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        writeString(out, key);
        out += pretty ? ": " : ":";
        write(out, member, indent + 1, pretty);
      }
      newline(indent);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write(out, element, indent + 1, pretty);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Value::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: writeFloat(out, v.get<double>()); return;
    case Value::value_t::binary: {
      // Not produced by parsing; written as the array of its byte values.
      Value bytes = Value::array();
      for (uint8_t b : v.get_binary()) bytes.push_back(b);
      write(out, bytes, indent, pretty);
      return;
    }
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
  }
}

std::string_view kindOf(const Document& v) {
  switch (v.type()) {
    case Document::value_t::string: return "string";
    case Document::value_t::boolean: return "bool";
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
    case Document::value_t::number_float: return "number";
    case Document::value_t::array: return "array";
    case Document::value_t::object: return "object";
    default: return "null";
  }
}

// Returning std::unexpected rather than a Result lets readers with different value types share
// this one message.
std::unexpected<Error> wrongType(std::string_view kind, std::string_view name,
                                 std::string_view type) {
  return fail("json: cannot unmarshal " + std::string(kind) + " into field " + std::string(name) +
              " of type " + std::string(type));
}

// Bytes outside A-Z are compared as they are, so non-ASCII letters that differ only in case stay
// different names.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Present and not null.
const Document* presentMember(const Document& object, std::string_view name) {
  const Document* v = findMember(object, name);
  return v && !v->is_null() ? v : nullptr;
}

Result<Document> parse(std::string_view bytes) {
  // repairText does not report malformed text, so the grammar check has to come first. With
  // exceptions off, a parse failure arrives as a discarded value, which must not be passed on as a
  // document.
  TRY(checkSyntax(bytes));
  RepairedText text = TRY(repairText(bytes));
  try {
    Document v = Document::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("invalid JSON document");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON document: ") + e.what());
  }
}

}  // namespace

std::string encodeIndented(const Value& value) {
  std::string out;
  write(out, value, 0, true);
  out += '\n';
  return out;
}

std::string encodeCompact(const Value& value) {
  std::string out;
  write(out, value, 0, false);
  return out;
}

void appendQuoted(std::string& out, std::string_view text) { writeString(out, text); }

Result<Document> decodeBounded(Source& in, size_t limit) {
  // One byte beyond the limit tells a document that just fits from one that is too long: with
  // limit 10, 10 bytes pass and an 11th makes the size check fail. The largest size_t is left
  // alone because adding 1 would wrap to 0 and nothing would be read.
  size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  SecretBytes data;
  constexpr size_t kChunk = 64 * 1024;
  while (data.size() < cap) {
    size_t have = data.size();
    size_t want = std::min(kChunk, cap - have);
    data.resize(have + want);
    size_t n = TRY(in.read(std::span(data).subspan(have, want)));
    data.resize(have + n);
    if (n == 0) break;
  }
  return decodeBounded(asText(data), limit);
}

Result<Document> decodeBounded(std::string_view bytes, size_t limit) {
  if (bytes.size() > limit) return fail("JSON document exceeds the maximum size");
  return parse(bytes);
}

// Only a miss on the exact name pays for the linear scan. A Document iterates in key order, so
// looking up "name" among "NAME" and "Name" finds "NAME". The pointer refers into `object` and is
// good only while that lives and the member stays in place.
const Document* findMember(const Document& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  // Several spellings differing only in letter case are a corner case of a
  // corner case; the first in byte order wins, so the answer is stable.
  for (const auto& [key, member] : object.items())
    if (equalFoldAscii(key, name)) return &member;
  return nullptr;
}

Result<std::string> stringValue(const Document& value, std::string_view field) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return wrongType(kindOf(value), field, "string");
  return value.get<std::string>();
}

Result<std::string> stringMember(const Document& object, std::string_view name) {
  const Document* v = presentMember(object, name);
  if (!v) return std::string();
  return stringValue(*v, name);
}

Result<int64_t> intMember(const Document& object, std::string_view name) {
  const Document* v = presentMember(object, name);
  if (!v) return int64_t{0};
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // -5 as signed and 5 as unsigned, so ordinary positive numbers take the next branch, where
  // 9223372036854775808, one above the int64_t maximum, is refused before the cast.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    return wrongType("number " + std::to_string(u), name, "int");
  }
  if (v->is_number_float()) {
    // A fraction or exponent makes a number unfit for an integer, as does a
    // value beyond 64 bits (which the parser keeps as a double).
    std::string literal;
    writeFloat(literal, v->get<double>());
    return wrongType("number " + literal, name, "int");
  }
  return wrongType(kindOf(*v), name, "int");
}

Result<uint64_t> unsignedMember(const Document& object, std::string_view name, uint64_t max,
                                std::string_view type) {
  const Document* v = presentMember(object, name);
  if (!v) return uint64_t{0};
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= max) return u;
    return wrongType("number " + std::to_string(u), name, type);
  }
  // In parsed input a signed integer is a negative one, so the message can show its value. A float
  // falls through and is reported simply as "number".
  if (v->is_number_integer()) return wrongType("number " + std::to_string(v->get<int64_t>()), name, type);
  return wrongType(kindOf(*v), name, type);
}

Result<bool> boolMember(const Document& object, std::string_view name) {
  const Document* v = presentMember(object, name);
  if (!v) return false;
  if (!v->is_boolean()) return wrongType(kindOf(*v), name, "bool");
  return v->get<bool>();
}

Result<const Document*> objectMember(const Document& object, std::string_view name) {
  const Document* v = presentMember(object, name);
  // A successful result holding a null pointer means absent, so callers have two things to check:
  // the error, then the pointer.
  if (!v) return static_cast<const Document*>(nullptr);
  if (!v->is_object()) return wrongType(kindOf(*v), name, "object");
  return v;
}

Result<void> requireObject(const Document& value) {
  // Null can pass because findMember finds nothing in a non-object, so each member then reads as
  // missing.
  if (value.is_object() || value.is_null()) return {};
  return fail("json: cannot unmarshal " + std::string(kindOf(value)) + " into a record");
}

}  // namespace cofrix::json
