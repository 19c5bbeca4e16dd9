/*
 * Saves small node trees as CSV and compares the files found on disk with the expected text. Trees
 * are built with nodeOf and go either through CSVSaver::write and finish or, where a test needs a
 * std::locale object instead of a locale name, straight through a CSVNodeVisitor on a CSVFile.
 * Results are read back as raw lines, which pin down quoting and number formatting, or as parsed
 * CSV rows, which show what a reader of the file gets. The tests cover columns per sample type,
 * chunk numbering, rollover to further files, quoting, locales and failing writes.
 */
#include "save/csv/csv_saver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/sweep_point.h"
#include "save/csv/csv_file.h"
#include "save/csv/csv_node_visitor.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::nodeOf;
using Rows = std::vector<std::vector<std::string>>;

// Gives each test its own output folder. The saver puts its files into a subfolder made of the
// save name and a three-digit index, here demo_000 unless a test changes the index.
class CsvSaverTest : public ::testing::Test {
 protected:
  std::string dir() const { return folder_.directory(); }
  // Expects the file name, not the node path: slashes of the path become underscores and a
  // five-digit file number follows, so /dev1/demods/0/sample is first written to
  // dev1_demods_0_sample_00000.csv.
  std::string file(const std::string& name, const std::string& folder = "demo_000") const {
    return dir() + "/" + folder + "/" + name;
  }
  // Saves the tree once into demo_000 (one write, then finish).
  void saveOnce(const CoreNodeTree& tree, const std::string& separator = ";", const std::string& locale = "C") {
    // The fourth argument is the first chunk number, 0 here. A new saver is made on each call, so
    // numbering starts again at 0 and a second call in the same test targets the same demo_000
    // folder.
    CSVSaver saver(dir(), "demo", 0, 0, separator, false);
    saver.write(tree, locale);
    saver.finish();
  }
  // Reads back dev1_node_00000.csv whatever path is passed, so it works only with the default path
  // or one that maps to the same file name.
  Rows rowsOf(const std::shared_ptr<QzNode>& node, const std::string& path = "/dev1/node") {
    saveOnce(CoreNodeTree{{path, node}});
    return testing::pythonCsvRows(file("dev1_node_00000.csv"));
  }

  testing::SaveFolder folder_;
};

// The three data vectors hold 3, 2 and 1 values, so the samplecount column alone shows which of
// them was written for a given sampleformat. Nearly every scalar has a value that differs from its
// neighbours, so swapped columns are noticed.
CoreScopeWave scopeWave(uint8_t sampleformat) {
  CoreScopeWave w;
  w.timestamp = 100;
  w.triggertimestamp = 90;
  w.dt = 0.5;
  w.channelenable = {1, 0, 0, 0};
  w.channelinput = {2, 0, 0, 0};
  w.triggerenable = 1;
  w.triggerinput = 3;
  w.channelbwlimit = {1, 0, 0, 0};
  w.channelmath = {0, 0, 0, 0};
  w.channelscaling = {1.5f, 1, 1, 1};
  w.channeloffset = {0.25, 0, 0, 0};
  w.sequencenumber = 4;
  w.segmentnumber = 5;
  w.segmentCount = 6;
  w.blocknumber = 7;
  w.totalsamples = 3;
  w.datatransfermode = 1;
  w.blockmarker = 1;
  w.flags = 0;
  w.sampleformat = sampleformat;
  w.dataInt16 = {10, -20, 30};
  w.dataInt32 = {100000, -2};
  w.dataFloat = {0.5f};
  return w;
}

// Builds the 41 column names of a scope wave. The name "wave" covers only the first sample; each
// further sample adds a column with an empty name, so a wave of 3 samples needs extra = 2.
std::vector<std::string> scopeNames(size_t extra) {
  std::vector<std::string> names = {
      "chunk",            "timestamp",        "triggertimestamp", "dt",               "channelenable_0",
      "channelenable_1",  "channelenable_2",  "channelenable_3",  "channelinput_0",   "channelinput_1",
      "channelinput_2",   "channelinput_3",   "triggerenable",    "triggerinput",     "channelbwlimit_0",
      "channelbwlimit_1", "channelbwlimit_2", "channelbwlimit_3", "channelmath_0",    "channelmath_1",
      "channelmath_2",    "channelmath_3",    "channelscaling_0", "channelscaling_1", "channelscaling_2",
      "channelscaling_3", "channeloffset_0",  "channeloffset_1",  "channeloffset_2",  "channeloffset_3",
      "sequencenumber",   "segmentnumber",    "totalsegments",    "blocknumber",      "totalsamples",
      "datatransfermode", "blockmarker",      "flags",            "sampleformat",     "samplecount",
      "wave"};
  names.insert(names.end(), extra, "");
  return names;
}

