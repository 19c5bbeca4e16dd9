/*
 * Checks the Nelder-Mead search in minimize against cost functions whose results can be worked out
 * by hand. Plain runs look for the minimum of bowl, while CountingCost and the captured log show
 * what a result alone cannot: the number of cost calls, whether the limit warning appeared, and
 * what remains after an exception. The exact expectations rest on the default simplex, in which
 * vertex k is the start with coordinate k multiplied by 1.05 and the last vertex is the start
 * itself.
 */
#include "modules/pid_advisor/minimize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

constexpr double kTolerance = 2.220446049250313e-8;
constexpr uint64_t kLimit = 100000;
const char* const kLimitWarning = "Iteration limit achieves, result may not be optimal.";

using Vector = std::vector<double>;

// A cost that counts its calls and its live copies through shared counters, since
// the minimiser works on its own copy.
struct CountingCost {
  std::function<double(const Vector&)> f;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<int> live = std::make_shared<int>(1);

  CountingCost(std::function<double(const Vector&)> function) : f(std::move(function)) {}
  // Copies share the counters, so a test can still read them once the copy inside minimize is
  // gone. Declaring this constructor suppresses the implicit move, so a move counts as a copy too.
  CountingCost(const CountingCost& other) : f(other.f), calls(other.calls), live(other.live) { ++*live; }
  ~CountingCost() { --*live; }
  double operator()(const Vector& x) {
    ++*calls;
    return f(x);
  }
};

// The minimum is 0 at (1, -2). Coordinates past the second are ignored, which lets a test pass
// three.
double bowl(const Vector& x) { return (x[0] - 1.0) * (x[0] - 1.0) + 10.0 * (x[1] + 2.0) * (x[1] + 2.0); }

TEST(Minimize, FindsTheMinimumOfAQuadraticWithRisingProgress) {
  testing::LogMessages log;
  std::vector<double> reports;
  const Vector result =
      minimize(bowl, Vector{3.0, 4.0}, kTolerance, {}, kLimit, [&](double value) { reports.push_back(value); });
  EXPECT_NEAR(1.0, result[0], 1e-6);
  EXPECT_NEAR(-2.0, result[1], 1e-6);
  EXPECT_TRUE(log.messages("warning").empty());

  ASSERT_GT(reports.size(), 2u);
  EXPECT_EQ(0.0, reports.front());
  for (size_t k = 1; k < reports.size(); ++k) {
    EXPECT_GE(reports[k], reports[k - 1]) << k;
    EXPECT_LE(reports[k], 1.0) << k;
  }
  EXPECT_GT(reports.back(), 0.9);
}

TEST(Minimize, ZeroCoordinateNeverMoves) {
  // 0 * 1.05 is still 0, so every vertex has 0 as its second coordinate and no step that combines
  // vertices can leave it.
  const Vector result = minimize([](const Vector& x) { return bowl(x); }, Vector{3.0, 0.0}, kTolerance, {}, kLimit, {});
  EXPECT_NEAR(1.0, result[0], 1e-6);
  EXPECT_EQ(0.0, result[1]);
}

TEST(Minimize, AllZeroStartStopsAfterOnePass) {
  testing::LogMessages log;
  CountingCost cost(bowl);
  const Vector result = minimize(cost, Vector{0.0, 0.0, 0.0}, kTolerance, {}, kLimit, [](double) {});
  EXPECT_EQ((Vector{0.0, 0.0, 0.0}), result);
  // Three coordinates give four vertices, each evaluated once. They coincide, so no further point
  // is tried.
  EXPECT_EQ(4, *cost.calls);
  EXPECT_TRUE(log.messages("warning").empty());
}

TEST(Minimize, LimitZeroEvaluatesNothingAndReturnsTheFirstVertex) {
  testing::LogMessages log;
  CountingCost cost(bowl);
  const Vector result = minimize(cost, Vector{2.0, 3.0}, kTolerance, {}, 0, {});
  // Nothing was ranked: the start (2, 3) costs less than (2.1, 3), yet vertex 0 comes back.
  EXPECT_EQ((Vector{2.0 * 1.05, 3.0}), result);
  EXPECT_EQ(0, *cost.calls);
  EXPECT_TRUE(log.contains("warning", kLimitWarning));
}

TEST(Minimize, EqualCostsRankVertexZeroAsBestAndWorst) {
  // Vertex 0 is both best and worst: it is reflected through the other two.
  testing::LogMessages log;
  const Vector result = minimize([](const Vector&) { return 1.0; }, Vector{1.0, 2.0}, kTolerance, {}, 1, {});
  ASSERT_EQ(2u, result.size());
  // The vertices are (1.05, 2), (1, 2.1) and (1, 2). The last two have the centroid (1, 2.05), and
  // reflecting vertex 0 gives 2 * 1 - 1.05 = 0.95 and 2 * 2.05 - 2 = 2.1.
  EXPECT_DOUBLE_EQ(0.95, result[0]);
  EXPECT_DOUBLE_EQ(2.1, result[1]);
  EXPECT_TRUE(log.contains("warning", kLimitWarning));
}

TEST(Minimize, NotANumberAtTheReflectedPointLeavesTheSimplex) {
  // Only the start vertices have a cost; every other point is not a number.
  const std::vector<Vector> start{{1.05, 1.0}, {1.0, 1.05}, {1.0, 1.0}};
  CountingCost cost([&](const Vector& x) {
    for (const Vector& vertex : start) {
      if (x == vertex) return x[0] * x[0] + x[1] * x[1];
    }
    return std::numeric_limits<double>::quiet_NaN();
  });
  testing::LogMessages log;
  const Vector result = minimize(cost, Vector{1.0, 1.0}, kTolerance, {}, 3, {});
  EXPECT_EQ((Vector{1.0, 1.0}), result);
  // Three vertices and the reflection, then a pass that finds the simplex unmoved
  // and stops.
  EXPECT_EQ(3 + 1 + 3, *cost.calls);
  EXPECT_TRUE(log.messages("warning").empty());
}

TEST(Minimize, CostExceptionsPassThroughAndTheCopyIsDestroyed) {
  CountingCost cost([](const Vector&) -> double { throw std::runtime_error("interrupted"); });
  EXPECT_THROW(minimize(cost, Vector{1.0}, kTolerance, {}, kLimit, {}), std::runtime_error);
  // Only the test's own object is left, so the copies were destroyed during unwinding.
  EXPECT_EQ(1, *cost.live);

  EXPECT_THROW(minimize(bowl, Vector{3.0, 4.0}, kTolerance, {}, kLimit,
                        [](double) { throw std::runtime_error("callback"); }),
               std::runtime_error);
}

TEST(Minimize, GivenSimplexIsUsedAndEmptyStartReturnsAtOnce) {
  CountingCost cost(bowl);
  EXPECT_TRUE(minimize(cost, Vector{}, kTolerance, {}, kLimit, {}).empty());
  EXPECT_EQ(0, *cost.calls);

  const std::vector<std::vector<double>> simplex{{5.0, 5.0}, {6.0, 5.0}, {5.0, 6.0}};
  // The default simplex around (0, 0) could not move, so reaching the minimum proves that the
  // given one was used.
  const Vector result = minimize(bowl, Vector{0.0, 0.0}, kTolerance, simplex, kLimit, {});
  EXPECT_NEAR(1.0, result[0], 1e-6);
  EXPECT_NEAR(-2.0, result[1], 1e-6);
}

}  // namespace
}  // namespace vorlix
