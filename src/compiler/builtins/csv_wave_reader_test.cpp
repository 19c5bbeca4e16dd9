/*
 * Writes small text wave files to a temporary folder, runs the scan and the parse on them and
 * compares the waveform or the error text with a table of expected results. Each test goes through
 * the fixture, which turns content into a file, the file into an Outcome and a thrown CsvException
 * into a string, so that good and refused files are checked the same way. Every read starts from a
 * new Waveform and a new file record. The Outcome is filled after a failure as well, which lets
 * tests see what the scan or a broken-off parse left behind.
 */
#include "compiler/builtins/csv_wave_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

// The value of one step of a decoded sample word. The expected samples are written as whole steps
// times this, so 0x7FFC for a 16-bit device is 32764 steps, just below 1, and 0x8000 is -32768
// steps, slightly below -1.
constexpr double kWord = 1.0 / 32767.0;

// What reading one file gave: the waveform and the record, or the error text
// with the file's path written as <path>.
struct Outcome {
  // Empty when the file was read; tests compare with "" to assert success.
  std::string error;
  uint16_t channels = 0;
  uint64_t length = 0;
  std::vector<double> samples;
  std::vector<uint8_t> markers;
  std::vector<uint8_t> markerBits;
  int32_t layout = 0;
  int32_t byColumn = 0;
  int32_t integerValues = 0;
};

// The device constants are those of VeskLI in every test. The type that selects the range of raw
// words is handed to the reader separately, so one fixture serves all device types.
class CsvWaveReaderTest : public ::testing::Test {
 protected:
  CsvWaveReaderTest() : constants(getDeviceConstants(AwgDeviceType::VeskLI)) {}

