// Huge-page advice for storage that may grow large.
//
// Filling hundreds of megabytes of fresh memory costs a page fault per 4 KiB page,
// and on a virtual machine each fault is slow; with huge pages the same region
// takes a fault per 2 MiB, and freeing it is as cheap. Storage below
// kLargeStorageBytes is left alone (the allocator serves it from its heap, which
// the advice should not reach).
//
// Any thread.
#pragma once

#include <cstddef>

namespace vorlix {

inline constexpr size_t kLargeStorageBytes = size_t{32} << 20;

// Advises huge pages for the whole pages inside [data, data + bytes) when bytes is
// at least kLargeStorageBytes. Advice only: failures are ignored. True when the
// kernel took the advice.
bool adviseLargeStorage(const void* data, size_t bytes) noexcept;

}  // namespace vorlix
