/*
 * Builds small node trees in memory, lets HDF5CoreNodeVisitor write them into an HDF5 file in a
 * scratch folder, and reads the file back to compare datasets, types, layouts, attributes and
 * stored bytes. A writing test goes through writePass, which opens the shared creator, visits the
 * tree and closes the file again; only then does contents() read it. Repeated passes in one test
 * go to the same creator, which is how appending, overwriting and group numbering are checked. The
 * collecting mode runs without a creator, and the header records are also filled directly in
 * memory to check their padding.
 */
#include "save/hdf5/hdf5_node_visitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "foundation/device_type.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/hdf5_records.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
using testing::Hdf5Contents;
using testing::nodeOf;
using Lists = HDF5CoreNodeVisitor::ChunkLists;

// (column name, h5py type, length) of every dataset of a group, by name.
using Columns = std::map<std::string, std::pair<std::string, int64_t>>;

// Only the first dimension of a dataset is recorded. The resulting map is compared whole, so an
// unexpected extra dataset fails a test just as a missing one does.
Columns columnsOf(const Hdf5Contents& file, const std::string& group) {
  Columns columns;
  for (const std::string& name : file.children(group)) {
    const std::string path = group + "/" + name;
    const auto shape = file.shape(path);
    // A scalar dataset has an empty shape; -1 keeps it distinct from a one-element dataset, whose
    // length is 1.
    columns[name] = {file.type(path), shape.empty() ? -1 : shape.front()};
  }
  return columns;
}

Columns sameType(const std::vector<std::string>& names, const std::string& type, int64_t length) {
  Columns columns;
  for (const auto& name : names) columns[name] = {type, length};
  return columns;
}

