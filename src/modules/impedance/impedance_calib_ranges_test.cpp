/*
 * Checks what buildCalibRanges() leaves in an ImpedanceModule for several device families: the
 * range lists, the defaults and the log lines. build() sets family and board revision first,
 * because the rebuild reads both. measuredIn() turns a list and a step into the indices of the
 * ranges to be swept, so the tests can compare whole measuring plans. The fixture keeps one module
 * for the length of a test, and values that a rebuild does not assign survive from the build
 * before it; some tests depend on that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/impedance/impedance_module.h"
#include "modules/impedance/testsupport/impedance_test_module.h"

namespace vorlix {
namespace {

using detail::CalibRange;
using Rule = std::vector<uint64_t>;

// The ranges of a list whose trace `step` measures, four- or two-terminal.
std::vector<size_t> measuredIn(const std::vector<CalibRange>& list, uint64_t step, bool twoTerminal = false) {
  // A range counts when its rule for the step is empty and, for loads, its own load step matches.
  // Lorn entry 3 has the load rule {2, 15, 14}, so step 2 leaves it out.
  std::vector<size_t> indices;
  for (size_t i = 0; i < list.size(); ++i) {
    if (twoTerminal ? list[i].needsTrace2T(step) : list[i].needsTrace(step)) indices.push_back(i);
  }
  return indices;
}

// The setters must come before the rebuild. The default empty revision matches none of the tested
// prefixes, so a Lorn build then takes the last branch.
void build(ImpedanceModule& module, DeviceFamily family, const std::string& revision = "") {
  module.setDeviceFamily(static_cast<int32_t>(family));
  module.setBoardRevision(revision);
  module.buildCalibRanges();
}

// Every rule names traces of its own list.
void expectRulesInside(const std::vector<CalibRange>& list) {
  // An empty list passes without a single check, so callers assert the list size beforehand.
  for (size_t i = 0; i < list.size(); ++i) {
    for (const Rule* rule : {&list[i].short4TRule, &list[i].open4TRule, &list[i].load4TRule, &list[i].short2TRule,
                             &list[i].open2TRule, &list[i].load2TRule}) {
      // The bound is strict: with 16 ranges the largest index a rule may name is 15.
      for (const uint64_t index : *rule) EXPECT_LT(index, list.size()) << "entry " << i;
      // A rule is empty for a measured trace, or names one or three source traces.
      EXPECT_TRUE(rule->empty() || rule->size() == 1 || rule->size() == 3) << "entry " << i;
    }
  }
}

// module_ refers into running_, so running_ has to be declared first to be constructed first.
class ImpedanceCalibRangesTest : public ::testing::Test {
 protected:
  testsupport::ImpedanceTestModule running_;
  ImpedanceModule& module_ = running_.module();
};

TEST_F(ImpedanceCalibRangesTest, TamberListsAndDefaults) {
  build(module_, DeviceFamily::Tamber);
  const auto& internal = module_.internalRanges();
  // Asserted, not just expected, because entries up to 14 are indexed below.
  ASSERT_EQ(internal.size(), 16U);
  ASSERT_EQ(module_.normalRanges().size(), 1U);
  EXPECT_TRUE(module_.highImpedanceRanges().empty());

  const CalibRange& normal = module_.normalRanges()[0];
  EXPECT_FLOAT_EQ(normal.voltageRange, 1.0F);
  EXPECT_FLOAT_EQ(normal.currentRange, 0.01F);
  EXPECT_EQ(normal.currentGain, 100);
  EXPECT_EQ(normal.voltageGain, 1);
  // 0.01 A times the gains 100 and 1 gives 1. Entry 12 works the same way: 1e-05 A times 1000
  // times 10 gives 0.1.
  EXPECT_FLOAT_EQ(normal.currentInputRange, 1.0F);
  // Behind the amplifier the input range is the current range times both gains.
  EXPECT_FLOAT_EQ(internal[12].currentInputRange, 0.1F);
  EXPECT_EQ(internal[12].voltageGain, 10);
  EXPECT_EQ(internal[2].load4TRule, (Rule{1, 6, 5}));
  EXPECT_EQ(internal[14].short4TRule, (Rule{15, 10, 11}));
  // Tamber rows carry no two-terminal rules of their own; tamberList() copies the four-terminal
  // ones, so the pairs must stay equal.
  for (const CalibRange& range : internal) {
    EXPECT_EQ(range.short2TRule, range.short4TRule);
    EXPECT_EQ(range.load2TRule, range.load4TRule);
    EXPECT_EQ(range.loadStep2T, range.loadStep4T);
    EXPECT_EQ(range.taOffset, 0.0);
  }
  expectRulesInside(internal);
  EXPECT_EQ(module_.startFrequency(), 1000.0);
  EXPECT_EQ(module_.stopFrequency(), 1e8);
  EXPECT_EQ(module_.sampleCount(), 201);
  EXPECT_EQ(module_.internalOpenCapacitance(), 2e-14);
  EXPECT_EQ(module_.internalOpenResistance(), 5e10);
  // Each build clears the reference and no family branch fills it.
  EXPECT_TRUE(module_.internalOpenReference().empty());
}

TEST_F(ImpedanceCalibRangesTest, LornInternalListWalksSixVoltageRangesPerCurrentRange) {
  build(module_, DeviceFamily::Lorn, "1.4");
  const auto& internal = module_.internalRanges();
  ASSERT_EQ(internal.size(), 36U);
  const float voltages[] = {3.0F, 1.0F, 0.3F, 0.1F, 0.03F, 0.01F};
  const float currents[] = {1e-2F, 1e-3F, 1e-4F, 1e-5F, 1e-6F, 1e-7F};
  // The index splits into voltage and current step: entry 19 is 3 x 6 + 1, hence 10 uA and 1 V.
  for (size_t i = 0; i < internal.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_FLOAT_EQ(internal[i].voltageRange, voltages[i % 6]);
    EXPECT_FLOAT_EQ(internal[i].currentRange, currents[i / 6]);
    EXPECT_FLOAT_EQ(internal[i].currentInputRange, internal[i].currentRange);
    EXPECT_EQ(internal[i].currentGain, 1);
    // From 1 uA down the four-terminal load is taken at the fourth load, from 10 uA
    // down the two-terminal one.
    EXPECT_EQ(internal[i].loadStep4T, i >= 24 ? 3U : 2U);
    EXPECT_EQ(internal[i].loadStep2T, i >= 18 ? 3U : 2U);
    EXPECT_TRUE(internal[i].open4TRule.empty());
    EXPECT_TRUE(internal[i].open2TRule.empty());
  }
  EXPECT_EQ(internal[9].short4TRule, (Rule{10, 3, 4}));
  EXPECT_EQ(internal[9].load4TRule, (Rule{8, 15, 14}));
  EXPECT_EQ(internal[9].short2TRule, (Rule{6}));
  EXPECT_EQ(internal[19].load2TRule, (Rule{18}));
  EXPECT_EQ(internal[35].load4TRule, (Rule{33, 29, 27}));
  EXPECT_EQ(internal[35].load2TRule, (Rule{30}));
  expectRulesInside(internal);

  // The traces each step measures follow from the rules and load steps.
  EXPECT_EQ(measuredIn(internal, 0), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 10, 11, 17}));
  // Load step 3 starts at entry 24. Entries 30, 31, 32, 34 and 35 derive their load from a rule
  // based on 33, which leaves 24 to 29 and 33 itself.
  EXPECT_EQ(measuredIn(internal, 3), (std::vector<size_t>{24, 25, 26, 27, 28, 29, 33}));
  // Two-terminal shorts are swept at the first voltage range of the three largest current ranges;
  // the other entries name 0, 6 or 12.
  EXPECT_EQ(measuredIn(internal, 0, true), (std::vector<size_t>{0, 6, 12}));
  EXPECT_EQ(measuredIn(internal, 3, true), (std::vector<size_t>{18, 24, 30}));
  EXPECT_EQ(module_.startFrequency(), 80.0);
  EXPECT_EQ(module_.stopFrequency(), 1e7);
  EXPECT_EQ(module_.internalOpenResistance(), 1e14);
}

TEST_F(ImpedanceCalibRangesTest, LornUserListsTakeTheLoadStepFromTheirEntry) {
  build(module_, DeviceFamily::Lorn, "1.4");
  const auto& normal = module_.normalRanges();
  const auto& high = module_.highImpedanceRanges();
  ASSERT_EQ(normal.size(), 3U);
  ASSERT_EQ(high.size(), 6U);
  EXPECT_FLOAT_EQ(normal[1].currentRange, 1e-4F);
  EXPECT_FLOAT_EQ(high[5].currentRange, 1e-7F);
  expectRulesInside(normal);
  expectRulesInside(high);
  // Short and open only on the first range; the third load on the ranges of load
  // step 2, the fourth load on those of load step 3.
  EXPECT_EQ(measuredIn(high, 0), (std::vector<size_t>{0}));
  EXPECT_EQ(measuredIn(high, 1), (std::vector<size_t>{0}));
  EXPECT_EQ(measuredIn(high, 2), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(measuredIn(high, 3), (std::vector<size_t>{4, 5}));
  // These three entries have load step 2 and no load rule, so each gets its own load sweep
  // although two of them take short and open from range 0.
  EXPECT_EQ(measuredIn(normal, 2), (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(measuredIn(normal, 3).empty());
  EXPECT_TRUE(measuredIn(normal, 4).empty());
}

TEST_F(ImpedanceCalibRangesTest, LornBoardRevisionPicksTheInternalOpenCapacitance) {
  struct Case {
    const char* revision;
    double capacitance;
    bool warned;
  };
  // Each case starts from the Tamber capacitance, which no revision gives.
  const double unchanged = 2e-14;
  // The revision is compared by prefix, so "1.3.2" acts like "1.3", while "2.0" and the empty text
  // fall to the final branch.
  const Case cases[] = {
      {"1.3.2", 3.09e-13, false}, {"1.3", 3.09e-13, false}, {"1.4", 3.33e-13, false},
      {"1.4.7", 3.33e-13, false}, {"2.0", 3.33e-13, false}, {"", 3.33e-13, false},
      {"1.5", unchanged, true},   {"1.5.1", unchanged, true},
  };
  const std::string warning = "Found hardware version 1.5. This should not happen. Please report.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    build(module_, DeviceFamily::Tamber);
    testing::LogMessages log;
    build(module_, DeviceFamily::Lorn, c.revision);
    EXPECT_EQ(module_.internalOpenCapacitance(), c.capacitance);
    // Compared for equality, so a warning for an accepted revision fails as well as a missing one
    // for 1.5.
    EXPECT_EQ(log.contains("warning", warning), c.warned);
    // The revisions' reference tables are not shipped: the reference stays empty.
    EXPECT_TRUE(module_.internalOpenReference().empty());
    // Revision 1.5 skips only the capacitance; the lists are still built.
    EXPECT_EQ(module_.internalRanges().size(), 36U);
  }
}

TEST_F(ImpedanceCalibRangesTest, UnsupportedFamiliesLeaveTheListsEmptyAndTheDefaultsAlone) {
  // Fills the lists and sets the resistance to 1e14 first. Without this, empty lists would not
  // show that a rebuild clears them.
  build(module_, DeviceFamily::Lorn, "1.4");
  // Vesk has a case of its own that warns; the other two reach the default branch, which logs an
  // error.
  for (const DeviceFamily family : {DeviceFamily::Vesk, DeviceFamily::none, DeviceFamily::Pralo}) {
    testing::LogMessages log;
    build(module_, family);
    EXPECT_TRUE(module_.internalRanges().empty());
    EXPECT_TRUE(module_.normalRanges().empty());
    EXPECT_TRUE(module_.highImpedanceRanges().empty());
    EXPECT_EQ(module_.internalOpenResistance(), 1e14);
    if (family == DeviceFamily::Vesk) {
      EXPECT_TRUE(log.contains("warning", "Impedance Analyzer not implemented for Vesk device family"));
    } else {
      EXPECT_TRUE(log.contains("error", "Illegal device type"));
    }
  }
}

TEST_F(ImpedanceCalibRangesTest, RebuildingGivesTheSameListsAsBuildingOnce) {
  build(module_, DeviceFamily::Lorn, "1.4");
  // Plain auto makes copies here; a reference would show the rebuilt lists and compare them with
  // themselves.
  const auto internal = module_.internalRanges();
  const auto high = module_.highImpedanceRanges();
  build(module_, DeviceFamily::Tamber);
  build(module_, DeviceFamily::Lorn, "1.4");
  ASSERT_EQ(module_.internalRanges().size(), internal.size());
  for (size_t i = 0; i < internal.size(); ++i) {
    EXPECT_EQ(module_.internalRanges()[i].short4TRule, internal[i].short4TRule);
    EXPECT_EQ(module_.internalRanges()[i].load2TRule, internal[i].load2TRule);
  }
  EXPECT_EQ(module_.highImpedanceRanges().size(), high.size());
  EXPECT_EQ(module_.normalRanges().size(), 3U);
}

}  // namespace
}  // namespace vorlix
