// QZVectorData: one block of a vector transfer as it lies in an event's data
// area. Blocks of one event lie kQZVectorDataStride bytes apart; a block's bytes
// start at `data` and run for blockElements × element size bytes.
#pragma once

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
static_assert(offsetof(QZVectorData, sequenceNumber) == 8);
static_assert(offsetof(QZVectorData, blockNumber) == 12);
static_assert(offsetof(QZVectorData, totalElements) == 16);
static_assert(offsetof(QZVectorData, blockOffset) == 24);
static_assert(offsetof(QZVectorData, blockElements) == 32);
static_assert(offsetof(QZVectorData, flags) == 36);
static_assert(offsetof(QZVectorData, elementType) == 37);
static_assert(offsetof(QZVectorData, extraHeaderInfo) == 40);
static_assert(offsetof(QZVectorData, data) == 296);

// Bytes of one element of a block's element type (0 for an unknown type).
constexpr uint32_t vectorBlockElementSize(uint32_t elementType) noexcept {
  switch (elementType) {
    case 0:  // uint8
    case 6:  // asciiz
      return 1;
    case 1:  // uint16
      return 2;
    case 2:  // uint32
    case 4:  // float
      return 4;
    case 3:  // uint64
    case 5:  // double
    case 7:  // complex_float
      return 8;
    case 8:  // complex_double
      return 16;
    default:
      return 0;
  }
}

}  // namespace vorlix