  // The counter gives each file of a test its own name, so a later case cannot pick up an earlier
  // one's content. Binary mode keeps the "\r\n" of a case as written, and the temporary stream is
  // closed at the end of its statement, before the path is used.
  std::string write(const std::string& content) {
    const std::string path = folder.path() + "/wave" + std::to_string(files++) + ".csv";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Scans and parses the file at path as loadWaveformFile does on a miss.
  Outcome readPath(const std::string& path, AwgDeviceType type, uint64_t maxValues = kMaxWaveformSampleValues) {
    Waveform waveform("w", 0, constants);
    waveform.file = std::make_shared<Waveform::File>();
    waveform.file->path = path;
    Outcome outcome;
    try {
      // The scan is an argument of the parse, so it has finished before readCsvLayout looks at the
      // layout it stored in the record. An exception from either pass lands in the same handler.
      readCsvLayout(readCsvWaveform(waveform), waveform, type, maxValues);
    } catch (const CsvException& e) {
      outcome.error = e.what();
      // The folder differs from run to run, so the path is replaced by a fixed mark to let the
      // expected texts be constants.
      const size_t at = outcome.error.find(path);
      if (at != std::string::npos) {
        outcome.error.replace(at, path.size(), "<path>");
      }
    }
    outcome.channels = waveform.channels;
    outcome.length = waveform.length;
    outcome.samples = waveform.samples;
    outcome.markers = waveform.markers;
    outcome.markerBits = waveform.marker_bits;
    outcome.layout = waveform.file->layout;
    outcome.byColumn = waveform.file->byColumn;
    outcome.integerValues = waveform.file->integerValues;
    return outcome;
  }

  Outcome read(const std::string& content, AwgDeviceType type = AwgDeviceType::VeskLI,
               uint64_t maxValues = kMaxWaveformSampleValues) {
    return readPath(write(content), type, maxValues);
  }

  const DeviceConstants constants;
  const testing::TemporaryDirectory folder;
  int files = 0;
};

// Catalogue text 36. The number is a file line when the scan throws and a data line when the parse
// does, so callers must know which pass finds the fault.
std::string wrongValue(int line) {
  return "wrong value in CSV file '<path>' (line " + std::to_string(line) +
         "), only numerical values are allowed";
}
std::string outOfRange(int line) { return "value in CSV file '<path>' (line " + std::to_string(line) + ") out of range"; }
const std::string kInconsistent = "CSV file '<path>' has an inconsistent number of channels";

TEST_F(CsvWaveReaderTest, LayoutsChannelsAndSamples) {
  struct Case {
    const char* what;
    const char* content;
    uint16_t channels;
    int32_t layout;
    int32_t byColumn;
    std::vector<double> samples;  // channels interleaved
  };
  // The scan takes lines as channels when there are fewer lines than columns: two lines of three
  // numbers give two channels, interleaved as 1, 4, 2, 5, 3, 6. The same rule explains the last
  // case: the header promises two channels, no line follows, 0 is less than 2, so byColumn becomes
  // 0 and the count is raised to 1. An empty file compares 0 with 0 and keeps byColumn 1.
  const Case cases[] = {
      {"one line of three numbers: one channel per line", "0.1,0.2,0.3\n", 1, 0, 0, {0.1, 0.2, 0.3}},
      {"two lines of three numbers", "1.0,2.0,3.0\n4.0,5.0,6.0\n", 2, 0, 0, {1, 4, 2, 5, 3, 6}},
      {"three lines of three numbers: one channel per column", "0.1 0.2 0.3\n0.4;0.5;0.6\n0.7\t0.8,0.9\n", 3, 0, 1,
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}},
      {"a whole number written as 1.0 makes all plain", "1.0 2\n3 4\n5 6\n", 2, 0, 1, {1, 2, 3, 4, 5, 6}},
      {"-1.0 in a plain file", "0\n-1.0\n", 1, 0, 1, {0, -1}},
      {"a field 1.5 followed by letters", "1.5abc\n", 1, 0, 1, {1.5}},
      {"separators in a row count once", "1.0,, 2.0\n3.0 ;4.0\n5.0\t\t6.0\n", 2, 0, 1, {1, 2, 3, 4, 5, 6}},
      {"line ends with carriage returns", "0.5\r\n0.25\r\n", 1, 0, 1, {0.5, 0.25}},
      {"comments are cut at %", "0.1 %a\n% a comment line\n0.2 % b\n", 1, 0, 1, {0.1, 0.2}},
      {"a comment line before the data keeps the plain layout", "% hello, world, !\n0.5\n0.6\n0.7\n", 1, 0, 1,
       {0.5, 0.6, 0.7}},
      {"a number too small for a double is 0", "1e-400\n", 1, 0, 1, {0}},
      {"time-value pairs in blocks", "% Time (s), value\n-1,0.5\n0;0.6\n1\t0.7\n-1, 0.1\n0,0.2\n1,0.3\n", 2, 1, 1,
       {0.5, 0.1, 0.6, 0.2, 0.7, 0.3}},
      {"the first block needs no negative time", "% Time (s), value\n0,0.5\n1,0.6\n2,0.7\n-1,0.1\n0,0.2\n1,0.3\n", 2,
       1, 1, {0.5, 0.1, 0.6, 0.2, 0.7, 0.3}},
      {"a pair without separator uses the number for both", "% Time (s)\n0.5\n0.25\n", 1, 1, 1, {0.5, 0.25}},
      {"a time column and two channels", "% Time (s), a, b\n0, 1, 2\n1, 3, 4\n", 2, 2, 1, {1, 2, 3, 4}},
      {"a line with fewer values leaves zeros", "% Time (s), a, b\n0, 1, 2\n1, 3, 4\n2, 5\n", 2, 2, 1,
       {1, 2, 3, 4, 5, 0}},
      {"no data lines: one channel without samples", "% only a comment\n\n", 1, 0, 1, {}},
      {"an empty file", "", 1, 0, 1, {}},
      {"a header without data", "% Time (s), a, b\n", 1, 2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = read(c.content);
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; the EXPECT lines
    // below let them go on.
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.channels, c.channels);
    EXPECT_EQ(outcome.layout, c.layout);
    EXPECT_EQ(outcome.byColumn, c.byColumn);
    EXPECT_EQ(outcome.samples, c.samples);
    // Length counts samples per channel, so the interleaved total is divided by the channels,
    // which are at least 1 in every case.
    EXPECT_EQ(outcome.length, c.samples.size() / c.channels);
    // Plain numbers and both time layouts carry no markers, yet the vectors must still have their
    // full size in zeros.
    EXPECT_EQ(outcome.markers, std::vector<uint8_t>(c.samples.size(), 0));
    EXPECT_EQ(outcome.markerBits, std::vector<uint8_t>(c.channels, 0));
  }
}

