// Huge-page backing for storage that may grow large.
//
// Filling hundreds of megabytes of fresh memory costs a page fault per 4 KiB page,
// and on a virtual machine each fault is slow; with huge pages the same region
// takes a fault per 2 MiB, and freeing it is as cheap. Two ways in:
//  - adviseLargeStorage advises a region the allocator has already handed out;
//    storage below kLargeStorageBytes is left alone (the allocator serves it from
//    its heap, which the advice should not reach);
//  - LargeStorageAllocator, for containers rebuilt whole (long lists of records
//    copied or regrown from one stage to the next), maps every block of at least
//    kLargeBlockBytes apart, advised for huge pages before it is touched, and
//    gives it back to the system when it is freed; smaller blocks come from
//    operator new.
//
// Any thread.
#pragma once

#include <cstddef>
#include <new>

namespace vorlix {

inline constexpr size_t kLargeStorageBytes = size_t{32} << 20;
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

// Advises huge pages for the whole pages inside [data, data + bytes) when bytes is
// at least kLargeStorageBytes. Advice only: failures are ignored. True when the
// kernel took the advice.
bool adviseLargeStorage(const void* data, size_t bytes) noexcept;

// A block of `bytes` (at least kLargeBlockBytes) in a mapping of its own, whole
// huge pages long, advised for huge pages (advice only). Page aligned. Throws
// std::bad_alloc when the system has no room.
void* allocateLargeBlock(size_t bytes);
// Gives back a block of allocateLargeBlock with the size it was asked with.
void freeLargeBlock(void* block, size_t bytes) noexcept;

// A stateless allocator: blocks of kLargeBlockBytes and more through
// allocateLargeBlock, smaller ones through operator new. Throws std::bad_alloc.
template <class T>
struct LargeStorageAllocator {
  using value_type = T;

  LargeStorageAllocator() noexcept = default;
  template <class U>
  LargeStorageAllocator(const LargeStorageAllocator<U>&) noexcept {}  // NOLINT: converting as allocators do

  T* allocate(size_t count) {
    if (count > max_size()) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes >= kLargeBlockBytes) return static_cast<T*>(allocateLargeBlock(bytes));
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    } else {
      return static_cast<T*>(::operator new(bytes));
    }
  }
  void deallocate(T* block, size_t count) noexcept {
    const size_t bytes = count * sizeof(T);
    if (bytes >= kLargeBlockBytes) {
      freeLargeBlock(block, bytes);
    } else if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
#if __cpp_sized_deallocation
      ::operator delete(block, bytes, std::align_val_t{alignof(T)});
#else
      ::operator delete(block, std::align_val_t{alignof(T)});
#endif
    } else {
#if __cpp_sized_deallocation
      ::operator delete(block, bytes);
#else
      ::operator delete(block);
#endif
    }
  }
  static constexpr size_t max_size() noexcept { return static_cast<size_t>(-1) / sizeof(T); }

  template <class U>
  bool operator==(const LargeStorageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vorlix
