#include "save/hdf5/hdf5_saver.h"

#include <gtest/gtest.h>

#include <hdf5.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <latch>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/h5_exception.h"
#include "save/hdf5/h5_write_steps.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/testsupport/file_holds.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/hdf5/testsupport/hdf5_library_reader.h"
#include "save/hdf5/testsupport/write_steps.h"
#include "save/testsupport/history_trees.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::Hdf5Contents;
using testing::holdsOn;
using testing::nodeOf;

// A module result node: flagged, chunk k created at created[k] with samples[k].
template <class T>
std::shared_ptr<qzData<T>> resultNode(const std::vector<uint64_t>& created, const std::vector<std::vector<T>>& samples) {
  auto node = nodeOf<T>(samples);
  node->setFlag(true);
  for (size_t k = 0; k < created.size(); ++k) node->chunks()[k]->header->createdtimestamp = created[k];
  return node;
}

std::vector<CoreDemodSample> demodSamples(uint64_t first, size_t n) {
  std::vector<CoreDemodSample> samples(n);
  for (size_t i = 0; i < n; ++i) {
    samples[i].timestamp = first + i;
    samples[i].x = static_cast<double>(first + i);
  }
  return samples;
}

size_t openFiles() { return static_cast<size_t>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE)); }

// A node that kills its process (SIGKILL) when a save visits it in the writing
// pass `pass`: the nodes before it in path order have written their chunk of
// that pass, which is not closed.
class KillingNode : public qzData<CoreDouble> {
 public:
  KillingNode(const qzData<CoreDouble>& node, uint64_t pass) : qzData<CoreDouble>(node), killingVisit_(pass + 2) {}
  void accept(CoreNodeVisitor& visitor) const override {
    // The first visit of a save collects.
    if (++visits_ == killingVisit_) ::raise(SIGKILL);
    qzData<CoreDouble>::accept(visitor);
  }

 private:
  uint64_t killingVisit_;
  mutable uint64_t visits_ = 0;
};

class HDF5SaverTest : public ::testing::Test {
 protected:
  HDF5Saver saver(uint64_t fileIndex = 0, uint64_t firstChunk = 0, bool autosave = false, int32_t mode = 0) {
    return HDF5Saver(dir(), "daq", fileIndex, "DAQ", DeviceType("TamberLI", ""), firstChunk, autosave, mode);
  }
  std::string dir() const { return folder_.directory(); }
  std::string file(uint64_t counter, uint64_t index = 0) const {
    char name[64];
    std::snprintf(name, sizeof name, "/daq_%03llu/daq_%05llu.h5", static_cast<unsigned long long>(index),
                  static_cast<unsigned long long>(counter));
    return dir() + name;
  }

  testing::SaveFolder folder_;
};

// Flagged demodulator chunks created at 500, 300 and 900 beside a flagged double
// chunk created at 300: three passes, chunks of one identifier in one group.
TEST_F(HDF5SaverTest, FlaggedChunksAreGroupedByTheirCreationTimestamp) {
  auto demod = resultNode<CoreDemodSample>({500, 300, 900}, {demodSamples(500, 2), demodSamples(300, 3),
                                                              demodSamples(900, 4)});
  auto value = resultNode<CoreDouble>({300}, {{{300, 3.5}}});
  value->setTimeBase(0.25);
  const CoreNodeTree tree{{"/dev8/demods/0/sample", demod}, {"/dev8/value", value}};
  auto s = saver();
  EXPECT_EQ(s.save(tree), 3u);
  EXPECT_EQ(openFiles(), 0u);

  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.children("/"), (std::vector<std::string>{"000", "001", "002"}));
  const std::pair<const char*, std::vector<double>> groups[] = {
      {"/000", {300, 301, 302}}, {"/001", {500, 501}}, {"/002", {900, 901, 902, 903}}};
  for (const auto& [group, x] : groups) {
    SCOPED_TRACE(group);
    const std::string path = std::string(group) + "/dev8/demods/0/sample";
    EXPECT_EQ(contents.numbers(path + "/x"), x);
    EXPECT_EQ(contents.record(path + "/chunkheader").at("createdtimestamp").to_number<double>(), x.front());
    EXPECT_EQ(contents.attributes(path), (std::vector<std::pair<std::string, std::string>>{
                                             {"nodetype", "CoreDemodSample"}, {"timebase", "4.761904761904762E-9"}}));
    EXPECT_EQ(contents.layout(path + "/x"), "contiguous");
  }
  EXPECT_EQ(contents.children("/000/dev8"), (std::vector<std::string>{"demods", "value"}));
  EXPECT_EQ(contents.children("/001/dev8"), std::vector<std::string>{"demods"});
  EXPECT_EQ(contents.numbers("/000/dev8/value/value"), std::vector<double>{3.5});
  EXPECT_EQ(contents.attributes("/000/dev8/value"),
            (std::vector<std::pair<std::string, std::string>>{{"nodetype", "CoreDouble"}, {"timebase", "2.5E-1"}}));

  const auto root = contents.attributes("/");
  ASSERT_EQ(root.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"Tellis HDF5 Version", "1.0"}, {"Tellis Release", "22.08"}, {"Tellis Version", "22.08.35048"},
      {"author", "file created by Tellis, Kestrane"}, {"devicetype", "TamberLI"}};
  EXPECT_EQ(std::vector(root.begin(), root.begin() + 5), fixed);
  EXPECT_EQ(root[5].first, "file creation date");
  EXPECT_EQ(root[6], (std::pair<std::string, std::string>{"module", "DAQ"}));
  EXPECT_NE(testing::h5dump("-H", file(0)).find("GROUP \"002\""), std::string::npos);
}

// The identifiers {10, 20}, {20, 30} and {30} give three passes; a node without
// the flag writes its chunk at the pass number, every one of them, and nothing
// in passes beyond its last chunk.
TEST_F(HDF5SaverTest, EveryChunkOfANodeWithoutTheFlagIsWritten) {
  const CoreNodeTree tree{
      {"/a", resultNode<CoreDouble>({10, 20}, {{{10, 1}}, {{20, 2}}})},
      {"/b", resultNode<CoreDouble>({20, 30}, {{{20, 3}}, {{30, 4}}})},
      {"/c", resultNode<CoreDouble>({30}, {{{30, 5}}})},
      {"/polled", nodeOf<CoreDouble>({{{1, 6}}, {{2, 7}}})},
      {"/polled long", nodeOf<CoreDouble>({{{1, 8}}, {{2, 9}}, {{3, 10}}, {{4, 11}}, {{5, 12}}})},
  };
  auto s = saver();
  EXPECT_EQ(s.save(tree), 5u);
  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.children("/001"), (std::vector<std::string>{"a", "b", "polled", "polled long"}));
  EXPECT_EQ(contents.numbers("/001/a/value"), std::vector<double>{2});
  EXPECT_EQ(contents.numbers("/001/b/value"), std::vector<double>{3});
  EXPECT_EQ(contents.numbers("/001/polled/value"), std::vector<double>{7});
  EXPECT_EQ(contents.children("/002"), (std::vector<std::string>{"b", "c", "polled long"}));
  EXPECT_EQ(contents.children("/004"), std::vector<std::string>{"polled long"});
  EXPECT_EQ(contents.numbers("/004/polled long/value"), std::vector<double>{12});
  EXPECT_EQ(contents.layout("/004/polled long/value"), "chunked");

  // Polled nodes alone: every chunk reaches the file too.
  auto polled = saver(1);
  EXPECT_EQ(polled.save(CoreNodeTree{{"/p", nodeOf<CoreDouble>({{{1, 1}}, {{2, 2}}, {{3, 3}}})}}), 3u);
  const Hdf5Contents only(file(0, 1));
  EXPECT_EQ(only.children("/"), (std::vector<std::string>{"000", "001", "002"}));
  EXPECT_EQ(only.numbers("/002/p/value"), std::vector<double>{3});
}

