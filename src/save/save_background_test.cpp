/*
 * Runs SaveBackground with real files in a temporary folder and judges it by the folders written,
 * the messages logged and the failures kept. Tests that need exact counts queue their requests
 * before the thread starts, or after it was joined, because a running thread could write them at
 * any moment. The others start the thread and wait for queuedCount to reach 0 before they look at
 * the files. Several tests rely on the destructor, which writes what is still queued on the test's
 * own thread.
 */
#include "save/save_background.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/dorvan_vector_data.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix::detail {
namespace {
namespace fs = std::filesystem;
using testing::entriesOf;
using testing::nodeOf;
using testing::waitFor;

// Gives one chunk for each stamp, holding one sample with that stamp and the value 1. The stamp
// goes into the chunk header as well, because the autosave mark is compared with the header and
// not with the samples.
std::shared_ptr<qzData<CoreDouble>> doubles(std::initializer_list<uint64_t> createdStamps) {
  auto node = std::make_shared<qzData<CoreDouble>>(true);
  for (uint64_t created : createdStamps) {
    node->growBy(1);
    node->lastDataChunk().samples.push_back(CoreDouble{created, 1.0});
    node->lastDataChunk().header->createdtimestamp = created;
  }
  return node;
}

class SaveBackgroundTest : public ::testing::Test {
 protected:
  std::shared_ptr<SaveBackground> make() { return SaveBackground::make("SaveBackgroundTest", carrier_, 10000); }
  FileFormatProperties csv(int32_t mode = kSaveModeAll) {
    FileFormatProperties properties(kSaveFormatCsv, ";", "C", folder_.directory());
    properties.mode = mode;
    return properties;
  }
  std::string dir() const { return folder_.directory(); }

  // Tests hold their SaveBackground in a local variable, so its destructor runs while this folder
  // and the carrier still exist.
  testing::SaveFolder folder_;
  threading::ExceptionCarrier carrier_{16};
};

TEST(SaveBackgroundNameTest, ModuleNameWithCapital) {
  EXPECT_EQ(saveBackgroundName("dataAcquisitionModule"), "SaveBackgroundDataAcquisitionModule");
  // An empty name has no first letter to raise and must not be indexed.
  EXPECT_EQ(saveBackgroundName(""), "SaveBackground");
}

TEST_F(SaveBackgroundTest, PushMovesTheChunksAndTheThreadWritesDeviceNodesOnly) {
  auto background = make();
  auto demod = nodeOf<CoreDemodSample>({{CoreDemodSample{}}});
  // Two paths are device paths, one of them in upper case. The other two must not reach the files:
  // one does not start with "/dev", and "/dev/x" has no digits.
  CoreNodeTree tree{{"/dev12/demods/0/sample", demod},
                    {"/DEV12/demods/1/sample", nodeOf<CoreDemodSample>({{CoreDemodSample{}}})},
                    {"/dataacquisitionmodule/grid/cols", nodeOf<CoreDemodSample>({{CoreDemodSample{}}})},
                    {"/dev/x", nodeOf<CoreDemodSample>({{CoreDemodSample{}}})}};
  // The thread has not started yet, so the count is exactly 1 here.
  EXPECT_EQ(background->push(tree, "daq", csv(), "DAQ", DeviceType()), 1u);
  // The test's own pointer to the node shows that push emptied it instead of copying.
  EXPECT_EQ(demod->chunkCount(), 0u);
  EXPECT_EQ(background->queuedCount(), 1u);

  background->start();
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  // Upper case sorts before lower case, so the DEV12 file comes first.
  EXPECT_EQ(entriesOf(dir() + "/daq_000"),
            (std::vector<std::string>{"DEV12_demods_1_sample_00000.csv", "dev12_demods_0_sample_00000.csv",
                                      "structure.xml"}));
  background->stopAndJoin();
}

TEST_F(SaveBackgroundTest, AFailedSaveIsLoggedAndTheNextOneIsWritten) {
  testing::LogMessages log;
  auto background = make();
  background->start();
  // A plain file stands where the save needs a directory, so creating the folder below it fails.
  std::ofstream(folder_.root() + "/plain") << "x";
  FileFormatProperties blocked = csv();
  blocked.directory = folder_.root() + "/plain/save";
  CoreNodeTree first{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1.0}}})}};
  CoreNodeTree second{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1.0}}})}};
  background->push(first, "a", blocked, "", DeviceType());
  background->push(second, "b", csv(), "", DeviceType());
  // The count reaches 0 only if the failed request is counted off like a written one.
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  EXPECT_TRUE(fs::exists(dir() + "/b_000"));
  const auto errors = log.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  // Comparing at position 0 only checks how the message starts; the rest depends on the temporary
  // folder.
  EXPECT_EQ(errors[0].rfind("Exception: Could not create directory", 0), 0u) << errors[0];
  background->stopAndJoin();
}

