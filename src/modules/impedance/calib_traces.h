// The compensation data of the impedance module: a header that describes one
// compensation (mode, device, time, comment, frequency range and limits, inputs)
// and one CalibTrace per current/voltage range combination, holding the frequency
// grid and, per frequency point, the complex value of every compensation step.
//
// The data has two stored forms: the JSON text of ".cal" files
// (writeCalibTraceJSON, parseCalibTraceJSON) and the binary image the instrument
// takes (writeCalibTraceBinary). The calculation rules derive the step lists of
// ranges that were not measured from those that were.
//
// Field names are the keys of the file form, so they are written in capitals.
// Invariants the users keep: every trace of one object has the same number of
// points, and every step list of a trace is as long as its FREQUENCY list (the
// file reader pads lists to make it so; the binary image and the rules check it).
//
// An object belongs to one impedance module and is used on that module's thread
// only; it has no lock. Copies are deep; traces are held by value.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/impedance/interpolator_complex_pchip.h"

namespace vorlix {

// The compensation mode: a combination of the step bits 1 (short), 2 (open) and
// 4 (load), or 8 (three loads), or 16 (the instrument's internal calibration).
enum ImpedanceCalibMode_enum : uint32_t {
  QZ_IMPEDANCE_CALIB_MODE_NONE = 0,
  QZ_IMPEDANCE_CALIB_MODE_S = 1,
  QZ_IMPEDANCE_CALIB_MODE_O = 2,
  QZ_IMPEDANCE_CALIB_MODE_SO = 3,
  QZ_IMPEDANCE_CALIB_MODE_L = 4,
  QZ_IMPEDANCE_CALIB_MODE_SL = 5,
  QZ_IMPEDANCE_CALIB_MODE_OL = 6,
  QZ_IMPEDANCE_CALIB_MODE_SOL = 7,
  QZ_IMPEDANCE_CALIB_MODE_LLL = 8,
  QZ_IMPEDANCE_CALIB_MODE_INTERNAL = 16,
};

// Step indices: they address the step lists of a trace and name them
// (impedanceStep2String). Indices 3 and 4 have names but no list.
constexpr uint64_t kCalibStepShort = 0;  // the first load in mode LLL
constexpr uint64_t kCalibStepOpen = 1;   // the second load in mode LLL
constexpr uint64_t kCalibStepLoad = 2;   // the third load in mode LLL
constexpr uint64_t kCalibStepCommonMode = 8;
constexpr uint64_t kCalibStepShort2T = 9;
constexpr uint64_t kCalibStepLoad2T = 10;
// The indices that have a list, in index order.
constexpr uint64_t kCalibStepLists[] = {kCalibStepShort,      kCalibStepOpen,    kCalibStepLoad,
                                        kCalibStepCommonMode, kCalibStepShort2T, kCalibStepLoad2T};

// Most frequency points a trace of a compensation may have: the module measures
// no more and sends no file that holds more.
constexpr uint64_t kMaxCalibPoints = 1500;

// Input numbers of the header's CURRENTINPUT and VOLTAGEINPUT.
constexpr int64_t kImpedanceInputDirect = 0;  // the current (voltage) input itself
constexpr int64_t kImpedanceInputAux1 = 8;
constexpr int64_t kImpedanceInputAux2 = 9;

// FLAGS bits: how the step lists of a trace came about. Only the calculation
// rules set them; they travel to the instrument in both stored forms.
constexpr uint32_t kCalibFlagShort4TComputed = 0x0001;
constexpr uint32_t kCalibFlagOpen4TComputed = 0x0002;
constexpr uint32_t kCalibFlagLoad4TComputed = 0x0004;
constexpr uint32_t kCalibFlagShort4TCopied = 0x0010;
constexpr uint32_t kCalibFlagOpen4TCopied = 0x0020;
constexpr uint32_t kCalibFlagLoad4TCopied = 0x0040;
constexpr uint32_t kCalibFlagShort2TComputed = 0x0100;
constexpr uint32_t kCalibFlagLoad2TComputed = 0x0400;
// Either two-terminal list copied from one trace (one bit for both).
constexpr uint32_t kCalibFlag2TCopied = 0x4000;

using CalibComplexList = std::vector<std::complex<double>>;
// Nominal values of a compensation load (resistance and inductance or
// capacitance), or a frequency limit (current range in A, frequency in Hz).
using CalibPair = std::pair<double, double>;
using CalibInterpolator = InterpolatorComplexPchip<double, std::complex<double>>;

// The text of a mode ("NONE", "S", "O", "SO", "L", "SL", "OL", "SOL", "LLL",
// "INTERNAL"). Throws QZException "Unknown compensation mode." for any other value.
std::string impedanceCalibrationModeToString(ImpedanceCalibMode_enum mode);

// The name of a step list: index 0 "SHORT" (mode LLL: "LOAD0"), 1 "OPEN" ("LOAD1"),
// 2 "LOAD" ("LOAD2"), 3 "LOAD1", 4 "LOAD2", 8 "COMMONMODE", 9 "SHORT2PT",
// 10 "LOAD2PT". Throws QZException "Unhandled zIndex when making POINTS XY
// identifier." for any other index.
std::string impedanceStep2String(ImpedanceCalibMode_enum mode, uint64_t step);

// "CURRENTINPUT1" / "VOLTAGEINPUT1" for 0, "AUXIN1" for 8, "AUXIN2" for 9. Throw
// QZException "Invalid number for impedance input." for any other number.
std::string impedanceCurrentInputNumberToString(int64_t input);
std::string impedanceVoltageInputNumberToString(int64_t input);

// One current/voltage range combination of a compensation.
struct CalibTrace {
  // Empty lists, unit gains, zero pairs and offsets.
  CalibTrace() = default;
  // A trace for a compensation of `points` frequency points: FREQUENCY holds
  // `points` NaN values and every step list `points` values NaN + NaN i.
  CalibTrace(std::string name, uint64_t points);

