/*
 * Converts doubles and reply status words to fixed integer types, with a defined fallback for
 * inputs out of range.
 */
#include "foundation/number_conversions.h"

#include <cmath>
#include <limits>

namespace vorlix {

int64_t truncateToInt64(double value) noexcept {
  constexpr int64_t kInvalid = std::numeric_limits<int64_t>::min();
  // -2^63 is representable, 2^63 is not.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return kInvalid;
  return static_cast<int64_t>(value);
}

QZResult_enum replyStatusToResultCode(uint32_t status) noexcept {
  const uint32_t low = status & 0xFFFFu;
  // Only the low half counts: 0x10005 gives low 5 and so 0x9005, while 21 falls through to the
  // last return.
  if (low <= 20) return static_cast<QZResult_enum>(0x9000u + low);
  if (low == 0xFFFF) return QZ_STATUS_NACK_NO_PAYLOAD;
  if (low == 0xFFFE) return QZ_STATUS_TOO_MANY_PENDING;
  return QZ_ERROR_SERVER_INTERNAL;
}

}  // namespace vorlix
