// The advise cost: the reference order and the target reduction, the fit window,
// the start vector, the initial guess and the interruption.
#include "modules/pid_advisor/pid_fitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/pid_advisor/minimize.h"

namespace vorlix::detail {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

DeviceParams vesk() {
  DeviceParams device;
  device.setDeviceType("VeskLI");
  return device;
}

// The target decides the order of the reference and is reduced to 100 times the
// dominant bandwidth; a target of 0 logs nothing and uses the sum of the time
// constants with order 1.
TEST(PidFitter, ReferenceOrderAndTarget) {
  struct Case {
    int64_t dutSource;
    double dutBandwidth;
    double target;
    std::vector<std::string> logged;
    double effectiveTarget;
  };
  // A first-order DUT at 50 Hz dominates; a second-order one at 50 Hz has a
  // dominant 3 dB bandwidth of 0.643594252905583·50 Hz.
  const std::vector<Case> cases{
      {1, 50.0, 10000.0,
       {"[status] Target BW: 10000, dominant: 50, order: 1",
        "[warning] Reducing target BW to 5000 Hz because it is too far above dominant BW in the system.",
        "[status] Using PID fit with dominant order 1."},
       5000.0},
      {2, 50.0, 50.0,
       {"[status] Target BW: 50, dominant: 32.1797, order: 2", "[status] Using PID fit with dominant order 1."},
       50.0},
      {2, 50.0, 1000.0,
       {"[status] Target BW: 1000, dominant: 32.1797, order: 2", "[status] Using PID fit with dominant order 2."},
       1000.0},
      {2, 50.0, 0.0, {}, 10000.0},
  };
  const std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    vorlix::testing::LogMessages log(logging::Severity::debug);
    AdvisorParams params;
    params.dutSource = c.dutSource;
    params.dutBandwidth = c.dutBandwidth;
    params.targetBandwidth = c.target;
    const Fitter fitter(vesk(), params, stop, true);
    std::vector<std::string> lines;
    for (const std::string& line : log.messages()) {
      if (!line.starts_with("[debug]")) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.logged);
    EXPECT_EQ(fitter.params().effectiveTargetBandwidth, c.effectiveTarget);
    ASSERT_EQ(fitter.referenceResponse().size(), Fitter::kPoints);
    EXPECT_EQ(fitter.windowStart(), 2.0 * fitter.loopDelay());
    // The reference is a delayed low-pass step: it starts near 0 and ends near 1.
    EXPECT_LT(fitter.referenceResponse().front().second, 0.01);
    EXPECT_NEAR(fitter.referenceResponse().back().second, 1.0, 0.01);
  }
}

// The start vector holds the gains pid/mode selects, a derivative limit of 0
// starting at 1e-4 s; the initial guess sets the gains from the loop gain at the
// target, and the fit then lowers the cost.
TEST(PidFitter, StartVectorGuessAndFit) {
  const std::atomic<bool> stop{false};
  AdvisorParams params;
  params.pidMode = 9;
  params.p = 2.0;
  params.dutSource = 1;
  params.dutBandwidth = 1000.0;
  params.targetBandwidth = 1000.0;
  Fitter fitter(vesk(), params, stop, true);
  EXPECT_THAT(fitter.startVector(), ElementsAre(2.0, 1e-4));

  params.pidMode = 3;
  Fitter guessed(vesk(), params, stop, true);
  guessed.initialGuess();
  const double p = guessed.params().p;
  EXPECT_GT(p, 0.0);
  EXPECT_DOUBLE_EQ(guessed.params().i, 2.0 * p * 1000.0);
  EXPECT_EQ(guessed.params().d, 0.0);
  const std::vector<double> start = guessed.startVector();
  const double startCost = guessed(start);
  const std::vector<double> best = minimize(guessed, start, 2.220446049250313e-8, {}, 2000, {});
  EXPECT_LE(guessed(best), startCost);
  EXPECT_TRUE(std::isfinite(guessed(best)));
}

// A raised stop flag ends an evaluation with QZInterruptException.
TEST(PidFitter, StopFlagInterrupts) {
  std::atomic<bool> stop{false};
  Fitter fitter(vesk(), AdvisorParams(), stop, true);
  stop = true;
  EXPECT_THROW(fitter({1.0, 100000.0}), QZInterruptException);
}

}  // namespace
}  // namespace vorlix::detail
