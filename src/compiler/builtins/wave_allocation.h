// The wave memory allocator's parts: the model of the device's waveform cache
// (a direct-mapped table of cache lines) and the first-fit placer of the FIFO
// play mode. The Wavetable's allocation steps use them; each lives for one
// allocation call. Addresses and sizes are bytes. Used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <vector>

namespace vorlix::compiler {

struct DeviceConstants;

// The waveform cache: cacheSize / lineSize lines; a wave memory address falls
// into line (address mod cacheSize) / lineSize. A line is free (-1) or reserved
// for the wave memory line (an address, a multiple of lineSize) whose data it
// holds. Reservations are never undone.
class CacheLineTable {
 public:
  // lineLimit: the most lines one reservation takes. Throws AllocatorException
  // unless lineSize is a power of two, cacheSize a non-zero multiple of it and
  // lineLimit at least 1.
  CacheLineTable(uint32_t cacheSize, uint32_t lineSize, uint32_t lineLimit);

  // Reserves the lines that the first `bytes` (at most lineSize × lineLimit) of
  // a waveform at `address` fall into, each for its memory line, and returns the
  // bytes covered; 0 (nothing reserved) for 0 bytes, for a range that would wrap
  // around the end of the cache, or when one of the lines is not free.
  uint32_t reserve(uint32_t address, uint32_t bytes);
  // Whether reserve would succeed for `bytes` at some address that is a
  // multiple of the line size.
  bool canReserve(uint32_t bytes) const;

  uint32_t lineOf(uint32_t address) const noexcept { return (address % cacheSize_) / lineSize_; }
  const std::vector<int64_t>& lines() const noexcept { return lines_; }
  uint32_t freeLines() const noexcept { return freeLines_; }
  uint32_t lineSize() const noexcept { return lineSize_; }
  uint32_t lineCount() const noexcept { return static_cast<uint32_t>(lines_.size()); }

 private:
  uint32_t cacheSize_;
  uint32_t lineSize_;
  uint32_t lineLimit_;
  std::vector<int64_t> lines_;
  uint32_t freeLines_;
};

// A placed range [start, end) of wave memory; a placement result says whether
// one was found and whether the placement reserved cache lines for it.
struct MemoryBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  bool found = false;
  bool cached = false;
};

// First-fit placement between `start` and `end` for the FIFO play mode. The gaps
// are [start, end) while nothing is placed, then the ranges between the end of
// each block and the start of the next one and from the end of the last block to
// `end` (memory in front of the first block is not used); the placements visit
// the gaps in address order and take the first candidate address that their rule accepts,
// inserting the block there. Each keeps, per gap, the largest block its rule
// would accept, so a placement does not walk the gaps that cannot take it.
class FifoAllocator {
 public:
  // The cache model uses the device's cache size, line size and
  // fifoCacheLinesPerWaveform. Throws AllocatorException for a cache geometry it
  // cannot model.
  FifoAllocator(const DeviceConstants& constants, uint32_t start, uint32_t end = 0xFFFFFFFF);
  ~FifoAllocator();
  FifoAllocator(const FifoAllocator&) = delete;
  FifoAllocator& operator=(const FifoAllocator&) = delete;

  // Each placement returns the block with found set, or found clear when no gap
  // takes it; each throws AllocatorException for size 0.
  //
  // Into a line already reserved for it: in each gap the one candidate is the
  // gap's start rounded up to the waveform alignment; it is taken when the block
  // fits the gap, the candidate's cache line is reserved for the candidate's
  // memory line, and the block stays inside that memory line or the gap ends in
  // it. Not cached; the table is not changed. Meant for blocks below a line.
  MemoryBlock placeInResidentLine(uint32_t size);
  // From each gap's start rounded up to a step (a line, or
  // fifoCacheLinesPerWaveform lines for a block above a line), at line steps:
  // the first candidate whose first lines can be reserved in the table is taken,
  // cached. Once no line is free, the first candidate that fits is taken, not
  // cached.
  MemoryBlock placeReservingLines(uint32_t size);
  // At line steps from each gap's start rounded up to a line: the first
  // candidate none of whose first lines (at most fifoCacheLinesPerWaveform, those
  // starting inside the gap) is locked. Not cached; the table is not changed.
  MemoryBlock placeAvoidingLockedLines(uint32_t size);

  // Locks the cache lines of the block's first lines: at most
  // fifoCacheLinesPerWaveform, each starting below the block's end.
  void lockLines(const MemoryBlock& block);

  const std::set<uint32_t>& lockedLines() const noexcept { return lockedLines_; }
  // Placed blocks by start address: start → end.
  using BlockMap = std::pmr::map<uint32_t, uint32_t>;
  const BlockMap& blocks() const noexcept { return blocks_; }
  const CacheLineTable& table() const noexcept { return table_; }
  // The end of the highest block, or start when nothing was placed.
  uint32_t nextAddress() const noexcept { return blocks_.empty() ? start_ : blocks_.rbegin()->second; }

 private:
  enum Rule : size_t { resident, lineStep, wideStep, unlocked, ruleCount };
  using Limits = std::array<uint32_t, ruleCount>;
  class GapIndex;

  // The largest block each rule accepts in the gap [g0, g1).
  Limits limits(uint32_t g0, uint32_t g1) const;
  // The first address at line steps from the gap's start (rounded up to a line)
  // whose first lines are not locked; none when there is none.
  bool firstUnlocked(uint32_t g0, uint32_t g1, uint64_t& address) const;
  void setGap(uint32_t g0, uint32_t g1);
  void refreshUnlocked();
  MemoryBlock take(uint32_t gapStart, uint64_t address, uint32_t size, bool cached);
  uint32_t stepFor(uint32_t size) const noexcept;
  static void refuseEmpty(uint32_t size);

  const DeviceConstants& constants_;
  uint32_t start_;
  uint32_t end_;
  uint32_t lineSize_;
  uint32_t linesPerWaveform_;
  CacheLineTable table_;
  // Blocks and gaps come and go once per placement: their nodes are pooled.
  std::pmr::unsynchronized_pool_resource pool_;
  BlockMap blocks_{&pool_};
  BlockMap gaps_{&pool_};  // the gaps that take a block under some rule: start → end
  // Gaps that take nothing under the other rules, made while the unlocked limits
  // were out of date; refreshUnlocked sorts them out.
  std::vector<std::pair<uint32_t, uint32_t>> pending_;
  std::unique_ptr<GapIndex> index_;
  std::set<uint32_t> lockedLines_;
  std::vector<char> unlockedStart_;  // per line: the lines from it on are not locked
  bool unlockedCurrent_ = true;      // the unlocked limits match lockedLines_
};

}  // namespace vorlix::compiler
