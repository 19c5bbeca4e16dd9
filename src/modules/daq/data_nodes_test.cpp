/*
 * Checks the data node helpers one at a time on hand-made events with small tick values, without a
 * module or a server. Value type 3 carries demodulator samples, 32 timestamped doubles and 1 plain
 * values without timestamps, which is what separates the branches under test. Timestamps start
 * from 1 where a test must tell an untouched value from a moved one.
 */
#include "modules/daq/data_nodes.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "nodedata/qz_data.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using ::vorlix::testing::demodEvent;
using ::vorlix::testing::TestEvent;

constexpr uint32_t kApi = 6;

TEST(DataNodes, ANewNodeHoldsTheRing) {
  auto node = makeDataNode("/dev1/demods/0/sample", 3, kApi, 1e-6, 3, true);
  EXPECT_EQ(3u, node->chunkCount());
  EXPECT_EQ(1e-6, node->timeBase());
  EXPECT_FALSE(node->equisampled());
  auto event = demodEvent({100, 110});
  event.appendTo(*node);
  // The flag is read back from the chunk that took the samples, which shows that the node's
  // setting reaches its chunks.
  EXPECT_TRUE(static_cast<qzData<CoreDemodSample>&>(*node).lastDataChunk().continuousTime.detectSampleLoss);
  for (const char* path : {"/dev1/pids/0/stream/value", "/dev1/pids/2/stream/error", "/dev1/boxcars/1/sample"}) {
    EXPECT_TRUE(makeDataNode(path, 32, kApi, 1e-6, 2, false)->equisampled()) << path;
  }
}

TEST(DataNodes, WhichNodesMoveTheLastDataTimestamp) {
  struct Case {
    const char* name;
    uint32_t valueType;
    DeviceFamily family;
    bool append;
    uint64_t expected;
  };
  // An expected 1 means that the timestamp kept its starting value; 500 is the newest sample of
  // either event.
  const Case cases[] = {
      {"demodulator samples on Tamber", 3, DeviceFamily::Tamber, true, 500},
      {"other timestamped data on Tamber", 32, DeviceFamily::Tamber, true, 1},
      {"other timestamped data elsewhere", 32, DeviceFamily::Vesk, true, 500},
      {"a node without samples", 32, DeviceFamily::Vesk, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = makeDataNode("/dev1/x", c.valueType, kApi, 1e-6, 2, false);
    if (c.append) {
      TestEvent event(c.valueType, "/dev1/x");
      if (c.valueType == 3) {
        event = demodEvent({400, 500}, "/dev1/x");
      } else {
        event.add(CoreDouble{500, 1.5});
      }
      event.appendTo(*node);
    }
    uint64_t lastData = 1;
    moveLastDataTimestamp(*node, c.family, lastData);
    EXPECT_EQ(c.expected, lastData);
  }
}

// Here the time flows the other way: the node receives 700 and the caller's timestamp stays as it
// was.
TEST(DataNodes, NodesWithoutTimestampsTakeTheDataTimestamp) {
  auto node = makeDataNode("/dev1/oscs/0/freq", 1, kApi, 1e-6, 2, false);
  TestEvent plain(1, "/dev1/oscs/0/freq");
  plain.add(2.5);
  plain.appendTo(*node);
  uint64_t lastData = 700;
  moveLastDataTimestamp(*node, DeviceFamily::Vesk, lastData);
  EXPECT_FALSE(node->timestamped());
  EXPECT_EQ(700u, node->lastChunkTimestamp());
  EXPECT_EQ(700u, lastData);
}

TEST(DataNodes, TheRingKeepsTheDataTimeOfBufferCountLessOneRefreshesAgo) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = makeDataNode("/dev1/demods/0/sample", 3, kApi, 1e-6, 3, false);
  auto event = demodEvent({100});
  event.appendTo(*nodes.begin()->second);
  // One entry fewer than the node has chunks. The writes give {100, 1}, {100, 200} and {300, 200},
  // and after each the index rests on the oldest entry: 1, 100, then 200.
  std::vector<uint64_t> ring(2, 1);
  size_t index = 0;
  EXPECT_EQ(1u, ring[index]);
  advanceDataRing(nodes, ring, index, 100);
  EXPECT_EQ(1u, ring[index]);
  advanceDataRing(nodes, ring, index, 200);
  EXPECT_EQ(100u, ring[index]);
  advanceDataRing(nodes, ring, index, 300);
  EXPECT_EQ(200u, ring[index]);
  // Every refresh recycled the oldest chunk: the first samples are gone.
  EXPECT_TRUE(nodes.begin()->second->allChunksEmpty());
  // Shifting empties chunks but leaves their number alone.
  EXPECT_EQ(3u, nodes.begin()->second->chunkCount());
}

