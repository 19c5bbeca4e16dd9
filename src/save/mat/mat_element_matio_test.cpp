// Files written from the element model, read back by libmatio.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/testsupport/log_capture.h"
#include "save/mat/mat_element.h"
#include "save/mat/mat_file.h"
#include "save/mat/testsupport/mat_bytes.h"
#include "save/mat/testsupport/matio_file.h"

namespace vorlix {
namespace {

using testing::matioAt;
using testing::matioDims;
using testing::matioReal;

// The file handle is declared after the directory, so it is destroyed first. The reference
// returned by write() stays valid until the next write() or the end of the test.
class MatioReadBack : public ::testing::Test {
 protected:
  // Writes the 1 x 1 root as a file and opens it with libmatio.
  testing::MatioFile& write(MATBase& root) {
    const std::string path = directory_.path() + "/elements.mat";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before libmatio opens it.
    std::ofstream(path, std::ios::binary) << testing::encodeFile(root);
    file_ = std::make_unique<testing::MatioFile>(path);
    // An ASSERT cannot stand here, because it returns void and this function returns a reference.
    EXPECT_TRUE(file_->opened());
    return *file_;
  }

 private:
  testing::TemporaryDirectory directory_;
  std::unique_ptr<testing::MatioFile> file_;
};

// Builds a 1 x 3 row of the lowest value, one and the largest value of T, for int8_t -128, 1 and
// 127. lowest() is used since min() of a floating type is its smallest positive normal value.
template <class T>
std::shared_ptr<MATBase> row(MATArrayType_enum type) {
  return std::make_shared<MATArray<T>>(
      "", 1, 3, type, std::vector<T>{std::numeric_limits<T>::lowest(), T(1), std::numeric_limits<T>::max()});
}

TEST_F(MatioReadBack, EveryClassKeepsShapeAndValues) {
  // At 60 characters the name needs a full tag and four bytes of padding, unlike the short names
  // that fit into a small tag.
  const std::string longName(60, 'n');
  // The position in this list is the third argument of setField below, so inserting a name shifts
  // the indexes of the fields after it.
  const std::vector<std::string> fields{"dbl",  "zeros", "cplx", "i8",     "u8",    "i16",   "u16",
                                        "i32",  "u32",   "sgl",  "i64",    "u64",   "u8s",   "u32s",
                                        "flag", "text",  "cell", "nested", "empty", longName};
  MATStruct root("", 1, 1, fields);
  // Values are held column by column: the first column is 1, 2, the second 3, 4 and the third 5,
  // 6.
  root.setField(
      0, 0, 0,
      std::make_shared<MATArray<double>>("", 2, 3, mxDOUBLE_CLASS, std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Four zeros are stored as four single bytes, while the array's class stays double; the reader
  // must widen them again.
  root.setField(0, 0, 1,
                std::make_shared<MATArray<double>>("", 1, 4, mxDOUBLE_CLASS, std::vector<double>(4, 0.0)));
  // An imaginary part of zeros must still leave the array complex, so it is stored as a part of
  // its own.
  root.setField(0, 0, 2,
                std::make_shared<MATArray<double>>("", 1, 2, mxDOUBLE_CLASS, std::vector<double>{0.5, -1},
                                                   std::vector<double>{0, 0}));
  root.setField(0, 0, 3, row<int8_t>(mxINT8_CLASS));
  root.setField(0, 0, 4, row<uint8_t>(mxUINT8_CLASS));
  root.setField(0, 0, 5, row<int16_t>(mxINT16_CLASS));
  root.setField(0, 0, 6, row<uint16_t>(mxUINT16_CLASS));
  root.setField(0, 0, 7, row<int32_t>(mxINT32_CLASS));
  root.setField(0, 0, 8, row<uint32_t>(mxUINT32_CLASS));
  root.setField(0, 0, 9, row<float>(mxSINGLE_CLASS));
  // 2^40 does not fit into 32 bits, yet a double holds it exactly, so the table below can compare
  // it as 1099511627776.0.
  root.setField(0, 0, 10,
                std::make_shared<MATArray<int64_t>>("", 1, 2, mxINT64_CLASS,
                                                    std::vector<int64_t>{-5, int64_t{1} << 40}));
  root.setField(
      0, 0, 11,
      std::make_shared<MATArray<uint64_t>>("", 1, 2, mxUINT64_CLASS, std::vector<uint64_t>{7, ~uint64_t{0}}));
  root.setField(0, 0, 12, std::make_shared<MATArray<uint8_t>>("", uint8_t{200}));
  // The value lies above the signed 32-bit maximum of 2147483647, so a signed reading would come
  // back negative.
  root.setField(0, 0, 13, std::make_shared<MATArray<uint32_t>>("", uint32_t{4000000000u}));
  root.setField(0, 0, 14, std::make_shared<MATLogicArray<bool>>("", true));
  root.setField(0, 0, 15, std::make_shared<MATString>("", "hello"));
  auto cell = std::make_shared<MATCell>("", 1, 2);
  // Children 0 to 2 are flags, dimensions and name, so index 4 is the second cell. The first cell,
  // at index 3, keeps its placeholder.
  cell->children[4] = std::make_shared<MATString>("", "x");
  root.setField(0, 0, 16, cell);
  auto deep = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"deep"});
  deep->setField(0, 0, 0, std::make_shared<MATArray<uint32_t>>("", uint32_t{5}));
  // Two elements with two fields give four values. Only a of the first element and b of the second
  // are set; the other two stay placeholders.
  auto nested = std::make_shared<MATStruct>("", 1, 2, std::vector<std::string>{"a", "b"});
  nested->setField(0, 0, 0, deep);
  nested->setField(0, 1, 1,
                   std::make_shared<MATArray<double>>("", 1, 1, mxDOUBLE_CLASS, std::vector<double>{7.5}));
  root.setField(0, 0, 17, nested);
  root.setField(0, 0, 18, makeMATPlaceholder());
  root.setField(0, 0, 19,
                std::make_shared<MATArray<double>>("", 1, 1, mxDOUBLE_CLASS, std::vector<double>{3}));

  // The 1 x 1 root is written as its fields, so each field turns into a variable that can be read
  // by its name.
  auto& file = write(root);
  // Comparing the whole list checks the order too and that no further variable, such as the root
  // itself, was written.
  EXPECT_EQ(file.variableNames(), fields);

  auto dbl = file.read("dbl");
  ASSERT_TRUE(dbl);
  EXPECT_EQ(dbl->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(matioDims(dbl.get()), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(matioReal(dbl.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  auto zeros = file.read("zeros");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(matioReal(zeros.get()), std::vector<double>(4, 0.0));

  auto cplx = file.read("cplx");
  ASSERT_TRUE(cplx);
  EXPECT_TRUE(cplx->isComplex);
  EXPECT_EQ(matioReal(cplx.get()), (std::vector<double>{0.5, -1}));
  EXPECT_EQ(testing::matioImag(cplx.get()), (std::vector<double>{0, 0}));

  // matioReal returns doubles. Each number in this table is exact as a double, including the
  // 32-bit limits and the float extremes, so plain equality is enough.
  const struct {
    const char* name;
    matio_classes type;
    std::vector<double> values;
  } rows[] = {
      {"i8", MAT_C_INT8, {-128, 1, 127}},
      {"u8", MAT_C_UINT8, {0, 1, 255}},
      {"i16", MAT_C_INT16, {-32768, 1, 32767}},
      {"u16", MAT_C_UINT16, {0, 1, 65535}},
      {"i32", MAT_C_INT32, {-2147483648.0, 1, 2147483647.0}},
      {"u32", MAT_C_UINT32, {0, 1, 4294967295.0}},
      {"sgl", MAT_C_SINGLE, {std::numeric_limits<float>::lowest(), 1, std::numeric_limits<float>::max()}},
      {"i64", MAT_C_INT64, {-5, 1099511627776.0}},
      {"u8s", MAT_C_UINT8, {200}},
      {"u32s", MAT_C_UINT32, {4000000000.0}},
      {"flag", MAT_C_UINT8, {1}},
  };
  for (const auto& expected : rows) {
    // Adds the field's name to a failure message, since the checks in the loop share the same
    // lines.
    SCOPED_TRACE(expected.name);
    auto variable = file.read(expected.name);
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->class_type, expected.type);
    EXPECT_EQ(matioReal(variable.get()), expected.values);
  }
  // The class alone cannot tell a logical from a uint8 array; the flag is what separates them. The
  // loop above has already asserted that this variable can be read.
  EXPECT_TRUE(file.read("flag")->isLogical);
  // Compared as integers, because 2^64 - 1 has no exact double and would round to 2^64.
  EXPECT_EQ(testing::matioUint64(file.read("u64").get()), (std::vector<uint64_t>{7, ~uint64_t{0}}));

  auto text = file.read("text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->class_type, MAT_C_CHAR);
  EXPECT_EQ(testing::matioText(text.get()), "hello");

  auto cellRead = file.read("cell");
  ASSERT_TRUE(cellRead);
  EXPECT_EQ(cellRead->class_type, MAT_C_CELL);
  // Paths of libmatio count from 1: {1} is the slot left unset and {2} the one filled through
  // children[4].
  ASSERT_TRUE(matioAt(cellRead.get(), "{1}"));
  EXPECT_EQ(matioDims(matioAt(cellRead.get(), "{1}")), (std::vector<size_t>{0, 0}));
  EXPECT_EQ(testing::matioText(matioAt(cellRead.get(), "{2}")), "x");

  auto nestedRead = file.read("nested");
  ASSERT_TRUE(nestedRead);
  EXPECT_EQ(matioDims(nestedRead.get()), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(testing::matioFieldNames(nestedRead.get()), (std::vector<std::string>{"a", "b"}));
  // Element (1) is column 0 of setField, and (2) is column 1.
  ASSERT_TRUE(matioAt(nestedRead.get(), "(1).a.deep"));
  EXPECT_EQ(matioReal(matioAt(nestedRead.get(), "(1).a.deep")), std::vector<double>{5});
  ASSERT_TRUE(matioAt(nestedRead.get(), "(2).b"));
  EXPECT_EQ(matioReal(matioAt(nestedRead.get(), "(2).b")), std::vector<double>{7.5});
  // A value that was never set reads back as a 0 x 0 array rather than as a missing field.
  EXPECT_EQ(matioDims(matioAt(nestedRead.get(), "(1).b")), (std::vector<size_t>{0, 0}));

  auto empty = file.read("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(matioDims(empty.get()), (std::vector<size_t>{0, 0}));

  auto longField = file.read(longName);
  ASSERT_TRUE(longField);
  EXPECT_EQ(matioReal(longField.get()), std::vector<double>{3});
}

TEST_F(MatioReadBack, StructureArrayRootIsOneVariableWithoutName) {
  // With two elements each field has two values, so the root cannot be split into one variable per
  // field. It is written whole under its empty name.
  MATStruct root("", 1, 2, std::vector<std::string>{"x"});
  root.setField(0, 1, 0,
                std::make_shared<MATArray<double>>("", 1, 1, mxDOUBLE_CLASS, std::vector<double>{2}));
  auto& file = write(root);
  EXPECT_EQ(file.variableNames(), std::vector<std::string>{""});
}

// The other direction: a file of libmatio, with compressed elements that are not
// padded to 8 bytes and names in small tags, read by this reader.
TEST(MatioWritten, CompressedFileReadsCompletely) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.path() + "/matio.mat";
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(mat, nullptr);
  size_t dims[2] = {1, 3};
  double values[3] = {1, 2, 3};
  for (const char* name : {"a", "bb"}) {
    // The 2 is the number of dimensions. Each variable is written compressed, unlike the structure
    // below.
    testing::MatVar variable(Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values, 0));
    ASSERT_EQ(Mat_VarWrite(mat, variable.get(), MAT_COMPRESSION_ZLIB), 0);
  }
  const char* fields[] = {"p", "q"};
  size_t one[2] = {1, 1};
  // Two dimensions and two field names; neither field gets a value here.
  testing::MatVar structure(Mat_VarCreateStruct("s", 2, one, fields, 2));
  ASSERT_EQ(Mat_VarWrite(mat, structure.get(), MAT_COMPRESSION_NONE), 0);
  // The file has to be closed before it is read, so that all of its content is on disk.
  Mat_Close(mat);

  std::ifstream file(path, std::ios::binary);
  const auto elements = readMATFile(file);
  ASSERT_EQ(elements.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    // The cast gives null for any other element type, so the assertion checks the class as well as
    // the presence.
    auto array = std::dynamic_pointer_cast<MATArray<double>>(elements[k]);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->real, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(static_cast<const MATName&>(*array->children.at(2)).name, k == 0 ? "a" : "bb");
  }
  auto read = std::dynamic_pointer_cast<MATStruct>(elements[2]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fieldNames, (std::vector<std::string>{"p", "q"}));
  // Five header children (flags, dimensions, name, name length, field names) and one value for
  // each of the two fields make 7, although neither field was set.
  EXPECT_EQ(read->children.size(), 7u);

  // What was read writes out as a file that reads back to the same bytes.
  const auto writeAll = [](const std::vector<std::shared_ptr<MATBase>>& all) {
    std::ostringstream out;
    writeMATHeader(out);
    for (const auto& element : all) {
      // A tag with its byte count goes out ahead of the content, so the counts have to be brought
      // up to date before serializing.
      element->updateSize();
      element->serialize(out);
    }
    return out.str();
  };
  const std::string once = writeAll(elements);
  std::istringstream again(once);
  // The writer's output is compared with its own second generation, not with the bytes of
  // libmatio, whose first two variables are compressed.
  EXPECT_EQ(testing::hexBytes(writeAll(readMATFile(again))), testing::hexBytes(once));
}

}  // namespace
}  // namespace vorlix