// Holds the 39 values from chunk to sampleformat that scopeWave yields. The tail supplies what
// depends on the format: the sample count followed by the samples, such as 2, 100000, -2 for
// format 1.
std::vector<std::string> scopeValues(const char* format, std::vector<std::string> tail) {
  std::vector<std::string> values = {"0", "100", "90", "0.5", "1", "0", "0", "0", "2", "0",    "0", "0",
                                     "1", "3",   "1",  "0",   "0", "0", "0", "0", "0", "0",    "1.5", "1",
                                     "1", "1",   "0.25", "0", "0", "0", "4", "5", "6", "7",    "3",   "1",
                                     "1", "0",   format};
  values.insert(values.end(), tail.begin(), tail.end());
  return values;
}

// The bytes are the raw memory of the elements, and the element type decides how they are split:
// 16 bytes are two elements of type 5 but a single one of type 8, which is a pair of doubles. The
// timestamp is fixed at 9, which the expected rows repeat.
std::shared_ptr<QzNode> vectorNode(uint32_t elementType, std::vector<uint8_t> bytes) {
  CoreVectorData vector(elementType, std::move(bytes));
  vector.setTimestamp(9);
  return nodeOf<CoreVectorData>({{vector}});
}

// Copies the values in the byte order of the machine, so the expected numbers hold only if the
// vector is read back in that same order.
template <class T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Each case pairs one node with the complete parsed content of its file, column line included. A
// change of a column name, the column order or the precision of a number therefore shows up here.
TEST_F(CsvSaverTest, ColumnsAndNumbersOfEverySampleType) {
  CoreDemodSample demod{100, 0.5, -0.25, 250.5, 0, 3, 0, 0.1, 0.2};
  CoreDemodSample fine{101, 0.000123456789, 1e-300, 123.45678901234567, -3.14159265, 0, 1, 1e6, 1234567};
  // Picks values that bring out the precision: x is cut to 6 significant digits, 0.000123457,
  // while the frequency keeps 14, 123.45678901235. Large values switch to exponent form, so 1e6
  // becomes 1e+06 and 1234567 becomes 1.23457e+06.
  CoreImpedanceSample impedance{5, 1.5, -2.5, 1000.123456789012, 0.5, 7, 1, 0.1, 0.2, 0.3, 0.4};
  CorePwaWave pwa;
  pwa.timestamp = 9;
  pwa.samplecount = 2;
  // This frequency keeps 16 significant digits, 1234.567890123457, two more than the frequency of
  // a demodulator or impedance sample.
  pwa.frequency = 1234.5678901234567;
  pwa.harmonic = 2;
  pwa.inputselect = 3;
  pwa.oscselect = 1;
  pwa.mode = 1;
  pwa.type = 2;
  pwa.overflow = 0;
  pwa.commensurable = 1;
  pwa.bins = {CorePwaBin{0.5, 1, 2, 3}, CorePwaBin{1.5, 4, 5, 6}};
  // Only grid, value and count are filled. The remaining signals are still written, as rows of
  // nan, with the floating-point signals in alphabetical order and the integer signal count after
  // them.
  CoreSweeperWave sweep(SweepPointStatistics(std::in_place_index<0>), 2, 0, 0, 0);
  sweep.setTimestamp(11);
  sweep.getDoubleSignal("grid") = {1.2345678901234567, 2};
  sweep.getDoubleSignal("value") = {0.5, 1};
  sweep.getIntegerSignal("count") = {3, 4};
  CoreSpectrumWave spectrum(1, 1);
  spectrum.timestamp = 12;
  // The same number as in the sweeper grid, yet expected as 1.23457: spectrum signals are written
  // with 6 significant digits, the sweeper grid with 16.
  spectrum.getSignal("grid")[0] = 1.2345678901234567;
  CoreAdvisorWave advisor(1, 0, {1, 2}, {3, 4}, {5, 6});
  advisor.timestamp = 13;
  // Saved through nodeOf with false as second argument, which leads to the short ten-column
  // layout. That layout has a single channel, and the expected 2 and 1 for scopechannel and
  // bwlimit are the first elements of channelinput and channelbwlimit.
  CoreScopeWave oldScope = scopeWave(0);

  // The nodes are built by functions that run inside the loop, so each case gets a new node. The
  // functions that capture by reference use the samples above, which have to live until the loop
  // ends.
  const struct {
    const char* type;
    std::function<std::shared_ptr<QzNode>()> node;
    Rows rows;
  } cases[] = {
      {"demod", [&] { return nodeOf<CoreDemodSample>({{demod, fine}}); },
       {{"chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"},
        {"0", "100", "0.5", "-0.25", "250.5", "0", "3", "0", "0.1", "0.2"},
        {"0", "101", "0.000123457", "1e-300", "123.45678901235", "-3.14159", "0", "1", "1e+06", "1.23457e+06"}}},
      {"auxin", [] { return nodeOf<CoreAuxInSample>({{CoreAuxInSample{1, 1.5, -2}}}); },
       {{"chunk", "timestamp", "ch0", "ch1"}, {"0", "1", "1.5", "-2"}}},
      {"dio", [] { return nodeOf<CoreDioSample>({{CoreDioSample{7, 0xFFFFFFFF}}}); },
       {{"chunk", "timestamp", "bits"}, {"0", "7", "4294967295"}}},
      {"counter", [] { return nodeOf<CoreCounterSample>({{CoreCounterSample{8, -5, 2}}}); },
       {{"chunk", "timestamp", "counter", "trigger"}, {"0", "8", "-5", "2"}}},
      {"trigger", [] { return nodeOf<CoreTriggerSample>({{CoreTriggerSample{1, 2, 3, 4, 5, 6, 7}}}); },
       {{"chunk", "timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio", "sequenceIndex"},
        {"0", "1", "2", "3", "4", "5", "6", "7"}}},
      {"impedance", [&] { return nodeOf<CoreImpedanceSample>({{impedance}}); },
       {{"chunk", "timestamp", "realz", "imagz", "freq", "phase", "flags", "trigger", "param0", "param1", "drive",
         "bias"},
        {"0", "5", "1.5", "-2.5", "1000.123456789", "0.5", "7", "1", "0.1", "0.2", "0.3", "0.4"}}},
      {"async reply", [] { return nodeOf<CoreAsyncReply>({{CoreAsyncReply{1, 2, 65535, -1, 9}}}); },
       {{"chunk", "timestamp", "sampletimestamp", "command", "resultcode", "tag"}, {"0", "1", "2", "65535", "-1", "9"}}},
      {"tree change", [] { return nodeOf<CoreTreeChange>({{CoreTreeChange{3, 1, "/dev1/a"}}}); },
       {{"chunk", "timestamp", "action", "name"}, {"0", "3", "1", "/dev1/a"}}},
      {"double", [] { return nodeOf<CoreDouble>({{CoreDouble{7, 2.5}}}); },
       {{"chunk", "timestamp", "value"}, {"0", "7", "2.5"}}},
      {"integer", [] { return nodeOf<CoreInteger>({{CoreInteger{7, INT64_MIN}}}); },
       {{"chunk", "timestamp", "value"}, {"0", "7", "-9223372036854775808"}}},
      {"complex", [] { return nodeOf<CoreComplex>({{CoreComplex{7, 1.5, -2}}}); },
       {{"chunk", "timestamp", "real", "imag"}, {"0", "7", "1.5", "-2"}}},
      {"string", [] { return nodeOf<CoreString>({{CoreString{7, "text"}}}); },
       {{"chunk", "timestamp", "value"}, {"0", "7", "text"}}},
      {"text", [] { return nodeOf<std::string>({{std::string("abc")}}, false); }, {{"chunk", "value"}, {"0", "abc"}}},
      {"scope int16", [] { return nodeOf<CoreScopeWave>({{scopeWave(0)}}); },
       {scopeNames(2), scopeValues("0", {"3", "10", "-20", "30"})}},
      {"scope int32", [] { return nodeOf<CoreScopeWave>({{scopeWave(1)}}); },
       {scopeNames(1), scopeValues("1", {"2", "100000", "-2"})}},
      {"scope float", [] { return nodeOf<CoreScopeWave>({{scopeWave(2)}}); },
       {scopeNames(0), scopeValues("2", {"1", "0.5"})}},
      {"scope unknown format", [] { return nodeOf<CoreScopeWave>({{scopeWave(3)}}); },
       {scopeNames(0), scopeValues("3", {""})}},
      {"old scope", [&] { return nodeOf<CoreScopeWave>({{oldScope}}, false); },
       {{"chunk", "timestamp", "dt", "scopechannel", "triggerchannel", "bwlimit", "samplecount", "wave", "", ""},
        {"0", "100", "0.5", "2", "3", "1", "3", "10", "-20", "30"}}},
      {"pulse-width wave", [&] { return nodeOf<CorePwaWave>({{pwa}}); },
       {{"chunk", "timestamp", "samplecount", "frequency", "harmonic", "inputselect", "oscselect", "mode", "type",
         "overflow", "commensurable"},
        {"0", "9", "2", "1234.567890123457", "2", "3", "1", "1", "2", "0", "1"},
        {"0", "9", "2", "binphase", "0.5", "1.5"},
        {"0", "9", "2", "x", "1", "4"},
        {"0", "9", "2", "y", "2", "5"},
        {"0", "9", "2", "countbin", "3", "6"}}},
      {"sweeper wave", [&] { return nodeOf<CoreSweeperWave>({{sweep}}); },
       {{"chunk", "timestamp", "size", "fieldname", "", ""},
        {"0", "11", "2", "bandwidth", "nan", "nan"},
        {"0", "11", "2", "grid", "1.234567890123457", "2"},
        {"0", "11", "2", "pwr", "nan", "nan"},
        {"0", "11", "2", "stddev", "nan", "nan"},
        {"0", "11", "2", "value", "0.5", "1"},
        {"0", "11", "2", "count", "3", "4"}}},
      {"spectrum wave", [&] { return nodeOf<CoreSpectrumWave>({{spectrum}}); },
       {{"chunk", "timestamp", "size", "fieldname", ""},
        {"0", "12", "1", "filter", "nan"},
        {"0", "12", "1", "grid", "1.23457"},
        {"0", "12", "1", "r", "nan"},
        {"0", "12", "1", "x", "nan"},
        {"0", "12", "1", "y", "nan"}}},
      {"advisor wave", [&] { return nodeOf<CoreAdvisorWave>({{advisor}}); },
       {{"chunk", "timestamp", "size", "fieldname", "", ""},
        {"0", "13", "2", "grid", "1", "2"},
        {"0", "13", "2", "x", "3", "4"},
        {"0", "13", "2", "y", "5", "6"}}},
      {"uint8 vector", [] { return vectorNode(0, {65, 66}); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "2", "A", "B"}}},
      {"uint16 vector", [] { return vectorNode(1, bytesOf<uint16_t>({1, 65535})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "2", "1", "65535"}}},
      {"uint32 vector", [] { return vectorNode(2, bytesOf<uint32_t>({4294967295u})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "4294967295"}}},
      {"uint64 vector", [] { return vectorNode(3, bytesOf<uint64_t>({UINT64_MAX})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "18446744073709551615"}}},
      {"float vector", [] { return vectorNode(4, bytesOf<float>({0.25f, 1e10f})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "2", "0.25", "1e+10"}}},
      {"double vector", [] { return vectorNode(5, bytesOf<double>({1.0 / 3})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "0.333333"}}},
      {"asciiz vector", [] { return vectorNode(6, {'a', 'b', 'c'}); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "abc"}}},
      {"empty asciiz vector", [] { return vectorNode(6, {}); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "0", ""}}},
      {"complex float vector", [] { return vectorNode(7, bytesOf<float>({0.5f, 2})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "(0.5,2)"}}},
      {"complex double vector", [] { return vectorNode(8, bytesOf<double>({1.5, -2})); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "1", "(1.5,-2)"}}},
      {"unknown vector", [] { return vectorNode(9, {1, 2, 3}); },
       {{"chunk", "timestamp", "size", "vector"}, {"0", "9", "0", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // All cases save under the same node path, so each one needs a folder of its own to find its
    // rows in file 00000.
    testing::SaveFolder folder;
    CSVSaver saver(folder.directory(), "demo", 0, 0, ";", false);
    // There is no finish() before the file is read, so the case also requires that write() alone
    // leaves complete rows on disk.
    saver.write(CoreNodeTree{{"/dev1/node", c.node()}}, "C");
    EXPECT_EQ(testing::pythonCsvRows(folder.directory() + "/demo_000/dev1_node_00000.csv"), c.rows);
  }
}

// Compares the bytes instead of parsed rows: no quotes around plain fields, a bare line feed at
// the end of each line, and no trailing separator.
TEST_F(CsvSaverTest, TheRawLinesOfTheSpecimenSamples) {
  CoreDemodSample demod{100, 0.5, -0.25, 250.5, 0, 3, 0, 0.1, 0.2};
  saveOnce(CoreNodeTree{{"/dev1234/demods/0/sample", nodeOf<CoreDemodSample>({{demod}})}});
  EXPECT_EQ(testing::readFile(file("dev1234_demods_0_sample_00000.csv")),
            "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n0;100;0.5;-0.25;250.5;0;3;0;0.1;0.2\n");
}

// With an unknown format the row still gets a last, empty field and no samples, and the column
// line ends at "wave" with no unnamed columns after it. The message is expected twice for the
// single wave.
TEST_F(CsvSaverTest, ScopeWavesOfAnUnknownFormatAreLoggedAndCompleted) {
  testing::LogMessages log;
  const Rows rows = rowsOf(nodeOf<CoreScopeWave>({{scopeWave(3)}}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].back(), "wave");
  EXPECT_EQ(rows[1].back(), "");
  EXPECT_EQ(log.messages("error"), (std::vector<std::string>(2, "Unknown scope sample format 3 in CSVFile.")));
}

// Both nodes have two empty chunks. The double node falls back on its current value and writes it
// once, as chunk 0, not once per empty chunk. The demodulator node has no such fallback, so it
// gets no file, although the folder is there.
TEST_F(CsvSaverTest, EmptyChunksWriteTheCurrentValueOnceForTheValueTypes) {
  auto doubles = nodeOf<CoreDouble>({{}, {}});
  doubles->currentValue() = CoreDouble{7, 2.5};
  auto demod = nodeOf<CoreDemodSample>({{}, {}});
  saveOnce(CoreNodeTree{{"/dev1/a", doubles}, {"/dev1/b", demod}});
  EXPECT_EQ(testing::readLines(file("dev1_a_00000.csv")), (std::vector<std::string>{"chunk;timestamp;value", "0;7;2.5"}));
  EXPECT_FALSE(fs::exists(file("dev1_b_00000.csv")));
  EXPECT_TRUE(fs::is_directory(dir() + "/demo_000"));
}

// Each tree has three chunks, the middle one empty. The first write uses the numbers 0 and 1, the
// second goes on with 2 and 3 in the same file, and after the change of folder the third starts at
// 4, not at 0.
TEST_F(CsvSaverTest, ChunksAreNumberedOnAcrossWritesAndFolders) {
  CSVSaver saver(dir(), "demo", 0, 0, ";", false);
  const auto tree = [] {
    return CoreNodeTree{{"/dev1/x", nodeOf<CoreDioSample>({{CoreDioSample{1, 1}}, {}, {CoreDioSample{2, 2}}})}};
  };
  // Empty chunks count in the result but take no chunk number.
  EXPECT_EQ(saver.write(tree(), "C"), 3u);
  EXPECT_EQ(saver.write(tree(), "C"), 3u);
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv")),
            (std::vector<std::string>{"chunk;timestamp;bits", "0;1;1", "1;2;2", "2;1;1", "3;2;2"}));
  EXPECT_EQ(saver.bytesWritten(), fs::file_size(file("dev1_x_00000.csv")));
  saver.setFileIndex(1);
  saver.write(tree(), "C");
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv", "demo_001")),
            (std::vector<std::string>{"chunk;timestamp;bits", "4;1;1", "5;2;2"}));
  // The byte count covers only the file in the new folder, so it starts again when the file index
  // changes.
  EXPECT_EQ(saver.bytesWritten(), fs::file_size(file("dev1_x_00000.csv", "demo_001")));
}