// insert() keeps the entry that is already there, so if two parts name the same column the earlier
// part wins without any notice. Keep the names in the parts distinct.
Columns merged(std::initializer_list<Columns> parts) {
  Columns all;
  for (const auto& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// Format 2 goes with samples in dataFloat. The integer tests start from scopeWave({}) and then set
// format 0 with dataInt16 or format 1 with dataInt32; sampleCount stays 0 in those waves.
CoreScopeWave scopeWave(std::vector<float> samples) {
  CoreScopeWave wave;
  wave.timestamp = 77;
  wave.sampleformat = 2;
  wave.dataFloat.assign(samples.begin(), samples.end());
  wave.sampleCount = static_cast<uint32_t>(samples.size());
  return wave;
}

// The trailing 2 and 3 are the sweep mode and the bandwidth mode; they come back as the bytes 02
// and 03 at offsets 10 and 11 of the stored sweeperheader.
CoreSweeperWave sweeperWave(uint64_t points, uint64_t timestamp, uint8_t flags = 0) {
  CoreSweeperWave wave(SweepPointStatistics(std::in_place_index<0>), points, flags, 2, 3);
  wave.setTimestamp(timestamp);
  return wave;
}

// The 24 columns of one scope chunk. The "wave" entry fits only a first wave of three float
// samples, such as scopeWave({1, 2, 3}); tests with other samples compare just the number of
// columns and check "wave" on its own.
const Columns kScopeColumns = merged({
    sameType({"channelscaling"}, "float32", 4),
    {{"wave", {"float32", 3}}},
    sameType({"dt"}, "float64", 1),
    sameType({"channeloffset"}, "float64", 4),
    sameType({"channelenable", "channelinput", "channelbwlimit", "channelmath"}, "uint8", 4),
    sameType({"triggerenable", "triggerinput", "datatransfermode", "blockmarker", "flags", "sampleformat"}, "uint8", 1),
    sameType({"enabledchannels", "sequencenumber", "segmentnumber", "totalsegments", "blocknumber", "samplecount"},
             "uint32", 1),
    sameType({"timestamp", "firstsampletimestamp", "triggertimestamp", "totalsamples"}, "uint64", 1),
});

// GoogleTest constructs a new fixture object for each test, so groups and attributes written in
// one test are not carried over through creator_ into the next.
class HDF5NodeWriterTest : public ::testing::Test {
 protected:
  HDF5NodeWriterTest() {
    creator_ = std::make_shared<HDF5FileCreator>(folder_.directory(), "daq", 0, "daq", 0, "", DeviceType());
    std::filesystem::create_directories(folder_.directory() + "/daq_000");
  }

  // The chunk identifiers the node records in the collecting mode.
  static Lists collect(const std::string& path, const QzNode& node) {
    // Collecting gets a null creator: this mode has to work from the node alone. The mode is set
    // before accept(), since the visit is what gathers the identifiers.
    HDF5CoreNodeVisitor visitor(path, nullptr);
    visitor.setCollect(true);
    node.accept(visitor);
    return visitor.chunkIdentifiers();
  }

  // One writing pass over the tree, in an opened and closed file.
  void writePass(const CoreNodeTree& tree, uint64_t pass, const Lists& positions = {}, uint64_t groupNumber = 0,
                 bool numbered = true) {
    // The file is opened and closed once per pass, not once per node. A later pass reopens what
    // the earlier ones wrote, and a reader made after the call sees a closed file.
    creator_->open();
    // Set anew in each pass, so two passes into one file can differ in whether groupNumber counts.
    creator_->setNumberedGroups(numbered);
    for (const auto& [path, node] : tree) {
      HDF5CoreNodeVisitor visitor(path, creator_);
      // The pass selects the chunk and groupNumber names the top-level group, independently of
      // each other: pass 0 with group number 1000 writes the first chunk in order under "/1000".
      visitor.setPass(positions, pass, groupNumber);
      node->accept(visitor);
    }
    creator_->close();
  }
  // Group number 0 is used throughout, so a second call with the same path meets the group "/000"
  // again and, for a node without the flag, appends to its columns.
  void writeNode(const std::string& path, std::shared_ptr<QzNode> node, uint64_t pass = 0) {
    writePass(CoreNodeTree{{path, std::move(node)}}, pass);
  }
  // Makes a new reader on each call; call it after the last pass whose result is to be checked.
  Hdf5Contents contents() const { return Hdf5Contents(creator_->filePath()); }
  bool fileExists() const { return std::filesystem::exists(creator_->filePath()); }

  // Declared before creator_, so the folder is constructed first and destroyed last, after the
  // fixture has released its creator.
  testing::SaveFolder folder_;
  std::shared_ptr<HDF5FileCreator> creator_;
};

TEST_F(HDF5NodeWriterTest, CollectingRecordsCreatedTimestampsOfFlaggedNodesOnly) {
  // Three chunks holding one, zero and one sample. The empty one in the middle must still
  // contribute its timestamp.
  auto flagged = nodeOf<CoreDemodSample>({{{}}, {}, {{}}});
  flagged->setFlag(true);
  const uint64_t created[] = {500, 300, 900};
  for (size_t i = 0; i < 3; ++i) flagged->chunks()[i]->header->createdtimestamp = created[i];
  // The identifiers stay in chunk order: 500, 300, 900 is not sorted here.
  EXPECT_EQ(collect("/a", *flagged), (Lists{{"/a", {500, 300, 900}}}));
  // Without the flag the node records a single 0, although it has two chunks.
  EXPECT_EQ(collect("/b", *nodeOf<CoreDouble>({{{}}, {{}}})), (Lists{{"/b", {0}}}));
  auto empty = nodeOf<CoreDouble>({});
  empty->setFlag(true);
  // A flagged node without chunks still gets an entry, with an empty list; the two kinds of node
  // below leave no entry at all.
  EXPECT_EQ(collect("/c", *empty), (Lists{{"/c", {}}}));
  EXPECT_TRUE(collect("/d", *nodeOf<DorvanScopeVectorData>({{DorvanScopeVectorData()}})).empty());
  EXPECT_TRUE(collect("/e", QzNodeNone()).empty());
  EXPECT_FALSE(fileExists());
}

// One row of the table below. An empty columns map means that the group must exist but hold no
// datasets, which is different from having no group.
struct NodeTypeCase {
  const char* name;
  std::function<std::shared_ptr<QzNode>()> node;
  Columns columns;
  const char* nodeType;  // "" for none
};

// Every saved node type: the columns a chunk with samples gives (append layout,
// as polled) and the group attributes.
TEST_F(HDF5NodeWriterTest, EveryNodeTypeWritesItsColumnsAndAttributes) {
  // Makes a factory for a node with one chunk of one sample, for types whose samples give no
  // columns. The sample's own type selects the node type.
  const auto none = [](auto sample) {
    using T = decltype(sample);
    return [sample] { return std::static_pointer_cast<QzNode>(nodeOf<T>({{sample}})); };
  };
  // The scope and sweeper rows hold two waves of different size, and the expected lengths are
  // those of the first: 3 samples rather than 1, and 4 points rather than 7. Point-like samples
  // instead give one row each, hence length 2. A type can also have a nodetype without columns, as
  // the pulse-width wave does.
  const std::vector<NodeTypeCase> cases = {
      {"demodulator", [] { return nodeOf<CoreDemodSample>({{{}, {}}}); },
       merged({sameType({"x", "y", "frequency", "phase", "auxin0", "auxin1"}, "float64", 2),
               sameType({"timestamp", "dio", "trigger"}, "uint64", 2)}),
       "CoreDemodSample"},
      {"impedance", [] { return nodeOf<CoreImpedanceSample>({{{}, {}}}); },
       merged({sameType({"realz", "imagz", "frequency", "phase", "param0", "param1", "drive", "bias"}, "float64", 2),
               sameType({"flags", "trigger"}, "uint32", 2), sameType({"timestamp"}, "uint64", 2)}),
       "CoreImpedanceSample"},
      {"double", [] { return nodeOf<CoreDouble>({{{}, {}}}); },
       merged({sameType({"value"}, "float64", 2), sameType({"timestamp"}, "uint64", 2)}), "CoreDouble"},
      {"integer", [] { return nodeOf<CoreInteger>({{{}, {}}}); },
       merged({sameType({"value"}, "int64", 2), sameType({"timestamp"}, "uint64", 2)}), ""},
      {"string", [] { return nodeOf<CoreString>({{{1, "a"}, {2, ""}}}); },
       merged({sameType({"value"}, "string-vlen-utf8", 2), sameType({"timestamp"}, "uint64", 2)}), ""},
      {"scope", [] { return nodeOf<CoreScopeWave>({{scopeWave({1, 2, 3}), scopeWave({4})}}); }, kScopeColumns,
       "qzScopeWave"},
      {"sweeper", [] { return nodeOf<CoreSweeperWave>({{sweeperWave(4, 9), sweeperWave(7, 9)}}); },
       merged({sameType({"grid", "bandwidth", "value", "stddev", "pwr"}, "float64", 4), {{"count", {"uint64", 4}}},
               {{"timestamp", {"uint64", 1}}}, {{"sweeperheader", {"sweeperheader", 1}}}}),
       "CoreSweeperWave"},
      {"pulse-width wave", none(CorePwaWave()), {}, "qzPwaWave"},
      {"auxiliary inputs", none(CoreAuxInSample()), {}, ""},
      {"complex", none(CoreComplex()), {}, ""},
      {"counter", none(CoreCounterSample()), {}, ""},
      {"dio", none(CoreDioSample()), {}, ""},
      {"trigger", none(CoreTriggerSample()), {}, ""},
      {"tree change", none(CoreTreeChange()), {}, ""},
      {"asynchronous reply", none(CoreAsyncReply()), {}, ""},
      {"vector", none(CoreVectorData()), {}, ""},
      {"advisor wave", none(CoreAdvisorWave()), {}, ""},
      {"spectrum wave", none(CoreSpectrumWave()), {}, ""},
      {"plain text", none(std::string("x")), {}, ""},
  };
  CoreNodeTree tree;
  // The name of the case doubles as the last part of the node's path, so the loop below can find
  // its group again; names must therefore be unique.
  for (const auto& c : cases) tree[std::string("/dev1/") + c.name] = c.node();
  tree["/dev1/vector of scope blocks"] = nodeOf<DorvanScopeVectorData>({{DorvanScopeVectorData()}});
  tree["/dev1/none"] = std::make_shared<QzNodeNone>();
  writePass(tree, 0);

  const Hdf5Contents file = contents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = std::string("/000/dev1/") + c.name;
    // Asserted even for types without columns: a chunk with a sample creates the group. Stopping
    // here also spares the reads below a group that does not exist.
    ASSERT_TRUE(file.has(group));
    Columns columns = columnsOf(file, group);
    // The reader's description of the compound type is replaced by a short word so that it fits
    // the table; its length is still compared, and its members have a test of their own.
    if (columns.contains("sweeperheader")) columns["sweeperheader"].first = "sweeperheader";
    EXPECT_EQ(columns, c.columns);
    if (*c.nodeType == '\0') {
      EXPECT_TRUE(file.attributes(group).empty());
    } else {
      // Both attributes are compared as text, so the number of digits and the exponent form of the
      // time base are part of the expectation.
      EXPECT_EQ(file.attributes(group), (std::vector<std::pair<std::string, std::string>>{
                                            {"nodetype", c.nodeType}, {"timebase", "4.761904761904762E-9"}}));
    }
    for (const auto& [name, type] : columns) {
      if (name == "sweeperheader") continue;
      EXPECT_EQ(file.layout(group + "/" + name), "chunked") << name;
    }
  }
  EXPECT_FALSE(file.has("/000/dev1/vector of scope blocks"));
  EXPECT_FALSE(file.has("/000/dev1/none"));
  // The attributes of the root come with the first chunk that has samples; a file written from
  // empty chunks alone has none, as EmptyChunksStoreTheCurrentValueOnce checks.
  EXPECT_EQ(file.attributes("/").size(), 7u);
  EXPECT_EQ(file.texts("/000/dev1/string/value"), (std::vector<std::string>{"a", ""}));
}

// A long polled stream is written in runs of one dataset chunk; the file is
// the same as from one write of every column.
TEST_F(HDF5NodeWriterTest, LongStreamsGiveTheSameDatasets) {
  // With dataset chunks of 100000 rows this length makes two full runs and a partial one of 30001,
  // so both the run boundaries and an incomplete end are covered.
  std::vector<CoreDouble> samples(230001);
  // Every row has its own timestamp and value, so a run written at the wrong offset shows. Halves
  // of these integers are exact in a double, which allows comparing with ==.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = {1000 + i, 0.5 * static_cast<double>(i)};
  writeNode("/long", nodeOf<CoreDouble>({samples}));
  // Appended after the file was closed and opened again: the new row has index 230001 and lands
  // inside the partly filled third dataset chunk.
  writeNode("/long", nodeOf<CoreDouble>({{{7, 7.5}}}));
  const Hdf5Contents file = contents();
  EXPECT_EQ(file.chunks("/000/long/value"), std::vector<int64_t>{100000});
  const std::vector<double> values = file.numbers("/000/long/value");
  const std::vector<uint64_t> stamps = file.unsignedValues("/000/long/timestamp");
  // The lengths are asserted first because the loop indexes both vectors up to samples.size().
  ASSERT_EQ(values.size(), samples.size() + 1);
  ASSERT_EQ(stamps.size(), samples.size() + 1);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(values[i], samples[i].value) << i;
    ASSERT_EQ(stamps[i], samples[i].timestamp) << i;
  }
  EXPECT_EQ(values.back(), 7.5);
  // The second write must not add to the two attributes of the first.
  EXPECT_EQ(file.attributes("/000/long").size(), 2u);
}

