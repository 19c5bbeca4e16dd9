#include "control/state_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix::control {
namespace {

using Reals = std::vector<double>;

void expectMatrix(const Matrix& m, size_t rows, size_t columns, const Reals& rowMajor) {
  ASSERT_EQ(m.size1(), rows);
  ASSERT_EQ(m.size2(), columns);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < columns; ++j) EXPECT_EQ(m(i, j), rowMajor[i * columns + j]) << i << "," << j;
  }
}

TEST(StateSpace, ControllableCanonicalForm) {
  // (s + 3)/(s² + 2s + 5).
  const StateSpace model(TransferFn({0, 1, 3}, {1, 2, 5}, SystemProperties(0.5, 0.25)));
  expectMatrix(model.A(), 2, 2, {-2, -5, 1, 0});
  expectMatrix(model.B(), 2, 1, {1, 0});
  expectMatrix(model.C(), 1, 2, {1, 3});
  expectMatrix(model.D(), 1, 1, {0});
  EXPECT_EQ(model.samplingTime(), 0.5);
  EXPECT_EQ(model.delay(), 0.25);

  // A leading denominator coefficient other than 1 and a feedthrough: (2s² + 1)/(2s² + 4s + 2)
  // = 1 + (-2s + -0.5)/(s² + 2s + 1).
  const StateSpace proper(TransferFn({2, 0, 1}, {2, 4, 2}, {}));
  expectMatrix(proper.A(), 2, 2, {-2, -1, 1, 0});
  expectMatrix(proper.C(), 1, 2, {-2, -0.5});
  expectMatrix(proper.D(), 1, 1, {1});

  const StateSpace gain(TransferFn({6}, {2}, {}));
  expectMatrix(gain.A(), 0, 0, {});
  expectMatrix(gain.B(), 0, 1, {});
  expectMatrix(gain.C(), 1, 0, {});
  expectMatrix(gain.D(), 1, 1, {3});

  VORLIX_EXPECT_THROW_TEXT(StateSpace{TransferFn()}, QZException, "Transfer function has no coefficients.");
}

TEST(StateSpace, StepResponseOfALag) {
  const StateSpace model(TransferFn({0, 1}, {1, 1}, {}));
  const auto response = integrateStateSpace(model, 0, 5, 501, 0, nullptr);
  ASSERT_EQ(response.size(), 501u);
  EXPECT_EQ(response.front(), std::make_pair(0.0, 0.0));
  EXPECT_EQ(response.back().first, 5.0);
  EXPECT_NEAR(response.back().second, 0.99326, 1e-5);
  for (size_t k = 0; k < response.size(); ++k) {
    // Times come from the index, so they do not drift.
    EXPECT_EQ(response[k].first, static_cast<double>(k) * (5.0 / 500)) << k;
    EXPECT_NEAR(response[k].second, 1 - std::exp(-response[k].first), 1e-6) << k;
  }

  // Two points: one step of the whole interval; a later start shifts the step.
  const auto coarse = integrateStateSpace(model, 2, 2.5, 2, 0, nullptr);
  ASSERT_EQ(coarse.size(), 2u);
  EXPECT_EQ(coarse[0], std::make_pair(2.0, 0.0));
  EXPECT_EQ(coarse[1].first, 2.5);
  EXPECT_NEAR(coarse[1].second, 1 - std::exp(-0.5), 1e-3);
}

