/*
 * Writes real HDF5 files through HDF5FileCreator and reads them back to check shape, chunking,
 * stored type, values and attributes. The fixture starts a test with an open file in its own
 * folder; the test writes columns or attributes, then calls contents(), which closes the file and
 * loads it for the checks. Writes must therefore come before contents(), since afterwards no file
 * is open. Tests of the column layouts set the append mode themselves, because it decides which
 * kind of dataset a write makes.
 */
#include "save/hdf5/hdf5_file_creator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "foundation/device_type.h"
#include "save/hdf5/h5_file.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
using testing::Hdf5Contents;

std::vector<double> iota(size_t n, double first = 0) {
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = first + static_cast<double>(i);
  return values;
}

class HDF5FileCreatorTest : public ::testing::Test {
 protected:
  HDF5FileCreatorTest() { creator_ = makeCreator("DAQ"); }

  // Index and counter are both 0, so a second call with another tag opens the same file again. The
  // folder daq_000 has to exist before open(); create_directories accepts one that is already
  // there.
  std::unique_ptr<HDF5FileCreator> makeCreator(const std::string& tag) {
    auto creator = std::make_unique<HDF5FileCreator>(folder_.directory(), "daq", 0, "daq", 0, tag,
                                                     DeviceType("TamberLI", ""));
    std::filesystem::create_directories(folder_.directory() + "/daq_000");
    creator->open();
    return creator;
  }
  // Closes the file and reads it back.
  Hdf5Contents contents() {
    // Closing brings everything written to disk and throws if that fails. filePath() still names
    // the file afterwards, because the path depends on the index and counter and not on an open
    // file.
    creator_->close();
    return Hdf5Contents(creator_->filePath());
  }

  // Declared before creator_: the constructor needs the folder first, and members are destroyed in
  // reverse order, so the file is closed while folder_ still exists.
  testing::SaveFolder folder_;
  std::unique_ptr<HDF5FileCreator> creator_;
};

TEST_F(HDF5FileCreatorTest, TheFileLiesInTheIndexedFolderWithTheCounter) {
  // Never opened, so the directory "/d" need not exist. The index 1234 is written out whole, while
  // the counter 7 is padded to five digits.
  HDF5FileCreator creator("/d", "daq", 1234, "daq", 7, "", DeviceType());
  EXPECT_EQ(creator.filePath(), "/d/daq_1234/daq_00007.h5");
  EXPECT_EQ(chunkGroupPath(7, "/dev8/demods/0/sample"), "/007/dev8/demods/0/sample");
  EXPECT_EQ(chunkGroupPath(42, "/a"), "/042/a");
  EXPECT_EQ(chunkGroupPath(1234, "/a"), "/1234/a");
}

// The first append-layout write fixes the chunk length: the column's length
// clamped to 100 ... 100000; the maximum length is unlimited and there is no
// filter.
TEST_F(HDF5FileCreatorTest, AppendLayoutChunksAreTheFirstLengthClamped) {
  creator_->setAppendMode(true);
  // Pairs of first column length and expected chunk length. They sit on and beside both bounds: 99
  // is raised to 100, 100 and 100000 stay, and 100001 is lowered to 100000.
  const std::pair<size_t, int64_t> cases[] = {{5, 100}, {99, 100}, {100, 100}, {100000, 100000}, {100001, 100000}};
  for (const auto& [n, chunk] : cases) {
    creator_->writeColumns<double>("/000/n" + std::to_string(n), {{"x", iota(n)}}, 1);
  }
  // Appends 7 floats to a dataset of 5 doubles: the length becomes 12, while the stored type stays
  // float64, as both are fixed by the first write except the length.
  creator_->writeColumns<float>("/000/n5", {{"x", std::vector<float>(7, 1.0f)}}, 1);  // keeps chunk 100
  const Hdf5Contents file = contents();
  for (const auto& [n, chunk] : cases) {
    SCOPED_TRACE(n);
    const std::string path = "/000/n" + std::to_string(n) + "/x";
    EXPECT_EQ(file.layout(path), "chunked");
    EXPECT_EQ(file.chunks(path), std::vector<int64_t>{chunk});
    EXPECT_EQ(file.maxShape(path), std::vector<int64_t>{-1});
    EXPECT_EQ(file.filters(path), 0);
  }
  EXPECT_EQ(file.shape("/000/n5/x"), std::vector<int64_t>{12});
  EXPECT_EQ(file.type("/000/n5/x"), "float64");

  // A second reading by the h5dump tool, independent of Hdf5Contents; -p makes it print the
  // chunking and the filters.
  const std::string dump = testing::h5dump("-p -d /000/n5/x", creator_->filePath());
  EXPECT_NE(dump.find("CHUNKED ( 100 )"), std::string::npos) << dump;
  EXPECT_NE(dump.find("( 12 ) / ( H5S_UNLIMITED )"), std::string::npos) << dump;
  EXPECT_NE(dump.find("NONE"), std::string::npos) << dump;  // FILTERS { NONE }
}

