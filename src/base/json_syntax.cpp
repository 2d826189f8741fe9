/*
 * Checks that text is exactly one JSON value and prepares checked text for the library parser.
 * Scanner takes one byte per step, with a state for the place inside a token and a stack of frames
 * for the open containers; checkSyntax feeds it until an error or the end, then lets finish
 * decide. repairText is a separate pass that copies the text, replaces invalid UTF-8 and unpaired
 * surrogate escapes with U+FFFD, and refuses numbers too large for a double. It relies on
 * checkSyntax having passed, since it does not look for malformed structure.
 */
#include "base/json_syntax.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "base/utf8.h"

namespace cofrix::json {

namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the messages show it: the byte read as a Latin-1 character and
// quoted in single quotes.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The cast keeps bytes from 0x80 up from turning negative: 0xE9 becomes U+00E9.
  appendUtf8(utf8, static_cast<uint8_t>(c));
  std::string q = quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A byte-at-a-time state machine; a scalar is known to end only when the
// byte after it arrives, which is why end of input is fed as one blank.
class Scanner {
 public:
  // False once an error is recorded.
  bool step(char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        // Reached only straight after '[', so [] is accepted. After a comma the state is
        // BeginValue, where ']' is an error, so [1,] is not.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue: return beginValue(c);
      case State::BeginKeyOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          // The frame is still ObjectKey, for which endValue accepts nothing but a colon. Changing
          // it lets '}' close the empty object.
          stack_.back() = Frame::ObjectValue;
          return endValue(c);
        }
        return beginKey(c);
      case State::BeginKey: return beginKey(c);
      case State::EndValue: return endValue(c);
      case State::EndTop: return endTop(c);
      case State::InString:
        if (c == '"') return next(State::EndValue);
        if (c == '\\') return next(State::InStringEsc);
        if (static_cast<uint8_t>(c) < 0x20) return error(c, "in string literal");
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            return next(State::InString);
          case 'u': hexLeft_ = 4; return next(State::InStringEscU);
          default: return error(c, "in string escape code");
        }
      case State::InStringEscU:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::InString;
        return true;
      case State::Neg:
        if (c == '0') return next(State::Zero);
        if (isDigit(c)) return next(State::Digits);
        return error(c, "in numeric literal");
      case State::Digits:
        if (isDigit(c)) return true;
        // A number has no closing byte of its own, so the byte after it is handed on: in [12] the
        // ']' both ends the number and closes the array.
        return afterInteger(c);
      // No digit may follow a leading 0, so 01 fails at the 1.
      case State::Zero: return afterInteger(c);
      case State::Dot:
        if (isDigit(c)) return next(State::Fraction);
        return error(c, "after decimal point in numeric literal");
      case State::Fraction:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') return next(State::Exp);
        return endValue(c);
      case State::Exp:
        if (c == '+' || c == '-') return next(State::ExpSign);
        [[fallthrough]];
      case State::ExpSign:
        if (isDigit(c)) return next(State::ExpDigits);
        return error(c, "in exponent of numeric literal");
      case State::ExpDigits:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::Literal: {
        char want = literal_[literalPos_];
        if (c != want) {
          return error(c, "in literal " + std::string(literal_) + " (expecting " +
                              quoteChar(want) + ")");
        }
        if (literal_[++literalPos_] == '\0') state_ = State::EndValue;
        return true;
      }
      case State::Failed: return false;
    }
    return false;
  }

  // Whether the input seen so far is one complete value.
  Result<void> finish() {
    if (!err_.empty()) return fail(err_);
    // A top-level 12 is still in Digits when the input ends, and the blank completes it. The same
    // blank can raise an error, as after a lone "-", so err_ is tested again. In [1 it ends the
    // number but not the array, and endTop_ stays false.
    if (!endTop_) step(' ');
    if (!err_.empty()) return fail(err_);
    if (!endTop_) return fail("unexpected end of JSON input");
    return {};
  }

  const std::string& err() const { return err_; }

 private:
  enum class State {
    BeginValueOrEmpty, BeginValue, BeginKeyOrEmpty, BeginKey, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, Neg, Digits, Zero, Dot, Fraction,
    Exp, ExpSign, ExpDigits, Literal, Failed,
  };
  // What the innermost open container holds at the moment: a key up to the colon, a value after
  // it, or an array element. Keys and string values share the string states, and this frame tells
  // them apart afterwards.
  enum class Frame { ObjectKey, ObjectValue, ArrayValue };

  bool next(State s) {
    state_ = s;
    return true;
  }

  bool error(char c, const std::string& context) {
    err_ = "invalid character " + quoteChar(c) + " " + context;
    state_ = State::Failed;
    return false;
  }

  bool push(char c, Frame frame, State then) {
    stack_.push_back(frame);
    // Tested after the push, so 10000 open containers are allowed and the next one fails.
    if (stack_.size() > kMaxDepth) return error(c, "exceeded max depth");
    return next(then);
  }

  bool pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      endTop_ = true;
      return next(State::EndTop);
    }
    return next(State::EndValue);
  }

  bool beginLiteral(const char* rest) {
    literal_ = rest;
    // beginValue has already matched the first letter.
    literalPos_ = 1;
    return next(State::Literal);
  }

  bool beginValue(char c) {
    if (isSpace(c)) return true;
    switch (c) {
      case '{': return push(c, Frame::ObjectKey, State::BeginKeyOrEmpty);
      case '[': return push(c, Frame::ArrayValue, State::BeginValueOrEmpty);
      case '"': return next(State::InString);
      case '-': return next(State::Neg);
      case '0': return next(State::Zero);
      case 't': return beginLiteral("true");
      case 'f': return beginLiteral("false");
      case 'n': return beginLiteral("null");
      default:
        if (isDigit(c)) return next(State::Digits);
        return error(c, "looking for beginning of value");
    }
  }

  bool beginKey(char c) {
    if (isSpace(c)) return true;
    if (c == '"') return next(State::InString);
    return error(c, "looking for beginning of object key string");
  }

  bool afterInteger(char c) {
    if (c == '.') return next(State::Dot);
    if (c == 'e' || c == 'E') return next(State::Exp);
    return endValue(c);
  }

  bool endValue(char c) {
    // An empty stack here means a scalar at top level, such as 12 or true. A top-level container
    // ends in pop instead, so endTop_ is set in both places.
    if (stack_.empty()) {
      endTop_ = true;
      state_ = State::EndTop;
      return endTop(c);
    }
    // The state must change even for a blank: a number comes here from a digit state, and [1 2]
    // would otherwise be read on as one number.
    if (isSpace(c)) return next(State::EndValue);
    switch (stack_.back()) {
      case Frame::ObjectKey:
        if (c == ':') {
          stack_.back() = Frame::ObjectValue;
          return next(State::BeginValue);
        }
        return error(c, "after object key");
      case Frame::ObjectValue:
        if (c == ',') {
          stack_.back() = Frame::ObjectKey;
          return next(State::BeginKey);
        }
        if (c == '}') return pop();
        return error(c, "after object key:value pair");
      case Frame::ArrayValue:
        if (c == ',') return next(State::BeginValue);
        if (c == ']') return pop();
        return error(c, "after array element");
    }
    return false;
  }

  bool endTop(char c) {
    if (!isSpace(c)) return error(c, "after top-level value");
    return true;
  }

  State state_ = State::BeginValue;
  std::vector<Frame> stack_;
  bool endTop_ = false;
  int hexLeft_ = 0;
  const char* literal_ = "";
  size_t literalPos_ = 0;
  std::string err_;
};

