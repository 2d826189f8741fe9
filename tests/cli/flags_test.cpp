/*
 * Checks how FlagSet turns an argument list into typed variables and what it writes to its stream.
 * Most tests build a fresh InitFlags, call parse once, then read the bound variables, args(),
 * isSet() and the text caught in err. A definition stores its default in the target at once, and
 * parse then overwrites the target for a flag that is given. Parsing runs left to right and ends
 * at the first positional argument, at "--" or at an error, so tests also look at what was stored
 * before that point and what was left alone.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace cofrix::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A flag set shaped like a command's: text, duration, boolean and integer flags.
struct InitFlags {
  std::ostringstream err;
  // Must stay below err: members are built in declaration order, and set is handed err to write
  // to.
  FlagSet set{"init", err};
  std::string config, vault, prompt;
  Duration unlockFor{};
  bool noTouchID = false, verbose = false;
  int64_t count = 0;

  // Binds each flag to a member by its address. parse writes through these addresses later, so the
  // object has to stay where it was built.
  InitFlags() {
    set.stringFlag(&config, "config", "/home/ann/.config/cofrix/config.json",
                   "path to the cofrix settings file");
    set.stringFlag(&vault, "vault", "", "directory that stores encrypted data");
    set.stringFlag(&prompt, "prompt", "auto",
                   "prompt backend: \"tty\", \"native\", \"pinentry\", or \"auto\"");
    set.durationFlag(&unlockFor, "unlock-for", Duration::zero(), "per-file authorization duration");
    set.boolFlag(&noTouchID, "no-touchid", false, "disable the default Touch ID setup on macOS");
    set.boolFlag(&verbose, "v", false, "print more");
    set.intFlag(&count, "count", 0, "how many");
  }
};

// Flags are listed by name, not in the order they were defined. A default is shown unless it is
// the zero value of its type (empty text, 0, false or no duration), and text defaults are quoted.
// The one-letter boolean fits its description on the same line after a tab; the others put it on
// the next line.
const char* const kInitUsage =
    "Usage of init:\n"
    "  -config string\n"
    "    \tpath to the cofrix settings file (default \"/home/ann/.config/cofrix/config.json\")\n"
    "  -count int\n"
    "    \thow many\n"
    "  -no-touchid\n"
    "    \tdisable the default Touch ID setup on macOS\n"
    "  -prompt string\n"
    "    \tprompt backend: \"tty\", \"native\", \"pinentry\", or \"auto\" (default \"auto\")\n"
    "  -unlock-for duration\n"
    "    \tper-file authorization duration\n"
    "  -v\tprint more\n"
    "  -vault string\n"
    "    \tdirectory that stores encrypted data\n";

TEST(FlagSet, DefaultsAreInPlaceBeforeParsing) {
  InitFlags f;
  EXPECT_EQ(f.config, "/home/ann/.config/cofrix/config.json");
  EXPECT_EQ(f.prompt, "auto");
  // An empty argument list is a success, and parsing it leaves the defaults untouched.
  ASSERT_TRUE(f.set.parse({}));
  EXPECT_EQ(f.config, "/home/ann/.config/cofrix/config.json");
  EXPECT_TRUE(f.set.args().empty());
  // The variable holds a value, but it came from the default, so the flag does not count as set.
  EXPECT_FALSE(f.set.isSet("config"));
  EXPECT_EQ(f.err.str(), "");
}

TEST(FlagSet, Syntax) {
  struct Case {
    Args args;
    std::string vault;
    bool noTouchID;
    Args rest;
  };
  // The name ends at the first '=', so "-vault=a=b" stores "a=b". A text flag without '=' takes
  // the next argument whatever it looks like, even "--". Where a flag could start, "--" ends the
  // flags and is dropped, so two of them leave one in args(). A lone "-", an empty string or a
  // plain word also ends the flags but is kept, along with everything after it.
  const Case cases[] = {
      {{"-vault", "/v", "pos"}, "/v", false, {"pos"}},
      {{"--vault=/v"}, "/v", false, {}},
      {{"-vault=a=b"}, "a=b", false, {}},
      {{"-vault="}, "", false, {}},
      {{"-vault", "-no-touchid"}, "-no-touchid", false, {}},  // a value may look like a flag
      {{"-vault", "--"}, "--", false, {}},
      {{"-no-touchid", "false"}, "", true, {"false"}},  // booleans take no separate argument
      {{"--no-touchid", "-vault", "x"}, "x", true, {}},
      {{"-no-touchid=false"}, "", false, {}},
      {{"-vault", "x", "--", "-no-touchid"}, "x", false, {"-no-touchid"}},
      {{"--", "--"}, "", false, {"--"}},
      {{"-", "-no-touchid"}, "", false, {"-", "-no-touchid"}},
      {{"pos", "-no-touchid"}, "", false, {"pos", "-no-touchid"}},
      {{"", "-no-touchid"}, "", false, {"", "-no-touchid"}},
  };
  for (const auto& c : cases) {
    // A new set for each case keeps a value such as "/v" from carrying over into a case that
    // expects an empty vault.
    InitFlags f;
    auto r = f.set.parse(c.args);
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().message();
    EXPECT_EQ(f.vault, c.vault) << c.args[0];
    EXPECT_EQ(f.noTouchID, c.noTouchID) << c.args[0];
    EXPECT_EQ(f.set.args(), c.rest) << c.args[0];
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    InitFlags f;
    ASSERT_TRUE(f.set.parse({std::string("-no-touchid=") + yes})) << yes;
    EXPECT_TRUE(f.noTouchID) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    InitFlags f;
    // Starting from true makes the parsed false do the work; from the default, a parse that stored
    // nothing would pass too.
    f.noTouchID = true;
    ASSERT_TRUE(f.set.parse({std::string("-no-touchid=") + no})) << no;
    EXPECT_FALSE(f.noTouchID) << no;
  }
}

TEST(FlagSet, DurationAndIntegerValues) {
  // A bare "0" needs no unit, and fractions are taken: 1.5h is 90 minutes. "-1s" is given as a
  // separate argument and is still read as the value, and the flag itself accepts a negative
  // duration.
  const std::pair<const char*, Duration> durations[] = {
      {"5m", 5min}, {"1m30s", 90s}, {"0", 0s}, {"-1s", -1s}, {"1.5h", 90min}};
  for (const auto& [text, want] : durations) {
    InitFlags f;
    ASSERT_TRUE(f.set.parse({"--unlock-for", text})) << text;
    EXPECT_EQ(f.unlockFor, want) << text;
  }
  // The sign comes before the base prefix: "-0x1F" is -(16 + 15) = -31. A leading 0 alone means
  // octal, so "017" is 8 + 7 = 15, the same as "0o17". An underscore may stand between digits or
  // right after a prefix. Both ends of the int64_t range are accepted.
  const std::pair<const char*, int64_t> ints[] = {
      {"42", 42},       {"+7", 7},         {"-0x1F", -31},     {"0X1f", 31},
      {"0b101", 5},     {"0o17", 15},      {"017", 15},        {"0", 0},
      {"1_000", 1000},  {"0x_ff", 255},    {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : ints) {
    InitFlags f;
    ASSERT_TRUE(f.set.parse({std::string("-count=") + text})) << text;
    EXPECT_EQ(f.count, want) << text;
  }
}

TEST(FlagSet, ParseErrorsPrintMessageThenUsage) {
  // An unknown flag is reported with one dash however it was written, while a syntax error repeats
  // the argument as given. Booleans have their own wording. Values are escaped, so the newline in
  // "1h\n" cannot break the message over two lines. "08" fails because the leading 0 makes it
  // octal, and an underscore needs a digit after it, which rules out "1__0" and "10_".
  const std::pair<Args, const char*> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---vault"}, "bad flag syntax: ---vault"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-vault"}, "flag needs an argument: -vault"},
      {{"-no-touchid=maybe"}, R"(invalid boolean value "maybe" for -no-touchid: parse error)"},
      {{"-no-touchid="}, R"(invalid boolean value "" for -no-touchid: parse error)"},
      {{"-unlock-for", "soon"}, R"(invalid value "soon" for flag -unlock-for: parse error)"},
      {{"-unlock-for=1h\n"}, R"(invalid value "1h\n" for flag -unlock-for: parse error)"},
      {{"-count", "12x"}, R"(invalid value "12x" for flag -count: parse error)"},
      {{"-count", ""}, R"(invalid value "" for flag -count: parse error)"},
      {{"-count", "-"}, R"(invalid value "-" for flag -count: parse error)"},
      {{"-count", "0x"}, R"(invalid value "0x" for flag -count: parse error)"},
      {{"-count", "08"}, R"(invalid value "08" for flag -count: parse error)"},
      {{"-count", "1__0"}, R"(invalid value "1__0" for flag -count: parse error)"},
      {{"-count", "10_"}, R"(invalid value "10_" for flag -count: parse error)"},
      {{"-count", "1.5"}, R"(invalid value "1.5" for flag -count: parse error)"},
      {{"-count", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -count: value out of range)"},
      {{"-count", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -count: value out of range)"},
      // The first overflow is reported even when a bad digit follows it.
      {{"-count", "99999999999999999999x"},
       R"(invalid value "99999999999999999999x" for flag -count: value out of range)"},
  };
  for (const auto& [args, message] : cases) {
    InitFlags f;
    auto r = f.set.parse(args);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
    // Callers tell bad input from a request for help by this identity, not by the text.
    EXPECT_FALSE(r.error().is(ErrHelp));
    // The stream gets the same text as the returned error, then a newline and the full usage.
    EXPECT_EQ(f.err.str(), std::string(message) + "\n" + kInitUsage);
  }
}

TEST(FlagSet, ParsingStopsAtTheFirstError) {
  InitFlags f;
  // Flags take effect one at a time with no rollback: vault is stored before -nope fails, and
  // -count is not reached.
  ASSERT_FALSE(f.set.parse({"-vault", "/v", "-nope", "-count", "3"}));
  EXPECT_EQ(f.vault, "/v");
  EXPECT_EQ(f.count, 0);
  EXPECT_TRUE(f.set.isSet("vault"));
  EXPECT_FALSE(f.set.isSet("count"));
}

TEST(FlagSet, HelpRequestsPrintUsageOnly) {
  // With neither name defined, h and help ask for help in either dash form, even with a value
  // attached.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    InitFlags f;
    auto r = f.set.parse({"-vault", "/v", arg, "-count", "3"});
    ASSERT_FALSE(r) << arg;
    EXPECT_TRUE(r.error().is(ErrHelp)) << arg;
    EXPECT_EQ(r.error().message(), "flag: help requested");
    // Unlike other errors, the help error's own message is not printed, only the usage.
    EXPECT_EQ(f.err.str(), kInitUsage) << arg;
    EXPECT_EQ(f.count, 0) << arg;
  }
}

TEST(FlagSet, DefinedHelpFlagsAreOrdinaryFlags) {
  std::ostringstream err;
  FlagSet set("x", err);
  bool h = false;
  std::string help;
  set.boolFlag(&h, "h", false, "hidden");
  set.stringFlag(&help, "help", "", "topic");
  // Once defined, the names lose their special meaning. The boolean -h takes no argument, so
  // --help is read as the next flag and takes "flags" as its text.
  ASSERT_TRUE(set.parse({"-h", "--help", "flags"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "flags");
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, IsSetRecordsGivenFlagsEvenAtTheirDefault) {
  InitFlags f;
  // isSet tells whether a flag was given, not whether its value changed, and giving -count twice
  // is allowed. The trailing x is positional, and asking isSet about a name that is not defined
  // simply gives false.
  ASSERT_TRUE(f.set.parse({"-prompt", "auto", "-no-touchid=false", "-count=0", "-count=0", "x"}));
  EXPECT_TRUE(f.set.isSet("prompt"));
  EXPECT_TRUE(f.set.isSet("no-touchid"));
  EXPECT_TRUE(f.set.isSet("count"));
  EXPECT_FALSE(f.set.isSet("vault"));
  EXPECT_FALSE(f.set.isSet("x"));
}

TEST(FlagSet, UsageLayout) {
  InitFlags f;
  f.set.printUsage();
  EXPECT_EQ(f.err.str(), kInitUsage);
}

TEST(FlagSet, UsageShowsDefaultsThatAreNotZero) {
  std::ostringstream err;
  FlagSet set("touchid enable", err);
  std::string s;
  bool b = false;
  Duration d{};
  int64_t n = 0;
  set.stringFlag(&s, "name", "tab\there \"q\"", "a name");
  set.boolFlag(&b, "on", true, "first line\nsecond line");
  // wait and tick share d, and the next two flags share n. Usage still prints each flag's own
  // default, so it comes from the definition and not from the variable, which by then holds the
  // later value.
  set.durationFlag(&d, "wait", 5min, "how long");
  set.durationFlag(&d, "tick", 1500ns, "tick");
  // The backquoted word replaces the type name after the flag, and the description is printed
  // without the quotes.
  set.intFlag(&n, "max-file-size", 16777216, "largest file in `bytes`");
  set.intFlag(&n, "neg", -1, "negative");
  set.printUsage();
  EXPECT_EQ(err.str(),
            "Usage of touchid enable:\n"
            "  -max-file-size bytes\n"
            "    \tlargest file in bytes (default 16777216)\n"
            "  -name string\n"
            "    \ta name (default \"tab\\there \\\"q\\\"\")\n"
            "  -neg int\n"
            "    \tnegative (default -1)\n"
            "  -on\n"
            "    \tfirst line\n"
            "    \tsecond line (default true)\n"
            "  -tick duration\n"
            "    \ttick (default 1.5\u00b5s)\n"
            "  -wait duration\n"
            "    \thow long (default 5m0s)\n");
}

TEST(FlagSet, UnnamedSetHasPlainHeader) {
  std::ostringstream err;
  // An empty name drops the "of" part of the header, and with no flags defined nothing follows it.
  FlagSet set("", err);
  set.printUsage();
  EXPECT_EQ(err.str(), "Usage:\n");
}

TEST(FlagSetDeathTest, RedefiningAFlagIsAProgrammingError) {
  std::ostringstream err;
  FlagSet set("init", err);
  std::string a, b;
  set.stringFlag(&a, "vault", "", "");
  // EXPECT_DEATH runs its statement in a child process, so set still holds just the one flag for
  // the next check. The empty pattern accepts any output. A name with a leading dash or an '=' is
  // refused because parse could not match it: dashes are stripped and the name ends at the first
  // '='.
  EXPECT_DEATH(set.stringFlag(&b, "vault", "", ""), "");
  EXPECT_DEATH(set.stringFlag(&b, "-dash", "", ""), "");
  EXPECT_DEATH(set.stringFlag(&b, "a=b", "", ""), "");
}

}  // namespace
}  // namespace cofrix::cli