// A chunk without samples stores the node's current value: the last sample of
// the last chunk, or the node's kept value when that chunk is empty too.
TEST_F(HDF5NodeWriterTest, EmptyChunksStoreTheCurrentValueOnce) {
  CoreDemodSample last{};
  last.timestamp = 42;
  last.x = 1.5;
  // The largest 32-bit value, expected unchanged in a uint64 column; a sign extension on the way
  // would show.
  last.dio = 4294967295u;
  auto demod = nodeOf<CoreDemodSample>({{}, {CoreDemodSample{}, last}});
  demod->setFlag(true);
  demod->chunks()[0]->header->createdtimestamp = 5;

  // Both chunks are empty, so no sample can supply the value and the 7 and 7.5 set on the next
  // line have to appear in the file.
  auto keptValue = nodeOf<CoreDouble>({{}, {}});
  keptValue->currentValue() = CoreDouble{7, 7.5};
  CoreImpedanceSample impedance{};
  impedance.timestamp = 3;
  // In these nodes the first chunk is empty, so pass 0 meets no samples, and the second chunk
  // supplies the current value. A sweeper wave of 50 points then gives 50 rows per signal but one
  // timestamp.
  CoreNodeTree tree{
      {"/demod", demod},
      {"/kept", keptValue},
      {"/integer", nodeOf<CoreInteger>({{}, {{8, -5}}})},
      {"/complex", nodeOf<CoreComplex>({{}, {{}}})},
      {"/scope", nodeOf<CoreScopeWave>({{}, {scopeWave({1, 2, 3})}})},
      {"/impedance", nodeOf<CoreImpedanceSample>({{}, {impedance}})},
      {"/sweeper", nodeOf<CoreSweeperWave>({{}, {sweeperWave(50, 1234)}})},
      {"/sweeper without columns", nodeOf<CoreSweeperWave>({{}, {CoreSweeperWave()}})},
  };
  writePass(tree, 0, {{"/demod", {0, 1}}});
  writePass(tree, 0, {{"/demod", {0, 1}}});  // the same empty chunks again: nothing added

  const Hdf5Contents file = contents();
  // The comparison is exact, so it also shows that an empty chunk gets no "chunkheader", even
  // though the node is flagged.
  EXPECT_EQ(columnsOf(file, "/000/demod"),
            merged({sameType({"x", "y", "frequency", "phase", "auxin0", "auxin1"}, "float64", 1),
                    sameType({"timestamp", "dio", "trigger"}, "uint64", 1)}));
  EXPECT_EQ(file.numbers("/000/demod/x"), std::vector<double>{1.5});
  EXPECT_EQ(file.unsignedValues("/000/demod/dio"), std::vector<uint64_t>{4294967295u});
  EXPECT_EQ(file.layout("/000/demod/x"), "contiguous");  // the node's fixed layout
  EXPECT_TRUE(file.attributes("/000/demod").empty());
  EXPECT_EQ(file.numbers("/000/kept/value"), std::vector<double>{7.5});
  EXPECT_EQ(file.unsignedValues("/000/kept/timestamp"), std::vector<uint64_t>{7});
  EXPECT_EQ(columnsOf(file, "/000/integer"),
            merged({sameType({"value"}, "int64", 1), sameType({"timestamp"}, "uint64", 1)}));
  EXPECT_EQ(file.signedValues("/000/integer/value"), std::vector<int64_t>{-5});
  // A type without columns leaves no group here, whereas a chunk with a sample would create an
  // empty one.
  EXPECT_FALSE(file.has("/000/complex"));
  EXPECT_EQ(columnsOf(file, "/000/scope"), kScopeColumns);
  // Eight float64 columns, flags, trigger and timestamp: 8 + 2 + 1 = 11.
  EXPECT_EQ(columnsOf(file, "/000/impedance").size(), 11u);
  EXPECT_EQ(file.unsignedValues("/000/impedance/timestamp"), std::vector<uint64_t>{3});  // handed over twice
  // Stored from the current value, the sweeper has its signals and timestamp but no
  // "sweeperheader".
  EXPECT_EQ(columnsOf(file, "/000/sweeper"),
            merged({sameType({"grid", "bandwidth", "value", "stddev", "pwr"}, "float64", 50),
                    {{"count", {"uint64", 50}}, {"timestamp", {"uint64", 1}}}}));
  EXPECT_EQ(file.unsignedValues("/000/sweeper/timestamp"), std::vector<uint64_t>{1234});
  EXPECT_FALSE(file.has("/000/sweeper without columns"));
  EXPECT_TRUE(file.attributes("/").empty());  // no chunk with samples was written
}

