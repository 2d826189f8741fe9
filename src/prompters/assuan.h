// The client side of the Assuan line protocol, as far as pinentry needs it.
// Lines are read into wiped memory: a data line may carry the passphrase.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/secret.h"

namespace cofrix::prompt {

// The longest line accepted, its line feed included.
inline constexpr size_t kAssuanMaxLine = 64 * 1024;

inline const Error ErrUnexpectedEOF("unexpected EOF");

class AssuanReader {
 public:
  explicit AssuanReader(Source& source) : source_(source), buffer_(kAssuanMaxLine) {}
  // The next line without its line end (LF, or CR LF), valid until the next
  // call. Fails with ErrUnexpectedEOF when the stream ends before a line
  // feed, and with ErrLineTooLong past kAssuanMaxLine.
  Result<std::span<const uint8_t>> readLine();

 private:
  Source& source_;
  SecretBytes buffer_;
  size_t start_ = 0, end_ = 0;
};

// The percent-decoded data of the next response. Fails with the whole "ERR "
// line as the message (and sets *refused when given), or with the reader's
// error, or when the data is badly escaped.
Result<SecretBytes> readAssuanResponse(AssuanReader& reader, bool* refused = nullptr);

// Writes the command and a line feed, then reads its response. A write error
// is returned as it is, without reading.
Result<SecretBytes> sendAssuanCommand(Sink& writer, AssuanReader& reader, std::string_view command,
                                      bool* refused = nullptr);

// "%XX" (either letter case) becomes that byte; any other "%" is an error.
Result<SecretBytes> assuanDecode(std::span<const uint8_t> data);

}  // namespace cofrix::prompt
