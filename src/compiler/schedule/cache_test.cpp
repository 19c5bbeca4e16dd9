/*
 * Checks the cache model through its public calls: placement, rounding, splitting, the state
 * changes across plays, sharing between copies, untracked mode and the thrown errors. Layouts are
 * either built by hand with block and insert, which gives exact positions, or grown through
 * allocate. The layout helper turns the list into short texts so that whole arrangements can be
 * compared. The tests share only the device constants, and each builds its own caches.
 */
#include "compiler/schedule/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

const DeviceConstants kConstants = getDeviceConstants(AwgDeviceType::DorvanQA);

std::shared_ptr<Waveform> wave(const std::string& name) { return std::make_shared<Waveform>(name, 2, kConstants); }

// Without a waveform given, the block gets one named after its position, so blocks at different
// positions have different names.
Cache::Block block(uint32_t position, uint32_t size, Cache::Pointer::State state = Cache::Pointer::InUse,
                   std::shared_ptr<Waveform> waveform = nullptr) {
  auto b = std::make_shared<Cache::Pointer>();
  b->position = position;
  b->size = size;
  b->state = state;
  b->waveform = waveform ? waveform : wave("w" + std::to_string(position));
  return b;
}

// "position+size" of each listed block.
std::vector<std::string> layout(const Cache& cache) {
  std::vector<std::string> texts;
  for (const Cache::Block& entry : cache.entries()) {
    texts.push_back(std::to_string(entry->position) + "+" + std::to_string(entry->size));
  }
  return texts;
}