// With an offset of 5 the very first chunk is written as 5, which lets a new saver continue the
// numbering of earlier data.
TEST_F(CsvSaverTest, AChunkOffsetStartsTheNumbering) {
  CSVSaver saver(dir(), "demo", 0, 5, ";", false);
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv"))[1], "5;1;1");
}

// The row limit includes the column line. With kRowLimit samples the first file takes the column
// line and kRowLimit - 1 samples, ending at timestamp 1048574, and the one sample left goes into
// file 00001. That file repeats the column line and keeps chunk number 0, since the chunk itself
// has not ended.
TEST_F(CsvSaverTest, DataFilesRollOverAtTheRowLimit) {
  std::vector<CoreDouble> samples(CSVSaver::kRowLimit);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = CoreDouble{i, 0.5};
  saveOnce(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({samples})}});
  const auto first = testing::readLines(file("dev1_x_00000.csv"));
  EXPECT_EQ(first.size(), CSVSaver::kRowLimit);
  EXPECT_EQ(first.back(), "0;1048574;0.5");
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_x_00001.csv")),
            (Rows{{"chunk", "timestamp", "value"}, {"0", "1048575", "0.5"}}));
}

// With a limit of 4 rows, a string file starts at a count of 2 and is full after two samples, so
// it has 3 lines and the third sample moves on. A file of doubles starts at 1, takes three samples
// and has 4 lines. Each second file holds the column line and the one remaining sample.
TEST_F(CsvSaverTest, TextDataFilesCountTheirColumnLineTwice) {
  CSVSaver saver(dir(), "demo", 0, 0, ";", false);
  saver.setFileLimits(4, CSVSaver::kByteLimit);
  saver.write(CoreNodeTree{{"/dev1/s", nodeOf<CoreString>({{CoreString{1, "a"}, CoreString{2, "b"},
                                                             CoreString{3, "c"}}})},
                           {"/dev1/d", nodeOf<CoreDouble>({{CoreDouble{1, 1}, CoreDouble{2, 2}, CoreDouble{3, 3},
                                                             CoreDouble{4, 4}}})}},
              "C");
  EXPECT_EQ(testing::readLines(file("dev1_s_00000.csv")).size(), 3u);
  EXPECT_EQ(testing::readLines(file("dev1_s_00001.csv")).size(), 2u);
  EXPECT_EQ(testing::readLines(file("dev1_d_00000.csv")).size(), 4u);
  EXPECT_EQ(testing::readLines(file("dev1_d_00001.csv")).size(), 2u);
}

