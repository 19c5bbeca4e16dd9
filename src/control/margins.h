// Gain and phase margins and the closed-loop bandwidth of a transfer function,
// found exactly: the phase and gain crossover conditions become polynomials in the
// frequency whose real positive roots are the crossovers. No frequency sweep.
//
// Pure functions; any thread may call them. A delay is first replaced by its Pade
// form of automatic order. Systems whose crossover polynomials exceed degree 100 get
// no margins from those polynomials.
#pragma once

#include <vector>

#include "control/polynomial.h"
#include "control/transfer_fn.h"

namespace vorlix::control {

struct Margins {
  // True when no phase margin is negative (also when there is none).
  bool stable = false;
  // Linear factors 1/|H| at the phase crossovers: those of at least 1 first.
  std::vector<double> gainMargins;
  // Degrees in (-180, 180].
  std::vector<double> phaseMargins;
  // Angular frequencies (rad/s) of the margins of the same index.
  std::vector<double> gmFrequencies;
  std::vector<double> pmFrequencies;
};

// Every margin. Throws QZException for a system without coefficients.
Margins allMargins(const TransferFn& sys);

// One entry in each vector: the gain margin closest to 1 in octaves and the phase
// margin of smallest magnitude; +inf with frequency NaN where there is none.
// Throws QZException for a system without coefficients.
Margins margin(const TransferFn& sys);

// The lowest frequency at which the gain has fallen 3 dB below the DC gain, in rad/s
// or, when hz is set, in Hz. NaN for an infinite DC gain; +inf for a DC gain below
// 2^-52 or when the gain never falls that far.
// Throws QZException for a system without coefficients.
double bandwidth(const TransferFn& sys, bool hz);

// Gain margins at the candidate frequencies that are real and positive (within
// 2^-26) and where the value of p is real and negative. When any is found, the
// outputs are replaced: margins of at least 1 first, then those below 1.
void gainMarginsAt(const ComplexVector& candidates, const TransferFn& p, std::vector<double>& gainMargins,
                   std::vector<double>& frequencies);

// Appends the phase margin (degrees) at every candidate frequency that is real and
// positive (within 2^-26).
void phaseMarginsAt(const ComplexVector& candidates, const TransferFn& p, std::vector<double>& phaseMargins,
                    std::vector<double>& frequencies);

// The system whose value at z is k's value at 1/z: both coefficient vectors reversed
// and padded at the end. Throws QZException for a system without coefficients.
TransferFn reverseCoefficients(const TransferFn& k);

}  // namespace vorlix::control
