// Text in double quotes with escapes, as the "%q" of the program's messages.
#pragma once

#include <string>
#include <string_view>

namespace cofrix {

// Double-quoted; backslash, double quote and non-printable characters escaped
// (\a \b \f \n \r \t \v, \xNN for other bytes below 0x20, 0x7f and invalid
// UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points). Printable UTF-8
// passes through unchanged.
std::string quote(std::string_view text);

// A path as logs and messages show it: as it is when every character is
// printable, quoted otherwise, so that a name holding a line break or an
// escape sequence cannot fake a line or drive the terminal.
std::string shownPath(std::string_view path);

}  // namespace cofrix
