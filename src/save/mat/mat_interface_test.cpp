// Chunk structures, each written as the variable "v" of a file and read back with
// libmatio.
#include "save/mat/mat_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "save/mat/mat_element.h"
#include "save/mat/testsupport/mat_bytes.h"
#include "save/mat/testsupport/matio_file.h"

namespace vorlix {
namespace {

using testing::matioAt;
using testing::matioDims;
using testing::matioFieldNames;
using testing::matioReal;
using Dims = std::vector<size_t>;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

// Writes elements as top-level variables and reads them back with libmatio.
class ReadBack : public ::testing::Test {
 protected:
  // Encodes the element as a complete file and loads it again. The returned pointer belongs to
  // variables_ and stays valid until the test ends, so a test may hold several results at once.
  // Failures are EXPECTs because an ASSERT cannot be used in a function that returns a value;
  // callers get null when the variable could not be read.
  matvar_t* read(const std::shared_ptr<MATBase>& element) {
    // A 1 x 1 structure with the single field "v": encodeFile turns its field into the top-level
    // variable of that name.
    MATStruct root("", 1, 1, Names{"v"});
    root.setField(0, 0, 0, element);
    // The counter gives each call its own file, so a later read in the same test does not
    // overwrite an earlier one.
    const std::string path = directory_.path() + "/v" + std::to_string(files_++) + ".mat";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // libmatio opens it.
    std::ofstream(path, std::ios::binary) << testing::encodeFile(root);
    testing::MatioFile file(path);
    EXPECT_TRUE(file.opened());
    variables_.push_back(file.read("v"));
    EXPECT_TRUE(variables_.back());
    return variables_.back().get();
  }
  // The columns read from the chunk while the element is encoded, which happens inside this call.
  // A temporary chunk as the argument therefore lives long enough.
  template <class T>
  matvar_t* read(const qzDataChunk<T>& chunk, bool timestamped = true) {
    // `timestamped` matters for scope waves, whose two layouts are both tested below.
    return read(MATInterface(chunk, timestamped).element());
  }

