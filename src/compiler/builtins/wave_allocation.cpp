#include "compiler/builtins/wave_allocation.h"

#include <algorithm>
#include <optional>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

constexpr uint64_t kAddressLimit = 0xFFFFFFFF;

// Compared element by element: std::array's operator== calls memcmp, too slow
// for the index's inner loop.
bool same(const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

bool none(const std::array<uint32_t, 4>& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// x rounded up to a multiple of m, in 64 bits so that a result beyond the
// address range can be told from a wrapped one.
uint64_t roundUp(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

}  // namespace

CacheLineTable::CacheLineTable(uint32_t cacheSize, uint32_t lineSize, uint32_t lineLimit)
    : cacheSize_(cacheSize), lineSize_(lineSize), lineLimit_(lineLimit), freeLines_(0) {
  if (lineSize == 0 || (lineSize & (lineSize - 1)) != 0 || cacheSize == 0 || cacheSize % lineSize != 0 ||
      lineLimit == 0) {
    throw AllocatorException("a cache of " + std::to_string(cacheSize) + " bytes cannot be modelled in lines of " +
                             std::to_string(lineSize) + " bytes, " + std::to_string(lineLimit) +
                             " per waveform");
  }
  lines_.assign(cacheSize / lineSize, -1);
  freeLines_ = static_cast<uint32_t>(lines_.size());
}

uint32_t CacheLineTable::reserve(uint32_t address, uint32_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  const uint64_t covered = std::min<uint64_t>(bytes, uint64_t{lineSize_} * lineLimit_);
  const uint64_t offset = address % cacheSize_;
  if (covered == 0 || offset + covered > cacheSize_) {
    return 0;
  }
  const uint64_t first = offset / lineSize_;
  const uint64_t last = (offset + covered - 1) / lineSize_;
  for (uint64_t line = first; line <= last; ++line) {
    if (lines_[line] != -1) {
      return 0;
    }
  }
  const uint32_t memoryLine = address & ~(lineSize_ - 1);
  for (uint64_t line = first; line <= last; ++line) {
    lines_[line] = static_cast<uint32_t>(memoryLine + (line - first) * lineSize_);
  }
  const auto taken = static_cast<uint32_t>(last - first + 1);
  freeLines_ = taken > freeLines_ ? 0 : freeLines_ - taken;
  return static_cast<uint32_t>(covered);
}

bool CacheLineTable::canReserve(uint32_t bytes) const {
  const uint64_t covered = std::min<uint64_t>(bytes, uint64_t{lineSize_} * lineLimit_);
  if (covered == 0 || covered > cacheSize_) {
    return false;
  }
  const uint64_t needed = (covered - 1) / lineSize_ + 1;
  const uint64_t lastStart = (cacheSize_ - covered) / lineSize_;
  uint64_t run = 0;  // free lines ending at the line looked at
  for (uint64_t line = 0; line < lines_.size(); ++line) {
    run = lines_[line] == -1 ? run + 1 : 0;
    if (run >= needed && line + 1 - needed <= lastStart) {
      return true;
    }
  }
  return false;
}

// The gaps by start address in a binary trie over the 32 address bits; every
// node keeps, per rule, the largest block its subtree's gaps accept, so the first
// gap at or after an address that accepts a size is found in 32 steps. A gap
// that accepts nothing is cut out, and its nodes are used again: the trie holds
// the paths of the gaps that matter only.
class FifoAllocator::GapIndex {
 public:
  GapIndex() : nodes_(1) {}

  void set(uint32_t key, const Limits& limits) {
    const bool clearing = none(limits);
    std::array<uint32_t, 33> path{};
    uint32_t node = 0;
    for (int bit = 31; bit >= 0; --bit) {
      const uint32_t side = (key >> bit) & 1;
      if (nodes_[node].child[side] == 0) {
        if (clearing) {
          return;
        }
        const uint32_t made = make();
        nodes_[node].child[side] = made;
      }
      path[31 - bit] = node;
      node = nodes_[node].child[side];
    }
    path[32] = node;
    nodes_[node].best = limits;
    // Up to the first node whose maxima do not change: those above it keep theirs.
    for (int depth = 31; depth >= 0; --depth) {
      Node& parent = nodes_[path[depth]];
      const uint32_t side = (key >> (31 - depth)) & 1;
      if (none(nodes_[path[depth + 1]].best)) {
        free_.push_back(path[depth + 1]);
        parent.child[side] = 0;
      }
      Limits best{};
      for (const uint32_t child : parent.child) {
        if (child != 0) {
          for (size_t rule = 0; rule < ruleCount; ++rule) {
            best[rule] = std::max(best[rule], nodes_[child].best[rule]);
          }
        }
      }
      if (same(best, parent.best)) {
        break;
      }
      parent.best = best;
    }
  }

  // The smallest key not below `from` whose gap accepts `size` under the rule.
  std::optional<uint32_t> findFirst(Rule rule, uint32_t size, uint64_t from) const {
    if (from > kAddressLimit) {
      return std::nullopt;
    }
    return search(0, 31, 0, rule, size, from);
  }

 private:
  struct Node {
    std::array<uint32_t, 2> child{};  // 0: none (the root is never a child)
    Limits best{};
  };

  std::optional<uint32_t> search(uint32_t node, int bit, uint64_t prefix, Rule rule, uint32_t size,
                                 uint64_t from) const {
    if (nodes_[node].best[rule] < size) {
      return std::nullopt;
    }
    if (bit < 0) {
      return static_cast<uint32_t>(prefix);
    }
    for (uint32_t side = 0; side < 2; ++side) {
      const uint32_t child = nodes_[node].child[side];
      const uint64_t low = prefix | (uint64_t{side} << bit);
      const uint64_t high = low | ((uint64_t{1} << bit) - 1);
      if (child == 0 || high < from) {
        continue;
      }
      if (auto found = search(child, bit - 1, low, rule, size, from)) {
        return found;
      }
    }
    return std::nullopt;
  }

  uint32_t make() {
    if (free_.empty()) {
      nodes_.emplace_back();
      return static_cast<uint32_t>(nodes_.size() - 1);
    }
    const uint32_t node = free_.back();
    free_.pop_back();
    nodes_[node] = Node{};
    return node;
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
};

FifoAllocator::FifoAllocator(const DeviceConstants& constants, uint32_t start, uint32_t end)
    : constants_(constants),
      start_(start),
      end_(end),
      lineSize_(constants.wavePageSize),
      linesPerWaveform_(constants.pagesPerWaveformFifo),
      table_(constants.waveMemorySize, constants.wavePageSize, constants.pagesPerWaveformFifo),
      index_(std::make_unique<GapIndex>()),
      unlockedStart_(table_.lineCount(), 1) {
  if (start_ < end_) {
    setGap(start_, end_);
  }
}

FifoAllocator::~FifoAllocator() = default;

void FifoAllocator::refuseEmpty(uint32_t size) {
  if (size == 0) {
    throw AllocatorException("a block of 0 bytes cannot be placed");
  }
}

uint32_t FifoAllocator::stepFor(uint32_t size) const noexcept {
  return size <= lineSize_ ? lineSize_ : lineSize_ * linesPerWaveform_;
}

bool FifoAllocator::firstUnlocked(uint32_t g0, uint32_t g1, uint64_t& address) const {
  const uint64_t first = roundUp(g0, lineSize_);
  if (first > kAddressLimit || first >= g1) {
    return false;
  }
  const uint64_t k = linesPerWaveform_;
  const uint64_t line = lineSize_;
  const uint64_t positions = (g1 - first - 1) / line + 1;
  // Positions whose k lines all start inside the gap are checked with the
  // per-line table; their answers repeat after one turn of the cache.
  const uint64_t span = k == 0 ? 0 : (k - 1) * line;
  const uint64_t full = g1 > first + span ? (g1 - first - span - 1) / line + 1 : 0;
  const uint64_t turn = std::min<uint64_t>(full, table_.lineCount());
  for (uint64_t j = 0; j < turn; ++j) {
    const uint64_t a = first + j * line;
    if (unlockedStart_[table_.lineOf(static_cast<uint32_t>(a))]) {
      address = a;
      return true;
    }
  }
  for (uint64_t j = full; j < positions; ++j) {
    const uint64_t a = first + j * line;
    bool free = true;
    for (uint64_t i = 0; i < k && a + i * line < g1 && free; ++i) {
      free = lockedLines_.count(table_.lineOf(static_cast<uint32_t>(a + i * line))) == 0;
    }
    if (free) {
      address = a;
      return true;
    }
  }
  return false;
}

FifoAllocator::Limits FifoAllocator::limits(uint32_t g0, uint32_t g1) const {
  Limits result{};
  const uint64_t end = g1;

  const uint64_t candidate = roundUp(g0, constants_.waveformAlignment);
  if (candidate < end) {
    const uint64_t memoryLine = candidate & ~uint64_t{lineSize_ - 1};
    if (table_.lines()[table_.lineOf(static_cast<uint32_t>(candidate))] == static_cast<int64_t>(memoryLine)) {
      result[resident] = static_cast<uint32_t>(std::min(end, memoryLine + lineSize_) - candidate);
    }
  }
  const auto stepped = [&](uint64_t step) -> uint32_t {
    const uint64_t a = roundUp(g0, step);
    return a < end ? static_cast<uint32_t>(end - a) : 0;
  };
  result[lineStep] = stepped(lineSize_);
  result[wideStep] = stepped(uint64_t{lineSize_} * linesPerWaveform_);
  uint64_t address = 0;
  if (unlockedCurrent_ && firstUnlocked(g0, g1, address)) {
    result[unlocked] = static_cast<uint32_t>(end - address);
  }
  return result;
}

void FifoAllocator::setGap(uint32_t g0, uint32_t g1) {
  const Limits accepted = limits(g0, g1);
  if (!none(accepted)) {
    gaps_[g0] = g1;
    index_->set(g0, accepted);
  } else if (!unlockedCurrent_) {
    pending_.emplace_back(g0, g1);
  }
  // Otherwise the gap takes nothing under any rule and never will: its resident
  // limit could only grow by a reservation of its own memory line, which only a
  // block placed at that line's start makes, and locked lines only grow. It is
  // not kept.
}

void FifoAllocator::refreshUnlocked() {
  if (unlockedCurrent_) {
    return;
  }
  const uint32_t count = table_.lineCount();
  for (uint32_t line = 0; line < count; ++line) {
    bool free = true;
    for (uint32_t i = 0; i < linesPerWaveform_ && free; ++i) {
      free = lockedLines_.count((line + i) % count) == 0;
    }
    unlockedStart_[line] = free ? 1 : 0;
  }
  unlockedCurrent_ = true;
  for (auto gap = gaps_.begin(); gap != gaps_.end();) {
    const Limits accepted = limits(gap->first, gap->second);
    index_->set(gap->first, accepted);
    gap = none(accepted) ? gaps_.erase(gap) : std::next(gap);
  }
  std::vector<std::pair<uint32_t, uint32_t>> pending;
  pending.swap(pending_);
  for (const auto& [g0, g1] : pending) {
    setGap(g0, g1);
  }
}

MemoryBlock FifoAllocator::take(uint32_t gapStart, uint64_t address, uint32_t size, bool cached) {
  const uint32_t gapEnd = gaps_.at(gapStart);
  const auto blockStart = static_cast<uint32_t>(address);
  const auto blockEnd = static_cast<uint32_t>(address + size);
  gaps_.erase(gapStart);
  index_->set(gapStart, Limits{});
  // Gaps lie behind blocks: once a block is placed, memory in front of the
  // first one is not a gap any more.
  if (blockStart > gapStart && !blocks_.empty()) {
    setGap(gapStart, blockStart);
  }
  if (blockEnd < gapEnd) {
    setGap(blockEnd, gapEnd);
  }
  blocks_.emplace_hint(blocks_.end(), blockStart, blockEnd);  // mostly behind the others
  return MemoryBlock{blockStart, blockEnd, true, cached};
}

MemoryBlock FifoAllocator::placeInResidentLine(uint32_t size) {
  refuseEmpty(size);
  const std::optional<uint32_t> gap = index_->findFirst(resident, size, 0);
  if (!gap) {
    return {};
  }
  return take(*gap, roundUp(*gap, constants_.waveformAlignment), size, false);
}

MemoryBlock FifoAllocator::placeReservingLines(uint32_t size) {
  refuseEmpty(size);
  const uint32_t step = stepFor(size);
  const Rule rule = step == lineSize_ ? lineStep : wideStep;
  if (table_.freeLines() == 0) {
    const std::optional<uint32_t> gap = index_->findFirst(rule, size, 0);
    if (!gap) {
      return {};
    }
    return take(*gap, roundUp(*gap, step), size, false);
  }
  // A failed reservation changes nothing, so when no line-aligned address can be
  // reserved at all, no gap can take the block.
  if (!table_.canReserve(size)) {
    return {};
  }
  for (uint64_t from = 0;;) {
    const std::optional<uint32_t> gap = index_->findFirst(rule, size, from);
    if (!gap) {
      return {};
    }
    const uint64_t g1 = gaps_.at(*gap);
    uint64_t a = roundUp(*gap, step);
    // The reservation's answer depends on the address modulo the cache size:
    // after one turn of the cache the answers repeat.
    for (uint32_t tried = 0; a < g1 && g1 - a >= size && tried < table_.lineCount(); ++tried) {
      if (table_.reserve(static_cast<uint32_t>(a), size) != 0) {
        // The reserved lines are the block's own first memory lines, so no other
        // gap starts in one of them: no other gap's resident limit changes.
        return take(*gap, a, size, true);
      }
      if (g1 - a < lineSize_) {
        break;
      }
      a += lineSize_;
    }
    from = uint64_t{*gap} + 1;
  }
}

MemoryBlock FifoAllocator::placeAvoidingLockedLines(uint32_t size) {
  refuseEmpty(size);
  refreshUnlocked();
  const std::optional<uint32_t> gap = index_->findFirst(unlocked, size, 0);
  if (!gap) {
    return {};
  }
  uint64_t address = 0;
  firstUnlocked(*gap, gaps_.at(*gap), address);
  return take(*gap, address, size, false);
}

void FifoAllocator::lockLines(const MemoryBlock& block) {
  const size_t before = lockedLines_.size();
  for (uint64_t i = 0, a = block.start; i < linesPerWaveform_ && a < block.end; ++i, a += lineSize_) {
    lockedLines_.insert(table_.lineOf(static_cast<uint32_t>(a)));
  }
  if (lockedLines_.size() != before) {
    unlockedCurrent_ = false;
  }
}

}  // namespace vorlix::compiler
