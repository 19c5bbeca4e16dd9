/*
 * Checks the conversion in both directions for the five families that have a table, and the
 * refusal of NaN and of other families. Precomputed limits anchor toTimeConstant();
 * toRegisterCode() is then tested at and beyond those limits, at a few known codes, and against
 * the neighbouring codes. Tests that loop over families or times use SCOPED_TRACE, so a failure
 * names the case.
 */
#include "foundation/hw_time_constant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

constexpr DeviceFamily kTamber = DeviceFamily::Tamber;
constexpr DeviceFamily kVesk = DeviceFamily::Vesk;
constexpr DeviceFamily kLorn = DeviceFamily::Lorn;
constexpr DeviceFamily kPralo = DeviceFamily::Pralo;
constexpr DeviceFamily kDorvan = DeviceFamily::Dorvan;

constexpr uint32_t kCoarse = HwTimeConstant::kCoarseRangeFlag;

// The tolerance scales with the expected value, because the limits run from about 3e-8 to 583 and
// no single absolute tolerance would suit both ends.
void expectRelative(double actual, double expected, double tolerance = 1e-8) {
  EXPECT_NEAR(actual, expected, std::abs(expected) * tolerance);
}

struct FamilyLimits {
  DeviceFamily family;
  const char* name;
  double shortest, boundary, longest;
};

// The limits follow from divider / clock. For Tamber the longest is about 2^30 * 114 / 210e6 =
// 582.888, and the boundary is about that divided by 4097. Vesk and Pralo have equal limits
// because they share one clock and divider.
const FamilyLimits kFamilies[] = {
    {kTamber, "Tamber", 7.83185928e-7, 0.142271737, 582.888418},
    {kVesk, "Vesk", 1.02592777e-7, 0.0186367656, 76.3549741},
    {kPralo, "Pralo", 1.02592777e-7, 0.0186367656, 76.3549741},
    {kLorn, "Lorn", 3.36632548e-7, 0.061151887, 250.539759},
    {kDorvan, "Dorvan", 3.0777833e-8, 0.00559102967, 22.9064922},
};

TEST(HwTimeConstant, LimitsAndClampingPerFamily) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const HwTimeConstant tc(f.family);
    expectRelative(tc.shortest(), f.shortest);
    expectRelative(tc.rangeBoundary(), f.boundary);
    expectRelative(tc.longest(), f.longest);
    expectRelative(tc.toTimeConstant(0x3FFFF), f.shortest);
    expectRelative(tc.toTimeConstant(4097), f.boundary);
    expectRelative(tc.toTimeConstant(1), f.longest);

    EXPECT_EQ(tc.toRegisterCode(f.shortest / 2), 0x3FFFFu);
    EXPECT_EQ(tc.toRegisterCode(0), 0x3FFFFu);
    EXPECT_EQ(tc.toRegisterCode(-1), 0x3FFFFu);
    EXPECT_EQ(tc.toRegisterCode(f.longest * 2), 1u);
    EXPECT_EQ(tc.toRegisterCode(1e9), 1u);
    // Converting a limit to a code and back must be exact, even though rounding may put the
    // computed mantissa just below the whole number.
    EXPECT_EQ(tc.toRegisterCode(tc.shortest()), 0x3FFFFu);
    EXPECT_EQ(tc.toRegisterCode(tc.longest()), 1u);
    EXPECT_EQ(tc.toRegisterCode(tc.rangeBoundary()), 4097u);
  }
}

TEST(HwTimeConstant, KnownCodes) {
  const HwTimeConstant lorn(kLorn);
  // The exact coarse mantissa is about 61.16, so 61 and 62 are compared and 61 is nearer.
  EXPECT_EQ(lorn.toRegisterCode(0.001), kCoarse | 61);
  expectRelative(lorn.toTimeConstant(kCoarse | 61), 0.00100261994);
  EXPECT_EQ(lorn.toRegisterCode(1.0), 251u);
  expectRelative(lorn.toTimeConstant(251), 0.998166254);

  const HwTimeConstant tamber(kTamber);
  // The boundary lies about 0.0423 above 0.1, while coarse mantissa 2 lies only about 0.0288 below
  // it.
  EXPECT_EQ(tamber.toRegisterCode(0.1), kCoarse | 2);  // nearer than the boundary code 4097
  EXPECT_NEAR(tamber.toTimeConstant(kCoarse | 2), 0.0711531, 1e-7);
  // Just below the boundary the coarse neighbour 1 is replaced by the boundary code.
  EXPECT_EQ(tamber.toRegisterCode(0.14), 4097u);
}

// Within the range a time constant falls into, the chosen code is the nearest one.
TEST(HwTimeConstant, NearestCodeOfItsRange) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const HwTimeConstant tc(f.family);
    for (double t : {1e-6, 3.3e-6, 2.5e-5, 1.7e-4, 0.0042, f.boundary * 1.5, 0.77, 3.1, f.longest / 1.01}) {
      if (t <= f.shortest || t >= f.longest) continue;
      SCOPED_TRACE(t);
      const uint32_t code = tc.toRegisterCode(t);
      const bool coarse = t < f.boundary;
      if (coarse && code == 4097) continue;  // the boundary stands in for coarse mantissa 1
      EXPECT_EQ((code & kCoarse) != 0, coarse);
      const uint32_t m = code & ~kCoarse;
      const double error = std::abs(tc.toTimeConstant(code) - t);
      // The time constant falls steadily as the mantissa grows, so beating both neighbours is
      // enough to be nearest in the range. Mantissa 0 is skipped because it has no finite time
      // constant.
      for (uint32_t other : {m - 1, m + 1}) {
        if (other < 1 || other > 131071) continue;
        EXPECT_LE(error, std::abs(tc.toTimeConstant((code & kCoarse) | other) - t)) << "code " << code;
      }
    }
  }
  const HwTimeConstant dorvan(kDorvan);
  // 1e-6 is far below Dorvan's boundary of about 0.0056. It needs a coarse mantissa of about 5533;
  // in fine steps the number would not fit into 17 bits.
  EXPECT_NE(dorvan.toRegisterCode(1e-6) & kCoarse, 0u);
}

TEST(HwTimeConstant, NotANumberIsRefused) {
  const HwTimeConstant tc(kDorvan);
  try {
    tc.toRegisterCode(std::nan(""));
    ADD_FAILURE() << "NaN accepted";
  } catch (const QZAPIException& e) {
    EXPECT_STREQ(e.what(), "The time constant is not a number.");
  }
  // Infinities are clamped like any other time constant beyond the range.
  EXPECT_EQ(tc.toRegisterCode(HUGE_VAL), 1u);
  // Minus infinity compares below the shortest time constant and so gets the shortest code, as
  // zero and -1 do.
  EXPECT_EQ(tc.toRegisterCode(-HUGE_VAL), 0x3FFFFu);
}

TEST(HwTimeConstant, FamiliesWithoutTableAreRefused) {
  // A combination of two known families is refused as well: the lookup matches whole values, not
  // single bits.
  for (uint32_t family : {0u, DeviceFamily::Tamber | DeviceFamily::Vesk, 32u, 64u, 128u, 256u, 512u, 1024u}) {
    try {
      HwTimeConstant tc(static_cast<DeviceFamily>(family));
      ADD_FAILURE() << "accepted family " << family;
    } catch (const QZAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown device family.");
      EXPECT_EQ(e.getCode(), 0x8000u);
    }
  }
}

}  // namespace
}  // namespace vorlix
