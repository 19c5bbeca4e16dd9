// Status block of one chunk: poll flags, the learned sample spacing, the loss
// indicators and the last timestamp of the stream.
#pragma once

#include <cstdint>

namespace vorlix {

struct ContinuousTime {
  bool detectSampleLoss = false;  // poll flag DETECT (8)
  bool fillGaps = false;          // poll flag FILL (1)
  bool throwOnSampleLoss = false; // poll flag THROW (4)
  uint64_t mindelta = 0;          // expected timestamp spacing; 0 = not yet known
  bool pendingDelta = false;      // one deviating spacing seen, not yet judged
  bool dataloss = false;
  bool blockloss = false;
  bool ratechange = false;
  bool invalidtimestamp = false;
  uint64_t trigger = 0;
  uint64_t lastTimestamp = 0;
};

// Poll flag bits as the session receives them.
inline constexpr uint32_t kPollFlagFill = 0x0001;
inline constexpr uint32_t kPollFlagThrow = 0x0004;
inline constexpr uint32_t kPollFlagDetect = 0x0008;

// Copies exactly the three poll flags and the last timestamp: the state a chunk
// needs to continue another chunk's stream.
inline void inheritStreamState(const ContinuousTime& from, ContinuousTime& to) {
  to.detectSampleLoss = from.detectSampleLoss;
  to.fillGaps = from.fillGaps;
  to.throwOnSampleLoss = from.throwOnSampleLoss;
  to.lastTimestamp = from.lastTimestamp;
}

// Logs a warning when `timestamp` lies below `previous`; never throws.
void checkTimestampOrder(uint64_t timestamp, uint64_t previous);

// Warns (checkTimestampOrder) when `timestamp` goes backwards, then stores it as
// the block's last timestamp.
void checkAndSetLastTimestamp(ContinuousTime& block, uint64_t timestamp);

}  // namespace vorlix
