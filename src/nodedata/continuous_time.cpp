/*
 * Reports timestamps that run backwards within a chunk's stream, yet still accepts them as the new
 * reference.
 */
#include "nodedata/continuous_time.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "foundation/logger.h"

namespace vorlix {

void checkTimestampOrder(uint64_t timestamp, uint64_t previous) {
  if (timestamp >= previous) return;
  VORLIX_LOG(warning) << [&] {
    char text[64];
    // Each value prints as 18 characters, so the text needs 39 plus the terminator.
    std::snprintf(text, sizeof(text), "0x%016" PRIx64 " < 0x%016" PRIx64, timestamp, previous);
    return std::string("Illegal timestamp ") + text + " (last) detected.";
  }();
}

void checkAndSetLastTimestamp(ContinuousTime& block, uint64_t timestamp) {
  if (timestamp < block.lastTimestamp) checkTimestampOrder(timestamp, block.lastTimestamp);
  // Stored even when lower: after 100, 90 warns but 95 then passes.
  block.lastTimestamp = timestamp;
}

}  // namespace vorlix
