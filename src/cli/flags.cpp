/*
 * Parses command-line flags into variables the caller owns. Registering a flag writes the default
 * through the caller's pointer and files the flag under its name in flags_; parse() then walks the
 * arguments, looks names up in that map and writes each value through the same pointer. So flags
 * have to be registered before parse() runs, and the variables have to outlive it. What parse()
 * leaves over goes to rest_, the names it accepted go to set_, and printUsage() builds its listing
 * from the same map.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/quote.h"

namespace cofrix::cli {

namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Setting bit 0x20 lowers an ASCII letter, so 'X' gives 'x', and leaves digits as they are. Other
// characters may change too, '_' for one, but none of them lands between 'a' and 'z', so the range
// checks below hold.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so 0x_1f passes, while _1, 1__0 and 1_ fail: an underscore
    // needs a digit just before it and must not come last.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct ParsedInt {
  int64_t value;
  const char* error;  // null on success
};

// A signed 64-bit integer with its base taken from the prefix (0b, 0o, 0x,
// or a leading 0 for octal), underscores allowed between digits. On a range
// error the value is clamped; on a syntax error it is 0.
ParsedInt parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, kParseError};

  unsigned base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    // A prefix counts only with something after it: "0x" is too short, is read as octal and fails
    // on the x. "017" drops just its leading 0 and gives 15, and a plain "0" leaves no digits and
    // stays 0.
    char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 8;
    digits.remove_prefix(base == 8 && prefix != 'o' ? 1 : 2);
  }

  // The smallest n whose product with the base no longer fits in 64 bits; for base 16 that is
  // 2^60. Below it n * base is exact, so only adding the digit can wrap, which the loop's second
  // test catches.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    if (d >= base) return {0, kParseError};
    // The first overflow decides, even if a bad digit follows.
    if (n >= cutoff || n * base + d < n * base) {
      overflow = true;
      break;
    }
    n = n * base + d;
  }
  // Checked on the text with its prefix, since the bare digits of 0x_1 would seem to start with an
  // underscore. An overflow skips this and stays a range error.
  if (!overflow && underscores && !underscoresOk(s)) return {0, kParseError};

  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is accepted after a minus sign and rejected
  // without one.
  if (overflow || (!negative && n >= kSignBit) || (negative && n > kSignBit)) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            kRangeError};
  }
  // Unsigned negation keeps the most negative value representable.
  return {static_cast<int64_t>(negative ? 0 - n : n), nullptr};
}

// The back-quoted word of a help text names the value; the quotes go.
std::pair<std::string, std::string> unquoteUsage(const std::string& help) {
  size_t open = help.find('`');
  if (open == std::string::npos) return {"", help};
  size_t close = help.find('`', open + 1);
  if (close == std::string::npos) return {"", help};
  std::string word = help.substr(open + 1, close - open - 1);
  return {word, help.substr(0, open) + word + help.substr(close + 1)};
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

void FlagSet::define(std::string name, Flag flag) {
  // Mistakes in the program's own definitions, not in user input.
  std::string problem;
  // parse() strips the dashes and splits at the first =, so a name with either of these could
  // never be matched.
  if (name.starts_with('-')) problem = "flag " + quote(name) + " begins with -";
  else if (name.find('=') != std::string::npos) problem = "flag " + quote(name) + " contains =";
  else if (flags_.contains(name))
    problem = (name_.empty() ? "" : name_ + " ") + "flag redefined: " + name;
  if (!problem.empty()) {
    // abort() does not flush streams, so the message is pushed out first.
    err_ << problem << '\n' << std::flush;
    std::abort();
  }
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::stringFlag(std::string* target, std::string name, std::string defaultValue,
                         std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help), std::move(defaultValue)});
}

void FlagSet::boolFlag(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help), defaultValue ? "true" : "false"});
}

void FlagSet::durationFlag(Duration* target, std::string name, Duration defaultValue,
                           std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help), formatDuration(defaultValue)});
}

void FlagSet::intFlag(int64_t* target, std::string name, int64_t defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help), std::to_string(defaultValue)});
}

Result<void> FlagSet::failUsage(const std::string& message) {
  err_ << message << '\n';
  printUsage();
  return fail(message);
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Reads i when called, so after an error rest_ begins behind the flag that failed and any value
  // it took, except for bad syntax, which is found before i moves on.
  auto keepRest = [&] { rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end()); };
  auto failWith = [&](const std::string& message) {
    keepRest();
    return failUsage(message);
  };

  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + arg);
    }
    ++i;

    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        keepRest();
        printUsage();
        return fail(ErrHelp);
      }
      return failWith("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;

    // A boolean never consumes the next argument: in "-x false" x becomes true, and false is the
    // first leftover argument, which ends parsing.
    if (bool** target = std::get_if<bool*>(&flag.target)) {
      if (value) {
        std::optional<bool> b = parseBool(*value);
        **target = b.value_or(false);
        if (!b) {
          return failWith("invalid boolean value " + quote(*value) + " for -" + name + ": " +
                          kParseError);
        }
      } else {
        **target = true;
      }
    } else {
      // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
      if (!value && i < args.size()) value = args[i++];
      if (!value) return failWith("flag needs an argument: -" + name);
      const char* error = nullptr;
      if (auto* s = std::get_if<std::string*>(&flag.target)) {
        **s = *value;
      } else if (auto* d = std::get_if<Duration*>(&flag.target)) {
        auto parsed = parseDuration(*value);
        **d = parsed.value_or(Duration::zero());
        if (!parsed) error = kParseError;
      } else if (auto* n = std::get_if<int64_t*>(&flag.target)) {
        // The target is written before the error is checked: a value out of range leaves the
        // clamped number there, bad syntax leaves 0.
        ParsedInt parsed = parseInt(*value);
        **n = parsed.value;
        error = parsed.error;
      }
      if (error) {
        return failWith("invalid value " + quote(*value) + " for flag -" + name + ": " + error);
      }
    }
    // Reached only once the value was accepted. A repeated flag overwrites its target, so the last
    // one wins, while its name is recorded once.
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  }
  keepRest();
  return {};
}

bool FlagSet::isSet(const std::string& name) const {
  // Tells a typed value from an equal default, as encrypt needs in order to reject an explicit
  // --max-file-size 0.
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

void FlagSet::printUsage() const {
  if (!header_.empty()) {
    err_ << header_;
  } else if (name_.empty()) {
    err_ << "Usage:\n";
  } else {
    err_ << "Usage of " << name_ << ":\n";
  }
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [kind, help] = unquoteUsage(flag.help);
    if (kind.empty()) {
      if (std::holds_alternative<std::string*>(flag.target)) kind = "string";
      else if (std::holds_alternative<Duration*>(flag.target)) kind = "duration";
      else if (std::holds_alternative<int64_t*>(flag.target)) kind = "int";
    }
    if (!kind.empty()) line += " " + kind;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);

    bool isString = std::holds_alternative<std::string*>(flag.target);
    std::string zero = isString                                           ? ""
                       : std::holds_alternative<bool*>(flag.target)       ? "false"
                       : std::holds_alternative<Duration*>(flag.target)   ? "0s"
                                                                          : "0";
    // A default that equals the type's zero is left out, so an integer flag at 0 shows nothing and
    // one at 5 ends in (default 5).
    if (flag.defaultText != zero) {
      line += " (default " + (isString ? quote(flag.defaultText) : flag.defaultText) + ")";
    }
    err_ << line << '\n';
  }
}

}  // namespace cofrix::cli
