/*
 * Saves small node trees through ZViewSaver and compares the files with expected text. The fixture
 * fixes the time zone to UTC and moves the home folder to a temporary one, so dates do not depend
 * on the machine and the user's own template is neither read nor replaced. Several cases first
 * call useTemplate with a short template that isolates the placeholders under test; this has to
 * happen before write, which loads the template.
 */
#include "save/zview/zview_saver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/sweep_point.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::nodeOf;

// 2022-08-30 14:05:09 UTC.
constexpr uint64_t kSystemTime = 1661868309;

CoreImpedanceSample impedance(uint64_t timestamp, double frequency) {
  return CoreImpedanceSample{timestamp, 100.5, -20.25, frequency, 0.5, 3, 0, 1, 2, 0.1, 0.2};
}

class ZViewSaverTest : public ::testing::Test {
 protected:
  std::string dir() const { return folder_.directory(); }
  // Index 0 turns the name z into the folder z_000, and file names are the node path with
  // underscores plus a five-digit number.
  std::string file(const std::string& name) const { return dir() + "/z_000/" + name; }
  std::string templatePath() const { return folder_.home() + "/.config/Kestrane/Tellis/WebServer/savefile_template.txt"; }
  void useTemplate(const std::string& text) {
    // The folders below the temporary home do not exist yet, and an ofstream does not create them.
    fs::create_directories(fs::path(templatePath()).parent_path());
    std::ofstream(templatePath(), std::ios::binary) << text;
  }

  testing::ScopedTimeZone utc_{"UTC"};
  testing::SaveFolder folder_;
};

TEST_F(ZViewSaverTest, ImpedanceNodeOfTwoChunksMatchesTheGoldenFile) {
  auto node = nodeOf<CoreImpedanceSample>({{impedance(1000, 1e3), impedance(1100, 2e3)}, {impedance(1300, 4e3)}});
  // With a time base of 0.01 the samples at 1000, 1100 and 1300 lie 0, 1 and 3 s from the first,
  // across the chunk border.
  node->setTimeBase(0.01);
  node->chunks()[0]->header->systemtime = kSystemTime;
  node->chunks()[1]->header->systemtime = kSystemTime + 3600;
  ZViewSaver saver(dir(), "z", 0, true);
  EXPECT_EQ(saver.write(CoreNodeTree{{"/dev1/imps/0/sample", node}}), 2u);
  const std::string written = testing::readFile(file("dev1_imps_0_sample_00000.txt"));
  EXPECT_EQ(written, testing::readFile(std::string(VORLIX_TESTDATA_DIR) + "/zview_impedance.txt"));
  EXPECT_EQ(saver.bytesWritten(), written.size());
  // The template was created with the built-in text.
  EXPECT_EQ(testing::readFile(templatePath()), defaultZViewTemplate());
}

TEST_F(ZViewSaverTest, HeaderPlaceholdersFromTheChunkHeader) {
  useTemplate(
      "${year}|${month}|${day}|${hours}|${minutes}|${seconds}|${month_str}|${grid_columns}|${grid_rows}|"
      "${grid_mode}|${grid_operation}|${grid_direction}|${grid_repetitions}|${grid_col_delta}|${grid_col_offset}|"
      "${grid_row_delta}|${grid_row_offset}|${fft_bandwidth}|${fft_center}|${fft_nenbw}|${numpoints}|${other}\n"
      "${counter} ${timestamp} ${flags} ${real} ${imag} ${absz} ${phasez} ${phase} ${param0} ${param1}\n");
  // Real 3 and imaginary 4 give an absolute value of 5 and a phase of atan2(4, 3) = 0.9272952;
  // ${other} is no known placeholder and stays as text.
  auto node = nodeOf<CoreImpedanceSample>({{CoreImpedanceSample{7, 3, 4, 1, 0.25, 9, 0, 5, 6, 0, 0}}});
  ChunkHeader& h = *node->chunks()[0]->header;
  h.systemtime = 1677999849;  // 2023-03-05 07:04:09 UTC
  h.gridcols = 3;
  h.gridrows = 2;
  h.gridmode = 9;
  h.gridoperation = 5;
  h.griddirection = 7;
  h.gridrepetitions = 4;
  h.gridcoldelta = 12.5;
  h.gridcoloffset = -0.001;
  h.gridrowdelta = 1;
  h.gridrowoffset = 0;
  h.bandwidth = 100;
  h.center = 1e6;
  h.nenbw = 1.5;
  ZViewSaver(dir(), "z", 0, true).write(CoreNodeTree{{"/dev1/imps/0/sample", node}});
  EXPECT_EQ(testing::readLines(file("dev1_imps_0_sample_00000.txt")),
            (std::vector<std::string>{
                "2023|03|05|07|04|09|Mar|3|2|nearest|replace|forward|4|1.250000e+01|-1.000000e-03|1.000000e+00|"
                "0.000000e+00|1.000000e+02|1.000000e+06|1.500000e+00|0|${other}",
                "0 7 9 3.000000e+00 4.000000e+00 5.000000e+00 9.272952e-01 2.500000e-01 5.000000e+00 6.000000e+00"}));
}

