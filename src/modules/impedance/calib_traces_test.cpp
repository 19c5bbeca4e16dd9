/*
 * Checks the calibration data without any file format: the texts for modes, steps and inputs, the
 * initial state of a trace and a header, the default frequency limits, and the rules that compute
 * one trace from others. The rule tests share a fixture of four traces with recognisable values
 * and run a table of five calculation methods through the same checks. A rule with one entry
 * copies from that trace, one with three entries scales the first by the quotient of the other
 * two, and an empty one leaves the row alone. Illegal rules must throw before the row is touched.
 */
#include "modules/impedance/calib_traces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using Complex = std::complex<double>;
// A point counts as missing only when both parts are NaN.
bool isNaN(Complex z) { return std::isnan(z.real()) && std::isnan(z.imag()); }

TEST(CalibTexts, ModeTexts) {
  // The values up to 7 are sums of bits: S is 1, O is 2 and L is 4, so SL is 5 and SOL is 7. LLL
  // and INTERNAL have values of their own and do not combine.
  const std::pair<uint32_t, const char*> modes[] = {{0, "NONE"}, {1, "S"},   {2, "O"},   {3, "SO"},
                                                    {4, "L"},    {5, "SL"},  {6, "OL"},  {7, "SOL"},
                                                    {8, "LLL"},  {16, "INTERNAL"}};
  for (const auto& [value, text] : modes) {
    EXPECT_EQ(text, impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode_enum>(value)));
  }
  // 9 and 17 are LLL and INTERNAL with the S bit added, and 15 is LLL with all three bits. None of
  // them has a text.
  for (uint32_t value : {9u, 15u, 17u, 32u}) {
    VORLIX_EXPECT_THROW_TEXT(impedanceCalibrationModeToString(static_cast<ImpedanceCalibMode_enum>(value)),
                             QZException, "Unknown compensation mode.");
  }
}

