// Facts about other processes of this host.
#pragma once

#include <cstdint>

namespace cofrix::host {

// The process (thread group) that a thread belongs to. The kernel names the
// calling thread in a FUSE request; users know the process. The ID itself
// when the thread is gone or unknown, and for 0.
uint32_t processOfThread(uint32_t tid);

}  // namespace cofrix::host
