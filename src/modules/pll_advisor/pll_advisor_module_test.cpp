// The module's turns run on the test thread with recorded pauses: the state
// machine, the change test, the publication and the request of a search.
#include "modules/pll_advisor/pll_advisor_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/exception_carrier.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/module_param.h"
#include "modules/framework/testsupport/step_window.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kBaseRate = 14062500.0;
// Pauses of the turns: finished, idle, search or response with publication.
const std::vector<int64_t> kFinishedTurn{10, 5};
const std::vector<int64_t> kIdleTurn{100, 5};
const std::vector<int64_t> kBusyTurn{5};

// The advisor with the execute command's effect at hand, since no loop thread
// runs here to take it over.
class DrivenPllAdvisor : public PllAdvisor {
 public:
  using PllAdvisor::PllAdvisor;
  void markExecuted() { finishedFlag = false; }
  void markFinished() { finishedFlag = true; }
};

class PllAdvisorTest : public ::testing::Test {
 protected:
  PllAdvisorTest() {
    module_->setSleep([this](int64_t ms) { sleeps_.push_back(ms); });
  }

  // Runs one turn and returns its pauses.
  std::vector<int64_t> turn() {
    sleeps_.clear();
    module_->run();
    return sleeps_;
  }
  // The first execute: its idle turn detects the default p = 1 and the next
  // one publishes its response.
  void executeAndSettle() {
    module_->markExecuted();
    ASSERT_EQ(turn(), kIdleTurn);
    ASSERT_EQ(turn(), kBusyTurn);
    ASSERT_EQ(module_->state(), PllAdvisor::State::idle);
  }
  double get(const std::string& path) { return module_->getDouble(path); }
  int64_t getInt(const std::string& path) { return module_->getInt(path); }
  CoreAdvisorWave bode() {
    const CoreNodeTree tree = module_->get("bode");
    return dynamic_cast<const qzData<CoreAdvisorWave>&>(*tree.at("/bode")).lastDataChunk().samples.back();
  }

  testing::LogMessages log_{logging::Severity::warning};
  testsupport::TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  ClientSession session_{"127.0.0.1", 1, QZ_API_LEVEL_6};
  std::shared_ptr<DrivenPllAdvisor> module_ = std::make_shared<DrivenPllAdvisor>(carrier_, session_, "", "");
  std::vector<int64_t> sleeps_;
};

// The 17 parameters with their defaults; the read-only ones refuse a write.
TEST_F(PllAdvisorTest, ParametersAndDefaults) {
  const std::vector<std::pair<std::string, double>> defaults{
      {"/p", 1.0},           {"/i", 0.0},      {"/d", 0.0},      {"/targetbw", 10000.0},
      {"/demodbw", 20000.0}, {"/center", 1e7}, {"/order", 1.0},  {"/rate", 0.0},
      {"/pllbw", 0.0},       {"/pm", 0.0},     {"/pmfreq", 0.0}, {"/calculate", 0},
      {"/targetfail", 0},    {"/mode", 0.0},   {"/q", 1000.0},   {"/stable", 0.0}};
  ASSERT_EQ(module_->params().size(), 17u);
  for (const auto& [path, value] : defaults) EXPECT_EQ(get(path), value) << path;
  EXPECT_THAT(bode().getSignal("grid"), IsEmpty());
  for (const auto& [path, param] : module_->params()) {
    const bool readOnly = path == "/pllbw" || path == "/pm" || path == "/pmfreq" || path == "/targetfail" ||
                          path == "/bode" || path == "/stable";
    EXPECT_EQ(param->isReadOnly(), readOnly) << path;
  }
  EXPECT_EQ(module_->progress(), 0.0);
}

