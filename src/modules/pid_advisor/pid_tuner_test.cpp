// The tune cost against the simulated error stream: the bounds of a trial, the
// measured cost, the empty measurement and the interruption.
#include "modules/pid_advisor/pid_tuner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "session/client_session.h"

namespace vorlix::detail {
namespace {

using ::testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class PidTunerTest : public ::testing::Test {
 protected:
  PidTunerTest() {
    simserver::SimServerOptions options;
    options.featureArguments["--pid-optimum"] = {"2,3000"};
    options.startValues = {{"/dev1234/pids/1/p", "1.5"}, {"/dev1234/pids/1/i", "2000"},
                           {"/dev1234/pids/1/dlimittimeconstant", "0.001"}};
    server_ = vorlix::testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
    device_.setDeviceType("VeskLI");
    params_.tunerAverageTime = 0.001;  // 220 samples
  }
  Tuner tuner(int64_t mode) {
    params_.tunerMode = mode;
    return Tuner(*session_, "dev1234", 1, device_, params_, stop_);
  }
  // The cost of the simulated stream at relative distance d from the optimum.
  static double expectedCost(double d) {
    const double mean = 0.1 * d;
    const double spread = 0.01 + 0.1 * d;
    return std::pow(spread, 4) + mean * mean;
  }

  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
  DeviceParams device_;
  AdvisorParams params_;
  std::atomic<bool> stop_{false};
};

// Each trial stays finite, of its start's sign and within 10 times of it; a start
// of 0 stays 0; the derivative limit also stays inside the device's interval.
TEST_F(PidTunerTest, TrialsStayWithinTheirBounds) {
  Tuner gains = tuner(11);
  EXPECT_THAT(gains.readStartVector(), ElementsAre(1.5, 2000.0, 0.001));
  const double highest = 32767.499997457 / 14062500.0;
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases{
      {{1.6, 2100.0, 0.002}, {1.6, 2100.0, 0.002}},
      {{100.0, -5.0, 1.0}, {15.0, 200.0, highest}},
      {{kNaN, kInf, -kInf}, {1.5, 2000.0, 0.001}},
      {{0.1, 1e9, 1e-9}, {0.15, 20000.0, 1e-4}},
  };
  for (const auto& [trial, kept] : cases) EXPECT_EQ(gains.bounded(trial), kept);

  session_->setDouble(NodePath("/dev1234/pids/1/p"), 0.0);
  Tuner zero = tuner(1);
  zero.readStartVector();
  EXPECT_THAT(zero.bounded({3.0}), ElementsAre(0.0));
}

// The cost is the squared variance plus the squared mean of the measured error;
// it is smallest at the optimum. A measurement shorter than one sample takes one:
// its cost is the square of that sample.
TEST_F(PidTunerTest, CostOfTheMeasuredStream) {
  Tuner gains = tuner(3);
  gains.readStartVector();
  const double atStart = gains({1.5, 2000.0});
  EXPECT_NEAR(atStart, expectedCost(std::hypot(0.25, 1.0 / 3.0)), 1e-12);
  EXPECT_EQ(session_->getDouble(NodePath("/dev1234/pids/1/p")), 1.5);
  EXPECT_EQ(session_->getDouble(NodePath("/dev1234/pids/1/stream/rate")), 220000.0);
  EXPECT_NEAR(gains({2.0, 3000.0}), expectedCost(0.0), 1e-15);

  // At the optimum every sample is 0 + 0.01 or 0 - 0.01: one of them costs 0.01².
  params_.tunerAverageTime = 0.0;
  Tuner shortest = tuner(3);
  EXPECT_NEAR(shortest({2.0, 3000.0}), 0.01 * 0.01, 1e-15);
}

// A raised stop flag ends a trial with QZInterruptException before it writes
// anything, however short its measurement, and ends a long measurement.
TEST_F(PidTunerTest, StopFlagInterrupts) {
  for (const double averageTime : {0.0, 100.0}) {
    params_.tunerAverageTime = averageTime;
    Tuner gains = tuner(1);
    stop_ = true;
    EXPECT_THROW(gains({1.0}), QZInterruptException) << averageTime;
    EXPECT_EQ(session_->getDouble(NodePath("/dev1234/pids/1/p")), 1.5) << averageTime;
    stop_ = false;
  }
  params_.tunerAverageTime = 100.0;
  Tuner gains = tuner(1);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_ = true;
  });
  EXPECT_THROW(gains({1.0}), QZInterruptException);
  stopper.join();
}

}  // namespace
}  // namespace vorlix::detail
