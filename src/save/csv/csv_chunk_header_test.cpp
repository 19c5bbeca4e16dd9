/*
 * Checks the chunk header files that CSVSaver writes beside its data files for nodes with the flag
 * set. The tests build demodulator nodes with flaggedDemods, write them through a saver into a
 * temporary folder and read the files back as CSV rows. They cover the text of the fields, the
 * numbering of chunks, the change to a new file at a row limit, the cleared flag and a different
 * separator.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "save/csv/csv_saver.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::nodeOf;
using Rows = std::vector<std::vector<std::string>>;

// A separate copy of the column names, so that a change to the writer's list shows up as a
// failure. Names and order must match exactly, including "history_group_ndex".
const std::vector<std::string> kColumns = {
    "chunk_number",     "chunk_size",        "last_timestamp",     "fill_holes",         "min_delta",
    "data_loss",        "block_loss",        "rate_change",        "invalid_delta",      "trigger",
    "system_time",      "created_timestamp", "changed_timestamp",  "flags",              "module_flags",
    "chunk_size_bytes", "history_name",      "history_status",     "history_group_ndex", "history_color",
    "history_active_row", "sw-trigger_number", "grid_columns",     "grid_rows",          "grid_reserved",
    "grid_mode",        "grid_operation",    "grid_direction",     "grid_repetitions",   "grid_col_delta",
    "grid_col_offset",  "grid_row_delta",    "grid_row_offset",    "grid_bandwidth",     "grid_center",
    "grid_nenbw"};

// Makes one chunk per entry of `sizes`, where 0 gives an empty chunk. Timestamps run on across
// chunks: {100, 0, 50} gives 1 to 100 and then 101 to 150. The flag set at the end is what makes
// the saver write chunk header files.
std::shared_ptr<qzData<CoreDemodSample>> flaggedDemods(const std::vector<size_t>& sizes) {
  std::vector<std::vector<CoreDemodSample>> chunks;
  uint64_t ts = 0;
  for (size_t size : sizes) {
    std::vector<CoreDemodSample> samples(size);
    for (auto& sample : samples) sample.timestamp = ++ts;
    chunks.push_back(samples);
  }
  auto node = nodeOf<CoreDemodSample>(chunks);
  node->setFlag(true);
  return node;
}

class CsvChunkHeaderTest : public ::testing::Test {
 protected:
  // "demo_000" is the folder the saver makes inside the temporary directory for the name "demo".
  std::string file(const std::string& name) const { return folder_.directory() + "/demo_000/" + name; }
  testing::SaveFolder folder_;
};

TEST_F(CsvChunkHeaderTest, OneRowPerWrittenChunkBesideTheDataFile) {
  // The empty middle chunk must leave no trace: it gets no row and uses up no chunk number.
  auto node = flaggedDemods({100, 0, 50});
  ContinuousTime& status = node->chunks()[0]->continuousTime;
  status.lastTimestamp = 100;
  status.fillGaps = true;
  status.mindelta = 8;
  status.dataloss = true;
  status.trigger = 3;
  ChunkHeader& h = *node->chunks()[0]->header;
  h.systemtime = 1661868309;
  h.createdtimestamp = 11;
  h.changedtimestamp = 12;
  h.flags = 0x38;
  h.moduleflags = 2;
  h.chunksizebytes = 6400;
  // Holds character references, which the saver must resolve: the row shows "Abc A".
  h.name = "&#x41;bc &#65;";
  h.status = 1;
  h.groupindex = 4;
  h.color = 5;
  h.activerow = 6;
  h.triggernumber = 7;
  h.gridcols = 10;
  h.gridrows = 10;
  // Grid settings are numbers here but names in the row: 7 reads "nearest", and the two zeros
  // below read "replace" and "forward".
  h.gridmode = 7;
  h.gridoperation = 0;
  h.griddirection = 0;
  h.gridrepetitions = 1;
  h.gridcoldelta = 0.5;
  h.gridcoloffset = -1e-3;
  // Seven digits on purpose: streams print six significant digits by default, so the row reads
  // 1.23457e+06.
  h.gridrowdelta = 1234567;
  h.gridrowoffset = 0;
  h.bandwidth = 100;
  h.center = 1e6;
  h.nenbw = 1.5;
  // The third chunk loses its header, so its row can be filled from the continuous-time status
  // alone.
  node->chunks()[2]->header.reset();

  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1234/demods/0/sample", node}}, "C");
  saver.finish();

  const Rows rows = testing::pythonCsvRows(file("dev1234_demods_0_sample_header_00000.csv"));
  // The column line and two rows, for the chunks of 100 and 50 samples.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kColumns);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"0",      "100",    "100",       "1",       "8",      "1",       "0",
                                               "0",      "0",      "3",         "1661868309", "11",  "12",      "56",
                                               "2",      "6400",   "Abc A",     "1",       "4",      "5",       "6",
                                               "7",      "10",     "10",        "0",       "nearest", "replace", "forward",
                                               "1",      "0.5",    "-0.001",    "1.23457e+06", "0",  "100",     "1e+06",
                                               "1.5"}));
  // A chunk without header: 36 fields, the last 26 empty.
  std::vector<std::string> bare = {"1", "50", "0", "0", "0", "0", "0", "0", "0", "0"};
  bare.resize(36);
  EXPECT_EQ(rows[2], bare);
  // The chunk numbers are those of the data lines.
  const Rows data = testing::pythonCsvRows(file("dev1234_demods_0_sample_00000.csv"));
  ASSERT_EQ(data.size(), 151u);
  EXPECT_EQ(data[100][0], "0");
  EXPECT_EQ(data[101][0], "1");
}

TEST_F(CsvChunkHeaderTest, AfterARollOverRowsGoToTheChunkHeaderFileOfTheNewDataFile) {
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  // Limits a data file to 4 lines, the column line included, so that the change of file falls in
  // the middle of chunk 1.
  saver.setFileLimits(4, CSVSaver::kByteLimit);
  saver.write(CoreNodeTree{{"/dev1/x", flaggedDemods({2, 2, 2})}}, "C");
  // Data file 0: column line, chunk 0 and the first sample of chunk 1.
  const Rows first = testing::pythonCsvRows(file("dev1_x_header_00000.csv"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1][0], "0");
  const Rows second = testing::pythonCsvRows(file("dev1_x_header_00001.csv"));
  // Chunk 1 begins in data file 0 and ends in data file 1; its row belongs to the file in which it
  // ends. The new file starts with its own column line.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], kColumns);
  EXPECT_EQ(second[1][0], "1");
  EXPECT_EQ(second[2][0], "2");
}

TEST_F(CsvChunkHeaderTest, NodesWithoutTheFlagHaveNoChunkHeaderFile) {
  auto node = flaggedDemods({3});
  node->setFlag(false);
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/x", node}}, "C");
  // Compares the whole folder listing, so an empty chunk header file would fail the test too.
  EXPECT_EQ(testing::entriesOf(folder_.directory() + "/demo_000"), std::vector<std::string>{"dev1_x_00000.csv"});
}

TEST_F(CsvChunkHeaderTest, FieldsUseTheSeparatorAndLocaleOfTheDataFiles) {
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ",", false);
  auto node = flaggedDemods({1});
  node->chunks()[0]->header->gridcoldelta = 0.25;
  saver.write(CoreNodeTree{{"/dev1/x", node}}, "C");
  const auto lines = testing::readLines(file("dev1_x_header_00000.csv"));
  ASSERT_EQ(lines.size(), 2u);
  // 24 is the length of the two names with their separators: 12 + 1 + 10 + 1.
  EXPECT_EQ(lines[0].substr(0, 24), "chunk_number,chunk_size,");
  // Index 29 is "grid_col_delta" in kColumns, counted from 0.
  EXPECT_EQ(testing::pythonCsvRows(file("dev1_x_header_00000.csv"), ',')[1][29], "0.25");
}

}  // namespace
}  // namespace vorlix