// Until the first execute nothing is calculated; the first idle turn after it
// finds p = 1 against the initial gain and publishes its response at the rate
// snapped from 0, without any command.
TEST_F(PllAdvisorTest, FirstExecutePublishesTheDefaultResponse) {
  EXPECT_EQ(turn(), kFinishedTurn);
  EXPECT_EQ(turn(), kFinishedTurn);
  EXPECT_EQ(get("pllbw"), 0.0);
  module_->markExecuted();
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(module_->state(), PllAdvisor::State::responseRequested);
  EXPECT_EQ(get("rate"), kBaseRate);  // written in the detecting turn
  EXPECT_EQ(get("pllbw"), 0.0);
  EXPECT_EQ(turn(), kBusyTurn);

  const PllResponse expected = computePllResponse(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  EXPECT_EQ(get("pllbw"), expected.pllBandwidth);
  EXPECT_EQ(get("pm"), expected.phaseMargin);
  EXPECT_EQ(get("pmfreq"), expected.phaseMarginFrequency);
  EXPECT_EQ(getInt("stable"), get("pm") >= 60 ? 1 : 0);
  EXPECT_EQ(getInt("targetfail"), get("targetbw") > get("pllbw") ? 1 : 0);
  EXPECT_EQ(get("p"), 1.0);
  EXPECT_EQ(getInt("calculate"), 0);
  const CoreAdvisorWave wave = bode();
  EXPECT_EQ(wave.sampleformat, 0);  // a frequency response
  EXPECT_EQ(wave.flags, 0);
  EXPECT_EQ(wave.getSignal("grid"), expected.grid);
  EXPECT_EQ(wave.getSignal("x"), expected.real);
  EXPECT_EQ(wave.getSignal("y"), expected.imag);
  // Settled: idle turns from now on.
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kIdleTurn);
}

// A new rate snaps to 14062500/2^n in the turn that detects it; the response
// follows in the next turn.
TEST_F(PllAdvisorTest, RateSnapsToThePllRates) {
  executeAndSettle();
  const std::vector<std::pair<double, double>> cases{{1e6, kBaseRate / 16},
                                                     {1.0, kBaseRate / 128},
                                                     {2e7, kBaseRate},
                                                     {-5.0, kBaseRate},
                                                     {kBaseRate / 4, kBaseRate / 4}};
  for (const auto& [written, snapped] : cases) {
    SCOPED_TRACE(written);
    module_->setDouble("rate", written);
    EXPECT_EQ(turn(), kIdleTurn);
    EXPECT_EQ(get("rate"), snapped);
    EXPECT_EQ(turn(), kBusyTurn);
    EXPECT_EQ(get("rate"), snapped);
    EXPECT_EQ(get("pllbw"),
              computePllResponse(-180.0, 0.0, 0.0, 1, 20000.0, static_cast<uint64_t>(std::log2(kBaseRate / snapped)))
                  .pllBandwidth);
  }
}

// A demodulator bandwidth above 1 MHz is capped with a warning when it comes
// with a change of p; alone, like a change of order alone, it starts nothing.
TEST_F(PllAdvisorTest, ChangeTestAndTheBandwidthCap) {
  executeAndSettle();
  const double pllbw = get("pllbw");
  module_->setDouble("demodbw", 2e6);
  module_->setInt("order", 3);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(get("pllbw"), pllbw);
  EXPECT_THAT(log_.messages("warning"), IsEmpty());

  module_->setDouble("p", 2.0);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_THAT(log_.messages("warning"),
              ElementsAre("Demodulator bandwidth larger than 1MHz is not supported for PLL."));
  EXPECT_EQ(get("demodbw"), 2e6);  // until the publication
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(get("demodbw"), 1e6);
  EXPECT_EQ(get("pllbw"), computePllResponse(-360.0, 0.0, 0.0, 3, 1e6, 0).pllBandwidth);
  EXPECT_EQ(get("p"), 2.0);
  // The published capped value is no change of its own.
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kIdleTurn);

  // Gains within 1e-15 of the current ones are no change; beyond, they are.
  module_->setDouble("i", 1e-30);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kIdleTurn);
  module_->setDouble("d", 1e-20);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kBusyTurn);
}