TEST(StateSpace, FeedthroughAppearsAtOnce) {
  struct Case {
    const char* name;
    Reals num, den;
    double t1;
  };
  // A pure gain holds its value on any time scale; (s + 2)/(s + 1) = 1 + 1/(s + 1)
  // starts at 1 and settles at 2.
  const Case cases[] = {{"gain 3", {3}, {1}, 5}, {"gain 3, short window", {3}, {1}, 1e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = integrateStateSpace(StateSpace(TransferFn(c.num, c.den, {})), 0, c.t1, 11, 0, nullptr);
    ASSERT_EQ(response.size(), 11u);
    for (const auto& [t, y] : response) EXPECT_EQ(y, 3.0) << t;
  }
  const auto lead = integrateStateSpace(StateSpace(TransferFn({1, 2}, {1, 1}, {})), 0, 5, 501, 0, nullptr);
  for (const auto& [t, y] : lead) EXPECT_NEAR(y, 2 - std::exp(-t), 1e-6) << t;
}

TEST(StateSpace, InitialValueStartsEveryState) {
  // (s + 3)/(s² + 2s + 5) from x = (1, 1): y = 1 + 3.
  const StateSpace model(TransferFn({0, 1, 3}, {1, 2, 5}, {}));
  const auto response = integrateStateSpace(model, 0, 1, 3, 1, nullptr);
  ASSERT_EQ(response.size(), 3u);
  EXPECT_EQ(response[0], std::make_pair(0.0, 4.0));
  // Settles at the DC gain 3/5.
  const auto settled = integrateStateSpace(model, 0, 20, 2001, 1, nullptr);
  EXPECT_NEAR(settled.back().second, 0.6, 1e-6);
}

// A system of gain 0 answers D at every point without the solver, whatever its
// states would do: here a matrix of entries near the largest double, which the
// solver cannot factor; and a pure gain is its gain at once.
TEST(StateSpace, AnOutputNoStateReachesIsTheFeedthrough) {
  const StateSpace zero(TransferFn({0.0}, {1e-300, 1.0, 1.0}, {}));
  const auto response = integrateStateSpace(zero, 0, 1, 11, 0, nullptr);
  ASSERT_EQ(response.size(), 11u);
  for (size_t k = 0; k < response.size(); ++k) {
    EXPECT_EQ(response[k], std::make_pair(0.1 * static_cast<double>(k), 0.0)) << k;
  }
  const auto gain = integrateStateSpace(StateSpace(TransferFn({2.5}, {1.0}, {})), 0, 2, 3, 1, nullptr);
  EXPECT_EQ(gain, (std::vector<ResponsePoint>{{0.0, 2.5}, {1.0, 2.5}, {2.0, 2.5}}));
  std::atomic<bool> stop{true};
  EXPECT_THROW(integrateStateSpace(zero, 0, 1, 11, 0, &stop), QZInterruptException);
}

TEST(StateSpace, DelayAndSamplingTimeDoNotCount) {
  const auto plain = integrateStateSpace(StateSpace(TransferFn({0, 1}, {1, 1}, {})), 0, 3, 31, 0, nullptr);
  const auto marked =
      integrateStateSpace(StateSpace(TransferFn({0, 1}, {1, 1}, SystemProperties(0.1, 2))), 0, 3, 31, 0, nullptr);
  EXPECT_EQ(plain, marked);
}

TEST(StateSpace, RefusedArguments) {
  const StateSpace model(TransferFn({0, 1}, {1, 1}, {}));
  testing::LogMessages log;
  for (uint64_t points : {0, 1}) {
    EXPECT_TRUE(integrateStateSpace(model, 0, 1, points, 0, nullptr).empty());
    EXPECT_EQ(log.take(), std::vector<std::string>{"[warning] At least two time points needed to integrate state space.."});
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Window {
    double t0, t1;
  };
  for (const Window& w : {Window{1, 1}, Window{0, inf}, Window{-inf, 0}, Window{nan, 1}, Window{0, nan}}) {
    VORLIX_EXPECT_THROW_TEXT(integrateStateSpace(model, w.t0, w.t1, 10, 0, nullptr), QZException,
                             "The state-space integration needs finite start and end times that differ.");
  }
}

TEST(StateSpace, InterruptFlagStopsTheIntegration) {
  const StateSpace model(TransferFn({0, 1}, {1, 1}, {}));
  std::atomic<bool> stop{true};
  EXPECT_THROW(integrateStateSpace(model, 0, 5, 501, 0, &stop), QZInterruptException);
  try {
    integrateStateSpace(model, 0, 5, 501, 0, &stop);
  } catch (const QZInterruptException& e) {
    EXPECT_STREQ(e.what(), "QZInterruptException");
    EXPECT_NE(throwFile(e).find("state_space.cpp"), std::string::npos);
  }

  // Set by another thread while the integration runs: it ends however far it got.
  stop = false;
  std::thread setter([&stop] { stop = true; });
  bool interrupted = false;
  try {
    while (!interrupted) integrateStateSpace(model, 0, 5, 501, 0, &stop);
  } catch (const QZInterruptException&) {
    interrupted = true;
  }
  setter.join();
  EXPECT_TRUE(interrupted);

  stop = false;
  EXPECT_EQ(integrateStateSpace(model, 0, 5, 501, 0, &stop).size(), 501u);
}

}  // namespace
}  // namespace vorlix::control