// Scope samples of every format reach the "wave" column: integer samples as
// int32 (the 16-bit ones widened), float samples as float. The waves after a
// chunk's first are left out with a warning that names the node.
TEST_F(HDF5NodeWriterTest, ScopeSamplesOfEveryFormatReachTheWaveColumn) {
  CoreScopeWave int16Wave = scopeWave({});
  int16Wave.sampleformat = 0;
  // Both ends of the 16-bit range, to show that widening keeps sign and value. sampleCount is
  // still 0 in this wave, yet three values are expected, so the column's length has to follow the
  // data vector.
  int16Wave.dataInt16 = {-32768, 7, 32767};
  CoreScopeWave int32Wave = scopeWave({});
  int32Wave.sampleformat = 1;
  // The lowest 32-bit value is written as a difference because 2147483648 by itself does not fit
  // an int.
  int32Wave.dataInt32 = {-2147483647 - 1, 5};
  testing::LogMessages log;
  writePass(CoreNodeTree{{"/int16", nodeOf<CoreScopeWave>({{int16Wave, int16Wave}})},
                         {"/int32", nodeOf<CoreScopeWave>({{int32Wave}})},
                         {"/float", nodeOf<CoreScopeWave>({{scopeWave({0.5f, -1})}})}},
            0);
  const Hdf5Contents file = contents();
  const struct {
    const char* group;
    std::pair<std::string, int64_t> column;
    std::vector<double> values;
  } cases[] = {
      {"/000/int16", {"int32", 3}, {-32768, 7, 32767}},
      {"/000/int32", {"int32", 2}, {-2147483648.0, 5}},
      {"/000/float", {"float32", 2}, {0.5, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(columnsOf(file, c.group).at("wave"), c.column);
    EXPECT_EQ(file.numbers(std::string(c.group) + "/wave"), c.values);
    // The sample format changes the type of "wave" only; the number of columns stays 24.
    EXPECT_EQ(columnsOf(file, c.group).size(), kScopeColumns.size());
  }
  // The whole list is compared, so the two nodes with a single wave must not cause a warning.
  EXPECT_EQ(log.messages("warning"),
            std::vector<std::string>{"HDF5 file keeps the first wave of each chunk of /int16: 1 of 2 waves of a chunk "
                                     "left out."});
}

// Flagged nodes: the chunk of the pass by identifier position, in the fixed
// layout, with "chunkheader"; a group written again keeps its first header and
// attributes.
TEST_F(HDF5NodeWriterTest, FlaggedNodesWriteTheChunkOfThePassWithItsHeader) {
  // The chunks differ in length and values, so the stored datasets tell which chunk was written.
  auto node = nodeOf<CoreDouble>({{{500, 5.0}}, {{300, 3.0}, {301, 3.5}}, {{900, 9.0}}});
  node->setFlag(true);
  node->setTimeBase(0.5);
  const uint64_t created[] = {500, 300, 900};
  for (size_t i = 0; i < 3; ++i) {
    ChunkHeader& header = *node->chunks()[i]->header;
    header.createdtimestamp = created[i];
    // The middle chunk, the one that gets written, has an empty name, which must be stored as an
    // empty string.
    header.name = i == 1 ? "" : "chunk " + std::to_string(i);
    header.gridrows = 1;
  }
  // These two come from the chunk's continuousTime, not from its ChunkHeader, but end up as
  // members of the same stored record.
  node->chunks()[1]->continuousTime.mindelta = 11;
  node->chunks()[1]->continuousTime.dataloss = true;
  // The created timestamps 500, 300, 900 sort to 300, 500, 900, so pass 0 must write chunk 1 with
  // 3.0 and 3.5. This list reads the same as the rank of each chunk and as the chunk of each rank,
  // so it does not tell the two apart.
  const Lists positions = {{"/dev1/x", {1, 0, 2}}};
  writePass(CoreNodeTree{{"/dev1/x", node}}, 0, positions, 1000);
  node->setTimeBase(1.0);
  // Makes the timestamps ascending (1, 300, 900), which matches the list 0, 1, 2 of the next pass.
  // Pass 1 then selects chunk 1 again, so the values stay 3.0 and 3.5.
  node->chunks()[0]->header->createdtimestamp = 1;
  writePass(CoreNodeTree{{"/dev1/x", node}}, 1, {{"/dev1/x", {0, 1, 2}}}, 1000);  // same group again
  writePass(CoreNodeTree{{"/dev1/x", node}}, 3, positions, 3);                      // no chunk: nothing

  const Hdf5Contents file = contents();
  // A pass that had written for group number 3 would have left a "003" beside this group.
  EXPECT_EQ(file.children("/"), std::vector<std::string>{"1000"});
  EXPECT_EQ(file.numbers("/1000/dev1/x/value"), (std::vector<double>{3.0, 3.5}));
  EXPECT_EQ(file.layout("/1000/dev1/x/value"), "contiguous");
  // Still the time base of the first write, 0.5, and not the 1.0 set between the passes.
  EXPECT_EQ(file.attributes("/1000/dev1/x"),
            (std::vector<std::pair<std::string, std::string>>{{"nodetype", "CoreDouble"}, {"timebase", "5E-1"}}));
  const auto& header = file.record("/1000/dev1/x/chunkheader");
  EXPECT_EQ(header.at("createdtimestamp").to_number<uint64_t>(), 300u);
  EXPECT_EQ(header.at("name").as_string(), "");
  EXPECT_EQ(header.at("mindelta").to_number<uint64_t>(), 11u);
  EXPECT_EQ(header.at("dataloss").to_number<int>(), 1);
  EXPECT_EQ(header.at("gridrows").to_number<int>(), 1);
}

TEST_F(HDF5NodeWriterTest, GroupsAreNumberedOnlyWhenTheCreatorSaysSo) {
  auto node = nodeOf<CoreDouble>({{{1, 1.0}}});
  writePass(CoreNodeTree{{"/a", node}}, 0, {}, 7, false);
  writePass(CoreNodeTree{{"/a", node}}, 0, {}, 7, true);
  const Hdf5Contents file = contents();
  // Without numbering, group number 7 is ignored and the chunk goes to "000"; with it the number
  // is padded to three digits.
  EXPECT_EQ(file.children("/"), (std::vector<std::string>{"000", "007"}));
}

// A node without the flag writes its chunk at the pass number; in a pass beyond
// its last chunk it writes nothing.
TEST_F(HDF5NodeWriterTest, NodesWithoutTheFlagSkipPassesBeyondTheirChunks) {
  auto node = nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}}});
  // The position list has one entry, yet pass 1 must write the second chunk: without the flag the
  // list does not limit the node. Passes 2 and 3 would create "002" and "003" if they wrote
  // anything.
  for (uint64_t pass = 0; pass < 4; ++pass) writePass(CoreNodeTree{{"/a", node}}, pass, {{"/a", {0}}}, pass);
  const Hdf5Contents file = contents();
  EXPECT_EQ(file.children("/"), (std::vector<std::string>{"000", "001"}));
  EXPECT_EQ(file.numbers("/001/a/value"), std::vector<double>{2.0});
}

