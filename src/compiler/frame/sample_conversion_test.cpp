/*
 * Checks the sample encoders and decoders against words worked out by hand, mostly at the limits:
 * full scale, out-of-range and NaN input, rounding at half a step, and marker bits that must not
 * leak into the sample.
 */
#include "compiler/frame/sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlix::compiler {
namespace {

TEST(SampleConversion, EncodersClampRoundAndPackMarkers) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double sample;
    // Wider than the returned int16_t, so the expected number is compared without narrowing.
    int32_t word16;
  } plain[] = {
      {1.0, 32767},  {-1.0, -32767}, {2.0, 32767},          {-inf, -32767},        {inf, 32767},
      {std::nan(""), 0}, {0.0, 0},   {0.5 / 32767, 1},      {-0.5 / 32767, -1},    {0.49 / 32767, 0},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(sampleToWord16(c.sample), c.word16) << c.sample;
  }
  // 16383 x 2 + 1 fills the word exactly.
  EXPECT_EQ(sampleToWord15Marker(1.0, 1), 32767);
  EXPECT_EQ(sampleToWord15Marker(-1.0, 0), -32766);
  EXPECT_EQ(sampleToWord15Marker(0.0, 0xFE), 0);  // only bit 0 of the marker byte
  EXPECT_EQ(sampleToWord14Markers(1.0, 3), 32767);
  EXPECT_EQ(sampleToWord14Markers(0.0, 2), 2);
  EXPECT_EQ(sampleToWord14Markers(0.0, 6), 2);  // only bits 0 and 1
  // -8191 x 4; the two low bits stay free for markers.
  EXPECT_EQ(sampleToWord14Markers(-1.0, 0), -32764);
  EXPECT_EQ(sampleToWord14Markers(std::nan(""), 1), 1);
}

TEST(SampleConversion, DecodersAndMarkers) {
  // Clearing the two low bits turns 0x7FFF into 0x7FFC, which is 32764.
  EXPECT_DOUBLE_EQ(word16ToSample(0x7FFF), 32764.0 / 32767.0);
  EXPECT_EQ(wordMarkers(0x7FFF), 3);
  EXPECT_DOUBLE_EQ(word16ToSample(0x8000), -32768.0 / 32767.0);
  // Shifted right by 2 this is 0xFFFF, or -1 as a signed 16-bit number.
  EXPECT_DOUBLE_EQ(word18ToSample(0x3FFFC), -1.0 / 32767.0);
  EXPECT_DOUBLE_EQ(word18ToSample(0x1FFFC), 1.0);
  EXPECT_DOUBLE_EQ(word18ToSample(0xFFF00004), 1.0 / 32767.0);  // bits above 17 are not read
  EXPECT_EQ(wordMarkers(0x3FFFE), 2);
}

}  // namespace
}  // namespace vorlix::compiler