TEST_F(CsvWaveReaderTest, RawSampleWordsByDeviceGeneration) {
  struct Case {
    const char* content;
    AwgDeviceType type;
    std::vector<double> samples;
    std::vector<uint8_t> markers;
    std::vector<uint8_t> markerBits;
  };
  // The two lowest bits of a word are its markers and the rest is the sample: 0xfe is 254, which
  // splits into 252 steps and marker 2. An 18-bit word is shifted down by two, so 0x3FFFF gives -1
  // step with marker 3. Base 0 makes 010 octal, hence 8. In the last case channel 0 has markers 1,
  // 3 and 1, which OR to 3, and channel 1 has 2, 0 and 2, which OR to 2.
  const Case cases[] = {
      {"0x7FFC\n", AwgDeviceType::VeskLI, {32764 * kWord}, {0}, {0}},
      {"0x7FFF\n", AwgDeviceType::VeskQA, {32764 * kWord}, {3}, {3}},
      {"0x8000\n", AwgDeviceType::VeskLI, {-32768 * kWord}, {0}, {0}},
      {"0x3FFFF\n", AwgDeviceType::Pralo, {-1 * kWord}, {3}, {3}},
      {"0x1FFFC\n", AwgDeviceType::DorvanQA, {32767 * kWord}, {0}, {0}},
      {"010\n", AwgDeviceType::VeskLI, {8 * kWord}, {0}, {0}},
      {"0xfe\n", AwgDeviceType::VeskLI, {252 * kWord}, {2}, {2}},  // "e" after "0x" keeps the words
      {"1 2\n3 4\n5 6\n", AwgDeviceType::VeskLI, {0, 0, 0, 4 * kWord, 4 * kWord, 4 * kWord}, {1, 2, 3, 0, 1, 2},
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const Outcome outcome = read(c.content, c.type);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.integerValues, 1);
    // Must hold before the loop below indexes both vectors.
    ASSERT_EQ(outcome.samples.size(), c.samples.size());
    for (size_t i = 0; i < c.samples.size(); ++i) {
      // Compared within a few units in the last place, because decoding a word may round
      // differently from the product written in the table.
      EXPECT_DOUBLE_EQ(outcome.samples[i], c.samples[i]) << i;
    }
    EXPECT_EQ(outcome.markers, c.markers);
    EXPECT_EQ(outcome.markerBits, c.markerBits);
  }
}

TEST_F(CsvWaveReaderTest, RefusedFiles) {
  struct Case {
    const char* what;
    const char* content;
    AwgDeviceType type;
    std::string error;
  };
  const Case cases[] = {
      {"letters after a number", "1.0\nabc\n", AwgDeviceType::VeskLI, wrongValue(2)},
      {"letters only", "abc\n", AwgDeviceType::VeskLI, wrongValue(1)},
      {"-1 as a raw word", "0\n-1\n", AwgDeviceType::VeskLI, outOfRange(2)},
      {"0x10000 for the first generation", "0x10000\n", AwgDeviceType::VeskLI, outOfRange(1)},
      {"0x40000 for the second", "0x40000\n", AwgDeviceType::Pralo, outOfRange(1)},
      {"a word beyond 32 bits", "4294967296\n", AwgDeviceType::Pralo, outOfRange(1)},
      {"a double beyond the range", "1e400\n", AwgDeviceType::VeskLI, outOfRange(1)},
      {"a line with another field count", "0.1,0.2\n0.3\n0.4,0.5\n", AwgDeviceType::VeskLI, kInconsistent},
      {"one channel per line, lines of other lengths", "0.1,0.2,0.3\n0.4,0.5\n", AwgDeviceType::VeskLI,
       kInconsistent},
      {"a first line beginning with a separator", ",1.0,2.0\n3.0,4.0\n5.0,6.0\n", AwgDeviceType::VeskLI,
       kInconsistent},
      {"a time column line with more values than channels", "% Time (s), a, b\n0, 1, 2\n1, 3, 4\n2, 5, 6, 7\n",
       AwgDeviceType::VeskLI, kInconsistent},
      {"fewer data lines than channel columns", "% Time (s), a, b, c\n0, 1, 2, 3\n1, 4, 5, 6\n",
       AwgDeviceType::VeskLI, kInconsistent},
      {"time-value blocks of unequal length", "% Time (s), v\n0, 1\n1, 2\n-1, 3\n", AwgDeviceType::VeskLI,
       kInconsistent},
      {"an invalid time is found by the scan at its file line",
       "% Time (s), v\n0, 1\n1, 2\n2, 3\nx, 4\n", AwgDeviceType::VeskLI, wrongValue(5)},
      {"an invalid value is found by the parse at its data line", "% c\n\n0.1\n0.2\n0.3\nabc\n",
       AwgDeviceType::VeskLI, wrongValue(4)},
      {"an invalid time-value value", "% Time (s), v\n0, 1\n1, x\n", AwgDeviceType::VeskLI, wrongValue(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.content, c.type).error, c.error);
  }
}

