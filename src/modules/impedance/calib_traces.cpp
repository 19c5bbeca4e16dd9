/*
 * Names the modes, steps and inputs of the impedance compensation, sets up traces, and derives
 * step lists for unmeasured ranges from other traces. Each calculate method hands its own RuleSpec
 * to applyRule, which checks, copies and scales through member pointers, so the five rules differ
 * only in data. A rule reads the traces as they stand at the call, so one that builds on another
 * rule's result must run after it. The rules leave the interpolators alone; buildInterpolators is
 * a separate call.
 */
#include "modules/impedance/calib_traces.h"

#include <limits>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "modules/impedance/complex_division.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void throwUnhandledStep() {
  VORLIX_THROW(QZException("Unhandled zIndex when making POINTS XY identifier."));
}

// Holds what the two inputs have in common; the callers supply only the text for number 0.
std::string inputNumberToString(int64_t input, const char* direct) {
  switch (input) {
    case kImpedanceInputDirect:
      return direct;
    case kImpedanceInputAux1:
      return "AUXIN1";
    case kImpedanceInputAux2:
      return "AUXIN2";
    default:
      VORLIX_THROW(QZException("Invalid number for impedance input."));
  }
}

// What one calculation rule touches: the step list it derives, the nominal pair
// it copies, whether it copies FREQUENCY and the common-mode list, and its bits.
struct RuleSpec {
  // Pointers to members, not to one trace's data, so the same spec reads the source, the divisors
  // and the target.
  CalibComplexList CalibTrace::*list;
  CalibPair CalibTrace::*pair;
  bool copiesFrequency;
  bool copiesCommonMode;
  uint32_t copiedBit;
  uint32_t computedBit;
};

constexpr RuleSpec kShort4T{&CalibTrace::SHORT, &CalibTrace::SHORTRL, true, true, kCalibFlagShort4TCopied,
                            kCalibFlagShort4TComputed};
constexpr RuleSpec kOpen4T{&CalibTrace::OPEN, &CalibTrace::OPENRC, true, false, kCalibFlagOpen4TCopied,
                           kCalibFlagOpen4TComputed};
constexpr RuleSpec kLoad4T{&CalibTrace::LOAD, &CalibTrace::LOADRC, true, false, kCalibFlagLoad4TCopied,
                           kCalibFlagLoad4TComputed};
constexpr RuleSpec kShort2T{&CalibTrace::SHORT2PT, &CalibTrace::SHORT2TRL, false, false, kCalibFlag2TCopied,
                            kCalibFlagShort2TComputed};
constexpr RuleSpec kLoad2T{&CalibTrace::LOAD2PT, &CalibTrace::LOAD2TRC, false, false, kCalibFlag2TCopied,
                           kCalibFlagLoad2TComputed};

[[noreturn]] void throwIllegalRule() {
  VORLIX_THROW(QZException("Illegal calculation rule for impedance trace."));
}

void applyRule(std::vector<CalibTrace>& traces, uint64_t row, const std::vector<uint64_t>& rule,
               const RuleSpec& spec) {
  // This comes before the row check, so an empty rule is accepted even when the row is out of
  // range.
  if (rule.empty()) {
    return;
  }
  // Everything is checked before anything is copied, so a refused rule leaves
  // the traces as they were.
  if (rule.size() != 1 && rule.size() != 3) {
    throwIllegalRule();
  }
  if (row >= traces.size()) {
    throwIllegalRule();
  }
  for (uint64_t index : rule) {
    if (index >= traces.size()) {
      throwIllegalRule();
    }
  }
  // The length is taken from r0 before anything is copied, since it becomes the length of the
  // row's list.
  const CalibTrace& source = traces[rule[0]];
  const size_t points = (source.*spec.list).size();
  if (rule.size() == 3) {
    // After the copy the row's list has r0's length; every other list read at
    // each point must be at least as long.
    for (size_t i = 1; i < 3; ++i) {
      // The row's own list is exempt because r0's copy replaces it first. With row 2 and rule (0,
      // 1, 2), list 2 may start empty: it has r0's length by the time it is read as divisor.
      if (rule[i] != row && (traces[rule[i]].*spec.list).size() < points) {
        throwIllegalRule();
      }
    }
  }

  // If r0 is the row, source and target are one object; the self-assignments change nothing and
  // the list is scaled in place.
  CalibTrace& target = traces[row];
  target.*spec.pair = source.*spec.pair;
  if (spec.copiesFrequency) {
    target.FREQUENCY = source.FREQUENCY;
  }
  if (spec.copiesCommonMode) {
    target.COMMONMODE = source.COMMONMODE;
  }
  target.*spec.list = source.*spec.list;
  if (rule.size() == 1) {
    // Bits are only added, so a list first copied and later computed carries both.
    target.FLAGS |= spec.copiedBit;
    return;
  }
  target.FLAGS |= spec.computedBit;
  CalibComplexList& values = target.*spec.list;
  // These refer to the live lists, so an r1 or r2 equal to the row yields r0's values, not what
  // the row held before the call.
  const CalibComplexList& numerators = traces[rule[1]].*spec.list;
  const CalibComplexList& divisors = traces[rule[2]].*spec.list;
  // With 100 in r0, 6 in r1 and 3 in r2, the point becomes 100 * (6 / 3) = 200.
  for (size_t k = 0; k < points; ++k) {
    // Point k of the row is written only after points k of r1 and r2 are read,
    // so r1 or r2 may be the row itself.
    values[k] = values[k] * smithDivide(numerators[k], divisors[k]);
  }
}

}  // namespace

