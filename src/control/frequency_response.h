// Values of transfer functions: at a complex point, along the frequency axis (complex
// response and Bode magnitude and phase), and their zeros, poles and gain.
//
// A frequency f means the angular frequency ω = 2π·f when the hertz flag is set and
// ω = f (rad/s) otherwise. The point of ω is jω for a continuous system and
// exp(jωT) for a discrete one with sampling time T.
//
// Pure functions; any thread may call them. None throws an exception of its own.
#pragma once

#include <complex>
#include <vector>

#include "control/polynomial.h"
#include "control/transfer_fn.h"

namespace vorlix::control {

struct BodeResult {
  std::vector<double> magnitude;  // |H|, linear
  std::vector<double> phase;      // radians in (-π, π], not unwrapped
};

struct Zpk {
  ComplexVector zeros;
  ComplexVector poles;
  double gain = 1.0;
};

// N(p)/D(p). 0 when N is zero within 2^-52 in every coefficient (or empty), +inf when
// D is (or when D(p) is exactly 0).
std::complex<double> evalPolyRatio(std::vector<double> numerator, std::vector<double> denominator,
                                   std::complex<double> p);

// The value of sys at p including its delay: exp(-τp) for a continuous system, p^-τ
// for a discrete one (+inf at p = 0).
std::complex<double> evalfr(const TransferFn& sys, std::complex<double> p);

// One value per frequency, in order.
ComplexVector freqresp(const TransferFn& sys, const std::vector<double>& frequencies, bool hz);
BodeResult bode(const TransferFn& sys, const std::vector<double>& frequencies, bool hz);

// The evaluation point of one frequency for a system of the given sampling time.
std::complex<double> frequencyPoint(double frequency, bool hz, double samplingTime);

// Zeros and poles in the root finder's order and the ratio of the leading
// coefficients; a zero numerator gives no zeros, no poles and gain 0. The delay is
// not represented.
Zpk zpk(const TransferFn& sys);

}  // namespace vorlix::control
