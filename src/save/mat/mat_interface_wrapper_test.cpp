// Whole MAT files written from node trees, read back by libmatio.
#include "save/mat/mat_interface_wrapper.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <stdexcept>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/vector_element_type.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "save/mat/mat_element.h"
#include "save/mat/mat_file.h"
#include "save/mat/testsupport/mat_bytes.h"
#include "save/mat/testsupport/matio_file.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {

namespace fs = boost::filesystem;
using testing::matioAt;
using testing::matioDims;
using testing::matioFieldNames;
using testing::matioReal;
using Dims = std::vector<size_t>;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

// A node of one chunk whose samples are the values; a module's result node when asked.
template <class T>
std::shared_ptr<qzData<T>> nodeOf(std::vector<T> samples, bool result = false) {
  // The outer vector is the list of chunks, so the samples become a single chunk. The flag decides
  // whether nodeTreeToMat treats the node as a module result, which keeps all its chunks.
  auto node = testing::nodeOf(std::vector<std::vector<T>>{std::move(samples)});
  node->setFlag(result);
  return node;
}

// Returns the base type so that the node can stand directly in a tree's initializer list; the
// number reads back as the field "value" of the node's structure.
std::shared_ptr<QzNode> doubleNode(double value) { return nodeOf(std::vector<CoreDouble>{{1, value}}); }

// Gives each test its own directory and keeps the opened file and the variables read from it alive
// until the test ends. Members are destroyed in reverse order: the variables first, then the file,
// then the directory.
class MATFileTest : public ::testing::Test {
 protected:
  std::string dir() const { return directory_.path(); }
  std::string path(const std::string& base, const std::string& index, const std::string& counter) const {
    return dir() + "/" + base + "_" + index + "/" + base + "_" + counter + ".mat";
  }
  // Saves the tree as sweep_000/sweep_00000.mat and opens it with libmatio.
  testing::MatioFile& saveAndOpen(const CoreNodeTree& tree) {
    // Each save in a test gets its own base name, so the first goes to t0_000/t0_00000.mat and a
    // second one to t1_000/t1_00000.mat.
    MATInterfaceWrapper wrapper(dir(), "t" + std::to_string(saves_), 0, 0);
    EXPECT_EQ(wrapper.save(tree), 1u);
    // The number is raised only here, after the wrapper has used it, so both lines name the same
    // file.
    file_ = std::make_unique<testing::MatioFile>(path("t" + std::to_string(saves_++), "000", "00000"));
    EXPECT_TRUE(file_->opened());
    return *file_;
  }
  matvar_t* variable(const std::string& name) {
    // Needs a preceding saveAndOpen. The vector owns what was read, so the raw pointer stays
    // usable for the rest of the test; callers check it for null before they go deeper.
    variables_.push_back(file_->read(name));
    return variables_.back().get();
  }

 private:
  testing::TemporaryDirectory directory_;
  int saves_ = 0;
  std::unique_ptr<testing::MatioFile> file_;
  std::vector<testing::MatVar> variables_;
};

// ---- Files and counters ----------------------------------------------------------

TEST_F(MATFileTest, EmptyTreeIsTheHeaderAndOnePlaceholder) {
  MATInterfaceWrapper wrapper(dir(), "sweep", 0, 0);
  EXPECT_EQ(wrapper.save(CoreNodeTree()), 1u);
  const std::string first = testing::readFile(path("sweep", "000", "00000"));
  // The header takes 128 bytes and the placeholder the other 56. This has to be an assertion that
  // stops the test, as the substr(128) below throws on a shorter file.
  ASSERT_EQ(first.size(), 184u);
  EXPECT_EQ(first.substr(0, 38), "MATLAB 5.0 MAT-file, Created by qzHTTP");
  EXPECT_EQ(testing::hexBytes(first.substr(128)),
            testing::hexBytes(testing::encodeElement(*makeMATPlaceholder())));
  EXPECT_EQ(wrapper.byteCount(), 184u);
  EXPECT_EQ(wrapper.reportedBytes(), 184u);
  EXPECT_EQ(wrapper.fileCounter(), 1u);

  wrapper.save(CoreNodeTree());
  EXPECT_TRUE(fs::exists(path("sweep", "000", "00001")));
  // The byte count adds up over the files of one folder index: 2 x 184.
  EXPECT_EQ(wrapper.byteCount(), 368u);

  // Three digits are the least width of the folder index, not a limit, and the counter starts from
  // the constructor's value.
  MATInterfaceWrapper thousand(dir(), "sweep", 1000, 7);
  thousand.save(CoreNodeTree());
  EXPECT_TRUE(fs::exists(path("sweep", "1000", "00007")));
}