  // The step list of a step index (kCalibStepLists). Throws QZException "Unhandled
  // zIndex when making POINTS XY identifier." for an index without a list.
  CalibComplexList& stepList(uint64_t step);
  const CalibComplexList& stepList(uint64_t step) const;

  // Builds the five interpolators over FREQUENCY (fewer than two points leave
  // them empty). Throws QZException when an interpolated list is shorter than
  // FREQUENCY.
  void buildInterpolators();

  // A label; neither stored form carries it.
  std::string name;
  uint32_t FLAGS = 0;
  uint32_t VOLTAGECHANNEL = 0;
  uint32_t CURRENTCHANNEL = 0;
  uint32_t OUTPUTCHANNEL = 0;
  std::vector<float> VOLTAGERANGES;
  std::vector<float> CURRENTRANGES;
  float EXTVOLTAGEGAIN = 1.0F;
  float EXTCURRENTGAIN = 1.0F;
  CalibPair SHORTRL{0.0, 0.0};
  CalibPair OPENRC{0.0, 0.0};
  CalibPair LOADRC{0.0, 0.0};
  CalibPair SHORT2TRL{0.0, 0.0};
  CalibPair OPEN2TRC{0.0, 0.0};
  CalibPair LOAD2TRC{0.0, 0.0};
  // Frequency grid in Hz.
  std::vector<double> FREQUENCY;
  // Step lists, one value per frequency point.
  CalibComplexList SHORT;       // step 0
  CalibComplexList OPEN;        // step 1
  CalibComplexList LOAD;        // step 2
  CalibComplexList COMMONMODE;  // step 8
  CalibComplexList SHORT2PT;    // step 9
  CalibComplexList LOAD2PT;     // step 10
  double VOLTAGEOFFSET = 0.0;
  double CURRENTOFFSET = 0.0;
  // Over FREQUENCY; none for the common-mode list.
  CalibInterpolator interpolatorShort;
  CalibInterpolator interpolatorOpen;
  CalibInterpolator interpolatorLoad;
  CalibInterpolator interpolatorShort2T;
  CalibInterpolator interpolatorLoad2T;
};

// The header fields of a compensation. Assigning a header copies every field
// and leaves the traces alone: `traces.header() = other.header();`.
struct CalibTracesHeader {
  // Layout version; stored and passed on, never checked.
  uint32_t VERSION = 1;
  // Serial of the device the data belongs to.
  std::string DEVICE;
  std::string TIME;
  std::string COMMENT;
  std::string PREAMP;
  std::string LASTINTERNALCALIB;
  ImpedanceCalibMode_enum MODE = QZ_IMPEDANCE_CALIB_MODE_NONE;
  // First and last frequency of the traces, Hz, and the points per trace.
  double START = 1000.0;
  double STOP = 10000.0;
  int64_t POINTS = 2;
  // The instrument's compensation delays.
  std::vector<double> COMPDELAY;
  // Frequency limits of the four- and two-terminal measurement: pairs (current
  // range in A, highest frequency in Hz).
  std::vector<CalibPair> FREQLIMIT4T;
  std::vector<CalibPair> FREQLIMIT2T;
  // Input numbers (kImpedanceInput...).
  int64_t CURRENTINPUT = kImpedanceInputDirect;
  int64_t VOLTAGEINPUT = kImpedanceInputDirect;
};

class CalibTraces : public CalibTracesHeader {
 public:
  CalibTracesHeader& header() noexcept { return *this; }
  const CalibTracesHeader& header() const noexcept { return *this; }

