/*
 * Checks the naming functions against exact strings and, for folder indexes, against a real
 * temporary directory. The string cases need no set-up and do not depend on each other. The folder
 * cases share a fixture directory within one test, so the folders and files made so far decide
 * each result and the order of statements matters there.
 */
#include "save/save_naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;

TEST(SaveNamingTest, NamesOfFoldersAndFiles) {
  EXPECT_EQ(nodePathToFileName("/dev1234/demods/0/sample.x"), "dev1234_demods_0_sample_x");
  EXPECT_EQ(nodePathToFileName("/dev8/demods/0/sample/"), "dev8_demods_0_sample");
  EXPECT_EQ(nodePathToFileName("dev8.x"), "dev8_x");
  EXPECT_EQ(nodePathToFileName("/Dev8/X"), "Dev8_X");
  EXPECT_EQ(nodePathToFileName("//"), "");

  EXPECT_EQ(fileNameWithIndex("a", 12), "a_012");
  EXPECT_EQ(fileNameWithIndex("daq", 1000), "daq_1000");
  EXPECT_EQ(fileNameWithCounter("n", 3, "mat"), "n_00003.mat");
  EXPECT_EQ(fileNameWithCounter("n", 123456, "csv"), "n_123456.csv");
  // The bare "&" is escaped, while the "&" that already starts a reference in the next case stays,
  // so both inputs end in the same folder name.
  EXPECT_EQ(fileNameWithIndex("r&d", 0), "r&amp;d_000");
  EXPECT_EQ(fileNameWithIndex("r&amp;d", 0), "r&amp;d_000");
}

TEST(SaveNamingTest, SaveNamesAreDecodedOnceAndLoseTheirSeparators) {
  const struct {
    const char* given;
    const char* clean;
  } cases[] = {
      {"a/b", "ab"},
      {"../a", "a"},
      {"a\\b", "ab"},
      {"..\\..\\a", "a"},
      {"r&d", "r&amp;d"},
      {"a&#65;", "aA"},
      {"a<b", "a&lt;b"},
      // Decoded once: the references that the decoding produces stay text.
      {"&#38;#46;&#38;#46;&#38;#47;x", "&#46;&#46;&#47;x"},
      {"&#46;&#46;&#47;x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(cleanSaveName(c.given), c.clean);
  }
  // The folder name built from a clean name is the name and the index, nothing
  // decoded a second time.
  EXPECT_EQ(fileNameWithIndex(cleanSaveName("&#38;#46;&#38;#46;&#38;#47;x"), 0), "&#46;&#46;&#47;x_000");
  // The references spell "../" but remain plain characters here; decoding them at this stage would
  // bring the separator back after the name was cleaned.
  EXPECT_EQ(fileNameWithCounter("&#46;&#46;&#47;x", 0, "csv"), "&#46;&#46;&#47;x_00000.csv");
}

TEST(SaveNamingTest, NamesAreSinglePathComponents) {
  EXPECT_EQ(singlePathComponent(".."), "");
  EXPECT_EQ(singlePathComponent("."), "");
  // Deleting "../" leaves "..", which holds no separator any more; the check for "." and ".." has
  // to come after the removal to empty it.
  EXPECT_EQ(singlePathComponent("../.."), "");
  EXPECT_EQ(singlePathComponent("a/../b"), "ab");
  EXPECT_EQ(singlePathComponent("..x"), "..x");
  EXPECT_EQ(fileNameWithIndex("../../etc", 0), "etc_000");
  // The extension is reduced like the name: "../csv" loses its "../" and cannot lead out of the
  // folder.
  EXPECT_EQ(fileNameWithCounter("a/b", 1, "../csv"), "ab_00001.csv");
}

// GoogleTest builds a new fixture object for every test, so entries made in dir_ by one test do
// not shift the indexes another test expects.
class FolderIndexTest : public ::testing::Test {
 protected:
  void folder(const std::string& name) { fs::create_directories(fs::path(dir_.path()) / name); }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the next call looks at the directory.
  void file(const std::string& name) { std::ofstream(fs::path(dir_.path()) / name) << "x"; }
  uint64_t next(const std::string& base) { return nextFolderIndex(dir_.path(), base); }

  testing::TemporaryDirectory dir_;
};

TEST_F(FolderIndexTest, NextIndexFollowsTheHighestExistingOne) {
  EXPECT_EQ(next("X"), 0u);
  EXPECT_EQ(nextFolderIndex(dir_.path() + "/missing", "X"), 0u);
  folder("X_007");
  EXPECT_EQ(next("X"), 8u);
  folder("Y_000");
  folder("Y_005");
  EXPECT_EQ(next("Y"), 6u);
  // A plain file does not count as a used index; if it did, the result below would be 5.
  file("Z_004");
  EXPECT_EQ(next("Z"), 0u);
}

TEST_F(FolderIndexTest, WhichFoldersCount) {
  // The digits at the end of the name give the number: daq_12_old7 yields 7 + 1 = 8, not 13. In
  // daq_x1 no digit follows "daq_", and DAQ_009 shows that case matters.
  const struct {
    const char* folder;
    uint64_t next;  // for the base name "daq"
  } cases[] = {
      {"daq_000", 1},      {"daq_12_old7", 8}, {"mydaq_3", 4},  {"daq_x1", 0},
      {"daq-001", 0},      {"daq_", 0},        {"DAQ_009", 0},  {"daq_1000", 1001},
      // No numeric end, or a number beyond 64 bits: ignored instead of failing
      // every later save of the name.
      {"daq_001_old", 0},  {"daq_1x", 0},      {"daq_99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Each case gets its own directory, hiding nothing from the fixture's; in a shared one
    // daq_1000 would remain the highest index for the cases after it.
    testing::TemporaryDirectory dir;
    fs::create_directory(fs::path(dir.path()) / c.folder);
    EXPECT_EQ(nextFolderIndex(dir.path(), "daq"), c.next);
  }
}

TEST_F(FolderIndexTest, AnOddlyNamedFolderDoesNotHideTheOthers) {
  folder("X_001_old");
  folder("X_002");
  EXPECT_EQ(next("X"), 3u);
}

TEST_F(FolderIndexTest, ClaimingTakesTheNextIndexWhenTheFolderExists) {
  EXPECT_EQ(claimSaveFolder(dir_.path(), "X", 0), 0u);
  EXPECT_TRUE(fs::is_directory(fs::path(dir_.path()) / "X_000"));
  // Another saver got there first (folder or file of that name): the next index.
  EXPECT_EQ(claimSaveFolder(dir_.path(), "X", 0), 1u);
  // Unlike in nextFolderIndex, a plain file matters when claiming: it occupies the name X_002, so
  // the claim moves on to 3.
  file("X_002");
  EXPECT_EQ(claimSaveFolder(dir_.path(), "X", 2), 3u);
  try {
    // The parent folder is not created on demand. A higher index could not succeed either, so the
    // claim must end in an exception instead of trying on.
    claimSaveFolder(dir_.path() + "/missing", "X", 0);
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(error.getCode(), 0x8011);
  }
}

}  // namespace
}  // namespace vorlix
