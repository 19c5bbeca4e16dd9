#pragma once

#include <cstdint>

namespace vorlix {

// Bounds of the queue of one subscribed path. When a push would exceed one of them,
// the oldest values are dropped, with a rate-limited warning.
struct SubscriptionQueueLimits {
  // Four events' worth of scalar values.
  uint64_t maxValues = 4 * 262144;
  // Queued values are flat copies of the received ones; this bounds their memory.
  uint64_t maxBytes = 256ull * 1024 * 1024;
};

}  // namespace vorlix
