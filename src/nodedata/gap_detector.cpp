/*
 * Tells lost samples from a changed rate by what follows a deviating spacing: the old spacing
 * means loss, a second deviation a new rate. detectGaps looks at the step from the previous event,
 * then at those inside the current one. Both feed the same pendingDelta flag, so a deviation
 * ending one event can be settled by the next. Once loss is recorded, the missing timestamps are
 * listed up to a limit per event.
 */
#include "nodedata/gap_detector.h"

#include <algorithm>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// |a - b| of the signed 64-bit difference, as an unsigned value.
uint64_t signedDistance(uint64_t a, uint64_t b) noexcept {
  // The subtraction wraps, so the sign is read from the signed view: 5 and 8 give -3, hence 8 - 5
  // = 3.
  const uint64_t difference = a - b;
  return static_cast<int64_t>(difference) < 0 ? b - a : difference;
}

void normalSpacing(ContinuousTime& status) noexcept {
  if (!status.pendingDelta) return;
  // A deviation followed by the old spacing: samples were lost.
  status.pendingDelta = false;
  status.dataloss = true;
  status.blockloss = true;
}

void deviatingSpacing(ContinuousTime& status, uint64_t spacing) noexcept {
  if (!status.pendingDelta) {
    status.pendingDelta = true;
    return;
  }
  // Two deviations in a row: a new rate.
  status.pendingDelta = false;
  status.mindelta = spacing;
  status.ratechange = true;
}

}  // namespace

uint64_t GapDetector::maxFillsPerEvent(uint64_t samples) noexcept {
  // The per-sample share takes over from 2500 samples on: 10000 against 9999.
  return std::max(kMaxFillSpacings - 1, kFillsPerEventSample * samples);
}

std::vector<uint64_t> GapDetector::detectGaps(const TimestampSpan& ts, ContinuousTime& status, bool* capped) {
  const size_t n = ts.size();
  std::vector<uint64_t> fills;
  if (n == 0) return fills;
  if (status.detectSampleLoss || status.fillGaps) {
    if (hasLastTimestamp) {
      if (ts[0] < lastTimestamp) {
        checkTimestampOrder(ts[0], lastTimestamp);
      } else {
        const uint64_t d = ts[0] - lastTimestamp;
        if (status.mindelta == 0) {
          status.mindelta = d;
        } else if (d == status.mindelta || signedDistance(status.mindelta, d) <= kToleranceBetweenEvents) {
          normalSpacing(status);
        } else {
          deviatingSpacing(status, d);
        }
      }
    }
    if (n >= 2) {
      if (status.mindelta == 0) status.mindelta = ts[1] - ts[0];
      // Comparing the whole span first spares an even event the walk: 4 samples at spacing 10 span
      // 30.
      if ((n - 1) * status.mindelta == ts[n - 1] - ts[0]) {
        normalSpacing(status);
      } else {
        for (size_t i = 1; i < n; ++i) {
          const uint64_t spacing = ts[i] - ts[i - 1];
          if (signedDistance(spacing, status.mindelta) <= kToleranceInsideEvent) {
            normalSpacing(status);
          } else {
            deviatingSpacing(status, spacing);
          }
        }
      }
    }
  }
  if (status.fillGaps && status.dataloss && status.mindelta != 0) {
    // mindelta already holds the new spacing here, so it cannot measure gaps left at the old rate.
    if (status.ratechange) {
      status.invalidtimestamp = true;
    } else {
      const uint64_t limit = maxFillsPerEvent(n);
      bool complete = true;
      if (hasLastTimestamp) complete = addFillTimestamps(ts[0], lastTimestamp, status, fills, 0, limit);
      for (size_t i = 1; i < n; ++i) {
        // The call stands left of && so that later gaps are still checked after one was cut short.
        complete = addFillTimestamps(ts[i], ts[i - 1], status, fills, i, limit) && complete;
      }
      if (!complete) {
        status.invalidtimestamp = true;
        if (capped != nullptr) *capped = true;
      }
    }
  }
  lastTimestamp = ts[n - 1];
  hasLastTimestamp = true;
  return fills;
}

bool GapDetector::addFillTimestamps(uint64_t later, uint64_t earlier, ContinuousTime& status,
                                    std::vector<uint64_t>& fills, uint64_t index, uint64_t limit) {
  const uint64_t c = later - earlier;
  // mindelta must not be 0 here; detectGaps tests that before calling.
  if (c % status.mindelta != 0) {
    status.invalidtimestamp = true;
    VORLIX_THROW(detail::InvalidTimeDeltaException(fills, index));
  }
  // Counts spacings, one more than the missing samples: a distance of 30 at spacing 10 is 3
  // spacings and 2 fills.
  const uint64_t wanted = std::min(c / status.mindelta, kMaxFillSpacings);
  if (wanted < 2) return true;
  const uint64_t room = limit > fills.size() ? limit - fills.size() : 0;
  const uint64_t added = std::min(wanted - 1, room);
  for (uint64_t j = 1; j <= added; ++j) fills.push_back(earlier + j * status.mindelta);
  return added == wanted - 1;
}

}  // namespace vorlix
