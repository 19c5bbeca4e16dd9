/*
 * Replaces the program's global operator new so that, while tracking is on, the size of a request
 * can raise a shared atomic maximum.
 */
#include "session/testsupport/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorlix::testsupport {

namespace {

std::atomic<bool> tracking{false};
std::atomic<size_t> largest{0};

}  // namespace

LargestAllocation::LargestAllocation() {
  // Cleared before tracking starts, so that the reset cannot wipe out a size already counted for
  // this object.
  largest = 0;
  tracking = true;
}

LargestAllocation::~LargestAllocation() { tracking = false; }

size_t LargestAllocation::bytes() const { return largest.load(); }

void noteAllocation(size_t size) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once the stored size is at least this one:
  // with 100 stored, 80 writes nothing.
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

}  // namespace vorlix::testsupport

// Every allocation of the test program passes here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  vorlix::testsupport::noteAllocation(size);
  // malloc(0) may return null, which would pass for exhausted memory, so a zero size asks for one
  // byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
