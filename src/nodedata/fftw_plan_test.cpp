/*
 * Checks the FFT wrappers, the power-of-two length helpers and the filter response table against
 * values worked out by hand. The transform tests share one order of calls: prepare for a length,
 * fill the input, execute, then read the output. Their signals put all energy into known bins,
 * which pins down scaling, output size and the sign of the exponent. The table test counts
 * computations, since a kept result looks the same as a fresh one.
 */
#include "nodedata/fftw_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "nodedata/filter_response_table.h"

namespace vorlix {
namespace {

TEST(FftwPlanTest, PlansOnlyWhenTheLengthChanges) {
  ComplexToComplexDoubleFft fft;
  struct Step {
    uint64_t n;
    uint64_t length;
    // Preparing for 0 sets the length to 0 but leaves the 2048 elements of the step before.
    size_t inputs;
  };
  // The same length keeps plan and buffers; another one replans on new buffers.
  const Step steps[] = {{1024, 1024, 1024}, {1024, 1024, 1024}, {2048, 2048, 2048}, {0, 0, 2048}, {8, 8, 8}};
  const std::complex<double>* before = nullptr;
  uint64_t previous = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.n);
    fft.prepare(step.n);
    EXPECT_EQ(step.length, fft.length());
    EXPECT_EQ(step.inputs, fft.input.size());
    // Only the repeated 1024 is compared; after a replan the address may differ or be reused, so
    // nothing is expected of it.
    if (step.n == previous) EXPECT_EQ(before, fft.input.data());
    before = fft.input.data();
    previous = step.n;
  }
  // A wrapper without a plan leaves its output untouched.
  ComplexToComplexDoubleFft none;
  none.prepare(0);
  EXPECT_NO_THROW(none.execute());
}

TEST(FftwPlanTest, DoubleTransformsOfAKnownSignal) {
  const uint64_t n = 16;
  ComplexToComplexDoubleFft complex;
  RealToComplexDoubleFft real;
  complex.prepare(n);
  real.prepare(n);
  ASSERT_EQ(n, complex.output.size());
  ASSERT_EQ(n / 2 + 1, real.output.size());
  for (uint64_t k = 0; k < n; ++k) {
    // Three whole turns in 16 samples, so nothing leaks into neighbouring bins.
    const double angle = 2 * M_PI * 3 * static_cast<double>(k) / n;
    complex.setComplexInput(k, std::cos(-angle), std::sin(-angle));  // bin -3
    real.setRealInput(k, 1.0 + std::cos(angle));
  }
  complex.execute();
  real.execute();
  // Bin -3 wraps to 16 - 3 = 13, and the unscaled sum of 16 unit samples is 16.
  for (uint64_t k = 0; k < n; ++k) EXPECT_NEAR(k == n - 3 ? 16.0 : 0.0, std::abs(complex.output[k]), 1e-9) << k;
  for (uint64_t k = 0; k <= n / 2; ++k) {
    // The constant sums to 16 in bin 0; the cosine splits its 16 between bins 3 and -3, and the
    // half spectrum holds only the 8 of bin 3.
    EXPECT_NEAR(k == 0 ? 16.0 : k == 3 ? 8.0 : 0.0, std::abs(real.output[k]), 1e-9) << k;
  }
  // Aligned the way FFTW wants its buffers.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(complex.input.data()) % 16);
  complex.release();
  EXPECT_EQ(0u, complex.length());
  EXPECT_TRUE(complex.input.empty());
}

TEST(FftwPlanTest, SingleMagnitudesAreOneSidedForRealInput) {
  const uint64_t n = 8;
  RealToComplexFloatFft real;
  ComplexToComplexFloatFft complex;
  real.prepare(n);
  complex.prepare(n);
  for (uint64_t k = 0; k < n; ++k) {
    const float nyquist = k % 2 == 0 ? 1.0f : -1.0f;
    real.setRealInput(k, 0.5f + nyquist);
    complex.setComplexInput(k, nyquist, 0.0f);
  }
  real.execute();
  complex.execute();
  // Eight times 0.5; bin 0 is not doubled.
  EXPECT_FLOAT_EQ(4.0f, real.outputMagnitude(0));
  EXPECT_FLOAT_EQ(16.0f, real.outputMagnitude(n / 2));  // the Nyquist bin doubled like the others
  // The same alternating signal sums to 8 here, because complex input gets no one-sided doubling.
  EXPECT_FLOAT_EQ(8.0f, complex.outputMagnitude(n / 2));
  EXPECT_FLOAT_EQ(0.0f, complex.outputMagnitude(1));
}

// Wrappers of different threads plan and destroy at once without corrupting
// FFTW's planner.
TEST(FftwPlanTest, ThreadsPlanConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (uint64_t n = 16; n <= 4096; n *= 2) {
        ComplexToComplexDoubleFft complex;
        RealToComplexFloatFft single;
        // Adding t gives each thread its own double lengths, while the single ones coincide across
        // threads.
        complex.prepare(n + t);
        single.prepare(n);
        complex.execute();
        single.execute();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(FftLengthTest, PowersOfTwo) {
  struct Case {
    uint64_t n;
    uint64_t length;
    uint64_t half;
  };
  // The length is the largest power of two not above n, at most 2^24, and half of 1 rounds down to
  // 0.
  const Case cases[] = {{0, 0, 0},          {1, 1, 0},          {2, 2, 1},
                        {1000, 512, 256},   {1024, 1024, 512},  {uint64_t{1} << 30, 1 << 24, 1 << 23},
                        {(1 << 24) - 1, 1 << 23, 1 << 22}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.length, fftLengthPow2(c.n)) << c.n;
    EXPECT_EQ(c.half, halfFftLengthPow2(c.n)) << c.n;
  }
}

TEST(FilterResponseTableTest, GainsAndRecomputation) {
  FilterResponseTable table;
  // This tau cancels the 2 pi, so with bins 1 Hz apart omega equals the bin index and the gain is
  // 1 / sqrt(1 + i^2).
  const double tau = 1 / (2 * M_PI);
  table.update(tau, 1, 1.0, 3);
  EXPECT_NEAR(1.0, table.gain(0), 1e-15);
  EXPECT_NEAR(1 / std::sqrt(2.0), table.gain(1), 1e-15);
  EXPECT_NEAR(1 / std::sqrt(5.0), table.gain(2), 1e-15);
  table.update(tau, 1, 1.0, 3);
  EXPECT_EQ(1u, table.computations());
  table.update(tau, 4, 1.0, 3);  // fourth order: (1 + w^2)^-2
  EXPECT_NEAR(0.25, table.gain(1), 1e-15);
  table.update(tau, 4, 1.0, 2);  // fewer bins
  EXPECT_EQ(3u, table.computations());
  // NaN equals nothing, itself included, so both calls compute and the count goes from 3 to 5.
  table.update(NAN, 1, 1.0, 3);
  table.update(NAN, 1, 1.0, 3);
  EXPECT_EQ(5u, table.computations());
  EXPECT_TRUE(std::isnan(table.gain(1)));
}

}  // namespace
}  // namespace vorlix