TEST_F(MATFileTest, SetFileIndexStartsAgainOnlyForAnotherIndex) {
  MATInterfaceWrapper wrapper(dir(), "stream", 0, 0);
  wrapper.save(CoreNodeTree());
  // The index is unchanged, so the call returns at once and the next save would still be file 1.
  wrapper.setFileIndex(0);
  EXPECT_EQ(wrapper.fileCounter(), 1u);
  EXPECT_EQ(wrapper.byteCount(), 184u);
  wrapper.setFileIndex(3);
  EXPECT_EQ(wrapper.fileCounter(), 0u);
  EXPECT_EQ(wrapper.byteCount(), 0u);
  // A new index clears the running count but not the reported one, which keeps the figure of the
  // last save until the next save replaces it.
  EXPECT_EQ(wrapper.reportedBytes(), 184u);
  wrapper.save(CoreNodeTree());
  EXPECT_TRUE(fs::exists(path("stream", "003", "00000")));
  // Again 184, not 368: the count restarted at 0 with the new folder.
  EXPECT_EQ(wrapper.reportedBytes(), 184u);
}

TEST_F(MATFileTest, PathsOfAtMost260CharactersAreWritten) {
  // <dir>/<base>_000/<base>_00000.mat is 16 characters plus the directory plus twice the base.
  std::string directory = dir() + "/d";
  // The remaining length is split between two copies of the base name, so it must be even. A
  // directory of 21 characters leaves 223; one more "d" makes it 222 and the base 111 characters
  // long.
  if ((260 - 16 - directory.size()) % 2 != 0) directory += "d";
  const std::string base((260 - 16 - directory.size()) / 2, 'b');
  MATInterfaceWrapper fits(directory, base, 0, 0);
  fits.save(CoreNodeTree());
  EXPECT_TRUE(fs::exists(directory + "/" + base + "_000/" + base + "_00000.mat"));

  // One more character in the directory gives 261, the first length that is refused. The folder is
  // made before the path is measured, so the test looks for the file and not for the folder.
  MATInterfaceWrapper tooLong(directory + "x", base, 0, 0);
  const std::string file = directory + "x/" + base + "_000/" + base + "_00000.mat";
  ASSERT_EQ(file.size(), 261u);
  VORLIX_EXPECT_THROW_TEXT(tooLong.save(CoreNodeTree()), QZAPIException,
                           "Too long path string '" + file + "'.");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(tooLong.fileCounter(), 0u);
}

// ---- Failures leave no file and no counted save -----------------------------------

TEST_F(MATFileTest, FileThatCannotBeCreatedRaises) {
  // Opening a directory for writing fails, so save throws with no descriptor in hand; OpenFile
  // then counts the file as not created and does not try to unlink the path.
  fs::create_directories(path("sweep", "000", "00000"));  // a folder where the file belongs
  MATInterfaceWrapper wrapper(dir(), "sweep", 0, 0);
  const std::string text = testing::thrownText<QZAPIException>([&] { wrapper.save(CoreNodeTree()); });
  // A result of 0 from rfind with start 0 means the text begins with this prefix. The system's
  // reason follows it and is left out of the comparison because its wording varies.
  EXPECT_EQ(text.rfind("Cannot create MAT file '" + path("sweep", "000", "00000") + "'", 0), 0u) << text;
  EXPECT_EQ(wrapper.fileCounter(), 0u);
  EXPECT_EQ(wrapper.byteCount(), 0u);
  EXPECT_EQ(wrapper.reportedBytes(), 0u);
}

