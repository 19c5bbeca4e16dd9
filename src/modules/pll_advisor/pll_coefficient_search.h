// The search for the PI coefficients of an instrument's PLL: from a target loop
// bandwidth and the demodulator filter order it chooses the demodulator
// bandwidth (a fitted table per order), the PLL rate, the proportional gain kp
// and the integral gain ki (the derivative gain becomes 0), aiming at a closed
// loop of about the target bandwidth with an order-dependent phase margin.
//
// It places the gain crossover where the plant's phase leaves the wanted margin,
// sets kp from the plant's gain there, then moves the PI corner in frequency-
// scaled steps until the interpolated phase margin at the 0 dB crossing passes
// the goal, and refines ki on a finer grid around that crossing.
//
// Pure apart from its debug and warning log lines; any thread may call it.
#pragma once

#include <cstdint>

namespace vorlix {

// The values a search reads and writes; the module's internal values.
struct PllSearchValues {
  double targetBandwidth = 10000.0;  // Hz; read only
  int64_t order = 1;                 // an order outside 1 to 8 becomes 1
  double demodBandwidth = 20000.0;   // Hz; written
  double kp = 1.0;                   // written unless the search ends early
  double ki = 0.0;                   // kept where the search leaves it unchanged
  double kd = 0.0;                   // written: 0
  uint64_t rateIndex = 0;            // written: 0 to 7
  double rate = 0.0;                 // Hz, written: 14062500/2^rateIndex
};

// Logs "Illegal demodulator order N." at warning for an order outside 1 to 8.
// Never throws but for allocation failures.
void searchPllCoefficients(PllSearchValues& values);

}  // namespace vorlix