// calculate 1 is taken in an idle turn, searched in the next and published in
// the one after; any other value but 0 starts nothing, not even the change test.
TEST_F(PllAdvisorTest, CalculateRequestsASearch) {
  executeAndSettle();
  module_->setInt("calculate", 2);
  module_->setDouble("p", 5.0);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(get("p"), 5.0);
  EXPECT_EQ(get("pllbw"), computePllResponse(-180.0, 0.0, 0.0, 1, 20000.0, 0).pllBandwidth);

  module_->setInt("calculate", 1);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(module_->state(), PllAdvisor::State::searchRequested);
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(module_->state(), PllAdvisor::State::responseRequested);
  EXPECT_EQ(getInt("calculate"), 1);
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(getInt("calculate"), 0);

  PllSearchValues expected;
  expected.kp = -180.0;  // p = 5 never passed the change test
  searchPllCoefficients(expected);
  EXPECT_NEAR(get("demodbw"), 1.02 * (2.847526e-05 * 1e8 + 1.389166e4 + 288.0282), 1e-9);
  EXPECT_EQ(get("rate"), kBaseRate / 4);
  EXPECT_EQ(get("p"), expected.kp / -180.0);
  EXPECT_EQ(get("i"), expected.ki / -1.28e-05);
  EXPECT_EQ(get("d"), 0.0);
  EXPECT_EQ(getInt("order"), 1);
  const PllResponse response = computePllResponse(expected.kp, expected.ki, 0.0, 1, expected.demodBandwidth, 2);
  EXPECT_EQ(get("pllbw"), response.pllBandwidth);
  EXPECT_EQ(getInt("targetfail"), 10000.0 > response.pllBandwidth ? 1 : 0);
  EXPECT_EQ(getInt("stable"), response.stable ? 1 : 0);
}

// A request made while a response is pending is dropped by the publication
// that ends it: no search runs.
TEST_F(PllAdvisorTest, RequestDuringPendingWorkIsDropped) {
  executeAndSettle();
  module_->setDouble("p", 2.0);
  EXPECT_EQ(turn(), kIdleTurn);
  module_->setInt("calculate", 1);
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(getInt("calculate"), 0);
  EXPECT_EQ(turn(), kIdleTurn);
  EXPECT_EQ(get("demodbw"), 20000.0);
  EXPECT_EQ(get("p"), 2.0);
}

// An order the loop model refuses, reaching the response through the change
// test, is logged and skipped: nothing is published and the module goes on.
// A search corrects an illegal order to 1 instead.
TEST_F(PllAdvisorTest, IllegalOrders) {
  executeAndSettle();
  const double pllbw = get("pllbw");
  for (const int64_t order : {9, -1}) {
    SCOPED_TRACE(order);
    const double p = get("p") + 1.0;
    module_->setInt("order", order);
    module_->setDouble("p", p);
    EXPECT_EQ(turn(), kIdleTurn);
    EXPECT_NO_THROW(turn());
    EXPECT_EQ(module_->state(), PllAdvisor::State::idle);
    EXPECT_THAT(log_.take(),
                ElementsAre("[warning] PLL advisor: no response calculated: Illegal order for demodulator."));
    EXPECT_EQ(get("pllbw"), pllbw);
    EXPECT_EQ(getInt("order"), order);
    EXPECT_EQ(turn(), kIdleTurn);  // no retry of its own
  }

  module_->setInt("calculate", 1);
  for (int n = 0; n < 3; ++n) turn();
  EXPECT_THAT(log_.take(), ElementsAre("[warning] Illegal demodulator order -1."));
  EXPECT_EQ(getInt("order"), 1);
  EXPECT_EQ(getInt("calculate"), 0);
  EXPECT_NE(get("pllbw"), pllbw);
}

// Finished turns only pause; the pending work resumes after the next execute.
TEST_F(PllAdvisorTest, FinishKeepsPendingWork) {
  executeAndSettle();
  module_->setDouble("p", 3.0);
  EXPECT_EQ(turn(), kIdleTurn);
  module_->markFinished();
  EXPECT_EQ(turn(), kFinishedTurn);
  EXPECT_EQ(module_->state(), PllAdvisor::State::responseRequested);
  module_->markExecuted();
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(get("pllbw"), computePllResponse(-540.0, 0.0, 0.0, 1, 20000.0, 0).pllBandwidth);
}