// Nodes without chunks are skipped, wherever they stand in path order.
TEST_F(HDF5SaverTest, NodesWithoutChunksDoNotStopTheOthers) {
  auto s = saver();
  EXPECT_EQ(s.save(CoreNodeTree{}), 0u);
  EXPECT_EQ(s.save(CoreNodeTree{{"/a", resultNode<CoreDouble>({}, {})}, {"/b", nodeOf<CoreDouble>({})}}), 0u);
  EXPECT_FALSE(fs::exists(file(0)));

  const CoreNodeTree tree{{"/a", resultNode<CoreDouble>({}, {})},
                          {"/b", resultNode<CoreDouble>({7}, {{{7, 1.5}}})},
                          {"/c", nodeOf<CoreDouble>({})},
                          {"/d", nodeOf<CoreDouble>({{{8, 2.5}}})}};
  EXPECT_EQ(s.save(tree), 2u);
  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.children("/"), std::vector<std::string>{"000"});
  EXPECT_EQ(contents.children("/000"), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(contents.numbers("/000/b/value"), std::vector<double>{1.5});
  EXPECT_EQ(contents.numbers("/000/d/value"), std::vector<double>{2.5});
}

// A failing pass closes its file: nothing keeps it open for a later save, which
// writes into the file again.
TEST_F(HDF5SaverTest, AFailedPassClosesItsFile) {
  auto rows = resultNode<CoreDouble>({5}, {{{1, 1}, {2, 2}, {3, 3}, {4, 4}}});
  rows->chunks()[0]->header->gridrows = 2;
  const CoreNodeTree tree{{"/rows", rows}};
  auto s = saver();
  EXPECT_EQ(s.save(tree), 1u);
  EXPECT_THROW(s.save(tree), QZException);  // the rows exist already
  EXPECT_EQ(openFiles(), 0u);
  EXPECT_EQ(s.save(CoreNodeTree{{"/later", nodeOf<CoreDouble>({{{9, 9}}})}}), 1u);
  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.rows("/000/rows/value"), (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(contents.numbers("/000/later/value"), std::vector<double>{9});
}

// The save engine's way: one saver, repeated saves append to the same columns.
TEST_F(HDF5SaverTest, RepeatedSavesOfPolledNodesAppend) {
  auto s = saver();
  EXPECT_EQ(s.save(CoreNodeTree{{"/dev1/demods/0/sample", nodeOf<CoreDemodSample>({demodSamples(0, 3)})}}), 1u);
  EXPECT_EQ(s.save(CoreNodeTree{{"/dev1/demods/0/sample", nodeOf<CoreDemodSample>({demodSamples(3, 2)})}}), 1u);
  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.numbers("/000/dev1/demods/0/sample/x"), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(contents.has("/000/dev1/demods/0/sample/chunkheader"));
  EXPECT_EQ(s.bytesOnDisk(), fs::file_size(file(0)));
}

TEST_F(HDF5SaverTest, AFileAboveTheSizeLimitIsContinuedInTheNextFile) {
  const CoreNodeTree tree{{"/a", nodeOf<CoreDouble>({{{1, 1}}})}};
  auto first = saver();
  first.save(tree);
  fs::resize_file(file(0), HDF5Saver::kSizeLimit);  // exactly the limit: continued
  first.save(tree);
  EXPECT_EQ(Hdf5Contents(file(0)).numbers("/000/a/value"), (std::vector<double>{1, 1}));
  EXPECT_FALSE(fs::exists(file(1)));

  fs::resize_file(file(0), HDF5Saver::kSizeLimit + 1);
  auto next = saver();
  EXPECT_EQ(next.save(tree), 1u);
  EXPECT_EQ(next.fileCounter(), 1u);
  EXPECT_EQ(Hdf5Contents(file(1)).numbers("/000/a/value"), std::vector<double>{1});
  EXPECT_EQ(fs::file_size(file(0)), HDF5Saver::kSizeLimit + 1);
}

TEST_F(HDF5SaverTest, FilePerChunkModeWritesAFileForEveryPass) {
  const CoreNodeTree tree{{"/a", resultNode<CoreDouble>({10, 20}, {{{10, 1}}, {{20, 2}}})}};
  auto perPass = saver(3, 5, true, 1);
  EXPECT_EQ(perPass.save(tree), 2u);
  EXPECT_EQ(testing::entriesOf(dir() + "/daq_003"), (std::vector<std::string>{"daq_00005.h5", "daq_00006.h5"}));
  EXPECT_EQ(Hdf5Contents(file(5, 3)).children("/"), std::vector<std::string>{"000"});
  EXPECT_EQ(Hdf5Contents(file(6, 3)).numbers("/000/a/value"), std::vector<double>{2});

  // Not an autosave: a pass advances only past a file that exists.
  auto again = saver(3, 5, false, 1);
  EXPECT_EQ(again.save(tree), 2u);
  EXPECT_EQ(testing::entriesOf(dir() + "/daq_003"),
            (std::vector<std::string>{"daq_00005.h5", "daq_00006.h5", "daq_00007.h5"}));

  // Any other mode: group 000, counter from the first chunk number, one file.
  auto other = saver(4, 5, true, 2);
  EXPECT_EQ(other.save(CoreNodeTree{{"/a", resultNode<CoreDouble>({10, 20}, {{{10, 1}}, {{20, 2}}})}}), 2u);
  EXPECT_EQ(testing::entriesOf(dir() + "/daq_004"), std::vector<std::string>{"daq_00005.h5"});
  EXPECT_EQ(Hdf5Contents(file(5, 4)).numbers("/000/a/value"), std::vector<double>{2});  // overwritten
}

// Saves of many passes one after the other into one file, and a save that
// writes a file for every pass: every entry lies in the file it belongs to, and
// nothing of any file (its descriptor, its mapping, its lock) is held once a
// save returned.
TEST_F(HDF5SaverTest, SavesOfManyPassesHoldEveryEntryAndGiveEverythingBack) {
  constexpr uint64_t kEntries = 40;
  const CoreNodeTree tree = testing::daqTree(kEntries, 64);
  const auto releasedAll = [&](const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      if (holdsOn(path) != 0 || !testing::lockable(path)) return ::testing::AssertionFailure() << path << " held";
    }
    return ::testing::AssertionSuccess();
  };

  EXPECT_EQ(saver(0, 0, true, 0).save(tree), kEntries);
  EXPECT_TRUE(releasedAll({file(0)}));
  EXPECT_EQ(saver(0, kEntries, true, 0).save(tree), kEntries);
  EXPECT_TRUE(releasedAll({file(0)}));
  {
    const testing::Hdf5LibraryReader reader(file(0));
    for (uint64_t group = 0; group < 2 * kEntries; ++group) {
      ASSERT_TRUE(reader.holdsEntry(tree, group % kEntries, group)) << group;
    }
  }

  EXPECT_EQ(saver(1, 0, true, 1).save(tree), kEntries);
  std::vector<std::string> perPass;
  for (uint64_t entry = 0; entry < kEntries; ++entry) perPass.push_back(file(entry, 1));
  EXPECT_TRUE(releasedAll(perPass));
  for (uint64_t entry = 0; entry < kEntries; ++entry) {
    const testing::Hdf5LibraryReader reader(perPass[entry]);
    ASSERT_TRUE(reader.holdsEntry(tree, entry, 0)) << perPass[entry];
  }
}

TEST_F(HDF5SaverTest, GroupNumbersStartAtTheFirstChunkNumber) {
  auto s = saver(1234, 998);
  EXPECT_EQ(s.save(CoreNodeTree{{"/a", nodeOf<CoreDouble>({{{1, 1}}, {{2, 2}}, {{3, 3}}})}}), 3u);
  EXPECT_EQ(Hdf5Contents(file(0, 1234)).children("/"), (std::vector<std::string>{"1000", "998", "999"}));
}

TEST_F(HDF5SaverTest, BytesOnDiskCountEveryFileBelowTheFolder) {
  auto s = saver(2);
  EXPECT_THROW(s.bytesOnDisk(), fs::filesystem_error);
  s.save(CoreNodeTree{{"/a", nodeOf<CoreDouble>({{{1, 1}}})}});
  fs::create_directories(dir() + "/daq_002/sub");
  std::ofstream(dir() + "/daq_002/sub/extra") << "12345";
  EXPECT_EQ(s.bytesOnDisk(), fs::file_size(file(0, 2)) + 5);
  s.setFileIndex(9);
  s.save(CoreNodeTree{{"/a", nodeOf<CoreDouble>({{{1, 1}}})}});
  EXPECT_TRUE(fs::exists(file(0, 9)));
}

