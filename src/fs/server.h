// The mounted file system: the vault's "files" area served through the
// kernel's FUSE with libfuse's low-level API.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "access/volume.h"
#include "base/error.h"
#include "base/logger.h"

namespace cofrix::fs {

// How long a stop spends storing what open files hold: within the time
// service managers give a service to stop (launchd's 20 seconds the least).
inline constexpr std::chrono::seconds kStoreAtStopLimit{15};

struct ServeOptions {
  bool debug = false;        // libfuse's protocol logging
  Logger* log = nullptr;     // where the server reports its own trouble
};

class Server {
 public:
  // Mounts at mountPoint with the options "default_permissions", file-system
  // name "cofrix" and type "cofrix", zero entry/attribute/negative time-outs.
  // Fails with "mount cofrix at <mount point>: <cause>".
  static Result<std::unique_ptr<Server>> mount(access::Volume& volume,
                                               const std::string& mountPoint,
                                               ServeOptions options);
  // Unmounts if still mounted.
  ~Server();

  // Serves requests on several threads until the file system is unmounted,
  // from here or from outside; returns once every request loop has ended.
  Result<void> run();
  // Safe from any thread, also a signal-handling one; run() then returns.
  // First no open is let in any more, and what every open file holds is
  // stored (within kStoreAtStopLimit); changes through it fail from then
  // on. Each file whose unsaved writes could not be stored is logged.
  Result<void> unmount();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cofrix::fs
