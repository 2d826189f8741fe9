// Where opens of files come in. When the mount stops, the gate shuts: no
// open is let in any more, those already in (being authorized, or
// decrypting) are cut short and waited for, and so every handle the kernel
// got is among the open files by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace cofrix::fs {

class OpenGate {
 public:
  OpenGate();

  // Held by an open from its authorization until its handle is among the
  // open files, or it failed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)),
          parent_(other.parent_),
          ctx_(other.ctx_),
          cancel_(other.cancel_),
          onShut_(std::move(other.onShut_)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

    // The open's token, which also ends when the gate shuts.
    const Context& ctx() const { return ctx_; }
    // An open the shutting gate cut short fails as a refused one does.
    Error failure(const Error& e) const;

   private:
    friend class OpenGate;
    Pass(OpenGate* gate, const Context& parent, std::pair<Context, CancelFunc> own);

    OpenGate* gate_;
    Context parent_;
    Context ctx_;
    CancelFunc cancel_;
    CancelRegistration onShut_;
  };

  // Fails with EACCES once the gate is shut.
  Result<Pass> enter(const Context& ctx);
  // Lets no open in from now on and cuts short those inside. True once
  // they have all left; false when some are still inside at the deadline.
  bool shut(std::chrono::steady_clock::time_point deadline);

 private:
  explicit OpenGate(std::pair<Context, CancelFunc> shutting);
  void leave();

  Context shutting_;
  CancelFunc cancelShutting_;
  std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  bool shut_ = false;
};

}  // namespace cofrix::fs
