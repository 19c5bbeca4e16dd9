// Replaces operator new for this test program to show that finding the roots of a
// polynomial allocates nothing.
#include "control/root_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "foundation/testsupport/log_messages.h"

namespace {

std::atomic<long> allocationCount{0};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  ++allocationCount;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  ++allocationCount;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace vorlix::control {
namespace {

using Complex = std::complex<double>;

// The roots the finder stores, in its order; `count` is what it returns in degree.
struct Found {
  int count;
  std::vector<Complex> roots;
};

Found find(const std::vector<double>& coefficients) {
  int degree = static_cast<int>(coefficients.size()) - 1;
  const size_t slots = coefficients.size();
  std::vector<double> re(slots, -99.0);
  std::vector<double> im(slots, -99.0);
  findPolynomialRoots(coefficients.data(), degree, re.data(), im.data());
  Found found{degree, {}};
  for (int k = 0; k < std::max(degree, 0); ++k) found.roots.emplace_back(re[k], im[k]);
  // Nothing beyond the returned count is written.
  for (size_t k = static_cast<size_t>(std::max(degree, 0)); k < slots; ++k) {
    EXPECT_EQ(re[k], -99.0) << k;
    EXPECT_EQ(im[k], -99.0) << k;
  }
  return found;
}

// |p(z)| relative to the size of its terms at |z|.
double relativeResidual(const std::vector<double>& coefficients, Complex z) {
  Complex value = 0.0;
  double scale = 0.0;
  for (double c : coefficients) {
    value = value * z + c;
    scale = scale * std::abs(z) + std::abs(c);
  }
  return std::abs(value) / scale;
}

std::vector<double> fromRoots(const std::vector<double>& roots) {
  std::vector<double> p = {1.0};
  for (double r : roots) {
    std::vector<double> next(p.size() + 1, 0.0);
    for (size_t i = 0; i < p.size(); ++i) {
      next[i] += p[i];
      next[i + 1] -= r * p[i];
    }
    p = next;
  }
  return p;
}

TEST(FindPolynomialRoots, OrderOfTheStoredRoots) {
  struct Case {
    const char* name;
    std::vector<double> coefficients;
    std::vector<Complex> roots;
  };
  const Case cases[] = {
      {"z - 2", {1, -2}, {{2, 0}}},
      {"z^2 + 1: positive imaginary part first", {1, 0, 1}, {{0, 1}, {0, -1}}},
      {"z^2 - 3z + 2: smaller magnitude first", {1, -3, 2}, {{1, 0}, {2, 0}}},
      {"z^3: origin roots without iteration", {1, 0, 0, 0}, {{0, 0}, {0, 0}, {0, 0}}},
      {"z^3 - z^2: origin roots first", {1, -1, 0, 0}, {{0, 0}, {0, 0}, {1, 0}}},
      {"2z^2 + 4z: origin, then the linear rest", {2, 4, 0}, {{0, 0}, {-2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = find(c.coefficients);
    ASSERT_EQ(found.count, static_cast<int>(c.roots.size()));
    for (size_t k = 0; k < c.roots.size(); ++k) {
      EXPECT_EQ(found.roots[k].real(), c.roots[k].real()) << k;
      EXPECT_EQ(found.roots[k].imag(), c.roots[k].imag()) << k;
    }
  }
}

TEST(FindPolynomialRoots, IteratedRootsOfHigherDegrees) {
  struct Case {
    const char* name;
    std::vector<double> coefficients;
    double tolerance;  // on the sorted real parts, when the roots are real
    std::vector<double> realRoots;
  };
  const Case cases[] = {
      {"(z-1)(z-2)...(z-10)", fromRoots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1e-6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"(z+1)^3: a triple root", {1, 3, 3, 1}, 1e-4, {-1, -1, -1}},
      {"z^5 - 1", {1, 0, 0, 0, 0, -1}, 0, {}},
      {"(z^2+z+1)(z^2+1)(z^2+2z+5): three complex pairs", {1, 3, 9, 10, 13, 7, 5}, 0, {}},
      {"coefficients near 1e-300", {1e-300, -6e-300, 11e-300, -6e-300}, 1e-9, {1, 2, 3}},
      {"coefficients near 1e+300", {1e300, -6e300, 11e300, -6e300}, 1e-9, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = find(c.coefficients);
    const int degree = static_cast<int>(c.coefficients.size()) - 1;
    ASSERT_EQ(found.count, degree);
    for (const Complex& z : found.roots) EXPECT_LT(relativeResidual(c.coefficients, z), 1e-10) << z;
    // Non-real roots come as conjugate pairs, one member after the other.
    for (size_t k = 0; k < found.roots.size(); ++k) {
      if (found.roots[k].imag() == 0.0) continue;
      ASSERT_LT(k + 1, found.roots.size());
      EXPECT_EQ(found.roots[k + 1], std::conj(found.roots[k])) << k;
      ++k;
    }
    if (!c.realRoots.empty()) {
      std::vector<double> re;
      for (const Complex& z : found.roots) {
        EXPECT_NEAR(z.imag(), 0.0, c.tolerance);
        re.push_back(z.real());
      }
      std::sort(re.begin(), re.end());
      for (size_t k = 0; k < re.size(); ++k) EXPECT_NEAR(re[k], c.realRoots[k], c.tolerance) << k;
    }
  }
}

TEST(FindPolynomialRoots, Refusals) {
  testing::LogMessages log;
  {
    std::vector<double> coefficients(102, 1.0);
    const Found found = find(coefficients);
    EXPECT_EQ(found.count, -1);
    EXPECT_EQ(log.take(),
              std::vector<std::string>{
                  "[error] Polynom root finding terminated. The entered Degree is greater than MAXDEGREE."});
  }
  {
    const Found found = find({0, 1, 2});
    EXPECT_EQ(found.count, 0);
    EXPECT_EQ(log.take(), std::vector<std::string>{"[warning] Polynom root finding terminated. The leading "
                                                   "coefficient is zero. No further action taken."});
  }
  {
    const Found found = find({5});
    EXPECT_EQ(found.count, 0);
    EXPECT_TRUE(log.take().empty());
  }
  {
    // No shift converges on a polynomial with a NaN coefficient; the root at the
    // origin found before stays and is counted.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Found found = find({1, 1, nan, 1, 0});
    EXPECT_EQ(found.count, 1);
    EXPECT_EQ(found.roots.at(0), Complex(0, 0));
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"[warning] Polynom root finding terminated. No convergence after 20 shifts."});
  }
}

TEST(FindPolynomialRoots, DegreeOneHundredAllocatesNothing) {
  // (z^101 - 1)/(z - 1): the 101st roots of unity other than 1.
  const std::vector<double> coefficients(101, 1.0);
  double re[100];
  double im[100];
  int degree = 100;
  const long before = allocationCount.load();
  findPolynomialRoots(coefficients.data(), degree, re, im);
  EXPECT_EQ(allocationCount.load() - before, 0);
  ASSERT_EQ(degree, 100);
  // Deflating by a hundred roots of one modulus loses accuracy as it goes (the
  // quotients' roots crowd into an arc); the first pairs are exact.
  for (int k = 0; k < 8; ++k) EXPECT_LT(relativeResidual(coefficients, {re[k], im[k]}), 1e-14) << k;
}

}  // namespace
}  // namespace vorlix::control