TEST(CalibTexts, StepNames) {
  struct Case {
    uint32_t mode;
    uint64_t step;
    const char* name;
  };
  // Only the names of steps 0 to 2 are shown to depend on the mode: step 1 is LOAD1 in mode 8 but
  // OPEN in mode 3. Step 3 is LOAD1 in both modes tried.
  const Case cases[] = {
      {8, 0, "LOAD0"},      {7, 0, "SHORT"},      {8, 1, "LOAD1"},       {3, 1, "OPEN"},   {8, 2, "LOAD2"},
      {4, 2, "LOAD"},       {7, 3, "LOAD1"},      {8, 3, "LOAD1"},       {0, 4, "LOAD2"},  {8, 8, "COMMONMODE"},
      {16, 9, "SHORT2PT"},  {8, 10, "LOAD2PT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, impedanceStep2String(static_cast<ImpedanceCalibMode_enum>(c.mode), c.step))
        << "mode " << c.mode << ", step " << c.step;
  }
  // 5 and 7 are gaps in the numbering, 11 is one past the last step, and ~0ULL is the largest
  // value the type can hold.
  for (uint64_t step : {5ULL, 7ULL, 11ULL, ~0ULL}) {
    VORLIX_EXPECT_THROW_TEXT(impedanceStep2String(QZ_IMPEDANCE_CALIB_MODE_SOL, step), QZException,
                             "Unhandled zIndex when making POINTS XY identifier.");
  }
}

TEST(CalibTexts, InputTexts) {
  EXPECT_EQ("CURRENTINPUT1", impedanceCurrentInputNumberToString(0));
  EXPECT_EQ("VOLTAGEINPUT1", impedanceVoltageInputNumberToString(0));
  EXPECT_EQ("AUXIN1", impedanceCurrentInputNumberToString(8));
  EXPECT_EQ("AUXIN2", impedanceVoltageInputNumberToString(9));
  // Number 0 has a separate text for each kind of input, while 8 and 9 are shared. The values
  // tried here lie between, above and below these.
  for (int64_t input : {1LL, 7LL, 10LL, -1LL}) {
    VORLIX_EXPECT_THROW_TEXT(impedanceCurrentInputNumberToString(input), QZException,
                             "Invalid number for impedance input.");
    VORLIX_EXPECT_THROW_TEXT(impedanceVoltageInputNumberToString(input), QZException,
                             "Invalid number for impedance input.");
  }
}

TEST(CalibTrace, CompensationTraceIsNaNFilled) {
  const CalibTrace trace("range 1", 3);
  EXPECT_EQ("range 1", trace.name);
  ASSERT_EQ(3u, trace.FREQUENCY.size());
  EXPECT_TRUE(std::isnan(trace.FREQUENCY[2]));
  for (uint64_t step : kCalibStepLists) {
    // Each list gets its full length at once, so points can be assigned by index without resizing.
    ASSERT_EQ(3u, trace.stepList(step).size()) << step;
    EXPECT_TRUE(isNaN(trace.stepList(step)[0])) << step;
  }
  EXPECT_EQ(1.0F, trace.EXTVOLTAGEGAIN);
  EXPECT_EQ(1.0F, trace.EXTCURRENTGAIN);
  EXPECT_EQ(0u, trace.FLAGS);
  EXPECT_TRUE(trace.VOLTAGERANGES.empty());
  // Step 3 has a name but no list of its own, so access to it throws.
  EXPECT_THROW(trace.stepList(3), QZException);
}

TEST(CalibTraces, DefaultsAndHeaderCopy) {
  CalibTraces data;
  EXPECT_EQ(1u, data.VERSION);
  EXPECT_EQ(QZ_IMPEDANCE_CALIB_MODE_NONE, data.MODE);
  EXPECT_EQ(1000.0, data.START);
  EXPECT_EQ(10000.0, data.STOP);
  EXPECT_EQ(2, data.POINTS);
  EXPECT_TRUE(data.FREQLIMIT4T.empty());
  EXPECT_TRUE(data.traces.empty());

  CalibTraces other;
  other.DEVICE = "dev3001";
  other.COMPDELAY = {1e-9, 2e-9};
  other.traces.resize(2);
  data.traces.resize(1);
  // Assigning through header() copies the header fields only. The two objects hold different
  // numbers of traces so that a copied trace list would be noticed.
  data.header() = other.header();
  EXPECT_EQ("dev3001", data.DEVICE);
  EXPECT_EQ(other.COMPDELAY, data.COMPDELAY);
  // Still 1 and not 2: the traces are not part of the header.
  EXPECT_EQ(1u, data.traces.size());
}

TEST(CalibTraces, DefaultFrequencyLimits) {
  testing::LogMessages log;
  CalibTraces data;
  // An entry to begin with shows that the defaults replace the old content and are not appended to
  // it.
  data.FREQLIMIT4T = {{1, 1}};
  data.defaultFreqLimits();
  // Three pairs are in use here and four in the two-terminal list, which has an extra step at
  // 1e-4. Both are filled up to eight with zeros.
  const std::vector<CalibPair> fourTerminal{{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0},
                                            {0, 0},      {0, 0},       {0, 0},       {0, 0}};
  const std::vector<CalibPair> twoTerminal{{0.01, 1e7}, {0.001, 1e6}, {1e-4, 5e4}, {1e-5, 1000},
                                           {0, 0},      {0, 0},       {0, 0},      {0, 0}};
  EXPECT_EQ(fourTerminal, data.FREQLIMIT4T);
  EXPECT_EQ(twoTerminal, data.FREQLIMIT2T);
  EXPECT_TRUE(log.contains("debug", "Wrote default frequency limits for setting min current range to calib data."));
}

// Four traces of three points whose lists and pairs all differ, so that every
// copy shows where it came from.
class CalibRules : public ::testing::Test {
 protected:
  // Appends four traces and does not clear first. Tests that call it again inside a loop therefore
  // have to empty the list themselves, or the old traces would stay in front.
  void SetUp() override {
    for (int t = 0; t < 4; ++t) {
      CalibTrace trace("", 3);
      for (int k = 0; k < 3; ++k) {
        trace.FREQUENCY[k] = 1000.0 * (t + 1) + k;
        for (uint64_t step : kCalibStepLists) {
          // Trace, point and list can be read off the value: trace 2, point 1, step 9 gives (4,
          // 29). The real part is at least 1, so no quotient divides by zero unless a test sets a
          // zero.
          trace.stepList(step)[k] = Complex(t + 1 + k, 10.0 * t + static_cast<double>(step));
        }
      }
      // Trace 2, for example, gets (2.5, 2.25) in each of its six pairs, so a copied pair tells
      // its trace.
      const CalibPair pair{t + 0.5, t + 0.25};
      trace.SHORTRL = trace.OPENRC = trace.LOADRC = pair;
      trace.SHORT2TRL = trace.OPEN2TRC = trace.LOAD2TRC = pair;
      data.traces.push_back(trace);
    }
  }

  CalibTraces data;
};

using RuleMethod = void (CalibTraces::*)(uint64_t, const std::vector<uint64_t>&);

struct RuleCase {
  const char* name;
  RuleMethod method;
  uint64_t step;
  // Pointer to the member that holds this rule's pair, so one test body can serve the five
  // methods.
  CalibPair CalibTrace::*pair;
  bool copiesFrequency;
  bool copiesCommonMode;
  // Which flag the row gets depends on the length of the rule: one bit marks a plain copy, another
  // a computed result.
  uint32_t oneEntryBit;
  uint32_t threeEntryBit;
};

// The four-terminal methods also take over the frequencies, and Short4T alone takes the common
// mode list. Short2T and Load2T share the bit 0x4000 for a copy but have separate bits for a
// computed result.
const RuleCase kRules[] = {
    {"Short4T", &CalibTraces::calculateShort4T, 0, &CalibTrace::SHORTRL, true, true, 0x0010, 0x0001},
    {"Open4T", &CalibTraces::calculateOpen4T, 1, &CalibTrace::OPENRC, true, false, 0x0020, 0x0002},
    {"Load4T", &CalibTraces::calculateLoad4T, 2, &CalibTrace::LOADRC, true, false, 0x0040, 0x0004},
    {"Short2T", &CalibTraces::calculateShort2T, 9, &CalibTrace::SHORT2TRL, false, false, 0x4000, 0x0100},
    {"Load2T", &CalibTraces::calculateLoad2T, 10, &CalibTrace::LOAD2TRC, false, false, 0x4000, 0x0400},
};

TEST_F(CalibRules, OneEntryCopiesFromTheSourceTrace) {
  for (const RuleCase& rule : kRules) {
    data.traces.clear();
    SetUp();
    // A copy, because the call overwrites row 0 and the old values are needed afterwards.
    const CalibTrace before = data.traces[0];
    const CalibTrace& source = data.traces[2];
    (data.*rule.method)(0, {2});
    const CalibTrace& row = data.traces[0];
    // The flags were 0 before, so equality also shows that no other bit was set.
    EXPECT_EQ(rule.oneEntryBit, row.FLAGS) << rule.name;
    EXPECT_EQ(source.*rule.pair, row.*rule.pair) << rule.name;
    EXPECT_EQ(source.stepList(rule.step), row.stepList(rule.step)) << rule.name;
    EXPECT_EQ(rule.copiesFrequency ? source.FREQUENCY : before.FREQUENCY, row.FREQUENCY) << rule.name;
    EXPECT_EQ(rule.copiesCommonMode ? source.COMMONMODE : before.COMMONMODE, row.COMMONMODE) << rule.name;
    // Nothing else changes.
    for (uint64_t step : kCalibStepLists) {
      // The common mode list is excluded because the check above already covers it, for rules that
      // copy it and for those that do not.
      if (step != rule.step && step != kCalibStepCommonMode) {
        EXPECT_EQ(before.stepList(step), row.stepList(step)) << rule.name << " list " << step;
      }
    }
  }
}

TEST_F(CalibRules, ThreeEntriesScaleByTheQuotient) {
  for (const RuleCase& rule : kRules) {
    data.traces.clear();
    SetUp();
    // A zero in r2 at point 1 gives NaN there.
    data.traces[3].stepList(rule.step)[1] = Complex(0, 0);
    // Taken after the zero is set, so that the expected values come from the same input as the
    // calculation.
    const CalibTraces original = data;
    (data.*rule.method)(0, {1, 2, 3});
    const CalibTrace& row = data.traces[0];
    EXPECT_EQ(rule.threeEntryBit, row.FLAGS) << rule.name;
    // The pair is copied from r0 as it stands; only the list is scaled.
    EXPECT_EQ(original.traces[1].*rule.pair, row.*rule.pair) << rule.name;
    for (size_t k = 0; k < 3; ++k) {
      // The result is r0 * (r1 / r2), point by point. For Short4T at point 0 that is (2, 10) * (3,
      // 20) / (4, 30), about (1.445, 6.659).
      const Complex expected = original.traces[1].stepList(rule.step)[k] *
                               (original.traces[2].stepList(rule.step)[k] / original.traces[3].stepList(rule.step)[k]);
      const Complex actual = row.stepList(rule.step)[k];
      // Point 1 needs its own branch, because a NaN is never within a tolerance.
      if (k == 1) {
        EXPECT_TRUE(isNaN(actual)) << rule.name << " " << actual;
      } else {
        EXPECT_NEAR(expected.real(), actual.real(), 1e-12) << rule.name << " point " << k;
        EXPECT_NEAR(expected.imag(), actual.imag(), 1e-12) << rule.name << " point " << k;
      }
    }
  }
}

TEST_F(CalibRules, EqualQuotientTracesKeepTheSource) {
  data.traces[2].LOAD[2] = Complex(0, 0);
  // With r1 and r2 the same trace the quotient is 1 and the source is kept. At point 2 it is 0 /
  // 0, though, so the result there is NaN: equal indexes do not bypass the division.
  data.calculateLoad4T(3, {1, 2, 2});
  const CalibTrace& row = data.traces[3];
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(data.traces[1].LOAD[k].real(), row.LOAD[k].real(), 1e-12);
    EXPECT_NEAR(data.traces[1].LOAD[k].imag(), row.LOAD[k].imag(), 1e-12);
  }
  EXPECT_TRUE(isNaN(row.LOAD[2]));
}

