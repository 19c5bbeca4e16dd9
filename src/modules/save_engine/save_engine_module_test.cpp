#include "modules/save_engine/save_engine_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <fstream>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/qz_data.h"
#include "save/file_format_properties.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/mat/testsupport/matio_file.h"
#include "save/testsupport/save_test_util.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Batch = SaveEngine::Batch;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kX = "/dev1/demods/0/sample/x";
constexpr const char* kY = "/dev1/demods/0/sample/y";
constexpr const char* kIdleMessage = "[debug] SaveEngine: Long idle time -> recycler clear.";

FileFormatProperties formatIn(int32_t format, const std::string& directory, const std::string& separator = ";") {
  return FileFormatProperties(format, separator, "C", directory);
}

StreamingTransition at(uint64_t timestamp, bool start, bool continuous, const FileFormatProperties& properties) {
  StreamingTransition transition;
  transition.timestamps = {{"dev1", timestamp}};
  transition.streamingOn = start;
  transition.unchanged = continuous;
  transition.properties = properties;
  return transition;
}

// A node of one chunk with a sample per timestamp (value = timestamp / 10).
std::shared_ptr<QzNode> chunkOf(std::initializer_list<uint64_t> timestamps) {
  std::vector<CoreDouble> samples;
  for (const uint64_t t : timestamps) samples.push_back({t, static_cast<double>(t) / 10});
  return testing::nodeOf<CoreDouble>({samples});
}

// The engine's input side as a producer fills it, and its turns run on the test
// thread without pauses.
class SaveEngineTest : public ::testing::Test {
 protected:
  SaveEngineTest() { engine_->setSleep([this](int64_t ms) { sleeps_.push_back(ms); }); }

  std::string dir() const { return folder_.directory(); }
  std::string set(int index) const {
    char name[16];
    std::snprintf(name, sizeof name, "/stream_%03d", index);
    return dir() + name;
  }
  // One chunk per node and its batch, handed over together.
  void feed(CoreNodeTree chunk, Batch batch, std::vector<std::string> paths = {}) {
    engine_->handOver([&](SaveEngine::Input& input) {
      transferNodeTree(chunk, input.incoming, 1);
      input.batches.push_back(std::move(batch));
      if (!paths.empty()) input.paths = std::move(paths);
    });
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) engine_->run();
  }
  int64_t param(const std::string& name) { return engine_->getInt(name); }
  Rows rows(const std::string& file, char separator = ';') { return testing::pythonCsvRows(file, separator); }
  // The values of a CoreDouble CSV file's data rows.
  std::vector<std::string> values(const std::string& file, char separator = ';') {
    std::vector<std::string> result;
    const Rows all = rows(file, separator);
    for (size_t i = 1; i < all.size(); ++i) result.push_back(all[i].back());
    return result;
  }

  testing::SaveFolder folder_;
  threading::ExceptionCarrier carrier_{16};
  ClientSession session_{"127.0.0.1", 1, QZ_API_LEVEL_6};
  std::shared_ptr<SaveEngine> engine_ = SharedMaker<SaveEngine>::make(carrier_, session_, folder_.directory(), "");
  std::vector<int64_t> sleeps_;
};

TEST_F(SaveEngineTest, IdleTurnsClearTheRecyclerOnce) {
  testing::LogMessages log;
  turns(200);
  EXPECT_EQ(log.count(kIdleMessage), 0u);
  turns(1);
  EXPECT_EQ(log.count(kIdleMessage), 1u);
  turns(50);
  EXPECT_EQ(log.count(kIdleMessage), 1u);
  EXPECT_EQ(sleeps_, std::vector<int64_t>(251, 10));
  EXPECT_EQ(param("queuedchunks"), 0);
  EXPECT_EQ(param("savedbytes"), 0);
  EXPECT_EQ(engine_->getString("directory"), dir());
  EXPECT_EQ(engine_->progress(), 0.0);
}

