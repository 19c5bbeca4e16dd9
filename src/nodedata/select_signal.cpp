/*
 * Maps a numeric signal index to one value of a sample, returned as double. Low indices name
 * fields or values derived from them, such as magnitude and phase, while indices from 100 up name
 * single trigger bits. Types with several signals refuse an index that names none by throwing; the
 * single-value types ignore the index.
 */
#include "nodedata/select_signal.h"

#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/qz_node.h"

namespace vorlix {
namespace {

// The position must stay below 32, the width of the word; the callers check their index range
// first.
double bit(uint32_t word, uint64_t position) noexcept { return static_cast<double>((word >> position) & 1u); }

}  // namespace

double selectTriggerBit(uint32_t trigger, uint64_t index) {
  // Index 100 is bit 0 and index 118 is bit 18. The lower check also keeps the subtraction below
  // from wrapping around.
  if (index < 100 || index > 118) throwExceptionIllegalIndex(index);
  return bit(trigger, index - 100);
}

double selectSignal(const CoreDouble& s, uint64_t) noexcept { return s.value; }

double selectSignal(const CoreInteger& s, uint64_t) noexcept { return static_cast<double>(s.value); }

double selectSignal(const CoreDioSample& s, uint64_t) noexcept { return static_cast<double>(s.dio); }

double selectSignal(const CoreComplex& s, uint64_t index) {
  switch (index) {
    case 0: return s.real;
    case 1: return s.imag;
    case 2: return complexMagnitude(s.real, s.imag);
    case 3: return complexPhase(s.real, s.imag);
    default: throwExceptionIllegalIndex(index);
  }
}

double selectSignal(const CoreAuxInSample& s, uint64_t index) {
  switch (index) {
    case 0: return s.auxin0;
    case 1: return s.auxin1;
    default: throwExceptionIllegalIndex(index);
  }
}

double selectSignal(const CoreDemodSample& s, uint64_t index) {
  switch (index) {
    case 0: return s.x;
    case 1: return s.y;
    case 2: return complexMagnitude(s.x, s.y);
    case 3: return complexPhase(s.x, s.y);
    case 4: return s.frequency;
    case 5: return s.phase;
    case 6: return s.auxin0;
    case 7: return s.auxin1;
    case 8: return static_cast<double>(s.dio);
    case 9: return static_cast<double>(s.trigger);
    // Indices 10 to 99 land here too and are refused by the range check of the bit lookup.
    default: return selectTriggerBit(s.trigger, index);
  }
}

double selectSignal(const CoreImpedanceSample& s, uint64_t index) {
  switch (index) {
    case 0: return s.realz;
    case 1: return s.imagz;
    case 2: return complexMagnitude(s.realz, s.imagz);
    case 3: return complexPhase(s.realz, s.imagz);
    case 4: return s.frequency;
    case 5: return s.phase;
    case 6: return s.param0;
    case 7: return s.param1;
    case 8: return static_cast<double>(s.flags);
    case 9: return static_cast<double>(s.trigger);
    case 10: return s.drive;
    case 11: return s.bias;
    default: return selectTriggerBit(s.trigger, index);
  }
}

double selectSignal(const CoreCounterSample& s, uint64_t index) {
  switch (index) {
    case 0: return static_cast<double>(s.counter);
    // Going through uint32_t keeps the bit pattern: a trigger of -1 reads as 4294967295, not as
    // -1.
    case 1: return static_cast<double>(static_cast<uint32_t>(s.trigger));
    default: return selectTriggerBit(static_cast<uint32_t>(s.trigger), index);
  }
}

double selectSignal(const CoreTriggerSample& s, uint64_t index) {
  switch (index) {
    case 0: return static_cast<double>(s.trigger);
    case 1: return static_cast<double>(s.dio);
    case 2: return static_cast<double>(s.sequenceindex);
    default: break;
  }
  // Three words share the index space in blocks starting at 100, 110 and 120, so index 112 reads
  // bit 2 of awgtrigger. The gaps, such as 108 or 114 to 119, fall through to the throw, which is
  // why the common bit lookup isn't used here.
  if (index >= 100 && index <= 107) return bit(s.trigger, index - 100);
  if (index >= 110 && index <= 113) return bit(s.awgtrigger, index - 110);
  if (index >= 120 && index <= 127) return bit(s.missedtriggers, index - 120);
  throwExceptionIllegalIndex(index);
}

double selectSignal(const CorePwaWave& s, uint64_t index) {
  switch (index) {
    // A double holds integers exactly only up to 2^53, so a larger timestamp is rounded.
    case 0: return static_cast<double>(s.timestamp);
    case 1: return static_cast<double>(s.samplecount);
    case 2: return s.frequency;
    case 3: return static_cast<double>(s.inputselect);
    case 4: return static_cast<double>(s.oscselect);
    case 5: return static_cast<double>(s.harmonic);
    case 6: return static_cast<double>(s.type);
    case 7: return static_cast<double>(s.mode);
    case 8: return static_cast<double>(s.overflow);
    case 9: return static_cast<double>(s.commensurable);
    default: VORLIX_THROW(QZAPIException("Illegal signal index."));
  }
}

}  // namespace vorlix
