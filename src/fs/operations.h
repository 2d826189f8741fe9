// The adapters between libfuse's low-level requests and the file system.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace cofrix::fs {

const fuse_lowlevel_ops& lowLevelOperations();

}  // namespace cofrix::fs