// An autosave series into one file: a first save of 200 data acquisition
// entries, then a second of 4000 into the same file, whose process is killed
// in the middle of a pass. The first save reads back whole, so does every pass
// closed before the kill, and of the pass cut short nothing is there.
TEST_F(HDF5SaverTest, AProcessKilledDuringASaveKeepsTheEarlierSaveAndThePassesClosedBeforeTheKill) {
  constexpr uint64_t kFirst = 200;
  constexpr uint64_t kSecond = 4000;
  constexpr uint64_t kKilledPass = 1500;
  const CoreNodeTree first = testing::daqTree(kFirst, 64, 1, 2);
  CoreNodeTree second = testing::daqTree(kSecond, 64, 1, 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HDF5Saver(dir(), "daq", 0, "DAQ", DeviceType(), 0, true, 0).save(first);
    auto& killing = std::prev(second.end())->second;
    killing = std::make_shared<KillingNode>(dynamic_cast<const qzData<CoreDouble>&>(*killing), kKilledPass);
    HDF5Saver(dir(), "daq", 0, "DAQ", DeviceType(), kFirst, true, 0).save(second);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  const testing::Hdf5LibraryReader reader(file(0));
  std::vector<std::string> groups;
  for (uint64_t group = 0; group < kFirst + kKilledPass; ++group) groups.push_back(chunkGroupPath(group, "").substr(1));
  std::sort(groups.begin(), groups.end());
  ASSERT_EQ(reader.rootMembers(), groups);
  for (uint64_t entry = 0; entry < kFirst; ++entry) ASSERT_TRUE(reader.holdsEntry(first, entry, entry)) << entry;
  for (uint64_t entry = 0; entry < kKilledPass; ++entry) {
    ASSERT_TRUE(reader.holdsEntry(second, entry, kFirst + entry)) << entry;
  }
}

const std::string kDemodNode = "/dev1/demods/0/sample";
const std::vector<std::string> kDemodColumns = {"auxin0",    "auxin1",  "dio", "frequency", "phase",
                                                "timestamp", "trigger", "x",   "y"};

CoreNodeTree demodTree(uint64_t first, size_t n) {
  return CoreNodeTree{{kDemodNode, nodeOf<CoreDemodSample>({demodSamples(first, n)})}};
}

// A save that fails (here by a file-size limit, as on a full disk) leaves no
// descriptor open on its file, nor a mapping of it: a file it made is gone, and
// a file it appended to is unlocked (h5py opens it from another process).
TEST_F(HDF5SaverTest, AFailedSaveLeavesNoDescriptorOpenAndItsFileUnlocked) {
  {
    auto made = saver(1);
    testing::ScopedFileSizeLimit limit(64 * 1024);
    EXPECT_THROW(made.save(demodTree(0, 200000)), QZException);
  }
  EXPECT_EQ(holdsOn(file(0, 1)), 0u);
  EXPECT_FALSE(fs::exists(dir() + "/daq_001"));

  auto appending = saver();
  EXPECT_EQ(appending.save(demodTree(0, 9)), 1u);
  {
    testing::ScopedFileSizeLimit limit(fs::file_size(file(0)) + 64 * 1024);
    EXPECT_THROW(appending.save(demodTree(9, 200000)), QZException);
  }
  EXPECT_EQ(holdsOn(file(0)), 0u);
  const Hdf5Contents contents(file(0));
  EXPECT_EQ(contents.children("/000" + kDemodNode), kDemodColumns);
}

// An append that fails leaves every column of the node at the length the save
// before left, so later appends line up.
TEST_F(HDF5SaverTest, AFailedAppendLeavesTheColumnsOfANodeAtOneLength) {
  const std::string group = "/000" + kDemodNode;
  auto appending = saver();
  EXPECT_EQ(appending.save(demodTree(0, 9)), 1u);
  {
    testing::ScopedFileSizeLimit limit(fs::file_size(file(0)) + 64 * 1024);
    EXPECT_THROW(appending.save(demodTree(9, 200000)), QZException);
  }
  {
    // Read in this process: the library would show a file it still held open
    // as it holds it.
    const testing::Hdf5LibraryReader reader(file(0));
    for (const std::string& column : kDemodColumns) {
      EXPECT_EQ(reader.length(group + "/" + column), 9u) << column;
    }
  }
  EXPECT_EQ(appending.save(demodTree(9, 3)), 1u);
  const Hdf5Contents contents(file(0));
  for (const std::string& column : kDemodColumns) {
    EXPECT_EQ(contents.shape(group + "/" + column), std::vector<int64_t>{12}) << column;
  }
  EXPECT_EQ(contents.numbers(group + "/x"), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// The clean-up of a failed save removes the folder only when the save made it:
// a file of the user at the folder's path, or a folder that was there, stays.
TEST_F(HDF5SaverTest, AFailedSaveRemovesOnlyWhatItMade) {
  const struct {
    const char* what;
    void (*before)(const std::string& folder);
    bool kept;
  } cases[] = {
      {"a file of the user", [](const std::string& folder) { std::ofstream(folder) << "mine"; }, true},
      {"a folder that was there", [](const std::string& folder) { fs::create_directory(folder); }, true},
      {"nothing", [](const std::string&) {}, false},
  };
  // The second node's group is a dataset of the first.
  const CoreNodeTree failing{{"/a", nodeOf<CoreDouble>({{{1, 1}}})}, {"/a/value", nodeOf<CoreDouble>({{{1, 1}}})}};
  fs::create_directories(dir());
  uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir() + "/daq_00" + std::to_string(index);
    c.before(folder);
    auto s = saver(index++);
    EXPECT_THROW(s.save(failing), QZException);
    EXPECT_EQ(fs::exists(folder), c.kept);
    EXPECT_FALSE(fs::exists(folder + "/daq_00000.h5"));
  }
  EXPECT_EQ(testing::readFile(dir() + "/daq_000"), "mine");
}

// The folders a failed save made go when it leaves them empty, the parents
// create_directories made too; folders that were there, or that hold something
// else, stay.
TEST_F(HDF5SaverTest, AFailedSaveRemovesTheFoldersItMadeWhenTheyAreEmpty) {
  const struct {
    const char* what;
    const char* existing;  // made before the save, below the test's root
    const char* gone;      // the outermost folder that must be gone afterwards
    const char* kept;      // the innermost folder that must still be there
  } cases[] = {
      {"every folder made", nullptr, "/a", nullptr},
      {"parents there", "/a/b", "/a/b/daq_000", "/a/b"},
      {"one parent there", "/a", "/a/b", "/a"},
  };
  const CoreNodeTree failing{{"/a", nodeOf<CoreDouble>({{{1, 1}}})}, {"/a/value", nodeOf<CoreDouble>({{{1, 1}}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = folder_.root() + "/nested";
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.existing != nullptr) fs::create_directories(root + c.existing);
    HDF5Saver s(root + "/a/b", "daq", 0, "DAQ", DeviceType(), 0, false, 0);
    EXPECT_THROW(s.save(failing), QZException);
    EXPECT_FALSE(fs::exists(root + c.gone));
    if (c.kept != nullptr) {
      EXPECT_TRUE(fs::is_directory(root + c.kept));
    }
    EXPECT_TRUE(fs::is_directory(root));
  }
  // A folder that something else was put into stays, with it.
  const std::string root = folder_.root() + "/filled";
  struct FillingNode : qzData<CoreDouble> {
    explicit FillingNode(std::string at) : qzData<CoreDouble>(*nodeOf<CoreDouble>({{{1, 1}}})), at_(std::move(at)) {}
    void accept(CoreNodeVisitor& visitor) const override {
      std::ofstream(at_) << "mine";
      qzData<CoreDouble>::accept(visitor);
    }
    std::string at_;
  };
  CoreNodeTree withNote = failing;
  withNote["/0"] = std::make_shared<FillingNode>(root + "/a/note.txt");
  HDF5Saver s(root + "/a/b", "daq", 0, "DAQ", DeviceType(), 0, false, 0);
  EXPECT_THROW(s.save(withNote), QZException);
  EXPECT_FALSE(fs::exists(root + "/a/b"));
  EXPECT_EQ(testing::readFile(root + "/a/note.txt"), "mine");
}

// A save into a new file that fails after some passes (here on a file-size
// limit, as on a full disk) keeps the passes it closed, as a process killed at
// that moment does: the file and its folder stay.
TEST_F(HDF5SaverTest, AFailedSaveIntoANewFileKeepsThePassesItClosed) {
  const CoreNodeTree tree = testing::daqTree(3000, 64);
  {
    auto s = saver(1);
    testing::ScopedFileSizeLimit limit(1000 * 1000);
    EXPECT_THROW(s.save(tree), QZException);
  }
  ASSERT_TRUE(fs::exists(file(0, 1)));
  EXPECT_EQ(holdsOn(file(0, 1)), 0u);
  const testing::Hdf5LibraryReader reader(file(0, 1));
  const auto groups = reader.rootMembers();
  ASSERT_TRUE(groups.has_value());
  ASSERT_GT(groups->size(), 0u);
  EXPECT_LT(groups->size(), 3000u);
  for (uint64_t entry = 0; entry < groups->size(); ++entry) {
    ASSERT_TRUE(reader.holdsEntry(tree, entry, entry)) << entry << " of " << groups->size();
  }
}

// Two saves of one file at the same time, from two threads of one process and
// from two processes (modules whose saves share a folder and name): each holds
// everything it reported written, or failed saying the file is open in another
// save (of its process) or program, and neither removed anything of the
// other's.
TEST_F(HDF5SaverTest, TwoSavesOfOneFileAtOnceLoseNothingTheyReport) {
  constexpr uint64_t kEntries = 300;
  const CoreNodeTree first = testing::daqTree(kEntries, 16);
  CoreNodeTree second;
  for (const auto& [path, node] : testing::daqTree(kEntries, 16)) second["/dev9" + path.substr(5)] = node;
  const std::string kSave = "it is open in another save (" + std::string(std::strerror(EWOULDBLOCK)) + ")";
  const std::string kProgram = "it is open in another program (" + std::string(std::strerror(EWOULDBLOCK)) + ")";
  // The outcome of one save: empty when it succeeded, else its error's text.
  const auto saveInto = [&](uint64_t index, const CoreNodeTree& tree) -> std::string {
    try {
      saver(index).save(tree);
      return {};
    } catch (const QZException& error) {
      return error.what();
    }
  };
  const auto check = [&](uint64_t index, const CoreNodeTree& tree, const std::string& outcome,
                         const std::string& busy) {
    if (!outcome.empty()) {
      EXPECT_EQ(outcome, "Could not write file '" + file(0, index) + "': " + busy + ".");
      return false;
    }
    const testing::Hdf5LibraryReader reader(file(0, index));
    for (uint64_t entry = 0; entry < kEntries; ++entry) {
      EXPECT_TRUE(reader.holdsEntry(tree, entry, entry)) << "entry " << entry;
    }
    return true;
  };
  uint64_t succeeded = 0;
  for (uint64_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const uint64_t threads = 2 * round;
    std::string outcomes[2];
    std::latch start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      outcomes[1] = saveInto(threads, second);
    });
    start.arrive_and_wait();
    outcomes[0] = saveInto(threads, first);
    other.join();
    succeeded += check(threads, first, outcomes[0], kSave) + check(threads, second, outcomes[1], kSave);

    const uint64_t processes = threads + 1;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      const std::string outcome = saveInto(processes, second);
      ::_exit(outcome.empty()                                                         ? 0
              : outcome == "Could not write file '" + file(0, processes) + "': " + kProgram + "." ? 1
                                                                                                 : 2);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    outcomes[0] = saveInto(processes, first);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
    succeeded += check(processes, first, outcomes[0], kProgram) +
                 (WEXITSTATUS(status) == 0 ? check(processes, second, {}, kProgram) : 0);
  }
  EXPECT_GT(succeeded, 0u);
}

// A save into a file another program holds open to read (the HDF5 library's
// readers lock the files they open) fails saying so, and succeeds once that
// program let go.
TEST_F(HDF5SaverTest, ASaveIntoAFileAnotherProgramReadsFailsSayingSo) {
  ASSERT_EQ(saver().save(demodTree(0, 9)), 1u);
  int opened[2];
  int done[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const testing::Hdf5LibraryReader reader(file(0));
    char byte = reader.opened() ? 1 : 0;
    if (::write(opened[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(opened[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  try {
    saver().save(demodTree(9, 3));
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(std::string(error.what()), "Could not write file '" + file(0) + "': it is open in another program (" +
                                             std::strerror(EWOULDBLOCK) + ").");
  }
  ASSERT_EQ(::write(done[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (const int end : {opened[0], opened[1], done[0], done[1]}) ::close(end);
  EXPECT_EQ(saver().save(demodTree(9, 3)), 1u);
  EXPECT_EQ(Hdf5Contents(file(0)).numbers("/000" + kDemodNode + "/x"),
            (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Another program that cuts, removes or replaces the file during a save (here
// a node of the tree does, in the save's third pass) ends nothing but the
// save: it fails saying what happened, nothing of the file stays open or
// locked, and a file put in its place is left alone.
TEST_F(HDF5SaverTest, AFileCutRemovedOrReplacedDuringASaveFailsItClearly) {
  const std::string kCut = "the file was cut by another program during the save";
  const std::string kGone = "the file was removed or replaced by another program during the save";
  const struct {
    const char* what;
    void (*act)(const std::string& path);
    const std::string& text;
  } cases[] = {
      {"cut to half", [](const std::string& path) { ::truncate(path.c_str(), fs::file_size(path) / 2); }, kCut},
      {"cut to nothing", [](const std::string& path) { ::truncate(path.c_str(), 0); }, kCut},
      {"removed", [](const std::string& path) { fs::remove(path); }, kGone},
      {"replaced",
       [](const std::string& path) {
         std::ofstream(path + ".new") << "another";
         fs::rename(path + ".new", path);
       },
       kGone},
  };
  struct ActingNode : qzData<CoreDouble> {
    ActingNode(const qzData<CoreDouble>& node, std::function<void()> act) : qzData<CoreDouble>(node), act_(act) {}
    void accept(CoreNodeVisitor& visitor) const override {
      // The collecting visit, then the writing passes.
      if (visits_++ == 3) act_();
      qzData<CoreDouble>::accept(visitor);
    }
    std::function<void()> act_;
    mutable int visits_ = 0;
  };
  uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file(0, index);
    CoreNodeTree tree = testing::daqTree(20, 64);
    auto& acting = tree.begin()->second;
    acting = std::make_shared<ActingNode>(dynamic_cast<const qzData<CoreDouble>&>(*acting), [&] { c.act(path); });
    try {
      saver(index++).save(tree);
      ADD_FAILURE() << "no exception";
    } catch (const QZException& error) {
      EXPECT_EQ(std::string(error.what()), "Could not write file '" + path + "': " + c.text + ".");
    }
    EXPECT_EQ(holdsOn(path), 0u);
    EXPECT_TRUE(!fs::exists(path) || testing::lockable(path));
    if (std::string(c.what) == "replaced") {
      EXPECT_EQ(testing::readFile(path), "another");
    }
  }
}

// The signals the calling thread blocks.
std::vector<int> blockedSignals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::vector<int> blocked;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
  }
  return blocked;
}

// The process's disposition of bus errors: its handler and flags (but the
// flag of the return path the C library gives every handler it sets).
std::pair<void*, int> busDisposition() {
  constexpr int kRestorer = 0x04000000;
  struct sigaction current {};
  ::sigaction(SIGBUS, nullptr, &current);
  return {reinterpret_cast<void*>(current.sa_sigaction), current.sa_flags & ~kRestorer};
}

// Another program cuts the file just as a commit writes the bytes that change
// where the file was written before, after every check: the save fails saying
// so, and the process goes on (the bytes go into a mapping of the file, where
// a cut file would otherwise end it with a bus error), whatever the saving
// thread's mask or stack: a thread that blocks bus errors (a program that
// takes its signals with sigwait makes its threads so), one on an alternate
// signal stack. The thread's mask and the process's disposition of bus errors
// are what they were after each save, and the thread's next save succeeds.
TEST_F(HDF5SaverTest, AFileCutAsACommitWritesItsInPlaceBytesFailsTheSaveAndNotTheProcess) {
  const struct {
    const char* what;
    void (*prepare)(std::vector<char>& stack);
  } threads[] = {
      {"a plain thread", [](std::vector<char>&) {}},
      {"a thread that blocks bus errors",
       [](std::vector<char>&) {
         sigset_t blocked;
         sigemptyset(&blocked);
         sigaddset(&blocked, SIGBUS);
         sigaddset(&blocked, SIGUSR1);
         ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
       }},
      {"a thread on an alternate signal stack",
       [](std::vector<char>& stack) {
         stack.resize(SIGSTKSZ * 4);
         stack_t alternate{};
         alternate.ss_sp = stack.data();
         alternate.ss_size = stack.size();
         ::sigaltstack(&alternate, nullptr);
       }},
  };
  uint64_t index = 0;
  for (const auto& thread : threads) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(thread.what) + (append ? ", into a file holding a save" : ", into a new file"));
      const uint64_t cutIndex = index++;
      const uint64_t wholeIndex = index++;
      const std::string path = file(0, cutIndex);
      if (append) {
        ASSERT_EQ(saver(cutIndex).save(demodTree(0, 9)), 1u);
      }
      bool cut = false;
      testing::atInPlaceStep([&] {
        if (!std::exchange(cut, true)) ::truncate(path.c_str(), 0);
      });
      std::thread([&] {
        std::vector<char> stack;
        thread.prepare(stack);
        const std::vector<int> mask = blockedSignals();
        const auto disposition = busDisposition();
        try {
          saver(cutIndex).save(testing::daqTree(20, 64));
          ADD_FAILURE() << "no exception";
        } catch (const QZException& error) {
          EXPECT_EQ(std::string(error.what()),
                    "Could not write file '" + path + "': the file was cut by another program during the save.");
        }
        EXPECT_EQ(blockedSignals(), mask);
        EXPECT_EQ(busDisposition(), disposition);
        EXPECT_EQ(saver(wholeIndex).save(testing::daqTree(20, 64)), 20u);
        EXPECT_EQ(blockedSignals(), mask);
        EXPECT_EQ(busDisposition(), disposition);
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (!stack.empty()) ::sigaltstack(&off, nullptr);
      }).join();
      testing::atInPlaceStep({});
      EXPECT_TRUE(cut) << "never cut";
      EXPECT_EQ(holdsOn(path), 0u);
      EXPECT_TRUE(!fs::exists(path) || testing::lockable(path));
      const testing::Hdf5LibraryReader reader(file(0, wholeIndex));
      for (uint64_t entry = 0; entry < 20; ++entry) {
        ASSERT_TRUE(reader.holdsEntry(testing::daqTree(20, 64), entry, entry)) << entry;
      }
    }
  }
}

// A thread that cuts the file again and again, at random moments, while saves
// of many small passes write it: the process goes on, each save either holds
// everything or fails saying why, and nothing of the file stays open.
TEST_F(HDF5SaverTest, SavesOfAFileCutAgainAndAgainFailClearlyAndHoldNothingOpen) {
  constexpr uint64_t kEntries = 3000;
  std::atomic<uint64_t> passes{0};
  struct CountingNode : qzData<CoreDouble> {
    CountingNode(const qzData<CoreDouble>& node, std::atomic<uint64_t>& passes)
        : qzData<CoreDouble>(node), passes_(passes) {}
    void accept(CoreNodeVisitor& visitor) const override {
      passes_.fetch_add(1);
      qzData<CoreDouble>::accept(visitor);
    }
    std::atomic<uint64_t>& passes_;
  };
  CoreNodeTree tree = testing::daqTree(kEntries, 4);
  auto& counted = tree.begin()->second;
  counted = std::make_shared<CountingNode>(dynamic_cast<const qzData<CoreDouble>&>(*counted), passes);
  std::mt19937_64 random(123);
  uint64_t failed = 0;
  for (uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = file(0, round);
    passes = 0;
    std::atomic<bool> saving{true};
    std::thread cutter([&, seed = random()] {
      std::mt19937_64 draw(seed);
      uint64_t next = 1 + draw() % 200;
      while (saving) {
        if (passes < next) {
          std::this_thread::yield();
          continue;
        }
        // A random moment within the pass.
        for (uint64_t spin = draw() % 200000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        std::error_code error;
        const uint64_t size = fs::file_size(path, error);
        if (!error && size > 0) ::truncate(path.c_str(), static_cast<off_t>(draw() % size));
        next = passes + 1 + draw() % 200;
      }
    });
    std::string outcome;
    try {
      saver(round).save(tree);
    } catch (const QZException& error) {
      outcome = error.what();
    }
    saving = false;
    cutter.join();
    if (!outcome.empty()) {
      ++failed;
      EXPECT_EQ(outcome.rfind("Could not write file '" + path + "': ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find("the file was cut by another program during the save"), std::string::npos) << outcome;
    }
    EXPECT_EQ(holdsOn(path), 0u);
    EXPECT_TRUE(!fs::exists(path) || testing::lockable(path));
  }
  EXPECT_GT(failed, 0u);
}

// Runs `save` in a child over a copy of the file `kept` at `path`, stopped
// (SIGKILL) before write step `at` of it (0: none), with the in-place writes
// of its commits one by one when `oneByOne`; the child's status. `stop` is
// made afresh.
int saveStopped(testing::WriteStepStop* stop, uint64_t at, bool oneByOne, const std::string& kept,
                const std::string& path, const std::function<void()>& save) {
  fs::copy_file(kept, path, fs::copy_options::overwrite_existing);
  stop->~WriteStepStop();
  new (stop) testing::WriteStepStop();
  stop->stopAt = at;
  const pid_t child = ::fork();
  if (child == 0) {
    if (oneByOne) testing::refuseMadvise();
    testing::armWriteStepStop(stop);
    save();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// A kill (SIGKILL) before each write step the file driver makes during a save
// into a file holding an earlier save, one kill point after the other: the
// library's own writes and every step of each commit. The in-place writes of
// a commit go as one step (copies into a mapping of the file), so every kill
// point keeps the earlier save and every committed pass. Where the mapping
// cannot be made ready they go one by one, and a kill between two of them may
// break the file (how often: the killed-saves benchmark): those kill points
// are counted, and not judged; every other one keeps everything.
TEST_F(HDF5SaverTest, AKillBeforeAnyWriteOfASaveKeepsTheEarlierSaveAndEveryCommittedPass) {
  constexpr uint64_t kFirst = 30;
  constexpr uint64_t kSecond = 4;
  const CoreNodeTree first = testing::daqTree(kFirst, 8);
  const CoreNodeTree second = testing::daqTree(kSecond, 8);
  HDF5Saver(dir(), "daq", 0, "DAQ", DeviceType(), 0, true, 0).save(first);
  const std::string kept = folder_.root() + "/first.h5";
  fs::copy_file(file(0), kept);
  testing::WriteStepStop* stop = testing::sharedWriteStepStop();
  for (const bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne ? "in-place writes one by one" : "in-place writes as one step");
    // Runs the second save in a child stopped before step `at` (0: none).
    const auto runSecond = [&](uint64_t at) {
      return saveStopped(stop, at, oneByOne, kept, file(0),
                         [&] { HDF5Saver(dir(), "daq", 0, "DAQ", DeviceType(), kFirst, true, 0).save(second); });
    };
    ASSERT_EQ(runSecond(0), 0);
    const uint64_t steps = stop->steps;
    // A commit per pass, and the close's.
    ASSERT_EQ(stop->commits, kSecond + 1);
    {
      const testing::Hdf5LibraryReader whole(file(0));
      for (uint64_t entry = 0; entry < kSecond; ++entry) ASSERT_TRUE(whole.holdsEntry(second, entry, kFirst + entry));
    }
    uint64_t window = 0;
    for (uint64_t at = 1; at <= steps; ++at) {
      SCOPED_TRACE("killed before step " + std::to_string(at) + " of " + std::to_string(steps));
      const int status = runSecond(at);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      if (stop->stoppedAt == static_cast<int>(h5::WriteStep::kInPlace) && stop->stoppedInPlace > 0) {
        ++window;
        continue;
      }
      const testing::Hdf5LibraryReader reader(file(0));
      ASSERT_TRUE(reader.rootMembers().has_value());
      for (uint64_t entry = 0; entry < kFirst; ++entry) ASSERT_TRUE(reader.holdsEntry(first, entry, entry)) << entry;
      for (uint64_t entry = 0; entry < std::min(stop->commits.load(), kSecond); ++entry) {
        ASSERT_TRUE(reader.holdsEntry(second, entry, kFirst + entry)) << entry;
      }
    }
    RecordProperty(oneByOne ? "kill_points_one_by_one" : "kill_points", std::to_string(steps));
    RecordProperty(oneByOne ? "kill_points_in_the_window_one_by_one" : "kill_points_in_the_window",
                   std::to_string(window));
    if (oneByOne) {
      EXPECT_GT(window, 0u);
      EXPECT_LT(window, steps / 2);
    } else {
      EXPECT_EQ(window, 0u);
    }
  }
}

// Saves that overwrite datasets in place: two flagged nodes whose chunk of
// pass k is created at 1000 + k (so it goes into chunk group k, or 000 in
// file-per-chunk mode 2, overwriting what a save before wrote there) and a
// polled node whose chunks are appended, `values` values per chunk. Value i
// of the chunk of pass k of node j in save s is s * 1e9 + j * 1e8 + k * 1e6 + i
// (its timestamp the whole part): two saves, two passes or two nodes differ in
// every element. The polled node's chunks stand after the flagged ones, so a
// save makes one pass more, which writes nothing.
struct OverwritingSaves {
  static constexpr uint64_t kPasses = 3;
  static constexpr uint64_t kSavePasses = kPasses + 1;
  static constexpr const char* kNodes[] = {"/a", "/b", "/polled"};
  // Values of a chunk: 16 overwrite 512 bytes a pass, which the commit copies
  // into the file's mapping; 8192 overwrite 256 KiB, which a child of the
  // saving process writes.
  static constexpr size_t kFew = 16;
  static constexpr size_t kMany = 8192;
  size_t values = kFew;

  static uint64_t tick(uint64_t save, uint64_t node, uint64_t pass, size_t i) {
    return save * 1000000000 + node * 100000000 + pass * 1000000 + i;
  }
  CoreNodeTree tree(uint64_t save) const {
    CoreNodeTree tree;
    for (uint64_t node = 0; node < std::size(kNodes); ++node) {
      std::vector<uint64_t> created;
      std::vector<std::vector<CoreDouble>> chunks;
      for (uint64_t pass = 0; pass < kPasses; ++pass) {
        created.push_back(1000 + pass);
        chunks.emplace_back();
        for (size_t i = 0; i < values; ++i) {
          const uint64_t at = tick(save, node, pass, i);
          chunks.back().push_back({at, static_cast<double>(at) + 0.5});
        }
      }
      tree[kNodes[node]] = node + 1 < std::size(kNodes) ? resultNode<CoreDouble>(created, chunks)
                                                        : nodeOf<CoreDouble>(chunks);
    }
    return tree;
  }
  // The timestamps chunk group `group` holds for node `node` once the passes
  // of save 1 before `committed` (commits completed; a save's last commit is
  // its close's) are on disk above a whole save 0.
  std::vector<uint64_t> expected(int32_t mode, uint64_t node, uint64_t group, uint64_t committed) const {
    const uint64_t passes = std::min(committed, kPasses);
    const bool polled = node + 1 == std::size(kNodes);
    std::vector<uint64_t> ticks;
    const auto add = [&](uint64_t save, uint64_t pass) {
      for (size_t i = 0; i < values; ++i) ticks.push_back(tick(save, node, pass, i));
    };
    if (mode == 0) {
      // Pass k writes group k: overwritten, or appended to.
      if (polled || group >= passes) add(0, group);
      if (group < passes) add(1, group);
    } else if (polled) {
      // Every pass appends to group 000.
      for (uint64_t pass = 0; pass < kPasses; ++pass) add(0, pass);
      for (uint64_t pass = 0; pass < passes; ++pass) add(1, pass);
    } else {
      // Every pass overwrites group 000.
      add(passes > 0 ? 1 : 0, passes > 0 ? passes - 1 : kPasses - 1);
    }
    return ticks;
  }
  // The first dataset of the file at `path` that holds anything but what the
  // passes committed leave there (a dataset that mixes two passes, or one
  // torn inside a write), or empty.
  std::string firstMismatch(const std::string& path, int32_t mode, uint64_t committed) const {
    const testing::Hdf5LibraryReader reader(path);
    if (!reader.rootMembers()) return "the root does not list";
    for (uint64_t group = 0; group < (mode == 0 ? kPasses : 1); ++group) {
      for (uint64_t node = 0; node < std::size(kNodes); ++node) {
        const std::string at = chunkGroupPath(group, kNodes[node]);
        const std::vector<uint64_t> ticks = expected(mode, node, group, committed);
        std::vector<double> values;
        for (const uint64_t tick : ticks) values.push_back(static_cast<double>(tick) + 0.5);
        if (reader.unsignedValues(at + "/timestamp") != ticks) return at + "/timestamp";
        if (reader.doubles(at + "/value") != values) return at + "/value";
      }
    }
    return {};
  }
};

// The first dataset of the file at `path` that holds anything but what
// `committed` commits of save 1 of `saves` leave there (firstMismatch), or
// empty: found by a child process, so that a file broken anyhow cannot take
// the test down.
std::string mismatchInChild(const OverwritingSaves& saves, const std::string& path, int32_t mode,
                            uint64_t committed) {
  auto* text = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (text == MAP_FAILED) return "mmap failed";
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string found = saves.firstMismatch(path, mode, committed);
    std::snprintf(text, 4096, "%s", found.c_str());
    ::_exit(found.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string found;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    found = text[0] != '\0' ? std::string(text) : "the reader died, status " + std::to_string(status);
  }
  ::munmap(text, 4096);
  return found;
}

// The savers that overwrite the datasets a save before wrote: file-per-chunk
// mode 2 (every pass writes chunk group 000 again) and the save engine's saver
// (each save starts at group 000 of its file).
struct Overwriter {
  const char* what;
  int32_t mode;
  bool autosave;
};
constexpr Overwriter kOverwriters[] = {{"file-per-chunk mode 2", 2, true}, {"the save engine's saver", 0, false}};

// Where the in-place bytes of the commits of an overwriting save go.
struct InPlaceRoute {
  const char* what;
  size_t values;  // of a chunk (OverwritingSaves)
  bool oneByOne;  // madvise refused
};
constexpr InPlaceRoute kInPlaceRoutes[] = {
    {"a few overwritten bytes, copied into the mapping", OverwritingSaves::kFew, false},
    {"a few overwritten bytes, written one by one", OverwritingSaves::kFew, true},
    {"many overwritten bytes, written by a child", OverwritingSaves::kMany, false},
};

// A kill (SIGKILL) before each write step of a save that overwrites the
// datasets a save before wrote, by each saver that does and wherever the
// commits' in-place bytes go. Read back by a process that never had the file
// open, every dataset holds what one committed pass left there, whole: the
// overwritten bytes go with the commit. Where the in-place writes of a commit
// go one by one, a kill between two of them is not judged (see above).
TEST_F(HDF5SaverTest, AKillBeforeAnyWriteOfAnOverwritingSaveLeavesEveryDatasetFromOneCommittedPass) {
  testing::WriteStepStop* stop = testing::sharedWriteStepStop();
  uint64_t index = 0;
  for (const Overwriter& c : kOverwriters) {
    for (const InPlaceRoute& route : kInPlaceRoutes) {
      SCOPED_TRACE(std::string(c.what) + ", " + route.what);
      const OverwritingSaves saves{route.values};
      const CoreNodeTree earlier = saves.tree(0);
      const CoreNodeTree killed = saves.tree(1);
      const std::string path = file(0, index);
      const std::string kept = folder_.root() + "/earlier_" + std::to_string(index);
      const auto saverOf = [&] { return HDF5Saver(dir(), "daq", index, "", DeviceType(), 0, c.autosave, c.mode); };
      ASSERT_EQ(saverOf().save(earlier), OverwritingSaves::kSavePasses);
      fs::copy_file(path, kept);
      const auto runKilled = [&](uint64_t at) {
        return saveStopped(stop, at, route.oneByOne, kept, path, [&] { saverOf().save(killed); });
      };
      ASSERT_EQ(runKilled(0), 0);
      const uint64_t steps = stop->steps;
      // A commit per pass, and the close's.
      ASSERT_EQ(stop->commits, OverwritingSaves::kSavePasses + 1);
      ASSERT_EQ(mismatchInChild(saves, path, c.mode, stop->commits), "");
      uint64_t judged = 0;
      for (uint64_t at = 1; at <= steps; ++at) {
        SCOPED_TRACE("killed before step " + std::to_string(at) + " of " + std::to_string(steps));
        const int status = runKilled(at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        if (route.oneByOne && stop->stoppedAt == static_cast<int>(h5::WriteStep::kInPlace) &&
            stop->stoppedInPlace > 0) {
          continue;
        }
        ++judged;
        // Before the cut that ends a commit, every byte of it is written.
        const uint64_t committed = stop->commits + (stop->stoppedAt == static_cast<int>(h5::WriteStep::kCut));
        EXPECT_EQ(mismatchInChild(saves, path, c.mode, committed), "") << "after " << committed << " commits";
      }
      EXPECT_GT(judged, steps / 2);
      ++index;
    }
  }
}

// What saveKilledAtItsFirstInPlaceWrite saw.
struct TracedSave {
  std::string failure;     // what went wrong with the tracing, if anything
  bool killed = false;     // the saving process was killed after an in-place write
  bool byChild = false;    // a child of the saving process made that write
  int writerStatus = 0;    // that child's wait status once it ended
  size_t writerDescriptors = 0;  // the descriptors the writer held then
};

// Runs `save` in a child process traced by this one (ptrace), after `prepare`,
// and kills that process (SIGKILL) right after the first positioned write
// below `inPlaceEnd` (into bytes a save before wrote: the first in-place write
// of a commit) has gone, whether the saving process made it or a child of it
// did. Such a child then runs on, no longer stopped at its system calls, to
// its end.
TracedSave saveKilledAtItsFirstInPlaceWrite(uint64_t inPlaceEnd, const std::function<void()>& prepare,
                                            const std::function<void()>& save) {
  TracedSave traced;
  const pid_t saving = ::fork();
  if (saving == 0) {
    prepare();
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    save();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(saving, &status, 0) != saving || !WIFSTOPPED(status)) {
    traced.failure = "the saving process did not stop to be traced";
    return traced;
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
  ::ptrace(PTRACE_SETOPTIONS, saving, nullptr, reinterpret_cast<void*>(options));
  ::ptrace(PTRACE_SYSCALL, saving, nullptr, nullptr);
  std::set<pid_t> live{saving};
  std::set<pid_t> inPlaceWrite;  // tracees within a write below inPlaceEnd
  pid_t writer = -1;
  while (!live.empty()) {
    const pid_t tracee = ::waitpid(-1, &status, __WALL);
    if (tracee < 0) {
      if (errno == EINTR) continue;
      traced.failure = std::string("wait failed: ") + std::strerror(errno);
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(tracee);
      if (tracee == writer && tracee != saving) traced.writerStatus = status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    // A new tracee may report its first stop before its parent reports it.
    live.insert(tracee);
    const auto resume = traced.killed ? PTRACE_CONT : PTRACE_SYSCALL;
    int signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, tracee, reinterpret_cast<void*>(sizeof info), &info);
      if (got > 0 && !traced.killed) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_pwrite64 && info.entry.args[3] < inPlaceEnd) {
          inPlaceWrite.insert(tracee);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inPlaceWrite.count(tracee) > 0) {
          for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(tracee) + "/fd")) {
            static_cast<void>(entry);
            ++traced.writerDescriptors;
          }
          ::kill(saving, SIGKILL);
          traced.killed = true;
          traced.byChild = tracee != saving;
          writer = tracee;
        }
      }
    } else if (WSTOPSIG(status) == SIGTRAP && (status >> 16) != 0) {
      unsigned long started = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, tracee, nullptr, &started) == 0) live.insert(static_cast<pid_t>(started));
    } else if (WSTOPSIG(status) != SIGSTOP) {
      signal = WSTOPSIG(status);
    }
    ::ptrace(resume, tracee, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  return traced;
}

// A save killed (SIGKILL) while the commit of a pass that overwrites datasets
// writes its in-place bytes: the first of them is on disk, the others are not
// yet. They are written by a child of the saving process, which a kill of the
// process does not reach and which holds nothing of it open but the file: it
// writes the others, and the file holds that pass committed, every dataset
// whole. So wherever the bytes would otherwise go (the pages of the file's
// mapping made ready or not).
TEST_F(HDF5SaverTest, AProcessKilledWhileACommitWritesItsOverwrittenBytesLeavesThatCommitWhole) {
  const OverwritingSaves saves{OverwritingSaves::kMany};
  const CoreNodeTree earlier = saves.tree(0);
  const CoreNodeTree killed = saves.tree(1);
  uint64_t index = 0;
  for (const Overwriter& c : kOverwriters) {
    for (const bool oneByOne : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (oneByOne ? ", madvise refused" : ""));
      const std::string path = file(0, index);
      const auto saverOf = [&] { return HDF5Saver(dir(), "daq", index, "", DeviceType(), 0, c.autosave, c.mode); };
      ASSERT_EQ(saverOf().save(earlier), OverwritingSaves::kSavePasses);
      const uint64_t written = fs::file_size(path);
      const TracedSave traced = saveKilledAtItsFirstInPlaceWrite(
          written, [&] { if (oneByOne) testing::refuseMadvise(); }, [&] { saverOf().save(killed); });
      ASSERT_EQ(traced.failure, "");
      ASSERT_TRUE(traced.killed) << "no in-place write seen";
      EXPECT_TRUE(traced.byChild) << "the saving process wrote its in-place bytes itself";
      EXPECT_TRUE(WIFEXITED(traced.writerStatus) && WEXITSTATUS(traced.writerStatus) == 0)
          << "the writing child's status " << traced.writerStatus;
      // The file's descriptor alone: nothing else of the killed process stays open.
      EXPECT_EQ(traced.writerDescriptors, 1u);
      // The first pass's commit, whole.
      EXPECT_EQ(mismatchInChild(saves, path, c.mode, 1), "");
      ++index;
    }
  }
}

// Another program cuts the file just as a commit that overwrites many bytes
// starts the child that writes them: the save fails saying so (the child's
// writes extend the cut file again, which does not hide the cut), and nothing
// of the file stays open.
TEST_F(HDF5SaverTest, AFileCutAsAChildWritesACommitsOverwrittenBytesFailsTheSaveSayingSo) {
  const OverwritingSaves saves{OverwritingSaves::kMany};
  uint64_t index = 0;
  for (const Overwriter& c : kOverwriters) {
    SCOPED_TRACE(c.what);
    const std::string path = file(0, index);
    const auto saverOf = [&] { return HDF5Saver(dir(), "daq", index, "", DeviceType(), 0, c.autosave, c.mode); };
    ASSERT_EQ(saverOf().save(saves.tree(0)), OverwritingSaves::kSavePasses);
    bool cut = false;
    testing::atInPlaceStep([&] {
      if (!std::exchange(cut, true)) ::truncate(path.c_str(), 0);
    });
    try {
      saverOf().save(saves.tree(1));
      ADD_FAILURE() << "no exception";
    } catch (const QZException& error) {
      EXPECT_EQ(std::string(error.what()),
                "Could not write file '" + path + "': the file was cut by another program during the save.");
    }
    testing::atInPlaceStep({});
    EXPECT_TRUE(cut) << "never cut";
    EXPECT_EQ(holdsOn(path), 0u);
    EXPECT_TRUE(testing::lockable(path));
    ++index;
  }
}

// An overwriting save reads back whole wherever its commits' in-place bytes
// go: copied into the file's mapping, one by one, by a child, or, where the
// process may start no child (a filter of its system calls), by the saving
// process itself. The child leaves nothing of the program's changed: no
// SIGCHLD comes, no child is left to wait for, and the saving thread's mask
// and binding to processors are as they were.
TEST_F(HDF5SaverTest, AnOverwritingSaveReadsBackWholeWhereverItsInPlaceBytesGoAndLeavesTheProgramAsItWas) {
  static std::atomic<int> childSignals{0};
  const struct {
    const char* what;
    size_t values;
    bool refuseMadvise;
    bool refuseClone;
  } routes[] = {
      {"copied into the mapping", OverwritingSaves::kFew, false, false},
      {"one by one", OverwritingSaves::kFew, true, false},
      {"by a child", OverwritingSaves::kMany, false, false},
      {"by the saving process, which may start no child", OverwritingSaves::kMany, false, true},
      {"one by one, by the saving process, which may start no child", OverwritingSaves::kMany, true, true},
  };
  auto* message = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(message, MAP_FAILED);
  uint64_t index = 0;
  for (const Overwriter& c : kOverwriters) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(c.what) + ", " + route.what);
      std::memset(message, 0, 4096);
      const OverwritingSaves saves{route.values};
      const std::string path = file(0, index);
      const auto saverOf = [&] { return HDF5Saver(dir(), "daq", index, "", DeviceType(), 0, c.autosave, c.mode); };
      const pid_t child = ::fork();
      if (child == 0) {
        const auto fail = [&](const std::string& text) {
          std::snprintf(message, 4096, "%s", text.c_str());
          ::_exit(1);
        };
        struct sigaction counting {};
        counting.sa_handler = [](int) { childSignals.fetch_add(1); };
        ::sigaction(SIGCHLD, &counting, nullptr);
        if (route.refuseMadvise) testing::refuseMadvise();
        if (route.refuseClone) testing::refuseClone();
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        cpu_set_t bound;
        CPU_ZERO(&bound);
        ::sched_getaffinity(0, sizeof bound, &bound);
        const std::vector<int> mask = blockedSignals();
        try {
          if (saverOf().save(saves.tree(0)) != OverwritingSaves::kSavePasses) fail("the first save");
          if (saverOf().save(saves.tree(1)) != OverwritingSaves::kSavePasses) fail("the second save");
        } catch (const std::exception& error) {
          fail(error.what());
        }
        const std::string found = saves.firstMismatch(path, c.mode, OverwritingSaves::kSavePasses + 1);
        if (!found.empty()) fail(found + " holds what no pass left there");
        if (childSignals != 0) fail("SIGCHLD came");
        errno = 0;
        if (::waitpid(-1, nullptr, WNOHANG | __WALL) != -1 || errno != ECHILD) fail("a child is left");
        if (blockedSignals() != mask) fail("the thread's mask changed");
        cpu_set_t after;
        CPU_ZERO(&after);
        ::sched_getaffinity(0, sizeof after, &after);
        if (!CPU_EQUAL(&after, &bound)) fail("the thread's binding to processors changed");
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << message;
      ++index;
    }
  }
  ::munmap(message, 4096);
}

// Runs `work` in a child process on a RAM disk (tmpfs) of `bytes` mounted at
// `folder` in a mount namespace of the child's own, so nothing of it outlives
// the child. The child's exit status: `work`'s result, or kCannotMount.
constexpr int kCannotMount = 77;
int onSmallRamDisk(const std::string& folder, uint64_t bytes, const std::function<int()>& work) {
  fs::create_directories(folder);
  const pid_t child = ::fork();
  if (child == 0) {
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    bool isolated = ::unshare(CLONE_NEWNS) == 0;
    if (!isolated && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      // An unprivileged user maps itself to root of a namespace of its own.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << user << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << group << " 1";
      isolated = true;
    }
    const std::string size = "size=" + std::to_string(bytes);
    if (!isolated || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::_exit(kCannotMount);
    }
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file longer than the library's end (another program made it so, or a kill
// came after a commit had extended it) on a disk with no room left: a save
// into it finds the pages of the commit's in-place bytes in the hole beyond
// that end. The save fails saying the disk is full, the commit writes nothing,
// and the earlier save reads back whole: where the in-place bytes go into the
// file's mapping, one by one, and where the system cannot make the mapping's
// pages present before the copies (madvise does not know how: EINVAL).
TEST_F(HDF5SaverTest, ACommitOnAFullDiskIntoAHoleOfTheFileWritesNothingAndKeepsTheEarlierSave) {
  constexpr uint64_t kEarlier = 100;
  const std::string disk = folder_.root() + "/full";
  const CoreNodeTree earlier = testing::daqTree(kEarlier, 8);
  const CoreNodeTree later = testing::daqTree(5, 8);
  auto* message = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(message, MAP_FAILED);
  const struct {
    const char* what;
    int madviseError;  // 0: madvise works
  } routes[] = {{"in-place writes into a mapping", 0},
                {"in-place writes one by one", EPERM},
                {"in-place writes into a mapping whose pages are not made present first", EINVAL}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.what);
    std::memset(message, 0, 4096);
    const int status = onSmallRamDisk(disk, 4 << 20, [&] {
      const auto fail = [&](const std::string& text) {
        std::snprintf(message, 4096, "%s", text.c_str());
        return 1;
      };
      const std::string path = disk + "/daq_000/daq_00000.h5";
      HDF5Saver(disk, "daq", 0, "DAQ", DeviceType(), 0, true, 0).save(earlier);
      const std::string before = testing::readFile(path);
      if (::truncate(path.c_str(), static_cast<off_t>(before.size() + (1 << 20))) != 0) return fail("truncate");
      {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
      }
      if (route.madviseError != 0) testing::refuseMadvise(route.madviseError);
      try {
        HDF5Saver(disk, "daq", 0, "DAQ", DeviceType(), kEarlier, true, 0).save(later);
        return fail("the save succeeded");
      } catch (const QZException& error) {
        const std::string expected = "Could not write file '" + path + "': No space left on device.";
        if (error.what() != expected) return fail(std::string("failed with: ") + error.what());
      }
      if (testing::readFile(path).substr(0, before.size()) != before) return fail("the commit wrote into the file");
      const testing::Hdf5LibraryReader reader(path);
      for (uint64_t entry = 0; entry < kEarlier; ++entry) {
        if (!reader.holdsEntry(earlier, entry, entry)) return fail("entry " + std::to_string(entry) + " lost");
      }
      return 0;
    });
    if (status == kCannotMount) GTEST_SKIP() << "no RAM disk can be mounted here (a mount namespace is refused)";
    EXPECT_EQ(status, 0) << message;
  }
  ::munmap(message, 4096);
}

// Closing the HDF5 library and opening it again drops every identifier; the
// record types the saving thread keeps are made again.
TEST_F(HDF5SaverTest, SavesWorkAfterTheLibraryIsClosedAndOpenedAgain) {
  CoreNodeTree tree = testing::sweeperTree(1, 3);
  // Created with the sweep: one pass.
  tree["/value"] = resultNode<CoreDouble>({1000000000}, {{{7, 1.5}}});
  for (uint64_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(saver(index).save(tree), 1u);
    const Hdf5Contents contents(file(0, index));
    EXPECT_TRUE(contents.has("/000/value/chunkheader"));
    EXPECT_TRUE(contents.has("/000/dev8/demods/0/sample/sweeperheader"));
    H5close();
    H5open();
  }
}

}  // namespace
}  // namespace vorlix