// A wave of more sample values than the target holds is refused before it is
// sized, naming the first data line beyond them; the errors of the lines before
// it come first.
TEST_F(CsvWaveReaderTest, WavesBeyondTheTargetAreRefusedBeforeTheyAreSized) {
  struct Case {
    const char* what;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"six values of one channel fill it", "0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n", ""},
      {"a seventh line is beyond", "0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n", outOfRange(7)},
      {"two channels by column", "1 2\n3 4\n5 6\n7 8\n", outOfRange(4)},
      {"two channels of four samples by line", "1.0,2.0,3.0,4.0\n5.0,6.0,7.0,8.0\n", outOfRange(2)},
      {"time-value pairs", "% Time (s), v\n0,1\n1,1\n2,1\n3,1\n4,1\n5,1\n6,1\n", outOfRange(7)},
      {"a time column line counts every channel, however few values it holds",
       "% Time (s), a, b, c\n0, 1\n1, 1\n2, 1\n", outOfRange(3)},
      {"a wrong value before the line beyond", "0.1\nx\n0.3\n0.4\n0.5\n0.6\n0.7\n", wrongValue(2)},
      {"a wrong value before an inconsistent line", "0.1,0.2\nx,0.3\n0.4\n", wrongValue(2)},
      {"an inconsistent line before the line beyond", "1 2\n3\n5 6\n7 8\n", kInconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.content, AwgDeviceType::VeskLI, 6).error, c.error);
  }
}

// A short file whose header names many channels over lines of one value each
// asks for lines times channels samples: refused before they are made.
TEST_F(CsvWaveReaderTest, AHeaderOfManyChannelsOverShortLinesIsRefusedUnsized) {
  // Below the reader's limit of 65535 channels, and matched by as many data lines so that the scan
  // does not reduce the count. The wave would need 40000 times 40000, or 1.6 billion, samples.
  const uint64_t channels = 40000;
  std::string content = "% Time (s)";
  for (uint64_t i = 0; i < channels; ++i) {
    content += ",a";
  }
  content += "\n";
  for (uint64_t i = 0; i < channels; ++i) {
    content += "0,1\n";
  }
  const Outcome outcome = read(content);
  // Derived from the limit instead of written out, so the test follows a change of
  // kMaxWaveformSampleValues.
  EXPECT_EQ(outcome.error, outOfRange(static_cast<int>(kMaxWaveformSampleValues / channels + 1)));
  EXPECT_EQ(outcome.channels, channels);
  EXPECT_TRUE(outcome.samples.empty());
}

TEST_F(CsvWaveReaderTest, AFileThatCannotBeReadIsNoSuchFile) {
  // The second path is the folder itself. Where a directory can be opened like a file, only
  // reading it fails, so this covers the check after the read loop as well as the one after
  // opening.
  for (const std::string& path : {folder.path() + "/missing.csv", folder.path()}) {
    const Outcome outcome = readPath(path, AwgDeviceType::VeskLI);
    EXPECT_EQ(outcome.error, "no such file or directory: '<path>'");
  }
}

TEST_F(CsvWaveReaderTest, AParseErrorKeepsTheScannedChannels) {
  const Outcome outcome = read("1.0,2.0\n3.0,x\n");
  EXPECT_EQ(outcome.error, wrongValue(2));
  EXPECT_EQ(outcome.channels, 2U);
  // Both lines have two fields, so the samples were already sized with zeros when the parse met
  // the x; the three values before it are stored and the fourth stays 0.
  EXPECT_EQ(outcome.samples, (std::vector<double>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace vorlix::compiler
