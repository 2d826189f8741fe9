// The syntax rules and messages of the JSON reader ("invalid character 'x'
// after top-level value", "unexpected end of JSON input"), and the repairs
// it makes without complaint, so that the parser library only ever sees
// text it accepts.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace cofrix::json {

// Fails unless `text` is exactly one JSON value with white space around it
// at most, nested no deeper than 10000 levels.
Result<void> checkSyntax(std::string_view text);

// Text the documents may hold secrets, so every copy is wiped.
using RepairedText = std::vector<char, WipingAllocator<char>>;

// For text that passed checkSyntax: invalid UTF-8 bytes and unpaired
// surrogate escapes inside strings become U+FFFD. Fails on a number too
// large for a double.
Result<RepairedText> repairText(std::string_view text);

}  // namespace cofrix::json