TEST_F(MATFileTest, FileThatCannotBeWrittenRaisesAndGoes) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir() + "/sweep_000");
  // The device can be opened, but writing to it fails as on a full disk. This gets save past the
  // creation of the file and into its write failure branch.
  fs::create_symlink("/dev/full", path("sweep", "000", "00000"));
  MATInterfaceWrapper wrapper(dir(), "sweep", 0, 0);
  const std::string text = testing::thrownText<QZAPIException>([&] { wrapper.save(CoreNodeTree()); });
  EXPECT_EQ(text.rfind("Writing MAT file '" + path("sweep", "000", "00000") + "' failed", 0), 0u) << text;
  // OpenFile unlinks the path it opened, which removes the link and leaves the device in place.
  EXPECT_FALSE(fs::is_symlink(path("sweep", "000", "00000")));
  EXPECT_EQ(wrapper.fileCounter(), 0u);
  EXPECT_EQ(wrapper.byteCount(), 0u);
}

TEST_F(MATFileTest, TreeThatCannotBeConvertedCreatesNoFile) {
  CoreScopeWave wave;
  // Stands for data the conversion refuses; the message checked below names this number.
  wave.sampleformat = 3;
  CoreNodeTree badScope{{"/dev1/scopes/0/wave", nodeOf(std::vector<CoreScopeWave>{wave})}};
  // 4294967296 is one more than the largest number a path level may have.
  CoreNodeTree badPath{{"/dev1/demods/4294967296/sample", doubleNode(1)}};
  MATInterfaceWrapper wrapper(dir(), "sweep", 0, 0);
  VORLIX_EXPECT_THROW_TEXT(wrapper.save(badScope), QZException, "Not supported scope sample format 3");
  EXPECT_THROW(wrapper.save(badPath), std::out_of_range);
  // Not even the folder may exist: save converts, names and sizes the tree before it touches the
  // disk.
  EXPECT_FALSE(fs::exists(dir() + "/sweep_000"));
  EXPECT_EQ(wrapper.fileCounter(), 0u);
  // The next good save takes the file name the failed ones would have had.
  wrapper.save(CoreNodeTree{{"/dev1/x", doubleNode(1)}});
  // The same wrapper is used again, so file 00000 shows that the failed saves did not move its
  // counter.
  EXPECT_TRUE(fs::exists(path("sweep", "000", "00000")));
}

// A tree beyond the format's 4 GiB is refused while its size is worked out,
// before any sample is read and before a file exists.
TEST_F(MATFileTest, ATreeBeyondTheFormatsLimitIsRefusedBeforeAnySampleIsRead) {
  uint64_t reads = 0;
  // Counts its calls and supplies no values, so a column of any length can be described without
  // holding its data.
  const MATValueSource<uint64_t> counted = [&reads](uint64_t, uint64_t, uint64_t*) { ++reads; };
  MATStruct root("", 1, 1, std::vector<std::string>{"dev1"});
  // 600 million values of 8 bytes are 4.8 billion bytes, more than the 4294967296 that 4 GiB
  // allows.
  root.setField(0, 0, 0, std::make_shared<MATColumn<uint64_t>>(1, 600'000'000, mxUINT64_CLASS, nullptr, counted));
  // The two calls come in the same order as in save, and updateSize is the one that must throw.
  root.clearNestedNames(0);
  EXPECT_THROW(root.updateSize(), QZException);
  EXPECT_EQ(reads, 0u);
}

// A node that is no module result keeps its last chunk only; the chunks left
// out are named in a warning.
TEST_F(MATFileTest, ChunksLeftOutOfANodeAreWarnedAbout) {
  // Must exist before the save, since the warnings are logged while the tree is converted.
  testing::LogMessages log;
  auto three = testing::nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}}, {{3, 3.0}}});
  auto two = testing::nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}}});
  auto result = testing::nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}}});
  // The flag marks a module result, so this node has two chunks like the one above but must not
  // cause a warning.
  result->setFlag(true);
  saveAndOpen(CoreNodeTree{{"/dev1/three", three}, {"/dev1/two", two}, {"/dev1/result", result},
                           {"/dev1/one", doubleNode(1)}});
  // The text counts the chunks left out, not those present: three chunks give 2 and the plural,
  // two give 1 and the singular. The node with a single chunk loses nothing and stays silent.
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"MAT file keeps only the last chunk of /dev1/three: 2 older chunks left out.",
                                      "MAT file keeps only the last chunk of /dev1/two: 1 older chunk left out."}));
  EXPECT_EQ(matioReal(matioAt(variable("dev1"), ".three.value")), Values{3});
}

