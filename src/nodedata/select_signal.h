// One signal of a sample as a double, chosen by a numeric signal index.
//
// Indices per sample type:
//   CoreDouble, CoreInteger, CoreDioSample: any index gives the value (dio).
//   CoreComplex: 0 real, 1 imag, 2 magnitude, 3 angle.
//   CoreAuxInSample: 0 auxin0, 1 auxin1.
//   CoreDemodSample: 0 x, 1 y, 2 r, 3 theta, 4 frequency, 5 phase, 6 auxin0,
//     7 auxin1, 8 dio, 9 trigger, 100-118 bit (index - 100) of trigger.
//   CoreImpedanceSample: 0 realz, 1 imagz, 2 magnitude, 3 angle, 4 frequency,
//     5 phase, 6 param0, 7 param1, 8 flags, 9 trigger, 10 drive, 11 bias,
//     100-118 bit (index - 100) of trigger.
//   CoreCounterSample: 0 counter, 1 trigger, 100-118 bit (index - 100) of trigger.
//   CoreTriggerSample: 0 trigger, 1 dio, 2 sequenceindex, 100-107 bits of
//     trigger, 110-113 bits of awgtrigger, 120-127 bits of missedtriggers.
//   CorePwaWave: 0 timestamp, 1 samplecount, 2 frequency, 3 inputselect,
//     4 oscselect, 5 harmonic, 6 type, 7 mode, 8 overflow, 9 commensurable.
// Any other index throws QZAPIException ("Illegal signal index " + index + ".";
// for CorePwaWave "Illegal signal index.").
#pragma once

#include <cstdint>

#include "nodedata/core_samples.h"

namespace vorlix {

class CorePwaWave;

double selectSignal(const CoreDouble& sample, uint64_t index) noexcept;
double selectSignal(const CoreInteger& sample, uint64_t index) noexcept;
double selectSignal(const CoreComplex& sample, uint64_t index);
double selectSignal(const CoreDemodSample& sample, uint64_t index);
double selectSignal(const CoreAuxInSample& sample, uint64_t index);
double selectSignal(const CoreDioSample& sample, uint64_t index) noexcept;
double selectSignal(const CoreCounterSample& sample, uint64_t index);
double selectSignal(const CoreTriggerSample& sample, uint64_t index);
double selectSignal(const CoreImpedanceSample& sample, uint64_t index);
double selectSignal(const CorePwaWave& sample, uint64_t index);

// Bit (index - 100) of a trigger word as 0.0 or 1.0, for the indices 100 to 118;
// any other index throws as above.
double selectTriggerBit(uint32_t trigger, uint64_t index);

}  // namespace vorlix
