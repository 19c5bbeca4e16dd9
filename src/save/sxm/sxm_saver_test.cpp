/*
 * Saves small hand-made grid nodes with SxmSaver and compares the resulting SXM files with
 * expected header lines, channel rows and sample blocks. Most tests build a node with gridOf or
 * nodeOf, save it through the fixture's write, which fixes the clock, and parse the file with
 * read, which runs read_sxm.py and returns JSON. The table-driven tests create a folder and a
 * saver for each case, so no case sees the files of another. A few checks go past the reader to
 * the raw bytes, to pin the marker, the byte order and the exact file size.
 */
#include "save/sxm/sxm_saver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "foundation/qz_exception.h"
#include "save/save_naming.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using testing::nodeOf;

// 2023-03-05 07:04:09 UTC.
std::time_t fixedClock(std::time_t* out) {
  const std::time_t now = 1677999849;
  // As with std::time, a null argument is allowed and only the return value counts then.
  if (out != nullptr) *out = now;
  return now;
}

// Makes a node of one chunk whose header announces a rows x cols grid. The number of values is not
// checked against the grid, and the tests for short and overlong chunks rely on that. Direction 0
// appears in the file as forward, 2 as bidirectional.
std::shared_ptr<qzData<CoreDouble>> gridOf(const std::vector<double>& values, uint32_t rows, uint32_t cols,
                                           uint32_t direction = 0) {
  std::vector<CoreDouble> samples;
  // The sample is built before it is appended, so size() + 1 numbers the samples 1, 2, 3 and so
  // on.
  for (double value : values) samples.push_back(CoreDouble{samples.size() + 1, value});
  auto node = nodeOf<CoreDouble>({samples});
  // A reference into the node's own header: the assignments below change the node that is
  // returned.
  ChunkHeader& h = *node->chunks()[0]->header;
  h.gridrows = rows;
  h.gridcols = cols;
  h.griddirection = direction;
  return node;
}

// Turns a JSON block into doubles. A null, which is how a NaN arrives here, becomes -999, because
// NaN never equals itself and a vector holding one could not be compared with EXPECT_EQ.
std::vector<double> numbers(const json::value& block) {
  std::vector<double> values;
  for (const auto& v : block.as_array()) values.push_back(v.is_null() ? -999 : v.to_number<double>());
  return values;
}

// googletest constructs this fixture anew for each test, so the folder and the time zone setting
// are per test. The files land in s_000 because write passes the name "s" and the file index 0.
class SxmSaverTest : public ::testing::Test {
 protected:
  std::string dir() const { return folder_.directory(); }
  std::string file(const std::string& name) const { return dir() + "/s_000/" + name; }
  // Uses a new saver on each call, so numbering starts at firstCounter again. The clock has to be
  // set before saver.write, or the header would show the current time.
  uint64_t write(const CoreNodeTree& tree, uint64_t firstCounter = 0) {
    SxmSaver saver(dir(), "s", 0, firstCounter);
    saver.setClock(&fixedClock);
    return saver.write(tree);
  }
  json::value read(const std::string& name) { return testing::runPythonReader("read_sxm.py", {file(name)}); }

  // The header shows local time, so the expected 07:04:09 holds on any machine only while the zone
  // is UTC.
  testing::ScopedTimeZone utc_{"UTC"};
  testing::SaveFolder folder_;
};

