/*
 * Exercises the result tree, the grid maker and the Dorvan statistics sink against hand-computed
 * numbers. Points are built by demodPoint and described by pointInfo, written through addPoint or
 * the sink, then read back from the node with nodeOf. The tree tests follow a chunk from the
 * header its first point gives it, through growing, trimming and finishing, to the hand-over to a
 * reader. The sink tests drive the shared progress object instead, once by setting its values and
 * once by firing its signal, and look at the tree the sink fills.
 */
#include "modules/sweeper/sweep_result_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "foundation/qz_exception.h"
#include "modules/sweeper/dorvan_sweeper_statistics_sink.h"
#include "modules/sweeper/event_statistics.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/sweep_point.h"
#include "session/testsupport/session_fixture.h"

namespace vorlix {
namespace {

using detail::BasicEventStatistics;
using detail::makeLinearGrid;

// Statistics of one demodulator point with the given x values.
std::unique_ptr<BasicEventStatistics<CoreDemodSample>> demodPoint(std::vector<double> xs) {
  // Each x becomes one sample with the ticks 100, 101 and so on and y = 0. All of them are
  // processed as one range, so {1.0, 3.0} yields a single point whose x is the mean, 2.0.
  auto statistics = std::make_unique<BasicEventStatistics<CoreDemodSample>>(true);
  auto event = std::make_unique<QZEvent>();
  event->valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
  event->count = static_cast<uint32_t>(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    CoreDemodSample sample;
    sample.timestamp = 100 + i;
    sample.x = xs[i];
    sample.y = 0.0;
    // Samples are packed back to back as raw bytes in the event's buffer, so the list must stay
    // short enough to fit it.
    std::memcpy(event->data + i * sizeof sample, &sample, sizeof sample);
  }
  statistics->process(*event, 0, xs.size());
  return statistics;
}

// Every field derives from the index, so a misplaced value shows up: index 1 gives grid value 10,
// wave timestamp 1001 and chunk timestamp 501. The two stamps have different bases to tell which
// one ended up where. Here `points` is the length of the wave, not the number of samples averaged.
SweepPointInfo pointInfo(uint64_t index, uint64_t points = 3) {
  SweepPointInfo info;
  info.timeBase = 1e-6;
  info.gridValue = 10.0 * static_cast<double>(index);
  info.bandwidth = 5.0;
  info.tc = NAN;
  info.tcmeas = NAN;
  info.settling = NAN;
  info.timestamp = 1000 + index;
  info.nexttimestamp = 500 + index;
  info.sampleCount = points;
  info.gridIndex = index;
  info.bandwidthControl = 1;
  return info;
}

// Throws std::out_of_range for an absent path and std::bad_cast for a node of another type, which
// fails the test instead of reading a wrong node. The reference is mutable although the tree is
// const, because constness does not reach through the stored pointer.
qzData<CoreSweeperWave>& nodeOf(const SweepResultTree& tree, const std::string& path) {
  return dynamic_cast<qzData<CoreSweeperWave>&>(*tree.nodes().at(path));
}

class SweepResultTreeTest : public ::testing::Test {
 protected:
  // Must be declared before tree_, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  ChunkNameGenerator names_;
  SweepResultTree tree_{names_};
};

TEST_F(SweepResultTreeTest, TheFirstPointStartsTheChunkAndItsWave) {
  EXPECT_FALSE(tree_.allChunksStarted());  // empty tree
  tree_.addPoint("/dev1/demods/0/sample", *demodPoint({1.0, 3.0}), pointInfo(1));
  auto& node = nodeOf(tree_, "/dev1/demods/0/sample");
  EXPECT_TRUE(node.flag());
  EXPECT_DOUBLE_EQ(node.timeBase(), 1e-6);
  ASSERT_EQ(node.chunkCount(), 1u);
  const auto& chunk = *node.chunks().back();
  EXPECT_TRUE(chunk.header->exportsHeader());
  EXPECT_EQ(chunk.header->createdtimestamp, 501u);
  // The name is asked of a copy, so the check does not advance names_ itself. The stamp is the
  // point's nexttimestamp, 500 + 1.
  EXPECT_EQ(chunk.header->name, ChunkNameGenerator(names_).next(501));
  EXPECT_DOUBLE_EQ(chunk.header->bandwidth, 5.0);
  ASSERT_EQ(chunk.samples.size(), 1u);
  const CoreSweeperWave& wave = chunk.samples.back();
  EXPECT_EQ(wave.sampleCount(), 3u);
  EXPECT_EQ(wave.timestamp(), 1001u);
  EXPECT_DOUBLE_EQ(wave.getDoubleSignal("grid")[1], 10.0);
  EXPECT_DOUBLE_EQ(wave.getDoubleSignal("x")[1], 2.0);
  // The wave has its full length of 3 from the first point on; grid points not written yet read as
  // NaN.
  EXPECT_TRUE(std::isnan(wave.getDoubleSignal("x")[0]));
  EXPECT_TRUE(tree_.allChunksStarted());

  // Automatic bandwidth control leaves the chunk without one bandwidth.
  SweepPointInfo automatic = pointInfo(2);
  // With control 1 the header took the point's bandwidth of 5.0; with 2 it must turn to NaN even
  // though pointInfo still supplies 5.0.
  automatic.bandwidthControl = 2;
  tree_.addPoint("/dev1/demods/0/sample", *demodPoint({4.0}), automatic);
  EXPECT_TRUE(std::isnan(chunk.header->bandwidth));
  EXPECT_EQ(chunk.header->createdtimestamp, 501u);  // the chunk was started before
  // A later point moves the change stamp to its own nexttimestamp, 500 + 2 = 502, and leaves the
  // creation stamp alone.
  EXPECT_EQ(chunk.header->changedtimestamp, 502u);
  EXPECT_DOUBLE_EQ(chunk.samples.back().getDoubleSignal("x")[2], 4.0);
}

TEST_F(SweepResultTreeTest, NewNodesTakeTheChunkCountOfTheFirst) {
  // One chunk from the point plus two grown ones makes three. The last of them has no header yet,
  // so the tree is not started although no node is empty.
  tree_.addPoint("/a", *demodPoint({1.0}), pointInfo(0));
  tree_.growChunks();
  tree_.growChunks();
  EXPECT_FALSE(tree_.allChunksStarted());
  EXPECT_FALSE(tree_.anyNodeEmpty());
  tree_.sweeperNode("/b", 1e-6);
  EXPECT_EQ(nodeOf(tree_, "/b").chunkCount(), 3u);

  tree_.trimChunks(5);  // fewer chunks than asked: nothing changes
  EXPECT_EQ(nodeOf(tree_, "/a").chunkCount(), 3u);
  tree_.trimChunks(1);
  EXPECT_EQ(nodeOf(tree_, "/a").chunkCount(), 1u);
  tree_.trimChunks(0);
  EXPECT_TRUE(tree_.anyNodeEmpty());
  // "Not started" and "no chunk at all" are different answers: the first returns false, the second
  // throws, so callers have to rule out empty nodes first.
  EXPECT_THROW(tree_.allChunksStarted(), QZAPIException);
  // An empty node grows one chunk when it is asked for again.
  tree_.sweeperNode("/a", 1e-6);
  EXPECT_EQ(nodeOf(tree_, "/a").chunkCount(), 1u);
}

TEST_F(SweepResultTreeTest, APathHoldingAnotherTypeGetsNoPoint) {
  // The foreign node gets a chunk of its own, so that the last check can show that nothing was
  // written into it.
  auto foreign = std::make_shared<qzData<CoreDouble>>(true);
  foreign->setChunkCount(1);
  // The tree's own methods make only sweeper nodes, so the foreign one is planted through the
  // const accessor. The cast is legal because tree_ itself is not const.
  const_cast<CoreNodeTree&>(tree_.nodes()).emplace("/foreign", foreign);
  EXPECT_EQ(tree_.sweeperNode("/foreign", 1e-6), nullptr);
  EXPECT_NO_THROW(tree_.addPoint("/foreign", *demodPoint({1.0}), pointInfo(0)));
  EXPECT_TRUE(foreign->lastDataChunk().samples.empty());
}

TEST_F(SweepResultTreeTest, FinishAndTransferHandOverTheSweeps) {
  tree_.addPoint("/a", *demodPoint({1.0}), pointInfo(0));
  tree_.addPoint("/b", *demodPoint({2.0}), pointInfo(0));
  tree_.setNodeTimestamp("/a", 777);
  tree_.setNodeTimestamp("/absent", 1);
  EXPECT_EQ(nodeOf(tree_, "/a").lastChunkTimestamp(), 777u);
  tree_.finishChunks();
  EXPECT_TRUE(nodeOf(tree_, "/a").getLastChunkHeader()->isFinished());

  // The stale entry shows that the target is emptied rather than merged into; its null pointer
  // must not be dereferenced on the way.
  CoreNodeTree reader{{"/old", nullptr}};
  tree_.transferTo(reader, true);
  ASSERT_EQ(reader.size(), 2u);
  EXPECT_EQ(reader.count("/old"), 0u);
  // The kept copy equals the last chunk handed out, but is a copy.
  auto& kept = nodeOf(tree_, "/a");
  ASSERT_EQ(kept.chunkCount(), 1u);
  const auto& given = dynamic_cast<qzData<CoreSweeperWave>&>(*reader.at("/a"));
  // Comparing the chunk addresses proves the copy is deep enough: later points written to the kept
  // chunk cannot change what the reader holds.
  EXPECT_NE(kept.chunks().back().get(), given.chunks().back().get());
  EXPECT_DOUBLE_EQ(kept.lastDataChunk().samples.back().getDoubleSignal("x")[0], 1.0);

  CoreNodeTree second;
  tree_.transferTo(second, false);
  EXPECT_EQ(second.size(), 2u);
  // Without a copy the nodes themselves leave the tree, not just their chunks.
  EXPECT_TRUE(tree_.empty());
}

struct GridCase {
  double start;
  double stop;
  uint64_t count;
  std::vector<double> grid;
};

// The step is (stop - start) / (count - 1), so 5 to 1 in 3 points steps by -2 and gives 5, 3, 1;
// equal ends give step 0. The comparison has a tolerance because repeated addition gathers
// rounding errors.
TEST(MakeLinearGrid, StepsFromStartToStop) {
  const GridCase cases[] = {
      {0, 10, 11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {5, 1, 3, {5, 3, 1}},
      {10, 0, 3, {10, 5, 0}},
      {2, 2, 3, {2, 2, 2}},
  };
  for (const GridCase& c : cases) {
    const std::vector<double> grid = makeLinearGrid(c.start, c.stop, c.count);
    ASSERT_EQ(grid.size(), c.grid.size());
    for (size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], c.grid[i], 1e-12) << c.start << " " << i;
  }
  // Counts 0 and 1 have no usable step: count - 1 would wrap around for 0 and divide by zero for
  // 1.
  for (const uint64_t count : {0u, 1u}) {
    try {
      makeLinearGrid(0, 1, count);
      ADD_FAILURE() << count;
    } catch (const QZAPIException& e) {
      EXPECT_STREQ(e.what(), "At least two samples must be recorded in a sweep.");
    }
  }
}

// The Dorvan sink writes reported points at the reported grid index, refuses
// an index beyond the grid and completes the sweep at the grid size.
class DorvanSinkTest : public ::testing::Test {
 protected:
  DorvanSinkTest() {
    // Three grid points, so the valid indices are 0 to 2 and 3 is the grid size.
    settings_.grid = {10, 5, 0};
    clock_.fake->doubles["/dev3/system/properties/timebase"] = 1e-6;
  }

