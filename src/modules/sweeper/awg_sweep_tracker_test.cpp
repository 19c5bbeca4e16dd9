/*
 * Checks AwgSweepTracker on plans small enough to follow by hand. The table test feeds events to
 * one tracker per case and compares the plan lists that track writes through its references. Its
 * cases cover rising edges, repeated samples, and counters that run ahead of or past the grid. Two
 * further tests cover reset and a measurement order that points outside the lists.
 */
#include "modules/sweeper/awg_sweep_tracker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vorlix::detail {
namespace {

constexpr uint32_t kMask = 1024;
// The count starts at bit 18, above the mask bit, so the two never overlap: counter(3) is 1024 +
// 786432, and the tracker's shift by 18 gives 3 back. A plain kMask is therefore a set trigger
// with count 0.
constexpr uint32_t counter(uint32_t count) { return kMask | (count << 18); }

struct AwgCase {
  std::string name;
  bool counterIsGrid;
  std::vector<uint64_t> order;
  std::vector<std::vector<TriggerSample>> events;
  std::vector<bool> results;  // per event
  uint64_t pointsSet;
  std::vector<uint64_t> setTimestamp;  // per grid index
  std::vector<bool> skipped;
};

// Every point settles 1.5 ms; one tick is 1 ms, so samples count 2 ticks after the set.
TEST(AwgSweepTracker, FollowsEdgesAndCounter) {
  // In the held-high case, timestamp 10 sets point 0, and count 3 at 11 is two ahead of the one
  // point set, so points 1 and 2 are passed over without an edge. The sample at 12 adds nothing,
  // and the low sample at 13 lets 14 set point 3. In the case beyond the grid, count 9 would end
  // at index 8 of 4 points, so the rest of that event is dropped, edge at 12 included, and the
  // next event starts with no trigger seen.
  const std::vector<AwgCase> cases = {
      {"rising edges set points in measurement order",
       false,
       {3, 1, 0, 2},
       {{{10, 0}, {11, kMask}, {12, kMask}, {13, 1}, {14, kMask | 1}}},
       {true},
       2,
       {0, 14, 0, 11},
       {false, false, false, false}},
      {"a bit held across events is no new edge",
       false,
       {0, 1, 2, 3},
       {{{10, kMask}}, {{11, kMask}, {12, kMask}}},
       {true, false},
       1,
       {10, 0, 0, 0},
       {false, false, false, false}},
      {"samples no newer than the last handled are ignored",
       false,
       {0, 1, 2, 3},
       {{{10, 0}, {11, kMask}}, {{9, 0}, {11, kMask}}},
       {true, false},
       1,
       {11, 0, 0, 0},
       {false, false, false, false}},
      {"a counter two ahead passes two points over, then sets the next",
       true,
       {0, 1, 2, 3},
       {{{10, counter(2)}}},
       {true},
       3,
       {0, 0, 10, 0},
       {true, true, false, false}},
      {"a counter held high passes its points over once",
       true,
       {0, 1, 2, 3, 4, 5},
       {{{10, counter(0)}, {11, counter(3)}, {12, counter(3)}}, {{13, 0}, {14, counter(3)}}},
       {true, true},
       4,
       {10, 0, 0, 14, 0, 0},
       {false, true, true, false, false, false}},
      {"a counter beyond the grid ends the event",
       true,
       {0, 1, 2, 3},
       {{{10, counter(9)}, {11, 0}, {12, kMask}}, {{13, 0}, {14, kMask}}},
       {false, true},
       1,
       {14, 0, 0, 0},
       {false, false, false, false}},
      {"no edge once every point is set",
       false,
       {0, 1},
       {{{10, kMask}, {11, 0}, {12, kMask}, {13, 0}, {14, kMask}}},
       {true},
       2,
       {10, 12},
       {false, false}},
  };
  for (const AwgCase& c : cases) {
    const size_t n = c.order.size();
    const std::vector<double> settling(n, 0.0015);
    std::vector<uint64_t> setTimestamp(n, 0);
    std::vector<uint64_t> validFrom(n, 0);
    std::vector<bool> skipped(n, false);
    uint64_t pointsSet = 0;
    // The tracker lives for all events of a case, because the last trigger bits and timestamp must
    // carry over from one event to the next.
    AwgSweepTracker tracker(kMask, c.counterIsGrid);
    for (size_t e = 0; e < c.events.size(); ++e) {
      const bool result =
          tracker.track(c.events[e], 1e-3, {c.order, settling, setTimestamp, validFrom, skipped, pointsSet});
      EXPECT_EQ(result, c.results[e]) << c.name << ", event " << e;
    }
    EXPECT_EQ(pointsSet, c.pointsSet) << c.name;
    EXPECT_EQ(setTimestamp, c.setTimestamp) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    for (size_t i = 0; i < n; ++i) {
      // The lists start at zero and no sample has timestamp 0, so a zero marks a point that was
      // never set, passed-over ones included.
      EXPECT_EQ(validFrom[i], setTimestamp[i] == 0 ? 0 : setTimestamp[i] + 2) << c.name << ", point " << i;
    }
    // This holds even for an event that was broken off or ignored: the last timestamp still ends
    // at the newest sample.
    EXPECT_EQ(tracker.lastTimestamp(), c.events.back().back().timestamp) << c.name;
  }
}

// The second call fails because timestamp 10 is not newer than the last one handled. Reset clears
// only the tracker and not the plan, so the same sample then sets point 1 and not point 0 again.
TEST(AwgSweepTracker, ResetLetsTheSameSamplesCountAgain) {
  const std::vector<uint64_t> order{0, 1};
  const std::vector<double> settling(2, 0.0);
  std::vector<uint64_t> setTimestamp(2, 0), validFrom(2, 0);
  std::vector<bool> skipped(2, false);
  uint64_t pointsSet = 0;
  AwgSweepTracker tracker(kMask, false);
  const std::vector<TriggerSample> event{{10, kMask}};
  EXPECT_TRUE(tracker.track(event, 1e-3, {order, settling, setTimestamp, validFrom, skipped, pointsSet}));
  EXPECT_FALSE(tracker.track(event, 1e-3, {order, settling, setTimestamp, validFrom, skipped, pointsSet}));
  tracker.reset();
  EXPECT_TRUE(tracker.track(event, 1e-3, {order, settling, setTimestamp, validFrom, skipped, pointsSet}));
  EXPECT_EQ(pointsSet, 2u);
  EXPECT_TRUE(tracker.track({}, 1e-3, {order, settling, setTimestamp, validFrom, skipped, pointsSet}) == false);
}

TEST(AwgSweepTracker, PlanListsShorterThanTheOrderAreRefused) {
  const std::vector<uint64_t> order{0, 5};
  const std::vector<double> settling(2, 0.0);
  std::vector<uint64_t> setTimestamp(2, 0), validFrom(2, 0);
  std::vector<bool> skipped(2, false);
  // Starting at 1 makes the first edge take order entry 1, grid index 5, which lies outside the
  // two-element lists.
  uint64_t pointsSet = 1;
  AwgSweepTracker tracker(kMask, false);
  EXPECT_THROW(tracker.track({{10, kMask}}, 1e-3, {order, settling, setTimestamp, validFrom, skipped, pointsSet}),
               std::out_of_range);
}

}  // namespace
}  // namespace vorlix::detail
