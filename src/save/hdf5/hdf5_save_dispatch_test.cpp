// HDF5 saves through the save framework: the dispatch of save requests and the
// background save thread of a module.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/exception_carrier.h"
#include "foundation/testsupport/log_messages.h"
#include "save/file_format_properties.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/save_background.h"
#include "save/save_interface.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix::detail {
namespace {
using testing::entriesOf;
using testing::Hdf5Contents;
using testing::nodeOf;
using testing::waitFor;

// One node, /dev1/x, whose chunks each hold the single sample {7, value}. So doubleTree(2.5, 2)
// makes two chunks with equal contents, which a save spreads over two chunk groups.
CoreNodeTree doubleTree(double value, size_t chunks = 1) {
  std::vector<std::vector<CoreDouble>> samples(chunks, std::vector<CoreDouble>{{7, value}});
  return CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>(samples)}};
}

FileFormatProperties hdf5(const std::string& directory, int32_t mode = kSaveModeAll, int32_t option = 0) {
  FileFormatProperties properties(kSaveFormatHdf5, ";", "C", directory);
  properties.mode = mode;
  properties.option = option;
  return properties;
}

// The saver lives as long as one test, so folder and chunk numbers carry over between the saves of
// that test. The folder is declared first and so outlives the saver.
class HDF5SaveDispatchTest : public ::testing::Test {
 protected:
  void save(CoreNodeTree tree, int32_t mode = kSaveModeAll, int32_t option = 0) {
    saver_.save(tree, dir(), "X", hdf5(dir(), mode, option), "DAQ", DeviceType("TamberLI", ""));
  }
  std::string dir() const { return folder_.directory(); }

  testing::SaveFolder folder_;
  SaveInterface saver_;
};

TEST_F(HDF5SaveDispatchTest, EverySaveGetsAFolderWithOneFile) {
  save(doubleTree(1.5));
  save(doubleTree(2.5, 2));
  // The second save gets the next folder index, while the file counter inside its folder starts at
  // 0 again.
  EXPECT_EQ(entriesOf(dir()), (std::vector<std::string>{"X_000", "X_001"}));
  EXPECT_EQ(entriesOf(dir() + "/X_001"), std::vector<std::string>{"X_00000.h5"});
  const Hdf5Contents file(dir() + "/X_001/X_00000.h5");
  EXPECT_EQ(file.numbers("/000/dev1/x/value"), std::vector<double>{2.5});
  EXPECT_EQ(file.numbers("/001/dev1/x/value"), std::vector<double>{2.5});
  EXPECT_EQ(file.attributes("/").back(), (std::pair<std::string, std::string>{"module", "DAQ"}));
  const std::string dump = testing::h5dump("", dir() + "/X_000/X_00000.h5");
  EXPECT_NE(dump.find("DATASET \"value\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("1.5"), std::string::npos) << dump;
  // Counts the two chunks of the second save, not the three of both saves, since this mode starts
  // again at 0.
  EXPECT_EQ(saver_.chunkCounter(), 2u);
}

// Mode-2 saves continue the chunk group numbers of the series; every other
// save starts again at 0.
TEST_F(HDF5SaveDispatchTest, AutosavesContinueTheChunkGroups) {
  save(doubleTree(1), kSaveModeNewAutosave);
  save(doubleTree(2, 2), kSaveModeAutosave);
  save(doubleTree(3), kSaveModeAutosave);
  // One, two and one chunks add up to 4, and the groups 000 to 003 below show the same series in a
  // single file.
  EXPECT_EQ(saver_.chunkCounter(), 4u);
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"X_autosave_000"});
  const Hdf5Contents file(dir() + "/X_autosave_000/X_autosave_00000.h5");
  EXPECT_EQ(file.children("/"), (std::vector<std::string>{"000", "001", "002", "003"}));
  EXPECT_EQ(file.numbers("/003/dev1/x/value"), std::vector<double>{3});

  // A new autosave opens the next folder, X_autosave_001. One chunk here and two in the following
  // save give three files, each with its only group numbered 000.
  save(doubleTree(4), kSaveModeNewAutosave, 1);  // a file per chunk
  save(doubleTree(5, 2), kSaveModeAutosave, 1);
  EXPECT_EQ(entriesOf(dir() + "/X_autosave_001"),
            (std::vector<std::string>{"X_autosave_00000.h5", "X_autosave_00001.h5", "X_autosave_00002.h5"}));
  EXPECT_EQ(Hdf5Contents(dir() + "/X_autosave_001/X_autosave_00002.h5").children("/"),
            std::vector<std::string>{"000"});
}

// The background save thread writes HDF5 requests; one that fails is logged
// with the library's text and the next request is written.
TEST_F(HDF5SaveDispatchTest, TheBackgroundThreadWritesAndLogsFailures) {
  threading::ExceptionCarrier carrier(16);
  auto background = SaveBackground::make("HDF5SaveDispatchTest", carrier, 10000);
  testing::LogMessages log;
  CoreNodeTree first = doubleTree(1);
  // Pushed before the thread starts, so the request is already waiting when start() is called.
  background->push(first, "S", hdf5(dir(), kSaveModeNewAutosave), "DAQ", DeviceType());
  background->start();
  // The file must be finished before it is moved away below.
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));

  const std::string file = dir() + "/S_autosave_000/S_autosave_00000.h5";
  // The good file is set aside and plain text put in its place, so that opening it for the second
  // request fails. It is put back before the third request, which then continues it.
  std::filesystem::rename(file, file + ".kept");
  std::ofstream(file) << "not an HDF5 file";
  CoreNodeTree second = doubleTree(2);
  background->push(second, "S", hdf5(dir(), kSaveModeAutosave), "DAQ", DeviceType());
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  std::filesystem::remove(file);
  std::filesystem::rename(file + ".kept", file);
  CoreNodeTree third = doubleTree(3);
  background->push(third, "S", hdf5(dir(), kSaveModeAutosave), "DAQ", DeviceType());
  ASSERT_TRUE(waitFor([&] { return background->queuedCount() == 0; }));
  background->stopAndJoin();

  const auto errors = log.messages("error");
  // Exactly one error shows that the first and third requests went through and that the failed one
  // was logged once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Unable to open file " + file), std::string::npos) << errors[0];
  // The failure went to the log and was not handed to the carrier.
  EXPECT_EQ(carrier.popOldest(), nullptr);
  const Hdf5Contents contents(file);
  // The failed request used up no group number: the value 3 of the third request is in 001,
  // directly after the first request's 000, and the value 2 is nowhere in the file.
  EXPECT_EQ(contents.children("/"), (std::vector<std::string>{"000", "001"}));
  EXPECT_EQ(contents.numbers("/001/dev1/x/value"), std::vector<double>{3});
}

}  // namespace
}  // namespace vorlix::detail