TEST_F(HDF5NodeWriterTest, ChunkAndSweeperHeadersHaveTheirCompoundLayout) {
  // The two waves differ in flags, 5 and 6, so the stored header shows which of them it was taken
  // from.
  auto node = nodeOf<CoreSweeperWave>({{sweeperWave(3, 10, 5), sweeperWave(3, 20, 6)}});
  node->setFlag(true);
  node->chunks()[0]->header->createdtimestamp = 10;
  writePass(CoreNodeTree{{"/s", node}}, 0, {{"/s", {0}}});
  // The replacement has flags 7 and a new grid. After the second pass the grid must be the new one
  // while the header's flags are still 5.
  node->chunks()[0]->samples.front() = sweeperWave(3, 30, 7);
  node->chunks()[0]->samples.front().getDoubleSignal("grid") = {1, 2, 3};
  writePass(CoreNodeTree{{"/s", node}}, 0, {{"/s", {0}}});  // the header stays

  const Hdf5Contents file = contents();
  using Member = std::tuple<std::string, int64_t, std::string>;
  EXPECT_EQ(file.members("/000/s/sweeperheader"),
            (std::vector<Member>{{"samplecount", 0, "uint64"},
                                 {"flags", 8, "uint8"},
                                 {"sampleformat", 9, "uint8"},
                                 {"sweepmode", 10, "uint8"},
                                 {"bandwidthmode", 11, "uint8"}}));
  // The members end at byte 12; the 8-byte alignment of samplecount rounds the record up to 16.
  EXPECT_EQ(file.itemSize("/000/s/sweeperheader"), 16);
  EXPECT_EQ(file.shape("/000/s/sweeperheader"), std::vector<int64_t>{1});
  // The maximum equals the current length, so the header cannot be extended the way appended
  // columns are.
  EXPECT_EQ(file.maxShape("/000/s/sweeperheader"), std::vector<int64_t>{1});
  // samplecount 3, flags 5, format 0, sweep mode 2, bandwidth mode 3, padding zero
  EXPECT_EQ(file.storedBytes("/000/s/sweeperheader"), "03000000000000000500020300000000");
  EXPECT_EQ(file.numbers("/000/s/grid"), (std::vector<double>{1, 2, 3}));  // columns are overwritten

  // The offsets are part of the file format, including the holes: bandwidth ends at byte 16 but
  // center starts at 24. Reordering or resizing a member of the record changes what is checked
  // here.
  EXPECT_EQ(file.members("/000/s/chunkheader"),
            (std::vector<Member>{{"activerow", 0, "uint32"},         {"bandwidth", 8, "float64"},
                                 {"center", 24, "float64"},          {"changedtimestamp", 32, "uint64"},
                                 {"chunksizebytes", 40, "uint64"},   {"color", 48, "uint32"},
                                 {"createdtimestamp", 56, "uint64"}, {"dataloss", 64, "uint8"},
                                 {"flags", 68, "uint32"},            {"gridcoldelta", 72, "float64"},
                                 {"gridcoloffset", 80, "float64"},   {"gridcols", 88, "uint32"},
                                 {"griddirection", 92, "uint32"},    {"gridmode", 96, "uint32"},
                                 {"gridoperation", 100, "uint32"},   {"gridrepetitions", 104, "uint32"},
                                 {"gridrowdelta", 112, "float64"},   {"gridrowoffset", 120, "float64"},
                                 {"gridrows", 128, "uint32"},        {"groupindex", 132, "uint32"},
                                 {"mindelta", 136, "uint64"},        {"moduleflags", 144, "uint32"},
                                 {"name", 152, "string-vlen-ascii"}, {"nenbw", 160, "float64"},
                                 {"ratechange", 168, "uint8"},       {"status", 172, "uint32"},
                                 {"systemtime", 176, "uint64"},      {"trigger", 184, "uint64"},
                                 {"triggernumber", 192, "uint64"}}));
  EXPECT_EQ(file.itemSize("/000/s/chunkheader"), 200);
  EXPECT_EQ(file.layout("/000/s/chunkheader"), "contiguous");
}