  // The session, settings and progress outlive each test's sink, which is a local object holding
  // on to them.
  testsupport::ManualClockSession clock_;
  DorvanSweepSettings settings_;
  DorvanSweepProgress progress_;
  ChunkNameGenerator names_;
  int completions_ = 0;
};

TEST_F(DorvanSinkTest, PointsLandAtTheReportedIndexAndNeverBeyondTheGrid) {
  detail::DorvanSweeperStatisticsSink sink(settings_, progress_, *clock_.session, names_, [this] { ++completions_; });
  progress_.timestamp.value = 4242;
  // Index 3 is the first one beyond the grid. A refused point must not even create the node, hence
  // the check for an empty tree.
  for (const uint64_t index : {3u, 4u, 1000u}) {
    progress_.gridIndex.value = index;
    sink.onStatistics("/dev3/demods/0/sample", *demodPoint({1.0}));
  }
  EXPECT_TRUE(sink.results().empty());
  progress_.gridIndex.value = 1;
  sink.onStatistics("/dev3/demods/0/sample", *demodPoint({2.0}));
  const auto& node = nodeOf(sink.results(), "/dev3/demods/0/sample");
  EXPECT_DOUBLE_EQ(node.timeBase(), 1e-6);
  const auto& chunk = *node.chunks().back();
  EXPECT_TRUE(std::isnan(chunk.header->bandwidth));
  // The one progress timestamp serves as both chunk and wave stamp here, unlike in pointInfo,
  // where they differ.
  EXPECT_EQ(chunk.header->createdtimestamp, 4242u);
  const CoreSweeperWave& wave = chunk.samples.back();
  EXPECT_EQ(wave.sampleCount(), 3u);
  EXPECT_EQ(wave.timestamp(), 4242u);
  EXPECT_DOUBLE_EQ(wave.getDoubleSignal("grid")[1], 5.0);
  EXPECT_DOUBLE_EQ(wave.getDoubleSignal("x")[1], 2.0);
  EXPECT_TRUE(std::isnan(wave.getDoubleSignal("tc")[1]));
}

TEST_F(DorvanSinkTest, TheGridSizeCompletesTheSweepOnce) {
  {
    detail::DorvanSweeperStatisticsSink sink(settings_, progress_, *clock_.session, names_, [this] { ++completions_; });
    // Written straight into the sink's tree, so that the completion has a chunk to mark as
    // finished.
    sink.results().addPoint("/a", *demodPoint({1.0}), pointInfo(0));
    // Index 2 is the last grid point and does not end the sweep; only the value 3, equal to the
    // grid size, does.
    progress_.gridIndex.signal(2);
    EXPECT_EQ(completions_, 0);
    EXPECT_FALSE(nodeOf(sink.results(), "/a").getLastChunkHeader()->isFinished());
    progress_.gridIndex.signal(3);
    EXPECT_EQ(completions_, 1);
    EXPECT_TRUE(nodeOf(sink.results(), "/a").getLastChunkHeader()->isFinished());
  }
  // The sink's slot went with it.
  EXPECT_EQ(progress_.gridIndex.signal.num_slots(), 0u);
  // Firing again after the sink is gone must reach no slot, so the count stays at 1.
  progress_.gridIndex.signal(3);
  EXPECT_EQ(completions_, 1);
}

}  // namespace
}  // namespace vorlix
