/*
 * Checks the path helpers together with three other parts of the session code: the splitting of
 * signal names, the table of device timestamps and the packing of complex waveforms. Most tests
 * compare literal inputs with literal results or with the exact text of the exception. The
 * timestamp tests instead call one table several times in a row, so their steps depend on the
 * order in which they stand.
 */
#include "session/path_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <complex>
#include <cstring>
#include <thread>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "session/device_timestamp_table.h"
#include "session/dorvan_waveform_preprocessor.h"
#include "session/path_signal_pair.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using vorlix::testing::thrownText;

TEST(DeviceFromPathTest, FindsTheFirstDeviceLevel) {
  const struct {
    const char* path;
    const char* device;
  } cases[] = {
      {"/DEV8/DEMODS/0/SAMPLE", "dev8"},
      {"/qz/about/revision", ""},
      {"/dev2/x/dev3/y", "dev2"},
      {"//dev12//demods", "dev12"},
      {"/device/dev4", "dev4"},   // "device" has no digit as fourth character
      {"/dev5a/x", "dev5a"},      // only the fourth character must be a digit
      {"/dev/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceFromPath(c.path), c.device) << c.path;
}

TEST(ExtractIndexFromPathLevelTest, ReadsTheNumberAtALevel) {
  EXPECT_EQ(extractIndexFromPathLevel("/dev8/demods/3/sample", 2), 3u);
  EXPECT_EQ(extractIndexFromPathLevel("/dev8/demods/12", 2), 12u);
  // The path has levels 0 to 3, so 4 is the first level that does not exist.
  EXPECT_EQ(thrownText<QZAPIException>([] { extractIndexFromPathLevel("/dev8/demods/3/sample", 4); }),
            "Index not found at level 4 in path /dev8/demods/3/sample");
  EXPECT_EQ(thrownText<QZAPIException>([] { extractIndexFromPathLevel("/dev8/demods/3/sample", 1); }),
            "Invalid index string at level 1 in path /dev8/demods/3/sample");
  // Every character is a digit, so the index check lets the text through and the conversion
  // reports the overflow.
  EXPECT_THROW(extractIndexFromPathLevel("/dev8/demods/99999999999999999999999", 2), boost::bad_lexical_cast);
}

TEST(SelectTriggerBitTest, SelectsBitsAndTheHighPart) {
  for (int32_t index = 100; index <= 117; ++index) EXPECT_EQ(selectTriggerBit(0xFFFFFFFFu, index), 1u) << index;
  EXPECT_EQ(selectTriggerBit(0xFFFFFFFFu, 118), 16383u);
  // Only bit 2 is set: index 102 shifts by 2 and finds it, while index 101 shifts by 1 and reads
  // the zero bit below.
  EXPECT_EQ(selectTriggerBit(0b100u, 102), 1u);
  EXPECT_EQ(selectTriggerBit(0b100u, 101), 0u);
  EXPECT_EQ(thrownText<QZAPIException>([] { selectTriggerBit(1, 99); }), "Illegal signal index 99.");
  EXPECT_EQ(thrownText<QZAPIException>([] { selectTriggerBit(1, 119); }), "Illegal signal index 119.");
}

TEST(EquisampledPathTest, WholePathOfPidStreamsAndBoxcars) {
  EXPECT_TRUE(isEquisampledPath("/dev1/pids/0/stream/value"));
  EXPECT_TRUE(isEquisampledPath("/DEV1/PIDS/3/STREAM/ERROR"));
  EXPECT_TRUE(isEquisampledPath("/dev1/boxcars/1/sample"));
  // One extra character at the end must spoil the match, which a mere search for the pattern would
  // miss.
  EXPECT_FALSE(isEquisampledPath("/dev1/pids/0/stream/valuex"));
  EXPECT_FALSE(isEquisampledPath("/dev1/boxcars/1/sample/x"));
  EXPECT_FALSE(isEquisampledPath("/dev1/demods/0/sample"));
}

TEST(PathSignalPairTest, SplitsPathSignalAndOperations) {
  // Below /LOCAL the word avg is a signal name, elsewhere an operation. In the row with two dots
  // the empty token between them is taken as the signal name, so x becomes an operation and the
  // signal text is x without a leading dot.
  const struct {
    const char* text;
    const char* path;
    const char* name;
    const char* signalText;
    std::vector<std::string> operations;
  } cases[] = {
      {"/dev1/demods/0/sample.r", "/dev1/demods/0/sample", "r", "r", {}},
      {"/dev1/demods/0/sample.r.avg", "/dev1/demods/0/sample", "r", "r.avg", {"avg"}},
      {"/dev1/demods/0/sample.avg", "/dev1/demods/0/sample", "", "avg", {"avg"}},
      {"/dev1/demods/0/sample.x.FFT.abs", "/dev1/demods/0/sample", "x", "x.FFT.abs", {"FFT", "abs"}},
      {"/LOCAL/result.avg", "/LOCAL/result", "avg", "avg", {}},
      {"/dev1/demods/0/sample..x", "/dev1/demods/0/sample", "", "x", {"x"}},
      {"/dev1/demods/0/sample", "/dev1/demods/0/sample", "", "", {}},
  };
  for (const auto& c : cases) {
    const PathSignalPair pair(c.text);
    EXPECT_EQ(pair.path(), c.path) << c.text;
    EXPECT_EQ(pair.signalName(), c.name) << c.text;
    EXPECT_EQ(pair.signalText(), c.signalText) << c.text;
    EXPECT_EQ(std::vector<std::string>(pair.operations().begin(), pair.operations().end()), c.operations) << c.text;
  }
  const PathSignalPair split("/dev1/demods/0/sample", "x.std");
  EXPECT_EQ(split.path(), "/dev1/demods/0/sample");
  EXPECT_EQ(split.signalName(), "x");
  EXPECT_EQ(split.signalText(), "x.std");
  EXPECT_THAT(split.operations(), ElementsAre("std"));
}

TEST(DeviceTimestampTableTest, StampsByDevice) {
  DeviceTimestampTable table;
  // An unknown device starts at 1, and asking for its timestamp already creates its entry, as the
  // next check shows.
  EXPECT_EQ(table.timestampFor(NodePath("/dev8/sigouts/0/on")), 1u);
  ASSERT_EQ(table.entries().size(), 1u);
  table.setTimestamp(NodePath("/DEV8/demods/0/sample"), 5000);
  // The timestamp was set through a different node and in upper case, so this shows that a device
  // has one entry for all its nodes, whatever the letter case.
  EXPECT_EQ(table.timestampFor(NodePath("/dev8/oscs/0/freq")), 5000u);
  EXPECT_EQ(table.timestampFor(NodePath("/other/node")), 1u);
  table.setTimestamp(NodePath("/other/node"), 99);  // no device: nothing recorded
  EXPECT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.entryFor("dev9").timestamp, 1u);
  table.clear();
  EXPECT_TRUE(table.entries().empty());
}

TEST(DeviceTimestampTableTest, ServerNodesGetMicrosecondsSinceStart) {
  DeviceTimestampTable table;
  const uint64_t first = table.timestampFor(NodePath("/QZ/debug/level"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t second = table.timestampFor(NodePath("/qz/debug/level"));
  // The sleep lasts at least 2 ms, which is 2000 in microseconds. Only a lower bound is checked
  // because a sleep may take longer.
  EXPECT_GE(second, first + 2000);
  EXPECT_TRUE(table.entries().empty());
}

// The packed elements are labelled unsigned but carry signed values, so the bytes are copied into
// signed words. The count is in 32-bit words, two for each complex element.
std::vector<int32_t> asInt32(const PreprocessedValue& value) {
  std::vector<int32_t> words(value.count);
  std::memcpy(words.data(), value.data(), value.count * 4);
  return words;
}

TEST(DorvanWaveformPreprocessorTest, ChecksTheUnitCircleAndPacksIntegers) {
  const ValuePreprocessor& preprocessor = dorvanWaveformPreprocessor();
  EXPECT_EQ(preprocessor.name(), "DorvanWaveformPreprocessor");

  // The scale is 131071. 0.5 gives 65535.5 and is packed as 65536, and 0.5 / 131071 gives a half
  // and is packed as 1, so halves round away from zero. The last element lies just outside the
  // circle and must still be accepted.
  const std::vector<std::complex<double>> wave{{0.5, -0.5}, {1, 0}, {-1, 0}, {0.5 / 131071, 0}, {1, 2e-8}};
  const PreprocessedValue packed = preprocessor.preprocess(wave.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE,
                                                           wave.size());
  EXPECT_EQ(packed.elementType(), QZ_VECTOR_ELEMENT_TYPE_UINT32);
  EXPECT_THAT(asInt32(packed), ElementsAre(65536, -65536, 131071, 0, -131071, 0, 1, 0, 131071, 0));

  // The limit for rounding errors lies between the two tests: an imaginary part of 2e-8 beside a
  // real part of 1 exceeds the squared radius by about 4e-16 and passes, while 3e-8 exceeds it by
  // about 9e-16 and is refused.
  const std::vector<std::complex<double>> outside{{0, 0}, {1, 3e-8}};
  EXPECT_EQ(thrownText<QZOutOfRangeException>([&] {
              preprocessor.preprocess(outside.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, outside.size());
            }),
            "The vector elements for Dorvan waveforms must be within the unit circle.");
  // A NaN compares false with any limit, so a check that only asks whether the magnitude is too
  // large would let it through.
  const std::vector<std::complex<double>> notANumber{{std::nan(""), 0}};
  EXPECT_THROW(preprocessor.preprocess(notANumber.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1),
               QZOutOfRangeException);
  const std::vector<double> reals{0.5};
  EXPECT_EQ(thrownText<QZTypeMismatchException>(
                [&] { preprocessor.preprocess(reals.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, reals.size()); }),
            "The vector elements for Dorvan waveforms must be of type complex.");

  // With a count of 0 the null pointer is accepted, and the result still carries the packed
  // element type.
  const PreprocessedValue empty = preprocessor.preprocess(nullptr, QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 0);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.elementType(), QZ_VECTOR_ELEMENT_TYPE_UINT32);
}

}  // namespace
}  // namespace vorlix
