// scrypt's work area (128·r·N bytes: 256 MiB at the format's work factor)
// comes from libcrypto's allocator, one page fault per 4 KiB page and a TLB
// miss on nearly every one of its random reads. Installed at program start,
// this allocator gives areas that large 2 MiB-aligned anonymous mappings with
// transparent huge pages, populated up front and kept out of core dumps;
// freeing one wipes and unmaps it. Smaller allocations stay with malloc.
#pragma once

#include <cstddef>

namespace cofrix::age {

// Allocations at least this large get their own huge-page mapping.
constexpr size_t kLargeAreaBytes = size_t{16} << 20;

// Routes libcrypto's allocations through the large-area allocator. Must run
// before libcrypto allocates anything: false when it is too late (nothing
// changes then; only speed is lost).
bool installScryptMemory();

// The allocator itself, for callers and tests that want it directly.
void* allocateLargeArea(size_t size);
// True when the pointer came from allocateLargeArea and is still live.
bool isLargeArea(const void* area);
// Wipes and unmaps a large area; false (and nothing done) for any other pointer.
bool freeLargeArea(void* area);

}  // namespace cofrix::age
