/*
 * Checks the frame calculations with worked numbers and then builds whole frames from a small
 * artificial data tree. The scheduler tests drive one object through successive turns, because its
 * first turn only sets the start and the spacing. The fixture supplies one demodulator node with
 * samples and one without; its helpers add subscriptions and produce a request, which the tests
 * pass to buildTriggerFrame before they inspect rows and spectrum jobs.
 */
#include "modules/daq/trigger_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "modules/daq/signal_selection.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// The two -7.5 tick cases differ only in the exact flag, which pins down rounding to whole columns
// (-9) against truncation of ticks (-7). The last case guards the division by a zero duration.
TEST(FrameGrid, TicksPerColumnDelayAndOffset) {
  struct Case {
    const char* name;
    double duration;
    double delay;
    uint64_t columns;
    bool exact;
    uint64_t ticksPerColumn;
    double delayColumns;
    int64_t offset;
  };
  // Time base 1/1024 s: durations in 1024ths of a second are exact.
  const Case cases[] = {
      {"whole ticks", 8.0, -0.5, 8, false, 1024, -0.5, -512},
      {"nearest tick", 2.99 / 1024 * 4, 0.0, 4, false, 3, 0.0, 0},
      {"exact rounds the delay to whole columns", 12.0 / 1024, -7.5 / 1024, 4, true, 3, -2.5, -9},
      {"otherwise it truncates the ticks", 12.0 / 1024, -7.5 / 1024, 4, false, 3, -2.5, -7},
      {"exact, positive half", 12.0 / 1024, 7.5 / 1024, 4, true, 3, 2.5, 9},
      {"no duration, no delay columns", 0.0, -1.0, 4, false, 0, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameGrid grid = frameGrid(c.duration, c.delay, c.columns, 1.0 / 1024, c.exact);
    EXPECT_EQ(c.ticksPerColumn, grid.ticksPerColumn);
    EXPECT_DOUBLE_EQ(c.delayColumns, grid.delayColumns);
    EXPECT_EQ(c.offset, grid.offset);
  }
}

TEST(ContinuousScheduler, FramesAbutFromTheFirstDataTimestamp) {
  ContinuousScheduler scheduler;
  std::deque<TriggerEvent> pending;
  // The first turn queues nothing; it takes 1000 as the start and 3 × 512 = 1536 as the spacing.
  scheduler.schedule(1000, pending, 3, 512, 0, false, 100);
  EXPECT_TRUE(scheduler.active());
  EXPECT_EQ(1536u, scheduler.spacing());
  EXPECT_TRUE(pending.empty());
  // The data stands exactly on the third frame start, which is not yet queued because the data has
  // to go beyond it. One tick more, in the turn below, releases it.
  scheduler.schedule(1000 + 1536 * 3, pending, 3, 512, 0, false, 100);
  ASSERT_EQ(2u, pending.size());
  EXPECT_EQ((TriggerEvent{1000 + 1536, 0}), pending[0]);
  EXPECT_EQ((TriggerEvent{1000 + 1536 * 2, 0}), pending[1]);
  scheduler.schedule(1000 + 1536 * 3 + 1, pending, 3, 512, 0, false, 100);
  ASSERT_EQ(3u, pending.size());
  EXPECT_EQ(1000u + 1536 * 3, pending[2].timestamp);

  // A stop starts again from the data timestamp of the next turn.
  scheduler.stop();
  scheduler.schedule(50000, pending, 3, 512, 0, false, 100);
  EXPECT_EQ(50000u, scheduler.frameStart());
}

TEST(ContinuousScheduler, OverlappedSpectraStepByOneRefreshInterval) {
  ContinuousScheduler scheduler;
  std::deque<TriggerEvent> pending;
  scheduler.schedule(0, pending, 2, 1024, 100, true, 100);
  EXPECT_EQ(200u, scheduler.spacing());
  // The scheduler is already active, so the changed refresh columns have no effect and the spacing
  // stays 2 × 100.
  scheduler.schedule(0, pending, 2, 1024, 0, true, 100);
  EXPECT_EQ(200u, scheduler.spacing());
  ContinuousScheduler atLeastOne;
  // On a fresh scheduler, 0 columns per refresh are raised to 1, which gives 2 × 1 ticks. A
  // spacing of 0 would leave it inactive.
  atLeastOne.schedule(0, pending, 2, 1024, 0, true, 100);
  EXPECT_EQ(2u, atLeastOne.spacing());
}

TEST(ContinuousScheduler, WithoutATimeBaseItSchedulesNothing) {
  ContinuousScheduler scheduler;
  std::deque<TriggerEvent> pending;
  scheduler.schedule(1000, pending, 0, 512, 0, false, 100);
  EXPECT_FALSE(scheduler.active());
  // Still with 0 ticks per column, this is another first turn rather than a later one, so even a
  // large jump in the data queues nothing.
  scheduler.schedule(1000000, pending, 0, 512, 0, false, 100);
  EXPECT_TRUE(pending.empty());
}

// With the default refresh interval of 0.2 s, two buffers and frames of
// 31.2 ms, about 11 frames wait for their data when a refresh comes: a bound of
// 2 x 0.2 / 0.0312 = 12 lost frames whenever a refresh came 25 ms late.
TEST(ContinuousScheduler, AnUnservedBacklogLosesItsOldestFrames) {
  ContinuousScheduler scheduler;
  std::deque<TriggerEvent> pending;
  scheduler.schedule(0, pending, 1, 10, 0, false, 4);
  // Frame starts 10 to 990 are produced, since 1000 is not beyond itself. The queue is trimmed to
  // 4 before each push, so 5 remain: 950, 960, 970, 980 and 990.
  scheduler.schedule(1000, pending, 1, 10, 0, false, 4);
  ASSERT_EQ(5u, pending.size());
  EXPECT_EQ(950u, pending.front().timestamp);
  EXPECT_EQ(990u, pending.back().timestamp);
  // Two buffers of 1 s hold 4 frames of 0.5 s, doubled to 8. With no duration, or with frames
  // longer than the buffers, the buffer count takes over: 2 × 2 = 4 and 2 × 3 = 6.
  EXPECT_EQ(8u, continuousBacklog(2, 1.0, 0.5));
  EXPECT_EQ(40u, continuousBacklog(2, 1.0, 0.1));
  EXPECT_EQ(4u, continuousBacklog(2, 1.0, 0.0));
  EXPECT_EQ(6u, continuousBacklog(3, 0.1, 1.0));
}

TEST(FrameBudget, ScalesWithTheGridAndTheLoadButKeepsFive) {
  struct Case {
    uint64_t rows, repetitions, history;
    double load;
    uint64_t budget;
  };
  // The product 3 × 2 × 10 × 0.5 gives 30. Zero rows and repetitions count as one, so 100 × 0.001
  // = 0.1 falls to the minimum of 5.
  const Case cases[] = {{1, 1, 100000, 1.0, 100000}, {3, 2, 10, 0.5, 30}, {1, 1, 2, 1.0, 5},
                        {0, 0, 100, 0.001, 5},        {4, 1, 100, 0.02, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.budget, frameBudget(c.rows, c.repetitions, c.history, c.load))
        << c.rows << " x " << c.repetitions << " x " << c.history << " x " << c.load;
  }
}

TEST(FrameBudget, LoadFactorFollowsTheTimeOfARefresh) {
  struct Case {
    double factor;
    int64_t ms;
    double next;
  };
  // Exactly 100 ms and 50 ms lie in the band that leaves the factor alone. The extremes hit the
  // limits: 0.002 × 50 / 100000 is raised to 0.001, and 0.95 × 1.1 = 1.045 is cut to 1.
  const Case cases[] = {{1.0, 200, 0.25}, {0.5, 101, 0.5 * 50 / 101.0}, {0.002, 100000, 0.001},
                        {0.5, 100, 0.5},  {0.5, 50, 0.5},                {0.5, 49, 0.55},
                        {0.95, 0, 1.0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.next, nextLoadFactor(c.factor, c.ms)) << c.factor << " after " << c.ms << " ms";
  }
}

// Frames: one demodulator node sampled every 10 ticks from tick 0 with x = tick.
class TriggerFrames : public ::testing::Test {
 protected:
  static constexpr char kDemod[] = "/dev1/demods/0/sample";

  TriggerFrames() {
    auto node = std::make_shared<qzData<CoreDemodSample>>(true);
    node->setTimeBase(1e-6);
    node->growBy(1);
    auto& chunk = node->lastDataChunk();
    // With x equal to the timestamp, a resampled x value shows directly which tick it was taken
    // at. The constant y makes r equal to hypot(t, 1).
    for (uint64_t t = 0; t <= 1000; t += 10) {
      CoreDemodSample s;
      s.timestamp = t;
      s.x = static_cast<double>(t);
      s.y = 1.0;
      s.frequency = 1234.5;
      chunk.samples.push_back(s);
    }
    chunk.continuousTime.mindelta = 10;
    chunk.continuousTime.lastTimestamp = 1000;
    nodes[kDemod] = node;
    // This node has no samples. It also shows that a node without a subscription stays out of a
    // frame.
    nodes["/dev1/demods/1/sample"] = node->cloneEmpty();
  }

  // The parsed detail has to be stored before refresh(), and buildTriggerFrame later uses it to
  // find the signal's selection.
  void subscribe(const std::string& path, const std::string& signal, bool internal = false) {
    SubscriptionRecord& record = subscriptions[path];
    record.addSignal(signal, internal).second.detail = parseSignal(path, signal);
    record.refresh();
  }

  // The offset of -20 ticks is the delay of -2 columns at 10 ticks each, so the eight columns run
  // from trigger - 20 to trigger + 50.
  FrameRequest request(uint64_t trigger) {
    FrameRequest r;
    r.trigger = {trigger, 7};
    r.grid.ticksPerColumn = 10;
    r.grid.offset = -20;
    r.grid.delayColumns = -2.0;
    r.columns = 8;
    r.fftWindow = 2;
    return r;
  }

  CoreNodeTree nodes;
  std::unordered_map<std::string, SubscriptionRecord> subscriptions;
};

TEST_F(TriggerFrames, EverySubscribedNodeIsResampledWithItsSpectrumJobs) {
  subscribe(kDemod, "r");
  subscribe(kDemod, "xiy.fft.abs");
  DemodInfo info;
  info.order = 3;
  info.timeConstant = 1e-3;
  std::string asked;
  auto frame = buildTriggerFrame(request(500), nodes, subscriptions, [&](const std::string& path) {
    asked = path;
    return &info;
  });
  EXPECT_EQ(500u, frame->trigger().timestamp);
  EXPECT_EQ(7u, frame->trigger().word);
  EXPECT_EQ(10u, frame->ticksPerColumn());
  EXPECT_EQ(-2.0, frame->delayColumns());
  // Only the subscribed node is in the frame.
  ASSERT_EQ(1u, frame->nodes().size());
  const auto& node = *frame->nodes().at(kDemod);
  // Value columns in the order of the signal texts: r (2), then x (0) and y (1).
  ASSERT_EQ(3u, node.valueColumns.size());
  ASSERT_EQ(8u, node.columnTimestamps.size());
  for (uint64_t j = 0; j < 8; ++j) {
    // Trigger 500 minus 20 puts column 0 at tick 480. Columns and samples share the 10-tick
    // spacing, so each column falls on a sample and the values can be compared exactly.
    const double t = 480.0 + 10.0 * static_cast<double>(j);
    EXPECT_EQ(static_cast<uint64_t>(t), node.columnTimestamps[j]);
    EXPECT_DOUBLE_EQ(std::hypot(t, 1.0), node.valueColumns[0][j]);
    EXPECT_EQ(t, node.valueColumns[1][j]);
    EXPECT_EQ(1.0, node.valueColumns[2][j]);
  }
  EXPECT_TRUE(node.onGrid());
  ASSERT_EQ(1u, node.ffts.size());
  // The job is stored under the selection name "xiy", not under the full signal text
  // "xiy.fft.abs".
  const detail::FftMetaData& job = node.ffts.at("xiy");
  // The indices are positions among the value columns, not field numbers: r takes position 0, so x
  // and y are at 1 and 2.
  EXPECT_EQ(1u, job.sourceIndex);
  EXPECT_EQ(2u, job.imagIndex);
  EXPECT_EQ(detail::kFftKindComplex, job.kind);
  EXPECT_EQ(2, job.window);
  EXPECT_EQ(3, job.filterOrder);
  EXPECT_EQ(1e-3, job.timeConstant);
  // The value comes from the samples: the resampler hands it to the job by way of
  // buildTriggerFrame's local variable.
  EXPECT_EQ(1234.5, job.frequency);
  EXPECT_EQ(1e-6, job.timeBase);
  EXPECT_EQ(10u, job.ticksPerColumn);
  EXPECT_EQ(kDemod, asked);
}

TEST_F(TriggerFrames, WithoutDemodulatorInformationTheFilterIsUnknown) {
  subscribe(kDemod, "theta.fft.abs");
  auto frame = buildTriggerFrame(request(500), nodes, subscriptions, [](const std::string&) { return nullptr; });
  const detail::FftMetaData& job = frame->nodes().at(kDemod)->ffts.at("theta");
  EXPECT_EQ(0, job.filterOrder);
  EXPECT_TRUE(std::isnan(job.timeConstant));
  EXPECT_EQ(detail::kFftKindPhase, job.kind);
  EXPECT_EQ(0u, job.sourceIndex);
}

TEST_F(TriggerFrames, APreviewLeavesTheMissingColumnsEmpty) {
  subscribe(kDemod, "x");
  subscribe("/dev1/demods/1/sample", "x");
  // Column 0 is at 960 and the samples end at 1000, so columns 0 to 4 can be filled and 5 to 7 lie
  // past the data.
  FrameRequest r = request(980);
  r.preview = true;
  // An empty lookup function is allowed; buildTriggerFrame tests it before calling it.
  auto frame = buildTriggerFrame(r, nodes, subscriptions, nullptr);
  const auto& node = *frame->nodes().at(kDemod);
  EXPECT_TRUE(node.preview());
  EXPECT_EQ(5u, node.pointCount());
  EXPECT_EQ(1000.0, node.valueColumns[0][4]);
  EXPECT_TRUE(std::isnan(node.valueColumns[0][5]));
  // The node without samples is in the frame with nothing filled.
  EXPECT_EQ(0u, frame->nodes().at("/dev1/demods/1/sample")->pointCount());
}

}  // namespace
}  // namespace vorlix
