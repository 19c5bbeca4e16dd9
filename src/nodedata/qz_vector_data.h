// QZVectorData: one block of a vector transfer as it lies in an event's data
// area. Blocks of one event lie kQZVectorDataStride bytes apart; a block's bytes
// start at `data` and run for blockElements × element size bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorlix {

struct QZVectorData {
  uint64_t timeStamp;
  uint32_t sequenceNumber;
  uint32_t blockNumber;
  uint64_t totalElements;   // elements of the whole transfer, extra header included
  uint64_t blockOffset;     // index of this block's first element
  uint32_t blockElements;
  uint8_t flags;            // bit 1: the transfer failed
  uint8_t elementType;
  uint8_t reserved0[2];
  uint32_t extraHeaderInfo; // bits 0-15 header words, 16-20 minor, 21-23 major, 24-31 top
  uint8_t reserved1[252];
  uint8_t data[8];
};

inline constexpr size_t kQZVectorDataStride = 304;
inline constexpr size_t kQZVectorDataHeaderBytes = offsetof(QZVectorData, data);

static_assert(sizeof(QZVectorData) == kQZVectorDataStride);

// Where block `i` of an event's `count` blocks ends at the latest, in bytes from
// the first block, when `available` bytes are valid: a block owns its slot up to
// where the next block starts; only the last one runs on to the end of the valid
// bytes. A block's elements are bounded by this, never by the bytes left.
inline uint64_t vectorBlockSlotEnd(uint64_t i, uint64_t count, uint64_t available) noexcept {
  if (i + 1 >= count) return available;
  return std::min<uint64_t>(available, (i + 1) * kQZVectorDataStride);
}
static_assert(offsetof(QZVectorData, sequenceNumber) == 8);
static_assert(offsetof(QZVectorData, blockNumber) == 12);
static_assert(offsetof(QZVectorData, totalElements) == 16);
static_assert(offsetof(QZVectorData, blockOffset) == 24);
static_assert(offsetof(QZVectorData, blockElements) == 32);
static_assert(offsetof(QZVectorData, flags) == 36);
static_assert(offsetof(QZVectorData, elementType) == 37);
static_assert(offsetof(QZVectorData, extraHeaderInfo) == 40);
static_assert(offsetof(QZVectorData, data) == 296);

}  // namespace vorlix
