#include "foundation/large_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/testsupport/huge_pages.h"

namespace vorlix {
namespace {

using testing::hugePagesAdvised;
using testing::kernelTakesHugePageAdvice;

TEST(LargeStorage, AdviceIsGivenOnlyForLargeRegions) {
  std::vector<uint8_t> small;
  small.reserve(kLargeStorageBytes / 2);
  EXPECT_FALSE(adviseLargeStorage(small.data(), kLargeStorageBytes / 2));
  EXPECT_FALSE(adviseLargeStorage(nullptr, kLargeStorageBytes));
  if (!kernelTakesHugePageAdvice()) GTEST_SKIP() << "the kernel has no transparent huge pages";
  std::vector<uint8_t> large;
  large.reserve(kLargeStorageBytes);
  EXPECT_TRUE(adviseLargeStorage(large.data(), kLargeStorageBytes));
  EXPECT_TRUE(hugePagesAdvised(large.data() + kLargeStorageBytes / 2));
}

// Blocks on both sides of the threshold can be written end to end and given back;
// only those from the threshold on are mapped apart with the advice.
TEST(LargeStorageAllocator, BlocksFromTheThresholdOnAreMappedApartWithTheAdvice) {
  const bool advice = kernelTakesHugePageAdvice();
  struct Case {
    size_t bytes;
    bool large;
  };
  for (const Case c : {Case{1, false}, Case{kLargeBlockBytes - 1, false}, Case{kLargeBlockBytes, true},
                       Case{kLargeBlockBytes + 1, true}, Case{5 * kLargeBlockBytes / 2, true}}) {
    SCOPED_TRACE(c.bytes);
    LargeStorageAllocator<char> allocator;
    char* block = allocator.allocate(c.bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, c.bytes);
    EXPECT_EQ(block[c.bytes - 1], 0x5a);
    if (advice) {
      EXPECT_EQ(hugePagesAdvised(block + c.bytes - 1), c.large);
    }
    allocator.deallocate(block, c.bytes);
  }
}

// A vector that grows past the threshold and shrinks below it again keeps its
// elements, each block given back the way it was taken.
TEST(LargeStorageAllocator, AVectorKeepsItsElementsAcrossTheThreshold) {
  std::vector<std::string, LargeStorageAllocator<std::string>> texts;
  const size_t count = 2 * kLargeBlockBytes / sizeof(std::string);
  for (size_t i = 0; i < count; ++i) texts.push_back("element " + std::to_string(i) + std::string(i % 40, '.'));
  ASSERT_EQ(texts.size(), count);
  EXPECT_EQ(texts[7], "element 7.......");
  EXPECT_EQ(texts[count - 1], "element " + std::to_string(count - 1) + std::string((count - 1) % 40, '.'));
  texts.resize(10);
  texts.shrink_to_fit();
  EXPECT_EQ(texts.back(), "element 9.........");
  auto copy = texts;
  EXPECT_EQ(copy, texts);
}

TEST(LargeStorageAllocator, OverAlignedElementsAreAligned) {
  struct alignas(128) Wide {
    char bytes[128];
  };
  LargeStorageAllocator<Wide> allocator;
  for (const size_t count : {size_t{1}, kLargeBlockBytes / sizeof(Wide) + 1}) {
    SCOPED_TRACE(count);
    Wide* block = allocator.allocate(count);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(Wide), 0u);
    allocator.deallocate(block, count);
  }
}

TEST(LargeStorageAllocator, ASizeWithoutRoomThrowsBadAlloc) {
  LargeStorageAllocator<uint64_t> allocator;
  EXPECT_THROW(allocator.allocate(allocator.max_size() + 1), std::bad_array_new_length);
  // Far more than any address space holds.
  EXPECT_THROW(allocator.allocate(size_t{1} << 58), std::bad_alloc);
}

}  // namespace
}  // namespace vorlix