TEST_F(MATFileTest, DorvanVectorNodesArePlaceholders) {
  auto dorvan = std::make_shared<qzData<DorvanDemodulatorVectorData>>(true);
  // The node needs a chunk here, because mattreeToMat turns a node without chunks into a
  // placeholder before the visitor sees it. With one, the placeholder comes from the visitor.
  dorvan->growBy(1);
  dorvan->lastDataChunk().samples.emplace_back();
  auto& file = saveAndOpen(CoreNodeTree{{"/dev1/qa/vector", dorvan}, {"/dev1/x", doubleNode(2)}});
  matvar_t* dev1 = variable("dev1");
  ASSERT_TRUE(dev1);
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev1, ".qa.vector")));
  // The neighbouring node must still be readable, so the placeholder keeps its place without
  // disturbing the fields after it.
  EXPECT_EQ(matioReal(matioAt(dev1, ".x.value")), Values{2});
  (void)file;
}

// ---- Paths become structures ------------------------------------------------------

TEST_F(MATFileTest, NumericLevelsSelectStructureArrayElements) {
  // A number in a path becomes the index of the name that follows it. In /dev1/demods/1/sample it
  // picks the second element of "sample", and "demods" becomes as wide as its longest field, here
  // 1 x 2. Paths count from 0, the elements read back from 1.
  auto& file = saveAndOpen(CoreNodeTree{{"/dev1/demods/0/sample", doubleNode(10)},
                                        {"/dev1/demods/1/sample", doubleNode(11)},
                                        {"/dev1/sigouts/0/enables/3", doubleNode(12)},
                                        {"/dev1/oscs/2/freq", doubleNode(13)},
                                        {"/dev1/pids/0/rate", doubleNode(14)},
                                        {"/dev1/pids/1/value", doubleNode(15)}});
  EXPECT_EQ(file.variableNames(), Names{"dev1"});
  matvar_t* dev1 = variable("dev1");
  ASSERT_TRUE(dev1);
  EXPECT_EQ(matioDims(dev1), (Dims{1, 1}));
  EXPECT_EQ(matioFieldNames(dev1), (Names{"demods", "oscs", "pids", "sigouts"}));
  EXPECT_EQ(matioDims(matioAt(dev1, ".demods")), (Dims{1, 2}));
  EXPECT_EQ(matioReal(matioAt(dev1, ".demods(1).sample.value")), Values{10});
  EXPECT_EQ(matioReal(matioAt(dev1, ".demods(2).sample.value")), Values{11});
  // A trailing number selects an element of the field "value".
  EXPECT_EQ(matioDims(matioAt(dev1, ".sigouts.enables")), (Dims{1, 4}));
  EXPECT_EQ(matioFieldNames(matioAt(dev1, ".sigouts.enables")), Names{"value"});
  // The first "value" is the field added for the trailing number, the second is the field of the
  // node's own structure.
  EXPECT_EQ(matioReal(matioAt(dev1, ".sigouts.enables(4).value.value")), Values{12});
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev1, ".sigouts.enables(1).value")));
  // Indices no path names are placeholders.
  EXPECT_EQ(matioDims(matioAt(dev1, ".oscs")), (Dims{1, 3}));
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev1, ".oscs(1).freq")));
  EXPECT_EQ(matioReal(matioAt(dev1, ".oscs(3).freq.value")), Values{13});
  // Fields in key order; a field with fewer elements leaves placeholders.
  EXPECT_EQ(matioFieldNames(matioAt(dev1, ".pids")), (Names{"rate", "value"}));
  // "rate" has one element and "value" has two, so the array is 1 x 2. The two placeholders
  // checked next arise differently: pids(2).rate lies past the end of "rate" and is never set,
  // while pids(1).value is a position that exists without a node.
  EXPECT_EQ(matioReal(matioAt(dev1, ".pids(1).rate.value")), Values{14});
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev1, ".pids(2).rate")));
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev1, ".pids(1).value")));
}

