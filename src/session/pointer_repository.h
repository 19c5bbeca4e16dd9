// PointerRepository: the raw memory blocks one module hands to C callers (the
// event blocks of its results). It tells its own live blocks from any other
// pointer, refuses to release what it did not hand out, and frees what callers
// never gave back when the module goes.
//
// Threads: no lock of its own; the callers of one module's repository are
// serialised by the C face's caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace vorlix {

class PointerRepository {
 public:
  PointerRepository() = default;
  // Logs "Memory leak detected: <n> pointers ..." at info when blocks are still
  // tracked, then frees them.
  ~PointerRepository();
  PointerRepository(const PointerRepository&) = delete;
  PointerRepository& operator=(const PointerRepository&) = delete;

  // A new uninitialised block of `size` bytes, tracked. Throws std::bad_alloc.
  void* allocate(uint64_t size);
  // Whether the pointer is the start of a tracked block.
  bool contains(const void* pointer) const;
  // Releases the tracked block and returns a new tracked one (contents not
  // carried over). Throws QZException "Attempt to free untracked memory." for
  // any other pointer, null included, and std::bad_alloc (the old block is
  // released by then).
  void* reallocate(void* pointer, uint64_t size);
  // Releases the tracked block; other pointers throw as reallocate.
  void deallocate(void* pointer);
  void reportLeaks() const;
  size_t size() const noexcept { return blocks_.size(); }

 private:
  std::set<void*>::iterator find(const void* pointer) const;

  std::set<void*> blocks_;
};

}  // namespace vorlix
