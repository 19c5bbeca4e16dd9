// The Dorvan sweeper made by its maker, driven by a point producer of the test's
// own on a scripted session.
#include "modules/sweeper/dorvan_sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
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
  // Everything the module thread reaches, the producers' state among it: the
  // thread runs a producer every turn until it is joined, so nothing it reads
  // may end with a test body.
  struct Rig {
    Rig() {
      clock.fake->doubles["/dev3/system/properties/timebase"] = 1e-6;
      module = std::dynamic_pointer_cast<DorvanSweeper>(makeDorvanSweeper("sweep", carrier, *clock.session, "", ""));
    }
    testsupport::TemporaryHome home;
    threading::ExceptionCarrier carrier{16};
    testsupport::ManualClockSession clock;
    // A producer that holds the module thread spins while `hold` is set.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> go{false};
    uint64_t reported = 0;  // module thread only
    std::shared_ptr<DorvanSweeper> module;
  };

  ~DorvanSweeperTest() override {
    rig_->hold = false;
    try {
      module_->stopAndJoin();
    } catch (const threading::JoinTimeoutException& error) {
      // The thread still runs and reads the rig: it is left to it rather than
      // freed under it, and the test fails instead of the whole run.
      ADD_FAILURE() << error.what();
      [[maybe_unused]] Rig* abandoned = rig_.release();
    }
  }

  std::unique_ptr<Rig> rig_ = std::make_unique<Rig>();
  std::shared_ptr<DorvanSweeper> module_ = rig_->module;
};

// A producer reports the three points of the grid 10, 5, 0 and then index 3:
// the sweep is finished and a read takes its one finished chunk.
TEST_F(DorvanSweeperTest, AProducedSweepFinishesAndIsReadOut) {
  module_->setPointProducer([rig = rig_.get()](DorvanSweepProgress& progress, const DorvanSweepSettings& settings,
                                                StatisticsSink& sink) {
    uint64_t& reported = rig->reported;
    if (!rig->go || reported == settings.grid.size()) return;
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
  rig_->go = true;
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
  rig_->hold = true;
  module_->setPointProducer([rig = rig_.get()](DorvanSweepProgress&, const DorvanSweepSettings&, StatisticsSink&) {
    while (rig->hold) rig->holding = true;
  });
  module_->setReadTimeout(std::chrono::milliseconds(50));
  module_->start();
  ASSERT_TRUE(testsupport::waitFor([&] { return rig_->holding.load(); }));
  CoreNodeTree tree{{"/mine", nullptr}};
  EXPECT_EQ(testsupport::failureText([&] { module_->read(tree); }), "Timeout while reading the sweep results.");
  rig_->hold = false;
  EXPECT_EQ(tree.count("/mine"), 1u);
}

}  // namespace
}  // namespace vorlix::detail