TEST_F(MATFileTest, NamesTopLevelsAndHiddenNodes) {
  auto& file = saveAndOpen(CoreNodeTree{{"/dev10/x", doubleNode(1)},
                                        {"/dev2/a.b", doubleNode(2)},
                                        {"/dev2/a_b", doubleNode(3)},
                                        {"/dev2/x", doubleNode(4)},
                                        {"/dev2/x/y", doubleNode(5)}});
  // Numbers inside names are compared by value, so dev2 comes before dev10, although plain text
  // order would put dev10 first.
  EXPECT_EQ(file.variableNames(), (Names{"dev2", "dev10"}));
  matvar_t* dev2 = variable("dev2");
  ASSERT_TRUE(dev2);
  EXPECT_EQ(matioFieldNames(dev2), (Names{"a_b", "x"}));
  // /dev2/a.b and /dev2/a_b meet at a_b: the later path's node stays.
  EXPECT_EQ(matioReal(matioAt(dev2, ".a_b.value")), Values{3});
  // The node of /dev2/x is hidden by /dev2/x/y.
  EXPECT_EQ(matioFieldNames(matioAt(dev2, ".x")), Names{"y"});
  EXPECT_EQ(matioReal(matioAt(dev2, ".x.y.value")), Values{5});
}

TEST_F(MATFileTest, NumberBeforeTheFirstNameMakesTheRootAnArray) {
  // The leading 3 is the index of "x" in the root itself, which becomes a 1 x 4 array. A root of
  // one element is what lets each of its fields be written as a variable of its own.
  auto& file = saveAndOpen(CoreNodeTree{{"/3/x", doubleNode(7)}});
  EXPECT_EQ(file.variableNames(), Names{""});
}

// ---- A tree of every kind of data -----------------------------------------------

