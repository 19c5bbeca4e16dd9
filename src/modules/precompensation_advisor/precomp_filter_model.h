// The discrete-time model of an AWG channel's output precompensation: the
// instrument's fixed-point coefficients, the snapping of user settings onto the
// values those coefficients realise, the forward stages as the instrument
// computes them (block structure included) and the inverse stages as recursive
// filters. Pure functions of their arguments; the precompensation advisor module
// (precomp_advisor_module.h) feeds them its parameters.
//
// fs is the sampling frequency in Hz. Division by zero (fs 0) yields infinities
// or NaN in the results; nothing here throws except on allocation failure.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorlix::precomp {

// Samples per block of the exponential and high-pass hardware stages, and the
// number of interleaved states of one exponential stage.
constexpr uint64_t kBlockSize = 8;
constexpr uint64_t kStateCount = 2;
constexpr uint64_t kFirCoefficientCount = 40;
constexpr uint64_t kFirTapCount = 72;
constexpr int kExponentialCount = 8;
// The longest bounce delay in samples the instrument realises.
constexpr int64_t kMaxBounceSamples = 248;

// A coefficient as the instrument holds it: an 18-bit signed mantissa with a
// scale 2^(17 + 4c), c = 0..3 chosen from the magnitude. NaN gives 0.
double quantizeCoefficient(double x);

// Feedback (a) and feed-forward (b) coefficients; element j multiplies the
// sample j steps back.
struct CoefficientPair {
  std::vector<double> a;
  std::vector<double> b;
};

// The quantised low-pass coefficient alpha and gain g of an exponential stage.
struct ExponentialParams {
  double alpha = 0;
  double g = 0;
};
ExponentialParams quantizedExponentialParams(double timeConstant, double amplitude, double fs);

// Time constant and amplitude that an exponential stage really realises.
struct ExponentialSetting {
  double timeConstant = 0;
  double amplitude = 0;
};
ExponentialSetting snapExponential(double timeConstant, double amplitude, double fs);
// The high-pass time constant the instrument realises.
double snapHighpassTimeConstant(double timeConstant, double fs);
// The bounce delay rounded to whole samples, at most kMaxBounceSamples.
double snapBounceDelay(double delay, double fs);
// Cut or padded to kFirCoefficientCount; NaN becomes 0, values beyond ±4 become
// ±4, the others are rounded to multiples of 2^-15.
std::vector<double> boundFirCoefficients(std::vector<double> coefficients);

// Forward stages, in place.
void applyExponentialFilter(std::vector<double>& wave, double timeConstant, double amplitude, double fs);
void applyHighpassFilter(std::vector<double>& wave, double timeConstant, double fs);
void applyBounceFilter(std::vector<double>& wave, double delay, double amplitude, double fs);

// Inverse stages as coefficient pairs for filterWave.
CoefficientPair exponentialCoefficients(double timeConstant, double amplitude, double fs);
CoefficientPair highpassCoefficients(double timeConstant, double fs);
// A delay of `waveLength` samples or more cannot act on the wave: the pair is then
// the identity, so that no coefficient vector longer than the wave is built.
CoefficientPair bounceCoefficients(double delay, double amplitude, double fs, uint64_t waveLength);
// The 72 taps: coefficients 0 to 7 once, 8 to 39 twice each.
std::vector<double> firTaps(const std::vector<double>& coefficients);

// Recursive filtering with zero initial state; a[0] other than 0 and 1
// normalises both vectors. Zero coefficients are skipped.
void filterWave(std::vector<double> a, std::vector<double> b, std::vector<double>& wave);

// Every setting of the chain.
struct ChainSettings {
  double fs = 2.4e9;
  std::array<bool, kExponentialCount> exponentialEnabled{};
  std::array<double, kExponentialCount> timeConstant{};
  std::array<double, kExponentialCount> amplitude{};
  bool highpassEnabled = false;
  double highpassTimeConstant = 1e-6;
  bool bounceEnabled = false;
  double bounceDelay = 5e-9;
  double bounceAmplitude = 0;
  bool firEnabled = false;
  std::vector<double> firCoefficients;
};

// The enabled stages in the instrument's order: high-pass, bounce,
// exponentials 0 to 7, FIR.
void forwardChain(const ChainSettings& settings, std::vector<double>& wave);
// The inverses of the enabled stages: exponentials 0 to 7, high-pass, bounce, FIR.
void backwardChain(const ChainSettings& settings, std::vector<double>& wave);
// Latency of the enabled stages in samples (0 when none is enabled).
int64_t latencySamples(const ChainSettings& settings);

}  // namespace vorlix::precomp