TEST_F(CalibRules, RowMayBeAnOperand) {
  // r1 is the row itself: after the copy it holds r0's values, so the result is
  // r0 * r0 / r2.
  const CalibTraces original = data;
  // At point 0 the quotient is (2, 11) / (3, 21). With the row's old value it would be (1, 1) /
  // (3, 21), so the order of copy and calculation shows in the result.
  data.calculateOpen4T(0, {1, 0, 2});
  for (size_t k = 0; k < 3; ++k) {
    const Complex r0 = original.traces[1].OPEN[k];
    const Complex expected = r0 * (r0 / original.traces[2].OPEN[k]);
    EXPECT_NEAR(expected.real(), data.traces[0].OPEN[k].real(), 1e-12);
    EXPECT_NEAR(expected.imag(), data.traces[0].OPEN[k].imag(), 1e-12);
  }
}

TEST_F(CalibRules, EmptyRuleKeepsTheMeasurement) {
  const CalibTraces original = data;
  data.calculateShort4T(0, {});
  // Row 99 does not exist, yet nothing is thrown: an empty rule ends the call before the row is
  // checked.
  data.calculateLoad2T(99, {});
  EXPECT_EQ(original.traces[0].SHORT, data.traces[0].SHORT);
  EXPECT_EQ(0u, data.traces[0].FLAGS);
}