 private:
  // Declared before variables_, so it is destroyed after them.
  testing::TemporaryDirectory directory_;
  int files_ = 0;
  // Owns what read returned; the raw pointers used in the tests point into these.
  std::vector<testing::MatVar> variables_;
};

// Leaves the header and the status at their defaults; tests that need a grid or a name set them on
// the returned chunk.
template <class T>
qzDataChunk<T> chunkOf(std::vector<T> samples) {
  qzDataChunk<T> chunk;
  chunk.samples = std::move(samples);
  return chunk;
}

// Sample k has the value k and the timestamp 100 + k, so a value read back tells which sample it
// came from.
std::vector<CoreDouble> doubles(int n) {
  std::vector<CoreDouble> samples;
  for (int k = 0; k < n; ++k) samples.push_back({uint64_t(100 + k), double(k)});
  return samples;
}

// ---- Shared pieces -----------------------------------------------------------------

TEST_F(ReadBack, HeaderStructureHoldsEveryHeaderFieldInOrder) {
  // The fields get distinct values that follow their position: 1 to 18 for the integers, with the
  // name in place 7, then 19.5 to 25.5 for the doubles. Two swapped fields would show.
  ChunkHeader header;
  header.systemtime = 1;
  header.createdtimestamp = 2;
  header.changedtimestamp = 3;
  header.flags = 4;
  header.moduleflags = 5;
  header.chunksizebytes = 6;
  // Holds a character reference, so the check below also covers the decoding.
  header.name = "a&#65;b";
  header.status = 8;
  header.groupindex = 9;
  header.color = 10;
  header.activerow = 11;
  header.triggernumber = 12;
  header.gridrows = 13;
  header.gridcols = 14;
  header.gridmode = 15;
  header.gridoperation = 16;
  header.griddirection = 17;
  header.gridrepetitions = 18;
  header.gridcoldelta = 19.5;
  header.gridcoloffset = 20.5;
  header.gridrowdelta = 21.5;
  header.gridrowoffset = 22.5;
  header.bandwidth = 23.5;
  header.center = 24.5;
  header.nenbw = 25.5;
  matvar_t* v = read(MATInterface::headerStruct(header));
  const Names fields{"systemtime",    "createdtimestamp", "changedtimestamp",
                     "flags",         "moduleFlags",      "chunksizebytes",
                     "name",          "status",           "groupindex",
                     "color",         "activerow",        "triggernumber",
                     "gridrows",      "gridcols",         "gridmode",
                     "gridoperation", "griddirection",    "gridrepetitions",
                     "gridcoldelta",  "gridcoloffset",    "gridrowdelta",
                     "gridrowoffset", "bandwidth",        "center",
                     "nenbw"};
  // Fatal on a mismatch, because the loop below looks up the fields by these names.
  ASSERT_EQ(matioFieldNames(v), fields);
  // In field order, one entry per name; the loop uses the same index for both lists.
  const matio_classes classes[] = {MAT_C_UINT64, MAT_C_UINT64, MAT_C_UINT64, MAT_C_UINT32, MAT_C_UINT32,
                                   MAT_C_UINT64, MAT_C_CHAR,   MAT_C_UINT32, MAT_C_UINT32, MAT_C_UINT32,
                                   MAT_C_UINT32, MAT_C_UINT64, MAT_C_UINT32, MAT_C_UINT32, MAT_C_UINT32,
                                   MAT_C_UINT32, MAT_C_UINT32, MAT_C_UINT32, MAT_C_DOUBLE, MAT_C_DOUBLE,
                                   MAT_C_DOUBLE, MAT_C_DOUBLE, MAT_C_DOUBLE, MAT_C_DOUBLE, MAT_C_DOUBLE};
  for (size_t k = 0; k < fields.size(); ++k) {
    SCOPED_TRACE(fields[k]);
    matvar_t* field = matioAt(v, "." + fields[k]);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->class_type, classes[k]);
    // Index 6 is "name", the one text among numbers: "a&#65;b" has to come back as "aAb".
    if (k == 6) {
      EXPECT_EQ(testing::matioText(field), "aAb");
    } else {
      // Index 17 gives 18 and index 18 gives 19.5, matching the values set above.
      EXPECT_EQ(matioReal(field), Values{k < 18 ? double(k + 1) : k + 1.5});
    }
  }
}

TEST_F(ReadBack, StatusStructureAndItsWarnings) {
  // Captures from here on, before the chunk is converted, as the warnings are logged during the
  // conversion.
  testing::LogMessages log(logging::Severity::warning);
  ContinuousTime status;
  status.trigger = 7;
  status.dataloss = true;
  status.invalidtimestamp = true;
  status.mindelta = 256;
  status.detectSampleLoss = true;  // poll flags are not written
  // Holds no samples: the status structure and its warnings do not depend on there being data.
  qzDataChunk<CoreDemodSample> demod;
  demod.continuousTime = status;
  matvar_t* v = read(demod);
  matvar_t* time = matioAt(v, ".time");
  ASSERT_TRUE(time);
  EXPECT_EQ(matioFieldNames(time),
            (Names{"trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"}));
  EXPECT_EQ(matioReal(matioAt(time, ".trigger")), Values{7});
  // The class alone would not show this: logical arrays are marked by a separate flag.
  EXPECT_TRUE(matioAt(time, ".dataloss")->isLogical);
  EXPECT_EQ(matioReal(matioAt(time, ".dataloss")), Values{1});
  EXPECT_EQ(matioReal(matioAt(time, ".blockloss")), Values{0});
  EXPECT_EQ(matioReal(matioAt(time, ".invalidtimestamp")), Values{1});
  EXPECT_EQ(matioReal(matioAt(time, ".mindelta")), Values{256});
  // Checks text, order and number of the warnings at once. Taking them also empties the capture,
  // which the last check of this test relies on.
  EXPECT_EQ(log.take(), (Names{"[warning] Data loss detected. Check data loss indicators.",
                               "[warning] Timestamp delta detected. Timestamp data may be invalid."}));
  // A chunk type without status structure says nothing about the same status block.
  qzDataChunk<CoreDouble> plain;
  plain.continuousTime = status;
  // Building the element is enough, since nothing about the status is logged later, when it is
  // written.
  MATInterface quiet(plain, true);
  EXPECT_TRUE(log.take().empty());
}

// ---- Grid shapes -------------------------------------------------------------------

struct GridCase {
  // One sample count and header grid with the dimensions and values expected in the file.
  const char* name;
  int samples;
  uint32_t gridRows;
  uint32_t gridColumns;
  Dims dims;
  Values values;  // column-major; empty: the sample order
};

// Adds the parameter to the fixture, so the grid cases can use read as the other tests do.
class GridShapes : public ReadBack, public ::testing::WithParamInterface<GridCase> {};

// Sets the grid in the header, independent of the sample count, and compares the shape and the
// order of the values in the file.
TEST_P(GridShapes, ArraysTakeTheGridOnlyWhenItFits) {
  const GridCase& c = GetParam();
  auto chunk = chunkOf(doubles(c.samples));
  chunk.header->gridrows = c.gridRows;
  chunk.header->gridcols = c.gridColumns;
  matvar_t* v = read(chunk);
  // Both columns must take the same shape, although one holds uint64 and the other double.
  for (const char* field : {".timestamp", ".value"}) {
    ASSERT_TRUE(matioAt(v, field));
    EXPECT_EQ(matioDims(matioAt(v, field)), c.dims) << field;
  }
  Values expected = c.values;
  // Cases with a single row or column keep the sample order, so they leave `values` empty. For a
  // chunk without samples the loop adds nothing and the expected list stays empty.
  if (expected.empty()) {
    for (int k = 0; k < c.samples; ++k) expected.push_back(k);
  }
  EXPECT_EQ(matioReal(matioAt(v, ".value")), expected);
}

// Samples run along the rows of the grid while the file stores columns: on 3 x 4, row r and column
// c hold sample 4r + c, so the first column is 0, 4, 8. Eleven samples do not fill that grid and
// become 1 x 11. With 0 x 5 and no samples the products agree, so the shape is kept.
INSTANTIATE_TEST_SUITE_P(
    Chunks, GridShapes,
    ::testing::Values(GridCase{"Grid", 12, 3, 4, {3, 4}, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
                      GridCase{"GridNotMatching", 11, 3, 4, {1, 11}, {}},
                      GridCase{"NoGrid", 5, 0, 0, {1, 5}, {}}, GridCase{"OneColumnGrid", 3, 3, 1, {3, 1}, {}},
                      GridCase{"Empty", 0, 0, 0, {0, 0}, {}},
                      GridCase{"EmptyWithZeroRows", 0, 0, 5, {0, 5}, {}},
                      // 65536 x 65536 wraps to 0 in 32 bits; no shape without data.
                      GridCase{"ProductBeyond32Bits", 0, 65536, 65536, {0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 2 x 2 grid would fit the four samples, so 1 x 4 shows that it is ignored and not merely
// rejected as unsuitable.
TEST_F(ReadBack, CounterSamplesIgnoreTheGrid) {
  auto chunk = chunkOf(std::vector<CoreCounterSample>{{1, -5, -1}, {2, 6, 3}, {3, 7, 4}, {4, 8, 5}});
  chunk.header->gridrows = 2;
  chunk.header->gridcols = 2;
  matvar_t* v = read(chunk);
  EXPECT_EQ(matioFieldNames(v), (Names{"header", "timestamp", "counter", "trigger"}));
  EXPECT_EQ(matioDims(matioAt(v, ".counter")), (Dims{1, 4}));
  EXPECT_EQ(matioAt(v, ".counter")->class_type, MAT_C_INT32);
  EXPECT_EQ(matioReal(matioAt(v, ".counter")), (Values{-5, 6, 7, 8}));
  EXPECT_EQ(matioAt(v, ".trigger")->class_type, MAT_C_UINT32);
  // The first trigger is -1, and its bits read as uint32 give 4294967295. The counter above keeps
  // its sign.
  EXPECT_EQ(matioReal(matioAt(v, ".trigger")), (Values{4294967295.0, 3, 4, 5}));
  // One row even without samples, unlike the 0 x 0 of types that follow the grid.
  EXPECT_EQ(matioDims(matioAt(read(qzDataChunk<CoreCounterSample>()), ".counter")), (Dims{1, 0}));
}

// ---- Sample structures -------------------------------------------------------------

TEST_F(ReadBack, DemodulatorSamples) {
  // The seventh value, 99, is the trigger. It has no field in the file, and the auxiliary inputs
  // after it must still come out as 0.5 and 0.75.
  CoreDemodSample a{10, 1.5, -2.5, 1e6, 0.25, 0x81, 99, 0.5, 0.75};
  CoreDemodSample b{11, 0, 0, 0, 0, 0, 98, 0, 0};
  matvar_t* v = read(chunkOf(std::vector<CoreDemodSample>{a, b}));
  // The names also show that the trigger is absent and that the DIO value is called "bits".
  EXPECT_EQ(matioFieldNames(v), (Names{"header", "timestamp", "x", "y", "frequency", "phase", "bits",
                                       "auxin0", "auxin1", "time"}));
  // Read as 64-bit integers, without a detour through double.
  EXPECT_EQ(testing::matioUint64(matioAt(v, ".timestamp")), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(matioReal(matioAt(v, ".x")), (Values{1.5, 0}));
  EXPECT_EQ(matioReal(matioAt(v, ".y")), (Values{-2.5, 0}));
  EXPECT_EQ(matioReal(matioAt(v, ".frequency")), (Values{1e6, 0}));
  EXPECT_EQ(matioReal(matioAt(v, ".phase")), (Values{0.25, 0}));
  EXPECT_EQ(matioAt(v, ".bits")->class_type, MAT_C_UINT32);
  EXPECT_EQ(matioReal(matioAt(v, ".bits")), (Values{0x81, 0}));
  EXPECT_EQ(matioReal(matioAt(v, ".auxin0")), (Values{0.5, 0}));
  EXPECT_EQ(matioReal(matioAt(v, ".auxin1")), (Values{0.75, 0}));
  // Spot check that the common header structure is present; its content has its own test.
  EXPECT_EQ(matioFieldNames(matioAt(v, ".header")).size(), 25u);
}

// One sample per type, with the members numbered in order where possible, so that a value under a
// wrong name is noticed.
TEST_F(ReadBack, OtherSampleStructures) {
  struct Case {
    const char* name;
    matvar_t* v;
    Names fields;
  };
  // The results are all held at the same time, which works because the fixture keeps what it has
  // read.
  const Case cases[] = {
      {"aux",
       read(chunkOf(std::vector<CoreAuxInSample>{{1, 0.5, 1.5}})),
       {"header", "timestamp", "ch0", "ch1", "time"}},
      {"complex", read(chunkOf(std::vector<CoreComplex>{{1, 2, 3}})), {"header", "timestamp", "value"}},
      {"dio", read(chunkOf(std::vector<CoreDioSample>{{1, 0xF0}})), {"header", "timestamp", "bits", "time"}},
      {"integer", read(chunkOf(std::vector<CoreInteger>{{1, -42}})), {"header", "timestamp", "value"}},
      {"impedance",
       read(chunkOf(std::vector<CoreImpedanceSample>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}})),
       {"header", "timestamp", "z", "frequency", "phase", "flags", "param0", "param1", "drive", "bias",
        "time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.v);
    EXPECT_EQ(matioFieldNames(c.v), c.fields);
  }
  EXPECT_EQ(matioReal(matioAt(cases[0].v, ".ch1")), Values{1.5});
  // The two members arrive as one complex array: real part 2, imaginary part 3.
  EXPECT_TRUE(matioAt(cases[1].v, ".value")->isComplex);
  EXPECT_EQ(testing::matioImag(matioAt(cases[1].v, ".value")), Values{3});
  EXPECT_EQ(matioReal(matioAt(cases[2].v, ".bits")), Values{0xF0});
  // The integer column stays signed and 64 bits wide.
  EXPECT_EQ(matioAt(cases[3].v, ".value")->class_type, MAT_C_INT64);
  EXPECT_EQ(matioReal(matioAt(cases[3].v, ".value")), Values{-42});
  // The sample's members are 1 to 11: the timestamp is 1, so 2 and 3 are the parts of "z".
  matvar_t* z = matioAt(cases[4].v, ".z");
  EXPECT_EQ(matioReal(z), Values{2});
  EXPECT_EQ(testing::matioImag(z), Values{3});
  EXPECT_EQ(matioAt(cases[4].v, ".flags")->class_type, MAT_C_UINT32);
  EXPECT_EQ(matioReal(matioAt(cases[4].v, ".flags")), Values{6});
  // The last of eleven members. Ten of them are written; the trigger between them is skipped
  // without shifting the names that follow.
  EXPECT_EQ(matioReal(matioAt(cases[4].v, ".bias")), Values{11});

  // An empty complex chunk has no imaginary values, so its array is not complex.
  matvar_t* empty = read(qzDataChunk<CoreComplex>());
  // No grid and no samples give 0 x 0, as for the other types shaped by the grid.
  EXPECT_EQ(matioDims(matioAt(empty, ".value")), (Dims{0, 0}));
  EXPECT_FALSE(matioAt(empty, ".value")->isComplex);
}

TEST_F(ReadBack, AsyncRepliesAreAStructureArrayOfScalars) {
  // The element outlives the temporary chunk. That works for replies because their fields are
  // copied into scalars; a type with columns would still need its chunk when read encodes the
  // element.
  auto element =
      MATInterface(chunkOf(std::vector<CoreAsyncReply>{{1, 2, 65535, -1, 7}, {3, 4, 5, 6, 8}}), true)
          .element();
  // The children of an array element begin with flags, dimensions and name, so index 2 is the
  // name. It is checked here, before read stores the element as the field "v".
  EXPECT_EQ(static_cast<const MATName&>(*element->children.at(2)).name, "asyncreply");
  matvar_t* v = read(element);
  EXPECT_EQ(matioDims(v), (Dims{1, 2}));
  EXPECT_EQ(matioFieldNames(v), (Names{"timestamp", "sampletimestamp", "command", "resultcode", "tag"}));
  // Elements are counted from 1 in these paths, so (1) is the first reply.
  EXPECT_EQ(matioReal(matioAt(v, "(1).command")), Values{65535});
  EXPECT_EQ(matioAt(v, "(1).command")->class_type, MAT_C_UINT32);
  // The result code -1, written as uint32 with its bits unchanged.
  EXPECT_EQ(matioReal(matioAt(v, "(1).resultcode")), Values{4294967295.0});
  EXPECT_EQ(matioReal(matioAt(v, "(2).sampletimestamp")), Values{4});
  // No replies still give a structure array, with one row and no elements.
  EXPECT_EQ(matioDims(read(qzDataChunk<CoreAsyncReply>())), (Dims{1, 0}));
}

// ---- Waves -------------------------------------------------------------------------

TEST_F(ReadBack, PulseWidthWaves) {
  // Sets a few scalars and two bins; the second wave of the chunk is left at its defaults to cover
  // a wave without bins.
  CorePwaWave wave;
  wave.timestamp = 5;
  wave.samplecount = 2;
  wave.oscselect = 3;
  wave.frequency = 1e3;
  wave.commensurable = 1;
  // A bin holds phase, x, y and count. The file has one array per member instead, so "binphase"
  // collects 0.1 and 0.2 and "countbin" collects 3 and 6.
  wave.bins = {{0.1, 1, 2, 3}, {0.2, 4, 5, 6}};
  matvar_t* v = read(chunkOf(std::vector<CorePwaWave>{wave, CorePwaWave()}));
  EXPECT_EQ(matioDims(v), (Dims{1, 2}));
  // Names are compared exactly as the file spells them, including "oscelect" for the member
  // oscselect.
  EXPECT_EQ(matioFieldNames(v),
            (Names{"timestamp", "samplecount", "inputselect", "oscelect", "harmonic", "frequency", "type",
                   "mode", "overflow", "commensurable", "binphase", "x", "y", "countbin"}));
  EXPECT_EQ(matioReal(matioAt(v, "(1).oscelect")), Values{3});
  EXPECT_EQ(matioAt(v, "(1).commensurable")->class_type, MAT_C_UINT8);
  EXPECT_EQ(matioReal(matioAt(v, "(1).binphase")), (Values{0.1, 0.2}));
  EXPECT_EQ(matioAt(v, "(1).countbin")->class_type, MAT_C_UINT32);
  EXPECT_EQ(matioReal(matioAt(v, "(1).countbin")), (Values{3, 6}));
  // The second wave has no bins, so its arrays have one row and no columns.
  EXPECT_EQ(matioDims(matioAt(v, "(2).x")), (Dims{1, 0}));

  // An empty chunk keeps its 14 names, because the fields of this type do not depend on the waves.
  matvar_t* empty = read(qzDataChunk<CorePwaWave>());
  EXPECT_EQ(matioDims(empty), (Dims{1, 0}));
  EXPECT_EQ(matioFieldNames(empty).size(), 14u);
}

// Makes a wave whose buffer is filled with values equal to their index (a tenth of it for floats).
// The low two bits of the sample format pick the buffer: formats 0 and 4 both fill dataInt16. For
// formats 3 and 7 no buffer is filled, which suits the tests that expect an exception.
CoreScopeWave scopeWave(uint32_t channels, uint32_t samples, uint8_t sampleformat, uint8_t flags = 0) {
  CoreScopeWave wave;
  wave.channelCount = channels;
  wave.sampleCount = samples;
  wave.sampleformat = sampleformat;
  wave.flags = flags;
  wave.channelenable = {1, 1, 0, 0};
  wave.channelscaling = {0.5f, 1.0f, 1.0f, 1.0f};
  // Widened before multiplying, so the count is not limited to 32 bits.
  const uint64_t n = uint64_t{channels} * samples;
  switch (sampleformat & 3) {
    case 0:
      for (uint64_t k = 0; k < n; ++k) wave.dataInt16.push_back(static_cast<int16_t>(k));
      break;
    case 1:
      for (uint64_t k = 0; k < n; ++k) wave.dataInt32.push_back(static_cast<int32_t>(k));
      break;
    case 2:
      for (uint64_t k = 0; k < n; ++k) wave.dataFloat.push_back(0.1f * k);
      break;
  }
  return wave;
}

TEST_F(ReadBack, ScopeWavesOfATimestampedNode) {
  // Two channels of 1000 samples stored one after the other, in format 0.
  CoreScopeWave wave = scopeWave(2, 1000, 0);
  wave.timestamp = 77;
  wave.dt = 1e-6;
  matvar_t* v = read(chunkOf(std::vector<CoreScopeWave>{wave}));
  EXPECT_EQ(matioFieldNames(v), (Names{"header",
                                       "wave",
                                       "timestamp",
                                       "triggertimestamp",
                                       "dt",
                                       "channelenable",
                                       "channelinput",
                                       "triggerenable",
                                       "triggerinput",
                                       "channelbwlimit",
                                       "channelmath",
                                       "channelscaling",
                                       "sequencenumber",
                                       "segmentnumber",
                                       "blocknumber",
                                       "totalsamples",
                                       "datatransfermode",
                                       "blockmarker",
                                       "flags",
                                       "sampleformat"}));
  matvar_t* matrix = matioAt(v, ".wave");
  EXPECT_EQ(matrix->class_type, MAT_C_INT16);
  // One column per channel.
  EXPECT_EQ(matioDims(matrix), (Dims{1000, 2}));
  // Position 1500 in column order is row 500 of the second channel. The value equals its index in
  // the buffer, so the channels were neither mixed nor reordered.
  EXPECT_EQ(matioReal(matrix)[1500], 1500);
  EXPECT_EQ(matioReal(matioAt(v, ".channelenable")), (Values{1, 1, 0, 0}));
  // The scaling stays in single precision, while float samples are widened to double.
  EXPECT_EQ(matioAt(v, ".channelscaling")->class_type, MAT_C_SINGLE);
  EXPECT_EQ(matioReal(matioAt(v, ".channelscaling")), (Values{0.5, 1, 1, 1}));
  EXPECT_EQ(matioFieldNames(matioAt(v, ".header")).size(), 25u);

  // A wave with the dimensions and the class its matrix must have.
  struct Shape {
    CoreScopeWave wave;
    Dims dims;
    matio_classes type;
  };
  // The buffer is filled for 4000 samples per channel, then sampleCount is lowered to 1000. A
  // shape taken from sampleCount would be 1000 x 2 instead of the expected 4000 x 2.
  CoreScopeWave total = scopeWave(2, 4000, 1, 0x8);
  total.sampleCount = 1000;
  total.totalsamples = 4000;
  // Format 4 still holds 16-bit values, but the channels alternate within the buffer, so the
  // matrix has a row per channel: 2 x 1000.
  const Shape shapes[] = {
      {scopeWave(2, 1000, 4), {2, 1000}, MAT_C_INT16},  // interleaved
      {total, {4000, 2}, MAT_C_INT32},                  // channel length from totalsamples
      {scopeWave(1, 3, 2), {3, 1}, MAT_C_DOUBLE},       // floats widened
  };
  for (const Shape& shape : shapes) {
    matvar_t* m = matioAt(read(chunkOf(std::vector<CoreScopeWave>{shape.wave})), ".wave");
    ASSERT_TRUE(m);
    EXPECT_EQ(matioDims(m), shape.dims);
    EXPECT_EQ(m->class_type, shape.type);
  }
  // The float's own value, not the decimal it was made from.
  EXPECT_EQ(matioReal(matioAt(read(chunkOf(std::vector<CoreScopeWave>{scopeWave(1, 3, 2)})), ".wave"))[1],
            0.10000000149011612);

  // Both formats have 3 in their low two bits. The text must name the whole value, so 7 is
  // reported as 7 and not as 3.
  for (uint8_t format : {uint8_t{3}, uint8_t{7}}) {
    VORLIX_EXPECT_THROW_TEXT(MATInterface(chunkOf(std::vector<CoreScopeWave>{scopeWave(1, 1, format)}), true),
                             QZException, "Not supported scope sample format " + std::to_string(format));
  }
  // Without waves the 20 field names are still there.
  EXPECT_EQ(matioFieldNames(read(qzDataChunk<CoreScopeWave>())).size(), 20u);
}

// The sample count of the record and the buffer can disagree; the matrix must then follow the
// buffer, so that its dimensions match the data written.
TEST_F(ReadBack, ScopeMatrixHasTheShapeOfTheValuesHeld) {
  struct Case {
    uint32_t held;  // samples per channel actually held
    Dims dims;
  };
  // Nothing held gives 0 x 2, and 5 per channel give 5 x 2, although the record claims 1000.
  for (const Case& c : {Case{0, {0, 2}}, Case{5, {5, 2}}}) {
    CoreScopeWave wave = scopeWave(2, c.held, 0);
    wave.sampleCount = 1000;  // what the record claims
    matvar_t* m = matioAt(read(chunkOf(std::vector<CoreScopeWave>{wave})), ".wave");
    ASSERT_TRUE(m);
    EXPECT_EQ(matioDims(m), c.dims);
    EXPECT_EQ(matioReal(m).size(), 2u * c.held);
  }
  // Three values cannot be split evenly over two channels, so the matrix becomes a single column
  // of 3 x 1 and no value is lost.
  CoreScopeWave odd = scopeWave(1, 3, 0);
  odd.channelCount = 2;  // three values on two channels
  matvar_t* m = matioAt(read(chunkOf(std::vector<CoreScopeWave>{odd})), ".wave");
  ASSERT_TRUE(m);
  EXPECT_EQ(matioDims(m), (Dims{3, 1}));
  EXPECT_EQ(matioReal(m), (Values{0, 1, 2}));
}

TEST_F(ReadBack, ScopeWavesOfAnOlderNode) {
  CoreScopeWave wave = scopeWave(1, 4, 2);  // the sample format is ignored: the 16-bit buffer counts
  // Three values, while sampleCount is 4 and the float buffer holds four. Getting 1, -2, 3 back
  // shows which buffer was used.
  wave.dataInt16 = {1, -2, 3};
  // Four inputs are set, but "scopechannel" carries the first one, 5.
  wave.channelinput = {5, 6, 7, 8};
  wave.triggerinput = 9;
  wave.channelbwlimit = {1, 0, 0, 0};
  wave.dt = 2e-9;
  // The false selects the short layout of five fields.
  matvar_t* v = read(chunkOf(std::vector<CoreScopeWave>{wave}), false);
  EXPECT_EQ(matioFieldNames(v), (Names{"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"}));
  EXPECT_EQ(matioReal(matioAt(v, ".scopechannel")), Values{5});
  EXPECT_EQ(matioReal(matioAt(v, ".triggerchannel")), Values{9});
  EXPECT_EQ(matioAt(v, ".wave")->class_type, MAT_C_INT16);
  EXPECT_EQ(matioReal(matioAt(v, ".wave")), (Values{1, -2, 3}));
  // The short layout keeps its names without waves too.
  EXPECT_EQ(matioFieldNames(read(qzDataChunk<CoreScopeWave>(), false)).size(), 5u);
}

// The three numbers after the point count are distinct, so tests can tell which field each one
// reaches: the 2 comes back as "sweepmode". The timestamp is set separately, after construction.
CoreSweeperWave sweeperWave(SweepPointStatistics statistics, uint64_t points, uint64_t timestamp) {
  CoreSweeperWave wave(statistics, points, 1, 2, 3);
  wave.setTimestamp(timestamp);
  return wave;
}

TEST_F(ReadBack, SweeperWavesListTheirColumnsAfterTheFixedFields) {
  CoreSweeperWave wave = sweeperWave(SweepPointStatistics(std::in_place_index<0>), 3, 500);
  // Fills one double and one integer column; the other columns keep what the constructor gave
  // them.
  wave.getDoubleSignal("grid") = {1, 2, 3};
  wave.getIntegerSignal("count") = {7, 8, 9};
  // The same wave twice, so that the second element can be checked for a complete set of fields of
  // its own.
  auto chunk = chunkOf(std::vector<CoreSweeperWave>{wave, wave});
  chunk.header->name = "sweep";
  matvar_t* v = read(chunk);
  EXPECT_EQ(matioDims(v), (Dims{1, 2}));
  // Eight fixed fields, then the double columns, then the integer column "count". "bandwidth" is
  // listed once, among the fixed fields.
  EXPECT_EQ(matioFieldNames(v),
            (Names{"header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode",
                   "bandwidthmode", "bandwidth", "grid", "pwr", "stddev", "value", "count"}));
  EXPECT_EQ(matioReal(matioAt(v, "(2).grid")), (Values{1, 2, 3}));
  // Integer columns stay uint64 and are not converted to double.
  EXPECT_EQ(matioAt(v, "(2).count")->class_type, MAT_C_UINT64);
  EXPECT_EQ(matioReal(matioAt(v, "(2).count")), (Values{7, 8, 9}));
  EXPECT_EQ(matioReal(matioAt(v, "(1).timestamp")), Values{500});
  // The second of the three numbers passed by sweeperWave.
  EXPECT_EQ(matioReal(matioAt(v, "(1).sweepmode")), Values{2});
  // Every wave carries its own copy of the chunk header.
  EXPECT_EQ(testing::matioText(matioAt(v, "(2).header.name")), "sweep");
  // With no wave there is no structure array to read, just the placeholder; pulse-width and scope
  // chunks differ in this.
  EXPECT_TRUE(testing::matioIsPlaceholder(read(qzDataChunk<CoreSweeperWave>())));
}

// Waves with different columns share one structure array, whose fields must cover both. A value
// has to be found under its name, not at the position it has in its own wave.
TEST_F(ReadBack, WaveColumnsArePlacedByName) {
  // A single-value wave (grid, bandwidth, value, stddev, pwr; count) followed by an
  // x/y wave, whose columns differ and are more.
  CoreSweeperWave single = sweeperWave(SweepPointStatistics(std::in_place_index<0>), 2, 1);
  single.getDoubleSignal("value") = {10, 11};
  single.getDoubleSignal("grid") = {1, 2};
  // Shares "grid" with the first wave and adds columns such as "x" and "settimestamp" that the
  // first one lacks.
  CoreSweeperWave xy = sweeperWave(SweepPointStatistics(std::in_place_index<2>), 2, 2);
  xy.getDoubleSignal("x") = {20, 21};
  xy.getDoubleSignal("grid") = {3, 4};
  xy.getIntegerSignal("settimestamp") = {5, 6};
  matvar_t* v = read(chunkOf(std::vector<CoreSweeperWave>{single, xy}));
  ASSERT_TRUE(v);
  // Searched instead of compared as a whole: this test does not depend on the order of the merged
  // names.
  const Names fields = matioFieldNames(v);
  EXPECT_NE(std::find(fields.begin(), fields.end(), "value"), fields.end());
  EXPECT_NE(std::find(fields.begin(), fields.end(), "x"), fields.end());
  // "grid" exists in both waves with different values, so a mix-up between the elements would
  // show.
  EXPECT_EQ(matioReal(matioAt(v, "(1).grid")), (Values{1, 2}));
  EXPECT_EQ(matioReal(matioAt(v, "(2).grid")), (Values{3, 4}));
  EXPECT_EQ(matioReal(matioAt(v, "(1).value")), (Values{10, 11}));
  EXPECT_EQ(matioReal(matioAt(v, "(2).x")), (Values{20, 21}));
  EXPECT_EQ(matioReal(matioAt(v, "(2).settimestamp")), (Values{5, 6}));
  // A structure array needs a value in each field of each element, so a column the wave does not
  // have is filled with the placeholder.
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(v, "(2).value")));
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(v, "(1).x")));
  EXPECT_TRUE(testing::matioIsPlaceholder(matioAt(v, "(1).settimestamp")));
}

TEST_F(ReadBack, SpectrumAndAdvisorWaves) {
  // Sets a few fixed fields and the column "x"; the remaining columns are checked by name only.
  CoreSpectrumWave spectrum(1, 2);
  spectrum.timestamp = 3;
  spectrum.window = 4;
  spectrum.bandwidth = 5.5;
  spectrum.overlap = 0.5;
  spectrum.getSignal("x") = {1, 2};
  matvar_t* s = read(chunkOf(std::vector<CoreSpectrumWave>{spectrum}));
  // The fixed fields end with "overlap"; the five columns from "filter" to "y" follow.
  EXPECT_EQ(matioFieldNames(s),
            (Names{"timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth",
                   "rate", "center", "resolution", "aliasingreject", "nenbw", "overlap", "filter", "grid",
                   "r", "x", "y"}));
  EXPECT_EQ(matioAt(s, ".window")->class_type, MAT_C_UINT8);
  EXPECT_EQ(matioAt(s, ".bandwidth")->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(matioReal(matioAt(s, ".overlap")), Values{0.5});
  EXPECT_EQ(matioReal(matioAt(s, ".x")), (Values{1, 2}));
  // Like the sweeper's, an empty spectrum chunk gives the placeholder.
  EXPECT_TRUE(testing::matioIsPlaceholder(read(qzDataChunk<CoreSpectrumWave>())));

  // The three vectors become the columns "grid", "x" and "y"; 5 and 6 under "y" confirm the order.
  CoreAdvisorWave advisor(0, 1, {1, 2}, {3, 4}, {5, 6});
  matvar_t* a = read(chunkOf(std::vector<CoreAdvisorWave>{advisor}));
  EXPECT_EQ(matioFieldNames(a),
            (Names{"timestamp", "samplecount", "flags", "sampleformat", "grid", "x", "y"}));
  EXPECT_EQ(matioReal(matioAt(a, ".y")), (Values{5, 6}));
  EXPECT_TRUE(testing::matioIsPlaceholder(read(qzDataChunk<CoreAdvisorWave>())));
}

// ---- Texts, tree changes, triggers, vectors ------------------------------------------

TEST_F(ReadBack, TextsAreUnsignedBytes) {
  // The second text is empty, to cover a cell entry without bytes.
  matvar_t* s = read(chunkOf(std::vector<CoreString>{{5, "abc"}, {6, ""}}));
  EXPECT_EQ(matioFieldNames(s), (Names{"timestamp", "value"}));
  // Texts differ in length, so they go into a cell with one entry per sample and not into a
  // matrix.
  EXPECT_EQ(matioAt(s, ".value")->class_type, MAT_C_CELL);
  EXPECT_EQ(matioDims(matioAt(s, ".value")), (Dims{1, 2}));
  // The bytes are stored as numbers, not as a char array: "abc" reads back as 97, 98, 99.
  EXPECT_EQ(matioAt(s, ".value{1}")->class_type, MAT_C_UINT8);
  EXPECT_EQ(matioReal(matioAt(s, ".value{1}")), (Values{97, 98, 99}));
  // An empty text keeps its place in the cell as 1 x 0, so texts and timestamps stay aligned.
  EXPECT_EQ(matioDims(matioAt(s, ".value{2}")), (Dims{1, 0}));
  // The timestamps are a cell as well, one entry per sample.
  EXPECT_EQ(matioReal(matioAt(s, ".timestamp{2}")), Values{6});
  matvar_t* empty = read(qzDataChunk<CoreString>());
  EXPECT_EQ(matioDims(matioAt(empty, ".value")), (Dims{1, 0}));

  // Byte 0xff must come back as 255; a signed conversion would give -1. Plain strings have no
  // timestamps, so the cell is the variable itself, without a structure around it.
  matvar_t* plain = read(chunkOf(std::vector<std::string>{"\xff", "hi"}));
  EXPECT_EQ(plain->class_type, MAT_C_CELL);
  EXPECT_EQ(matioReal(matioAt(plain, "{1}")), Values{255});
  EXPECT_EQ(matioReal(matioAt(plain, "{2}")), (Values{104, 105}));
  EXPECT_EQ(matioDims(read(qzDataChunk<std::string>())), (Dims{1, 0}));
}

TEST_F(ReadBack, TreeChanges) {
  auto element = MATInterface(chunkOf(std::vector<CoreTreeChange>{{1, 2, "/dev1/x"}}), true).element();
  // The name is the third child of the array element, as for the replies above.
  EXPECT_EQ(static_cast<const MATName&>(*element->children.at(2)).name, "treechange");
  matvar_t* v = read(element);
  // The first value of the change, 1, has no field; the action is the 2 and the name is a char
  // array.
  EXPECT_EQ(matioFieldNames(v), (Names{"action", "name"}));
  EXPECT_EQ(matioReal(matioAt(v, ".action")), Values{2});
  EXPECT_EQ(testing::matioText(matioAt(v, ".name")), "/dev1/x");
  EXPECT_EQ(matioDims(read(qzDataChunk<CoreTreeChange>())), (Dims{1, 0}));
}

TEST_F(ReadBack, TriggerSamplesKeepEveryMemberApart) {
  std::vector<CoreTriggerSample> samples;
  // Member f after the timestamp holds 10 * (f + 1) + k for sample k, so no two members share a
  // value and a member written under another's name is found.
  for (uint32_t k = 0; k < 3; ++k) samples.push_back({k, 10 + k, 20 + k, 30 + k, 40 + k, 50 + k, 60 + k});
  auto chunk = chunkOf(samples);
  chunk.header->gridrows = 3;  // not consulted
  chunk.header->gridcols = 1;
  matvar_t* v = read(chunk);
  EXPECT_EQ(matioFieldNames(v), (Names{"header", "timestamp", "sampletick", "trigger", "missedtrigger",
                                       "awgtrigger", "dio", "sequenceindex"}));
  const char* fields[] = {".sampletick", ".trigger", ".missedtrigger",
                          ".awgtrigger", ".dio",     ".sequenceindex"};
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(fields[f]);
    matvar_t* array = matioAt(v, fields[f]);
    EXPECT_EQ(matioDims(array), (Dims{1, 3}));
    // "sampletick" is the one 64-bit member of the six; the rest are uint32.
    EXPECT_EQ(array->class_type, f == 0 ? MAT_C_UINT64 : MAT_C_UINT32);
    // For f = 2, "missedtrigger", this expects 30, 31 and 32. The 1 x 3 shape above shows that the
    // fitting 3 x 1 grid was not used.
    EXPECT_EQ(matioReal(array), (Values{10.0 + 10 * f, 11.0 + 10 * f, 12.0 + 10 * f}));
  }
  EXPECT_EQ(matioDims(matioAt(read(qzDataChunk<CoreTriggerSample>()), ".dio")), (Dims{1, 0}));
}

// A vector with raw bytes and an element type number; the timestamp 9 is the same for all cases.
CoreVectorData vectorOf(uint32_t type, std::vector<uint8_t> bytes) {
  CoreVectorData vector(type, std::move(bytes));
  vector.setTimestamp(9);
  return vector;
}

// The raw bytes of the doubles in memory order, eight per value, as a vector holds them.
std::vector<uint8_t> bytesOf(std::initializer_list<double> values) {
  std::vector<uint8_t> bytes(values.size() * 8);
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// The payload is raw bytes, and the element type decides how they are read. Too few bytes for one
// value, an unknown type and an empty payload must all give the placeholder instead of failing.
TEST_F(ReadBack, VectorValuesFollowTheirElementType) {
  struct Case {
    const char* name;
    CoreVectorData vector;
    matio_classes type;  // MAT_C_EMPTY: the placeholder
    Values real;
    Values imag;
  };
  // Seven bytes of uint32 hold one whole value, and the last three are dropped; three bytes hold
  // none. The bytes 0, 0, 0xC0, 0x3F are the float 1.5. Complex payloads alternate real and
  // imaginary parts: 1, 2, 3, 4 become the real parts 1, 3 and the imaginary parts 2, 4, while a
  // single double is half a value and gives the placeholder.
  const Case cases[] = {
      {"uint8", vectorOf(0, {1, 2, 3}), MAT_C_UINT8, {1, 2, 3}, {}},
      {"uint16", vectorOf(1, {0xFF, 0xFF, 0x01, 0x00}), MAT_C_UINT16, {65535, 1}, {}},
      {"uint32PartialValueIgnored", vectorOf(2, {1, 0, 0, 0, 9, 9, 9}), MAT_C_UINT32, {1}, {}},
      {"uint32TooShort", vectorOf(2, {1, 0, 0}), MAT_C_EMPTY, {}, {}},
      {"uint64", vectorOf(3, bytesOf({0.0})), MAT_C_UINT64, {0}, {}},
      {"float", vectorOf(4, {0, 0, 0xC0, 0x3F}), MAT_C_SINGLE, {1.5}, {}},
      {"double", vectorOf(5, bytesOf({-2.5})), MAT_C_DOUBLE, {-2.5}, {}},
      {"complexDouble", vectorOf(8, bytesOf({1, 2, 3, 4})), MAT_C_DOUBLE, {1, 3}, {2, 4}},
      {"complexFloat", vectorOf(7, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}), MAT_C_SINGLE, {1}, {2}},
      {"complexTooShort", vectorOf(8, bytesOf({1})), MAT_C_EMPTY, {}, {}},
      {"unknownType", vectorOf(9, {1, 2, 3}), MAT_C_EMPTY, {}, {}},
      {"empty", vectorOf(0, {}), MAT_C_EMPTY, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    matvar_t* v = read(chunkOf(std::vector<CoreVectorData>{c.vector}));
    EXPECT_EQ(matioFieldNames(v), (Names{"timestamp", "flags", "value"}));
    EXPECT_EQ(matioReal(matioAt(v, ".timestamp")), Values{9});
    matvar_t* value = matioAt(v, ".value");
    ASSERT_TRUE(value);
    // The timestamp was already checked, so a payload that cannot be read does not cost the vector
    // its other fields.
    if (c.type == MAT_C_EMPTY) {
      EXPECT_TRUE(testing::matioIsPlaceholder(value));
      continue;
    }
    EXPECT_EQ(value->class_type, c.type);
    EXPECT_EQ(matioReal(value), c.real);
    EXPECT_EQ(testing::matioImag(value), c.imag);
    // The array is marked complex exactly when imaginary values are expected.
    EXPECT_EQ(bool(value->isComplex), !c.imag.empty());
  }
  // Type 6 is a text and becomes a char array, unlike the byte arrays of string chunks.
  matvar_t* text = matioAt(read(chunkOf(std::vector<CoreVectorData>{vectorOf(6, {'o', 'k', 0})})), ".value");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->class_type, MAT_C_CHAR);
  // The length is given explicitly, because the final zero byte belongs to the payload and must be
  // kept.
  EXPECT_EQ(testing::matioText(text), std::string("ok\0", 3));

  auto element = MATInterface(qzDataChunk<CoreVectorData>(), true).element();
  EXPECT_EQ(static_cast<const MATName&>(*element->children.at(2)).name, "vectordata");
  // A chunk without vectors is a 1 x 0 structure array, not the placeholder used for a single
  // unreadable payload.
  EXPECT_EQ(matioDims(read(element)), (Dims{1, 0}));
}

TEST_F(ReadBack, PlainUnsignedValues) {
  // The largest 64-bit value cannot be held exactly by a double, so the comparison uses integers.
  // The array is the variable itself, without header or timestamps.
  matvar_t* v = read(chunkOf(std::vector<uint64_t>{1, ~uint64_t{0}}));
  EXPECT_EQ(testing::matioUint64(v), (std::vector<uint64_t>{1, ~uint64_t{0}}));
  // One row and no columns when the chunk is empty.
  EXPECT_EQ(matioDims(read(qzDataChunk<uint64_t>())), (Dims{1, 0}));
}

}  // namespace
}  // namespace vorlix
