/*
 * Checks the natural order on pairs of names, in both directions and through both overloads.
 */
#include "nodedata/natural_compare.h"

#include <gtest/gtest.h>

namespace vorlix {
namespace {

// Only the sign is fixed by the contract: "B" against "a" returns 66 - 97 = -31, which becomes -1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(NaturalCompare, OrdersDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // In the last pair 9 equals 09, so the leftover "x" decides.
  const Case cases[] = {
      {"dev2", "dev10", -1}, {"a", "a1", -1},   {"x01", "x1", 0},    {"ab", "abc", -1},  {"B", "a", -1},
      {"a2b", "a10a", -1},   {"", "a", -1},     {"dev", "dev2", -1}, {"", "", 0},        {"dev10", "dev10", 0},
      {"1a", "a", -1},       {"a", "1a", 1},    {"z9", "z09x", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.order, sign(naturalCompare(c.a, c.b))) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.order, sign(naturalCompare(std::string(c.b), std::string(c.a)))) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vorlix
