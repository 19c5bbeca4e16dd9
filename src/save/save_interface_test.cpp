/*
 * Runs SaveInterface against a real directory and checks the folder and file names it leaves, the
 * numbers it keeps and the exceptions it passes on. The helpers build small node trees, the
 * fixture turns them into save requests, and the tests compare directory listings with the
 * expected names. One saver serves a whole fixture test, so the order of its saves matters: folder
 * indices and the chunk counter carry over from one to the next. The concurrency test gives each
 * thread its own saver instead, and the last test calls the MAT split directly without writing
 * files.
 */
#include "save/save_interface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "save/file_format_properties.h"
#include "save/mat/testsupport/matio_file.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::entriesOf;
using testing::nodeOf;

// The node path decides the CSV file name the tests look for: /dev1/demods/0/sample becomes
// dev1_demods_0_sample. Every chunk gets two default samples.
CoreNodeTree demodTree(size_t chunks = 1) {
  CoreNodeTree tree;
  std::vector<std::vector<CoreDemodSample>> samples(chunks, std::vector<CoreDemodSample>(2));
  tree["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>(samples);
  return tree;
}

// A double node whose one chunk is a 1 x 1 grid, so an SXM save writes one file.
CoreNodeTree gridTree() {
  auto node = nodeOf<CoreDouble>({{CoreDouble{1, 2.0}}});
  node->lastDataChunk().header->gridrows = 1;
  node->lastDataChunk().header->gridcols = 1;
  return CoreNodeTree{{"/dev1/x", node}};
}

// GoogleTest builds a new fixture for each test, so indices and counter start at 0 each time and
// change only through the saves of that test.
class SaveInterfaceTest : public ::testing::Test {
 protected:
  // Takes the tree by value so that a test can pass a temporary, while SaveInterface::save needs
  // an lvalue it may change. The returned flag is dropped; the tests judge a save by what is on
  // disk.
  void save(CoreNodeTree tree, const std::string& name, int32_t format, int32_t mode = kSaveModeAll) {
    FileFormatProperties properties(format, ";", "C", dir());
    properties.mode = mode;
    saver_.save(tree, dir(), name, properties, "DAQ", DeviceType());
  }
  std::string dir() const { return folder_.directory(); }

  // Declared before the saver and therefore destroyed after it.
  testing::SaveFolder folder_;
  detail::SaveInterface saver_;
};

// The index comes from the folders on disk, not from a count of saves.
TEST_F(SaveInterfaceTest, EverySaveGetsTheNextFolder) {
  save(demodTree(), "X", kSaveFormatCsv);
  save(demodTree(), "X", kSaveFormatCsv);
  EXPECT_EQ(entriesOf(dir()), (std::vector<std::string>{"X_000", "X_001"}));
  EXPECT_EQ(entriesOf(dir() + "/X_001"),
            (std::vector<std::string>{"dev1_demods_0_sample_00000.csv", "structure.xml"}));
  // A folder made by hand counts too. The next index is the highest one found plus one, so the gap
  // from 2 to 6 is not filled and the save lands in 8.
  fs::create_directory(dir() + "/X_007");
  save(demodTree(), "X", kSaveFormatCsv);
  EXPECT_TRUE(fs::exists(dir() + "/X_008"));
  EXPECT_EQ(saver_.fileIndex(), 8u);
}

// Follows the chunk counter through the three modes. Only a plain autosave adds to the old value;
// the other two set it to 0 before they write.
TEST_F(SaveInterfaceTest, AutosavesContinueInTheirFolderUntilANewOneIsStarted) {
  save(gridTree(), "X", kSaveFormatSxm, kSaveModeAutosave);  // before any new autosave folder: index 0
  EXPECT_EQ(entriesOf(dir() + "/X_autosave_000"), (std::vector<std::string>{"dev1_x_00000.sxm"}));
  // Frees index 0 again. With the folder still there, the new autosave below would claim
  // X_autosave_001.
  fs::remove_all(dir() + "/X_autosave_000");

  // Resets the counter, which stood at 1 after the save above, so the three saves write files 0, 1
  // and 2 and leave it at 3.
  save(gridTree(), "X", kSaveFormatSxm, kSaveModeNewAutosave);
  save(gridTree(), "X", kSaveFormatSxm, kSaveModeAutosave);
  save(gridTree(), "X", kSaveFormatSxm, kSaveModeAutosave);
  EXPECT_EQ(entriesOf(dir() + "/X_autosave_000"),
            (std::vector<std::string>{"dev1_x_00000.sxm", "dev1_x_00001.sxm", "dev1_x_00002.sxm"}));
  EXPECT_EQ(saver_.chunkCounter(), 3u);

  save(gridTree(), "X", kSaveFormatSxm, kSaveModeNewAutosave);
  EXPECT_EQ(entriesOf(dir() + "/X_autosave_001"), (std::vector<std::string>{"dev1_x_00000.sxm"}));
  // A normal save has its own base name without the _autosave suffix, so its folders are numbered
  // separately and start at 0. It also resets the counter, which ends at 1 for the one file
  // written.
  save(gridTree(), "X", kSaveFormatSxm);
  EXPECT_EQ(entriesOf(dir() + "/X_000"), (std::vector<std::string>{"dev1_x_00000.sxm"}));
  EXPECT_EQ(saver_.chunkCounter(), 1u);
}

// The directory is made before the tree is checked, and the folder is claimed after it. The empty
// save therefore uses up no number and the next one still gets 000.
TEST_F(SaveInterfaceTest, AnEmptyTreeTakesNoIndexButTheDirectoryIsMade) {
  save(CoreNodeTree(), "X", kSaveFormatCsv);
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(entriesOf(dir()).empty());
  save(demodTree(), "X", kSaveFormatCsv);
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"X_000"});
}

