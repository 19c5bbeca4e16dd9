// The Dorvan sweeper made by its maker, driven by a point producer of the test's
// own on a scripted session.
#include "modules/sweeper/dorvan_sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "foundation/exception_carrier.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/sweeper/event_statistics.h"
#include "modules/sweeper/sweeper_factory.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "session/testsupport/session_fixture.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix::detail {
namespace {

constexpr const char* kNode = "/dev3/demods/0/sample";

class DorvanSweeperTest : public ::testing::Test {
 protected:
  DorvanSweeperTest() {
    clock_.fake->doubles["/dev3/system/properties/timebase"] = 1e-6;
    module_ = std::dynamic_pointer_cast<DorvanSweeper>(makeDorvanSweeper("sweep", carrier_, *clock_.session, "", ""));
  }
  ~DorvanSweeperTest() override { module_->stopAndJoin(); }

  testsupport::TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  testsupport::ManualClockSession clock_;
  std::shared_ptr<DorvanSweeper> module_;
};

// A producer reports the three points of the grid 10, 5, 0 and then index 3:
// the sweep is finished and a read takes its one finished chunk.
TEST_F(DorvanSweeperTest, AProducedSweepFinishesAndIsReadOut) {
  std::atomic<bool> go{false};
  uint64_t reported = 0;
  module_->setPointProducer([&](DorvanSweepProgress& progress, const DorvanSweepSettings& settings,
                                StatisticsSink& sink) {
    if (!go || reported == settings.grid.size()) return;
    BasicEventStatistics<double> statistics(true);
    progress.gridIndex.value = reported;
    progress.timestamp.value = 1000 + reported;
    sink.onStatistics(kNode, statistics);
    ++reported;
    progress.gridIndex.signal(reported);
  });
  module_->start();
  module_->setDouble("start", 10.0);
  module_->setDouble("stop", 0.0);
  module_->setInt("samplecount", 3);
  module_->execute();
  go = true;
  ASSERT_TRUE(testsupport::waitFor([&] { return module_->finished(); }));

  CoreNodeTree tree;
  module_->read(tree);
  ASSERT_EQ(tree.count(kNode), 1u);
  const auto& node = dynamic_cast<const qzData<CoreSweeperWave>&>(*tree.at(kNode));
  ASSERT_EQ(node.chunkCount(), 1u);
  const auto& chunk = *node.chunks().back();
  EXPECT_TRUE(chunk.header->isFinished());
  EXPECT_TRUE(std::isnan(chunk.header->bandwidth));
  ASSERT_EQ(chunk.samples.size(), 1u);
  EXPECT_EQ(chunk.samples.back().getDoubleSignal("grid"), (std::vector<double>{10.0, 5.0, 0.0}));
  // Once finished, a read takes everything.
  CoreNodeTree again;
  module_->read(again);
  EXPECT_EQ(again.count(kNode), 0u);
}

TEST_F(DorvanSweeperTest, ASampleCountBelowTwoIsClampedToAGridOfStartAndStop) {
  module_->start();
  module_->setInt("samplecount", 1);
  EXPECT_EQ(module_->getInt("samplecount"), 2);
  EXPECT_TRUE(testsupport::waitFor([&] { return module_->settings().grid == std::vector<double>{1000.0, 1e6}; }));
}

TEST_F(DorvanSweeperTest, AReadWithoutItsThreadGivesOnlyTheParameters) {
  CoreNodeTree tree;
  module_->read(tree);
  EXPECT_EQ(tree.count(kNode), 0u);
  EXPECT_EQ(tree.count("/device"), 1u);
}

TEST_F(DorvanSweeperTest, AReadTheThreadDoesNotServeTimesOutAndItsTaskNeverRuns) {
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  module_->setPointProducer([&](DorvanSweepProgress&, const DorvanSweepSettings&, StatisticsSink&) {
    while (hold) holding = true;
  });
  module_->setReadTimeout(std::chrono::milliseconds(50));
  module_->start();
  ASSERT_TRUE(testsupport::waitFor([&] { return holding.load(); }));
  CoreNodeTree tree{{"/mine", nullptr}};
  EXPECT_EQ(testsupport::failureText([&] { module_->read(tree); }), "Timeout while reading the sweep results.");
  hold = false;
  EXPECT_EQ(tree.count("/mine"), 1u);
}

}  // namespace
}  // namespace vorlix::detail
