// Rational transfer functions of single-input single-output linear systems, in
// continuous time (variable s) or discrete time (variable z), with an optional pure
// delay; their series and feedback connections, integer powers and Pade forms.
//
// Values only: no shared state, no input or output; any thread may use them. The
// operations throw QZException (code 0x8000) for inconsistent arguments, before
// building a result and without changing their operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::control {

// Sampling time, delay and names of a system.
struct SystemProperties {
  SystemProperties() = default;
  SystemProperties(double samplingTime, double delay, std::string inputName = {}, std::string outputName = {},
                   std::string name = {});

  // Seconds; exactly 0 means continuous time.
  double samplingTime = 0.0;
  // Seconds for a continuous system, samples for a discrete one.
  double delay = 0.0;
  std::string inputName;
  std::string outputName;
  std::string name;
};

// Numerator and denominator coefficients, highest power first. Every constructor but
// the default one normalises them (normalizeNumDen): both have one length and,
// unless both are empty, not both begin with 0. Copy assignment copies as it is.
class TransferFn {
 public:
  TransferFn() = default;
  TransferFn(const std::vector<double>& numerator, const std::vector<double>& denominator,
             const SystemProperties& properties);
  TransferFn(const TransferFn& other);
  TransferFn& operator=(const TransferFn& other) = default;
  virtual ~TransferFn();

  // True only for the Pade factor that pade() builds internally.
  virtual bool isPade() const { return false; }

  // Replaces the system by its n-th power: n = 0 gives 1/1 with delay 0 (sampling
  // time and signal names kept), n = 1 keeps the coefficients, n >= 2 multiplies n
  // copies (delays add). The name becomes empty. Returns *this.
  // Throws QZException for n >= 2 on a system without coefficients.
  TransferFn& power(uint64_t n);

  // The gain at s = 0 (z = 1) after cancelling common factors of s (z); the delay
  // does not count. +inf for an integrator, 0 for a zero numerator.
  double dcGain() const;

  std::vector<double> numerator;
  std::vector<double> denominator;
  SystemProperties properties;
};

// Pads the shorter vector at its front with zeros, then removes the leading
// positions where both are exactly 0 (all of them for two zero polynomials).
void normalizeNumDen(std::vector<double>& numerator, std::vector<double>& denominator);

// The series connection a·b (the signal passes b first): products of numerators and
// denominators, a's sampling time, the sum of the delays, an empty name.
// Throws QZException "Sampling times must agree." when the sampling times differ, and
// when either system has no coefficients.
TransferFn mult(const TransferFn& a, const TransferFn& b);

// The closed loop from g's input to g's output with h in the return path, the fed-back
// signal added with the factor `sign`: g / (1 - sign·g·h). Sampling time and names are
// g's, the delay is the sum of both delays (replace them by pade() first to keep a
// delay inside the loop). Throws QZException "Feedback interconnection has infinite
// gain at all frequencies due to singular algebraic loops." when the closed-loop
// denominator vanishes, and when either system has no coefficients.
TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign);
// Negative feedback: g / (1 + g·h).
TransferFn feedback(const TransferFn& g, const TransferFn& h);

struct PadeCoefficients {
  std::vector<double> numerator;
  std::vector<double> denominator;
};
// The [n/n] Pade approximation of exp(-sT), the denominator monic. T = 0 gives [1]
// and [1].
PadeCoefficients padeCoefficients(double delay, uint64_t order);

// The delay-free form of a system. Continuous: the system times the Pade factor of
// the given order (order 0 drops the delay). Discrete: a delay of d whole samples
// becomes a factor z^-d (fractions are dropped). The result keeps the system's
// properties with delay 0; a discrete system without positive delay is returned as is.
// Throws QZException for a continuous system without coefficients.
TransferFn pade(const TransferFn& sys, uint64_t order);
// The same with the order chosen from the delay: 0 without delay, else
// ceil(delay + 3) up to 10.
TransferFn pade(const TransferFn& sys);

namespace detail {
// Throws QZException when the system has no numerator or no denominator coefficients.
void requireCoefficients(const TransferFn& sys);
}  // namespace detail

}  // namespace vorlix::control