  // Calculation rules: each derives one step list of trace `row` from the traces
  // named by `rule` (indices into `traces`):
  //  - an empty rule does nothing;
  //  - (r0): row takes r0's list, its nominal pair and (4T rules) FREQUENCY, and
  //    calculateShort4T also the common-mode list; the rule's "copied" bit is set;
  //  - (r0, r1, r2): the same copy, the rule's "computed" bit, then every point
  //    becomes X[r0] * (X[r1] / X[r2]) (Smith's division: NaN + NaN i where the
  //    r2 value is zero or not finite).
  // Throws QZException "Illegal calculation rule for impedance trace." before
  // anything changes for a rule of another length, a row or rule index outside
  // the traces, or (three entries) an r1 or r2 list shorter than r0's.
  void calculateShort4T(uint64_t row, const std::vector<uint64_t>& rule);  // list 0, bits 0x10 / 0x1
  void calculateOpen4T(uint64_t row, const std::vector<uint64_t>& rule);   // list 1, bits 0x20 / 0x2
  void calculateLoad4T(uint64_t row, const std::vector<uint64_t>& rule);   // list 2, bits 0x40 / 0x4
  void calculateShort2T(uint64_t row, const std::vector<uint64_t>& rule);  // list 9, bits 0x4000 / 0x100
  void calculateLoad2T(uint64_t row, const std::vector<uint64_t>& rule);   // list 10, bits 0x4000 / 0x400

  // Replaces both frequency-limit lists by their 8-pair defaults and logs it at debug.
  void defaultFreqLimits();

  // The ".cal" text: a fixed layout, numbers with at most 8 significant digits,
  // texts escaped as JSON. Non-finite numbers are written as null, except in step
  // lists: a step list holding a non-finite part is left out (the reader pads it
  // with NaN). Without traces the header object is written empty. On success
  // `text` holds exactly the text's bytes; throws the QZException of the mode and
  // input texts (text unchanged then).
  void writeCalibTraceJSON(std::vector<uint8_t>& text) const;

  // Reads a ".cal" text for the device with serial `device`. Keys are matched
  // without regard to case; missing header members keep their defaults; texts
  // are stored XML-escaped; unless both limit lists hold 8 pairs both take the
  // defaults; traces without FREQUENCY or ranges are dropped; short or missing
  // step lists become NaN; null in a real field reads as NaN.
  // Empty input does nothing. A text that is no strict JSON (invalid UTF-8 and
  // nesting deeper than 64 levels included) is logged at error and leaves the
  // object unchanged. Otherwise the traces are removed first and the object
  // keeps what was read when a failure ends the read:
  //  - QZException "Internal calibration cannot be transferred between devices."
  //    for a header of mode INTERNAL whose DEVICE differs from `device` (case
  //    ignored), whatever the order of the members;
  //  - QZException "Invalid input type for current input." / "... voltage input.";
  //  - boost::property_tree::ptree_bad_data "<key>: not a number" (the key as the
  //    text writes it) for a number that does not convert.
  void parseCalibTraceJSON(const std::vector<uint8_t>& text, const std::string& device);

  // The binary image the instrument takes; `image` is replaced (empty when there
  // are no traces). Throws QZException, with `image` unchanged, when the limit
  // lists hold more than 16 pairs together, when a step list is shorter than its
  // trace's FREQUENCY, or when the image would exceed 4 GiB.
  void writeCalibTraceBinary(std::vector<uint8_t>& image) const;

  std::vector<CalibTrace> traces;
};

}  // namespace vorlix