// In a forward grid the second block is the first with each row reversed: the rows 1 2 3 and 4 5 6
// become 3 2 1 and 6 5 4. The row order itself stays.
TEST_F(SxmSaverTest, AUnidirectionalGridWithItsMirroredBackwardBlock) {
  auto node = gridOf({1, 2, 3, 4, 5, 6}, 2, 3);
  ChunkHeader& h = *node->chunks()[0]->header;
  // These numbers reappear as words in the expected header: mode 2 as "linear", operation 1 as
  // "average".
  h.gridmode = 2;
  h.gridoperation = 1;
  h.gridrepetitions = 1;
  h.gridcoldelta = 0.5;
  h.gridcoloffset = -0.25;
  h.bandwidth = 12.5;
  h.center = 1e6;
  h.nenbw = 1.5;
  EXPECT_EQ(write(CoreNodeTree{{"/dev1234/demods/0/sample.r", node}}), 1u);
  const std::string path = file("dev1234_demods_0_sample_r_00000.sxm");
  const json::value sxm = read("dev1234_demods_0_sample_r_00000.sxm");
  ASSERT_TRUE(sxm.is_object());
  EXPECT_EQ(numbers(sxm.at("blocks").at(0)), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(numbers(sxm.at("blocks").at(1)), (std::vector<double>{3, 2, 1, 6, 5, 4}));

  std::vector<std::string> lines;
  for (const auto& line : sxm.at("lines").as_array()) lines.emplace_back(line.as_string().c_str());
  // Comparing the complete list pins the order of the keys, the blank lines and the number formats
  // together. SCAN_PIXELS has columns before rows, so 2 rows of 3 columns give "3\t2".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ":NANONIS_VERSION:", "2", ":SCANIT_TYPE:", "FLOAT  MSBFIRST", ":REC_DATE:", "05.03.2023",
                       ":REC_TIME:", "07:04:09", ":REC_TEMP:", "0.0", ":ACQ_TIME:", "0.0", ":SCAN_PIXELS:", "3\t2",
                       ":SCAN_FILE:", path, ":SCAN_TIME:", "1.0E-3\t1.0E-3", ":SCAN_RANGE:", "1.0E-6\t1.0E-6",
                       ":SCAN_OFFSET:", "0.0E+0\t0.0E+0", ":SCAN_ANGLE:", "0.0E+0", ":SCAN_DIR:", "up", ":BIAS:",
                       "0.0E+0", ":Z-CONTROLLER:", "Name\ton\tSetpoint\tP-gain\tI-gain\tT-const",
                       "-\t0\t0.0E+00\t0.0E+00\t0.0E+00", ":COMMENT:", ":Grid>Mode:", "linear", ":Grid>Operation:",
                       "average", ":Grid>Columns:", "3", ":Grid>Rows:", "2", ":Grid>Scan direction:", "forward",
                       ":Grid>Repetitions:", "1", ":Grid>Delta:", "5.000000E-01", ":Grid>Delay:", "-2.500000E-01",
                       ":FFT>bandwidth:", "1.250000E+01", ":FFT>Center:", "1.000000E+06", ":FFT>Nenbw:",
                       "1.500000E+00", "", ":DATA_INFO:", "Channel\tName\tUnit\tDirection\tCalibration\tOffset",
                       "0\tval\t-\tboth\t0.0E+0\t0.0E+0", "", ":SCANIT_END:"}));
  // The raw bytes: marker, then 1.0 as 3F 80 00 00.
  const std::string raw = testing::readFile(path);
  // The search text is 13 characters long, 12 for the key and one for the line break, so marker is
  // the offset of the byte 0x1A.
  const size_t marker = raw.find(":SCANIT_END:\n") + 13;
  // The explicit length 6 is needed because the literal contains zero bytes; without it the string
  // would end before the first of them.
  EXPECT_EQ(raw.substr(marker, 6), std::string("\x1A\x04\x3F\x80\x00\x00", 6));
  // After the header come 2 marker bytes and 12 floats of 4 bytes, 6 for each direction, 50 bytes
  // in all.
  EXPECT_EQ(raw.size(), marker + 2 + 12 * 4);
}