// Here the folder has already been claimed when the writer finds nothing to store, so this covers
// its removal afterwards.
TEST_F(SaveInterfaceTest, ASaveThatWritesNothingLeavesNoFolder) {
  save(demodTree(), "X", kSaveFormatZView);  // ZView files hold impedance and sweeper data only
  EXPECT_TRUE(entriesOf(dir()).empty());
}

// The writer is looked up before a folder is claimed, so an unknown format code throws with
// nothing to remove.
TEST_F(SaveInterfaceTest, FormatsWithoutWriterFailAndWriteNothing) {
  const struct {
    int32_t format;
    const char* text;
  } cases[] = {
      {5, "Invalid file format: 5."},
      {-1, "Invalid file format: -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    try {
      save(demodTree(), "X", c.format);
      ADD_FAILURE() << "no exception";
    } catch (const QZException& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    EXPECT_TRUE(entriesOf(dir()).empty());
  }
}

// A failed save passes to the caller as QZException naming the file and the
// reason, and leaves no partial file and no empty folder of its own behind
// (a CSV file cut short stays: it holds the lines written before).
TEST_F(SaveInterfaceTest, FailedSavesReportTheFileAndTheReasonAndLeaveNothingHalfWritten) {
  // Chosen so that only the file name is too long: the folder name has 250 + 4 = 254 characters
  // and fits the usual limit of 255, while the file name with _00000.h5 has 259.
  const std::string longName(250, 'n');
  const struct {
    const char* what;
    int32_t format;
    std::string name;
    uint64_t sizeLimit;  // 0: none
    std::string message;
    std::vector<std::string> left;
  } cases[] = {
      {"HDF5 name too long", kSaveFormatHdf5, longName, 0,
       "Could not write file '" + dir() + "/" + longName + "_000/" + longName + "_00000.h5': File name too long.",
       {}},
      {"HDF5 disk full", kSaveFormatHdf5, "X", 64 * 1024,
       "Could not write file '" + dir() + "/X_000/X_00000.h5': File too large.", {}},
      {"MAT disk full", kSaveFormatMat, "X", 64 * 1024,
       "Writing MAT file '" + dir() + "/X_000/X_00000.mat' failed: File too large.", {}},
      {"CSV disk full", kSaveFormatCsv, "X", 64 * 1024,
       "Could not write file '" + dir() + "/X_000/dev1_demods_0_sample_00000.csv': File too large.",
       {"X_000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, so that the index starts at 000 again and the expected
    // messages can name X_000.
    for (const std::string& entry : entriesOf(dir())) fs::remove_all(dir() + "/" + entry);
    CoreNodeTree tree = demodTree();
    auto& samples = dynamic_cast<qzData<CoreDemodSample>&>(*tree.begin()->second).lastDataChunk().samples;
    // Enough samples to push each output past the 64 KiB limit of the disk full cases.
    samples.assign(20000, CoreDemodSample{1, 0.5, 0.25, 1e6, 1, 0, 0, 2, 3});
    try {
      // The limit lives inside the try block, so unwinding destroys it before the handler runs its
      // checks. The optional leaves it out for cases with a size limit of 0.
      std::optional<testing::ScopedFileSizeLimit> limit;
      if (c.sizeLimit != 0) limit.emplace(c.sizeLimit);
      save(std::move(tree), c.name, c.format);
      ADD_FAILURE() << "no exception";
    } catch (const QZException& error) {
      EXPECT_EQ(error.getCode(), 0x8011);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(entriesOf(dir()), c.left);
  }
}

// The same kind of tree gives one file in a normal save and one file per chunk position in the
// autosave modes.
TEST_F(SaveInterfaceTest, MatSavesOneFileOrInAutosaveOneFilePerChunk) {
  save(demodTree(2), "X", kSaveFormatMat);
  EXPECT_EQ(entriesOf(dir() + "/X_000"), std::vector<std::string>{"X_00000.mat"});
  testing::MatioFile whole(dir() + "/X_000/X_00000.mat");
  testing::MatVar dev1 = whole.read("dev1");
  ASSERT_TRUE(dev1);
  EXPECT_EQ(testing::matioReal(testing::matioAt(dev1.get(), ".demods.sample.x")).size(), 2u);

  // Three chunks become files 0 to 2 and move the counter to 3; the autosave after it continues
  // with file 3 in the same folder and ends at 4.
  save(demodTree(3), "X", kSaveFormatMat, kSaveModeNewAutosave);
  save(demodTree(1), "X", kSaveFormatMat, kSaveModeAutosave);
  EXPECT_EQ(entriesOf(dir() + "/X_autosave_000"),
            (std::vector<std::string>{"X_autosave_00000.mat", "X_autosave_00001.mat", "X_autosave_00002.mat",
                                      "X_autosave_00003.mat"}));
  EXPECT_EQ(saver_.chunkCounter(), 4u);
}

// A regular file stands where a parent directory is needed, so making the directory fails. The
// saver stores the new directory only after that step succeeds, so a later save with the same path
// would try to make it again.
TEST_F(SaveInterfaceTest, ADirectoryThatCannotBeMadeIsPassedOn) {
  std::ofstream(folder_.root() + "/plain") << "x";
  CoreNodeTree tree = demodTree();
  FileFormatProperties properties(kSaveFormatCsv, ";", "C", "");
  try {
    saver_.save(tree, folder_.root() + "/plain/save", "X", properties, "", DeviceType());
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(error.getCode(), 0x8011);
  }
  EXPECT_EQ(saver_.directory(), "");
}

// Entities are decoded once: the first name turns into the literal text of three references, which
// stays harmless text, while the second turns into ../y and loses its ../ part. The names .. and .
// both shrink to nothing; the first takes _000, and the second finds that taken and moves on to
// _001.
TEST_F(SaveInterfaceTest, NoNameLeadsOutsideTheDirectory) {
  const std::string names[] = {"&#38;#46;&#38;#46;&#38;#47;x", "&#46;&#46;&#47;y", "../../z", "..", "."};
  for (const auto& name : names) save(demodTree(), name, kSaveFormatCsv);
  EXPECT_EQ(entriesOf(folder_.root()), (std::vector<std::string>{"home", "save"}));
  EXPECT_EQ(entriesOf(dir()), (std::vector<std::string>{"&#46;&#46;&#47;x_000", "_000", "_001", "y_000", "z_000"}));
}

// Savers on different threads can compute the same next index. Creating the folder decides who
// gets it, and the others move on to a higher number.
TEST_F(SaveInterfaceTest, ConcurrentSaversNeverShareAFolder) {
  constexpr int kSavers = 8;
  // Made up front, so the threads compete only for the save folders.
  fs::create_directories(dir());
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([this] {
      detail::SaveInterface saver;
      for (int k = 0; k < 3; ++k) {
        CoreNodeTree tree = demodTree();
        saver.save(tree, dir(), "X", FileFormatProperties(kSaveFormatCsv, ";", "C", dir()), "", DeviceType());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto folders = entriesOf(dir());
  // 8 savers with 3 saves each must give 24 separate folders; a shared one would lower the count.
  ASSERT_EQ(folders.size(), size_t{3 * kSavers});
  for (const auto& name : folders) {
    SCOPED_TRACE(name);
    // One save each: the column line and two samples.
    EXPECT_EQ(testing::readLines(dir() + "/" + name + "/dev1_demods_0_sample_00000.csv").size(), 3u);
  }
}

// Node a has three chunks, b one and none has no chunk, so the trees hold two, one and one nodes.
// The third chunk of a has no samples but still gets its tree.
TEST(SplitTreeForMatTest, OneTreePerChunkPosition) {
  auto a = nodeOf<CoreDouble>({{CoreDouble{1, 1.0}}, {CoreDouble{2, 2.0}, CoreDouble{3, 3.0}}, {}});
  // Marks the second chunk, to show that each header travels with its own samples.
  a->chunks()[1]->header->name = "second";
  auto b = nodeOf<CoreInteger>({{CoreInteger{5, 5}}});
  auto none = std::make_shared<qzData<CoreDouble>>(true);
  CoreNodeTree tree{{"/a", a}, {"/b", b}, {"/none", none}};

  std::vector<CoreNodeTree> trees = splitTreeForMat(tree);
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0].size(), 2u);
  EXPECT_EQ(trees[1].size(), 1u);
  EXPECT_EQ(trees[2].size(), 1u);
  const auto& second = dynamic_cast<const qzData<CoreDouble>&>(*trees[1].at("/a"));
  ASSERT_EQ(second.chunkCount(), 1u);
  EXPECT_EQ(second.chunks()[0]->samples.size(), 2u);
  EXPECT_EQ(second.chunks()[0]->header->name, "second");
  EXPECT_EQ(dynamic_cast<const qzData<CoreInteger>&>(*trees[0].at("/b")).chunks()[0]->samples[0].value, 5);
  EXPECT_EQ(a->chunkCount(), 0u);
  EXPECT_EQ(b->chunkCount(), 0u);
}

}  // namespace
}  // namespace vorlix