TEST_F(SaveEngineTest, ContinuousStreamIsSavedUncutAsCsv) {
  const FileFormatProperties csv = formatIn(kSaveFormatCsv, dir());
  CoreNodeTree read;
  engine_->read(read);  // the parameters count as seen from here
  uint64_t seen = 0;
  EXPECT_FALSE(engine_->timestampChanged(seen));
  for (uint64_t chunk = 0; chunk < 3; ++chunk) {
    const uint64_t t = chunk * 100;
    // Only the nodes on the path list are saved.
    feed(CoreNodeTree{{kX, chunkOf({t + 10, t + 20})}, {kY, chunkOf({t + 10, t + 20})}},
         {at(t + 50, true, true, csv)}, chunk == 0 ? std::vector<std::string>{kX} : std::vector<std::string>{});
    turns(1);
    // The chunk of the turn waits in the staged tree until the next one comes.
    EXPECT_EQ(param("queuedchunks"), 1);
  }
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1", "2", "11", "12", "21", "22"));
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("dev1_demods_0_sample_x_00000.csv"));
  EXPECT_EQ(engine_->getString("directory"), set(0));
  EXPECT_EQ(param("savedbytes"), static_cast<int64_t>(boost::filesystem::file_size(
                                     set(0) + "/dev1_demods_0_sample_x_00000.csv")));
  EXPECT_EQ(param("fileformat"), 0);
  // Every turn that saved bytes moved the data time stamp.
  EXPECT_TRUE(engine_->timestampChanged(seen));
  EXPECT_EQ(seen, 3u);
  engine_->read(read);
  EXPECT_FALSE(engine_->timestampChanged(seen));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1, 1}));
}

// MAT files, one per save, read back with libmatio.
TEST_F(SaveEngineTest, MatStreamWritesAFilePerChunk) {
  const FileFormatProperties mat = formatIn(kSaveFormatMat, dir());
  feed(CoreNodeTree{{kX, chunkOf({10, 20})}}, {at(5, true, true, mat)}, {kX});
  turns(1);
  feed(CoreNodeTree{{kX, chunkOf({30})}}, {at(5, true, true, mat)});
  turns(1);
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("stream_00000.mat", "stream_00001.mat"));
  EXPECT_EQ(param("savedbytes"), static_cast<int64_t>(boost::filesystem::file_size(set(0) + "/stream_00000.mat") +
                                                      boost::filesystem::file_size(set(0) + "/stream_00001.mat")));
  for (const auto& [file, expected] : {std::pair<std::string, std::vector<double>>{"stream_00000.mat", {1, 2}},
                                       std::pair<std::string, std::vector<double>>{"stream_00001.mat", {3}}}) {
    SCOPED_TRACE(file);
    testing::MatioFile reader(set(0) + "/" + file);
    ASSERT_TRUE(reader.opened());
    const testing::MatVar dev1 = reader.read("dev1");
    ASSERT_NE(dev1, nullptr);
    EXPECT_EQ(testing::matioReal(testing::matioAt(dev1.get(), ".demods.sample.x.value")), expected);
  }
}

// HDF5: the chunks of a stream are appended to the datasets of one file, read
// back with h5py.
TEST_F(SaveEngineTest, HdfStreamAppendsToOneFile) {
  const FileFormatProperties hdf5 = formatIn(kSaveFormatHdf5, dir());
  feed(CoreNodeTree{{kX, chunkOf({10, 20})}}, {at(5, true, true, hdf5)}, {kX});
  turns(1);
  feed(CoreNodeTree{{kX, chunkOf({30})}}, {at(5, true, true, hdf5)});
  turns(1);
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("stream_00000.h5"));
  EXPECT_EQ(param("savedbytes"), static_cast<int64_t>(boost::filesystem::file_size(set(0) + "/stream_00000.h5")));
  const testing::Hdf5Contents contents(set(0) + "/stream_00000.h5");
  EXPECT_EQ(contents.numbers("/000/dev1/demods/0/sample/x/value"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(contents.unsignedValues("/000/dev1/demods/0/sample/x/timestamp"), (std::vector<uint64_t>{10, 20, 30}));
}

TEST_F(SaveEngineTest, TransitionsCutChunksIntoConsecutiveFileSets) {
  // start, stop, start, stop: two segments, with the properties of the first and
  // of the third transition.
  const auto csv = [&](const std::string& separator) { return formatIn(kSaveFormatCsv, dir(), separator); };
  feed(CoreNodeTree{{kX, chunkOf({10, 20, 30, 40, 50, 60, 70, 80})}},
       {at(15, true, false, csv(";")), at(45, false, false, csv(";")), at(55, true, false, csv(",")),
        at(75, false, false, csv(";"))},
       {kX});
  turns(1);
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("2", "3", "4"));
  EXPECT_THAT(values(set(1) + "/dev1_demods_0_sample_x_00000.csv", ','), ElementsAre("6", "7"));
  // Each cut set is finished with its structure file.
  EXPECT_TRUE(boost::filesystem::exists(set(0) + "/structure.xml"));
  EXPECT_TRUE(boost::filesystem::exists(set(1) + "/structure.xml"));
  // A stop as last transition leaves "directory" where it was.
  EXPECT_EQ(engine_->getString("directory"), dir());

  // The next stream opens the next set.
  feed(CoreNodeTree{{kX, chunkOf({90, 100})}}, {at(85, true, true, formatIn(kSaveFormatCsv, dir(), ","))});
  turns(1);
  EXPECT_THAT(values(set(2) + "/dev1_demods_0_sample_x_00000.csv", ','), ElementsAre("9", "10"));
  EXPECT_EQ(engine_->getString("directory"), set(2));
}