TEST(DataNodes, MinimumSampleSpacingLeavesOutLowPassNodes) {
  CoreNodeTree nodes;
  EXPECT_FALSE(minimumSampleSpacing(nodes).has_value());
  nodes["/dev1/trigger/lowpass"] = makeDataNode("/dev1/trigger/lowpass", 32, kApi, 1e-6, 2, false);
  // A low-pass node alone counts as no node at all, so the result is empty and not 0.
  EXPECT_FALSE(minimumSampleSpacing(nodes).has_value());
  auto slow = demodEvent({0, 40, 80, 120}, "/dev1/demods/1/sample");
  auto fast = demodEvent({0, 10, 20, 30});
  // Spacings are learned while sample loss is detected, as the module always does.
  nodes["/dev1/demods/1/sample"] = makeDataNode("/dev1/demods/1/sample", 3, kApi, 1e-6, 2, true);
  slow.appendTo(*nodes["/dev1/demods/1/sample"]);
  nodes["/dev1/demods/0/sample"] = makeDataNode("/dev1/demods/0/sample", 3, kApi, 1e-6, 2, true);
  fast.appendTo(*nodes["/dev1/demods/0/sample"]);
  // The spacings are 40 and 10 ticks, and the smaller wins although its node was added last.
  EXPECT_EQ(10u, minimumSampleSpacing(nodes));
  nodes["/dev1/demods/2/sample"] = makeDataNode("/dev1/demods/2/sample", 3, kApi, 1e-6, 2, true);
  // The third node has no samples and reports a spacing of 0, which undercuts the known 10.
  EXPECT_EQ(0u, minimumSampleSpacing(nodes));
}

TEST(ReadyTriggers, CountsFromTheOldestUntilOneLacksData) {
  struct Case {
    const char* name;
    std::deque<TriggerEvent> pending;
    int64_t delayTicks;
    uint64_t halfMargin;
    uint64_t limit;
    size_t ready;
  };
  // Ready means timestamp + delay - margin <= 1000 in most rows: 1050 - 100 = 950 passes, 950 +
  // 100 = 1050 does not, 1040 - 50 = 990 passes. In the row before the margin, 10 - 100 - 50 wraps
  // below zero and still counts as earlier than the limit. In the last row the limit 10 lies 16
  // ticks after UINT64_MAX - 5.
  const Case cases[] = {
      {"none pending", {}, 0, 0, 1000, 0},
      {"all ready", {{100, 0}, {200, 0}}, 0, 0, 1000, 2},
      {"at the limit is ready", {{1000, 0}}, 0, 0, 1000, 1},
      {"stops at the first not ready", {{100, 0}, {1100, 0}, {200, 0}}, 0, 0, 1000, 1},
      {"a negative delay makes it ready earlier", {{1050, 0}}, -100, 0, 1000, 1},
      {"a positive delay later", {{950, 0}}, 100, 0, 1000, 0},
      {"the margin makes it ready earlier", {{1040, 0}}, 0, 50, 1000, 1},
      {"a trigger before the margin", {{10, 0}}, -100, 50, 1000, 1},
      {"across a wrap of the tick counter", {{UINT64_MAX - 5, 0}}, 0, 0, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ready, readyTriggers(c.pending, c.delayTicks, c.halfMargin, c.limit));
  }
}

}  // namespace
}  // namespace vorlix