TEST_F(SaveBackgroundTest, LookupSavesCopyWhatTheModeSelects) {
  auto background = make();
  auto node = doubles({10, 20});
  // Only the second chunk, created at 20, is selected, so the first save must take that one and
  // leave out 10.
  node->chunks()[1]->header->status = ChunkHeader::kSelected;
  const CoreNodeTree tree{{"/dev1/x", node}};
  background->pushLookup(tree, "a", csv(kSaveModeSelected), "", DeviceType());
  EXPECT_EQ(node->chunkCount(), 2u);  // the given tree is not changed

  // The mark moved to the last chunk even though only the selected one was taken:
  // an autosave takes nothing of it again.
  background->pushLookup(tree, "a", csv(kSaveModeAutosave), "", DeviceType());
  // The new chunk of 30 lies beyond the mark of 20, so the next autosave takes it alone. The save
  // after that uses another mode and copies all three chunks.
  node->growBy(1);
  node->lastDataChunk().header->createdtimestamp = 30;
  node->lastDataChunk().samples.push_back(CoreDouble{30, 3.0});
  background->pushLookup(tree, "a", csv(kSaveModeAutosave), "", DeviceType());
  background->pushLookup(tree, "a", csv(kSaveModeNewAutosave), "", DeviceType());
  // The autosave that found nothing new is counted too, although it will write no folder.
  EXPECT_EQ(background->queuedCount(), 4u);

  // Peek at the requests through a save folder per request: the lookup modes
  // decide the chunks, the CSV files show them.
  background->start();
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  background->stopAndJoin();
  const auto chunkColumn = [&](const std::string& folder) {
    std::vector<std::string> stamps;
    const auto lines = testing::readLines(dir() + "/" + folder + "/dev1_x_00000.csv");
    // Skips the heading line and cuts each line after its first semicolon, which leaves the time
    // stamp and the value, such as "20;1".
    for (size_t i = 1; i < lines.size(); ++i) stamps.push_back(lines[i].substr(lines[i].find(';') + 1));
    return stamps;
  };
  EXPECT_EQ(chunkColumn("a_000"), std::vector<std::string>{"20;1"});
  // The empty autosave used up no number, so the one with chunk 30 gets 000 and the full copy gets
  // 001.
  EXPECT_EQ(chunkColumn("a_autosave_000"), std::vector<std::string>{"30;3"});
  EXPECT_EQ(chunkColumn("a_autosave_001"), (std::vector<std::string>{"10;1", "20;1", "30;3"}));
}

// Whatever the join time-out, nothing queued is dropped: stopAndWait waits for
// the write in progress (each passed time-out is only logged), and the object
// writes what waits when it goes.
TEST_F(SaveBackgroundTest, EveryRequestIsWrittenHoweverShortTheJoinTimeOut) {
  testing::LogMessages log;
  // A join time-out of 1 ms makes it likely that stopAndWait has to go round its loop while a
  // write is in progress.
  auto background = SaveBackground::make("SaveBackgroundTest", carrier_, 1);
  background->start();
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    CoreNodeTree tree{{"/dev1/x", doubles({1, 2, 3})}};
    // Starting at 100 gives all names the same length, so their sorted order is the order in which
    // they were pushed.
    const std::string name = "s" + std::to_string(100 + i);
    background->push(tree, name, csv(), "", DeviceType());
    expected.push_back(name + "_000");
  }
  background->stopAndWait();
  EXPECT_FALSE(background->isRunning());
  // Dropping the last pointer runs the destructor, which writes what the stopped loop left in the
  // queue.
  background.reset();
  EXPECT_EQ(entriesOf(dir()), expected);
  // Passed time-outs are logged as status, so they do not count as errors here.
  EXPECT_TRUE(log.messages("error").empty()) << ::testing::PrintToString(log.messages("error"));
}

TEST_F(SaveBackgroundTest, ANodeWithoutChunksRefusesTheLookupSave) {
  auto background = make();
  // The first node has a chunk of stamp 1 and is copied before the empty second node makes the
  // call throw.
  const CoreNodeTree tree{{"/dev1/a", doubles({1})}, {"/dev1/b", std::make_shared<qzData<CoreDouble>>(true)}};
  EXPECT_THROW(background->pushLookup(tree, "a", csv(), "", DeviceType()), QZAPIException);
  EXPECT_EQ(background->queuedCount(), 0u);
  // The autosave of the same tree takes the first node's chunk no more.
  background->pushLookup(CoreNodeTree{{"/dev1/a", tree.at("/dev1/a")}}, "a", csv(kSaveModeAutosave), "",
                         DeviceType());
  background->start();
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  background->stopAndJoin();
  EXPECT_TRUE(entriesOf(dir()).empty());
}

