/*
 * Applies the precompensation stages to a wave in place, builds the filters that undo them, and
 * moves settings onto values that fixed-point coefficients can hold. The snap functions quantise a
 * coefficient and solve back for the setting it stands for. The forward high-pass and exponential
 * stages work in blocks of 8, while their inverses are sample-by-sample recursions run by
 * filterWave, so a round trip need not return the exact input. The chains pass one vector through
 * the enabled stages and use the settings as given: snapping is a separate, earlier step.
 */
#include "modules/precompensation_advisor/precomp_filter_model.h"

#include <algorithm>
#include <cmath>

namespace vorlix::precomp {
namespace {

// Latencies of the stages in samples; "base" is added once when any is enabled.
constexpr int64_t kBaseLatency = 72;
constexpr int64_t kExponentialLatency = 88;
constexpr int64_t kHighpassLatency = 96;
constexpr int64_t kBounceLatency = 32;
constexpr int64_t kFirLatency = 136;

// The range is lopsided, as in two's complement: -1 is held exactly, while 1 saturates to
// 131071/131072.
constexpr double kMaxMantissa = 131071;
constexpr double kMinMantissa = -131072;
// 2^15: the resolution of the FIR coefficients.
constexpr double kFirScale = 32768;
constexpr double kFirLimit = 4;

// g of an exponential stage before quantisation; `positive` chooses the branch.
double exponentialGain(double amplitude, double alpha, bool positive) {
  // snapExponential solves both of these forms for the amplitude, so a change here needs the
  // matching change there.
  return positive ? amplitude / ((amplitude + 1) - alpha) : amplitude / ((1 - alpha) * (amplitude + 1));
}

// The delay in whole samples, or -1 when it is not below `limit` (or not a number).
int64_t delaySamples(double delay, double fs, double limit) {
  const double samples = std::round(delay * fs);
  // The negated test also catches NaN, and it comes before the cast because casting a double
  // outside the integer's range is undefined. Negative delays count as 0.
  if (!(samples >= 0 && samples < limit)) return samples < 0 ? 0 : -1;
  return static_cast<int64_t>(samples);
}

}  // namespace

double quantizeCoefficient(double x) {
  const double magnitude = std::fabs(x);
  double c = 0;
  if (magnitude != 0) {
    // One step of c covers four octaves: for 0.01, -log2 is 6.64, the floor 6, a quarter of it
    // 1.5, so c = 1. The scale is then 2^21 and the mantissa 20971.52 rounds to 20972.
    c = std::trunc(std::floor(-std::log2(magnitude)) * 0.25);
    // NaN fails both tests and stays at 0.
    c = c > 3 ? 3 : (c >= 0 ? c : 0);
  }
  const double scale = std::ldexp(1.0, static_cast<int>(4 * c) + 17);
  double mantissa = std::round(scale * x);
  // std::clamp would let a NaN through, since its comparisons are all false.
  if (std::isnan(mantissa)) mantissa = 0;
  mantissa = std::clamp(mantissa, kMinMantissa, kMaxMantissa);
  return mantissa / scale;
}

ExponentialParams quantizedExponentialParams(double timeConstant, double amplitude, double fs) {
  // The constant stands first so that a NaN time constant also yields 1e-32. Together with the
  // lower bound on the amplitude this keeps tau * (a + 1) above 0.
  const double tau = std::max(1e-32, timeConstant);
  const double a = std::isnan(amplitude) ? 0 : std::max(-0.999999, amplitude);
  const double e = std::exp(-1 / (fs * tau * (a + 1)));
  double alpha = std::min(0.999999, 1 - e);
  // The quantised value is -16 alpha, not alpha; the negative sign lets the limit alpha = 1/16 be
  // held exactly as -1.
  double k = -static_cast<double>(2 * kBlockSize) * alpha;
  if (k < -1) {
    alpha = 1.0 / 16;
    k = -1;
  }
  // g is taken from the bounded but not yet quantised alpha. At a = 0 both branches give 0.
  const double g = exponentialGain(a, alpha, a > 0);
  double alphaQ = quantizeCoefficient(k) / -16;
  // A k below 2^-30 in magnitude rounds to 0 even at the finest scale. Alpha then becomes 1/16,
  // because alpha = 0 would make log(d) in snapExponential 0 and its divisor with it.
  if (alphaQ == 0) alphaQ = quantizeCoefficient(-1) / -16;
  return {alphaQ, quantizeCoefficient(g)};
}

ExponentialSetting snapExponential(double timeConstant, double amplitude, double fs) {
  const auto [alpha, g] = quantizedExponentialParams(timeConstant, amplitude, fs);
  const double d = 1 - alpha;
  // Inverts exponentialGain for the branch that the sign of g reveals. Saturation keeps g below 1,
  // so 1 - g is not 0.
  const double a = g >= 0 ? d * g / (1 - g) : d * g / (alpha * g + 1 - g);
  return {-1 / (fs * std::log(d) * (a + 1)), a};
}

double snapHighpassTimeConstant(double timeConstant, double fs) {
  // At the upper bound 1 / (2 fs t) is about 2^-29, one step of the finest scale, so q does not
  // round to 0 and the division below stays finite.
  const double t = std::min(2.6844e8 / fs, std::max(2.083e-10, timeConstant));
  const double q = quantizeCoefficient(1 / (fs * 2 * t));
  return (1 / q) / (2 * fs);
}

double snapBounceDelay(double delay, double fs) {
  // At 2.4e9 Hz a delay of 1e-3 s is 2400000 samples and is cut to 248. Only the upper end is
  // bounded here; delaySamples takes a negative delay as 0.
  const double samples = std::min(static_cast<double>(kMaxBounceSamples), std::round(delay * fs));
  return samples / fs;
}

std::vector<double> boundFirCoefficients(std::vector<double> coefficients) {
  coefficients.resize(kFirCoefficientCount, 0.0);
  for (double& v : coefficients) {
    // NaN needs its own test: it would fail both comparisons below and survive the rounding.
    if (std::isnan(v)) {
      v = 0;
    } else if (v > kFirLimit) {
      v = kFirLimit;
    } else if (v < -kFirLimit) {
      v = -kFirLimit;
    } else {
      v = std::round(v * kFirScale) / kFirScale;
    }
  }
  return coefficients;
}

void applyExponentialFilter(std::vector<double>& wave, double timeConstant, double amplitude, double fs) {
  const double alpha = 1 - std::exp(-1 / (fs * timeConstant * (amplitude + 1)));
  const double g = quantizeCoefficient(exponentialGain(amplitude, alpha, amplitude >= 0));
  // Each state is updated once per 16 samples, hence the factor. An alpha above 1/16 saturates h
  // just under 1.
  const double h = quantizeCoefficient(alpha * static_cast<double>(kBlockSize * kStateCount));
  const size_t n = wave.size();
  // Block means of the input, taken before any sample changes.
  std::vector<double> means((n + kBlockSize - 1) / kBlockSize);
  for (size_t k = 0; k < means.size(); ++k) {
    const size_t first = k * kBlockSize;
    const size_t last = std::min(first + kBlockSize, n);
    double sum = 0;
    for (size_t i = first; i < last; ++i) sum += wave[i];
    // The last block may be short and is divided by its own length: 20 samples give blocks of 8, 8
    // and 4.
    means[k] = sum / static_cast<double>(last - first);
  }
  std::array<double, kStateCount> state{};
  for (size_t k = 0; k < means.size(); ++k) {
    // Blocks k - 1 and k - 2 are already overwritten by now, so their input means must come from
    // the table. A block never sees its own mean.
    const double m = (k >= 1 ? means[k - 1] : 0) + (k >= 2 ? means[k - 2] : 0);
    double& s = state[k % kStateCount];
    // With ones as input and g = h = 1/2, state 1 is 0.25 after block 1; block 3 moves it to 0.25
    // + (1 - 0.25) / 2 = 0.625, and its samples become 0.8125.
    s = (m / 2 - s) * h + s;
    const size_t first = k * kBlockSize;
    const size_t last = std::min(first + kBlockSize, n);
    for (size_t i = first; i < last; ++i) wave[i] = (s - wave[i]) * g + wave[i];
  }
}

void applyHighpassFilter(std::vector<double>& wave, double timeConstant, double fs) {
  const double x = 2 * fs * timeConstant;
  double sum = 0;
  for (size_t first = 0; first < wave.size(); first += kBlockSize) {
    const size_t last = std::min(first + kBlockSize, wave.size());
    // The sum must cover the whole block before a sample is rewritten. With x = 16 and ones as
    // input, the first block becomes (16 - 1) / 16 + 1 = 1.9375 and the second 2.9375.
    for (size_t i = first; i < last; ++i) sum += wave[i];
    for (size_t i = first; i < last; ++i) wave[i] = (2 * sum - wave[i]) / x + wave[i];
  }
}

void applyBounceFilter(std::vector<double>& wave, double delay, double amplitude, double fs) {
  const int64_t d = delaySamples(delay, fs, static_cast<double>(wave.size()));
  if (d < 0) return;  // the echo falls beyond the wave
  const auto shift = static_cast<size_t>(d);
  // From the end backwards, so that every echo is taken from the unchanged input.
  for (size_t i = wave.size(); i-- > shift;) wave[i] += amplitude * wave[i - shift];
}

CoefficientPair exponentialCoefficients(double timeConstant, double amplitude, double fs) {
  const auto [alpha, g] = quantizedExponentialParams(timeConstant, amplitude, fs);
  // Inverts y = (1 - g) x + g s, where s is a low-pass updated at every sample instead of every
  // second block. With g = 0 both vectors are equal and the wave passes.
  return {{g * alpha + 1 - g, -(1 - g) * (1 - alpha)}, {1, -(1 - alpha)}};
}

CoefficientPair highpassCoefficients(double timeConstant, double fs) {
  const double x = 2 * fs * timeConstant;
  // Inverts a sum that runs sample by sample. For x = 4, filterWave computes y[n] = 0.6 y[n-1] +
  // 0.8 (x[n] - x[n-1]).
  return {{(x + 1) / x, -(x - 1) / x}, {1, -1}};
}

CoefficientPair bounceCoefficients(double delay, double amplitude, double fs, uint64_t waveLength) {
  const int64_t d = delaySamples(delay, fs, std::max(1.0, static_cast<double>(waveLength)));
  if (d < 0) return {{1}, {1}};
  // Needs its own case: in a vector of one element, front and back are the same, and the amplitude
  // would overwrite the 1.
  if (d == 0) return {{1 + amplitude}, {1}};
  std::vector<double> a(static_cast<size_t>(d) + 1, 0.0);
  a.front() = 1;
  a.back() = amplitude;
  return {std::move(a), {1}};
}

std::vector<double> firTaps(const std::vector<double>& coefficients) {
  std::vector<double> taps;
  taps.reserve(kFirTapCount);
  for (size_t i = 0; i < kFirCoefficientCount; ++i) {
    // Missing coefficients count as 0 and those past the 40th are ignored. Coefficient i from 8 on
    // fills taps 2i - 8 and 2i - 7.
    const double c = i < coefficients.size() ? coefficients[i] : 0.0;
    taps.push_back(c);
    if (i >= 8) taps.push_back(c);
  }
  return taps;
}

void filterWave(std::vector<double> a, std::vector<double> b, std::vector<double>& wave) {
  if (!a.empty() && a[0] != 1 && a[0] != 0) {
    // Kept apart because the first pass of the loop turns a[0] itself into 1.
    const double a0 = a[0];
    for (double& v : a) v /= a0;
    for (double& v : b) v /= a0;
  }
  // Only the coefficients that act: a bounce of D samples has D + 1 feedback
  // coefficients of which two are not zero.
  std::vector<std::pair<size_t, double>> feedForward;
  std::vector<std::pair<size_t, double>> feedback;
  for (size_t j = 0; j < b.size(); ++j) {
    if (b[j] != 0) feedForward.emplace_back(j, b[j]);
  }
  for (size_t j = 1; j < a.size(); ++j) {
    if (a[j] != 0) feedback.emplace_back(j, a[j]);
  }
  std::vector<double> out(wave.size());
  for (size_t n = 0; n < wave.size(); ++n) {
    double y = 0;
    for (const auto& [j, c] : feedForward) {
      // The lists are in ascending order of j, so the remaining entries would also reach before
      // the start of the wave.
      if (j > n) break;
      y += c * wave[n - j];
    }
    for (const auto& [j, c] : feedback) {
      if (j > n) break;
      y -= c * out[n - j];
    }
    out[n] = y;
  }
  // A separate output is needed because the feed-forward terms read the input at earlier
  // positions, already computed ones included.
  wave.swap(out);
}

void forwardChain(const ChainSettings& settings, std::vector<double>& wave) {
  const double fs = settings.fs;
  if (settings.highpassEnabled) applyHighpassFilter(wave, settings.highpassTimeConstant, fs);
  if (settings.bounceEnabled) applyBounceFilter(wave, settings.bounceDelay, settings.bounceAmplitude, fs);
  for (int i = 0; i < kExponentialCount; ++i) {
    if (settings.exponentialEnabled[i]) {
      applyExponentialFilter(wave, settings.timeConstant[i], settings.amplitude[i], fs);
    }
  }
  if (settings.firEnabled) filterWave({1}, firTaps(settings.firCoefficients), wave);
}

void backwardChain(const ChainSettings& settings, std::vector<double>& wave) {
  const double fs = settings.fs;
  // The order need not mirror forwardChain: these are linear, time-invariant filters starting from
  // zero, so they commute up to rounding.
  for (int i = 0; i < kExponentialCount; ++i) {
    if (settings.exponentialEnabled[i]) {
      CoefficientPair pair = exponentialCoefficients(settings.timeConstant[i], settings.amplitude[i], fs);
      filterWave(std::move(pair.a), std::move(pair.b), wave);
    }
  }
  if (settings.highpassEnabled) {
    CoefficientPair pair = highpassCoefficients(settings.highpassTimeConstant, fs);
    filterWave(std::move(pair.a), std::move(pair.b), wave);
  }
  if (settings.bounceEnabled) {
    CoefficientPair pair = bounceCoefficients(settings.bounceDelay, settings.bounceAmplitude, fs, wave.size());
    filterWave(std::move(pair.a), std::move(pair.b), wave);
  }
  // The taps move to the feedback side, which makes the recursion the inverse of the forward
  // convolution.
  if (settings.firEnabled) filterWave(firTaps(settings.firCoefficients), {1}, wave);
}

int64_t latencySamples(const ChainSettings& settings) {
  int64_t latency = 0;
  for (bool enabled : settings.exponentialEnabled) latency += enabled ? kExponentialLatency : 0;
  if (settings.highpassEnabled) latency += kHighpassLatency;
  if (settings.bounceEnabled) latency += kBounceLatency;
  if (settings.firEnabled) latency += kFirLatency;
  // A sum of 0 can only mean that no stage is enabled, as each stage adds a positive number. The
  // bounce alone gives 32 + 72 = 104.
  return latency == 0 ? 0 : latency + kBaseLatency;
}

}  // namespace vorlix::precomp