TEST_F(CalibRules, IllegalRulesThrowBeforeAnythingIsCopied) {
  struct Case {
    const char* what;
    uint64_t row;
    std::vector<uint64_t> rule;
    uint64_t shortenTrace;  // trace whose list is cut to two points, or 99
  };
  // The first two break the allowed lengths of a rule, the next three use an index that is not
  // below the four traces, and the last two cut the list of one operand, which could not supply
  // the third point.
  const Case cases[] = {
      {"two entries", 0, {1, 2}, 99},
      {"four entries", 0, {1, 2, 3, 1}, 99},
      {"row beyond the traces", 4, {1}, 99},
      {"r0 beyond the traces", 0, {4}, 99},
      {"r2 beyond the traces", 0, {1, 2, 17}, 99},
      {"r1 list shorter than r0's", 0, {1, 2, 3}, 2},
      {"r2 list shorter than r0's", 0, {1, 2, 3}, 3},
  };
  for (const RuleCase& rule : kRules) {
    for (const Case& c : cases) {
      data.traces.clear();
      SetUp();
      if (c.shortenTrace != 99) {
        data.traces[c.shortenTrace].stepList(rule.step).resize(2);
      }
      // Copied after the list was cut, so the comparisons show only what the call itself changed.
      const CalibTraces original = data;
      VORLIX_EXPECT_THROW_TEXT((data.*rule.method)(c.row, c.rule), QZException,
                               "Illegal calculation rule for impedance trace.");
      // Row 0 is also inspected where the rule names row 4, which does not exist.
      const CalibTrace& row = data.traces[0];
      // A flag set without its data would mark the row as computed when it is not, so the flags
      // are checked along with the pair and the lists.
      EXPECT_EQ(0u, row.FLAGS) << rule.name << ": " << c.what;
      EXPECT_EQ(original.traces[0].*rule.pair, row.*rule.pair) << rule.name << ": " << c.what;
      EXPECT_EQ(original.traces[0].stepList(rule.step), row.stepList(rule.step)) << rule.name << ": " << c.what;
      EXPECT_EQ(original.traces[0].FREQUENCY, row.FREQUENCY) << rule.name << ": " << c.what;
    }
  }
}

TEST_F(CalibRules, ShorterRowListIsReplacedNotRead) {
  // The row's own list is replaced by r0's, so its old length does not matter.
  data.traces[0].SHORT2PT.resize(1);
  // Row 0 starts with one point and the operands have three, yet the rule is legal: only the
  // lengths of the operands are compared.
  data.calculateShort2T(0, {1, 2, 3});
  EXPECT_EQ(3u, data.traces[0].SHORT2PT.size());
  // The same bit that kRules lists as 0x0100 for three entries.
  EXPECT_EQ(kCalibFlagShort2TComputed, data.traces[0].FLAGS);
}

}  // namespace
}  // namespace vorlix