// After the first sample the file has 22 + 6 = 28 bytes, which is not yet over the limit. The
// second brings it to 34, so the third sample opens the next file.
TEST_F(CsvSaverTest, DataFilesRollOverOnceTheyPassTheByteLimit) {
  CSVSaver saver(dir(), "demo", 0, 0, ";", false);
  // "chunk;timestamp;value\n" is 22 bytes, "0;1;1\n" 6: the line that passes 28
  // still goes into the file.
  saver.setFileLimits(CSVSaver::kRowLimit, 28);
  auto doubles = nodeOf<CoreDouble>({{CoreDouble{1, 1}, CoreDouble{2, 2}, CoreDouble{3, 3}}});
  doubles->currentValue() = CoreDouble{9, 9};
  // Adds an empty chunk behind the three samples. It is written as chunk 1 with the current value,
  // and it still fits into the second file, which stands at exactly 28 bytes before that line.
  doubles->growBy(1);
  saver.write(CoreNodeTree{{"/dev1/d", doubles}}, "C");
  EXPECT_EQ(testing::readLines(file("dev1_d_00000.csv")),
            (std::vector<std::string>{"chunk;timestamp;value", "0;1;1", "0;2;2"}));
  EXPECT_EQ(testing::readLines(file("dev1_d_00001.csv")),
            (std::vector<std::string>{"chunk;timestamp;value", "0;3;3", "1;9;9"}));
}