TEST_F(HDF5FileCreatorTest, AppendsExtendEachColumnByItsOwnLength) {
  creator_->setAppendMode(true);
  // The columns of a group grow apart: t reaches 7 + 3 = 10 values, u 1 + 2 = 3.
  creator_->writeColumns<uint64_t>("/000/a", {{"t", {1, 2, 3, 4, 5, 6, 7}}, {"u", {1}}}, 1);
  creator_->writeColumns<uint64_t>("/000/a", {{"t", {8, 9, 10}}, {"u", {2, 3}}}, 1);
  const Hdf5Contents file = contents();
  EXPECT_EQ(file.unsignedValues("/000/a/t"), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(file.unsignedValues("/000/a/u"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(file.chunks("/000/a/t"), std::vector<int64_t>{100});
}

// Whole chunks of an append go to the file directly; the parts before and
// after them, and columns of another stored type, the ordinary way.
TEST_F(HDF5FileCreatorTest, AppendsAcrossChunkBoundariesKeepEveryValue) {
  creator_->setAppendMode(true);
  // Consecutive numbers, so a block that is lost, repeated or misplaced shows up in the
  // comparison.
  auto sequence = [](uint64_t first, size_t n) {
    std::vector<uint64_t> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = first + i;
    return values;
  };
  creator_->writeColumns<uint64_t>("/000/a", {{"t", sequence(0, 100)}}, 1);    // chunk length 100
  // Covers elements 100 to 349: the chunks 100-199 and 200-299 are whole, and 300-349 is the tail.
  creator_->writeColumns<uint64_t>("/000/a", {{"t", sequence(100, 250)}}, 1);  // two whole chunks, a tail
  // Covers 350 to 529: the head 350-399 completes the chunk begun before, 400-499 is whole, and
  // 500-529 is the tail.
  creator_->writeColumns<uint64_t>("/000/a", {{"t", sequence(350, 180)}}, 1);  // head, a whole chunk, tail
  // These land on elements 530 to 729 and so cover the whole chunk 600-699. Copying their 4-byte
  // values unconverted into a chunk of 8-byte elements would garble it.
  const std::vector<uint32_t> narrow(200, 7);
  creator_->writeColumns<uint32_t>("/000/a", {{"t", narrow}}, 1);  // converted, never raw
  const Hdf5Contents file = contents();
  std::vector<uint64_t> expected = sequence(0, 530);
  expected.insert(expected.end(), 200, 7);
  EXPECT_EQ(file.unsignedValues("/000/a/t"), expected);
  EXPECT_EQ(file.chunks("/000/a/t"), std::vector<int64_t>{100});
}

// Rows only when the row count divides the column: a remainder (or a column
// shorter than the row count) keeps every value in one dimension.
TEST_F(HDF5FileCreatorTest, FixedLayoutRowsNeverDropValues) {
  creator_->setAppendMode(false);
  // 9 % 3 is 0, so this one becomes 3 rows of 3. 10 % 3 = 1 and 2 % 3 = 2 keep the next two in one
  // dimension, and row counts of 1 and 0 never reach the division.
  creator_->writeColumns<double>("/000/nine", {{"x", iota(9, 1)}}, 3);
  creator_->writeColumns<double>("/000/ten", {{"x", iota(10, 1)}}, 3);
  creator_->writeColumns<double>("/000/two", {{"x", iota(2, 1)}}, 3);
  creator_->writeColumns<double>("/000/one", {{"x", iota(10, 1)}}, 1);
  creator_->writeColumns<double>("/000/zero", {{"x", iota(10, 1)}}, 0);
  creator_->writeColumns<std::string>("/000/texts", {{"x", {"a", "b", "c", "d"}}}, 2);
  const Hdf5Contents file = contents();
  EXPECT_EQ(file.shape("/000/nine/x"), (std::vector<int64_t>{3, 3}));
  // The column fills the rows one after the other, so its first three values form the first row.
  EXPECT_EQ(file.rows("/000/nine/x"), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
  EXPECT_EQ(file.shape("/000/ten/x"), std::vector<int64_t>{10});
  EXPECT_EQ(file.numbers("/000/ten/x"), iota(10, 1));
  EXPECT_EQ(file.shape("/000/two/x"), std::vector<int64_t>{2});
  EXPECT_EQ(file.shape("/000/one/x"), std::vector<int64_t>{10});
  EXPECT_EQ(file.shape("/000/zero/x"), std::vector<int64_t>{10});
  for (const char* path : {"/000/nine/x", "/000/ten/x"}) {
    EXPECT_EQ(file.layout(path), "contiguous");
    EXPECT_EQ(file.filters(path), 0);
  }
  EXPECT_EQ(file.shape("/000/texts/x"), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(file.type("/000/texts/x"), "string-vlen-utf8");
}

TEST_F(HDF5FileCreatorTest, FixedLayoutOverwritesOneDimensionAndRefusesTheRest) {
  creator_->setAppendMode(false);
  creator_->writeColumns<double>("/000/a", {{"rows", iota(4)}}, 2);
  creator_->writeColumns<double>("/000/a", {{"y", {1, 2, 3}}}, 1);
  creator_->writeColumns<double>("/000/a", {{"y", {4, 5, 6}}}, 1);
  // Overwriting needs the same length, and 1 value does not fit the 3 stored. The two-dimensional
  // "rows" is refused below even with its own shape.
  EXPECT_THROW(creator_->writeColumns<double>("/000/a", {{"y", {1}}}, 1), h5::DataSetException);
  EXPECT_THROW(creator_->writeColumns<double>("/000/a", {{"rows", iota(4)}}, 2), h5::DataSetException);
  creator_->setAppendMode(true);
  // In append mode the existing "y" is extended instead of overwritten, which a contiguous dataset
  // of fixed size cannot be. rfind(..., 0) == 0 tests that the message starts with this text.
  try {
    creator_->writeColumns<double>("/000/a", {{"y", {1}}}, 1);
    FAIL() << "no exception";
  } catch (const h5::DataSetException& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Could not resize dataset.", 0), 0u) << error.what();
  }
  try {
    // Here the dimensions already disagree, one for the column against two in the file, so a
    // different exception comes up than for "y".
    creator_->writeColumns<double>("/000/a", {{"rows", {1}}}, 1);
    FAIL() << "no exception";
  } catch (const h5::DataSpaceException& error) {
    EXPECT_STREQ(error.what(), "Invalid dataspace dimensions, got 1 expected 2");
  }
  const Hdf5Contents file = contents();
  // The refused writes left the values of the last successful one and a file that still closes
  // normally.
  EXPECT_EQ(file.numbers("/000/a/y"), (std::vector<double>{4, 5, 6}));
}

TEST_F(HDF5FileCreatorTest, AnEmptyMapMakesTheGroupWithItsParentsOnly) {
  creator_->writeColumns<double>("/000/dev1/demods/0/sample", {}, 1);
  const Hdf5Contents file = contents();
  EXPECT_TRUE(file.has("/000/dev1/demods/0/sample"));
  EXPECT_TRUE(file.children("/000/dev1/demods/0/sample").empty());
}

TEST_F(HDF5FileCreatorTest, ColumnsKeepTheirCategoryAndAcrossClassesAreConvertedWithAWarning) {
  creator_->setAppendMode(true);
  creator_->writeColumns<float>("/000/c", {{"f", {0.5f}}}, 1);
  creator_->writeColumns<uint8_t>("/000/c", {{"u8", {255}}}, 1);
  creator_->writeColumns<uint16_t>("/000/c", {{"u16", {65535}}}, 1);
  creator_->writeColumns<uint32_t>("/000/c", {{"u32", {4294967295u}}}, 1);
  creator_->writeColumns<uint64_t>("/000/c", {{"u64", {18446744073709551615ull}}}, 1);
  creator_->writeColumns<int32_t>("/000/c", {{"i32", {-2}}}, 1);
  creator_->writeColumns<int64_t>("/000/c", {{"i64", {-5}}}, 1);
  // The second text holds a two-byte UTF-8 character. The escape ends before V because V is not a
  // hexadecimal digit.
  creator_->writeColumns<std::string>("/000/c", {{"s", {"", "\xC2\xB5V"}}}, 1);
  creator_->writeColumns<double>("/000/c", {{"d", {0.25}}}, 1);
  ::testing::internal::CaptureStderr();
  // Integers appended to a float64 dataset: the 3 is stored as 3.0, and the library reports the
  // change of class on stderr, which is captured for that reason.
  creator_->writeColumns<uint64_t>("/000/c", {{"d", {3}}}, 1);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("HighFive WARNING: data and hdf5 dataset have different types: Integer64 -> Float64"),
            std::string::npos)
      << warning;
  ::testing::internal::CaptureStderr();
  creator_->writeColumns<uint32_t>("/000/c", {{"u64", {7}}}, 1);  // same class: silent
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const Hdf5Contents file = contents();
  const std::pair<const char*, const char*> types[] = {
      {"f", "float32"}, {"d", "float64"}, {"u8", "uint8"}, {"u16", "uint16"},         {"u32", "uint32"},
      {"u64", "uint64"}, {"i32", "int32"}, {"i64", "int64"}, {"s", "string-vlen-utf8"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(file.type(std::string("/000/c/") + name), type) << name;
  EXPECT_EQ(file.numbers("/000/c/d"), (std::vector<double>{0.25, 3}));
  EXPECT_EQ(file.unsignedValues("/000/c/u64"), (std::vector<uint64_t>{18446744073709551615ull, 7}));
  EXPECT_EQ(file.signedValues("/000/c/i64"), std::vector<int64_t>{-5});
  EXPECT_EQ(file.texts("/000/c/s"), (std::vector<std::string>{"", "\xC2\xB5V"}));
}

TEST_F(HDF5FileCreatorTest, TheRootGetsItsSevenAttributesOnceAndKeepsThem) {
  creator_->writeFileAttributes();
  // Closed by hand because makeCreator opens the same file before the assignment destroys the old
  // creator; otherwise two creators would hold it at once.
  creator_->close();
  creator_ = makeCreator("other module");
  creator_->writeFileAttributes();
  const Hdf5Contents file = contents();
  const auto attributes = file.attributes("/");
  // Seven after two creators shows that the second added none. ASSERT stops the test here, as the
  // lines below index into the list.
  ASSERT_EQ(attributes.size(), 7u);
  const std::vector<std::string> names = {"Tellis HDF5 Version", "Tellis Release", "Tellis Version", "author",
                                          "devicetype",          "file creation date", "module"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(attributes[i].first, names[i]);
  EXPECT_EQ(attributes[0].second, "1.0");
  EXPECT_EQ(attributes[1].second, "22.08");
  EXPECT_EQ(attributes[2].second, "22.08.35048");
  EXPECT_EQ(attributes[3].second, "file created by Tellis, Kestrane");
  EXPECT_EQ(attributes[4].second, "TamberLI");
  // The creator took the time when it was built, so just the form can be checked. asctime pads a
  // one-digit day with a blank, hence the blank in [ 123].
  EXPECT_TRUE(std::regex_match(attributes[5].second,
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123][0-9] "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
      << attributes[5].second;
  EXPECT_EQ(attributes[6].second, "DAQ");  // the first creator's value stays
  for (const auto& [name, type] : file.attributeTypes("/")) EXPECT_EQ(type, "string-vlen-utf8") << name;
}

TEST_F(HDF5FileCreatorTest, CreationDateIsAsctimeWithoutLineFeed) {
  // localtime_r follows the time zone of the process, so without a fixed zone the expected texts
  // would depend on the machine.
  const testing::ScopedTimeZone utc("UTC");
  EXPECT_EQ(creationDateText(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(creationDateText(1700000000), "Tue Nov 14 22:13:20 2023");
}

TEST_F(HDF5FileCreatorTest, NodeAttributesAreWrittenOnceForANamedType) {
  creator_->writeColumns<double>("/000/a", {}, 1);
  creator_->writeColumns<double>("/000/b", {}, 1);
  creator_->writeNodeAttributes("/000/a", "CoreDemodSample", 5e-9);
  // "nodetype" is already there, so neither this type nor the time base 1.0 is written; the checks
  // below still find 5E-9.
  creator_->writeNodeAttributes("/000/a", "CoreDouble", 1.0);
  creator_->writeNodeAttributes("/000/b", "", 1.0);
  // Throws in spite of the empty type, because the group is opened before the type is looked at.
  EXPECT_THROW(creator_->writeNodeAttributes("/000/missing", "", 1.0), h5::GroupException);
  const Hdf5Contents file = contents();
  EXPECT_EQ(file.attributes("/000/a"), (std::vector<std::pair<std::string, std::string>>{
                                           {"nodetype", "CoreDemodSample"}, {"timebase", "5E-9"}}));
  EXPECT_EQ(file.attributeTypes("/000/a"), (std::vector<std::pair<std::string, std::string>>{
                                               {"nodetype", "string-vlen-utf8"}, {"timebase", "float64"}}));
  EXPECT_TRUE(file.attributes("/000/b").empty());
}

}  // namespace
}  // namespace vorlix
