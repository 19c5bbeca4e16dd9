/*
 * Checks the library's version in its numeric, packed, revision and text forms, then the round
 * trips, the loss outside each encoding's range and the ordering.
 */
#include "foundation/version_triple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace vorlix {
namespace {

TEST(VersionTriple, OwnVersionInEveryForm) {
  const VersionTriple& own = VersionTriple::current;
  EXPECT_EQ(own.major, 22u);
  EXPECT_EQ(own.minor, 8u);
  EXPECT_EQ(own.build, 35048u);
  EXPECT_EQ(own.toPacked(), 369658088u);
  EXPECT_EQ(own.toPacked(), 22u * (1u << 24) + 8u * (1u << 16) + 35048u);
  // 22 * 10,000,000 + 8 * 100,000 + 35,048 gives 220,835,048.
  EXPECT_EQ(own.toRevision(), 220835048u);
  EXPECT_EQ(own.toString(), "22.8.35048");
  std::ostringstream stream;
  stream << own;
  EXPECT_EQ(stream.str(), "22.8.35048");
  EXPECT_STREQ(kVersionShort, "22.08");
  EXPECT_STREQ(kVersionFull, "22.08.35048");
  EXPECT_EQ(kVersionMajor, 22);
  EXPECT_EQ(kVersionMinor, 8);
  EXPECT_EQ(kVersionBuild, 35048);
  ASSERT_EQ(std::strlen(kCommitHash), 40u);
  // The span of lowercase hexadecimal digits must cover all 40 characters, so upper case fails
  // too.
  EXPECT_EQ(std::strspn(kCommitHash, "0123456789abcdef"), 40u);
}

TEST(VersionTriple, EncodingsRoundTripWithinTheirRanges) {
  EXPECT_EQ(VersionTriple::fromRevision(220835048u), VersionTriple(22, 8, 35048));
  EXPECT_EQ(VersionTriple::fromPacked(369658088u), VersionTriple(22, 8, 35048));
  // With all 32 bits set, each part reaches its packed limit: 8, 8 and 16 bits.
  EXPECT_EQ(VersionTriple::fromPacked(4294967295u), VersionTriple(255, 255, 65535));
  EXPECT_EQ(VersionTriple::fromRevision(999999999u), VersionTriple(99, 99, 99999));
  // A revision below 100,000 holds a build number alone.
  EXPECT_EQ(VersionTriple::fromRevision(15729u).toString(), "0.0.15729");

  // Outside the ranges only the described parts survive.
  EXPECT_EQ(VersionTriple(122, 8, 135048).toRevision(), VersionTriple(22, 8, 35048).toRevision());
  // Each part has one bit too many: 0x1FF keeps 0xFF, 0x102 keeps 0x02 and 0x1FFFF keeps 0xFFFF.
  EXPECT_EQ(VersionTriple(0x1FF, 0x102, 0x1FFFF).toPacked(), 0xFF02FFFFu);

  for (const VersionTriple v : {VersionTriple(0, 0, 0), VersionTriple(255, 255, 65535), VersionTriple(23, 2, 0)}) {
    EXPECT_EQ(VersionTriple::fromPacked(v.toPacked()), v) << v;
  }
  // The upper limits are smaller than for the packed form, since a revision has two decimal digits
  // for major and minor and five for build.
  for (const VersionTriple v : {VersionTriple(0, 0, 0), VersionTriple(99, 99, 99999), VersionTriple(23, 2, 0)}) {
    EXPECT_EQ(VersionTriple::fromRevision(v.toRevision()), v) << v;
  }
}

TEST(VersionTriple, OrderByMajorMinorBuild) {
  const VersionTriple own(22, 8, 35048);
  EXPECT_TRUE(own < VersionTriple(22, 9, 0));
  EXPECT_TRUE(own < VersionTriple(23, 0, 0));
  EXPECT_TRUE(own < VersionTriple(22, 8, 35049));
  EXPECT_FALSE(own < own);
  EXPECT_FALSE(VersionTriple(22, 9, 0) < own);
  // The larger major number decides, however large the other two parts are.
  EXPECT_FALSE(VersionTriple(23, 0, 0) < VersionTriple(22, 99, 99999));
}

}  // namespace
}  // namespace vorlix