TEST_F(ZViewSaverTest, SweeperWavesGetAHeaderBlockEach) {
  useTemplate("points ${numpoints}\n${counter}:${frequency}:${timestamp}:${time_sec}:${realz}:${flags}\n");
  testing::LogMessages log;
  std::vector<CoreSweeperWave> waves;
  for (int w = 0; w < 3; ++w) {
    CoreSweeperWave wave(SweepPointStatistics(std::in_place_index<4>), 5, 0, 0, 0);
    for (int i = 0; i < 5; ++i) {
      // The added 1e-9 shows up only with 12 decimals; with 6 it would be rounded away.
      wave.getDoubleSignal("frequency")[i] = 1000.0 * (i + 1) + 1e-9;
      wave.getDoubleSignal("realz")[i] = i;
      wave.getIntegerSignal("nexttimestamp")[i] = 100 + 10 * i;
      wave.getIntegerSignal("flags")[i] = w;
    }
    waves.push_back(wave);
  }
  auto node = nodeOf<CoreSweeperWave>({waves});
  node->setTimeBase(0.5);
  ZViewSaver(dir(), "z", 0, true).write(CoreNodeTree{{"/dev1/sweep", node}});
  const auto lines = testing::readLines(file("dev1_sweep_00000.txt"));
  // Three blocks of one header and five rows; the third starts at index 2 * 6 = 12.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "points 5");
  EXPECT_EQ(lines[1], "0:1.000000000001e+03:100:0.000000e+00:0.000000e+00:0");
  EXPECT_EQ(lines[5], "4:5.000000000001e+03:140:2.000000e+01:4.000000e+00:0");
  EXPECT_EQ(lines[12], "points 5");
  EXPECT_EQ(lines[13], "0:1.000000000001e+03:100:0.000000e+00:0.000000e+00:2");
  // The impedance layout has no "phase" column: it reads NaN, logged once per wave.
  EXPECT_EQ(log.messages("error"), std::vector<std::string>(3, "Signal 'phase' not found."));
  // The saver below is a new one and so reads this template; its name y keeps the output apart
  // from the first file.
  useTemplate("${phase}\n");
  ZViewSaver(dir(), "y", 0, true).write(CoreNodeTree{{"/dev1/sweep", node}});
  EXPECT_EQ(testing::readLines(dir() + "/y_000/dev1_sweep_00000.txt")[0], "nan");
}

// The node has two chunks, so write returns 2 though no folder is made; the template appears
// because the file object is built before the node's type matters.
TEST_F(ZViewSaverTest, OnlyImpedanceAndSweeperNodesWriteFiles) {
  ZViewSaver saver(dir(), "z", 0, true);
  EXPECT_EQ(saver.write(CoreNodeTree{{"/dev1/demods/0/sample", nodeOf<CoreDemodSample>({{CoreDemodSample{}}, {}})}}),
            2u);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(fs::exists(templatePath()));
}

// Without a line break the whole text is the row, and each row still ends in one.
TEST_F(ZViewSaverTest, ASingleLineTemplateHasNoHeader) {
  useTemplate("${counter}");
  auto node = nodeOf<CoreImpedanceSample>({{impedance(1, 1), impedance(2, 1)}});
  ZViewSaver(dir(), "z", 0, true).write(CoreNodeTree{{"/dev1/imps/0/sample", node}});
  EXPECT_EQ(testing::readFile(file("dev1_imps_0_sample_00000.txt")), "0\n1\n");
}

TEST_F(ZViewSaverTest, AFullFileContinuesInTheNextWithHeaderAndCounterFromZero) {
  useTemplate("H\n${counter} ${time_sec}\n");
  auto node = nodeOf<CoreImpedanceSample>({{impedance(10, 1), impedance(20, 1), impedance(30, 1)}});
  node->setTimeBase(1);
  ZViewSaver saver(dir(), "z", 0, true);
  saver.setFileLimits(ZViewSaver::kMaxLines, 20);  // the second row passes 20 bytes
  // A header of 2 bytes plus rows of 15 gives 17, then 32, so the third sample opens file 00001.
  // Its time stays relative to stamp 10, hence 20 s, while the counter restarts.
  saver.write(CoreNodeTree{{"/dev1/imps/0/sample", node}});
  EXPECT_EQ(testing::readFile(file("dev1_imps_0_sample_00000.txt")),
            "H\n0 0.000000e+00\n1 1.000000e+01\n");
  EXPECT_EQ(testing::readFile(file("dev1_imps_0_sample_00001.txt")), "H\n0 2.000000e+01\n");
}

// Each save has its own saver, whose line count starts at 0, so a header goes out again before the
// appended row.
TEST_F(ZViewSaverTest, AutosavesAppendABlockPerSave) {
  useTemplate("H\n${counter}\n");
  for (int i = 0; i < 2; ++i) {
    ZViewSaver(dir(), "z", 0, false)
        .write(CoreNodeTree{{"/dev1/imps/0/sample", nodeOf<CoreImpedanceSample>({{impedance(1, 1)}})}});
  }
  EXPECT_EQ(testing::readFile(file("dev1_imps_0_sample_00000.txt")), "H\n0\nH\n0\n");
}

TEST_F(ZViewSaverTest, AFileThatCannotBeWrittenIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir() + "/z_000");
  // /dev/full can be opened but fails writes with a no-space error; the link stands where the
  // saver will open its first file.
  fs::create_symlink("/dev/full", file("dev1_imps_0_sample_00000.txt"));
  ZViewSaver saver(dir(), "z", 0, true);
  try {
    saver.write(CoreNodeTree{{"/dev1/imps/0/sample", nodeOf<CoreImpedanceSample>({{impedance(1, 1)}})}});
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(error.getCode(), 0x8011);
  }
}

}  // namespace
}  // namespace vorlix
