/*
 * Checks the binary image of a compensation field by field, at offsets worked out by hand. Each
 * test starts from oneTrace, changes what it needs and writes the image; the layout tests then
 * decode single values with ImageReader. With two delays and 16 limit pairs the header takes 184 +
 * 16 + 256 = 456 bytes, and the block of the basic trace 164 + 8 + 208 = 380, which gives the 836
 * bytes that recur below.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "modules/impedance/calib_traces.h"

namespace vorlix {
namespace {

using Complex = std::complex<double>;

// Reads little-endian values back out of an image, independently of the writer.
class ImageReader {
 public:
  explicit ImageReader(const std::vector<uint8_t>& image) : image_(image) {}

  uint64_t unsignedAt(size_t offset, size_t size) const {
    // A failed expectation does not stop the test, so the loop checks the bounds again; bytes
    // beyond the end count as zero.
    EXPECT_LE(offset + size, image_.size()) << "read beyond the image at " << offset;
    uint64_t value = 0;
    for (size_t i = 0; i < size && offset + i < image_.size(); ++i) {
      // The lowest address holds the lowest byte: 04 03 02 01 reads as 0x01020304.
      value |= uint64_t{image_[offset + i]} << (8 * i);
    }
    return value;
  }
  uint32_t u32(size_t offset) const { return static_cast<uint32_t>(unsignedAt(offset, 4)); }
  int64_t i64(size_t offset) const { return static_cast<int64_t>(unsignedAt(offset, 8)); }
  double f64(size_t offset) const {
    const uint64_t bits = unsignedAt(offset, 8);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
  float f32(size_t offset) const {
    const uint32_t bits = u32(offset);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }
  Complex complex(size_t offset) const { return {f64(offset), f64(offset + 8)}; }
  // Unlike unsignedAt this has no bounds check, so the callers assert the image size first.
  std::string bytes(size_t offset, size_t size) const {
    return {image_.begin() + static_cast<long>(offset), image_.begin() + static_cast<long>(offset + size)};
  }

 private:
  // A reference, so the image must outlive the reader.
  const std::vector<uint8_t>& image_;
};

// One trace with one voltage and one current range, two points, two
// compensation delays and the default limits.
CalibTraces oneTrace() {
  CalibTraces data;
  // Four different bytes, so a wrong byte order shows.
  data.VERSION = 0x01020304;
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_SOL;
  data.DEVICE = "dev1234567";  // 10 characters, cut to 8
  data.PREAMP = "pre";
  data.TIME = "2024/05/06 07:08:09";
  data.COMMENT = "hello";
  // Longer than its 32-byte field: the text must fill the field without running into START at
  // offset 136.
  data.LASTINTERNALCALIB = std::string(40, 'x');
  data.START = 1000;
  data.STOP = 5e6;
  // A negative count shows that all 8 bytes are written with the sign.
  data.POINTS = -2;
  data.COMPDELAY = {1.5e-9, -2.5e-9};
  data.defaultFreqLimits();
  CalibTrace trace;
  // The bits 0x4000, 0x0010 and 0x0001 together; the writer must pass them on unchanged.
  trace.FLAGS = 0x4011;
  trace.VOLTAGECHANNEL = 3;
  trace.CURRENTCHANNEL = 4;
  trace.OUTPUTCHANNEL = 5;
  trace.VOLTAGERANGES = {1.5F};
  trace.CURRENTRANGES = {1e-3F};
  trace.EXTVOLTAGEGAIN = 2.0F;
  trace.EXTCURRENTGAIN = 0.5F;
  trace.VOLTAGEOFFSET = 0.125;
  trace.CURRENTOFFSET = -0.25;
  trace.SHORTRL = {1, 2};
  trace.OPENRC = {3, 4};
  trace.LOADRC = {5, 6};
  trace.SHORT2TRL = {7, 8};
  trace.OPEN2TRC = {9, 10};
  trace.LOAD2TRC = {11, 12};
  trace.FREQUENCY = {1000, 2000};
  for (uint64_t step : kCalibStepLists) {
    for (int k = 0; k < 2; ++k) {
      // Every list and point gets its own value, so a swapped list shows: step 9, point 1 is 901 -
      // 2i.
      trace.stepList(step).emplace_back(100.0 * static_cast<double>(step) + k, -1.0 - k);
    }
  }
  data.traces.push_back(trace);
  return data;
}

std::vector<uint8_t> imageOf(const CalibTraces& data) {
  // Starts with content, so the tests also see that the writer replaces it.
  std::vector<uint8_t> image{1, 2, 3};
  data.writeCalibTraceBinary(image);
  return image;
}

TEST(CalibTracesBinary, OneTraceLayout) {
  const CalibTraces data = oneTrace();
  const std::vector<uint8_t> image = imageOf(data);
  ASSERT_EQ(836u, image.size());
  const ImageReader in(image);

  EXPECT_EQ(836u, in.u32(0));
  EXPECT_EQ(0x01020304u, in.u32(4));
  // The header's end less 8: 456 - 8.
  EXPECT_EQ(448u, in.u32(8));
  EXPECT_EQ(7u, in.u32(12));
  EXPECT_EQ(1u, in.u32(16));
  EXPECT_EQ(0x01020304u, in.u32(20));
  EXPECT_EQ("dev12345", in.bytes(24, 8));
  EXPECT_EQ(std::string("pre\0\0\0\0\0", 8), in.bytes(32, 8));
  EXPECT_EQ(data.TIME + std::string(32 - data.TIME.size(), '\0'), in.bytes(40, 32));
  EXPECT_EQ("hello" + std::string(27, '\0'), in.bytes(72, 32));
  EXPECT_EQ(std::string(32, 'x'), in.bytes(104, 32));
  EXPECT_EQ(1000.0, in.f64(136));
  EXPECT_EQ(5e6, in.f64(144));
  EXPECT_EQ(-2, in.i64(152));
  EXPECT_EQ(2u, in.u32(160));
  // The count fills only four of its eight bytes; the rest must stay zero.
  EXPECT_EQ(0u, in.u32(164));
  EXPECT_EQ(1.5e-9, in.f64(168));
  EXPECT_EQ(-2.5e-9, in.f64(176));
  // Limits: 8 four-terminal pairs from 184, then 8 two-terminal pairs.
  EXPECT_EQ(8u, in.u32(184));
  EXPECT_EQ(0u, in.u32(188));
  EXPECT_EQ(0.01, in.f64(192));
  EXPECT_EQ(1e7, in.f64(200));
  EXPECT_EQ(1e-5, in.f64(192 + 2 * 16));
  // 184 + 8 + 8 * 16 = 320, right after the last four-terminal pair.
  EXPECT_EQ(8u, in.u32(320));
  EXPECT_EQ(1e-4, in.f64(328 + 2 * 16));
  EXPECT_EQ(5e4, in.f64(328 + 2 * 16 + 8));
  // The last double of the header; it ends at 456, where the block begins.
  EXPECT_EQ(0.0, in.f64(328 + 7 * 16 + 8));

  // The trace block at 456.
  const size_t t = 456;
  // Both offsets count from the start of the image, not of the block: the end is 456 + 380, the
  // point table 456 + 164.
  EXPECT_EQ(836u, in.u32(t));
  EXPECT_EQ(620u, in.u32(t + 4));
  EXPECT_EQ(0x4011u, in.u32(t + 8));
  EXPECT_EQ(3u, in.u32(t + 12));
  EXPECT_EQ(1u, in.u32(t + 16));
  EXPECT_EQ(1.5F, in.f32(t + 20));
  const size_t a = t + 24;
  EXPECT_EQ(4u, in.u32(a));
  EXPECT_EQ(1u, in.u32(a + 4));
  EXPECT_EQ(1e-3F, in.f32(a + 8));
  const size_t b = a + 12;
  const double pairs[] = {1, 2, 3, 4, 5, 6};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(pairs[i], in.f64(b + 8 * i)) << i;
  EXPECT_EQ(5u, in.u32(b + 48));
  EXPECT_EQ(2.0F, in.f32(b + 52));
  EXPECT_EQ(0.5F, in.f32(b + 56));
  // A gap of four bytes that the writer never sets.
  EXPECT_EQ(0u, in.u32(b + 60));
  EXPECT_EQ(0.125, in.f64(b + 64));
  EXPECT_EQ(-0.25, in.f64(b + 72));
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(7.0 + i, in.f64(b + 80 + 8 * i)) << i;
  const size_t p = b + 128;
  ASSERT_EQ(620u, p);
  EXPECT_EQ(2u, in.u32(p));
  EXPECT_EQ(104u, in.u32(p + 4));
  for (size_t k = 0; k < 2; ++k) {
    const size_t record = p + 8 + 104 * k;
    EXPECT_EQ(1000.0 * (k + 1), in.f64(record));
    // Spelled out instead of using kCalibStepLists, so reordering that array cannot shift the
    // expected layout along with it.
    const uint64_t order[] = {kCalibStepShort,      kCalibStepOpen,    kCalibStepLoad,
                              kCalibStepCommonMode, kCalibStepShort2T, kCalibStepLoad2T};
    for (size_t s = 0; s < 6; ++s) {
      // The frequency takes 8 bytes and each list 16, so a record is 8 + 6 * 16 = 104 bytes.
      EXPECT_EQ(data.traces[0].stepList(order[s])[k], in.complex(record + 8 + 16 * s)) << "point " << k << " list " << s;
    }
  }
}

TEST(CalibTracesBinary, BlocksFollowEachOther) {
  CalibTraces data = oneTrace();
  CalibTrace second = data.traces[0];
  second.VOLTAGERANGES.clear();  // nV = 0
  second.CURRENTRANGES = {1e-3F, 1e-4F, 1e-5F};
  second.FREQUENCY = {10, 20, 30};
  for (uint64_t step : kCalibStepLists) second.stepList(step) = {{1, 2}, {3, 4}, {5, 6}};
  data.traces.push_back(second);
  // Appending an element of the vector to itself is allowed, even when it reallocates.
  data.traces.push_back(data.traces[0]);
  const std::vector<uint8_t> image = imageOf(data);
  const ImageReader in(image);
  const size_t first = 456;
  const size_t next = first + 380;
  // The second block differs from the first in both range counts and in points: 164 + 12 + 312 =
  // 488 bytes.
  const size_t secondSize = 164 + 4 * 3 + 104 * 3;
  ASSERT_EQ(next + secondSize + 380, image.size());
  EXPECT_EQ(image.size(), in.u32(0));
  EXPECT_EQ(3u, in.u32(16));
  EXPECT_EQ(next, in.u32(first));
  EXPECT_EQ(next + secondSize, in.u32(next));
  EXPECT_EQ(0u, in.u32(next + 16));  // no voltage ranges
  EXPECT_EQ(4u, in.u32(next + 20));  // the current channel follows at once
  EXPECT_EQ(3u, in.u32(next + 24));
  EXPECT_EQ(1e-5F, in.f32(next + 36));
  // Without voltage ranges the nominal pairs start at 20 + 8 + 3 * 4 = 40.
  const size_t p = next + 40 + 128;
  EXPECT_EQ(p, in.u32(next + 4));
  EXPECT_EQ(3u, in.u32(p));
  EXPECT_EQ(30.0, in.f64(p + 8 + 2 * 104));
  // The last list of the last point, so an error in the record stride would show here.
  EXPECT_EQ(Complex(5, 6), in.complex(p + 8 + 2 * 104 + 88));
  EXPECT_EQ(image.size(), in.u32(next + secondSize));
}

TEST(CalibTracesBinary, FewerLimitPairsLeaveTheHeaderAreaZeroPadded) {
  CalibTraces data = oneTrace();
  data.FREQLIMIT4T.resize(7);
  data.FREQLIMIT2T.resize(6);
  const std::vector<uint8_t> image = imageOf(data);
  const ImageReader in(image);
  // 13 pairs end the header at 408, so the stored length is 788 while the vector still has 836
  // bytes.
  const size_t headerEnd = 184 + 16 + 16 * 13;
  EXPECT_EQ(headerEnd - 8, in.u32(8));
  EXPECT_EQ(7u, in.u32(184));
  EXPECT_EQ(6u, in.u32(184 + 8 + 7 * 16));
  // The block follows the last pair; the vector keeps room for 3 more pairs.
  EXPECT_EQ(headerEnd + 380, in.u32(0));
  EXPECT_EQ(headerEnd + 380, in.u32(headerEnd));
  ASSERT_EQ(headerEnd + 380 + 3 * 16, image.size());
  EXPECT_EQ(std::string(48, '\0'), in.bytes(headerEnd + 380, 48));
}

TEST(CalibTracesBinary, RefusedDataLeavesTheImageAlone) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*spoil)(CalibTraces&);
  };
  const Case cases[] = {
      {"9 + 8 limit pairs", [](CalibTraces& d) { d.FREQLIMIT4T.emplace_back(1, 1); }},
      {"0 + 17 limit pairs", [](CalibTraces& d) {
         d.FREQLIMIT2T.insert(d.FREQLIMIT2T.end(), d.FREQLIMIT4T.begin(), d.FREQLIMIT4T.end());
         d.FREQLIMIT2T.emplace_back(1, 1);
         // Emptied only after its pairs were copied, which leaves 0 + 17: the limit applies to the
         // sum, not to each list.
         d.FREQLIMIT4T.clear();
       }},
      {"short list shorter than FREQUENCY", [](CalibTraces& d) { d.traces[0].SHORT.pop_back(); }},
      {"load list of a later trace", [](CalibTraces& d) {
         // The first trace stays valid, so the refusal must come from checking the later one.
         d.traces.push_back(d.traces[0]);
         d.traces[1].LOAD2PT.clear();
       }},
  };
  for (const Case& c : cases) {
    // Fresh data for each case, so one spoiled field cannot cause the next refusal.
    CalibTraces data = oneTrace();
    c.spoil(data);
    std::vector<uint8_t> image{1, 2, 3};
    EXPECT_THROW(data.writeCalibTraceBinary(image), QZException) << c.what;
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), image) << c.what;
  }
  // 16 pairs in any split are fine, and longer step lists too.
  CalibTraces data = oneTrace();
  data.FREQLIMIT4T.resize(10);
  data.FREQLIMIT2T.resize(6);
  // A third value against two frequencies; the writer takes one per frequency, so the size stays
  // 836.
  data.traces[0].OPEN.emplace_back(1, 1);
  EXPECT_EQ(836u, imageOf(data).size());
}

TEST(CalibTracesBinary, NoTracesNoImage) {
  CalibTraces data = oneTrace();
  data.traces.clear();
  // imageOf passes in three bytes, so an empty result proves that they were cleared.
  EXPECT_TRUE(imageOf(data).empty());
}

}  // namespace
}  // namespace vorlix
