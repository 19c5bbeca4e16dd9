/*
 * Tests the time tracker and the deadline on a clock that moves only when a test sets it, so
 * expiry can be checked to the nanosecond without sleeping. Most deadline tests follow one
 * pattern: set the clock, call update() so that the tracker takes over the new time, then check.
 * Leaving out the update is itself a case, since isExpired() must use the cached time. Further
 * tests at the end cover number conversions and the sleep functions.
 */
#include "foundation/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/number_conversions.h"
#include "foundation/timing.h"

namespace vorlix {
namespace {

// A tracker on a hand-moved clock that counts its readings.
struct ManualClock {
  int64_t now = 1000;
  int reads = 0;
  std::shared_ptr<TimeTracker> tracker() {
    // The callback keeps a pointer to this object, so the clock must outlive its trackers and stay
    // in place. Each call makes a separate tracker on the same clock.
    return SharedMaker<TimeTracker>::make(TimeTracker::Clock([this] {
      ++reads;
      return now;
    }));
  }
};

TEST(TimeTracker, CachesUntilUpdated) {
  ManualClock clock;
  auto tracker = clock.tracker();
  EXPECT_EQ(tracker->now(), 1000);
  clock.now = 2000;
  EXPECT_EQ(tracker->now(), 1000);
  EXPECT_EQ(tracker->update(), 2000);
  EXPECT_EQ(tracker->now(), 2000);
  EXPECT_EQ(tracker->shared_from_this(), tracker);

  auto real = SharedMaker<TimeTracker>::make();
  const int64_t first = real->now();
  // Two readings of the real clock may be equal, so only going backwards fails.
  EXPECT_GE(real->update(), first);
}

TEST(Deadline, ExpiresStrictlyAfterTheDeadline) {
  ManualClock clock;
  Deadline deadline(clock.tracker(), 0);
  EXPECT_FALSE(deadline.isStopped());
  EXPECT_EQ(deadline.restart(), 1000);
  EXPECT_FALSE(deadline.isExpired());  // equal is not expired
  clock.now = 1001;
  EXPECT_FALSE(deadline.isExpired());  // no clock read
  deadline.tracker->update();
  EXPECT_TRUE(deadline.isExpired());

  // A new time-out has no effect until the deadline is computed again: 1001 + 500 = 1501.
  deadline.timeout = 500;
  EXPECT_EQ(deadline.rearm(), 1501);
  EXPECT_FALSE(deadline.isExpired());
  EXPECT_EQ(deadline.now(), 1001);
}

TEST(Deadline, StopFreezesTheLastResultUntilRestart) {
  ManualClock clock;
  Deadline deadline(clock.tracker(), 10);
  deadline.restart();
  EXPECT_FALSE(deadline.isExpired());
  deadline.stop();
  clock.now = 5000;
  // The deadline is 1010 and the cached time is now 5000, so without the stop both checks below
  // would report expiry.
  deadline.tracker->update();
  EXPECT_TRUE(deadline.isStopped());
  EXPECT_FALSE(deadline.isExpired());
  EXPECT_FALSE(deadline.isExpiredRefreshing());
  deadline.rearm();  // keeps the stop
  EXPECT_TRUE(deadline.isStopped());
  deadline.restart();
  EXPECT_FALSE(deadline.isStopped());
  // The restart at cached time 5000 put the deadline at 5010, so 5011 is the first expired value.
  clock.now = 5011;
  deadline.tracker->update();
  EXPECT_TRUE(deadline.isExpired());
  deadline.stop();
  // The opposite direction: a clock set back before the deadline must not undo a frozen expiry.
  clock.now = 0;
  deadline.tracker->update();
  EXPECT_TRUE(deadline.isExpired());
}

TEST(Deadline, RefreshingReadsTheClockEveryIntervalPlusOneCalls) {
  ManualClock clock;
  Deadline deadline(clock.tracker(), 0);
  const int readsAtStart = clock.reads;
  deadline.refreshInterval = 2;
  std::vector<int> readingCalls;
  for (int call = 1; call <= 9; ++call) {
    const int before = clock.reads;
    deadline.isExpiredRefreshing();
    if (clock.reads != before) readingCalls.push_back(call);
  }
  // With interval 2 the counter goes 0, 1, 2; the third call finds it equal to the interval,
  // resets it and reads the clock.
  EXPECT_EQ(readingCalls, (std::vector<int>{3, 6, 9}));

  deadline.refreshInterval = 0;
  deadline.restart();
  const int before = clock.reads;
  for (int call = 0; call < 4; ++call) deadline.isExpiredRefreshing();
  EXPECT_EQ(clock.reads - before, 4);
  EXPECT_GT(clock.reads, readsAtStart);
}

TEST(Deadline, SharedTrackerMovesForAll) {
  ManualClock clock;
  auto tracker = clock.tracker();
  Deadline reader(tracker, 100);
  Deadline other(tracker, 100);
  reader.restart();
  other.restart();
  // Both deadlines are 1100 and the clock is at 1101. The reader's check updates the shared
  // tracker, so the other deadline expires without a clock read of its own.
  clock.now += 101;
  reader.refreshInterval = 0;
  EXPECT_TRUE(reader.isExpiredRefreshing());
  EXPECT_TRUE(other.isExpired());
}

// A time-out too large to add to the clock reading is a deadline that never
// comes, not one that wrapped into the past; likewise in the other direction.
TEST(Deadline, HugeTimeOutsSaturate) {
  ManualClock clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Deadline never(clock.tracker(), kMax);
  EXPECT_EQ(never.restart(), kMax);
  EXPECT_EQ(never.rearm(), kMax);
  // The largest time that still lies before the saturated deadline; a sum wrapped to a negative
  // value would have expired long ago.
  clock.now = kMax - 1;
  never.tracker->update();
  EXPECT_FALSE(never.isExpired());

  // Set before the second tracker is made, so that -1000 plus the smallest int64 passes the lower
  // end and is held there.
  clock.now = -1000;
  Deadline past(clock.tracker(), kMin);
  EXPECT_EQ(past.restart(), kMin);
  EXPECT_EQ(past.rearm(), kMin);
  EXPECT_TRUE(past.isExpired());
}

TEST(Deadline, DefaultIsDueAtOnceOnItsOwnTracker) {
  Deadline deadline;
  ASSERT_NE(deadline.tracker, nullptr);
  EXPECT_EQ(deadline.timeout, 0);
  EXPECT_EQ(deadline.deadline(), deadline.now());
  // The deadline equals the cached time, and expiry needs a strictly later one.
  EXPECT_FALSE(deadline.isExpired());
  EXPECT_FALSE(deadline.isStopped());
}

TEST(NumberConversions, TruncateToInt64) {
  EXPECT_EQ(truncateToInt64(-2.7), -2);
  EXPECT_EQ(truncateToInt64(2.7), 2);
  EXPECT_EQ(truncateToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  // The largest double below 2^63; the next one up is 2^63 itself, which is among the invalid
  // inputs below.
  EXPECT_EQ(truncateToInt64(9223372036854774784.0), 9223372036854774784);
  // Invalid input gives the smallest int64, which is also the valid result for -2^63, so the
  // result alone does not tell them apart.
  for (double invalid : {std::nan(""), 9223372036854775808.0, -1e19, 1e300, HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(truncateToInt64(invalid), std::numeric_limits<int64_t>::min()) << invalid;
  }
}

TEST(NumberConversions, TimestampDeltaAcrossWrap) {
  // This is 16 before the wrap, so going on to 16 is a step of 32.
  const uint64_t beforeWrap = 0xFFFFFFFFFFFFFFF0ull;
  EXPECT_EQ(timestampDelta(beforeWrap, 16), 32);
  EXPECT_EQ(timestampDelta(16, beforeWrap), -32);
  EXPECT_EQ(timestampDelta(5, 5), 0);
}

TEST(NumberConversions, MessageReferencesSkipZero) {
  uint16_t counter = 0;
  EXPECT_EQ(nextMessageReference(counter), 1);
  counter = 0xFFFE;
  EXPECT_EQ(nextMessageReference(counter), 0xFFFF);
  // Adding 1 to 0xFFFF wraps a 16-bit counter to 0, which is skipped.
  EXPECT_EQ(nextMessageReference(counter), 1);
  EXPECT_EQ(counter, 1);
}

TEST(NumberConversions, ReplyStatusToResultCode) {
  // The last two cases show that only the low 16 bits count: 0x10005 acts as 5 and 0xABCDFFFF as
  // 0xFFFF. 20 and 21 lie on either side of the point where adding to 0x9000 stops.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0x9000},       {20, 0x9014},          {21, 0x800F},   {0xFFFD, 0x800F},
      {0xFFFF, 0x9101},  {0xFFFE, 0x9102},      {0x10005, 0x9005}, {0xABCDFFFF, 0x9101},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(replyStatusToResultCode(status), code) << status;
}

TEST(Timing, SleepAndTimerResolution) {
  const auto start = std::chrono::steady_clock::now();
  sleepMilliseconds(0);
  sleepMilliseconds(-5);
  // A negative time taken as unsigned would sleep for weeks; a loaded machine may
  // still hold this thread back for a while, so the bound is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  sleepMilliseconds(2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  EXPECT_EQ(timerResolution(), 0u);
  // Nothing is compared here; the pair only has to return.
  beginTimerResolution();
  endTimerResolution();
}

}  // namespace
}  // namespace vorlix
