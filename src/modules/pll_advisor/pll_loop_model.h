// The phase-locked loop of an instrument as a discrete-time control loop, and the
// small toolkit that judges it by its frequency response.
//
// The loop has four blocks in series, all at the PLL sample rate fs: a pure
// delay, the demodulator low-pass filter (a cascade of identical first-order
// stages), the controller (P, PD, PI or PID in discrete form) and the numerically
// controlled oscillator (an accumulator with gain 2/fs). The open loop L is their
// product, the closed loop L/(1 + L); frequencies are in hertz.
//
// A product of blocks can be evaluated factor by factor (TransferFnFactor), each
// raised to its exponent, without multiplying the polynomials out: the phase of
// such a product is the sum of each factor's principal phase times its exponent,
// never unwrapped.
//
// Pure functions and values; any thread may call them.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vorlix {

// The base rate of the PLL (1.8 GHz / 128); rate index i runs it at 14062500/2^i.
inline constexpr double kPllBaseRate = 14062500.0;

// One discrete transfer function. Coefficient k multiplies z^-k (ascending powers
// of z^-1); its value at z is numerator(z^-1)/denominator(z^-1).
struct DiscreteTransferFn {
  std::vector<double> numerator;
  std::vector<double> denominator;
  double sampleTime = 1.0;  // seconds
};

// A member of a product of transfer functions, raised to `exponent`.
struct TransferFnFactor {
  DiscreteTransferFn fn;
  uint64_t exponent = 1;
};

// Magnitude (linear) and phase (radians) at one frequency.
struct MagnitudePhase {
  double magnitude = 1.0;
  double phase = 0.0;
};

// Magnitude and phase over a grid, one entry per frequency.
struct MagnitudePhaseResponse {
  std::vector<double> magnitude;
  std::vector<double> phase;
};

struct PhaseMarginResult {
  double margin = 0.0;     // degrees, in [-180, 180)
  double frequency = 0.0;  // Hz, where the closed loop falls below 0 dB
};

class PllLoopModel {
 public:
  // kp, ki, kd: the controller's gains; order: the demodulator filter's order;
  // demodBandwidth: the 3 dB bandwidth of the whole filter (Hz); rateIndex 0 to 7.
  // Throws QZAPIException "Illegal order for demodulator." for an order above 8.
  PllLoopModel(double kp, double ki, double kd, uint64_t order, double demodBandwidth, uint64_t rateIndex);

  uint64_t order() const noexcept { return order_; }
  uint64_t rateIndex() const noexcept { return rateIndex_; }
  double sampleRate() const noexcept { return sampleRate_; }
  // A pure delay of ceil(25/2^rateIndex) + 2 samples.
  const DiscreteTransferFn& delay() const noexcept { return delay_; }
  // One first-order stage of the demodulator filter, and the whole cascade.
  const DiscreteTransferFn& filterStage() const noexcept { return filterStage_; }
  const DiscreteTransferFn& filter() const noexcept { return filter_; }
  const DiscreteTransferFn& controller() const noexcept { return controller_; }
  const DiscreteTransferFn& nco() const noexcept { return nco_; }
  const DiscreteTransferFn& openLoop() const noexcept { return openLoop_; }
  const DiscreteTransferFn& closedLoop() const noexcept { return closedLoop_; }

  // The loop without its controller: nco, delay and filterStage^order.
  std::vector<TransferFnFactor> plantFactors() const;
  // The whole open loop: the plant factors and the controller.
  std::vector<TransferFnFactor> loopFactors() const;

 private:
  uint64_t order_;
  uint64_t rateIndex_;
  double sampleRate_;
  DiscreteTransferFn delay_;
  DiscreteTransferFn filterStage_;
  DiscreteTransferFn filter_;
  DiscreteTransferFn controller_;
  DiscreteTransferFn nco_;
  DiscreteTransferFn openLoop_;
  DiscreteTransferFn closedLoop_;
};

// Pads the shorter of numerator and denominator at its front with zeros, then
// removes the leading and the trailing positions at which both are exactly 0.
void normalizeTransferFn(DiscreteTransferFn& tf);
// N/D becomes N/(D + N), normalised.
void closeLoop(DiscreteTransferFn& tf);

// The value at z = exp(j·2π·f·Ts), exact on the unit circle.
std::complex<double> evaluateTransferFn(const DiscreteTransferFn& tf, double f);
std::vector<std::complex<double>> frequencyResponse(const DiscreteTransferFn& tf, const std::vector<double>& grid);

// The product of the factors: magnitude Π|H_k|^e_k, phase Σ e_k·arg H_k.
MagnitudePhaseResponse factorProductResponse(const std::vector<TransferFnFactor>& factors,
                                             const std::vector<double>& grid);
MagnitudePhase factorProductAt(const std::vector<TransferFnFactor>& factors, double f);

// The closed loop T = L/(L + 1) of an open loop given by magnitude and phase.
MagnitudePhase closedLoopPoint(double magnitude, double phase);

// The closed loop L/(1 + L) of the factors' product at each frequency. Evaluated
// factor by factor, it keeps its precision where the multiplied-out polynomials
// of a high-order filter at a high rate lose theirs to cancellation.
std::vector<std::complex<double>> closedLoopResponse(const std::vector<TransferFnFactor>& factors,
                                                     const std::vector<double>& grid);

// The first frequency (Hz) at which the closed loop of the factors falls below
// the threshold, by a coarse-to-fine upward scan from 1e-4 Hz (steps of 10 Hz
// down to 1e-4 Hz, up to 1 MHz). A loop already below it at 1e-4 Hz gives 1e-4;
// one that never falls below it ends slightly above 1 MHz.
double findCrossing(const std::vector<TransferFnFactor>& factors, double threshold);
// The same scan on one transfer function (a closed loop) evaluated directly.
double findBandwidth(const DiscreteTransferFn& tf, double threshold);

// The phase margin at the 0 dB crossing of the closed loop.
PhaseMarginResult phaseMargin(const std::vector<TransferFnFactor>& factors);

// 20·log10|v| and the phase in degrees of each value.
std::vector<double> magnitudeDb(const std::vector<std::complex<double>>& values);
std::vector<double> phaseDegrees(const std::vector<std::complex<double>>& values);

// What the advisor publishes about one set of coefficients: the closed loop's
// response on 250 frequencies from 0.1 Hz to 200 kHz (through the factors), its
// -3 dB bandwidth and its phase margin.
struct PllResponse {
  std::vector<double> grid;
  std::vector<double> real;
  std::vector<double> imag;
  double pllBandwidth = 0.0;
  double phaseMargin = 0.0;
  double phaseMarginFrequency = 0.0;
  bool stable = false;  // phase margin of at least 60 degrees
};

// Throws as PllLoopModel.
PllResponse computePllResponse(double kp, double ki, double kd, uint64_t order, double demodBandwidth,
                               uint64_t rateIndex);

}  // namespace vorlix