// Checks every place where free text reaches a file: string samples, plain strings, tree-change
// names, single characters of a byte vector and the name in a chunk header. Parsing has to return
// the original text, line breaks and quotes included.
TEST_F(CsvSaverTest, TextFieldsWithSeparatorQuoteOrLineBreakAreQuoted) {
  const std::string texts[] = {"a;b", "say \"hi\"", "two\nlines", "cr\rlf", "plain, text", ""};
  std::vector<CoreString> strings;
  for (const auto& text : texts) strings.push_back(CoreString{1, text});
  ChunkHeader header;
  header.name = "run;1";
  auto named = nodeOf<CoreTreeChange>({{CoreTreeChange{2, 0, "x;y"}}});
  // The flag makes the visitor write the chunk header too, into a separate file with _header in
  // its name. The assignment below fills the header that the last chunk already has.
  named->setFlag(true);
  *named->lastDataChunk().header = header;
  saveOnce(CoreNodeTree{{"/dev1/s", nodeOf<CoreString>({strings})},
                        {"/dev1/t", nodeOf<std::string>({{std::string("1;2\n")}}, false)},
                        {"/dev1/v", vectorNode(0, {';', 'x', '"'})},
                        {"/dev1/w", named}});
  // The raw file has more lines than records, because a quoted text may contain a line break. Only
  // the parsed rows can be counted: one per text plus the column line.
  const Rows rows = testing::pythonCsvRows(file("dev1_s_00000.csv"));
  ASSERT_EQ(rows.size(), std::size(texts) + 1);
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(rows[i + 1], (std::vector<std::string>{"0", "1", texts[i]}));
  // Fields without a separator, quote or line break stay as they are.
  EXPECT_THAT(testing::readLines(file("dev1_s_00000.csv")), ::testing::Contains("0;1;plain, text"));
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_t_00000.csv"))[1], (std::vector<std::string>{"0", "1;2\n"}));
  // Each byte is a field of its own, so the separator and the quote are quoted one by one while x
  // stays plain; the size column still says 3.
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_v_00000.csv"))[1],
            (std::vector<std::string>{"0", "9", "3", ";", "x", "\""}));
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_w_00000.csv"))[1], (std::vector<std::string>{"0", "2", "0", "x;y"}));
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_w_header_00000.csv"))[1][16], "run;1");
}