TEST_F(SaveEngineTest, ChangedPathListStartsANewFileSet) {
  const FileFormatProperties csv = formatIn(kSaveFormatCsv, dir());
  // A first list after none is no change.
  feed(CoreNodeTree{{kX, chunkOf({10})}, {kY, chunkOf({10})}}, {at(5, true, true, csv)}, {kX});
  turns(1);
  feed(CoreNodeTree{{kX, chunkOf({20})}, {kY, chunkOf({20})}}, {at(5, true, true, csv)}, {kX});
  turns(1);
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("dev1_demods_0_sample_x_00000.csv"));
  feed(CoreNodeTree{{kX, chunkOf({30})}, {kY, chunkOf({30})}}, {at(5, true, true, csv)}, {kX, kY});
  turns(1);
  // The old set is finished, the new one holds both nodes.
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("dev1_demods_0_sample_x_00000.csv", "structure.xml"));
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1", "2"));
  EXPECT_THAT(values(set(1) + "/dev1_demods_0_sample_y_00000.csv"), ElementsAre("3"));
  EXPECT_EQ(engine_->getString("directory"), set(1));
}

TEST_F(SaveEngineTest, FormatsWithoutWriterSaveNothing) {
  testing::LogMessages log;
  feed(CoreNodeTree{{kX, chunkOf({10})}}, {at(5, true, true, formatIn(kSaveFormatCsv, dir()))}, {kX});
  turns(1);
  ASSERT_GT(param("savedbytes"), 0);
  for (const int32_t format : {int32_t{kSaveFormatSxm}, int32_t{17}}) {
    feed(CoreNodeTree{{kX, chunkOf({20})}}, {at(5, true, true, formatIn(format, dir()))});
    turns(1);
    EXPECT_EQ(param("savedbytes"), 0) << format;
  }
  // A format switch does not finish the CSV set (the paths did not change).
  EXPECT_THAT(testing::entriesOf(set(0)), ElementsAre("dev1_demods_0_sample_x_00000.csv"));
  EXPECT_EQ(engine_->getString("directory"), set(2));
  EXPECT_THAT(log.messages("error"), IsEmpty());
}

TEST_F(SaveEngineTest, SaveErrorsAreLoggedOncePerResultCode) {
  testing::LogMessages log;
  std::ofstream(folder_.root() + "/blocker") << "a file, not a folder";
  const std::string blocked = folder_.root() + "/blocker/a";
  feed(CoreNodeTree{{kX, chunkOf({10})}}, {at(5, true, true, formatIn(kSaveFormatCsv, blocked))}, {kX});
  turns(1);
  feed(CoreNodeTree{{kX, chunkOf({20})}}, {at(5, true, true, formatIn(kSaveFormatCsv, blocked + "/b"))});
  turns(1);
  const auto errors = log.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("Could not create directory"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("blocker/a"));
  EXPECT_EQ(param("savedbytes"), 0);
  // The engine goes on with the next batch.
  feed(CoreNodeTree{{kX, chunkOf({30})}}, {at(5, true, true, formatIn(kSaveFormatCsv, dir()))});
  turns(1);
  EXPECT_GT(param("savedbytes"), 0);
}

