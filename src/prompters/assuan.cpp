/*
 * Speaks the client side of a line protocol: a command goes out as one line, and its response is
 * read line by line until OK or ERR. AssuanReader cuts lines out of one fixed buffer,
 * readAssuanResponse gathers the data lines, and assuanDecode undoes the percent escapes at the
 * end. Each response must be read to its end before the next command, or replies would be matched
 * to the wrong one.
 */
#include "prompters/assuan.h"

#include <cstring>

#include "prompters/prompters.h"

namespace cofrix::prompt {
namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view asView(std::span<const uint8_t> line) {
  return {reinterpret_cast<const char*>(line.data()), line.size()};
}

}  // namespace

// Unread bytes lie between start_ and end_. For "OK\r\n" the feed is at 3, start_ moves on by 4,
// and the returned length drops to 2.
Result<std::span<const uint8_t>> AssuanReader::readLine() {
  // Bytes already searched are not searched again when a line arrives slowly.
  size_t searched = 0;
  for (;;) {
    const uint8_t* begin = buffer_.data() + start_;
    size_t pending = end_ - start_;
    if (const void* lf = std::memchr(begin + searched, '\n', pending - searched)) {
      size_t length = static_cast<size_t>(static_cast<const uint8_t*>(lf) - begin);
      start_ += length + 1;
      if (length > 0 && begin[length - 1] == '\r') --length;
      return std::span<const uint8_t>(begin, length);
    }
    searched = pending;
    if (pending >= buffer_.size()) return fail(ErrLineTooLong);
    // Slides the unfinished line to the front to make room. This overwrites earlier lines, which
    // is why a returned span lasts only until the next call.
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, pending);
      start_ = 0;
      end_ = pending;
    }
    size_t n = TRY(source_.read(std::span(buffer_).subspan(end_)));
    // The buffer has room at this point, so a zero read means the stream ended. A partial line is
    // dropped.
    if (n == 0) return fail(ErrUnexpectedEOF);
    end_ += n;
  }
}

Result<SecretBytes> readAssuanResponse(AssuanReader& reader, bool* refused) {
  SecretBytes data;
  for (;;) {
    std::span<const uint8_t> line = TRY(reader.readLine());
    std::string_view text = asView(line);
    // Decoding waits for all the data, so an escape split across two data lines still decodes.
    if (text == "OK" || text.starts_with("OK ")) return assuanDecode(data);
    if (text.starts_with("ERR ")) {
      // Only ever set to true, so the caller must initialise it. It tells a refusal by the other
      // side from a read failure.
      if (refused) *refused = true;
      return fail(std::string(text));
    }
    if (text.starts_with("D ")) data.insert(data.end(), line.begin() + 2, line.end());
    // Comments, status lines and anything else carry nothing for this client.
  }
}

// The command is sent unescaped; a line feed inside it would split it into two commands.
Result<SecretBytes> sendAssuanCommand(Sink& writer, AssuanReader& reader, std::string_view command,
                                      bool* refused) {
  std::string line(command);
  line += '\n';
  TRY(writer.write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  return readAssuanResponse(reader, refused);
}

Result<SecretBytes> assuanDecode(std::span<const uint8_t> data) {
  SecretBytes out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '%') {
      out.push_back(data[i]);
      continue;
    }
    // Both digits must be in range. For "a%0A", i is 1 and 3 < 4 holds, giving byte 10; "%4"
    // fails.
    int hi = i + 2 < data.size() ? hexValue(data[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(data[i + 2]) : -1;
    if (lo < 0) return fail("invalid percent escape in Assuan data");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Escapes the percent sign as well, so decoding restores the text: "50%" becomes "50%25".
std::string assuanEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\r':
        out += "%0D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace cofrix::prompt
