/*
 * Keeps a list of shared blocks sorted by position and finds room in it for new ones. A load
 * enters through allocateOrSplit, which settles whether it stays whole, or directly through
 * allocate, which rounds the size, has getBestPosition pick the offset and hands the block to
 * insert. There it displaces whatever it covers. Between loads, play advances the block states; a
 * freed entry stays listed and acts as a gap until an insert overwrites it.
 */
#include "compiler/schedule/cache.h"

#include <boost/throw_exception.hpp>

#include <algorithm>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

constexpr int32_t kCacheFull = 21;
constexpr int32_t kPlayOfNull = 22;

// Free space: a Free block, or one whose waveform is locked by the program.
bool counted(const Cache::Block& entry) {
  // True for the entries that bound a gap; without a waveform the state alone decides.
  return entry->state != Cache::Pointer::Free && !(entry->waveform && entry->waveform->schedulerMark);
}

[[noreturn]] void cacheFull() {
  boost::throw_exception(CacheException(ErrorMessages::format(kCacheFull)), BOOST_CURRENT_LOCATION);
}

}  // namespace

Cache::Cache(uint32_t size, uint32_t granularity, bool untracked)
    : size_(size), granularity_(granularity), untracked_(untracked) {}

Cache::Block Cache::getBestPosition(uint32_t request, bool search) {
  auto block = std::make_shared<Pointer>();
  block->size = request;
  if (untracked_ || entries_.empty()) {
    // When allocate is the caller, its insert finds this block overlapping itself, takes it out
    // and lists it again, so it does not appear twice.
    if (!untracked_) {
      entries_.push_back(block);
    }
    return block;
  }
  if (!search) {
    const Pointer& last = *entries_.back();
    // Unsigned arithmetic: this relies on the last entry ending within size_.
    if (size_ - last.position - last.size >= request) {
      block->position = last.position + last.size;
      return block;
    }
    return getBestPosition(request, true);
  }
  uint32_t previousEnd = 0;
  // Still size_ after the loop means that no larger gap was found.
  uint32_t bestPosition = size_;
  uint32_t bestGap = size_;
  bool exact = false;
  for (const Block& entry : entries_) {
    // Skipping leaves previousEnd alone, which merges the entry with the space around it: a Free
    // 0+100 followed by an occupied block at 100 gives a gap of 100 at 0.
    if (!counted(entry)) {
      continue;
    }
    const uint32_t gap = entry->position - previousEnd;
    if (gap == request) {
      exact = true;
      bestPosition = previousEnd;
      break;
    }
    if (gap > request && gap < bestGap) {
      bestPosition = previousEnd;
      bestGap = gap;
    }
    previousEnd = entry->position + entry->size;
  }
  if (exact || bestPosition != size_) {
    block->position = bestPosition;
    return block;
  }
  // No interior gap fits: the space after the last occupied entry.
  uint32_t end = 0;
  for (const Block& entry : entries_) {
    if (counted(entry)) {
      end = entry->position + entry->size;
    }
  }
  if (size_ - end >= request) {
    block->position = end;
    return block;
  }
  cacheFull();
}

Cache::Block Cache::allocate(const std::shared_ptr<Waveform>& waveform, uint32_t request, bool doubleGranularity) {
  const uint32_t granularity = doubleGranularity ? 2 * granularity_ : granularity_;
  // A zero granularity must skip the remainder, which would divide by zero. With 64, a request of
  // 100 leaves 36 and grows by 28 to 128.
  if (granularity != 0 && request % granularity != 0) {
    request += granularity - request % granularity;
  }
  Block block = getBestPosition(request, false);
  block->state = Pointer::InUse;
  block->waveform = waveform;
  insert(block);
  return block;
}

Cache::Block Cache::allocateOrSplit(const std::shared_ptr<Waveform>& waveform, uint32_t request, uint32_t levels,
                                    bool force) {
  uint32_t used = 0;
  for (const Block& entry : entries_) {
    // Pending entries still count as used, and so do those with a locked waveform, although
    // getBestPosition places blocks over the latter.
    if (entry->state != Pointer::Free) {
      used += entry->size;
    }
  }
  // Zero levels are taken as one, which avoids a division by zero.
  const uint32_t limit = (size_ - used) / std::max<uint32_t>(levels, 1);
  if (force || request < limit) {
    return allocate(waveform, request, false);
  }
  if (limit == 0) {
    // Less free space than levels: no share to split into.
    cacheFull();
  }
  const uint32_t half = size_ / 2;
  // The first term brings request / parts below limit. For 1500000 in an empty cache of 1048576
  // both terms give 2, so 750000 is allocated.
  const uint32_t parts = std::max(request / limit + 1, half == 0 ? 0 : request / half);
  // Doubling the granularity makes each half a multiple of granularity_: 750000 becomes 750080,
  // with halves of 375040.
  Block block = allocate(waveform, request / parts, true);
  // Clears exactly the bits in which the start addresses of the two halves differ.
  block->addressMask = ~(block->position ^ (block->position + block->size / 2));
  // 1500000 / 375040 is 3, plus 1 gives 4. A block under two bytes has no half to divide by.
  block->parts = block->size / 2 == 0 ? 1 : request / (block->size / 2) + 1;
  return block;
}

void Cache::insert(const Block& block) {
  const uint32_t begin = block->position;
  const uint32_t end = block->position + block->size;
  const auto overlaps = [begin, end](const Block& entry) {
    // Ranges are half-open, so blocks that merely touch do not overlap.
    return entry->position < begin ? entry->position + entry->size > begin : entry->position < end;
  };
  // Erasing first keeps the list disjoint. A removed block lives on for as long as someone else
  // holds it.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), overlaps), entries_.end());
  const auto after = std::find_if(entries_.begin(), entries_.end(),
                                  [begin](const Block& entry) { return entry->position > begin; });
  entries_.insert(after, block);
}

void Cache::play(const Block& block, uint32_t releaseMode) {
  if (!block) {
    throw CacheException(ErrorMessages::format(kPlayOfNull));
  }
  // The previous play is settled before the new one is marked; the other way round, the new mark
  // could be committed within the same call.
  for (const Block& entry : entries_) {
    if (entry->state == Pointer::ReleasePending) {
      entry->state = Pointer::Free;
      break;
    }
    if (entry->state == Pointer::KeepPending) {
      entry->state = Pointer::InUse;
      break;
    }
  }
  for (const Block& entry : entries_) {
    // Position and size decide, so the marked entry may be a different object from the argument;
    // without a match nothing is marked.
    if (entry->position == block->position && entry->size == block->size) {
      entry->state = releaseMode == 3 ? Pointer::ReleasePending : Pointer::KeepPending;
      break;
    }
  }
}

Cache::Block Cache::findEntry(const Block& block) const {
  if (!block || !block->waveform) {
    return nullptr;
  }
  for (const Block& entry : entries_) {
    if (entry->position == block->position && entry->size == block->size && entry->waveform &&
        entry->waveform->name == block->waveform->name) {
      return entry;
    }
  }
  return nullptr;
}

bool Cache::contains(const Block& block) const { return findEntry(block) != nullptr; }

void Cache::markInUse(const Block& block) {
  // The state is set on the listed object, not on the argument, and is seen by each copy of the
  // cache that shares it.
  if (const Block entry = findEntry(block)) {
    entry->state = Pointer::InUse;
  }
}

std::shared_ptr<Cache> Cache::copy() const {
  auto result = std::make_shared<Cache>(size_, granularity_, untracked_);
  result->entries_ = entries_;
  return result;
}

}  // namespace vorlix::compiler