TEST_F(SaveEngineTest, RequestDirectoryBecomesTheModuleDirectory) {
  const std::string other = folder_.root() + "/other/deeper";
  feed(CoreNodeTree{{kX, chunkOf({10})}}, {at(5, true, true, formatIn(kSaveFormatCsv, other))}, {kX});
  turns(1);
  EXPECT_EQ(engine_->directory(), other);
  EXPECT_THAT(values(other + "/stream_000/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1"));
  EXPECT_EQ(engine_->getString("directory"), other + "/stream_000");
  // A directory change after the first save moves on to the next set.
  feed(CoreNodeTree{{kX, chunkOf({20})}}, {at(5, true, true, formatIn(kSaveFormatCsv, dir()))});
  turns(1);
  EXPECT_THAT(values(set(1) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("2"));
}

// A producer that hands over a chunk before its batch: the chunk waits for it.
TEST_F(SaveEngineTest, ChunkWithoutBatchWaitsForIt) {
  engine_->handOver([&](SaveEngine::Input& input) {
    CoreNodeTree chunk{{kX, chunkOf({10, 20})}};
    transferNodeTree(chunk, input.incoming, 1);
    input.paths = {kX};
  });
  turns(3);
  EXPECT_EQ(param("queuedchunks"), 1);
  EXPECT_EQ(param("savedbytes"), 0);
  engine_->handOver([&](SaveEngine::Input& input) {
    input.batches.push_back({at(5, true, true, formatIn(kSaveFormatCsv, dir()))});
  });
  turns(1);
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1", "2"));
}

// The chunk that arrives in the turn that ends a long idle time is saved, not
// dropped with the recycler.
TEST_F(SaveEngineTest, ChunkArrivingAfterLongIdleTimeIsSaved) {
  testing::LogMessages log;
  turns(200);
  feed(CoreNodeTree{{kX, chunkOf({10})}}, {at(5, true, true, formatIn(kSaveFormatCsv, dir()))}, {kX});
  turns(1);
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1"));
  EXPECT_EQ(log.count(kIdleMessage), 0u);
}

// The end of the loop writes the chunks still handed over and finishes the CSV
// session: the file set holds every value and its structure.xml.
TEST_F(SaveEngineTest, TheLoopsEndWritesWhatIsQueuedAndFinishesTheCsvSession) {
  testing::LogMessages log;
  const FileFormatProperties csv = formatIn(kSaveFormatCsv, dir());
  for (uint64_t chunk = 0; chunk < 3; ++chunk) {
    const uint64_t t = chunk * 100;
    feed(CoreNodeTree{{kX, chunkOf({t + 10, t + 20})}}, {at(t + 50, true, true, csv)},
         chunk == 0 ? std::vector<std::string>{kX} : std::vector<std::string>{});
  }
  turns(1);
  EXPECT_FALSE(boost::filesystem::exists(set(0) + "/structure.xml"));
  engine_->onLoopExit();
  EXPECT_THAT(values(set(0) + "/dev1_demods_0_sample_x_00000.csv"), ElementsAre("1", "2", "11", "12", "21", "22"));
  EXPECT_TRUE(boost::filesystem::exists(set(0) + "/structure.xml"));
  EXPECT_TRUE(log.startingWith("[warning] SaveEngine").empty()) << ::testing::PrintToString(log.messages());
}

// What the shutdown budget leaves, and a chunk whose batch never came, is dropped
// with a warning; with nothing written in CSV no structure file is made.
TEST_F(SaveEngineTest, ChunksTheLoopsEndCannotWriteAreLogged) {
  const FileFormatProperties csv = formatIn(kSaveFormatCsv, dir());
  const struct {
    const char* name;
    std::chrono::milliseconds budget;
    bool batches;
    const char* message;
  } cases[] = {
      {"budget spent", std::chrono::milliseconds(0), true,
       "[warning] SaveEngine: 2 handed-over chunks were dropped unsaved when the module stopped."},
      {"no batch", std::chrono::milliseconds(5000), false,
       "[warning] SaveEngine: 1 handed-over chunk was dropped unsaved when the module stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogMessages log;
    auto engine = SharedMaker<SaveEngine>::make(carrier_, session_, folder_.directory() + "/" + c.name, "");
    engine->setShutdownBudget(c.budget);
    engine->handOver([&](SaveEngine::Input& input) {
      for (uint64_t chunk = 0; chunk < (c.batches ? 2 : 1); ++chunk) {
        CoreNodeTree tree{{kX, chunkOf({chunk * 100 + 10})}};
        transferNodeTree(tree, input.incoming, 1);
        if (c.batches) input.batches.push_back({at(chunk * 100 + 50, true, true, csv)});
      }
      input.paths = {kX};
    });
    engine->onLoopExit();
    EXPECT_EQ(log.count(c.message), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(boost::filesystem::exists(folder_.directory() + "/" + c.name + "/stream_000/structure.xml"));
    engine.reset();
    EXPECT_EQ(log.startingWith("[warning] SaveEngine").size(), 1u);  // nothing left for the destructor
  }
}

// A save engine made through the facade, fed by a producer while its thread runs,
// writes its stream as CSV files that Python's csv module reads; clearing it
// finishes the CSV session.
TEST(SaveEngineModule, WritesTheStreamItIsFedThroughTheFacade) {
  installModuleKinds();
  testsupport::TemporaryHome home;
  auto server = vorlix::testing::startSimServer();
  auto facade = testsupport::openBinaryFacade(server->port());
  vorlix::testing::SaveFolder folder;
  const uint64_t handle = facade->modCreate("saveEngine");
  const auto engine = std::dynamic_pointer_cast<SaveEngine>(facade->module(handle));
  ASSERT_NE(engine, nullptr);

  const FileFormatProperties csv(kSaveFormatCsv, ",", "C", folder.directory());
  const std::string path = "/dev8/demods/0/sample/r";
  for (uint64_t chunk = 0; chunk < 4; ++chunk) {
    const uint64_t t = 1000 * chunk;
    CoreNodeTree tree{{path, vorlix::testing::nodeOf<CoreDouble>({{{t + 1, 0.5 + chunk}, {t + 2, 1.5 + chunk}}})}};
    StreamingTransition transition;
    transition.timestamps = {{"dev8", t}};
    transition.streamingOn = true;
    transition.unchanged = true;
    transition.properties = csv;
    engine->handOver([&](SaveEngine::Input& input) {
      transferNodeTree(tree, input.incoming, 1);
      input.batches.push_back({transition});
      if (chunk == 0) input.paths = {path};
    });
  }
  const std::string stream = folder.directory() + "/stream_000";
  const std::string file = stream + "/dev8_demods_0_sample_r_00000.csv";
  // A header and two rows per chunk.
  ASSERT_TRUE(testsupport::waitFor([&] { return vorlix::testing::readLines(file).size() == 9; }));
  EXPECT_EQ(facade->modGetString(handle, "directory"), stream);
  const auto rows = vorlix::testing::pythonCsvRows(file, ',');
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> values;
  for (size_t i = 1; i < rows.size(); ++i) values.push_back(rows[i].back());
  EXPECT_THAT(values, ElementsAre("0.5", "1.5", "1.5", "2.5", "2.5", "3.5", "3.5", "4.5"));
  EXPECT_TRUE(testsupport::waitFor([&] { return facade->modGetInt(handle, "savedbytes") > 0; }));
  EXPECT_FALSE(boost::filesystem::exists(stream + "/structure.xml"));
  facade->modClear(handle);
  EXPECT_TRUE(boost::filesystem::exists(stream + "/structure.xml"));
}

TEST(SaveEngineHelpers, SegmentPropertiesAndSplitting) {
  const auto props = [](const std::string& separator) { return formatIn(kSaveFormatCsv, "d", separator); };
  const Batch batch = {at(15, true, false, props("a")), at(45, false, false, props("b")),
                       at(55, true, false, props("c")), at(75, false, false, props("d"))};
  std::vector<std::string> separators;
  for (const auto& p : segmentProperties(batch)) separators.push_back(p.separator);
  EXPECT_THAT(separators, ElementsAre("a", "c"));
  EXPECT_THAT(segmentProperties({at(1, false, false, props("x"))}), ::testing::SizeIs(1));

  // Nodes off the list are ignored; a node of another device takes the first
  // device's timestamps.
  const CoreNodeTree staged{{kX, chunkOf({10, 20, 50, 60, 70, 80})},
                            {"/dev2/x", chunkOf({10, 20, 50, 60, 70, 80})},
                            {kY, chunkOf({10})}};
  const auto trees = splitNodeTree(staged, {kX, "/dev2/x"}, batch);
  ASSERT_EQ(trees.size(), 2u);
  for (const auto& tree : trees) EXPECT_THAT(tree, ::testing::SizeIs(2));
  EXPECT_EQ(trees[0].at(kX)->lastValue(), 2.0);
  EXPECT_EQ(trees[1].at("/dev2/x")->lastValue(), 7.0);
}

}  // namespace
}  // namespace vorlix
