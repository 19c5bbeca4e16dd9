// Sample storage that may grow large: reserved so that the kernel backs it with
// huge pages.
//
// Filling hundreds of megabytes of fresh memory at stream speed costs a page
// fault per 4 KiB page, and on a virtual machine each fault is slow; with huge
// pages the same region takes a fault per 2 MiB, and freeing it is as cheap.
// Storage below kLargeStorageBytes is left alone (the allocator serves it from
// its heap, which the advice should not reach).
//
// Any thread; a vector is used by one thread at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

namespace vorlix {

inline constexpr size_t kLargeStorageBytes = size_t{32} << 20;

// Advises huge pages for the whole pages inside [data, data + bytes) when bytes is
// at least kLargeStorageBytes. Advice only: failures are ignored. True when the
// kernel took the advice.
bool adviseLargeStorage(const void* data, size_t bytes) noexcept;

// As samples.reserve(capacity), with the advice given before the samples move
// in, so that their pages are huge ones too. Throws what reserve throws; the
// samples are unchanged then.
template <class T>
void reserveSamples(std::vector<T>& samples, size_t capacity) {
  if (capacity <= samples.capacity()) return;
  if (capacity * sizeof(T) < kLargeStorageBytes) {
    samples.reserve(capacity);
    return;
  }
  std::vector<T> grown;
  grown.reserve(capacity);
  adviseLargeStorage(grown.data(), capacity * sizeof(T));
  if constexpr (std::is_nothrow_move_constructible_v<T>) {
    grown.insert(grown.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
  } else {
    grown.insert(grown.end(), samples.begin(), samples.end());
  }
  samples.swap(grown);
}

}  // namespace vorlix
