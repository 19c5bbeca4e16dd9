// Number conversions shared by node data, modules and the binary protocol.
#pragma once

#include <cstdint>

#include "foundation/result_code.h"

namespace vorlix {

// Truncated toward zero; NaN and values outside the int64 range give INT64_MIN.
int64_t truncateToInt64(double value) noexcept;

// (to - from) modulo 2^64 read as signed: positive when from lies before to, also
// across a wrap-around of the counter.
constexpr int64_t timestampDelta(uint64_t from, uint64_t to) noexcept { return static_cast<int64_t>(to - from); }

// Advances a connection's reference counter; after 0xFFFF comes 1, so 0 (the
// reference of unsolicited frames) is never returned.
constexpr uint16_t nextMessageReference(uint16_t& counter) noexcept {
  counter = (counter == 0xFFFF) ? 1 : static_cast<uint16_t>(counter + 1);
  return counter;
}

// Result code for the status of an error reply (low 16 bits of the argument):
// 0..20 give 0x9000 + status, 0xFFFF 0x9101, 0xFFFE 0x9102, any other 0x800F.
QZResult_enum replyStatusToResultCode(uint32_t status) noexcept;

}  // namespace vorlix