TEST_F(SaveBackgroundTest, OnlyAutosavesDropTheOldestWhenTheQueueIsFull) {
  testing::LogMessages log;
  auto background = make();
  const CoreNodeTree tree{{"/dev1/x", doubles({1})}};
  // No thread runs, so every request stays in the queue: the loop leaves exactly 200 waiting.
  for (size_t i = 0; i < SaveBackground::kMaxWaitingAutosaves; ++i) {
    background->pushLookup(tree, "a", csv(kSaveModeAll), "", DeviceType());
  }
  background->pushLookup(tree, "a", csv(kSaveModeAutosave), "", DeviceType());  // 200 waiting: no drop
  EXPECT_EQ(background->queuedCount(), 201u);
  EXPECT_TRUE(log.messages("warning").empty());
  // These modes do not drop anything, however long the queue is: it grows from 201 to 204.
  for (int32_t mode : {kSaveModeAll, kSaveModeSelected, kSaveModeNewAutosave}) {
    background->pushLookup(tree, "a", csv(mode), "", DeviceType());
  }
  EXPECT_EQ(background->queuedCount(), 204u);
  EXPECT_TRUE(log.messages("warning").empty());
  // Now 204 requests wait, which is above the limit: the oldest is dropped and the new one added,
  // so the count stays 204. Those requests are written when the test ends and the object goes.
  background->pushLookup(tree, "a", csv(kSaveModeAutosave), "", DeviceType());
  EXPECT_EQ(background->queuedCount(), 204u);
  EXPECT_EQ(log.messages("warning"),
            std::vector<std::string>{"Saving cannot keep up with the volume of data. Dropping oldest save request"});
}

TEST_F(SaveBackgroundTest, AStoppedThreadKeepsItsRequestsAndTheDestructorWritesThem) {
  testing::LogMessages log;
  auto background = make();
  background->start();
  background->stopAndJoin();
  // These requests arrive after the loop has ended, so only the destructor can write them.
  for (const char* name : {"a", "b", "c"}) {
    CoreNodeTree tree{{"/dev1/x", doubles({1})}};
    background->push(tree, name, csv(), "", DeviceType());
  }
  // Gives a loop that was still running by mistake the time to write something, which the next
  // checks would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(background->queuedCount(), 3u);
  EXPECT_TRUE(entriesOf(dir()).empty());
  // From here the three saves are written on this thread, so the folder can be checked without
  // waiting.
  background.reset();
  EXPECT_EQ(entriesOf(dir()), (std::vector<std::string>{"a_000", "b_000", "c_000"}));
  EXPECT_TRUE(log.messages("error").empty());
}

TEST_F(SaveBackgroundTest, ARestartedThreadWritesWhatWaited) {
  auto background = make();
  background->start();
  background->stopAndJoin();
  CoreNodeTree tree{{"/dev1/x", doubles({1})}};
  background->push(tree, "a", csv(), "", DeviceType());
  // The same object must be able to start again: a stop request left over from the first run must
  // not keep the new loop from its work.
  background->start();
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"a_000"});
  background->stopAndJoin();
}

