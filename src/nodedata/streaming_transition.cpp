/*
 * Resolves a transition to one device's clock by linear scan, so list order decides duplicates and
 * fallback.
 */
#include "nodedata/streaming_transition.h"

namespace vorlix {

uint64_t StreamingTransition::timestampFor(std::string device) const {
  if (timestamps.empty()) return 0;
  for (const auto& [id, timestamp] : timestamps) {
    if (id == device) return timestamp;
  }
  return timestamps.front().second;
}

}  // namespace vorlix
