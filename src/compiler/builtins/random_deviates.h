// The uniform and normal numbers of the random waveforms, built from the raw
// outputs of a Mersenne Twister in one fixed way, so that a program gives the
// same samples with every standard library: a unit number carries 53 bits and
// may be 1.0, and the polar method hands out the first deviate of a pair first.
// Header only; any thread, each with its own engine and pair state.
#pragma once

#include <cmath>
#include <cstdint>

namespace vorlix::compiler {

// A unit number from one draw of a 64-bit engine: the draw rounded to the
// nearest double and divided by 2^64. A draw within 2^10 of 2^64 gives 1.0.
template <class Engine64>
double unitUniform64(Engine64& engine) {
  return static_cast<double>(static_cast<uint64_t>(engine())) / 18446744073709551616.0;
}

// A unit number from two draws of a 32-bit engine, the first the low part:
// (low + high × 2^32) ÷ 2^64, summed in double arithmetic.
template <class Engine32>
double unitUniform32(Engine32& engine) {
  const double low = static_cast<double>(static_cast<uint32_t>(engine()));
  const double high = static_cast<double>(static_cast<uint32_t>(engine()));
  return (low + high * 4294967296.0) / 18446744073709551616.0;
}

// Standard normal deviates by the polar method, two from each accepted pair of
// unit numbers; the second is kept for the next call. One per waveform call.
class PolarDeviates {
 public:
  // The next deviate; `unit` returns the next unit number.
  template <class Unit>
  double next(Unit&& unit) {
    if (saved_) {
      saved_ = false;
      return savedValue_;
    }
    double y1;
    double y2;
    double s;
    do {
      y1 = 2 * unit() - 1;
      y2 = 2 * unit() - 1;
      s = y2 * y2 + y1 * y1;
    } while (!(s < 1 && y1 != 0 && y2 != 0));
    double logS;
    if (s > 0.0001) {
      logS = std::log(s);
    } else {
      // Tiny pairs are scaled up by a power of two first, so that s keeps its
      // precision; ln s gains the exponent back as k × ln 4.
      int exponent = 0;
      std::frexp(std::fmax(std::fabs(y1), std::fabs(y2)), &exponent);
      const int k = exponent - 1;
      y1 = std::ldexp(y1, -k);
      y2 = std::ldexp(y2, -k);
      s = y2 * y2 + y1 * y1;
      logS = std::log(s) + k * 1.3862943611198906;
    }
    const double m = std::sqrt(-2 * logS / s);
    savedValue_ = m * y2;
    saved_ = true;
    return m * y1;
  }

 private:
  double savedValue_ = 0.0;
  bool saved_ = false;
};

}  // namespace vorlix::compiler
