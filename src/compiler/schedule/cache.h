// The model of the AWG's waveform cache that the scheduler walks the program
// with: it gives every load a position and a size in the cache, splits a
// waveform that is too large into a double-buffered block, marks blocks free or
// kept after their play and reports overflow. A pure in-memory simulation; one
// Cache lives with the scheduler of one compilation and is used by its thread.
//
// Failures: no room for a block throws CacheException "cache memory full"
// (through boost::throw_exception, so it carries its throw site); a play of an
// empty block throws CacheException "tried to play a NULL pointer". The lists
// are left as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vorlix::compiler {

struct Waveform;

// One block of the cache. Blocks are shared: several copies of a Cache, the
// load that owns the block and later loads that reuse it see one object.
struct CachePointer {
  enum State : uint32_t {
    InUse = 0,
    ReleasePending = 1,  // played with release: Free at the next play
    KeepPending = 2,     // played with keep: InUse at the next play
    Free = 3,            // counts as free; listed until overwritten
  };

  uint32_t position = 0;     // byte offset in the cache
  uint32_t size = 0;         // bytes
  uint32_t addressMask = 0;  // split block: ~(position ^ (position + size / 2))
  uint32_t parts = 1;        // half-block transfers a split block serves
  std::shared_ptr<Waveform> waveform;
  State state = Free;
};

class Cache {
 public:
  using Pointer = CachePointer;
  using Block = std::shared_ptr<Pointer>;

  // With `untracked` every block goes to position 0.
  Cache(uint32_t size, uint32_t granularity, bool untracked);

  // A new Free block of `request` bytes at the best place: after the last entry
  // when it fits there and `search` is false, else the first exact gap, else
  // the smallest larger gap (the lowest of equal ones), else after the last
  // occupied entry. Free blocks and blocks of locked waveforms count as gaps.
  // Listed at once only when the list was empty and the cache is tracked.
  // Throws CacheException "cache memory full".
  Block getBestPosition(uint32_t request, bool search);
  // The request rounded up to the granularity (twice it with
  // `doubleGranularity`), placed, InUse, holding the waveform and listed.
  Block allocate(const std::shared_ptr<Waveform>& waveform, uint32_t request, bool doubleGranularity);
  // A whole block when forced or when the request is below the free space
  // shared by `levels` branch levels; else a split block of a fraction of the
  // request with its address mask and parts. Throws CacheException "cache
  // memory full" as allocate does, and when the free space is below `levels`.
  Block allocateOrSplit(const std::shared_ptr<Waveform>& waveform, uint32_t request, uint32_t levels, bool force);
  // Lists the block in position order, removing every entry it overlaps.
  void insert(const Block& block);
  // Commits the previous play (the first pending entry becomes Free or InUse)
  // and marks the block's entry pending by the release mode (3 releases).
  void play(const Block& block, uint32_t releaseMode);
  // An entry of the block's position and size holds a waveform of its name.
  bool contains(const Block& block) const;
  void markInUse(const Block& block);
  // Same settings and a copy of the list; the blocks themselves are shared.
  std::shared_ptr<Cache> copy() const;

  uint32_t size() const noexcept { return size_; }
  const std::vector<Block>& entries() const noexcept { return entries_; }

 private:
  Block findEntry(const Block& block) const;

  uint32_t size_;
  uint32_t granularity_;
  bool untracked_;
  std::vector<Block> entries_;  // by position, never overlapping
};

}  // namespace vorlix::compiler
