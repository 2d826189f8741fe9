// The command-line flag set every command parses its arguments with.
//
// Syntax: -name or --name; a value after "=" or as the next argument; a
// boolean takes no separate argument (-name=false clears it). Parsing stops
// at the first argument not starting with "-", at a lone "-", and after "--"
// (which is dropped). -h, -help, --h and --help ask for help unless a flag of
// that name exists.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace cofrix::cli {

// Returned by parse() after printing the usage for a help request; its
// message is "flag: help requested". The program exits 0 for it.
inline const Error ErrHelp("flag: help requested");

class FlagSet {
 public:
  // `name` is shown as "Usage of <name>:"; usage and parse errors go to `err`.
  FlagSet(std::string name, std::ostream& err);

  // Each flag writes into `target` when parsed; `target` starts at the default.
  void stringFlag(std::string* target, std::string name, std::string defaultValue, std::string help);
  void boolFlag(bool* target, std::string name, bool defaultValue, std::string help);
  void durationFlag(Duration* target, std::string name, Duration defaultValue, std::string help);
  void intFlag(int64_t* target, std::string name, int64_t defaultValue, std::string help);

  // On a parse error prints the message and then the usage to `err` and
  // returns the error; on a help request prints the usage and returns ErrHelp.
  // Messages: "flag provided but not defined: -%s", "flag needs an argument: -%s",
  // "bad flag syntax: %s", "invalid value %q for flag -%s: parse error" (or
  // "value out of range"), "invalid boolean value %q for -%s: %v",
  // "invalid boolean flag %s: %v".
  Result<void> parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool isSet(const std::string& name) const;
  // "Usage of <name>:" (or the header set here) and one entry per flag in
  // alphabetical order.
  void printUsage() const;
  void setUsageHeader(std::string header) { header_ = std::move(header); }
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::variant<std::string*, bool*, Duration*, int64_t*> target;
    std::string help;
    std::string defaultText;  // the default as the usage shows it
  };
  void define(std::string name, Flag flag);
  // Prints the message, then the usage, and returns the message as the error.
  Result<void> failUsage(const std::string& message);
  std::string name_;
  std::string header_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
};

}  // namespace cofrix::cli