TEST(CacheTest, PlacesBlocksByBestFit) {
  struct Case {
    const char* name;
    std::vector<Cache::Block> listed;
    uint32_t request;
    bool search;
    uint32_t expected;
  };
  // The mark makes the search treat this block's range as a gap even though its state is InUse.
  auto locked = wave("locked");
  locked->schedulerMark = true;
  // In the last case the second block ends at 1000 + 1047576 = 1048576, the end of the cache, so
  // nothing can be appended and the search takes the gap of 100 at 0. In the appending case the
  // Free block still pushes the position to 100 + 50 = 150, because that path looks at the last
  // entry whatever its state.
  const Case cases[] = {
      // Gaps of 100 (at 0) and 60 (at 150).
      {"exact fit beats a larger earlier gap", {block(100, 50), block(210, 50)}, 60, true, 150},
      {"best fit", {block(100, 50), block(210, 50)}, 50, true, 150},
      {"equal gaps: the lower", {block(80, 20), block(180, 20)}, 50, true, 0},
      {"no gap fits: after the last occupied", {block(100, 50), block(210, 50)}, 120, true, 260},
      {"free blocks count as gaps", {block(0, 100, Cache::Pointer::Free), block(100, 20)}, 100, true, 0},
      {"locked blocks count as gaps", {block(0, 100, Cache::Pointer::InUse, locked), block(100, 20)}, 100, true, 0},
      {"appending after the last listed even if free", {block(0, 100), block(100, 50, Cache::Pointer::Free)}, 60,
       false, 150},
      {"appending falls back to the search", {block(100, 50), block(1000, 1047576)}, 60, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(1048576, 64, false);
    for (const Cache::Block& b : c.listed) {
      cache.insert(b);
    }
    // The list is not empty here, so the call only proposes a position and leaves the layout as it
    // was.
    EXPECT_EQ(cache.getBestPosition(c.request, c.search)->position, c.expected);
  }
}

TEST(CacheTest, AllocationRoundsToTheGranularity) {
  struct Case {
    uint32_t request;
    bool doubled;
    uint32_t size;
  };
  // Doubling rounds to 128 instead of 64, which shows only for 130: it needs 256, while 100
  // reaches 128 either way. An exact multiple stays as it is.
  for (const Case& c : {Case{100, false, 128}, Case{100, true, 128}, Case{130, true, 256}, Case{128, false, 128}}) {
    SCOPED_TRACE(std::to_string(c.request) + (c.doubled ? " doubled" : ""));
    Cache cache(1048576, 64, false);
    const Cache::Block b = cache.allocate(wave("a"), c.request, c.doubled);
    EXPECT_EQ(b->size, c.size);
    EXPECT_EQ(b->state, Cache::Pointer::InUse);
    // The first block of an empty list is listed once.
    EXPECT_EQ(layout(cache), std::vector<std::string>{"0+" + std::to_string(c.size)});
  }
}

TEST(CacheTest, SplitsLargeRequestsIntoDoubleBufferedBlocks) {
  Cache cache(1048576, 64, false);
  // The request exceeds the free 1048576 bytes, so it is divided by 1500000 / 1048576 + 1 = 2
  // before rounding.
  const Cache::Block b = cache.allocateOrSplit(wave("big"), 1500000, 1, false);
  EXPECT_EQ(b->size, 750080u);  // half the request up to a multiple of 128
  // One half holds 375040 bytes; 1500000 / 375040 is 3, and one more transfer covers the rest.
  EXPECT_EQ(b->parts, 4u);
  // The block sits at 0, so its halves start at 0 and 375040.
  EXPECT_EQ(b->addressMask, ~(0u ^ 375040u));

  // Below the share of each level: a whole block.
  Cache small(1048576, 64, false);
  // With one level the share is the whole empty cache, far above 1000.
  const Cache::Block whole = small.allocateOrSplit(wave("small"), 1000, 1, false);
  EXPECT_EQ(whole->parts, 1u);
  EXPECT_EQ(whole->addressMask, 0u);
  // Forced: whole even beyond the share.
  EXPECT_EQ(small.allocateOrSplit(wave("forced"), 600000, 2, true)->parts, 1u);
}

TEST(CacheTest, PlayedBlocksAreReleasedAtTheNextPlay) {
  Cache cache(1048576, 64, false);
  const Cache::Block first = cache.allocate(wave("a"), 64, false);
  // Appended directly behind the first block, at 64.
  const Cache::Block kept = cache.allocate(wave("b"), 64, false);
  cache.play(first, 3);
  EXPECT_EQ(first->state, Cache::Pointer::ReleasePending);
  // This call does two things: it frees the block released by the play before, then marks its own
  // block.
  cache.play(kept, 0);
  EXPECT_EQ(first->state, Cache::Pointer::Free);
  EXPECT_EQ(kept->state, Cache::Pointer::KeepPending);
  // The Free block is still listed, so it can be played again and becomes ReleasePending, while
  // the kept one returns to InUse.
  cache.play(first, 3);
  EXPECT_EQ(kept->state, Cache::Pointer::InUse);

  // Copies share the blocks but not the list.
  const auto copy = cache.copy();
  // Goes to 128, behind both shared blocks, so it evicts neither of them.
  copy->allocate(wave("c"), 64, false);
  EXPECT_EQ(layout(cache).size(), 2u);
  EXPECT_EQ(layout(*copy).size(), 3u);
  EXPECT_TRUE(copy->contains(first));
  // Called on the copy, yet the change shows through the pointer obtained from the original cache.
  copy->markInUse(first);
  EXPECT_EQ(first->state, Cache::Pointer::InUse);
  // contains compares by waveform name.
  EXPECT_FALSE(cache.contains(block(0, 64, Cache::Pointer::InUse, wave("other"))));
  // A newly made block is found too: position, size and waveform name match, and object identity
  // plays no part.
  EXPECT_TRUE(cache.contains(block(0, 64, Cache::Pointer::InUse, wave("a"))));
}

TEST(CacheTest, UntrackedKeepsTheLatestBlockOnly) {
  Cache cache(393216, 64, true);
  cache.allocate(wave("a"), 1000, false);
  // Also placed at 0, where it overlaps the first block's 1024 bytes and so evicts it.
  const Cache::Block latest = cache.allocate(wave("b"), 64, false);
  EXPECT_EQ(latest->position, 0u);
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries().front(), latest);
}

TEST(CacheTest, Failures) {
  Cache full(256, 64, false);
  full.allocate(wave("a"), 256, false);
  // Both attempts fail: nothing is left behind the block for appending, and the search finds
  // neither a gap nor room at the end.
  VORLIX_EXPECT_THROW_TEXT(full.getBestPosition(64, false), CacheException, "cache memory full");
  EXPECT_EQ(layout(full), std::vector<std::string>{"0+256"});
  // No share left to split into: less free space than levels.
  Cache nearlyFull(256, 1, false);
  // Granularity 1 keeps the size at 255, leaving one free byte; shared by two levels, that is 1 /
  // 2 = 0.
  nearlyFull.allocate(wave("a"), 255, false);
  VORLIX_EXPECT_THROW_TEXT(nearlyFull.allocateOrSplit(wave("b"), 1, 2, false), CacheException,
                           "cache memory full");
  // The null check comes before any state change, so a pending entry would not be committed by
  // this call.
  VORLIX_EXPECT_THROW_TEXT(full.play(nullptr, 3), CacheException, "tried to play a NULL pointer");
  EXPECT_EQ(CacheException().what(), std::string("Cache Exception"));
}

}  // namespace
}  // namespace vorlix::compiler
