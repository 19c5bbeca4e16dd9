// Sample storage that may grow large: reserved so that the kernel backs it with
// huge pages (see foundation/large_storage.h for why).
//
// Any thread; a vector is used by one thread at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

#include "foundation/large_storage.h"

namespace vorlix {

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