std::string impedanceCalibrationModeToString(ImpedanceCalibMode_enum mode) {
  switch (mode) {
    case QZ_IMPEDANCE_CALIB_MODE_NONE:
      return "NONE";
    case QZ_IMPEDANCE_CALIB_MODE_S:
      return "S";
    case QZ_IMPEDANCE_CALIB_MODE_O:
      return "O";
    case QZ_IMPEDANCE_CALIB_MODE_SO:
      return "SO";
    case QZ_IMPEDANCE_CALIB_MODE_L:
      return "L";
    case QZ_IMPEDANCE_CALIB_MODE_SL:
      return "SL";
    case QZ_IMPEDANCE_CALIB_MODE_OL:
      return "OL";
    case QZ_IMPEDANCE_CALIB_MODE_SOL:
      return "SOL";
    case QZ_IMPEDANCE_CALIB_MODE_LLL:
      return "LLL";
    case QZ_IMPEDANCE_CALIB_MODE_INTERNAL:
      return "INTERNAL";
  }
  // Reached only by a value that is no enumerator, such as 9 cast from a stored number.
  VORLIX_THROW(QZException("Unknown compensation mode."));
}

std::string impedanceStep2String(ImpedanceCalibMode_enum mode, uint64_t step) {
  const bool threeLoads = mode == QZ_IMPEDANCE_CALIB_MODE_LLL;
  switch (step) {
    case kCalibStepShort:
      return threeLoads ? "LOAD0" : "SHORT";
    case kCalibStepOpen:
      return threeLoads ? "LOAD1" : "OPEN";
    case kCalibStepLoad:
      return threeLoads ? "LOAD2" : "LOAD";
    // These two names do not depend on the mode, so in mode LLL steps 1 and 3 both give LOAD1.
    // stepList refuses both indices.
    case 3:
      return "LOAD1";
    case 4:
      return "LOAD2";
    case kCalibStepCommonMode:
      return "COMMONMODE";
    case kCalibStepShort2T:
      return "SHORT2PT";
    case kCalibStepLoad2T:
      return "LOAD2PT";
    default:
      throwUnhandledStep();
  }
}

std::string impedanceCurrentInputNumberToString(int64_t input) { return inputNumberToString(input, "CURRENTINPUT1"); }

std::string impedanceVoltageInputNumberToString(int64_t input) { return inputNumberToString(input, "VOLTAGEINPUT1"); }

CalibTrace::CalibTrace(std::string traceName, uint64_t points)
    : name(std::move(traceName)), FREQUENCY(points, kNaN) {
  // Going through kCalibStepLists means that an index added there needs a case in stepList too, or
  // this constructor throws.
  for (uint64_t step : kCalibStepLists) {
    stepList(step).assign(points, {kNaN, kNaN});
  }
}

CalibComplexList& CalibTrace::stepList(uint64_t step) {
  // Casting const away is valid here because this overload runs only on a non-const trace.
  return const_cast<CalibComplexList&>(static_cast<const CalibTrace&>(*this).stepList(step));
}

const CalibComplexList& CalibTrace::stepList(uint64_t step) const {
  switch (step) {
    case kCalibStepShort:
      return SHORT;
    case kCalibStepOpen:
      return OPEN;
    case kCalibStepLoad:
      return LOAD;
    case kCalibStepCommonMode:
      return COMMONMODE;
    case kCalibStepShort2T:
      return SHORT2PT;
    case kCalibStepLoad2T:
      return LOAD2PT;
    default:
      throwUnhandledStep();
  }
}

void CalibTrace::buildInterpolators() {
  // When a later list is too short, the interpolators before it have already been rebuilt.
  interpolatorShort.init(FREQUENCY, SHORT);
  interpolatorOpen.init(FREQUENCY, OPEN);
  interpolatorLoad.init(FREQUENCY, LOAD);
  interpolatorShort2T.init(FREQUENCY, SHORT2PT);
  interpolatorLoad2T.init(FREQUENCY, LOAD2PT);
}

void CalibTraces::calculateShort4T(uint64_t row, const std::vector<uint64_t>& rule) {
  applyRule(traces, row, rule, kShort4T);
}

void CalibTraces::calculateOpen4T(uint64_t row, const std::vector<uint64_t>& rule) {
  applyRule(traces, row, rule, kOpen4T);
}

void CalibTraces::calculateLoad4T(uint64_t row, const std::vector<uint64_t>& rule) {
  applyRule(traces, row, rule, kLoad4T);
}

// The two-terminal rules keep the row's own FREQUENCY, so r0 must share the row's grid for the
// copied list to fit it.
void CalibTraces::calculateShort2T(uint64_t row, const std::vector<uint64_t>& rule) {
  applyRule(traces, row, rule, kShort2T);
}

void CalibTraces::calculateLoad2T(uint64_t row, const std::vector<uint64_t>& rule) {
  applyRule(traces, row, rule, kLoad2T);
}

void CalibTraces::defaultFreqLimits() {
  // The first pair allows up to 10 MHz in the 10 mA range. Zero pairs fill each list to 8, the
  // length the file reader expects, and 8 + 8 exactly uses the 16 pairs the binary header has room
  // for.
  FREQLIMIT4T = {{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  FREQLIMIT2T = {{0.01, 1e7}, {0.001, 1e6}, {1e-4, 5e4}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  VORLIX_LOG(debug) << "Wrote default frequency limits for setting min current range to calib data.";
}

}  // namespace vorlix