TEST_F(MATFileTest, InstrumentTreeReadsBackByItsPaths) {
  std::vector<CoreDemodSample> demods;
  for (int k = 0; k < 5; ++k)
    demods.push_back({uint64_t(1000 + k), 0.1 * k, -0.1 * k, 1e5, 0.5, uint32_t(k), 0, 1, 2});
  auto demod = nodeOf(demods);
  demod->growBy(1);  // a plain node writes its last chunk only
  // The new last chunk has two samples against five in the first, so the values read back tell
  // which chunk was written.
  demod->lastDataChunk().samples = {demods[0], demods[1]};

  CoreSweeperWave sweep(SweepPointStatistics(std::in_place_index<0>), 3, 0, 0, 0);
  sweep.getDoubleSignal("grid") = {1e3, 2e3, 3e3};
  sweep.getDoubleSignal("value") = {0.5, 0.25, 0.125};
  auto sweeper = nodeOf(std::vector<CoreSweeperWave>{sweep}, true);

  CoreScopeWave wave;
  wave.channelCount = 1;
  wave.sampleCount = 4;
  wave.dataInt16 = {1, 2, 3, 4};
  auto scope = nodeOf(std::vector<CoreScopeWave>{wave}, true);
  // Unlike the demodulator node above, this one is flagged as a module result, so its second chunk
  // adds to the first instead of replacing it in the file.
  scope->growBy(1);
  wave.dataInt16 = {5, 6, 7, 8};
  scope->lastDataChunk().samples = {wave};

  // The four bytes form two 16-bit elements with the low byte first, which read back as 1 and 2.
  CoreVectorData vector(QZ_VECTOR_ELEMENT_TYPE_UINT16, std::vector<uint8_t>{1, 0, 2, 0});
  // Every member has a different number, so a field filled from the wrong member would show.
  auto trigger = nodeOf(std::vector<CoreTriggerSample>{{5, 6, 7, 8, 9, 10, 11}});
  auto text = nodeOf(std::vector<CoreString>{{3, "LI"}});

  auto& file =
      saveAndOpen(CoreNodeTree{{"/dev1234/demods/0/sample", demod},
                               {"/dev1234/demods/3/sample", nodeOf(demods)},
                               {"/dev1234/sweeps/0/sample", sweeper},
                               {"/dev1234/scopes/0/wave", scope},
                               {"/dev1234/vectors/wave", nodeOf(std::vector<CoreVectorData>{vector})},
                               {"/dev1234/triggers/in", trigger},
                               {"/dev1234/features/devtype", text}});
  EXPECT_EQ(file.variableNames(), Names{"dev1234"});
  matvar_t* dev = variable("dev1234");
  ASSERT_TRUE(dev);
  EXPECT_EQ(matioFieldNames(dev), (Names{"demods", "features", "scopes", "sweeps", "triggers", "vectors"}));

  EXPECT_EQ(matioDims(matioAt(dev, ".demods")), (Dims{1, 4}));
  // Two values, from the node's last chunk; the first chunk would have given five.
  EXPECT_EQ(matioReal(matioAt(dev, ".demods(1).sample.x")), (Values{0, 0.1}));
  // Beside the eight sample arrays the structure has a "header" and a "time" field, and the order
  // is that of the writer, not alphabetical as for path levels.
  EXPECT_EQ(
      matioFieldNames(matioAt(dev, ".demods(1).sample")),
      (Names{"header", "timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1", "time"}));
  EXPECT_EQ(matioDims(matioAt(dev, ".demods(4).sample.timestamp")), (Dims{1, 5}));
  EXPECT_EQ(testing::matioUint64(matioAt(dev, ".demods(4).sample.timestamp")),
            (std::vector<uint64_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(dev, ".demods(2).sample")));

  // Module results: one cell per chunk.
  matvar_t* sweepCell = matioAt(dev, ".sweeps.sample");
  ASSERT_TRUE(sweepCell);
  EXPECT_EQ(sweepCell->class_type, MAT_C_CELL);
  // A module result is a cell array even when it has a single chunk, so readers index it the same
  // way for any number of chunks.
  EXPECT_EQ(matioDims(sweepCell), (Dims{1, 1}));
  EXPECT_EQ(matioReal(matioAt(dev, ".sweeps.sample{1}.value")), (Values{0.5, 0.25, 0.125}));
  EXPECT_EQ(matioDims(matioAt(dev, ".scopes.wave")), (Dims{1, 2}));
  EXPECT_EQ(matioReal(matioAt(dev, ".scopes.wave{1}.wave")), (Values{1, 2, 3, 4}));
  EXPECT_EQ(matioReal(matioAt(dev, ".scopes.wave{2}.wave")), (Values{5, 6, 7, 8}));
  // One channel of four samples reads back as a column, whereas the demodulator arrays above are
  // rows.
  EXPECT_EQ(matioDims(matioAt(dev, ".scopes.wave{2}.wave")), (Dims{4, 1}));

  EXPECT_EQ(matioAt(dev, ".vectors.wave.value")->class_type, MAT_C_UINT16);
  EXPECT_EQ(matioReal(matioAt(dev, ".vectors.wave.value")), (Values{1, 2}));
  EXPECT_EQ(matioReal(matioAt(dev, ".triggers.in.awgtrigger")), Values{9});
  // The text is an element of a cell, and its characters are compared by their codes.
  EXPECT_EQ(matioReal(matioAt(dev, ".features.devtype.value{1}")), (Values{'L', 'I'}));
}

// ---- Reading our own files ----------------------------------------------------------

TEST_F(MATFileTest, WrittenFilesReadBackThroughTheElementReader) {
  MATInterfaceWrapper wrapper(dir(), "own", 0, 0);
  wrapper.save(CoreNodeTree{{"/dev1/demods/0/sample", nodeOf(std::vector<CoreDemodSample>{{1, 0.5}})},
                            {"/dev2/x", doubleNode(3)}});
  std::ifstream stream(path("own", "000", "00000"), std::ios::binary);
  const auto elements = readMATFile(stream);
  // Each field of the root is written as an element of its own, so two devices give two elements.
  // The test must stop here on another count, as both are indexed below.
  ASSERT_EQ(elements.size(), 2u);
  auto dev1 = std::dynamic_pointer_cast<MATStruct>(elements[0]);
  ASSERT_TRUE(dev1);
  EXPECT_EQ(dev1->fieldNames, Names{"demods"});
  // The parts of a Level 5 array start with flags, dimensions and name, so child 2 is the name;
  // the cast relies on that order, while at() throws if there are fewer parts.
  EXPECT_EQ(static_cast<const MATName&>(*elements[1]->children.at(2)).name, "dev2");
}

}  // namespace
}  // namespace vorlix
