/*
 * Exercises the naming, counting and error reporting of SaveFileBase with real files below the
 * fixture's folder. File contents are read back only after the stream has closed, since text may
 * sit in its buffer until then. The failure tests hand the failing call to codeOf and compare the
 * exception's code with 0x8011.
 */
#include "save/save_file_base.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/qz_exception.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;

class SaveFileBaseTest : public ::testing::Test {
 protected:
  std::string dir() const { return folder_.directory(); }
  // Returns 0 when the call throws nothing, so a missing error fails the comparison; exceptions of
  // other types pass through to the test framework.
  static uint32_t codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const QZException& error) {
      return error.getCode();
    }
    return 0;
  }

  testing::SaveFolder folder_;
};

TEST_F(SaveFileBaseTest, FilesAreNamedAfterNodeSuffixCounterAndFolder) {
  SaveFileBase file("/dev1234/demods/0/sample", dir(), "daq", "csv");
  EXPECT_EQ(file.folderName(), "daq_000");
  EXPECT_EQ(file.fileName(""), "dev1234_demods_0_sample_00000.csv");
  EXPECT_EQ(file.fileName("_header"), "dev1234_demods_0_sample_header_00000.csv");
  EXPECT_EQ(file.filePath(""), dir() + "/daq_000/dev1234_demods_0_sample_00000.csv");

  file.openFile(false);
  file.stream() << "abc";
  file.closeFile();
  EXPECT_EQ(file.fileName(""), "dev1234_demods_0_sample_00001.csv");
  EXPECT_EQ(file.totalBytes(), 3u);
  EXPECT_EQ(testing::readFile(dir() + "/daq_000/dev1234_demods_0_sample_00000.csv"), "abc");
}

TEST_F(SaveFileBaseTest, AnotherFolderIndexClosesTheFileAndRestartsTheCounters) {
  SaveFileBase file("/dev1/x", dir(), "daq", "txt");
  file.openFile(false);
  file.stream() << "12";
  file.addRows(2);
  file.setFileIndex(0);  // unchanged: the file stays open
  EXPECT_TRUE(file.stream().is_open());
  file.closeFile();
  file.openFile(false);
  EXPECT_EQ(file.fileCounter(), 1u);

  // Counter 1 is open here and file 0 has already added 2 bytes to the total; the new index drops
  // both along with the 2 rows.
  file.setFileIndex(3);
  EXPECT_FALSE(file.stream().is_open());
  EXPECT_EQ(file.fileCounter(), 0u);
  EXPECT_EQ(file.rowCount(), 0u);
  EXPECT_EQ(file.totalBytes(), 0u);
  EXPECT_EQ(file.folderName(), "daq_003");
  file.openFile(false);
  file.closeStream();
  EXPECT_TRUE(fs::exists(dir() + "/daq_003/dev1_x_00000.txt"));
}

TEST_F(SaveFileBaseTest, AppendingCountsTheBytesTheFileHolds) {
  // The destructor closes the file between the rounds. The second object starts at the end of the
  // existing 5 bytes, so its count reaches 10 after writing 5 more.
  for (int i = 0; i < 2; ++i) {
    SaveFileBase file("/dev1/x", dir(), "daq", "txt");
    file.setOverwrite(false);
    file.openFile(false);
    file.stream() << "line\n";
    file.updateBytes();
    EXPECT_EQ(file.currentBytes(), 5u * (i + 1));
  }
  EXPECT_EQ(testing::readFile(dir() + "/daq_000/dev1_x_00000.txt"), "line\nline\n");
}

TEST_F(SaveFileBaseTest, AFileThatCannotBeOpenedIsReported) {
  fs::create_directories(dir() + "/daq_000/dev1_x_00000.txt");  // a folder where the file should go
  SaveFileBase file("/dev1/x", dir(), "daq", "txt");
  EXPECT_EQ(codeOf([&] { file.openFile(false); }), 0x8011u);

  // A plain file stands where the save directory should be, so the error comes from creating the
  // folder, before the stream is opened.
  std::ofstream(folder_.root() + "/plain") << "x";
  SaveFileBase blocked("/dev1/x", folder_.root() + "/plain", "daq", "txt");
  EXPECT_EQ(codeOf([&] { blocked.openFile(false); }), 0x8011u);
}

TEST_F(SaveFileBaseTest, AFailedWriteIsReportedAtTheLatestWhenTheFileCloses) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir() + "/daq_000");
  // Opening /dev/full succeeds but writing to it fails for lack of space, which separates write
  // errors from open errors.
  fs::create_symlink("/dev/full", dir() + "/daq_000/dev1_x_00000.txt");
  {
    SaveFileBase file("/dev1/x", dir(), "daq", "txt");
    file.openFile(false);
    // Four bytes fit in the stream's buffer, so the failure shows only when closeFile flushes.
    file.stream() << "lost";
    EXPECT_EQ(codeOf([&] { file.closeFile(); }), 0x8011u);
  }
  {
    SaveFileBase file("/dev1/x", dir(), "daq", "txt");
    file.openFile(false);
    // 1 << 20 is 1048576 bytes, so the device is reached during the insertion and updateBytes
    // finds the stream already failed.
    file.stream() << std::string(1 << 20, 'x');  // more than the stream buffers
    EXPECT_EQ(codeOf([&] { file.updateBytes(); }), 0x8011u);
  }
}

}  // namespace
}  // namespace vorlix