// A request whose calculate is set back to 0, or whose module is stopped,
// between the turn that chose its search (or its response) and the beginning of
// that step, ends there: nothing of it is published, calculate reads 0, and a
// new request afterwards runs. A request left alone runs. The withdrawal lands
// at the start of the next turn, or as the step is decided, after that turn took
// its writes. The module runs its own loop, its pauses a millisecond each.
using testsupport::StepMoment;
using testsupport::Withdrawal;

struct WithdrawnStep {
  const char* name;
  int passing;  // steps chosen before the one withdrawn: 0 the search, 1 the response
  Withdrawal withdrawal;
};

void PrintTo(const WithdrawnStep& c, std::ostream* stream) { *stream << c.name; }

class PllAdvisorWithdrawnTest : public ::testing::TestWithParam<std::tuple<WithdrawnStep, StepMoment>> {
 protected:
  PllAdvisorWithdrawnTest() {
    module_->setSleep([this](int64_t) {
      ++pauses_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    window_ = std::make_unique<testsupport::StepWindow>(*module_, std::get<0>(GetParam()).passing,
                                                        std::get<1>(GetParam()));
    module_->start();
    module_->execute();
  }
  ~PllAdvisorWithdrawnTest() override {
    window_->close();
    module_->stopAndJoin();
  }

  // Whether the step has begun: the search says so (and its rate is published
  // with the response); the response publishes the searched rate.
  bool began() {
    return module_->getDouble("rate") == kBaseRate / 4 ||
           (std::get<0>(GetParam()).passing == 0 && !log_.startingWith("[debug] Kp search").empty());
  }

  testing::LogMessages log_{logging::Severity::debug};
  testsupport::TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  ClientSession session_{"127.0.0.1", 1, QZ_API_LEVEL_6};
  std::shared_ptr<PllAdvisor> module_ = SharedMaker<PllAdvisor>::make(carrier_, session_, "", "");
  std::unique_ptr<testsupport::StepWindow> window_;
  std::atomic<int> pauses_{0};
};

TEST_P(PllAdvisorWithdrawnTest, EndsTheRequestUnpublished) {
  const WithdrawnStep& c = std::get<0>(GetParam());
  // The response of the default gains comes first.
  ASSERT_TRUE(testsupport::waitFor([&] { return module_->getDouble("pllbw") != 0.0; }));
  ASSERT_EQ(module_->getDouble("rate"), kBaseRate);
  module_->setInt("calculate", 1);
  ASSERT_TRUE(window_->waitOpen());
  const int pauses = pauses_.load();
  window_->withdraw(c.withdrawal, [&] { module_->setInt("calculate", 0); });
  if (c.withdrawal != Withdrawal::none) {
    // Until the turn that would have begun the step has ended (the loop with it,
    // after a stop), or the step shows.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return pauses_.load() >= pauses + 2 || !module_->isRunning() || began(); }));
    EXPECT_FALSE(began());
    EXPECT_EQ(module_->getInt("calculate"), 0);
    if (c.withdrawal == Withdrawal::stop) {
      module_->restartIfStopped();
      module_->execute();
    }
    module_->setInt("calculate", 1);
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return began() && module_->getInt("calculate") == 0; }));
  EXPECT_EQ(module_->getDouble("rate"), kBaseRate / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PllAdvisorWithdrawnTest,
    ::testing::Combine(::testing::Values(WithdrawnStep{"search", 0, Withdrawal::none},
                                         WithdrawnStep{"searchSetTo0", 0, Withdrawal::zero},
                                         WithdrawnStep{"searchStopped", 0, Withdrawal::stop},
                                         WithdrawnStep{"response", 1, Withdrawal::none},
                                         WithdrawnStep{"responseSetTo0", 1, Withdrawal::zero},
                                         WithdrawnStep{"responseStopped", 1, Withdrawal::stop}),
                       ::testing::Values(StepMoment::turnAfterChoice, StepMoment::decision)),
    testsupport::CaseAtMomentName());

}  // namespace
}  // namespace vorlix