// The records are zeroed before they are filled: whatever the memory held
// before, bytes outside the members are 0 in the file.
TEST_F(HDF5NodeWriterTest, RecordsCarryNoMemoryOutsideTheirMembers) {
  ChunkHeaderRecord chunkRecord;
  // Fills the record with a non-zero pattern in place of whatever memory might hold, so a byte
  // that filling leaves untouched is seen as 0xAA.
  std::memset(static_cast<void*>(&chunkRecord), 0xAA, sizeof chunkRecord);
  ChunkHeader header;
  // Sets all four bytes right before the first gap, so the zeros expected from byte 4 on are not
  // just a run of zeros from the member.
  header.activerow = 0x01010101;
  fillChunkHeaderRecord(chunkRecord, header, ContinuousTime());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&chunkRecord);
  // Half-open byte ranges between the members of the "chunkheader" layout: dataloss is the single
  // byte 64 and flags starts at 68, which gives {65, 68}. The last member ends at 200, the size of
  // the record, so there is no gap at the end.
  const std::pair<size_t, size_t> gaps[] = {{4, 8}, {16, 24}, {52, 56}, {65, 68}, {108, 112}, {148, 152}, {169, 172}};
  for (const auto& [from, to] : gaps) {
    for (size_t i = from; i < to; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }

  SweeperHeaderRecord sweeperRecord;
  std::memset(static_cast<void*>(&sweeperRecord), 0xAA, sizeof sweeperRecord);
  fillSweeperHeaderRecord(sweeperRecord, CoreSweeperWave::Header());
  const auto* sweeperBytes = reinterpret_cast<const uint8_t*>(&sweeperRecord);
  // The tail padding after bandwidthmode, the single byte at offset 11.
  for (size_t i = 12; i < 16; ++i) EXPECT_EQ(sweeperBytes[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace vorlix