TEST_F(CsvSaverTest, SeparatorsAreWrittenAsGiven) {
  // A separator may be longer than one character and is placed between the fields unchanged.
  saveOnce(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 0.5}}})}}, "::");
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv"))[1], "0::1::0.5");
  // The second save uses the same folder and file name, so the first output is removed to keep the
  // expected lines free of it.
  fs::remove_all(dir());
  saveOnce(CoreNodeTree{{"/dev1/x", nodeOf<CoreString>({{CoreString{1, "a\"b"}}})}}, "");
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv")), (std::vector<std::string>{"chunktimestampvalue", "01\"a\"\"b\""}));
}

// Installs a global locale that would turn 1234567 into 1.234.567 and 0.5 into 0,5, then saves
// with "C". Any stream that silently took over the global locale would show it in the data file or
// in structure.xml.
TEST_F(CsvSaverTest, NumbersFollowTheRequestedLocaleNotTheProcessOne) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // 1234 chunks of one sample each make the chunk count a four-digit number, the shortest one that
  // grouping by three would alter, to 1.234.
  std::vector<std::vector<CoreDioSample>> chunks(1234, std::vector<CoreDioSample>(1));
  // The locale object owns the facet made with new and deletes it. The previous global locale is
  // kept and put back right after the save, so that the checks below and later tests run with the
  // usual formatting.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  saveOnce(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1234567, 0.5}}})},
                        {"/dev1/y", nodeOf<CoreDioSample>(chunks)}});
  std::locale::global(saved);
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv"))[1], "0;1234567;0.5");
  EXPECT_NE(testing::readFile(file("structure.xml")).find("<chunk_count>1234</chunk_count>"), std::string::npos);

  CSVSaver saver(dir(), "other", 0, 0, ";", false);
  // The inner try checks the message and throws again, because EXPECT_THROW sees only the
  // exception type and needs the exception to get past the block.
  EXPECT_THROW(
      {
        try {
          saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 0.5}}})}}, "no_such_locale");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "bad locale name");
          throw;
        }
      },
      std::runtime_error);

}