// Needs a byte that isHex accepts; anything else gives a meaningless value.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a \uXXXX escape at text[i], or -1 when there is none.
int escapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    v = v * 16 + hexValue(text[k]);
  }
  return v;
}

void append(RepairedText& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Copies a string from its opening quote at text[i]; returns the index after it.
size_t repairString(std::string_view text, size_t i, RepairedText& out) {
  out.push_back(text[i++]);
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out.push_back(c);
      return i + 1;
    }
    if (c == '\\') {
      int unit = escapeAt(text, i);
      if (unit < 0) {
        append(out, text.substr(i, 2));
        i += 2;
      } else if (unit >= 0xD800 && unit <= 0xDBFF && escapeAt(text, i + 6) >= 0xDC00 &&
                 escapeAt(text, i + 6) <= 0xDFFF) {
        // A high surrogate followed by a low one is one character, and both escapes are kept as
        // written.
        append(out, text.substr(i, 12));
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        append(out, "\\ufffd");
        i += 6;
      } else {
        append(out, text.substr(i, 6));
        i += 6;
      }
      continue;
    }
    auto [rune, width] = decodeUtf8(text.substr(i));
    if (rune == kInvalidRune) {
      append(out, "\xEF\xBF\xBD");
    } else {
      append(out, text.substr(i, width));
    }
    i += width;
  }
  return i;
}

bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

Result<void> checkSyntax(std::string_view text) {
  Scanner scanner;
  for (char c : text) {
    if (!scanner.step(c)) break;
  }
  return scanner.finish();
}

Result<RepairedText> repairText(std::string_view text) {
  RepairedText out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = repairString(text, i, out);
    } else if (c == '-' || isDigit(c)) {
      // In checked text a number is followed by white space, a comma, a closing bracket or the
      // end, none of which is a number byte, so the greedy scan stops in the right place.
      size_t end = i;
      while (end < text.size() && isNumberByte(text[end])) ++end;
      std::string number(text.substr(i, end - i));
      errno = 0;
      double value = std::strtod(number.c_str(), nullptr);
      // strtod may report ERANGE for tiny values too, and the infinity test separates them: 1e400
      // is refused, while 1e-400 is copied unchanged. errno is cleared beforehand because success
      // leaves it as it was.
      if (errno == ERANGE && std::isinf(value)) {
        return fail("json: cannot unmarshal number " + number + " into a value of type float64");
      }
      append(out, number);
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace cofrix::json
