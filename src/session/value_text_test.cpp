/*
 * Pins the exact texts, prefixes and scales that the value text functions return, mostly with
 * tables of cases run in a loop. Many rows sit at or next to a limit where the code changes its
 * format or prefix, so a shifted limit tends to fail a row. The checks are EXPECT macros, so the
 * remaining rows still run after a failure.
 */
#include "session/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlix {
namespace {

TEST(FormatNumberTest, RightAlignsInFourteenCharactersAcrossMagnitudes) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.1, "   0.100000000"},
      {0.0, "   0.000000000"},
      {-0.5, "  -0.500000000"},
      {123.25, " 123.250000000"},
      {1e-8, "   0.000000010"},                      // lower end of the fixed form
      {99999999999.0, " 99999999999.000000000"},     // just below 1e11: fixed form is wider than 14
      {1.5e11, " 1.50000000e11"},                    // exponent form without "+"
      {-1.5e11, "-1.50000000e11"},
      {1.23456789e99, " 1.23456789e99"},
      {1e100, " 1.0000000e100"},
      {5e-9, " 5.00000000e-9"},                      // the zero before the exponent digit goes
      {-5e-9, "-5.00000000e-9"},
      {1e-9, " 1.00000000e-9"},
      {2.5e-50, " 2.5000000e-50"},
      {1e-99, " 1.0000000e-99"},
      {2e-120, " 2.000000e-120"},
      {std::numeric_limits<double>::quiet_NaN(), "           NaN"},
  };
  for (const auto& c : cases) {
    // The precision of 9 matters just to the fixed-form rows; the exponent forms and NaN ignore
    // it.
    EXPECT_EQ(formatNumber(c.value, 9), c.expected) << c.value;
  }
}

// Infinity passes the test for 1e100 and above. printf then ignores the decimals and pads "inf" to
// the width, and there is no "e+" to remove.
TEST(FormatNumberTest, InfinityKeepsThePrintfText) {
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity(), 9), "           inf");
  EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity(), 9), "          -inf");
}

TEST(FormatNumberTest, PrecisionSetsTheDecimalsOfTheFixedForm) {
  EXPECT_EQ(formatNumber(2.5, 2), "          2.50");
  // 2.5 is exactly halfway between 2 and 3, and the tie goes to the even digit, so the text is 2
  // and not 3.
  EXPECT_EQ(formatNumber(2.5, 0), "             2");
}

// The expected prefix follows log10 cut toward zero: 5e-7 gives -6, misses the row for -5 and
// shows as 500 with "n"; 5e22 gives 22 and shows as 50 with "Z".
TEST(SiPrefixTest, ChoosesPrefixAndScaleByTruncatedDecade) {
  const struct {
    double value;
    const char* unit;
    const char* prefix;
    double scale;
  } cases[] = {
      {1500, "Hz", "k", 1e-3},
      {1500, "m^2", "e3", 1e-3},
      {1500, "m&#178;", "e3", 1e-3},
      {1500, "m&#179;", "e3", 1e-3},
      {0, "V", "", 1},
      {-0.02, "A", "m", 1e3},
      {0.5, "V", "m", 1e3},       // 0.1 up to below 1 is shown in milli
      {0.001, "V", "&#956;", 1e6},  // an exact power of ten falls one prefix lower
      {0.0015, "V", "m", 1e3},
      {1, "V", "", 1},
      {999, "V", "", 1},
      {2.5e6, "Hz", "M", 1e-6},
      {3e9, "Hz", "G", 1e-9},
      {4e12, "Hz", "T", 1e-12},
      {5e18, "Hz", "P", 1e-15},  // no prefix for 1e18
      {5e22, "Hz", "Z", 1e-21},
      {5e30, "Hz", "Y", 1e-24},
      {5e-7, "s", "n", 1e9},
      {5e-10, "s", "p", 1e12},
      {5e-13, "s", "f", 1e15},
      {5e-16, "s", "a", 1e18},
      {5e-19, "s", "z", 1e21},
      {5e-22, "s", "y", 1e24},
      {5e-22, "s^2", "e-24", 1e24},
      {5e-7, "s^2", "e-9", 1e9},
  };
  for (const auto& c : cases) {
    const auto result = siPrefix(c.value, c.unit);
    EXPECT_EQ(result.prefix, c.prefix) << c.value << " " << c.unit;
    // The scale may differ by a few units in the last place, while the prefix must match exactly.
    EXPECT_DOUBLE_EQ(result.scale, c.scale) << c.value << " " << c.unit;
  }
}

TEST(SiPrefixTest, NonNormalValuesGetNoPrefix) {
  // denorm_min is greater than zero but not a normal number, and -0.0 classifies as zero, so both
  // take the same early return as NaN and infinity.
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(), -0.0}) {
    const auto result = siPrefix(value, "V");
    EXPECT_EQ(result.prefix, "");
    EXPECT_EQ(result.scale, 1.0);
  }
}

TEST(VectorElementTypeNameTest, NamesTheNineTypesAndAsksTheFallbackForOthers) {
  const char* const names[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                               "double", "asciiz", "complex_float", "complex_double"};
  // Counted through a reference capture, so that the test can tell that none of the nine known
  // types reaches the fallback.
  int fallbackCalls = 0;
  const auto fallback = [&](QZVectorElementType_enum type) {
    ++fallbackCalls;
    return "other" + std::to_string(static_cast<uint32_t>(type));
  };
  for (uint32_t type = 0; type < 9; ++type) {
    EXPECT_EQ(vectorElementTypeName(static_cast<QZVectorElementType_enum>(type), fallback), names[type]);
  }
  EXPECT_EQ(fallbackCalls, 0);
  // 9 is the first value past the name table, the one that an off-by-one in the bound check would
  // get wrong.
  EXPECT_EQ(vectorElementTypeName(static_cast<QZVectorElementType_enum>(9), fallback), "other9");
  EXPECT_EQ(fallbackCalls, 1);
}

}  // namespace
}  // namespace vorlix