// A locale that writes numbers other than "C" does goes through its own
// formatting: decimal point and grouping in every column kind.
TEST_F(CsvSaverTest, NumbersOfAnotherLocaleHaveItsDecimalPointAndGrouping) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  CSVSaver saver(dir(), "demo", 0, 0, ";", false);
  // Goes around CSVSaver::write, which takes a locale by name, since the Comma locale exists only
  // as an object. The saver is still needed because CSVFile is given a pointer to it, so it has to
  // outlive the file. Returns the lines of the data file; an empty suffix in filePath selects it.
  const auto write = [&](const std::string& path, const std::shared_ptr<QzNode>& node) {
    auto file = std::make_shared<CSVFile>(path, dir(), "demo", &saver, CSVSaver::kRowLimit, CSVSaver::kByteLimit);
    file->setLocale(std::locale(std::locale::classic(), new Comma), "comma");
    CSVNodeVisitor(dir(), file).write(*node);
    return testing::readLines(file->filePath(""));
  };
  // Index 2 is the second sample, so the locale has to hold beyond the first data line as well.
  EXPECT_EQ(write("/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1234567, 1234.5}, CoreDouble{1234568, 1234.5}}}))[2],
            "0;1.234.568;1.234,5");
  EXPECT_EQ(write("/dev1/demod", nodeOf<CoreDemodSample>({{{1234567, 0.5, -2, 1234567.891, 0, 4096, 0, 1e6, 1}}}))[1],
            "0;1.234.567;0,5;-2;1.234.567,891;0;4.096;0;1e+06;1");
  // Both parts of a complex number follow the locale: 1.5 becomes 1,5 and -2000 becomes -2.000.
  // The comma between the two parts is fixed, and the whole element stays one field under the
  // separator ";".
  EXPECT_EQ(write("/dev1/vector", vectorNode(8, bytesOf<double>({1.5, -2000})))[1], "0;9;1;(1,5,-2.000)");
}

// Numbers whose text holds the separator (a decimal comma under ",", a decimal
// point under ".") are quoted, in data lines and chunk-header lines alike, so a
// CSV reader finds every column with its value; the others stay as they are.
TEST_F(CsvSaverTest, NumbersHoldingTheSeparatorAreQuoted) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The same sample is written three times. Under ',' only 0,5 and 1.234.567,891 contain the
  // separator and get quotes, while the grouping dots of 1.234.567 need none. Under '.' the
  // decimal points are the reason for the quotes, and under ';' no number needs them.
  const struct {
    const char* what;
    std::locale locale;
    char separator;
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"decimal comma under ','", std::locale(std::locale::classic(), new Comma), ',',
       "0,1.234.567,\"0,5\",-2,\"1.234.567,891\",0,4.096,0,1e+06,1",
       {"0", "1.234.567", "0,5", "-2", "1.234.567,891", "0", "4.096", "0", "1e+06", "1"}},
      {"decimal point under '.'", std::locale::classic(), '.', "0.1234567.\"0.5\".-2.\"1234567.891\".0.4096.0.1e+06.1",
       {"0", "1234567", "0.5", "-2", "1234567.891", "0", "4096", "0", "1e+06", "1"}},
      {"decimal point under ';'", std::locale::classic(), ';', "0;1234567;0.5;-2;1234567.891;0;4096;0;1e+06;1",
       {"0", "1234567", "0.5", "-2", "1234567.891", "0", "4096", "0", "1e+06", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases write to the same paths, so the output of the previous case has to go first.
    fs::remove_all(dir());
    CSVSaver saver(dir(), "demo", 0, 0, std::string(1, c.separator), false);
    auto file = std::make_shared<CSVFile>("/dev1/demod", dir(), "demo", &saver, CSVSaver::kRowLimit,
                                          CSVSaver::kByteLimit);
    // The visitor runs without CSVSaver::write here, so separator and locale have to be set on the
    // file before the first line is written.
    file->setSeparator(std::string(1, c.separator));
    file->setLocale(c.locale, c.what);
    auto node = nodeOf<CoreDemodSample>({{{1234567, 0.5, -2, 1234567.891, 0, 4096, 0, 1e6, 1}}});
    // Makes the visitor write the chunk header as well. Both header values have a fraction, so
    // under ',' and '.' they too contain the separator.
    node->setFlag(true);
    node->lastDataChunk().header->bandwidth = 2.5;
    node->lastDataChunk().header->center = 1234.25;
    CSVNodeVisitor(dir(), file).write(*node);
    EXPECT_EQ(testing::readLines(file->filePath(""))[1], c.line);
    const Rows rows = testing::pythonCsvRows(file->filePath(""), c.separator);
    ASSERT_EQ(rows.size(), 2u);
    // The count of columns is checked apart from the values: one unquoted separator inside a
    // number would shift all later fields and make the data row longer than the column line.
    EXPECT_EQ(rows[0].size(), 10u);
    EXPECT_EQ(rows[1], c.fields);
    const Rows headers = testing::pythonCsvRows(file->filePath("_header"), c.separator);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].size(), 36u);
    ASSERT_EQ(headers[1].size(), 36u);
    const bool comma = c.separator == ',';
    EXPECT_EQ(headers[1][33], comma ? "2,5" : "2.5");                // grid_bandwidth
    EXPECT_EQ(headers[1][34], comma ? "1.234,25" : "1234.25");       // grid_center
  }
}