// Results of a kind the format does not store stay out of the file and are
// named once; a save whose format stores none of its results fails, naming the
// formats that store them all (a lookup save logs that instead of failing).
TEST_F(SaveBackgroundTest, ResultsOfAKindTheFormatDoesNotStoreAreLeftOutAndNamed) {
  const auto demod = [] { return nodeOf<CoreDemodSample>({{CoreDemodSample{7, 1.5}}}); };
  const auto gridDemod = [&] {
    auto node = demod();
    // The SXM case needs a demodulator node with grid dimensions, so this one is given a grid of 1
    // x 1.
    node->lastDataChunk().header->gridrows = 1;
    node->lastDataChunk().header->gridcols = 1;
    return node;
  };
  const auto spectrum = [] { return nodeOf<CoreSpectrumWave>({{CoreSpectrumWave(1, 4)}}); };
  const auto vector = [] { return nodeOf<CoreVectorData>({{CoreVectorData(std::vector<double>{1, 2})}}); };
  const auto auxIn = [] { return nodeOf<CoreAuxInSample>({{CoreAuxInSample{1, 0.25, -0.5}}}); };
  using Texts = std::vector<std::string>;
  const struct {
    const char* what;
    int32_t format;
    bool lookup;
    // A function and not a finished tree, so that the nodes are built only when their case runs.
    std::function<CoreNodeTree()> tree;
    // Texts after the quoted save name; the save is written when no failure is.
    Texts failures;
    Texts warnings;
  } cases[] = {
      {"HDF5 writes the demodulator samples", kSaveFormatHdf5, false,
       [&] {
         return CoreNodeTree{{"/dev1/demod", demod()}, {"/dev1/spectrum", spectrum()}, {"/dev1/vector", vector()}};
       },
       {},
       {"' leaves out /dev1/spectrum and /dev1/vector: they are of a kind the HDF5 format does not store. The MAT "
        "and CSV formats store them."}},
      {"HDF5 stores no spectrum", kSaveFormatHdf5, false, [&] { return CoreNodeTree{{"/dev1/spectrum", spectrum()}}; },
       {"': no result is of a kind the HDF5 format stores. The MAT and CSV formats store them."},
       {}},
      {"SXM leaves out the auxiliary inputs", kSaveFormatSxm, false,
       [&] { return CoreNodeTree{{"/dev1/aux", auxIn()}, {"/dev1/demod", gridDemod()}}; },
       {},
       {"' leaves out /dev1/aux: it is of a kind the SXM format does not store. The MAT and CSV formats store them."}},
      {"ZView names every other format that stores them", kSaveFormatZView, false,
       [&] { return CoreNodeTree{{"/dev1/demod", demod()}}; },
       {"': no result is of a kind the ZView format stores. The MAT, CSV and HDF5 formats store them."},
       {}},
      {"no format stores Dorvan vectors", kSaveFormatMat, false,
       [&] { return CoreNodeTree{{"/dev1/dorvan", nodeOf<DorvanScopeVectorData>({{DorvanScopeVectorData()}})}}; },
       {"': no result is of a kind the MAT format stores."},
       {}},
      {"a lookup save logs what it could not write", kSaveFormatHdf5, true,
       [&] { return CoreNodeTree{{"/dev1/spectrum", spectrum()}}; },
       {},
       {"': no result is of a kind the HDF5 format stores. The MAT and CSV formats store them."}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    // A new log for each case keeps the warnings of one case out of the next.
    testing::LogMessages log;
    auto background = make();
    background->start();
    // Each case gets its own directory, so the listing at the end shows only what this case wrote.
    const std::string directory = dir() + "/" + std::to_string(k);
    // push takes the chunks out of the tree, so it needs one that can be changed.
    CoreNodeTree tree = c.tree();
    const FileFormatProperties properties(c.format, ";", "C", directory);
    if (c.lookup) {
      background->pushLookup(tree, "x", properties, "DAQ", DeviceType());
    } else {
      background->push(tree, "x", properties, "DAQ", DeviceType());
    }
    ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
    background->stopAndJoin();
    Texts failures;
    for (const std::exception_ptr& failure : background->takeFailures()) {
      try {
        // An exception_ptr gives access to its exception only by throwing it again. Another type
        // than QZException is not caught here and fails the test.
        std::rethrow_exception(failure);
      } catch (const QZException& error) {
        failures.push_back(error.what());
      }
    }
    // The whole texts: what the save wrote names it, what it did not write names
    // it as "Nothing was saved as".
    const bool written = c.failures.empty() && !c.lookup;
    const std::string named = (written ? "The save as '" : "Nothing was saved as '") + directory + "/x";
    Texts expectedFailures;
    // The table holds only the text after the file name, since the directory is not known until
    // the case runs. For the first case the warning becomes "The save as '", the directory, "/x"
    // and then "' leaves out ...".
    for (const std::string& text : c.failures) expectedFailures.push_back(named + text);
    Texts expectedWarnings;
    for (const std::string& text : c.warnings) expectedWarnings.push_back(named + text);
    EXPECT_EQ(failures, expectedFailures);
    EXPECT_EQ(log.messages("warning"), expectedWarnings);
    // A refused save must leave no trace at all, not even an empty save folder.
    EXPECT_EQ(entriesOf(directory), written ? Texts{"x_000"} : Texts{});
  }
  // The HDF5 file of the first case holds the samples and no group of the others.
  const testing::Hdf5Contents contents(dir() + "/0/x_000/x_00000.h5");
  // The left-out nodes must not show up as empty groups, which is why they are kept from the
  // writer altogether.
  EXPECT_EQ(contents.children("/000/dev1"), Texts{"demod"});
  // The sample was built with 1.5 as its second value, so the data of the stored node arrived
  // unchanged.
  EXPECT_EQ(contents.numbers("/000/dev1/demod/x"), std::vector<double>{1.5});
}

}  // namespace
}  // namespace vorlix::detail
