/*
 * Asks the kernel for huge pages, either as advice on memory that already exists or on anonymous
 * mappings that it creates and unmaps itself.
 */
#include "foundation/large_storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vorlix {
namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Rounds up: 3 MiB becomes 4 MiB. The mask works because the page size is a power of two.
size_t wholeHugePages(size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

bool adviseLargeStorage(const void* data, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || bytes < kLargeStorageBytes) return false;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Start rounds up and end rounds down, so pages shared with neighbouring data get no advice.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin) return false;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

void* allocateLargeBlock(size_t bytes) {
  if (bytes > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
  const size_t length = wholeHugePages(bytes);
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void freeLargeBlock(void* block, size_t bytes) noexcept {
  // munmap needs the mapped length, so bytes is rounded exactly as at allocation.
  if (block != nullptr) munmap(block, wholeHugePages(bytes));
}

}  // namespace vorlix