// With direction 2 the rows alternate between the blocks: row 1 goes forward, row 2 backward. The
// backward row keeps its stored order and is not mirrored. Two stored rows therefore make one row
// per direction, and the header announces 1 row, not 2.
TEST_F(SxmSaverTest, ABidirectionalGridSplitsTheRowsBetweenTheDirections) {
  write(CoreNodeTree{{"/dev1/x", gridOf({1, 2, 3, 4, 5, 6}, 2, 3, 2)}});
  const json::value sxm = read("dev1_x_00000.sxm");
  ASSERT_TRUE(sxm.is_object());
  // In the raw literal \t is two characters, which the JSON parser turns into the tab found in the
  // file.
  EXPECT_EQ(sxm.at("sections").at("SCAN_PIXELS"), json::parse(R"(["3\t1"])"));
  EXPECT_EQ(sxm.at("sections").at("Grid>Rows"), json::parse(R"(["1"])"));
  EXPECT_EQ(sxm.at("sections").at("Grid>Scan direction"), json::parse(R"(["bidirectional"])"));
  EXPECT_EQ(numbers(sxm.at("blocks").at(0)), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(numbers(sxm.at("blocks").at(1)), (std::vector<double>{4, 5, 6}));
}

// Every block holds exactly the grid the header announces: in a two-way grid of an
// odd row count the last forward row is left out, and so are samples beyond the
// grid; the file is the header, the marker and those blocks, nothing more.
TEST_F(SxmSaverTest, EveryBlockHoldsTheAnnouncedGrid) {
  // Both ends are included: range(1, 5) yields five values.
  const auto range = [](int from, int to) {
    std::vector<double> values;
    for (int v = from; v <= to; ++v) values.push_back(v);
    return values;
  };
  const auto join = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first wave alone fills the 2 x 2 grid, so the values 5 to 8 of the second must not show up
  // in the file.
  CoreScopeWave first;
  first.dataFloat = {1, 2, 3, 4};
  CoreScopeWave second;
  second.dataFloat = {5, 6, 7, 8};
  auto scope = nodeOf<CoreScopeWave>({{first, second}});
  ChunkHeader& scopeHeader = *scope->chunks()[0]->header;
  scopeHeader.gridrows = 2;
  scopeHeader.gridcols = 2;
  scopeHeader.griddirection = 2;

  // The case names give columns x rows, while gridOf takes rows first. For 4 x 5 in both
  // directions, 5 / 2 leaves 2 rows per block: forward gets rows 1 and 3 (1-4, 9-12), backward
  // rows 2 and 4 (5-8, 13-16), and row 5 (17-20) is dropped.
  const struct {
    const char* name;
    std::shared_ptr<QzNode> node;
    const char* pixels;
    std::vector<double> forward;
    std::vector<double> backward;
  } cases[] = {
      {"bidirectional 5 x 3", gridOf(range(1, 15), 3, 5, 2), "5\t1", range(1, 5), range(6, 10)},
      {"bidirectional 4 x 5", gridOf(range(1, 20), 5, 4, 2), "4\t2", join(range(1, 4), range(9, 12)),
       join(range(5, 8), range(13, 16))},
      {"bidirectional 3 x 4 (even)", gridOf(range(1, 12), 4, 3, 2), "3\t2", join(range(1, 3), range(7, 9)),
       join(range(4, 6), range(10, 12))},
      {"forward 3 x 2 with samples past the grid", gridOf(range(1, 8), 2, 3), "3\t2", range(1, 6),
       {3, 2, 1, 6, 5, 4}},
      {"bidirectional scope waves 2 x 2", scope, "2\t1", {1, 2}, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SaveFolder folder;
    SxmSaver saver(folder.directory(), "s", 0, 0);
    saver.write(CoreNodeTree{{"/dev1/x", c.node}});
    const std::string path = folder.directory() + "/s_000/dev1_x_00000.sxm";
    // The reader refuses a file whose data is not the announced blocks.
    const json::value sxm = testing::runPythonReader("read_sxm.py", {path});
    // An ASSERT would leave the whole test here; recording the failure and continuing lets the
    // remaining cases run.
    if (!sxm.is_object() || sxm.at("blocks").as_array().size() != 2) {
      ADD_FAILURE() << "not two blocks of the announced grid";
      continue;
    }
    EXPECT_EQ(sxm.at("sections").at("SCAN_PIXELS").at(0).as_string(), c.pixels);
    EXPECT_EQ(numbers(sxm.at("blocks").at(0)), c.forward);
    EXPECT_EQ(numbers(sxm.at("blocks").at(1)), c.backward);
    const std::string raw = testing::readFile(path);
    const size_t header = raw.find(":SCANIT_END:\n") + 13;
    // For the 5 x 3 case this means 2 marker bytes plus 4 * (5 + 5), so 42 bytes after the header.
    EXPECT_EQ(raw.size(), header + 2 + 4 * (c.forward.size() + c.backward.size()));
  }
}

// Four samples in a 3 x 3 grid: row 1 is complete and is mirrored to 3 2 1. Row 2 has only the
// value 4, which stays in the first column of the backward block, and the five remaining places
// are padded in both blocks.
TEST_F(SxmSaverTest, AShortChunkMirrorsOnlyItsCompleteRowsAndPadsTheGrid) {
  write(CoreNodeTree{{"/dev1/x", gridOf({1, 2, 3, 4}, 3, 3)}});
  const json::value sxm = read("dev1_x_00000.sxm");
  ASSERT_TRUE(sxm.is_object());
  // Missing values read as NaN (-999 here).
  EXPECT_EQ(numbers(sxm.at("blocks").at(0)), (std::vector<double>{1, 2, 3, 4, -999, -999, -999, -999, -999}));
  EXPECT_EQ(numbers(sxm.at("blocks").at(1)), (std::vector<double>{3, 2, 1, 4, -999, -999, -999, -999, -999}));
}

// Channels come sorted by name, and channel i owns the blocks 2 * i (forward) and 2 * i + 1
// (backward). Phi is the fifth of the eight demodulator channels, index 4, hence block 8; r has
// index 5, hence block 10.
TEST_F(SxmSaverTest, ChannelsOfDemodulatorImpedanceAndScopeNodes) {
  auto demods = nodeOf<CoreDemodSample>({{CoreDemodSample{1, 3, 4, 100, 0.5, 0, 0, 1, 2}}});
  demods->chunks()[0]->header->gridrows = 1;
  demods->chunks()[0]->header->gridcols = 1;
  auto impedances = nodeOf<CoreImpedanceSample>({{CoreImpedanceSample{1, 3, 4, 100, 0.5, 0, 0, 5, 6, 7, 8}}});
  impedances->chunks()[0]->header->gridrows = 1;
  impedances->chunks()[0]->header->gridcols = 1;
  CoreScopeWave wave;
  // Format 2 goes with dataFloat, the array filled on the next line.
  wave.sampleformat = 2;
  wave.dataFloat = {1, 2, 3, 4};
  auto scope = nodeOf<CoreScopeWave>({{wave}});
  scope->chunks()[0]->header->gridrows = 2;
  scope->chunks()[0]->header->gridcols = 2;
  write(CoreNodeTree{{"/dev1/demods/2/sample", demods}, {"/dev1/imps/0/sample", impedances}, {"/dev1/scopes/0/wave", scope}});

  // Returns the channel table, each row joined with a space after every field, along with the
  // parsed file for checks of its blocks.
  const auto channelsOf = [&](const std::string& name) {
    std::vector<std::string> rows;
    const json::value sxm = read(name);
    for (const auto& row : sxm.at("channels").as_array()) {
      std::string joined;
      for (const auto& field : row.as_array()) joined += std::string(field.as_string().c_str()) + " ";
      rows.push_back(joined);
    }
    return std::make_pair(rows, sxm);
  };
  const auto [demodRows, demodFile] = channelsOf("dev1_demods_2_sample_00000.sxm");
  EXPECT_EQ(demodRows, (std::vector<std::string>{
                           "2 auxin0 V both 0.0E+0 0.0E+0 ", "2 auxin1 V both 0.0E+0 0.0E+0 ",
                           "2 freq Hz both 0.0E+0 0.0E+0 ",  "2 phase rad both 0.0E+0 0.0E+0 ",
                           "2 phi rad both 0.0E+0 0.0E+0 ",  "2 r - both 0.0E+0 0.0E+0 ",
                           "2 x - both 0.0E+0 0.0E+0 ",      "2 y - both 0.0E+0 0.0E+0 "}));
  EXPECT_EQ(demodFile.at("blocks").as_array().size(), 16u);
  // Values are stored as float32, so the angle matches only within a tolerance. The 5 below, from
  // x = 3 and y = 4, is exact in float32 and can be compared directly.
  EXPECT_NEAR(numbers(demodFile.at("blocks").at(8))[0], std::atan2(4.0, 3.0), 1e-6);  // phi forward
  EXPECT_EQ(numbers(demodFile.at("blocks").at(10)), std::vector<double>{5});          // r forward

  const auto [impedanceRows, impedanceFile] = channelsOf("dev1_imps_0_sample_00000.sxm");
  ASSERT_EQ(impedanceRows.size(), 10u);
  EXPECT_EQ(impedanceRows[1], "0 phase rad both 0.0E+0 0.0E+0 ");
  EXPECT_EQ(impedanceRows[3], "0 image ohm both 0.0E+0 0.0E+0 ");
  EXPECT_EQ(impedanceFile.at("blocks").as_array().size(), 20u);
  EXPECT_EQ(numbers(impedanceFile.at("blocks").at(8)), std::vector<double>{5});  // abs

  const auto [scopeRows, scopeFile] = channelsOf("dev1_scopes_0_wave_00000.sxm");
  EXPECT_EQ(scopeRows, std::vector<std::string>{"0 val - both 0.0E+0 0.0E+0 "});
  EXPECT_EQ(numbers(scopeFile.at("blocks").at(0)), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(numbers(scopeFile.at("blocks").at(1)), (std::vector<double>{2, 1, 4, 3}));
}

// The node has six chunks, of which the first and the last three are grids. Skipped chunks use up
// no number, so the files run from 4 to 7 without a gap.
TEST_F(SxmSaverTest, EveryGridChunkIsAFileNumberedFromTheFirstCounter) {
  auto node = gridOf({1}, 1, 1);
  node->growBy(1);  // empty: skipped
  node->growBy(1);
  node->lastDataChunk().samples = {CoreDouble{1, 2}};  // no grid: skipped
  for (int i = 0; i < 3; ++i) {
    node->growBy(1);
    node->lastDataChunk().samples = {CoreDouble{1, 3.0 + i}};
    node->lastDataChunk().header->gridrows = 1;
    node->lastDataChunk().header->gridcols = 1;
  }
  // The result 6 counts the skipped chunks too, as it is the largest chunk count and not the
  // number of files. The trigger node is not of a stored type and yields no file.
  EXPECT_EQ(write(CoreNodeTree{{"/dev1/x", node}, {"/dev1/trigger", nodeOf<CoreTriggerSample>({{CoreTriggerSample{}}})}}, 4), 6u);
  EXPECT_EQ(testing::entriesOf(dir() + "/s_000"),
            (std::vector<std::string>{"dev1_x_00004.sxm", "dev1_x_00005.sxm", "dev1_x_00006.sxm",
                                      "dev1_x_00007.sxm"}));
  EXPECT_EQ(numbers(read("dev1_x_00007.sxm").at("blocks").at(0)), std::vector<double>{5});
}

// The leading slash makes the first part empty, so in /dev1234/demods/2/sample.r the fourth part
// is "2". The channel falls back to 0 when nothing follows that part, or when it is empty, not a
// number, negative or too large, as with the twenty nines, which exceed 2^64.
TEST_F(SxmSaverTest, TheChannelNumberComesFromTheFourthPathPart) {
  const struct {
    const char* path;
    const char* channel;
  } cases[] = {
      {"/dev1234/demods/2/sample.r", "2"}, {"/dev1234/imps/0/sample", "0"}, {"/dev1/demods/17/x/y", "17"},
      {"/dev1/demods/2", "0"},             {"/dev1/demods/demods/x", "0"},  {"/dev1/demods/-1/x", "0"},
      {"/dev1//x/y", "0"},                 {"/dev1/a//y", "0"},            {"/dev1/a/99999999999999999999/y", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::SaveFolder folder;
    SxmSaver saver(folder.directory(), "s", 0, 0);
    saver.write(CoreNodeTree{{c.path, gridOf({1}, 1, 1)}});
    const std::string sxmFile = folder.directory() + "/s_000/" + nodePathToFileName(c.path) + "_00000.sxm";
    const json::value sxm = testing::runPythonReader("read_sxm.py", {sxmFile});
    ASSERT_TRUE(sxm.is_object());
    EXPECT_EQ(std::string(sxm.at("channels").at(0).at(0).as_string().c_str()), c.channel);
  }
}

// /dev/full can be opened, but writing to it fails with "no space left". This covers errors that
// appear when data is written out, not when the file is opened.
TEST_F(SxmSaverTest, AFileThatCannotBeWrittenIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The folder and the link must exist before the save, under the very name the saver will pick,
  // so that its output goes to the device.
  fs::create_directories(dir() + "/s_000");
  fs::create_symlink("/dev/full", file("dev1_x_00000.sxm"));
  // A try block is used instead of EXPECT_THROW because the code inside the exception is checked
  // too.
  try {
    write(CoreNodeTree{{"/dev1/x", gridOf({1}, 1, 1)}});
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(error.getCode(), 0x8011);
  }
}

}  // namespace
}  // namespace vorlix
