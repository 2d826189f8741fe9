// Errors as values: a message, an optional cause, an optional system error
// number, or a list of joined errors. Copies share one immutable node, so an
// error is cheap to pass around and shared error values keep their identity.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cofrix {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // "prefix: cause", keeping the cause inspectable.
  static Error wrap(std::string prefix, Error cause);
  // "<before><cause><after>", for messages whose cause is not at the end
  // ("%w; run \"cofrix init\" first").
  static Error wrapAround(std::string before, Error cause, std::string after);
  // A system error number with its lower-case text ("no such file or directory").
  static Error fromErrno(int errnum);
  // The system error of errno after `operation` failed: "operation: text".
  static Error fromErrno(int errnum, std::string operation);
  // A system error number with wording of the program's own, for values
  // whose text is fixed but which callers still test by number.
  static Error withErrno(int errnum, std::string message);
  // Several errors that arose together; one line each. Joining nothing or
  // a single error gives that error back unchanged when possible.
  static Error join(std::vector<Error> errors);

  std::string message() const;

  // True when `target` (compared by identity, never by text) is this error,
  // anywhere in its cause chain, or in any joined error.
  bool is(const Error& target) const;
  // The first system error number found in the chain, or 0.
  int errnum() const;
  // The direct cause of a wrapped error, if any.
  const Error* cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The not-exist condition as callers show it; it carries ENOENT so that
// checks by number find it too.
inline const Error ErrNotExist = Error::withErrno(ENOENT, "file does not exist");

// A value or the error that kept it from being made. Must be used: a
// dropped error does not compile; a deliberate drop says so with (void).
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> failWrap(std::string prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(std::move(prefix), std::move(cause)));
}
// The current errno as an error, for the common "operation: text" form.
std::unexpected<Error> failErrno(std::string operation);

}  // namespace cofrix

// Propagates an error from a Result-returning expression; otherwise yields its value.
#define TRY(expr)                                                            \
  ({                                                                         \
    auto&& cofrix_try_result_ = (expr);                                      \
    if (!cofrix_try_result_) [[unlikely]]                                    \
      return std::unexpected<::cofrix::Error>(                               \
          std::move(cofrix_try_result_).error());                            \
    std::move(cofrix_try_result_).value();                                   \
  })

// Like TRY, but adds "prefix: " to the error on the way out.
#define TRY_WRAP(expr, prefix)                                               \
  ({                                                                         \
    auto&& cofrix_try_result_ = (expr);                                      \
    if (!cofrix_try_result_) [[unlikely]]                                    \
      return std::unexpected<::cofrix::Error>(::cofrix::Error::wrap(         \
          (prefix), std::move(cofrix_try_result_).error()));                 \
    std::move(cofrix_try_result_).value();                                   \
  })