// Asks for the locale by name, the way callers of CSVSaver do. Constructing the std::locale first
// finds out whether the system has it, and the test is skipped if not.
TEST_F(CsvSaverTest, ANamedLocaleChangesDecimalPointAndGrouping) {
  bool haveGerman = true;
  try {
    std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    haveGerman = false;
  }
  if (!haveGerman) GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
  saveOnce(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1234567, 0.5}}})}}, ";", "de_DE.UTF-8");
  EXPECT_EQ(testing::readLines(file("dev1_x_00000.csv"))[1], "0;1.234.567;0,5");
}

TEST_F(CsvSaverTest, TreesWithoutWrittenNodesCreateNoFolder) {
  testing::LogMessages log;
  saveOnce(CoreNodeTree{});
  saveOnce(CoreNodeTree{{"/dev1/dorvan", nodeOf<DorvanDemodulatorVectorData>({{DorvanDemodulatorVectorData()}})}});
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(log.messages("error"),
            std::vector<std::string>(2, "Directory to write structure.xml does not exist: " + dir() + "/demo_000"));
}

// A full disk (a file that is /dev/full) fails the write with the file's name
// and the reason, for data files and chunk-header files alike.
TEST_F(CsvSaverTest, AFileThatCannotBeWrittenFailsTheWriteWithItsNameAndTheReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The data file and the header file are each put on the full device in turn, with the other one
  // left as an ordinary file, so both write paths have to report the failure.
  for (const char* full : {"dev1_x_00000.csv", "dev1_x_header_00000.csv"}) {
    SCOPED_TRACE(full);
    fs::remove_all(dir());
    fs::create_directories(dir() + "/demo_000");
    // Opening the link succeeds and only writing fails, so the error has to be noticed when data
    // is flushed. The folder must exist beforehand to hold the link.
    fs::create_symlink("/dev/full", file(full));
    auto node = nodeOf<CoreDouble>({{CoreDouble{1, 0.5}}});
    // Without the flag no header file would be asked for, and the second case could not fail as
    // expected.
    node->setFlag(true);
    CSVSaver saver(dir(), "demo", 0, 0, ";", false);
    try {
      saver.write(CoreNodeTree{{"/dev1/x", node}}, "C");
      ADD_FAILURE() << "no exception";
    } catch (const QZException& error) {
      EXPECT_EQ(error.getCode(), 0x8011);
      // The message names the path the saver was using, which is the link, and not the device
      // behind it.
      EXPECT_STREQ(error.what(), ("Could not write file '" + file(full) + "': No space left on device.").c_str());
    }
  }
}

// Under the separator "," a complex vector element "(re,im)" is one quoted
// field, so a CSV reader finds one column per element.
TEST_F(CsvSaverTest, ComplexVectorElementsStayOneFieldUnderACommaSeparator) {
  // Four doubles are two complex elements, so the size column says 2 and the row has five fields.
  // Without the quotes the commas inside the parentheses would split it into seven.
  saveOnce(CoreNodeTree{{"/dev1/node", vectorNode(8, bytesOf<double>({1.5, -2, 0.25, 3}))}}, ",");
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_node_00000.csv"), ','),
            (Rows{{"chunk", "timestamp", "size", "vector"}, {"0", "9", "2", "(1.5,-2)", "(0.25,3)"}}));
}

}  // namespace
}  // namespace vorlix
