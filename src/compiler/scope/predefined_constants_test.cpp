/*
 * Fills a fresh static scope for each device type through addPredefinedConstants and checks what
 * ended up in its variable table. One test compares values, or the absence of a name, with a table
 * that has a column for each device type. The other checks the relative order of chosen names and
 * the form of every entry. Both read the table through variables() and not through getVariable,
 * which would set flags on the scope and could call its warning callback.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// The order here fixes the columns of the value table and the rows of `heads`, since both tests
// use one index for this array and for their expectations. A type added or moved here must be
// added or moved in both.
constexpr std::array<AwgDeviceType, 6> kTypes = {AwgDeviceType::VeskLI,   AwgDeviceType::Pralo,
                                                 AwgDeviceType::VeskQA,   AwgDeviceType::DorvanQA,
                                                 AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC};
// Used as the sample rate when a test configures none. DEVICE_SAMPLE_RATE is then expected to
// depend on the type: 1.8e9 for the first, undefined for the second.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each call makes a new scope, because entering the constants twice into one scope would be
// refused as a repeated declaration. The callback is a lambda that does nothing and not an empty
// std::function, which would throw std::bad_function_call if a warning were raised.
std::shared_ptr<StaticResources> constantsFor(AwgDeviceType type, double sampleRate = kNaN) {
  auto scope = std::make_shared<StaticResources>([](const std::string&) {});
  AWGCompilerConfig config;
  config.deviceType = type;
  config.sampleRate = sampleRate;
  scope->addPredefinedConstants(config, getDeviceConstants(type));
  return scope;
}

// The place of the entry of that name, found without a lookup (lookups may warn).
std::optional<size_t> position(const Resources& scope, const std::string& name) {
  const auto& variables = scope.variables();
  for (size_t at = 0; at < variables.size(); ++at) {
    if (variables[at].name == name) {
      return at;
    }
  }
  return std::nullopt;
}

// A missing name gives an empty optional and not 0, so the two stay distinct: QA_INT_NONE is 0 on
// the third and fourth types and undefined on the others.
std::optional<double> valueOf(const Resources& scope, const std::string& name) {
  const std::optional<size_t> at = position(scope, name);
  return at ? std::optional<double>(scope.variables()[*at].value.toDouble()) : std::nullopt;
}

TEST(PredefinedConstants, ValuesByDeviceType) {
  // An empty optional equals only another empty one, so a cell holding this demands that the name
  // is absent.
  const std::optional<double> no;  // not defined on that type
  struct Row {
    const char* name;
    std::array<std::optional<double>, 6> values;  // types 1, 2, 4, 8, 16, 32
  };
  // Many values follow from a bit number. QA_INT_9 is 1 << 9 = 512, and QA_INT_ALL is 1023 for ten
  // bits and 65535 for sixteen. AWG_DEMOD_TRIGGER8 has index 11 and value 1 << 11 = 2048.
  // AWG_TIME_TRIGGER has index 31, the sign bit of a 32-bit integer, hence -2147483648 and not a
  // positive number. An index does not imply a value: AWG_CORLINK_TRIGGER_INDEX is 25, yet
  // AWG_CORLINK_TRIGGER must be undefined.
  const Row rows[] = {
      {"AWG_RATE_1800MHZ", {0, no, 0, no, no, no}},
      {"AWG_RATE_220KHZ", {13, no, 13, no, no, no}},
      {"AWG_RATE_2400MHZ", {no, 0, no, no, no, no}},
      {"AWG_RATE_18P75MHZ", {no, 7, no, no, no, no}},
      {"AWG_RATE_293KHZ", {no, 13, no, no, no, no}},
      {"AWG_RATE_2000MHZ", {no, no, no, 0, 0, 0}},
      {"AWG_RATE_62P5MHZ", {no, no, no, 5, 5, 5}},
      {"AWG_RATE_244KHZ", {no, no, no, 13, 13, 13}},
      {"AWG_MONITOR_TRIGGER", {32, no, 32, no, no, no}},
      {"AWG_INTEGRATION_TRIGGER", {16, no, 16, no, no, no}},
      {"AWG_INTEGRATION_ARM", {67043328, no, 67043328, no, no, no}},
      {"QA_INT_0", {no, no, 1, 1, no, no}},
      {"QA_INT_9", {no, no, 512, 512, no, no}},
      {"QA_INT_10", {no, no, no, 1024, no, no}},
      {"QA_INT_15", {no, no, no, 32768, no, no}},
      {"QA_INT_ALL", {no, no, 1023, 65535, no, no}},
      {"QA_INT_NONE", {no, no, 0, 0, no, no}},
      {"QA_GEN_0", {no, no, no, 1, no, no}},
      {"QA_GEN_15", {no, no, no, 32768, no, no}},
      {"QA_GEN_ALL", {no, no, no, 65535, no, no}},
      {"QA_GEN_NONE", {no, no, no, 0, no, no}},
      {"CORLINK_DATA_RAW", {no, 1024, 0, 0, 4096, 4096}},
      {"CORLINK_DATA_OSTREL_REGISTER", {no, 1025, no, no, 4097, 4097}},
      {"CORLINK_DATA_OSTREL_DECODER", {no, 1026, no, no, 4098, 4098}},
      {"QA_DATA_RAW", {no, no, no, no, no, 4099}},
      {"QA_DATA_PROCESSED", {no, no, no, no, no, 4100}},
      {"DEVICE_SAMPLE_RATE", {1.8e9, no, 1.8e9, 2.0e9, 2.0e9, 2.0e9}},
      {"AWG_ANA_TRIGGER1_INDEX", {0, 0, 0, 0, 0, 0}},
      {"AWG_DEMOD_TRIGGER8_INDEX", {11, 11, 11, 11, 11, 11}},
      {"AWG_DEMODRATEMAX_TRIGGER1_INDEX", {12, 12, 12, 12, 12, 12}},
      {"AWG_DEMODRATE_TRIGGER8_INDEX", {20, 20, 20, 20, 20, 20}},
      {"AWG_CORLINK_TRIGGER_INDEX", {25, 25, 25, 25, 25, 25}},
      {"AWG_CNT_TRIGGER1_INDEX", {27, 27, 27, 27, 27, 27}},
      {"AWG_TIME_TRIGGER_INDEX", {31, 31, 31, 31, 31, 31}},
      {"AWG_TRIGGER1", {1, 1, 1, 1, 1, 1}},
      {"AWG_TRIGGER8", {128, 128, 128, 128, 128, 128}},
      {"AWG_ANA_TRIGGER2", {2, 2, 2, 2, 2, 2}},
      {"AWG_DIG_TRIGGER1", {4, 4, 4, 4, 4, 4}},
      {"AWG_DEMOD_TRIGGER8", {2048, 2048, 2048, 2048, 2048, 2048}},
      {"AWG_DEMODRATEMAX_TRIGGER1", {4096, 4096, 4096, 4096, 4096, 4096}},
      {"AWG_DEMODRATE_TRIGGER8", {1048576, 1048576, 1048576, 1048576, 1048576, 1048576}},
      {"AWG_MDS_LVL0_TRIGGER", {16777216, 16777216, 16777216, 16777216, 16777216, 16777216}},
      {"AWG_CORLINK_TRIGGER", {no, no, no, no, no, no}},
      {"AWG_CNT_TRIGGER0", {no, no, no, no, no, no}},
      {"AWG_CNT_TRIGGER1", {no, no, no, no, no, no}},
      {"AWG_MAP_TRIGGER", {268435456, 268435456, 268435456, 268435456, 268435456, 268435456}},
      {"AWG_TS_TRIGGER", {1073741824, 1073741824, 1073741824, 1073741824, 1073741824, 1073741824}},
      {"AWG_TIME_TRIGGER", {-2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0}},
      {"AWG_CHAN1", {1, 1, 1, no, 1, 1}},
      {"AWG_MARKER2", {2, 2, 2, no, 2, 2}},
      {"AWG_SUPPRESS_CHAN1_SIGOUT1", {1, 1, 1, 1, 1, 1}},
      {"AWG_ENABLE_CHAN2_SIGOUT2", {8, 8, 8, 8, 8, 8}},
      {"AWG_OSC_PHASE_START", {1, 1, 1, no, 1, 1}},
      {"AWG_OSC_PHASE_MIDDLE", {0, 0, 0, no, 0, 0}},
      {"AWG_USERREG_SWEEP_COUNT1", {36, 36, 36, no, 36, 36}},
      {"M_PI", {M_PI, M_PI, M_PI, M_PI, M_PI, M_PI}},
      {"M_2_SQRTPI", {M_2_SQRTPI, M_2_SQRTPI, M_2_SQRTPI, M_2_SQRTPI, M_2_SQRTPI, M_2_SQRTPI}},
      {"M_SQRT1_2", {M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, M_SQRT1_2}},
      {"true", {1, 1, 1, 1, 1, 1}},
      {"false", {0, 0, 0, 0, 0, 0}},
  };
  for (size_t t = 0; t < kTypes.size(); ++t) {
    const auto scope = constantsFor(kTypes[t]);
    for (const Row& row : rows) {
      // The comparison is exact, without a tolerance. A mismatch does not stop the loop, so one
      // run reports every wrong cell with its name and type.
      EXPECT_EQ(valueOf(*scope, row.name), row.values[t]) << row.name << " on type " << static_cast<int>(kTypes[t]);
    }
    // A configured sample rate is taken as it is, on every type.
    EXPECT_EQ(valueOf(*constantsFor(kTypes[t], 1.2e9), "DEVICE_SAMPLE_RATE"), 1.2e9);
  }
}

// The groups come in a fixed order, every constant is a const without register of
// kind none except the truth values, and "false" is the last entry.
TEST(PredefinedConstants, EntriesAndTheirOrder) {
  // These are landmarks and not the full list: names between two neighbours are not checked here.
  // They follow the type's own head, and "false" is left out because the last entry is checked
  // separately.
  const std::vector<std::string> commonTail = {
      "AWG_ANA_TRIGGER1_INDEX", "AWG_TIME_TRIGGER_INDEX",     "AWG_TRIGGER1", "AWG_TRIGGER8", "AWG_ANA_TRIGGER1",
      "AWG_TIME_TRIGGER",       "AWG_SUPPRESS_CHAN1_SIGOUT1", "M_E",          "M_SQRT1_2",    "true"};
  // One row for each entry of kTypes. The second has no DEVICE_SAMPLE_RATE, as that type defines
  // none without a configured rate.
  const std::vector<std::vector<std::string>> heads = {
      {"AWG_RATE_1800MHZ", "AWG_RATE_220KHZ", "AWG_MONITOR_TRIGGER", "AWG_INTEGRATION_ARM", "DEVICE_SAMPLE_RATE"},
      {"AWG_RATE_2400MHZ", "AWG_RATE_293KHZ", "CORLINK_DATA_RAW", "CORLINK_DATA_OSTREL_DECODER"},
      {"AWG_RATE_1800MHZ", "AWG_RATE_220KHZ", "AWG_MONITOR_TRIGGER", "AWG_INTEGRATION_ARM", "QA_INT_0", "QA_INT_9",
       "QA_INT_ALL", "QA_INT_NONE", "CORLINK_DATA_RAW", "DEVICE_SAMPLE_RATE"},
      {"AWG_RATE_2000MHZ", "AWG_RATE_244KHZ", "QA_INT_0", "QA_INT_15", "QA_INT_ALL", "QA_INT_NONE", "QA_GEN_0",
       "QA_GEN_15", "QA_GEN_ALL", "QA_GEN_NONE", "CORLINK_DATA_RAW", "DEVICE_SAMPLE_RATE"},
      {"AWG_RATE_2000MHZ", "AWG_RATE_244KHZ", "CORLINK_DATA_RAW", "CORLINK_DATA_OSTREL_DECODER", "DEVICE_SAMPLE_RATE"},
      {"AWG_RATE_2000MHZ", "AWG_RATE_244KHZ", "CORLINK_DATA_RAW", "CORLINK_DATA_OSTREL_DECODER", "QA_DATA_RAW",
       "QA_DATA_PROCESSED", "DEVICE_SAMPLE_RATE"},
  };
  for (size_t t = 0; t < kTypes.size(); ++t) {
    SCOPED_TRACE(static_cast<int>(kTypes[t]));
    // Held for the whole round, because `variables` below refers into this scope.
    const auto scope = constantsFor(kTypes[t]);
    const auto& variables = scope->variables();
    EXPECT_EQ(variables.front().name, heads[t].front());
    EXPECT_EQ(variables.back().name, "false");

    std::vector<std::string> order = heads[t];
    order.insert(order.end(), commonTail.begin(), commonTail.end());
    // Comparing neighbours is enough, since the order carries over from pair to pair. The first
    // type has 5 head names and 10 tail names, so 14 pairs are checked.
    for (size_t n = 1; n < order.size(); ++n) {
      const std::optional<size_t> before = position(*scope, order[n - 1]);
      const std::optional<size_t> after = position(*scope, order[n]);
      // An assertion that ends the test, because the next line dereferences both positions.
      ASSERT_TRUE(before && after) << order[n - 1] << ", " << order[n];
      EXPECT_LT(*before, *after) << order[n - 1] << " before " << order[n];
    }

    for (const Resources::Variable& variable : variables) {
      const bool truth = variable.name == "true" || variable.name == "false";
      EXPECT_EQ(variable.kind, truth ? ValueKind::boolean : ValueKind::none) << variable.name;
      // Whole numbers such as AWG_TRIGGER1 must be stored as floating values too, and no constant
      // may take up a register.
      EXPECT_TRUE(variable.type == VarType::const_ && variable.value.type() == ValueType::floating &&
                  variable.reg == -1 && variable.initialised)
          << variable.name;
    }
  }
}

}  // namespace
}  // namespace vorlix::compiler
