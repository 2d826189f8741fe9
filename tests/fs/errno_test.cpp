// The error numbers the mount answers with.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "fs/request.h"
#include "prompt/prompter.h"
#include "vault/storage.h"

namespace cofrix::fs {
namespace {

// Passes absent, plain, wrapped and joined errors to errnoFromError and compares each answer with
// the errno expected, printing the error's message on a mismatch.
TEST(ErrnoFromError, Table) {
  const Error tooLarge = Error::wrap("read", vault::ErrFileTooLarge);
  struct Case {
    std::optional<Error> error;
    int want;
  };
  // Wrapping, even twice, must not hide the cause. In a join, the wrong passphrase outranks ENOENT
  // though it comes second, giving EACCES, and a plain error beside EEXIST gives EEXIST. Errors
  // with no known cause give EIO, and so does a bare ErrNotExist.
  const Case cases[] = {
      {std::nullopt, 0},
      {vault::ErrIncorrectPassphrase, EACCES},
      {Error::wrap("unlock", Error::wrap("prompt", prompt::ErrAuthorizationCancelled)), EACCES},
      {Error::join({Error::fromErrno(ENOENT), vault::ErrIncorrectPassphrase}), EACCES},
      {tooLarge, EFBIG},
      {Error::wrap("x", Error::fromErrno(EFBIG)), EFBIG},
      {Error::wrap("create files/x", vault::ErrIndexFull), ENOSPC},
      {Error::fromErrno(ENOENT, "open files/x.age"), ENOENT},
      {Error::wrap("a", Error::fromErrno(ENOTDIR)), ENOTDIR},
      {Error::join({Error("plain"), Error::fromErrno(EEXIST)}), EEXIST},
      {Error("reserved virtual path"), EIO},
      {Error::wrap("decrypt files/x", Error("no identity matched")), EIO},
      {Error("context canceled"), EIO},
      {ErrNotExist, EIO},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errnoFromError(c.error), c.want) << (c.error ? c.error->message() : "none");
}

}  // namespace
}  // namespace cofrix::fs
