/*
 * Hands out raw memory blocks and keeps their addresses in an ordered set, which decides whether a
 * pointer may be released. Blocks still in the set at destruction are reported and freed.
 */
#include "session/pointer_repository.h"

#include <new>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

PointerRepository::~PointerRepository() {
  if (blocks_.empty()) return;
  reportLeaks();
  for (void* block : blocks_) ::operator delete(block);
}

std::set<void*>::iterator PointerRepository::find(const void* pointer) const {
  const auto found = blocks_.lower_bound(const_cast<void*>(pointer));
  return found != blocks_.end() && *found == pointer ? found : blocks_.end();
}

void* PointerRepository::allocate(uint64_t size) {
  void* block = ::operator new(size);
  // The insertion can itself run out of memory; without the handler the new block would then be
  // lost untracked.
  try {
    blocks_.insert(block);
  } catch (...) {
    ::operator delete(block);
    throw;
  }
  return block;
}

bool PointerRepository::contains(const void* pointer) const { return find(pointer) != blocks_.end(); }

void* PointerRepository::reallocate(void* pointer, uint64_t size) {
  // Releasing first also checks the pointer, so an untracked one throws before anything new is
  // allocated.
  deallocate(pointer);
  return allocate(size);
}

void PointerRepository::deallocate(void* pointer) {
  const auto found = find(pointer);
  if (found == blocks_.end()) VORLIX_THROW(QZException("Attempt to free untracked memory."));
  ::operator delete(*found);
  blocks_.erase(found);
}

void PointerRepository::reportLeaks() const {
  VORLIX_LOG(info) << "Memory leak detected: " << blocks_.size()
                   << " pointers are still in repository on lifecycle end. They will be forcibly freed.";
}

}  // namespace vorlix
